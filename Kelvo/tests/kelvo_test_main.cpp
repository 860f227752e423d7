// The test binary doubles as the child process of the crash, kill and disk
// tests: `kelvo_tests --child <scenario> <args...>`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support.h"

// C linkage keeps the name unmangled and noinline gives the function a frame of its own, so a
// stack taken at the fault can show it by name.
extern "C" __attribute__((visibility("default"), noinline)) void KelvoTestCrashByNullDeref() {
  volatile int* volatile target = nullptr;  // neither the load nor the store may go
  *target = 42;
}

extern "C" __attribute__((visibility("default"), noinline)) void KelvoTestCrashByAbort() {
  std::abort();
}

namespace {

void OnCrashServerResult(bool ok, const char* text) {
  std::fprintf(stderr, "crash server result %d: %s\n", ok ? 1 : 0, text ? text : "");
}

// Runs one scenario and returns the exit code: 0 when it ran to its end, 2 for an unknown name, 3
// when a scenario that should have died by a signal is still running.
int RunScenario(int argc, char** argv) {
  std::string scenario = argc > 2 ? argv[2] : "";
  // Counts from the scenario name, and a missing argument reads as an empty string. For `--child
  // sigkill /tmp/x 500`, arg(1) is argv[3], "/tmp/x", and arg(2) is argv[4], "500".
  auto arg = [&](int i) { return std::string(argc > 2 + i ? argv[2 + i] : ""); };
  if (scenario == "sigkill") {  // <logdir> <count>
    kelvo::KelvoWrapperBase* w = CreateKelvoWrapper();
    w->InitKeplog(arg(1).c_str(), "orvex-unity-sdk");
    int count = std::atoi(arg(2).c_str());
    for (int i = 0; i < count; ++i) {
      w->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "kill", ("line " + std::to_string(i)).c_str());
    }
    // SIGKILL cannot be caught, so no destructor, exit handler or flush runs after the last line.
    // Whatever the parent finds on disk was put there by the writes themselves.
    kill(getpid(), SIGKILL);
    return 3;
  }
  if (scenario == "crash") {  // <root> <logdir> <db> <host> <null|abort>
    kelvo_test::Reporter r(arg(1), arg(4), "did-crash", "uid-crash");
    r.wrapper->InitKeplog(arg(2).c_str(), "orvex-unity-sdk");
    r.wrapper->InitCrashServerOnWin("/nonexistent/kelvo_crash_handler.exe", arg(3).c_str(),
                                    OnCrashServerResult);
    for (int i = 0; i < 20; ++i) {
      r.wrapper->WriteKeplog(kelvo::KEPLOG_LEVEL_WARN, "crash",
                             ("before crash " + std::to_string(i)).c_str());
    }
    // Any fifth argument other than "abort" takes the null dereference, so the two runs die by
    // different signals.
    if (arg(5) == "abort") KelvoTestCrashByAbort();
    KelvoTestCrashByNullDeref();
    return 3;
  }
  if (scenario == "leave-alive") {  // <root> <logdir> <host>: ends without DestroyKelvoWrapper
    kelvo::KelvoWrapperBase* w = CreateKelvoWrapper();
    kelvo::KelvoGlobalEnvBuilderBase* b = CreateKelvoGlobalEnvBuilder(521229);
    b->SetHost(arg(3).c_str())->SetRootPathName(arg(1).c_str());
    w->InitGlobalEnv(b);
    DestroyKelvoGlobalEnvBuilder(&b);
    w->InitKeplog(arg(2).c_str(), "orvex-unity-sdk");
    w->OpenCloudMessage(50);
    w->LaunchReport();
    for (int i = 0; i < 100; ++i)
      w->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "exit", ("line " + std::to_string(i)).c_str());
    // Returning through main runs exit handlers and static destructors while the wrapper still
    // exists, which is the situation this scenario sets up.
    return 0;
  }
  if (scenario == "records-kill") {  // <root>: records on disk, then SIGKILL before any send
    kelvo_test::Reporter r(arg(1), "http://127.0.0.1:9", "d", "u");
    kelvo::KelvoLogRecorderBase* rec =
        r.wrapper->CreateLogRecorder(kelvo::RECORD_INTERVAL_60S, kelvo::LOG_RECORD_LEVEL_VERBOSE);
    for (int i = 0; i < 3; ++i) {
      rec->WriteCategory("game")->WriteLog(("killed record " + std::to_string(i)).c_str());
      rec->DoRecord();
    }
    kill(getpid(), SIGKILL);
    return 3;
  }
  if (scenario == "fsize") {  // <logdir> <limit> <count>
    rlimit limit{};
    // Lowers both limits before the wrapper opens a file. A write past the limit raises SIGXFSZ,
    // whose default action ends the process, so reaching the end below shows that the signal did
    // not kill it.
    limit.rlim_cur = limit.rlim_max = std::strtoul(arg(2).c_str(), nullptr, 10);
    setrlimit(RLIMIT_FSIZE, &limit);
    kelvo::KelvoWrapperBase* w = CreateKelvoWrapper();
    w->InitKeplog(arg(1).c_str(), "orvex-unity-sdk");
    int count = std::atoi(arg(3).c_str());
    for (int i = 0; i < count; ++i)
      w->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "disk", "a line that has nowhere to go");
    DestroyKelvoWrapper(&w);
    // The parent looks for this text to know that the child got past DestroyKelvoWrapper.
    std::fprintf(stderr, "child done\n");
    return 0;
  }
  if (scenario == "small-disk") {  // <logdir> <db> <count> <exit|crash> [<text bytes>]
    kelvo::KelvoWrapperBase* w = CreateKelvoWrapper();
    w->InitKeplog(arg(1).c_str(), "orvex-unity-sdk");
    w->InitCrashServerOnWin("/nonexistent/kelvo_crash_handler.exe", arg(2).c_str(),
                            OnCrashServerResult);
    int count = std::atoi(arg(3).c_str());
    size_t text_bytes = arg(5).empty() ? 0 : std::strtoul(arg(5).c_str(), nullptr, 10);
    for (int i = 0; i < count; ++i) {
      std::string text = "line " + std::to_string(i) + " ";
      text.resize(std::max(text.size() + 60, text_bytes), 's');
      w->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "small", text.c_str());
    }
    if (arg(4) == "crash") KelvoTestCrashByAbort();
    DestroyKelvoWrapper(&w);
    return 0;
  }
  std::fprintf(stderr, "unknown child scenario %s\n", scenario.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before InitGoogleTest, so a child neither has its arguments parsed by the framework
  // nor runs any test.
  if (argc > 1 && std::string(argv[1]) == "--child") return RunScenario(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

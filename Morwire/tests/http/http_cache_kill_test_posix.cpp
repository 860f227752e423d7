// A process killed with SIGKILL while the HTTP cache takes in a body: the
// next engine on its storage path serves what was stored whole and fetches
// the rest again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "http_test_server.h"
#include "request_driver.h"

// POSIX leaves this declaration to the program; the child is started with the same environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Reads the child's lines until `line` comes or the pipe closes.
bool WaitForLine(FILE* in, const std::string& line) {
  char text[256];
  while (std::fgets(text, sizeof text, in)) {
    // fgets keeps the newline, so only a complete line matches; one cut off by the end of the pipe
    // does not.
    if (line + "\n" == text) return true;
  }
  return false;
}

TEST(HttpCacheKill, NothingHalfReceivedIsServedAfterSigkill) {
  orvex::testing::HttpTestServer server;
  server.Reply("/whole", {.headers = {{"Cache-Control", "max-age=600"}}, .body = "whole"});
  // Far more than the stack buffers for a reader that never reads.
  server.Reply("/partial",
               {.headers = {{"Cache-Control", "max-age=600"}}, .pattern_bytes = 3u << 20});
  // The process id separates concurrent runs, and the counter separates repeats within one
  // process.
  static std::atomic<int> counter{0};
  const fs::path dir =
      fs::temp_directory_path() /
      ("morwire-cache-kill-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::create_directories(dir);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end, which is how its progress lines arrive
  // here.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // These strings are named because args keeps bare pointers into them, which must stay valid
  // through the spawn.
  const std::string dir_text = dir.string();
  const std::string whole = server.Url("/whole");
  const std::string partial = server.Url("/partial");
  char* args[] = {const_cast<char*>(MORWIRE_CACHE_KILL_PROBE), const_cast<char*>(dir_text.c_str()),
                  const_cast<char*>(whole.c_str()), const_cast<char*>(partial.c_str()), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, args[0], &actions, nullptr, args, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Without this the parent would hold a write end itself, and WaitForLine would block forever if
  // the child died early.
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  const bool stored = WaitForLine(lines, "stored");
  const bool started = stored && WaitForLine(lines, "started");
  // The kill and the wait come before the assertions, so a child that never reported is still
  // ended and reaped. Waiting also ensures it is gone before its storage folder is opened again.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  std::fclose(lines);
  ASSERT_TRUE(started);
  // A child that had exited by itself would fail here, as it could have closed its cache in an
  // orderly way.
  ASSERT_TRUE(WIFSIGNALED(status));

  {
    morwire_test::TestEngine engine(
        {.storage_dir = dir_text, .cache_mode = Cronet_EngineParams_HTTP_CACHE_MODE_DISK});
    morwire_test::TestExecutor executor;
    const auto kept = morwire_test::Fetch(engine.get(), executor, whole);
    EXPECT_TRUE(kept.was_cached);
    EXPECT_EQ(kept.body, "whole");
    // The whole 3 MiB, 3145728 bytes, must come from the server, not the part that the killed
    // process had taken in.
    const auto again = morwire_test::Fetch(engine.get(), executor, partial);
    EXPECT_FALSE(again.was_cached);
    EXPECT_EQ(again.body.size(), 3u << 20);
  }
  size_t partial_requests = 0;
  // Each match adds one: the killed child's request and the fetch above make two.
  for (const auto& request : server.Requests()) partial_requests += request.path == "/partial";
  EXPECT_EQ(partial_requests, 2u);
  fs::remove_all(dir);
}

}  // namespace

// Internals that the exports cannot reach: messages longer than the buffer,
// logging from several threads, and com_exception's text.
#include <gmock/gmock.h>

#include <thread>

#include "plugin_entry.h"
#include "texbridge_test_support.h"
#include "voz_proxy.h"

using namespace texbridge_test;

namespace {

// Global because IUnityLog takes a plain function pointer, which leaves RecordLog no other place
// to put its messages.
std::vector<std::string> received;
void RecordLog(UnityLogType, const char* message, const char*, int) {
  received.emplace_back(message);
}

TEST(PluginLogTest, LongMessagesAreCutAtTheBuffer) {
  const std::string longText(5000, 'x');
  IUnityLog log{RecordLog};
  // Points at a local, so it has to be cleared before the test ends; clearing it also sends the
  // second message to the file.
  PluginState.unityLog = &log;
  PluginLog(kUnityLogTypeLog, __FILE__, __LINE__, "%s", longText.c_str());
  PluginState.unityLog = nullptr;
  ASSERT_EQ(received.size(), 1u);
  // 5000 characters shrink to 1023, which with the terminator fill 1024 bytes.
  EXPECT_EQ(received[0], std::string(1023, 'x'));

  LogFileTail file;
  PluginLog(kUnityLogTypeError, __FILE__, __LINE__, "%s", longText.c_str());
  EXPECT_THAT(file.Lines(), ::testing::ElementsAre(std::string(1023, 'x')));
}

TEST(PluginLogTest, LinesFromManyThreadsStayWhole) {
  LogFileTail file;
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Length and letter both depend on the thread: thread 3 writes "3 " and 103 times 'd', so a
      // mixed line matches no thread.
      const std::string body(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        PluginLog(kUnityLogTypeLog, __FILE__, __LINE__, "%d %s", t, body.c_str());
    });
  for (auto& t : threads) t.join();
  auto lines = file.Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const auto& line : lines) {
    // Reads a single digit, which holds while kThreads is at most 10.
    const int t = line[0] - '0';
    ASSERT_EQ(line, std::to_string(t) + " " + std::string(100 + t, static_cast<char>('a' + t)));
  }
}

TEST(ComExceptionTest, EachExceptionKeepsItsOwnText) {
  DX::com_exception first(E_NOINTERFACE);
  // Points into first itself, so a buffer shared between exceptions would show the other text
  // here.
  const char* firstText = first.what();
  std::string otherText;
  std::thread([&] {
    // Copied into the string before the temporary exception ends with this statement.
    otherText = DX::com_exception(static_cast<HRESULT>(0x887A0005u)).what();
  }).join();
  EXPECT_STREQ(firstText, "Failure with HRESULT of 80004002");
  EXPECT_EQ(otherText, "Failure with HRESULT of 887A0005");
  EXPECT_EQ(first.result, E_NOINTERFACE);
}

}  // namespace

// Every body for the reporter host, byte for byte as README-protocol.md
// shows it, built from the document's example identity.
#include "protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// Also written out as digits in `stamp` below, so the two must change together.
constexpr int64_t kTime = 1735084800123;

GlobalEnv ExampleGlobal() {
  GlobalEnv g;
  g.app_id = 521229;
  g.did = "device-7";
  g.uid = "user-42";
  g.app_version = "1.0.0";
  g.channel = "app_store";
  g.host = "https://reporter.orvex.invalid";
  // Holds single backslashes at run time. The raw string in kIdentity shows them doubled, as JSON
  // escapes them.
  g.root_path = "C:\\Game\\Orvex\\Ventry";
  g.debug = true;
  return g;
}

InstanceEnv ExampleInstance() {
  InstanceEnv i;
  i.instance_name = "instance1";
  i.process_name = "orvex-unity-sdk";
  i.pid = "812";
  return i;
}

// Two members without enclosing braces, so that a body can place them between its kind and its
// time. The text is written by hand rather than built with IdentityJson, which keeps the expected
// bodies independent of the code under test.
const std::string kIdentity =
    R"("identity":{"app_id":521229,"did":"device-7","uid":"user-42","app_version":"1.0.0",)"
    R"("channel":"app_store","host":"https://reporter.orvex.invalid",)"
    R"("root_path":"C:\\Game\\Orvex\\Ventry","debug":true},)"
    R"("instance":{"instance_name":"instance1","process_name":"orvex-unity-sdk","pid":"812"})";

TEST(ProtocolTest, IdentityCarriesTheDocumentsFields) {
  EXPECT_EQ(IdentityJson(ExampleGlobal(), ExampleInstance()), kIdentity);
  GlobalEnv quiet = ExampleGlobal();
  quiet.debug = false;
  // `debug` must be a bare JSON boolean and the last member of the identity object, hence the
  // closing brace in the search text.
  EXPECT_NE(IdentityJson(quiet, ExampleInstance()).find(R"("debug":false})"), std::string::npos);
}

// `message` only labels a failure. The bodies are std::string rather than C strings, so their
// comparison does not stop at a NUL.
struct MessageCase {
  const char* message;
  std::string body;
  std::string expected;
};

TEST(ProtocolTest, EveryBodyMatchesTheDocument) {
  const std::string id = IdentityJson(ExampleGlobal(), ExampleInstance());
  const std::string head = "{\"kind\":";
  const std::string stamp = "," + kIdentity + ",\"time_ms\":1735084800123";
  const std::vector<CrashLogPart> logs = {{"game_1.log", "a\n"}, {"game_2.log", "b\n"}};
  const std::string report = "kelvo-crash-report: 1\npid: 812\nend\n";
  // Stops after the logs array with the object still open, so each crash case adds either a
  // minidump member and the closing brace or the brace alone.
  const std::string crash_head = head + R"("crash")" + stamp +
                                 R"(,"report_id":"crash-1-812.kcrash",)"
                                 R"("report":"kelvo-crash-report: 1\npid: 812\nend\n",)"
                                 R"("logs":[{"file":"game_1.log","content":"a\n"},)"
                                 R"({"file":"game_2.log","content":"b\n"}])";
  const MessageCase cases[] = {
      {"logs", LogsBody(id, kTime, "game_1.log", 120, "12:00 INFO [boot] up\n"),
       head + R"("logs")" + stamp +
           R"(,"file":"game_1.log","offset":120,"content":"12:00 INFO [boot] up\n"})"},
      {"crash without dump",
       CrashBody(id, kTime, "crash-1-812.kcrash", report, logs, CrashDumpPart{}), crash_head + "}"},
      {"crash with dump",
       CrashBody(id, kTime, "crash-1-812.kcrash", report, logs,
                 {"crash-1-812.dmp", 5, false, "MDMP\xff"}),
       crash_head + R"(,"minidump":{"file":"crash-1-812.dmp","size":5,"base64":"TURNUP8="}})"},
      {"crash with dump too large",
       CrashBody(id, kTime, "crash-1-812.kcrash", report, logs,
                 {"crash-1-812.dmp", 9437184, true, ""}),
       crash_head +
           R"(,"minidump":{"file":"crash-1-812.dmp","size":9437184,"omitted":"too large"}})"},
      {"crash of a run without logs", CrashBody(id, kTime, "c.kcrash", "end\n", {}, {}),
       head + R"("crash")" + stamp + R"(,"report_id":"c.kcrash","report":"end\n","logs":[]})"},
      {"launch", LaunchBody(id, kTime), head + R"("launch")" + stamp + "}"},
      {"records",
       RecordsBody(id, kTime, 15000, 2,
                   {RecordJson(1, "game.start", "level 1", 2),
                    RecordJson(2, "error.net", "lost \"room\"", 3)}),
       head + R"("records")" + stamp +
           R"(,"interval_ms":15000,"level":2,"records":[)"
           R"({"time_ms":1,"category":"game.start","log":"level 1","importance":2},)"
           R"({"time_ms":2,"category":"error.net","log":"lost \"room\"","importance":3}]})"},
      // A body stays valid JSON whatever a log or report holds.
      {"logs with control and broken bytes",
       LogsBody(id, kTime, "g.log", 0, std::string("a\x01\tb\\\xff\xe6\x97\xa5\0", 10)),
       head + R"("logs")" + stamp +
           R"(,"file":"g.log","offset":0,"content":"a\u0001\tb\\)"
           "\xEF\xBF\xBD\xE6\x97\xA5"
           R"(\u0000"})"},
  };
  for (const MessageCase& c : cases) EXPECT_EQ(c.body, c.expected) << c.message;
}

TEST(ProtocolTest, CommandPollQueryAndAnswers) {
  GlobalEnv g = ExampleGlobal();
  // Needs escaping of three kinds: the space becomes %20, the slash %2F, and the Greek letter its
  // two UTF-8 bytes, %CE%B1. In the uid, a bare & or = would be read as the start of another
  // parameter.
  g.did = "dev 7/α";
  g.uid = "a&b=c";
  EXPECT_EQ(CommandQuery(g, ExampleInstance()),
            "app_id=521229&did=dev%207%2F%CE%B1&uid=a%26b%3Dc&instance=instance1");

  // The first two rows tie the command constants to the words used in an answer. Spaces around the
  // JSON tokens are accepted, while an unterminated string, an empty answer or an HTML page gives
  // an empty command instead of an error.
  const struct {
    const char* answer;
    const char* command;
  } answers[] = {
      {R"({"command":"upload_logs"})", kCommandUploadLogs},
      {R"({"command":"launch_report"})", kCommandLaunchReport},
      {R"({"command":""})", ""},
      {R"({ "command" : "upload_logs" })", "upload_logs"},
      {R"({"command":"unterminated)", ""},
      {"", ""},
      {"<html>busy</html>", ""},
  };
  for (const auto& a : answers) EXPECT_EQ(CommandFromAnswer(a.answer), a.command) << a.answer;
}

}  // namespace
}  // namespace kelvo

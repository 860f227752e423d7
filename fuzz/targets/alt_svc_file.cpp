// The alt-svc file of an engine's storage path as the next start finds it,
// read when a request is made through an engine on that path; the answer
// carries an Alt-Svc header of its own, so the file is written back too.
// Input: the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "request_driver.h"

namespace {

struct Peers {
  orvex_fuzz::RawServer server{[](const std::string&) {
    return std::string(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nAlt-Svc: h2=\":443\"; ma=60\r\n"
        "Connection: close\r\n\r\nok");
  }};
  morwire_test::TestExecutor executor;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Peers& peers = orvex_fuzz::Lasting<Peers>();
  // A new engine reads its files once; the file goes in before its first request.
  morwire_test::TestEngine engine;
  orvex_fuzz::WriteFile(engine.storage() + "/alt-svc.txt",
                        std::string(reinterpret_cast<const char*>(data), size));
  const std::string url = "http://127.0.0.1:" + std::to_string(peers.server.port()) + "/";
  morwire_test::Outcome outcome = morwire_test::Fetch(
      engine.get(), peers.executor, url, morwire_test::RequestOptions(), std::chrono::seconds(30));
  if (outcome.finals != 1 || outcome.timed_out) __builtin_trap();
  return 0;
}

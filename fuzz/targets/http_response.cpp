// The HTTP/1 answer of a server, every byte of it: status line, header block
// (folded lines, odd separators, repeated and missing fields), framing and
// body, and a Location resolved against the request's URL. Read by the Linux
// backend and handed up through the request rules to a caller's handlers.
// Redirects are reported, never followed, so the run stays on loopback.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "request_driver.h"

namespace {

struct Peers {
  orvex_fuzz::RawServer server{nullptr};
  morwire_test::TestExecutor executor;
  morwire_test::TestEngine engine{[] {
    morwire_test::TestEngine::Settings settings;
    // A truncated answer must end the request soon, not after a minute.
    settings.stall_timeout_ms = 3000;
    settings.connect_timeout_ms = 3000;
    return settings;
  }()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Peers& peers = orvex_fuzz::Lasting<Peers>();
  std::string answer(reinterpret_cast<const char*>(data), size);
  peers.server.set_answer([answer](const std::string&) { return answer; });
  morwire_test::RequestOptions options;
  options.follow_redirects = false;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(peers.server.port()) + "/dir/page?q=1";
  morwire_test::Outcome outcome = morwire_test::Fetch(peers.engine.get(), peers.executor, url,
                                                      options, std::chrono::seconds(30));
  // Exactly one final handler, whatever the server said.
  if (outcome.finals != 1 || outcome.timed_out) __builtin_trap();
  return 0;
}

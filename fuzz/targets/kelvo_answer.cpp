// A whole HTTP answer from the reporter host (status line, headers with
// Retry-After in any shape, body) as Kelvo's Linux transport reads it, and
// the cloud message command taken from its body.
// Input: the answer's bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "json.h"
#include "transport.h"

namespace {

struct Peers {
  orvex_fuzz::RawServer server{nullptr};
  std::unique_ptr<kelvo::Transport> transport = kelvo::CreateTransport();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Peers& peers = orvex_fuzz::Lasting<Peers>();
  std::string answer(reinterpret_cast<const char*>(data), size);
  peers.server.set_answer([answer](const std::string&) { return answer; });
  kelvo::HttpRequest request;
  request.method = (size & 1) ? "POST" : "GET";
  request.url = "http://127.0.0.1:" + std::to_string(peers.server.port()) + "/v1/cloud";
  request.body = "{\"kind\":\"cloud\"}";
  std::atomic<bool> cancel{false};
  kelvo::HttpResponse response = peers.transport->Send(request, 5000, cancel);
  if (response.status == 0 && response.error.empty()) __builtin_trap();
  if (response.retry_after_ms < -1) __builtin_trap();
  kelvo::JsonStringField(response.body, "command");
  return 0;
}

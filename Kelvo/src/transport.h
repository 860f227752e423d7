// The one seam between the uploader and the network: a blocking exchange on
// the upload worker, one implementation per OS (transport_curl_posix.cpp,
// transport_winhttp_win.cpp).
#ifndef KELVO_SRC_TRANSPORT_H_
#define KELVO_SRC_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kelvo {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string body;  // POST only, sent as application/json
};

struct HttpResponse {
  int status = 0;     // 0: no answer (connect failure, timeout, cancel)
  std::string error;  // why there was no answer
  std::string body;
  int64_t retry_after_ms = -1;  // from Retry-After, when present
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Returns within `timeout_ms`, and soon after `cancel` turns true.
  virtual HttpResponse Send(const HttpRequest& request, int64_t timeout_ms,
                            const std::atomic<bool>& cancel) = 0;
};

std::unique_ptr<Transport> CreateTransport();

// An https origin, or http on a loopback host only. `why` says what is wrong.
bool OriginAllowed(const std::string& host, std::string* why);
// Seconds or an HTTP date; -1 when the value is neither.
int64_t ParseRetryAfterMs(const std::string& value, int64_t now_ms);

}  // namespace kelvo

#endif  // KELVO_SRC_TRANSPORT_H_

#include <curl/curl.h>

#include <mutex>

#include "platform.h"
#include "transport.h"

namespace kelvo {
namespace {

struct Exchange {
  HttpResponse* response;
  const std::atomic<bool>* cancel;
  size_t max_body;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (x->response->body.size() + n > x->max_body) return 0;  // answers are small
  x->response->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string line(data, n);
  static const char kName[] = "retry-after:";
  if (line.size() > sizeof(kName) - 1 && curl_strnequal(line.c_str(), kName, sizeof(kName) - 1)) {
    x->response->retry_after_ms = ParseRetryAfterMs(line.substr(sizeof(kName) - 1), WallClockMs());
  } else if (line.rfind("HTTP/", 0) == 0) {
    x->response->retry_after_ms = -1;  // a new response (after 100 Continue) starts over
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

// libcurl before 8.1.0 keeps a pointer to the last stored header of a
// handle's previous transfer; an answer whose first header line is a folded
// one then makes it read freed memory. Such a libcurl gets a fresh handle
// for every request.
bool HandleReusable() {
  static const bool reusable = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080100;
  return reusable;
}

class CurlTransport final : public Transport {
 public:
  CurlTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Process-lifetime library state is never cleaned up: a wrapper left
    // alive at exit may still be using it.
    curl_ = curl_easy_init();
  }
  ~CurlTransport() override {
    if (curl_) curl_easy_cleanup(curl_);
  }

  HttpResponse Send(const HttpRequest& request, int64_t timeout_ms,
                    const std::atomic<bool>& cancel) override {
    HttpResponse response;
    if (!curl_) {
      response.error = "libcurl could not be initialised";
      return response;
    }
    if (!HandleReusable()) {
      curl_easy_cleanup(curl_);
      curl_ = curl_easy_init();
      if (!curl_) {
        response.error = "libcurl could not be initialised";
        return response;
      }
    }
    Exchange x{&response, &cancel, 1u << 20};
    CURL* c = curl_;
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<int64_t>(timeout_ms, 10000)));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "kelvo/1");
    curl_slist* headers = nullptr;
    if (request.method == "POST") {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      headers = curl_slist_append(headers, "Expect:");
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      response.status = 0;
      response.error = curl_easy_strerror(rc);
      return response;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    // libcurl takes some heads it cannot read a status from ("HTTP/200")
    // and leaves the code at 0: that is no answer, and says why.
    if (response.status < 100 || response.status > 999) {
      response.status = 0;
      response.body.clear();
      response.error = "the reporter host's answer has no HTTP status";
    }
    return response;
  }

 private:
  CURL* curl_ = nullptr;  // used by the upload worker only
};

}  // namespace

std::unique_ptr<Transport> CreateTransport() {
  return std::make_unique<CurlTransport>();
}

}  // namespace kelvo

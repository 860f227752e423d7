// The two sides of the fetch benchmarks: OrvexFetchSync as a game calls it,
// and a libcurl easy handle doing the same work (the body stored in memory,
// reserved from Content-Length, appended).
#ifndef ORVEX_BENCH_FETCH_SIDES_H_
#define ORVEX_BENCH_FETCH_SIDES_H_

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <string>

#include "orvex_sdk.h"

namespace orvex_bench {

// One GET by either side: the body's size, or -1 on failure.
using Fetch = std::function<int64_t()>;

inline int64_t OrvexGet(const std::string& url) {
  OrvexRequest request{};
  request.url = url.c_str();
  request.method = "GET";
  OrvexResponse response = OrvexFetchSync(&request);
  const bool ok = response.statusCode == 200 && response.errorCode == 0;
  const int64_t bytes = ok ? static_cast<int64_t>(response.body.len) : -1;
  OrvexDeleteResponse(&response);
  return bytes;
}

// One reused easy handle; each GET stores its body in a fresh string.
class CurlGetter {
 public:
  explicit CurlGetter(const std::string& url) : handle_(curl_easy_init()) {
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlGetter::Store);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  }
  ~CurlGetter() { curl_easy_cleanup(handle_); }
  CurlGetter(const CurlGetter&) = delete;
  CurlGetter& operator=(const CurlGetter&) = delete;

  int64_t Get() {
    std::string body;
    body_ = &body;
    const CURLcode result = curl_easy_perform(handle_);
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    body_ = nullptr;
    return result == CURLE_OK && status == 200 ? static_cast<int64_t>(body.size()) : -1;
  }

 private:
  static size_t Store(char* data, size_t size, size_t count, void* self) {
    auto* getter = static_cast<CurlGetter*>(self);
    std::string& body = *getter->body_;
    if (body.empty()) {
      curl_off_t length = -1;
      curl_easy_getinfo(getter->handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0) body.reserve(static_cast<size_t>(length));
    }
    body.append(data, size * count);
    return size * count;
  }

  CURL* handle_;
  std::string* body_ = nullptr;  // the current GET's body, on the calling thread
};

}  // namespace orvex_bench

#endif  // ORVEX_BENCH_FETCH_SIDES_H_

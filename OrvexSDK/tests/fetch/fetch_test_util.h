// Helpers for driving OrvexSDK through its exports.
#ifndef ORVEX_TESTS_FETCH_FETCH_TEST_UTIL_H_
#define ORVEX_TESTS_FETCH_FETCH_TEST_UTIL_H_

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvex_sdk.h"

namespace fetch_test {

// The per-process configuration directory that main() hands to SetConfigDir.
const std::filesystem::path& ConfigDir();

// Owns one response and gives it back to OrvexDeleteResponse once.
class Response {
 public:
  explicit Response(OrvexResponse raw) : raw_(raw) {}
  ~Response() { OrvexDeleteResponse(&raw_); }
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  const OrvexResponse& raw() const { return raw_; }
  int status() const { return raw_.statusCode; }
  int errorCode() const { return raw_.errorCode; }
  std::optional<std::string> errorMessage() const {
    if (raw_.errorMessage.data == nullptr) return std::nullopt;
    return std::string(raw_.errorMessage.data, raw_.errorMessage.len);
  }
  std::string body() const { return std::string(raw_.body.data, raw_.body.len); }
  // Every entry with this exact name.
  std::vector<std::string> HeaderValues(const std::string& name) const {
    std::vector<std::string> values;
    for (uint32_t i = 0; i < raw_.headerCount; ++i) {
      const KvPair& pair = raw_.headers[i];
      if (std::string(pair.key.data, pair.key.len) == name) {
        values.emplace_back(pair.value.data, pair.value.len);
      }
    }
    return values;
  }
  // Every field zero (padding is not part of what a copy carries).
  bool IsAllZero() const {
    return raw_.errorCode == 0 && raw_.statusCode == 0 && raw_.errorMessage.data == nullptr &&
           raw_.errorMessage.len == 0 && raw_.headers == nullptr && raw_.headerCount == 0 &&
           raw_.body.data == nullptr && raw_.body.len == 0;
  }

 private:
  OrvexResponse raw_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

inline OrvexResponse FetchRaw(const Request& request) {
  std::vector<Header> headers(request.headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    headers[i].key = request.headers[i].first.c_str();
    headers[i].value = request.headers[i].second.c_str();
  }
  OrvexRequest raw{};
  raw.url = request.url.c_str();
  raw.method = request.method.c_str();
  raw.headers = headers.empty() ? nullptr : headers.data();
  raw.headerCount = static_cast<uint32_t>(headers.size());
  raw.body = request.body ? request.body->c_str() : nullptr;
  return OrvexFetchSync(&raw);
}

// A loopback port with no listener.
int UnusedPort();

}  // namespace fetch_test

#endif  // ORVEX_TESTS_FETCH_FETCH_TEST_UTIL_H_

// The game's request record through OrvexFetchSync: path and query, method,
// header names and values of any bytes, a body, null fields, against a local
// server that answers at once. Bad fields must give a logged failure, never
// a crash or a leak. The authority stays 127.0.0.1 so the run stays on
// loopback; other URLs are the request_input target's.
// Input: path, method, body, then name and value pairs, separated by NUL
// bytes. A field that is exactly "\x01" is passed as a null pointer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http_test_server.h"
#include "orvex_sdk.h"

namespace {

orvex::testing::HttpTestServer& Server() {
  // Never destroyed: libFuzzer may end the process from any thread.
  static orvex::testing::HttpTestServer* server = [] {
    auto* s = new orvex::testing::HttpTestServer();
    s->Handle("/", [](const orvex::testing::HttpRequest&) {
      return orvex::testing::HttpReply{.status = 200, .body = "ok"};
    });
    return s;
  }();
  return *server;
}

const char* Field(const std::string& field) {
  return field == "\x01" ? nullptr : field.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reporter the SDK starts must not look for its default host.
  setenv("KELVO_HOST", "http://127.0.0.1:1", 1);
  setenv("KELVO_RETRY_MIN_MS", "3600000", 1);
  SetConfigDir(orvex_fuzz::FreshDir("config").c_str());
  Server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields = orvex_fuzz::SplitFields(data, size, 11);
  std::string path = fields[0];
  // Only a path and query follow the fixed authority.
  if (path.empty() || path[0] != '/') path.insert(0, 1, '/');
  const std::string url = Server().Url("") + path;

  std::vector<Header> headers;
  for (size_t i = 3; i + 1 < fields.size(); i += 2) {
    if (fields[i].empty() && fields[i + 1].empty()) continue;
    Header header{};
    header.key = Field(fields[i]);
    header.value = Field(fields[i + 1]);
    headers.push_back(header);
  }
  OrvexRequest request{};
  request.url = url.c_str();
  request.method = Field(fields[1]);
  request.body = Field(fields[2]);
  request.headers = headers.empty() ? nullptr : headers.data();
  request.headerCount = static_cast<uint32_t>(headers.size());
  OrvexResponse response = OrvexFetchSync(&request);
  if (response.errorCode == 0 && response.statusCode == 0 && response.body.len != 0) {
    __builtin_trap();
  }
  OrvexDeleteResponse(&response);
  return 0;
}

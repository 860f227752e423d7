// What a caller hands in for a request: URL, method, header names and
// values. Checked by the portable rules and by the C surface's init, which
// must refuse what is bad with a result code and accept what is good.
// Input: URL, method, then name and value pairs, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http_util.h"
#include "morwire/cronet_c.h"
#include "request_driver.h"

namespace {

void Ignore(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr) {}

struct Peers {
  morwire_test::TestExecutor executor;
  morwire_test::TestEngine engine;
  Cronet_UrlRequestCallbackPtr callback = Cronet_UrlRequestCallback_CreateWith(
      [](Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr,
         Cronet_String) {},
      &Ignore,
      [](Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr,
         Cronet_BufferPtr, uint64_t) {},
      &Ignore,
      [](Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr,
         Cronet_ErrorPtr) {},
      &Ignore);
};

bool HasControlOrSpace(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields = orvex_fuzz::SplitFields(data, size, 12);
  // The C surface takes NUL-terminated text: the last field ends at its first NUL too.
  for (std::string& field : fields) field.resize(std::strlen(field.c_str()));
  const std::string& url = fields[0];
  const std::string& method = fields[1];

  morwire::UrlParts parts;
  const bool url_ok = morwire::ParseHttpUrl(url, &parts);
  if (url_ok) {
    if (parts.host.empty() || parts.port == 0 || HasControlOrSpace(parts.host)) __builtin_trap();
    if (parts.scheme != "http" && parts.scheme != "https") __builtin_trap();
  }
  bool headers_ok = true;
  for (size_t i = 2; i + 1 < fields.size(); i += 2) {
    if (fields[i].empty() && fields[i + 1].empty()) continue;
    headers_ok =
        headers_ok && morwire::IsToken(fields[i]) && morwire::IsValidHeaderValue(fields[i + 1]);
  }

  Peers& peers = orvex_fuzz::Lasting<Peers>();
  Cronet_UrlRequestParamsPtr params = Cronet_UrlRequestParams_Create();
  if (!method.empty()) Cronet_UrlRequestParams_http_method_set(params, method.c_str());
  for (size_t i = 2; i + 1 < fields.size(); i += 2) {
    if (fields[i].empty() && fields[i + 1].empty()) continue;
    Cronet_HttpHeaderPtr header = Cronet_HttpHeader_Create();
    Cronet_HttpHeader_name_set(header, fields[i].c_str());
    Cronet_HttpHeader_value_set(header, fields[i + 1].c_str());
    Cronet_UrlRequestParams_request_headers_add(params, header);
    Cronet_HttpHeader_Destroy(header);
  }
  Cronet_UrlRequestPtr request = Cronet_UrlRequest_Create();
  const Cronet_RESULT result = Cronet_UrlRequest_InitWithParams(
      request, peers.engine.get(), url.c_str(), params, peers.callback, peers.executor.get());
  // The C surface and the portable rules agree: init succeeds exactly when
  // URL, method and every header pass.
  const bool expected = url_ok && (method.empty() || morwire::IsToken(method)) && headers_ok;
  if ((result == Cronet_RESULT_SUCCESS) != expected) __builtin_trap();
  Cronet_UrlRequest_Destroy(request);
  Cronet_UrlRequestParams_Destroy(params);
  return 0;
}

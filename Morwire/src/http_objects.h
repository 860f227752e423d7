// Plain records handed to request handlers: headers, response info, errors.
#ifndef MORWIRE_SRC_HTTP_OBJECTS_H_
#define MORWIRE_SRC_HTTP_OBJECTS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "morwire/cronet_c.h"

struct Cronet_HttpHeader {
  std::string name;
  std::string value;
};

// Built on the network thread before the handler that receives it is posted,
// then only read; received_byte_count alone keeps growing while the body
// arrives.
struct Cronet_UrlResponseInfo {
  // The URLs asked for, the one this response answers last. Shared with the
  // request and the other infos of the same hop; never null once built by a
  // request.
  std::shared_ptr<const std::vector<std::string>> url_chain;
  int32_t http_status_code = 0;
  std::string http_status_text;
  std::vector<Cronet_HttpHeader> headers;
  std::string negotiated_protocol;
  bool was_cached = false;
  std::atomic<int64_t> received_byte_count{0};
};

struct Cronet_Error {
  Cronet_Error_ERROR_CODE error_code = Cronet_Error_ERROR_CODE_ERROR_OTHER;
  std::string message;
  int32_t internal_error_code = 0;
  bool immediately_retryable = false;
};

#endif  // MORWIRE_SRC_HTTP_OBJECTS_H_

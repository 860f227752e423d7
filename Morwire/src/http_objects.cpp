/*
 * Exposes the header, response info and error records through C functions that accept a null
 * record. For null, the getters return an empty string, zero, false, a null pointer or the generic
 * error code. Returned strings and header pointers lead into the record itself, so they are
 * borrowed and become stale once that record is changed or destroyed. Headers can be created,
 * written and destroyed here, while response infos and errors are only read.
 */
#include <new>

#include "http_objects.h"

namespace {

// An exception must not cross the C boundary, so a failed allocation leaves the field empty. A
// null text stores an empty string too.
void SetText(std::string* field, Cronet_String text) {
  try {
    field->assign(text ? text : "");
  } catch (...) {
    field->clear();
  }
}

}  // namespace

extern "C" {

// Null when the allocation fails. The caller owns the result and gives it back through
// Cronet_HttpHeader_Destroy.
Cronet_HttpHeaderPtr Cronet_HttpHeader_Create(void) { return new (std::nothrow) Cronet_HttpHeader; }

void Cronet_HttpHeader_Destroy(Cronet_HttpHeaderPtr self) { delete self; }

void Cronet_HttpHeader_name_set(Cronet_HttpHeaderPtr self, Cronet_String name) {
  if (self) SetText(&self->name, name);
}

void Cronet_HttpHeader_value_set(Cronet_HttpHeaderPtr self, Cronet_String value) {
  if (self) SetText(&self->value, value);
}

Cronet_String Cronet_HttpHeader_name_get(Cronet_HttpHeaderPtr self) {
  return self ? self->name.c_str() : "";
}

Cronet_String Cronet_HttpHeader_value_get(Cronet_HttpHeaderPtr self) {
  return self ? self->value.c_str() : "";
}

Cronet_String Cronet_UrlResponseInfo_url_get(Cronet_UrlResponseInfoPtr self) {
  // The chain ends with the URL that this response answers.
  return self && self->url_chain && !self->url_chain->empty() ? self->url_chain->back().c_str()
                                                              : "";
}

uint32_t Cronet_UrlResponseInfo_url_chain_size(Cronet_UrlResponseInfoPtr self) {
  return self && self->url_chain ? static_cast<uint32_t>(self->url_chain->size()) : 0;
}

// Counts from 0: in a chain of two, index 1 is the URL that url_get returns and index 2 gives "".
Cronet_String Cronet_UrlResponseInfo_url_chain_at(Cronet_UrlResponseInfoPtr self, uint32_t index) {
  if (!self || !self->url_chain || index >= self->url_chain->size()) return "";
  return (*self->url_chain)[index].c_str();
}

int32_t Cronet_UrlResponseInfo_http_status_code_get(Cronet_UrlResponseInfoPtr self) {
  return self ? self->http_status_code : 0;
}

Cronet_String Cronet_UrlResponseInfo_http_status_text_get(Cronet_UrlResponseInfoPtr self) {
  return self ? self->http_status_text.c_str() : "";
}

uint32_t Cronet_UrlResponseInfo_all_headers_list_size(Cronet_UrlResponseInfoPtr self) {
  return self ? static_cast<uint32_t>(self->headers.size()) : 0;
}

// The element still belongs to the info's vector, so it must not be passed to
// Cronet_HttpHeader_Destroy.
Cronet_HttpHeaderPtr Cronet_UrlResponseInfo_all_headers_list_at(Cronet_UrlResponseInfoPtr self,
                                                                uint32_t index) {
  if (!self || index >= self->headers.size()) return nullptr;
  return &self->headers[index];
}

bool Cronet_UrlResponseInfo_was_cached_get(Cronet_UrlResponseInfoPtr self) {
  return self ? self->was_cached : false;
}

Cronet_String Cronet_UrlResponseInfo_negotiated_protocol_get(Cronet_UrlResponseInfoPtr self) {
  return self ? self->negotiated_protocol.c_str() : "";
}

// Relaxed order suits a counter read on its own; it does not make other writes visible to the
// reader.
int64_t Cronet_UrlResponseInfo_received_byte_count_get(Cronet_UrlResponseInfoPtr self) {
  return self ? self->received_byte_count.load(std::memory_order_relaxed) : 0;
}

Cronet_Error_ERROR_CODE Cronet_Error_error_code_get(Cronet_ErrorPtr self) {
  return self ? self->error_code : Cronet_Error_ERROR_CODE_ERROR_OTHER;
}

Cronet_String Cronet_Error_message_get(Cronet_ErrorPtr self) {
  return self ? self->message.c_str() : "";
}

int32_t Cronet_Error_internal_error_code_get(Cronet_ErrorPtr self) {
  return self ? self->internal_error_code : 0;
}

bool Cronet_Error_immediately_retryable_get(Cronet_ErrorPtr self) {
  return self ? self->immediately_retryable : false;
}

}  // extern "C"

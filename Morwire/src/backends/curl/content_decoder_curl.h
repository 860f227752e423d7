// Undoes a response's Content-Encoding (gzip or deflate) one piece of output
// at a time. The libcurl backend decodes bodies itself with it: libcurl would
// decode a whole received chunk at once and keep, while the transfer is
// paused, all of the output the reader was not ready for (a chunk of a highly
// compressed body can expand to hundreds of MiB, and past libcurl's cap the
// transfer fails). Network thread only.
#ifndef MORWIRE_SRC_CONTENT_DECODER_CURL_H_
#define MORWIRE_SRC_CONTENT_DECODER_CURL_H_

#include <cstddef>
#include <memory>
#include <string_view>

namespace morwire {

class ContentDecoder {
 public:
  // What the backend asks servers for, as an Accept-Encoding value.
  static constexpr const char* kAccepted = "gzip, deflate";

  // Null when `content_encoding` is not one coding this decoder undoes
  // (absent, "identity", an unknown one or a list of several).
  static std::unique_ptr<ContentDecoder> For(std::string_view content_encoding);

  virtual ~ContentDecoder() = default;

  enum class Status { kMore, kEnd, kError };
  // Decodes from `in` into `out`: `*consumed` raw bytes used, `*produced`
  // bytes written. kMore with `*produced == capacity` may hold more output
  // for the same input; kEnd: the encoded stream is complete, and whatever
  // follows it is ignored.
  virtual Status Decode(const char* in, size_t size, size_t* consumed, char* out, size_t capacity,
                        size_t* produced) = 0;
};

}  // namespace morwire

#endif  // MORWIRE_SRC_CONTENT_DECODER_CURL_H_

#include "backends/curl/content_decoder_curl.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

#include "http_util.h"

namespace morwire {

namespace {

class ZlibDecoder final : public ContentDecoder {
 public:
  // `gzip`: the gzip wrapper; otherwise "deflate", which servers send both
  // zlib-wrapped (as specified) and raw, so a stream that does not start
  // with a zlib header is read as raw deflate.
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) {}
  ~ZlibDecoder() override {
    if (started_) inflateEnd(&stream_);
  }

  bool Start(int window_bits) {
    if (started_) inflateEnd(&stream_);
    stream_ = z_stream();
    started_ = inflateInit2(&stream_, window_bits) == Z_OK;
    return started_;
  }

  Status Decode(const char* in, size_t size, size_t* consumed, char* out, size_t capacity,
                size_t* produced) override {
    *consumed = 0;
    *produced = 0;
    if (!started_ && !Start(gzip_ ? 15 + 16 : 15)) return Status::kError;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    stream_.avail_in = static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(std::min<size_t>(capacity, UINT_MAX));
    const uInt in_before = stream_.avail_in;
    const uInt out_before = stream_.avail_out;
    int result = inflate(&stream_, Z_NO_FLUSH);
    if (result == Z_DATA_ERROR && !gzip_ && !input_taken_ && !raw_) {
      // No zlib header: the same bytes again as raw deflate.
      raw_ = true;
      if (!Start(-15)) return Status::kError;
      return Decode(in, size, consumed, out, capacity, produced);
    }
    *consumed = in_before - stream_.avail_in;
    *produced = out_before - stream_.avail_out;
    input_taken_ = input_taken_ || *consumed > 0;
    switch (result) {
      case Z_STREAM_END:
        return Status::kEnd;
      case Z_OK:
        return Status::kMore;
      case Z_BUF_ERROR:
        // No progress was possible: more input is needed.
        return *consumed == 0 && *produced == 0 && size > 0 ? Status::kError : Status::kMore;
      default:
        return Status::kError;
    }
  }

 private:
  const bool gzip_;
  bool raw_ = false;
  bool started_ = false;
  bool input_taken_ = false;  // some input was taken under the current wrapper
  z_stream stream_{};
};

}  // namespace

std::unique_ptr<ContentDecoder> ContentDecoder::For(std::string_view content_encoding) {
  while (!content_encoding.empty() &&
         (content_encoding.front() == ' ' || content_encoding.front() == '\t')) {
    content_encoding.remove_prefix(1);
  }
  while (!content_encoding.empty() &&
         (content_encoding.back() == ' ' || content_encoding.back() == '\t')) {
    content_encoding.remove_suffix(1);
  }
  if (EqualsIgnoreCase(content_encoding, "gzip") || EqualsIgnoreCase(content_encoding, "x-gzip")) {
    return std::make_unique<ZlibDecoder>(true);
  }
  if (EqualsIgnoreCase(content_encoding, "deflate")) return std::make_unique<ZlibDecoder>(false);
  return nullptr;
}

}  // namespace morwire

// One exchange on the curl backend: the easy handle's callbacks, the head
// and body handed to the sink, content decoding. The thread of the network
// loop it runs on only.
#ifndef MORWIRE_SRC_BACKENDS_CURL_EXCHANGE_CURL_H_
#define MORWIRE_SRC_BACKENDS_CURL_EXCHANGE_CURL_H_

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backends/curl/content_decoder_curl.h"
#include "engine.h"
#include "exchange_deadline.h"
#include "response_head_parser.h"
#include "transport.h"

namespace morwire::curl {

using Clock = std::chrono::steady_clock;

class CurlNetworkLoop;

class CurlExchange final : public Exchange {
 public:
  CurlExchange(CurlNetworkLoop* loop, std::shared_ptr<ExchangeSink> sink,
               std::shared_ptr<const EngineConfig> config)
      : loop_(loop),
        sink_(std::move(sink)),
        config_(std::move(config)),
        // libcurl keeps the connect timeout (CURLOPT_CONNECTTIMEOUT_MS).
        deadline_(0, config_->stall_timeout_ms) {
    error_[0] = '\0';
  }
  ~CurlExchange() override;

  void ResumeReceive() override;
  void ResumeSend() override;
  void RequestPassEnd() override;
  void Abort() override;

  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnPull(char* dest, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow);

  void Touch();
  // Body bytes to the sink. Taken ones end their pass a little later
  // (kPassGather), with what arrives meanwhile, so a read is not handed back
  // for every burst the socket gives.
  DataVerdict OfferBody(const char* data, size_t length);
  size_t HeaderLine(char* data, size_t length);
  size_t Body(char* data, size_t length);
  // Body() for an encoded body: decodes `data` a piece at a time.
  size_t DecodedBody(const char* data, size_t length);
  size_t Pull(char* dest, size_t size);
  // Gives the easy handle back. When the response may have changed the
  // alt-svc or HSTS cache, libcurl writes the files here, so they are on disk
  // before the request's final handler runs.
  void ReleaseHandle();

  CurlNetworkLoop* loop_;               // not owned; never destroyed
  std::shared_ptr<ExchangeSink> sink_;  // reset once the exchange has ended
  std::shared_ptr<const EngineConfig> config_;
  CURL* easy_ = nullptr;
  uint64_t generation_ = 0;  // of the storage files when the handle loaded them
  bool reusable_ = false;    // the transfer ran to its end inside libcurl
  std::string alt_svc_;      // the values of the Alt-Svc headers that came
  bool hsts_seen_ = false;   // a Strict-Transport-Security header came
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE];
  bool in_multi_ = false;
  bool ended_ = false;
  bool receive_paused_ = false;
  bool send_paused_ = false;
  bool touched_ = false;  // listed for this pass's OnPassEnd
  bool gathering_ = false;  // listed for a gathered OnPassEnd (GatherPass)
  std::string url_;       // what this exchange asked for; redirects resolve against it
  ResponseHeadParser parser_;
  bool decode_ = false;  // Accept-Encoding is ours, so are the codings
  // Content decoding. libcurl delivers the bytes of a call that paused again
  // on resume; `replay_skip_` of them (counted from the start of that call)
  // were fed to the decoder already. `decoded_` is output the sink refused.
  std::unique_ptr<ContentDecoder> decoder_;
  std::unique_ptr<char[]> piece_;  // kDecodedPiece bytes, made on first use
  std::string decoded_;
  size_t replay_skip_ = 0;
  bool decode_ended_ = false;
  bool decode_failed_ = false;
  bool head_started_ = false;
  bool head_delivered_ = false;  // the final head went to the sink
  ExchangeDeadline deadline_;
  curl_off_t last_down_ = 0;
  curl_off_t last_up_ = 0;
};

}  // namespace morwire::curl

#endif  // MORWIRE_SRC_BACKENDS_CURL_EXCHANGE_CURL_H_

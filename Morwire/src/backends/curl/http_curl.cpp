// The curl backend's exchange: one easy handle set up from the request's
// spec, its callbacks feeding the sink. The network loop is in
// network_loop_curl.cpp, the kept handles in handle_pool_curl.cpp.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "backends/curl/exchange_curl.h"
#include "backends/curl/transport_curl.h"
#include "http_util.h"
#include "response_head_parser.h"

namespace morwire::curl {

namespace {

// Decoded body bytes go to the sink this much at a time: what waits while
// the sink holds the transfer back is at most one piece and one raw chunk.
constexpr size_t kDecodedPiece = 64 * 1024;

bool HasHeader(const HeaderList& headers, const char* name) {
  return FindHeader(headers, name) != nullptr;
}

const char* ProtocolName(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "http/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "http/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "h2";
    case CURL_HTTP_VERSION_3:
      return "h3";
    default:
      return "unknown";
  }
}

}  // namespace

CurlExchange::~CurlExchange() {
  ReleaseHandle();
}

void CurlExchange::ReleaseHandle() {
  if (easy_) {
    if (in_multi_) loop_->Remove(this);
    loop_->ReturnHandle(this);
    easy_ = nullptr;
  }
  curl_slist_free_all(headers_);
  headers_ = nullptr;
}

void CurlExchange::Touch() {
  // The header lines of a response mostly come in one pass: the first one
  // restarts the stall clock, the rest of the pass would read the same time.
  if (touched_) return;
  deadline_.Activity(Clock::now());
  loop_->MarkTouched(this);
  loop_->NoteWork();
}

DataVerdict CurlExchange::OfferBody(const char* data, size_t length) {
  const Clock::time_point now = Clock::now();
  deadline_.Activity(now);
  loop_->NoteWork();
  const DataVerdict verdict = sink_->OnData(data, length);
  // Bytes held back start no pass: they come again on resume.
  if (verdict == DataVerdict::kTaken) loop_->GatherPass(this, now);
  return verdict;
}

void CurlExchange::ResumeReceive() {
  if (ended_ || !in_multi_ || !receive_paused_) return;
  receive_paused_ = false;
  deadline_.Activity(Clock::now());
  // The held-back bytes go to the sink inside this call; a failure there
  // (a body that does not decode, a refused write) is only told here, and
  // the transfer would otherwise run on as if nothing had happened.
  const CURLcode result = curl_easy_pause(easy_, send_paused_ ? CURLPAUSE_SEND : CURLPAUSE_CONT);
  if (result != CURLE_OK) loop_->FailSoon(this, result);
}

void CurlExchange::ResumeSend() {
  if (ended_ || !in_multi_ || !send_paused_) return;
  send_paused_ = false;
  deadline_.Activity(Clock::now());
  curl_easy_pause(easy_, receive_paused_ ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

void CurlExchange::RequestPassEnd() {
  if (ended_) return;
  loop_->MarkTouched(this);
  loop_->NoteWork();
}

void CurlExchange::Abort() {
  ended_ = true;
  ReleaseHandle();
  sink_.reset();
}

// libcurl is C: nothing may unwind through it, so each callback catches and
// answers with the value that ends the transfer.
size_t CurlExchange::OnHeaderLine(char* data, size_t size, size_t count, void* self_ptr) {
  try {
    return static_cast<CurlExchange*>(self_ptr)->HeaderLine(data, size * count);
  } catch (...) {
    return 0;
  }
}

size_t CurlExchange::OnBody(char* data, size_t size, size_t count, void* self_ptr) {
  try {
    return static_cast<CurlExchange*>(self_ptr)->Body(data, size * count);
  } catch (...) {
    return 0;
  }
}

size_t CurlExchange::OnPull(char* dest, size_t size, size_t count, void* self_ptr) {
  try {
    return static_cast<CurlExchange*>(self_ptr)->Pull(dest, size * count);
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

size_t CurlExchange::HeaderLine(char* data, size_t length) {
  if (ended_ || !sink_) return length;
  Touch();
  switch (parser_.Feed(std::string_view(data, length))) {
    case ResponseHeadParser::Line::kStatus:
      // A new response begins: an interim one, a redirect or the final one.
      head_started_ = true;
      return length;
    case ResponseHeadParser::Line::kField: {
      const auto& [name, value] = parser_.head().headers.back();
      if (EqualsIgnoreCase(name, "alt-svc")) {
        alt_svc_ += value;
        alt_svc_ += '\n';
      }
      if (EqualsIgnoreCase(name, "strict-transport-security")) hsts_seen_ = true;
      return length;
    }
    case ResponseHeadParser::Line::kEnd:
      break;
    default:
      return length;
  }
  head_started_ = false;
  ResponseHead head = parser_.TakeHead();
  if (head.status >= 100 && head.status < 200) return length;
  long version = 0;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
  head.protocol = ProtocolName(version);
  head.redirect_url = RedirectTarget(head, url_);
  // Several fields make a list, which no decoder takes.
  std::string content_encoding;
  for (const auto& [name, value] : head.headers) {
    if (!EqualsIgnoreCase(name, "content-encoding")) continue;
    if (!content_encoding.empty()) content_encoding += ',';
    content_encoding += value;
  }
  head_delivered_ = true;
  decoder_ = decode_ ? ContentDecoder::For(content_encoding) : nullptr;
  decoded_.clear();
  replay_skip_ = 0;
  decode_ended_ = false;
  sink_->OnHead(std::move(head));
  return length;
}

size_t CurlExchange::Body(char* data, size_t length) {
  if (ended_ || !sink_) return 0;
  if (decoder_) return DecodedBody(data, length);
  switch (OfferBody(data, length)) {
    case DataVerdict::kTaken:
      return length;
    case DataVerdict::kPause:
      receive_paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    case DataVerdict::kAbort:
      break;
  }
  return 0;
}

size_t CurlExchange::DecodedBody(const char* data, size_t length) {
  // Bytes of this call, counted from its start, that the decoder has had;
  // more than `length` when an earlier pause came after later bytes too.
  size_t fed = replay_skip_;
  replay_skip_ = 0;
  size_t pos = std::min(fed, length);
  auto offer = [&](const char* bytes, size_t size) {
    switch (OfferBody(bytes, size)) {
      case DataVerdict::kTaken:
        return true;
      case DataVerdict::kPause:
        decoded_.assign(bytes, size);
        // This call's bytes come again first on resume.
        replay_skip_ = fed;
        receive_paused_ = true;
        return false;
      case DataVerdict::kAbort:
        return false;
    }
    return false;
  };
  if (!decoded_.empty()) {
    const std::string waiting = std::move(decoded_);
    decoded_.clear();
    if (!offer(waiting.data(), waiting.size())) {
      return receive_paused_ ? CURL_WRITEFUNC_PAUSE : 0;
    }
  }
  if (!piece_) piece_.reset(new char[kDecodedPiece]);
  // Output can wait inside the decoder after its input is used up, as long
  // as the last piece came out full; the first round looks for it.
  size_t produced = kDecodedPiece;
  while (!decode_ended_ && (pos < length || produced == kDecodedPiece)) {
    size_t consumed = 0;
    const ContentDecoder::Status status = decoder_->Decode(data + pos, length - pos, &consumed,
                                                           piece_.get(), kDecodedPiece, &produced);
    pos += consumed;
    fed = std::max(fed, pos);
    if (status == ContentDecoder::Status::kError) {
      decode_failed_ = true;
      return 0;
    }
    decode_ended_ = status == ContentDecoder::Status::kEnd;
    if (produced > 0 && !offer(piece_.get(), produced)) {
      return receive_paused_ ? CURL_WRITEFUNC_PAUSE : 0;
    }
    if (consumed == 0 && produced == 0) break;
  }
  replay_skip_ = fed - std::min(fed, length);
  return length;
}

size_t CurlExchange::Pull(char* dest, size_t size) {
  if (ended_ || !sink_) return CURL_READFUNC_ABORT;
  const size_t pulled = sink_->PullBody(dest, size);
  if (pulled == ExchangeSink::kPullPause) {
    send_paused_ = true;
    return CURL_READFUNC_PAUSE;
  }
  if (pulled == ExchangeSink::kPullAbort) return CURL_READFUNC_ABORT;
  Touch();
  return pulled;
}

int CurlExchange::OnProgress(void* self_ptr, curl_off_t, curl_off_t dlnow, curl_off_t,
                             curl_off_t ulnow) {
  auto* self = static_cast<CurlExchange*>(self_ptr);
  if (dlnow != self->last_down_ || ulnow != self->last_up_) {
    self->last_down_ = dlnow;
    self->last_up_ = ulnow;
    self->deadline_.Activity(Clock::now());
  }
  return 0;
}

std::shared_ptr<Exchange> CurlNetworkLoop::Begin(const ExchangeSpec& spec,
                                                 std::shared_ptr<ExchangeSink> sink,
                                                 ExchangeOutcome* failure) {
  const EngineConfig& config = *spec.config;
  auto exchange = std::make_shared<CurlExchange>(this, std::move(sink), spec.config);
  bool kept = false;
  CURL* easy = pools_->Take(spec.config, &exchange->generation_, &kept);
  if (!easy) {
    *failure = MapCurlFailure(CURLE_OUT_OF_MEMORY, 0, "");
    return nullptr;
  }
  exchange->easy_ = easy;
  exchange->url_ = spec.url;
  curl_easy_setopt(easy, CURLOPT_URL, spec.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, exchange.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange->error_);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, exchange.get());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange.get());
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, exchange.get());
  // Over TLS a second request waits to share an HTTP/2 connection being set up.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT,
                   config.enable_http2 && spec.url.rfind("https", 0) == 0 ? 1L : 0L);
  // Codings are asked for and undone here, not by libcurl (see
  // content_decoder_curl.h); a caller's own Accept-Encoding gets the body as
  // it came.
  exchange->decode_ = !HasHeader(spec.headers, "accept-encoding");
  if (kept) {
    // A kept handle still carries the method of its last exchange; a fresh
    // one has libcurl's defaults, which these are.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(spec.ConnectTimeoutMs()));

  curl_slist* headers = nullptr;
  auto add_header = [&headers](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(headers, line.c_str())) headers = grown;
  };
  for (const auto& [name, value] : spec.headers) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (exchange->decode_) add_header(std::string("Accept-Encoding: ") + ContentDecoder::kAccepted);
  if (spec.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (spec.has_body) {
    // Bodies go out at once, as browsers send them, without waiting for a
    // 100; libcurl asks for one only before a body it sends.
    if (!HasHeader(spec.headers, "expect")) add_header("Expect:");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &CurlExchange::OnPull);
    curl_easy_setopt(easy, CURLOPT_READDATA, exchange.get());
    if (spec.body_length >= 0) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(spec.body_length));
    } else {
      add_header("Transfer-Encoding: chunked");
    }
    // No form type is made up for a body the caller did not label.
    if (!HasHeader(spec.headers, "content-type")) add_header("Content-Type:");
    if (spec.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
  } else if (spec.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    if (!HasHeader(spec.headers, "content-type")) add_header("Content-Type:");
  } else if (spec.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
  }
  exchange->headers_ = headers;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  const CURLMcode added = curl_multi_add_handle(multi_, easy);
  if (added != CURLM_OK) {
    *failure = MapCurlFailure(CURLE_FAILED_INIT, 0, curl_multi_strerror(added));
    return nullptr;
  }
  exchange->in_multi_ = true;
  exchange->deadline_.Start(Clock::now());
  active_[easy] = exchange;
  if (config.network_spin_us > spin_limit_us_) {
    spin_limit_us_ = config.network_spin_us;
    spin_ = orvex_common::SpinPhase(std::chrono::microseconds(spin_limit_us_));
  }
  NoteWork();
  return exchange;
}

}  // namespace morwire::curl

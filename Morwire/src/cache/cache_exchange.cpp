#include "cache/cache_exchange.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "cache/cache_policy.h"
#include "cache/http_cache.h"
#include "http_util.h"
#include "response_head_parser.h"

namespace morwire {

namespace {

using cache::Headers;
using cache::HttpCache;
using cache::Seconds;
using cache::StoredResponse;

// A replay hands the sink this much per call, and at most kPassBytes per
// network pass, so a large cached body does not hold the thread.
constexpr size_t kReplayChunk = 64 * 1024;
constexpr size_t kPassBytes = 1024 * 1024;

Seconds Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string CacheKey(const std::string& url) {
  return url.substr(0, url.find('#'));
}

// A caller's own Accept-Encoding gets the body as sent, anyone else's the
// decoded one (see the backends), so the two never answer each other, even
// from a server that compresses without saying Vary. `url` is CacheKey's.
std::string RequestKey(const std::string& url, const Headers& request_headers) {
  std::string key = url;
  if (cache::HasHeader(request_headers, "accept-encoding")) {
    key += "\naccept-encoding: " + cache::CombinedValue(request_headers, "accept-encoding");
  }
  return key;
}

bool IsSafeMethod(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool SameOrigin(const std::string& a, const std::string& b) {
  UrlParts pa;
  UrlParts pb;
  return ParseHttpUrl(a, &pa) && ParseHttpUrl(b, &pb) && pa.scheme == pb.scheme &&
         pa.host == pb.host && pa.port == pb.port;
}

// The Content-Length a response declares; 0 when it declares none or a
// malformed one (a hint only: the body is kept as it arrives).
uint64_t DeclaredLength(const Headers& headers) {
  const std::string* value = FindHeader(headers, "content-length");
  if (value == nullptr || value->empty() || value->size() > 18) return 0;
  uint64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return 0;
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  return length;
}

ResponseHead HeadOf(const StoredResponse& entry) {
  ResponseHead head;
  head.status = entry.status;
  head.status_text = entry.status_text;
  head.headers = entry.headers;
  head.protocol = entry.protocol;
  head.redirect_url = entry.redirect_url;
  head.from_cache = true;
  return head;
}

// Sits where the backend's exchange would; see cache_exchange.h. Network
// thread only, like every Exchange and ExchangeSink.
class CacheExchange final : public Exchange,
                            public ExchangeSink,
                            public std::enable_shared_from_this<CacheExchange> {
 public:
  CacheExchange(std::shared_ptr<HttpCache> cache, const ExchangeSpec& spec, bool use_cache,
                std::shared_ptr<ExchangeSink> sink)
      : cache_(std::move(cache)),
        sink_(std::move(sink)),
        url_(CacheKey(spec.url)),
        key_(RequestKey(url_, spec.headers)),
        method_(spec.method),
        use_cache_(use_cache),
        lane_(spec.lane) {}

  std::shared_ptr<Exchange> Begin(ExchangeSpec spec, ExchangeOutcome* failure) {
    bool cacheable_request = use_cache_ && (method_ == "GET" || method_ == "HEAD") &&
                             !spec.has_body && !cache::IsCallerConditional(spec.headers);
    if (cacheable_request) {
      // Only an exchange that may store or answer compares them later.
      request_headers_ = spec.headers;
      // Parsed once: the response's storability asks again.
      request_control_ = cache::ParseCacheControl(request_headers_, true);
      cacheable_request = !request_control_.no_store;
    }
    if (cacheable_request) {
      stored_ = cache_->Find(key_, request_headers_);
      if (stored_ && cache::IsFreshFor(request_headers_, stored_->status, stored_->headers,
                                       stored_->request_time, stored_->response_time, Now())) {
        StartReplay();
        return shared_from_this();
      }
      if (stored_ && method_ == "GET") {
        const Headers conditions = cache::ConditionalHeaders(stored_->headers);
        revalidating_ = !conditions.empty();
        spec.headers.insert(spec.headers.end(), conditions.begin(), conditions.end());
      }
      if (!revalidating_) stored_.reset();
      may_store_ = method_ == "GET";
    }
    request_time_ = Now();
    network_ = GetTransport().Begin(spec, shared_from_this(), failure);
    if (!network_) return nullptr;
    return shared_from_this();
  }

  // Exchange, called by the request rules.
  void ResumeReceive() override {
    if (network_) {
      network_->ResumeReceive();
    } else if (replaying_ && paused_) {
      paused_ = false;
      SchedulePass();
    }
  }
  void ResumeSend() override {
    if (network_) network_->ResumeSend();
  }
  void RequestPassEnd() override {
    if (network_) {
      network_->RequestPassEnd();
    } else if (replaying_) {
      SchedulePass();
    }
  }
  void Abort() override {
    finished_ = true;
    tee_.reset();
    if (network_) {
      std::shared_ptr<Exchange> network = std::move(network_);
      network->Abort();
    }
    sink_.reset();
  }

  // ExchangeSink, called by the backend.
  void OnHead(ResponseHead head) override {
    if (finished_) return;
    const Seconds response_time = Now();
    if (!IsSafeMethod(method_) && head.status < 400) InvalidateAfterUnsafe(head);
    if (revalidating_ && head.status == 304) {
      // The stored response, brought up to date, answers the request; the
      // 304's own (empty) body is dropped.
      stored_->headers = cache::MergeNotModified(stored_->headers, head.headers);
      stored_->request_time = request_time_;
      stored_->response_time = response_time;
      if (cache::IsStorable(request_headers_, request_control_, stored_->status, stored_->headers,
                            cache::ParseCacheControl(stored_->headers))) {
        cache_->Refresh(key_, request_headers_, *stored_);
      } else {
        cache_->Invalidate(key_);
      }
      not_modified_ = true;
      sink_->OnHead(HeadOf(*stored_));
      return;
    }
    stored_.reset();
    const cache::CacheControl control =
        may_store_ ? cache::ParseCacheControl(head.headers) : cache::CacheControl();
    if (may_store_ &&
        cache::IsStorable(request_headers_, request_control_, head.status, head.headers, control)) {
      const bool worth_keeping =
          cache::FreshnessLifetime(head.status, head.headers, control, response_time) > 0 ||
          !cache::ConditionalHeaders(head.headers).empty();
      if (worth_keeping) {
        tee_.emplace();
        tee_->status = head.status;
        tee_->status_text = head.status_text;
        tee_->protocol = head.protocol;
        tee_->redirect_url = head.redirect_url;
        tee_->headers = head.headers;
        tee_->request_time = request_time_;
        tee_->response_time = response_time;
        // The body's one copy lands in a block of its final size, not in one
        // that grows and moves as it streams.
        const uint64_t length = DeclaredLength(head.headers);
        if (length <= cache_->max_entry_size()) tee_->body.reserve(static_cast<size_t>(length));
      }
    }
    sink_->OnHead(std::move(head));
  }

  DataVerdict OnData(const char* data, size_t size) override {
    if (finished_) return DataVerdict::kAbort;
    if (not_modified_) return DataVerdict::kTaken;
    const DataVerdict verdict = sink_->OnData(data, size);
    if (tee_) {
      if (verdict == DataVerdict::kTaken && tee_->body.size() + size <= cache_->max_entry_size()) {
        tee_->body.append(data, size);
      } else if (verdict != DataVerdict::kPause) {
        tee_.reset();  // too large to keep, or cut short
      }
    }
    return verdict;
  }

  size_t PullBody(char* dest, size_t size) override {
    return finished_ ? kPullAbort : sink_->PullBody(dest, size);
  }

  void OnPassEnd() override {
    if (!finished_) sink_->OnPassEnd();
  }

  void OnDone(ExchangeOutcome outcome) override {
    network_.reset();
    if (finished_) return;
    if (not_modified_) {
      // The 304 came whole with its head; the body is the stored one.
      replay_outcome_.received_bytes = outcome.received_bytes;
      replay_outcome_.ok = true;
      replaying_ = true;
      head_sent_ = true;
      SchedulePass();
      return;
    }
    // Only a body received whole is kept. Kept before the caller hears of
    // the end, so an engine shut down after it finds the entry stored.
    if (tee_ && outcome.ok) cache_->Put(key_, request_headers_, std::move(*tee_));
    tee_.reset();
    finished_ = true;
    std::shared_ptr<ExchangeSink> sink = std::move(sink_);
    sink->OnDone(std::move(outcome));
  }

 private:
  void StartReplay() {
    replaying_ = true;
    replay_outcome_.ok = true;
    if (method_ == "HEAD") stored_->body.clear();
    SchedulePass();
  }

  void SchedulePass() {
    if (pass_scheduled_ || finished_) return;
    pass_scheduled_ = true;
    GetTransport().Post(lane_, [self = shared_from_this()] { self->ReplayPass(); });
  }

  // One network pass of a replay: the head, then body bytes until the sink
  // pauses, the pass's share is used, or the body ends.
  void ReplayPass() {
    pass_scheduled_ = false;
    if (finished_) return;
    if (!head_sent_) {
      head_sent_ = true;
      sink_->OnHead(HeadOf(*stored_));
    }
    const std::string& body = stored_->body;
    size_t budget = kPassBytes;
    while (!paused_ && offset_ < body.size() && budget > 0) {
      const size_t size = std::min({kReplayChunk, body.size() - offset_, budget});
      const DataVerdict verdict = sink_->OnData(body.data() + offset_, size);
      if (verdict == DataVerdict::kPause) {
        paused_ = true;
      } else if (verdict == DataVerdict::kAbort) {
        Abort();
        return;
      } else {
        offset_ += size;
        budget -= size;
      }
    }
    sink_->OnPassEnd();
    if (finished_) return;
    if (offset_ == body.size()) {
      finished_ = true;
      std::shared_ptr<ExchangeSink> sink = std::move(sink_);
      sink->OnDone(replay_outcome_);
      return;
    }
    if (!paused_) SchedulePass();
  }

  void InvalidateAfterUnsafe(const ResponseHead& head) {
    cache_->Invalidate(url_);
    if (key_ != url_) cache_->Invalidate(key_);
    for (const char* name : {"location", "content-location"}) {
      const std::string value = cache::HeaderValue(head.headers, name);
      if (value.empty()) continue;
      const std::string target = CacheKey(ResolveReference(url_, value));
      // Another origin's entries are not this response's to drop.
      if (!target.empty() && SameOrigin(url_, target)) cache_->Invalidate(target);
    }
  }

  std::shared_ptr<HttpCache> cache_;
  std::shared_ptr<ExchangeSink> sink_;  // the request; released when the exchange ends
  std::shared_ptr<Exchange> network_;   // the backend's exchange while it runs
  const std::string url_;               // without its fragment
  const std::string key_;               // url_, and what else picks the stored body
  const std::string method_;
  // As the caller set them: what Vary compares. Empty unless the request
  // is one the cache may answer.
  Headers request_headers_;
  const bool use_cache_;
  const int lane_;  // the network thread the exchange runs on
  Seconds request_time_ = 0;
  cache::CacheControl request_control_;   // of request_headers_, once the cache may answer
  std::optional<StoredResponse> stored_;  // the entry replayed or being revalidated
  bool may_store_ = false;
  bool revalidating_ = false;
  bool not_modified_ = false;          // a 304 revalidated stored_
  std::optional<StoredResponse> tee_;  // the response being kept as it streams
  bool replaying_ = false;
  bool head_sent_ = false;
  bool paused_ = false;
  bool pass_scheduled_ = false;
  bool finished_ = false;  // the sink heard its end, or the exchange was aborted
  size_t offset_ = 0;      // replayed body bytes
  ExchangeOutcome replay_outcome_;
};

}  // namespace

std::shared_ptr<Exchange> BeginCachedExchange(const ExchangeSpec& spec, bool use_cache,
                                              std::shared_ptr<ExchangeSink> sink,
                                              ExchangeOutcome* failure) {
  const std::shared_ptr<HttpCache>& cache = spec.config->http_cache;
  // Without a cache, or with nothing for it to do, the backend's exchange
  // runs alone: a request that skips the cache pays nothing for it.
  if (!cache || (!use_cache && IsSafeMethod(spec.method))) {
    return GetTransport().Begin(spec, std::move(sink), failure);
  }
  auto exchange = std::make_shared<CacheExchange>(cache, spec, use_cache, std::move(sink));
  return exchange->Begin(spec, failure);
}

}  // namespace morwire

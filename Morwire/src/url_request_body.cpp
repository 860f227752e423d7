// The response side of a request: heads, redirects, body bytes and reads.
// Body bytes go into the outstanding read; while none is outstanding the
// exchange is held back, so the bytes wait in the backend (the socket's
// receive buffer, mostly) rather than in a copy here, and a caller that reads
// slowly holds the server back. Only the bytes of one delivery that a read
// had no room for, or a small body that came before its first read, wait in
// `pending_`.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "hsts_policy.h"
#include "http_util.h"
#include "log.h"
#include "response_head_parser.h"
#include "url_request.h"

namespace morwire {

namespace {

constexpr int kMaxRedirects = 20;
// A redirect's own body is read and dropped so the connection stays usable,
// up to this much; a longer one is cut off.
constexpr uint64_t kMaxRedirectBody = 256 * 1024;

// What waits is a small announced body or the rest of one delivery, which
// backends keep to a piece of 64 KiB or so: the first block is small, as most
// such rests are, later ones hold a whole piece.
constexpr size_t kFirstBlockSize = 16 * 1024;
constexpr size_t kBlockSize = 64 * 1024;
// Drained blocks kept for reuse.
constexpr size_t kMaxSpareBlocks = 2;
// A body announced no longer than this waits whole for the first read
// instead of holding the transfer back: it then ends without the network
// thread being asked to resume it.
constexpr uint64_t kSmallBodyBytes = 64 * 1024;

// True when the head announces a body of at most kSmallBodyBytes.
bool AnnouncesSmallBody(const ResponseHead& head) {
  const std::string* value = FindHeader(head.headers, "content-length");
  if (!value || value->empty() || value->size() > 6) return false;
  uint64_t length = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<uint64_t>(c - '0');
  }
  return length <= kSmallBodyBytes;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void UrlRequestCore::BodyQueue::append(const char* data, size_t size) {
  while (size > 0) {
    const bool more = first_ < rest_.size();
    Block* tail = more ? &rest_.back() : &front_;
    if (tail->bytes == nullptr || tail->end == tail->capacity) {
      Block block;
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      } else {
        block.capacity = front_.bytes == nullptr && size <= kFirstBlockSize
                             ? kFirstBlockSize
                             : std::max(size, kBlockSize);
        // Uninitialised: every byte is written before it is read.
        block.bytes.reset(new char[block.capacity]);
      }
      if (front_.bytes == nullptr) {
        front_ = std::move(block);
        tail = &front_;
      } else {
        // Drained slots go once they are at least half, so each waiting
        // block moves a bounded number of times.
        if (first_ > 0 && first_ * 2 >= rest_.size()) {
          rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(first_));
          first_ = 0;
        }
        rest_.push_back(std::move(block));
        tail = &rest_.back();
      }
    }
    const size_t put = std::min(size, tail->capacity - tail->end);
    std::memcpy(tail->bytes.get() + tail->end, data, put);
    tail->end += put;
    size_ += put;
    data += put;
    size -= put;
  }
}

size_t UrlRequestCore::BodyQueue::take(char* dest, size_t size) {
  size_t taken = 0;
  while (taken < size && front_.bytes != nullptr) {
    const size_t put = std::min(size - taken, front_.end - front_.begin);
    std::memcpy(dest + taken, front_.bytes.get() + front_.begin, put);
    front_.begin += put;
    taken += put;
    if (front_.begin < front_.end) break;
    // Drained. The last block stays in place so the next bytes fill it.
    front_.begin = front_.end = 0;
    if (first_ == rest_.size()) break;
    if (spare_.size() < kMaxSpareBlocks) spare_.push_back(std::move(front_));
    front_ = std::move(rest_[first_]);
    rest_[first_] = Block();
    if (++first_ == rest_.size()) {
      rest_.clear();
      first_ = 0;
    }
  }
  size_ -= taken;
  return taken;
}

void UrlRequestCore::BodyQueue::clear() {
  Keep(front_);
  for (size_t i = first_; i < rest_.size(); ++i) Keep(rest_[i]);
  rest_.clear();
  first_ = 0;
  size_ = 0;
}

void UrlRequestCore::BodyQueue::Keep(Block& block) {
  if (block.bytes != nullptr && spare_.size() < kMaxSpareBlocks) {
    block.begin = block.end = 0;
    spare_.push_back(std::move(block));
  }
  block = Block();
}

Cronet_RESULT UrlRequestCore::Read(Cronet_BufferPtr buffer) {
  static const char kCall[] = "Cronet_UrlRequest_Read";
  Outbox out;
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!buffer) return RefuseLocked(Cronet_RESULT_NULL_POINTER_BUFFER, kCall, "null buffer");
    const uint64_t size = Cronet_Buffer_GetSize(buffer);
    if (size == 0 || !Cronet_Buffer_GetData(buffer)) {
      return RefuseLocked(Cronet_RESULT_ILLEGAL_ARGUMENT, kCall, "the buffer holds no memory");
    }
    if (phase_ == Phase::kNew || phase_ == Phase::kReady) {
      return RefuseLocked(Cronet_RESULT_ILLEGAL_STATE_REQUEST_NOT_STARTED, kCall,
                          "the request was not started");
    }
    if (phase_ != Phase::kAwaitingRead || destroyed_) {
      return RefuseLocked(Cronet_RESULT_ILLEGAL_STATE_UNEXPECTED_READ, kCall,
                          phase_ == Phase::kReading ? "a read is already outstanding"
                          : phase_ == Phase::kFinal ? "the request has ended"
                                                    : "the response has not started");
    }
    read_buffer_ = buffer;
    read_filled_ = 0;
    phase_ = Phase::kReading;
    // Bytes that already wait complete the read now only when the body has
    // ended; otherwise the network pass that follows adds what has arrived
    // meanwhile, so reads come back full rather than one packet each.
    ServeReadLocked(&out, exchange_done_);
    // The network thread continues a partly filled read, and resumes the
    // transfer held back while no read was outstanding.
    resume = !exchange_done_ && phase_ == Phase::kReading;
  }
  if (resume) PostToNetwork([self = shared_from_this()] { self->ServeReadOnNetwork(); });
  Send(&out);
  return Cronet_RESULT_SUCCESS;
}

void UrlRequestCore::ServeReadLocked(Outbox* out, bool complete_partial) {
  const uint64_t capacity = Cronet_Buffer_GetSize(read_buffer_);
  const size_t take =
      static_cast<size_t>(std::min<uint64_t>(PendingSize(), capacity - read_filled_));
  if (take > 0) {
    read_filled_ +=
        pending_.take(static_cast<char*>(Cronet_Buffer_GetData(read_buffer_)) + read_filled_, take);
  }
  if (read_filled_ == capacity || (read_filled_ > 0 && complete_partial)) {
    Delivery delivery{HandlerKind::kReadCompleted, info_};
    delivery.buffer = read_buffer_;
    delivery.bytes = read_filled_;
    read_buffer_ = nullptr;
    read_filled_ = 0;
    phase_ = Phase::kReadPosted;
    PostLocked(std::move(delivery), out);
  } else if (read_filled_ == 0 && exchange_done_) {
    read_buffer_ = nullptr;
    if (outcome_.ok) {
      SucceedLocked(out);
    } else {
      FailLocked(outcome_, out);
    }
  }
}

void UrlRequestCore::OnHead(ResponseHead head) {
  // A stored head says nothing new about the host's policy.
  if (!GetTransport().KeepsHsts() && !head.from_cache) HstsNote(config_, exchange_url_, head);
  std::lock_guard<std::mutex> lock(mutex_);
  if (phase_ == Phase::kFinal) return;
  if (IsRedirectStatus(head.status) && !head.redirect_url.empty()) {
    redirect_location_ = head.redirect_url;
    redirect_info_ = MakeInfoLocked(std::move(head));
    return;
  }
  small_body_ = AnnouncesSmallBody(head);
  info_ = MakeInfoLocked(std::move(head));
  head_ready_ = true;
}

DataVerdict UrlRequestCore::OnData(const char* data, size_t size) {
  Outbox out;
  DataVerdict verdict = DataVerdict::kTaken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    verdict = TakeDataLocked(data, size, &out);
  }
  Send(&out);
  return verdict;
}

DataVerdict UrlRequestCore::TakeDataLocked(const char* data, size_t size, Outbox* out) {
  if (phase_ == Phase::kFinal) return DataVerdict::kAbort;
  if (!redirect_location_.empty()) {
    redirect_body_bytes_ += size;
    if (redirect_body_bytes_ <= kMaxRedirectBody) return DataVerdict::kTaken;
    redirect_cut_ = true;
    return DataVerdict::kAbort;
  }
  if (!head_ready_) return DataVerdict::kTaken;  // the body of a 1xx or an odd reply
  if (phase_ == Phase::kReading && read_buffer_) {
    // While a read waits nothing is pending, so the bytes go straight into
    // the caller's buffer, and a full buffer goes back at once: the caller
    // handles it while the next bytes arrive.
    const uint64_t capacity = Cronet_Buffer_GetSize(read_buffer_);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(size, capacity - read_filled_));
    std::memcpy(static_cast<char*>(Cronet_Buffer_GetData(read_buffer_)) + read_filled_, data, take);
    read_filled_ += take;
    info_->received_byte_count += static_cast<int64_t>(size);
    pending_.append(data + take, size - take);
    if (read_filled_ == capacity) ServeReadLocked(out, false);
    return DataVerdict::kTaken;
  }
  if (small_body_ && PendingSize() + size <= kSmallBodyBytes) {
    info_->received_byte_count += static_cast<int64_t>(size);
    pending_.append(data, size);
    return DataVerdict::kTaken;
  }
  // No read waits: the bytes stay where they are until one does.
  receive_paused_ = true;
  return DataVerdict::kPause;
}

void UrlRequestCore::OnPassEnd() {
  Outbox out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ == Phase::kWaitingHead && head_ready_) {
      phase_ = Phase::kHeadPosted;
      PostLocked({HandlerKind::kResponseStarted, info_}, &out);
    } else if (phase_ == Phase::kReading && read_filled_ > 0) {
      ServeReadLocked(&out, true);
    }
  }
  Send(&out);
}

void UrlRequestCore::OnDone(ExchangeOutcome outcome) {
  exchange_.reset();
  Outbox out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exchange_done_ = true;
    if (upload_failed_) {
      outcome = GetTransport().MakeFailure(RuleFailure::kUploadFailed, upload_error_);
    }
    outcome_ = std::move(outcome);
    if (phase_ != Phase::kFinal) {
      if (!redirect_location_.empty() && (outcome_.ok || redirect_cut_)) {
        if (redirects_ >= kMaxRedirects) {
          FailLocked(GetTransport().MakeFailure(RuleFailure::kTooManyRedirects,
                                                "too many redirects (more than 20)"),
                     &out);
        } else if (!ParseHttpUrl(redirect_location_, nullptr)) {
          FailLocked(GetTransport().MakeFailure(
                         RuleFailure::kBadRedirect,
                         "redirect to a location that is not an http or https URL: " +
                             redirect_location_.substr(0, 200)),
                     &out);
        } else {
          phase_ = Phase::kRedirectPosted;
          Delivery delivery{HandlerKind::kRedirect, redirect_info_};
          delivery.location = redirect_location_;
          PostLocked(std::move(delivery), &out);
        }
      } else if (phase_ == Phase::kWaitingHead) {
        if (head_ready_) {
          phase_ = Phase::kHeadPosted;
          PostLocked({HandlerKind::kResponseStarted, info_}, &out);
        } else if (!outcome_.ok) {
          FailLocked(outcome_, &out);
        } else {
          FailLocked(GetTransport().MakeFailure(RuleFailure::kEmptyResponse,
                                                "the server sent no response"),
                     &out);
        }
      } else if (phase_ == Phase::kReading) {
        ServeReadLocked(&out, true);
      }
    }
  }
  Send(&out);
}

void UrlRequestCore::ServeReadOnNetwork() {
  if (!exchange_) return;
  bool resume = false;
  bool partial = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool reading = phase_ == Phase::kReading;
    // Bytes the read already holds go back at the next pass end; an empty
    // read waits for the body's next bytes, whose pass end hands it back.
    partial = reading && read_filled_ > 0;
    resume = receive_paused_ && reading;
    if (resume) receive_paused_ = false;
  }
  if (partial) exchange_->RequestPassEnd();
  // May hand the held-back bytes to OnData right away.
  if (resume) exchange_->ResumeReceive();
}

}  // namespace morwire

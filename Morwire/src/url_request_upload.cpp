// The request body: pulled from the caller's upload provider one chunk at a
// time, on the network thread or on the provider's executor.
#include <algorithm>
#include <cstring>
#include <new>

#include "log.h"
#include "runnable.h"
#include "url_request.h"

namespace morwire {

// Runs one provider callback, in place or as a task on upload_executor_. mutex_ is released before
// the callback, because the provider may answer through the sink from inside it, and those answers
// lock mutex_ too.
void UrlRequestCore::CallProvider(std::function<void()> call, bool always) {
  orvex_common::ThreadMark mark;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After destruction only an `always` call still runs, and only when there is no executor.
    if (destroyed_ && !(always && !upload_executor_)) return;
    BeginCalloutLocked(&mark);
  }
  if (!upload_executor_) {
    try {
      call();
    } catch (...) {
      LogLine("an upload handler threw; the exception was dropped");
    }
  } else {
    // The task keeps the request alive while queued, and takes its own mark because it may run on
    // another thread. It tests destroyed_ again, as that may have been set in the meantime.
    PostTo(upload_executor_, [self = shared_from_this(), call = std::move(call)] {
      orvex_common::ThreadMark running;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->destroyed_) return;
        self->BeginCalloutLocked(&running);
      }
      try {
        call();
      } catch (...) {
        LogLine("an upload handler threw; the exception was dropped");
      }
      self->EndCallout(&running);
    });
  }
  EndCallout(&mark);
}

// Returns the count of bytes copied, 0 at the end of the body, kPullAbort after a failure, or
// kPullPause while an answer is awaited. With 10 bytes staged and a size of 4, successive calls
// return 4, 4 and 2.
size_t UrlRequestCore::PullBody(char* dest, size_t size) {
  bool request = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ == Phase::kFinal || upload_failed_) return kPullAbort;
    // Staged bytes go out before upload_at_end_ is tested: the last chunk sets both together, and
    // the other order would drop it.
    if (staged_offset_ < staged_size_) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(size, staged_size_ - staged_offset_));
      std::memcpy(dest, static_cast<const char*>(Cronet_Buffer_GetData(upload_buffer_)) + staged_offset_,
                  take);
      staged_offset_ += take;
      return take;
    }
    if (upload_at_end_) return 0;
    // One read at a time, since there is a single upload_buffer_; further pulls meanwhile just
    // pause again.
    if (!upload_read_pending_) {
      upload_read_pending_ = true;
      upload_touched_ = true;
      request = true;
    }
  }
  // The provider is called outside the backend's own callback.
  if (request) PostToNetwork([self = shared_from_this()] { self->RequestUploadRead(); });
  return kPullPause;
}

void UrlRequestCore::RequestUploadRead() {
  auto self = shared_from_this();
  CallProvider([self] {
    self->provider_->read(self->provider_, self->sink_.get(), self->upload_buffer_);
  });
}

void UrlRequestCore::RequestRewind() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ == Phase::kFinal) return;
    // Bytes left from the earlier pass must not be sent after the rewind.
    staged_size_ = staged_offset_ = 0;
    upload_read_pending_ = true;  // the rewind's answer is the one awaited
  }
  auto self = shared_from_this();
  CallProvider([self] {
    if (self->provider_->rewind) {
      self->provider_->rewind(self->provider_, self->sink_.get());
    } else {
      self->UploadRewindFailed("the upload provider cannot rewind");
    }
  });
}

// Stages the chunk or records an error, and resumes the exchange either way; a later PullBody then
// finds the bytes or returns kPullAbort. An empty chunk that is not the end makes PullBody ask for
// another read.
void UrlRequestCore::UploadReadSucceeded(uint64_t bytes, bool final_chunk) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is cleared below, so a second answer to the same read stops here.
    if (!upload_read_pending_ || phase_ == Phase::kFinal) {
      LogLine("Cronet_UploadDataSink_OnReadSucceeded ignored: no upload read is outstanding");
      return;
    }
    upload_read_pending_ = false;
    upload_sent_ += bytes;
    if (bytes > Cronet_Buffer_GetSize(upload_buffer_)) {
      upload_failed_ = true;
      upload_error_ = "the upload provider reported more bytes than its buffer holds";
    } else if (upload_length_ >= 0 && upload_sent_ > static_cast<uint64_t>(upload_length_)) {
      upload_failed_ = true;
      upload_error_ = "the upload provider read more bytes than its length";
    } else {
      staged_size_ = bytes;
      staged_offset_ = 0;
      // With a known length the byte count decides and final_chunk is ignored: for a length of 10,
      // reads of 6 and 4 reach the end, while 6 and 5 were refused above. A negative length leaves
      // the decision to final_chunk.
      if ((upload_length_ < 0 && final_chunk) ||
          (upload_length_ >= 0 && upload_sent_ == static_cast<uint64_t>(upload_length_))) {
        upload_at_end_ = true;
      }
    }
  }
  PostToNetwork([self = shared_from_this()] { self->ResumeSendOnNetwork(); });
}

void UrlRequestCore::UploadReadFailed(const char* message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!upload_read_pending_ || phase_ == Phase::kFinal) return;
    upload_read_pending_ = false;
    upload_failed_ = true;
    upload_error_ = std::string("the upload provider failed to read: ") + (message ? message : "");
  }
  PostToNetwork([self = shared_from_this()] { self->ResumeSendOnNetwork(); });
}

void UrlRequestCore::UploadRewindSucceeded() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!upload_read_pending_ || phase_ == Phase::kFinal) return;
    // Rewinds share this flag with reads. Left set, it would make PullBody pause without ever
    // requesting a read.
    upload_read_pending_ = false;
  }
  auto self = shared_from_this();
  PostToNetwork([self] { self->BeginExchangeWithLength(self->upload_length_); });
}

// Fails the request directly, where a read error travels through PullBody. The outbox is filled
// under mutex_ and sent after its release.
void UrlRequestCore::UploadRewindFailed(const char* message) {
  Outbox out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!upload_read_pending_ || phase_ == Phase::kFinal) return;
    upload_read_pending_ = false;
    FailLocked(GetTransport().MakeFailure(
                   RuleFailure::kUploadFailed,
                   std::string("the upload provider failed to rewind: ") + (message ? message : "")),
               &out);
  }
  Send(&out);
}

void UrlRequestCore::ResumeSendOnNetwork() {
  if (exchange_) exchange_->ResumeSend();
}

}  // namespace morwire

extern "C" {

// RewindFunc may be null; RequestRewind then reports a failed rewind. Returns null when allocation
// fails.
Cronet_UploadDataProviderPtr Cronet_UploadDataProvider_CreateWith(
    Cronet_UploadDataProvider_GetLengthFunc GetLengthFunc,
    Cronet_UploadDataProvider_ReadFunc ReadFunc, Cronet_UploadDataProvider_RewindFunc RewindFunc,
    Cronet_UploadDataProvider_CloseFunc CloseFunc) {
  auto* provider = new (std::nothrow) Cronet_UploadDataProvider;
  if (!provider) return nullptr;
  provider->get_length = GetLengthFunc;
  provider->read = ReadFunc;
  provider->rewind = RewindFunc;
  provider->close = CloseFunc;
  return provider;
}

void Cronet_UploadDataProvider_Destroy(Cronet_UploadDataProviderPtr self) { delete self; }

void Cronet_UploadDataProvider_SetClientContext(Cronet_UploadDataProviderPtr self,
                                                Cronet_ClientContext client_context) {
  if (self) self->client_context = client_context;
}

Cronet_ClientContext Cronet_UploadDataProvider_GetClientContext(Cronet_UploadDataProviderPtr self) {
  return self ? self->client_context : nullptr;
}

void Cronet_UploadDataSink_OnReadSucceeded(Cronet_UploadDataSinkPtr self, uint64_t bytes_read,
                                           bool final_chunk) {
  if (!self) return;
  try {
    // The sink does not keep the request alive, so an answer arriving after the request is gone is
    // ignored. Exceptions must not cross the C interface.
    if (auto request = self->request.lock()) request->UploadReadSucceeded(bytes_read, final_chunk);
  } catch (...) {
  }
}

void Cronet_UploadDataSink_OnReadError(Cronet_UploadDataSinkPtr self, Cronet_String error_message) {
  if (!self) return;
  try {
    if (auto request = self->request.lock()) request->UploadReadFailed(error_message);
  } catch (...) {
  }
}

void Cronet_UploadDataSink_OnRewindSucceeded(Cronet_UploadDataSinkPtr self) {
  if (!self) return;
  try {
    if (auto request = self->request.lock()) request->UploadRewindSucceeded();
  } catch (...) {
  }
}

void Cronet_UploadDataSink_OnRewindError(Cronet_UploadDataSinkPtr self,
                                         Cronet_String error_message) {
  if (!self) return;
  try {
    if (auto request = self->request.lock()) request->UploadRewindFailed(error_message);
  } catch (...) {
  }
}

}  // extern "C"

// Steered fetches: the registry of running fetches, each fetch's handlers'
// additions (deadline, limit, progress, file), and the resume rules.
#include "fetch_steered.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "download_file.h"
#include "fetch_timer.h"
#include "logging.h"
#include "path_text.h"
#include "platform.h"
#include "quelnet_single_instance.h"

namespace {

using Clock = std::chrono::steady_clock;

// The first version of OrvexFetchOptions; callers may know a larger one.
constexpr std::uint32_t kOptionsMinSize = 48;
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
// A validator longer than this is not kept for a resume.
constexpr std::size_t kMaxValidatorBytes = 1024;

// Digits only, no sign; none on anything else or on overflow.
std::optional<std::uint64_t> ParseCount(const std::string& text, std::size_t from, std::size_t to) {
  if (from >= to) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::int64_t AnnouncedLength(const HeaderMap& headers) {
  const std::string* value = FindHeader(headers, "content-length");
  if (value == nullptr) return -1;
  const std::optional<std::uint64_t> length = ParseCount(*value, 0, value->size());
  return length && *length <= INT64_MAX ? static_cast<std::int64_t>(*length) : -1;
}

struct ContentRange {
  std::uint64_t first = 0;
  std::int64_t total = -1;  // -1: "*"
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
std::optional<ContentRange> ParseContentRange(const std::string& value) {
  const std::string prefix = "bytes ";
  if (value.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::size_t dash = value.find('-', prefix.size());
  const std::size_t slash = value.find('/', prefix.size());
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> first = ParseCount(value, prefix.size(), dash);
  const std::optional<std::uint64_t> last = ParseCount(value, dash + 1, slash);
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range;
  range.first = *first;
  if (value.compare(slash + 1, std::string::npos, "*") != 0) {
    const std::optional<std::uint64_t> total = ParseCount(value, slash + 1, value.size());
    if (!total || *total <= *last || *total > INT64_MAX) return std::nullopt;
    range.total = static_cast<std::int64_t>(*total);
  }
  return range;
}

bool IsSuccessStatus(std::int32_t status) {
  return status >= 200 && status < 300;
}

// The options as this library knows them, from a record of the caller's size.
struct SteerOptions {
  std::uint32_t flags = 0;
  std::uint32_t timeoutMs = 0;
  std::uint32_t connectTimeoutMs = 0;
  std::uint64_t maxBodyBytes = 0;
  OrvexFetchProgressCallback onProgress = nullptr;
  void* progressContext = nullptr;
  std::string downloadPath;  // UTF-8; empty: the body in memory
};

// The target of a download, its partial file beside it and the partial's
// validator in a small file of its own. Worker thread once started.
struct DownloadTarget {
  std::filesystem::path target;
  std::filesystem::path part;        // target + ".part"
  std::filesystem::path validator;   // target + ".part.validator"
  orvex::download::OutputFile file;  // the partial, open from the start
  std::uint64_t partBytes = 0;       // of the partial the fetch found, when resuming
  std::string partValidator;         // the validator of what the partial holds; empty: none
  bool rangeAsked = false;           // Range and If-Range went out

  std::string Describe(const std::string& what) const {
    return "download file " + orvex::PathToUtf8(part) + ": " + what;
  }
};

std::string ReadValidator(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::string text(kMaxValidatorBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text.size() > kMaxValidatorBytes ? std::string() : text;
}

class SteeredFetch;

// Every running steered fetch by id. Never destroyed (fetches may still end
// on the worker at exit).
class FetchRegistry {
 public:
  static FetchRegistry& Get() {
    static FetchRegistry* registry = new FetchRegistry();
    return *registry;
  }

  std::uint64_t Add(std::shared_ptr<SteeredFetch> fetch);
  std::shared_ptr<SteeredFetch> Find(std::uint64_t id);
  void Remove(std::uint64_t id);
  std::vector<std::shared_ptr<SteeredFetch>> All();
  // True once none runs; false after `timeout`.
  bool WaitUntilEmpty(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable emptied_;
  std::unordered_map<std::uint64_t, std::shared_ptr<SteeredFetch>> running_;  // guarded by mutex_
  std::uint64_t lastId_ = 0;                                                  // guarded by mutex_
};

class SteeredFetch final : public FetchSteering, public std::enable_shared_from_this<SteeredFetch> {
 public:
  SteeredFetch(SteerOptions options, OrvexFetchDoneCallback onDone, void* context)
      : options_(std::move(options)), onDone_(onDone), context_(context) {
    callback_.steering = this;
  }

  // Starting thread, before Begin: the file to write, when there is one.
  // False with `error` when the partial file cannot be opened.
  bool PrepareDownload(FetchRequest& request, FetchError* error);
  // Starting thread, once registered under `id`. A refusal is returned and
  // nothing more happens.
  std::optional<FetchError> Begin(std::uint64_t id, QuelnetSingleInstance& engine,
                                  CallbackExecutor& executor, FetchRequest&& request);
  // Any thread.
  void Cancel(FetchError reason);
  // Starting thread, after a refused Begin.
  void Discard();

  FetchCallback& callback() { return callback_; }

  std::optional<FetchError> OnHead(FetchCallback& callback) override;
  std::optional<FetchError> OnBodyBytes(const char* data, std::size_t size) override;
  void OnReceived(std::uint64_t received) override;
  void OnEnd(bool succeeded) override;

 private:
  void Report(std::uint64_t count, bool final);
  // Worker: asks again without Range after a resume the server could not
  // take. False (nothing started) when canceled meanwhile or refused.
  bool StartAfresh();
  // Worker: puts the file in place, or decides whether the partial stays.
  void FinishDownload(bool succeeded, FetchResult& result);
  void Deliver(FetchResult&& result) noexcept;

  std::uint64_t id_ = 0;
  const SteerOptions options_;
  const OrvexFetchDoneCallback onDone_;
  void* const context_;                      // the game's; passed back only
  QuelnetSingleInstance* engine_ = nullptr;  // not owned; never destroyed
  CallbackExecutor* executor_ = nullptr;     // not owned; outlives every running fetch
  FetchCallback callback_;
  std::optional<DownloadTarget> download_;
  std::optional<FetchRequest> afresh_;  // the request without Range, for a refused resume
  bool restart_ = false;                // worker: the head asked for StartAfresh
  bool restarted_ = false;              // worker: it happened once
  bool armed_ = false;                  // a deadline is with the timer
  Clock::time_point deadline_{};
  // Progress, worker only.
  std::uint64_t offset_ = 0;  // bytes before this response's body (a resumed partial)
  std::int64_t total_ = -1;
  std::uint64_t reported_ = 0;
  Clock::time_point reportedAt_{};

  std::mutex mutex_;
  StackFetch stack_;                        // guarded by mutex_ until ended_
  bool ended_ = false;                      // guarded by mutex_
  std::optional<FetchError> cancelReason_;  // guarded by mutex_
};

std::uint64_t FetchRegistry::Add(std::shared_ptr<SteeredFetch> fetch) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t id = ++lastId_;
  running_.emplace(id, std::move(fetch));
  return id;
}

std::shared_ptr<SteeredFetch> FetchRegistry::Find(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = running_.find(id);
  return found != running_.end() ? found->second : nullptr;
}

void FetchRegistry::Remove(std::uint64_t id) {
  std::shared_ptr<SteeredFetch> last;  // freed after the lock
  bool empty = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = running_.find(id);
    if (found == running_.end()) return;
    last = std::move(found->second);
    running_.erase(found);
    empty = running_.empty();
  }
  if (empty) emptied_.notify_all();
}

std::vector<std::shared_ptr<SteeredFetch>> FetchRegistry::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<SteeredFetch>> all;
  all.reserve(running_.size());
  for (const auto& entry : running_) all.push_back(entry.second);
  return all;
}

bool FetchRegistry::WaitUntilEmpty(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return emptied_.wait_for(lock, timeout, [this] { return running_.empty(); });
}

bool SteeredFetch::PrepareDownload(FetchRequest& request, FetchError* error) {
  if (options_.downloadPath.empty()) return true;
  const std::optional<std::filesystem::path> target =
      orvex::platform::Utf8ToPath(options_.downloadPath.c_str());
  if (!target || target->empty()) {
    *error = FetchError{kFetchErrorDownloadFile, "the download path is not valid UTF-8"};
    return false;
  }
  DownloadTarget& download = download_.emplace();
  download.target = *target;
  download.part = *target;
  download.part += ".part";
  download.validator = download.part;
  download.validator += ".validator";
  const bool resume = (options_.flags & ORVEX_FETCH_RESUME) != 0;
  if (resume) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(download.part, ec);
    download.partBytes = ec ? 0 : static_cast<std::uint64_t>(size);
    download.partValidator = ReadValidator(download.validator);
  }
  std::string why;
  if (!download.file.Open(download.part, &why)) {
    *error = FetchError{kFetchErrorDownloadFile, download.Describe(why)};
    return false;
  }
  if (!resume) return true;
  // Ranges count the bytes as sent: the partial holds them uncoded.
  bool callerRange = false;
  bool callerCoding = false;
  for (const auto& [name, value] : request.headers) {
    callerRange = callerRange || EqualsIgnoreCase(name, "range");
    callerCoding = callerCoding || EqualsIgnoreCase(name, "accept-encoding");
  }
  if (!callerCoding) request.headers.insert_or_assign("Accept-Encoding", "identity");
  if (request.method != MethodType::GET || callerRange || download.partBytes == 0 ||
      download.partValidator.empty()) {
    return true;
  }
  afresh_ = request;
  request.headers.insert_or_assign("Range", "bytes=" + std::to_string(download.partBytes) + "-");
  request.headers.insert_or_assign("If-Range", download.partValidator);
  download.rangeAsked = true;
  return true;
}

std::optional<FetchError> SteeredFetch::Begin(std::uint64_t id, QuelnetSingleInstance& engine,
                                              CallbackExecutor& executor, FetchRequest&& request) {
  id_ = id;
  engine_ = &engine;
  executor_ = &executor;
  callback_.headOnly = request.method == MethodType::HEAD;
  callback_.bodyLimit = options_.maxBodyBytes != 0 ? options_.maxBodyBytes : UINT64_MAX;
  if (!download_) callback_.bodyLimit = std::min(callback_.bodyLimit, kMaxBodyBytes);
  if (callback_.stackCallback == nullptr || !callback_.reads.ok()) {
    return FetchError{kFetchErrorOutOfMemory, "out of memory preparing the request"};
  }
  if (options_.timeoutMs != 0) {
    deadline_ = Clock::now() + std::chrono::milliseconds(options_.timeoutMs);
    if (!FetchTimer::Get().Arm(id_, deadline_)) {
      return FetchError{kFetchErrorInternal, "the fetch timer could not be started"};
    }
    armed_ = true;
  }
  // Held across the start: the handlers may reach the end before it returns,
  // and a cancel meanwhile must find the request.
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<FetchError> refused =
      stack_.Start(engine, executor, std::move(request), callback_, options_.connectTimeoutMs);
  if (refused) {
    ended_ = true;
    return refused;
  }
  if (cancelReason_) Cronet_UrlRequest_Cancel(stack_.get());
  return std::nullopt;
}

void SteeredFetch::Discard() {
  if (armed_) FetchTimer::Get().Disarm(id_, deadline_);
  FetchResult nothing;
  if (download_) FinishDownload(false, nothing);
  std::lock_guard<std::mutex> lock(mutex_);
  stack_.Release();
}

void SteeredFetch::Cancel(FetchError reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_ || cancelReason_) return;
  cancelReason_ = std::move(reason);
  // Before the request exists (still starting) Begin cancels it.
  if (stack_.get() != nullptr) Cronet_UrlRequest_Cancel(stack_.get());
}

std::optional<FetchError> SteeredFetch::OnHead(FetchCallback& callback) {
  FetchResult& result = callback.result;
  total_ = callback.headOnly ? 0 : AnnouncedLength(result.headers);
  offset_ = 0;
  if (!download_) return std::nullopt;
  DownloadTarget& download = *download_;
  const std::int32_t status = result.statusCode;
  if (download.rangeAsked && (status == 206 || status == 416)) {
    const std::string* range = FindHeader(result.headers, "content-range");
    const std::optional<ContentRange> parsed =
        status == 206 && range != nullptr ? ParseContentRange(*range) : std::nullopt;
    if (!parsed || parsed->first != download.partBytes) {
      // The partial cannot be continued from what came: the whole again.
      ORVEX_LOG(Warn) << "[ORVEXSDK] resume refused by the server (status " << status
                      << "); downloading afresh";
      restart_ = true;
      return FetchError{kFetchErrorInternal, "resume refused by the server"};
    }
    std::string why;
    if (!download.file.CutAt(download.partBytes, &why)) {
      return FetchError{kFetchErrorDownloadFile, download.Describe(why)};
    }
    offset_ = download.partBytes;
    total_ = parsed->total;
    callback.bodyToFile = true;
    return std::nullopt;
  }
  if (!IsSuccessStatus(status)) {
    // An error page goes to the response, and the file stays as it was.
    callback.bodyLimit = std::min(callback.bodyLimit, kMaxBodyBytes);
    return std::nullopt;
  }
  std::string why;
  if (!download.file.CutAt(0, &why)) {
    return FetchError{kFetchErrorDownloadFile, download.Describe(why)};
  }
  // What a later resume needs to ask for the same version: a strong ETag,
  // else Last-Modified.
  const std::string* etag = FindHeader(result.headers, "etag");
  const std::string* modified = FindHeader(result.headers, "last-modified");
  std::string validator;
  if (etag != nullptr && !etag->empty() && etag->compare(0, 2, "W/") != 0) {
    validator = *etag;
  } else if (modified != nullptr) {
    validator = *modified;
  }
  if (validator.size() > kMaxValidatorBytes) validator.clear();
  download.partValidator.clear();
  std::error_code ec;
  std::filesystem::remove(download.validator, ec);
  if (!validator.empty() && (options_.flags & ORVEX_FETCH_RESUME) != 0) {
    orvex::download::OutputFile file;
    if (file.Open(download.validator, &why) && file.CutAt(0, &why) &&
        file.Write(validator.data(), validator.size(), &why) && file.FlushAndClose(&why)) {
      download.partValidator = validator;
    } else {
      // Only a later resume is lost.
      ORVEX_LOG(Warn) << "[ORVEXSDK] " << download.Describe("keeping the validator: " + why);
    }
  }
  callback.bodyToFile = true;
  return std::nullopt;
}

std::optional<FetchError> SteeredFetch::OnBodyBytes(const char* data, std::size_t size) {
  std::string why;
  if (!download_->file.Write(data, size, &why)) {
    return FetchError{kFetchErrorDownloadFile, download_->Describe(why)};
  }
  return std::nullopt;
}

void SteeredFetch::OnReceived(std::uint64_t received) {
  if (options_.onProgress == nullptr) return;
  const Clock::time_point now = Clock::now();
  if (reportedAt_ == Clock::time_point{}) {
    // The first piece starts the clock; the game hears at most every interval.
    reportedAt_ = now;
    return;
  }
  if (now - reportedAt_ < kProgressInterval) return;
  reportedAt_ = now;
  Report(offset_ + received, false);
}

void SteeredFetch::Report(std::uint64_t count, bool final) {
  // A fetch asked afresh counts from zero again: stay silent until it passes
  // what the game has already seen.
  if (final ? count < reported_ : count <= reported_) return;
  reported_ = count;
  options_.onProgress(options_.progressContext, id_, static_cast<std::int64_t>(count), total_);
}

bool SteeredFetch::StartAfresh() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelReason_) {
    callback_.result.error = *cancelReason_;
    return false;
  }
  restarted_ = true;
  restart_ = false;
  // Inside the old request's final handler, which the stack allows.
  stack_.Release();
  DownloadTarget& download = *download_;
  download.rangeAsked = false;
  download.partBytes = 0;
  download.partValidator.clear();
  std::error_code ec;
  std::filesystem::remove(download.validator, ec);
  callback_.Reset();
  callback_.bodyLimit = options_.maxBodyBytes != 0 ? options_.maxBodyBytes : UINT64_MAX;
  std::optional<FetchError> refused =
      stack_.Start(*engine_, *executor_, std::move(*afresh_), callback_, options_.connectTimeoutMs);
  afresh_.reset();
  if (refused) {
    callback_.result.error = std::move(*refused);
    return false;
  }
  return true;
}

void SteeredFetch::FinishDownload(bool succeeded, FetchResult& result) {
  DownloadTarget& download = *download_;
  if (succeeded && !result.error && callback_.bodyToFile) {
    std::string why;
    if (!download.file.FlushAndClose(&why)) {
      result.error = FetchError{kFetchErrorDownloadFile, download.Describe(why)};
    } else if (!orvex::download::MoveIntoPlace(download.part, download.target, &why)) {
      result.error = FetchError{kFetchErrorDownloadFile, download.Describe(why)};
    } else {
      std::error_code ec;
      std::filesystem::remove(download.validator, ec);
      return;
    }
  }
  download.file.Close();
  // A partial stays only where a resume can continue it.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(download.part, ec);
  const bool keep = (options_.flags & ORVEX_FETCH_RESUME) != 0 && !ec && size > 0 &&
                    !download.partValidator.empty() &&
                    !(result.error && result.error->code == kFetchErrorBodyTooLarge);
  if (!keep) {
    std::filesystem::remove(download.part, ec);
    std::filesystem::remove(download.validator, ec);
  }
  if (result.error) {
    ORVEX_LOG(Warn) << "[ORVEXSDK] download to " << orvex::PathToUtf8(download.target)
                    << " not finished; partial file " << (keep ? "kept" : "removed");
  }
}

void SteeredFetch::OnEnd(bool succeeded) {
  // The registry lets go of this fetch below; the handler still runs in it.
  const std::shared_ptr<SteeredFetch> self = shared_from_this();
  FetchResult& result = callback_.result;
  try {
    if (restart_ && !restarted_ && StartAfresh()) return;
    std::optional<FetchError> reason;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      reason = cancelReason_;
    }
    if (!succeeded && !result.error) {
      result.error = reason ? std::move(*reason) : FetchError{kFetchErrorCanceled, "canceled"};
    }
    if (download_) FinishDownload(succeeded, result);
    if (succeeded && !result.error && options_.onProgress != nullptr) {
      Report(offset_ + callback_.received, true);
    }
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    result.error =
        FetchError{kFetchErrorInternal, std::string("ending the fetch failed: ") + e.what()};
  }
  if (armed_) FetchTimer::Get().Disarm(id_, deadline_);
  Deliver(std::move(result));
  // Inside the request's own final handler, which the stack allows.
  stack_.Release();
  FetchRegistry::Get().Remove(id_);
}

void SteeredFetch::Deliver(FetchResult&& result) noexcept {
  OrvexResponse response;
  try {
    if (result.error) {
      ORVEX_LOG(Warn) << "[ORVEXSDK] fetch " << id_ << " ended: " << result.error->message << " ("
                      << result.error->code << ")";
    }
    response = ResponseForGame(std::move(result));
  } catch (...) {
    // The code alone still tells the game that the fetch failed.
    std::memset(static_cast<void*>(&response), 0, sizeof response);
    response.errorCode = kFetchErrorInternal;
  }
  onDone_(context_, id_, &response);
}

std::optional<SteerOptions> ReadCallerOptions(const OrvexFetchOptions* options) {
  SteerOptions read;
  if (options == nullptr) return read;
  if (options->size < kOptionsMinSize) {
    ORVEX_LOG(Error) << "[ORVEXSDK] fetch refused: OrvexFetchOptions.size " << options->size
                     << " is below " << kOptionsMinSize;
    return std::nullopt;
  }
  // A larger record comes from a newer header: its first fields are these.
  read.flags = options->flags;
  read.timeoutMs = options->timeoutMs;
  read.connectTimeoutMs = options->connectTimeoutMs;
  read.maxBodyBytes = options->maxBodyBytes;
  read.onProgress = options->onProgress;
  read.progressContext = options->progressContext;
  if (options->downloadPath != nullptr) read.downloadPath = options->downloadPath;
  return read;
}

}  // namespace

void ExpireFetch(std::uint64_t id) {
  if (std::shared_ptr<SteeredFetch> fetch = FetchRegistry::Get().Find(id)) {
    fetch->Cancel(FetchError{kFetchErrorTimedOut, "timed out"});
  }
}

std::uint64_t StartSteeredFetch(const OrvexRequest* request, const OrvexFetchOptions* options,
                                OrvexFetchDoneCallback onDone, void* context,
                                std::optional<FetchResult>* refusal) {
  refusal->reset();
  if (onDone == nullptr) {
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexFetchStart refused: null onDone";
    return 0;
  }
  std::optional<SteerOptions> steer = ReadCallerOptions(options);
  if (!steer) return 0;
  std::optional<FetchRequest> fetchRequest = ReadCallerRequest(request);
  if (!fetchRequest) {
    ORVEX_LOG(Error) << "[ORVEXSDK] fetch refused: "
                     << (request == nullptr ? "null request" : "no supported method");
    return 0;
  }
  QuelnetSingleInstance* quelnet = QuelnetSingleInstance::GetInstance();
  CallbackExecutor* executor = quelnet->EnsureExecutor();
  if (executor == nullptr) {
    *refusal = FailedResult(kFetchErrorExecutorUnavailable,
                            "the network callback thread could not be started");
    return 0;
  }

  auto fetch = std::make_shared<SteeredFetch>(std::move(*steer), onDone, context);
  FetchError failed;
  if (!fetch->PrepareDownload(*fetchRequest, &failed)) {
    ORVEX_LOG(Error) << "[ORVEXSDK] fetch refused: " << failed.message;
    *refusal = FailedResult(failed.code, std::move(failed.message));
    return 0;
  }
  FetchRegistry& registry = FetchRegistry::Get();
  const std::uint64_t id = registry.Add(fetch);
  if (std::optional<FetchError> refused =
          fetch->Begin(id, *quelnet, *executor, std::move(*fetchRequest))) {
    registry.Remove(id);
    fetch->Discard();
    *refusal = FailedResult(refused->code, std::move(refused->message));
    return 0;
  }
  return id;
}

void CancelSteeredFetch(std::uint64_t id) {
  if (std::shared_ptr<SteeredFetch> fetch = FetchRegistry::Get().Find(id)) {
    fetch->Cancel(FetchError{kFetchErrorCanceled, "canceled"});
  }
}

namespace {

// What the blocking form waits on; onDone fills it on the worker.
struct SyncWait {
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;  // guarded by mutex
  OrvexResponse response{};

  static void OnDone(void* context, std::uint64_t, OrvexResponse* response) {
    auto* wait = static_cast<SyncWait*>(context);
    // Signalled under the lock: once it is released the waiter may return
    // and the wait is gone.
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->response = *response;
    wait->ended = true;
    wait->done.notify_one();
  }
};

}  // namespace

OrvexResponse SteeredFetchSync(const OrvexRequest* request, const OrvexFetchOptions* options) {
  if (QuelnetSingleInstance::GetInstance()->RunsOnWorker()) {
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexFetchSyncWithOptions called from a network callback; "
                        "refused.";
    return ResponseForGame(FailedResult(
        kFetchErrorInternal, "OrvexFetchSyncWithOptions called from a network callback"));
  }
  SyncWait wait;
  std::optional<FetchResult> refusal;
  const std::uint64_t id = StartSteeredFetch(request, options, &SyncWait::OnDone, &wait, &refusal);
  if (id == 0) {
    if (!refusal) {
      OrvexResponse zero;
      std::memset(static_cast<void*>(&zero), 0, sizeof zero);
      return zero;
    }
    return ResponseForGame(std::move(*refusal));
  }
  std::unique_lock<std::mutex> lock(wait.mutex);
  wait.done.wait(lock, [&] { return wait.ended; });
  return wait.response;
}

void EndSteeredFetches() {
  if (QuelnetSingleInstance::GetInstance()->RunsOnWorker()) return;
  FetchRegistry& registry = FetchRegistry::Get();
  // Fetches started meanwhile on other threads are canceled on the next round.
  do {
    for (const std::shared_ptr<SteeredFetch>& fetch : registry.All()) {
      fetch->Cancel(FetchError{kFetchErrorCanceled, "canceled"});
    }
  } while (!registry.WaitUntilEmpty(std::chrono::milliseconds(100)));
}

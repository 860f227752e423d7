// orvex-fetch: one HTTP request through OrvexFetchSyncWithOptions, printed like curl.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvex_sdk.h"
#include "platform.h"

namespace {

// These values are the process exit status and are listed again in kUsageText, so the two have to
// change together.
enum ExitCode {
  kOk = 0,
  kUsage = 1,
  kNotStarted = 2,
  kFailed = 3,
  kHttpError = 4,
  kOutputError = 5,
  kTimedOut = 6,
};

// Goes to standard output for --help, and to standard error when no URL was given.
constexpr const char* kUsageText = R"(usage: orvex-fetch [options] URL

Sends one request through OrvexSDK's OrvexFetchSyncWithOptions and prints
the body.

options:
  -X, --request METHOD   GET (default), POST, PUT, DELETE, OPTIONS or HEAD;
                         matched exactly, so "get" is refused
  -H, --header 'N: V'    add a request header (repeatable; a later header of
                         the same name replaces the earlier one)
  -d, --data TEXT        request body; @FILE reads it from FILE. Only POST
                         sends a body. Without -X, -d makes the method POST
  -i, --include          print the status line and response headers first
  -o, --output FILE      write the body to FILE instead of standard output;
                         the SDK writes it beside FILE under a temporary
                         name and renames it into place only when the whole
                         body arrived; an answer that is not 2xx leaves FILE
                         as it was and its body goes to standard output
  -C, --continue-at -    with -o: keep a partial FILE when the download fails
                         or is interrupted, and continue one that an earlier
                         run with -C - kept (a range request; a server that
                         refuses it sends the whole body again). Only "-" is
                         supported, no byte offset
      --max-time SECONDS     the whole request's deadline (fractions allowed)
      --connect-timeout SECONDS  the connect deadline (fractions allowed)
      --config-dir DIR   the SDK's configuration directory (SetConfigDir)
  -h, --help             this text

The SDK's own log lines also go to the console; use -o to keep the body
apart from them. When standard error is a terminal, a progress bar is drawn
there.

exit codes:
  0  a response arrived with a status below 400
  1  usage error
  2  the SDK did not start the request (unsupported method)
  3  the request failed or was canceled (error code and message on stderr)
  4  a response arrived with status 400 or above
  5  the output file could not be written
  6  --max-time or --connect-timeout passed
)";

// The optional members keep "not given" apart from "given but empty": -d '' still sets a body and
// so makes the method POST. A deadline of 0 means that its option was not used, as ParseSeconds
// never yields 0.
struct Options {
  std::string url;
  std::optional<std::string> method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  bool include = false;
  std::optional<std::string> output;
  std::optional<std::string> configDir;
  bool resume = false;
  uint32_t maxTimeMs = 0;
  uint32_t connectTimeoutMs = 0;
};

// Seconds as curl takes them ("2", "0.5"), in whole milliseconds rounded up
// so that a tiny deadline is not "none"; false for anything else.
bool ParseSeconds(const char* text, uint32_t& ms) {
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  // *end catches trailing text such as "2s", and isfinite catches the "inf" and "nan" that strtod
  // accepts. The upper bound is the largest uint32_t, beyond which the cast below would be
  // undefined.
  if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
      seconds * 1000.0 > 4294967295.0) {
    return false;
  }
  // 0.5 gives 500, and 0.0004 gives 0.4, which is rounded up to 1.
  ms = static_cast<uint32_t>(std::ceil(seconds * 1000.0));
  return true;
}

// Replaces text with the whole file. If the file cannot be opened text is left alone, but a read
// error part-way leaves the blocks read so far, so the result must be checked before text is used.
bool ReadFile(const std::string& path, std::string& text) {
  std::FILE* in = orvex_fetch::OpenForReading(path);
  if (in == nullptr) return false;
  text.clear();
  char block[1 << 16];
  for (size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) text.append(block, n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
  const bool ok = std::ferror(in) == 0;
  std::fclose(in);
  return ok;
}

// Returns an exit code when the command line ends the run.
std::optional<int> ParseArgs(const std::vector<std::string>& argv, Options& options) {
  // Arguments are handled from left to right and the first error or -h ends the run, so later ones
  // are not looked at. When nullopt is returned, url is not empty and resume implies output.
  const size_t argc = argv.size();
  for (size_t i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i on, so the loop does not read the value as an option of its own. The next argument
    // is taken whatever it looks like: "-d -5" sets the body to "-5". The pointer stays valid
    // because argv outlives the call.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i].c_str() : nullptr; };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (arg == "-i" || arg == "--include") {
      options.include = true;
    } else if (arg == "-X" || arg == "--request" || arg == "-H" || arg == "--header" ||
               arg == "-d" || arg == "--data" || arg == "-o" || arg == "--output" ||
               arg == "--config-dir" || arg == "-C" || arg == "--continue-at" ||
               arg == "--max-time" || arg == "--connect-timeout") {
      const char* text = value();
      if (text == nullptr) {
        std::fprintf(stderr, "orvex-fetch: %s needs a value\n", arg.c_str());
        return kUsage;
      }
      if (arg == "-X" || arg == "--request") {
        options.method = text;
      } else if (arg == "-H" || arg == "--header") {
        const char* colon = std::strchr(text, ':');
        if (colon == nullptr) {
          std::fprintf(stderr, "orvex-fetch: header '%s' has no ':'\n", text);
          return kUsage;
        }
        const char* v = colon + 1;
        while (*v == ' ' || *v == '\t') ++v;
        options.headers.emplace_back(std::string(text, colon), v);
      } else if (arg == "-d" || arg == "--data") {
        std::string body = text;
        // substr makes a separate copy of the path, so ReadFile can clear and refill body while it
        // still uses the name. The message below takes the name from text, since body may have
        // been overwritten by then.
        if (!body.empty() && body[0] == '@' && !ReadFile(body.substr(1), body)) {
          std::fprintf(stderr, "orvex-fetch: cannot read %s\n", text + 1);
          return kUsage;
        }
        // The request carries the body as a C string, which would end at the first NUL. Only a
        // body read with @FILE can hold one, as text is itself a C string.
        if (body.find('\0') != std::string::npos) {
          std::fputs("orvex-fetch: the body holds a NUL byte, which a request cannot carry\n",
                     stderr);
          return kUsage;
        }
        options.body = std::move(body);
      } else if (arg == "-o" || arg == "--output") {
        if (*text == '\0') {
          std::fprintf(stderr, "orvex-fetch: %s needs a file name\n", arg.c_str());
          return kUsage;
        }
        options.output = text;
      } else if (arg == "-C" || arg == "--continue-at") {
        if (std::strcmp(text, "-") != 0) {
          std::fprintf(stderr,
                       "orvex-fetch: -C takes only '-' (continue where FILE ends), not '%s'\n",
                       text);
          return kUsage;
        }
        // Whether -o was given is checked after the loop, because it may follow -C on the command
        // line.
        options.resume = true;
      } else if (arg == "--max-time" || arg == "--connect-timeout") {
        // Picks the field for the option in hand. ParseSeconds writes to it only on success.
        uint32_t& ms = arg == "--max-time" ? options.maxTimeMs : options.connectTimeoutMs;
        if (!ParseSeconds(text, ms)) {
          std::fprintf(stderr, "orvex-fetch: %s needs a positive number of seconds, not '%s'\n",
                       arg.c_str(), text);
          return kUsage;
        }
      } else {
        // Only --config-dir gets this far. A new option added to the list above needs its own
        // branch before this one, or its value would end up here.
        options.configDir = text;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      // A lone "-" ends here too, so a URL cannot start with a dash.
      std::fprintf(stderr, "orvex-fetch: unknown option %s (see --help)\n", arg.c_str());
      return kUsage;
    } else if (options.url.empty()) {
      // An empty argument leaves url empty and is then treated as if no URL had been given.
      options.url = arg;
    } else {
      std::fputs("orvex-fetch: one URL only (see --help)\n", stderr);
      return kUsage;
    }
  }
  if (options.url.empty()) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  if (options.resume && !options.output) {
    std::fputs("orvex-fetch: -C - continues the file of -o FILE; give -o\n", stderr);
    return kUsage;
  }
  return std::nullopt;
}

std::string_view View(const OrvexStr& text) {
  return text.data != nullptr ? std::string_view(text.data, text.len) : std::string_view();
}

// Draws one line of progress on standard error; runs on the SDK's network
// callback thread while the main thread waits in the fetch.
struct ProgressBar {
  // A plain bool shared by two threads: Draw sets it on the callback thread and Finish reads it on
  // the main thread. This depends on no Draw call running once the fetch has returned.
  bool drawn = false;

  static std::string Size(int64_t bytes) {
    char text[32];
    // 1 << 20 bytes make one MiB, so 1572864 is shown as "1.5 MiB".
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
  }

  // Static, so that its address fits the SDK's plain function pointer; the bar itself comes back
  // through context. A total of 0 or less counts as unknown, and then only the received size is
  // shown.
  static void Draw(void* context, uint64_t, int64_t received, int64_t total) {
    auto* bar = static_cast<ProgressBar*>(context);
    constexpr int kWidth = 30;
    char line[128];
    if (total > 0) {
      // With 512 KiB of 1 MiB received, part is 0.5, which fills 15 of the 30 columns and prints
      // 50%. The min keeps the bar within its width if more arrives than total announced.
      const double part = std::min(1.0, static_cast<double>(received) / static_cast<double>(total));
      const int filled = static_cast<int>(part * kWidth);
      // The leading carriage return moves back to the start of the line, so each call draws over
      // the one before.
      std::snprintf(line, sizeof line, "\r[%-*s] %3d%% %s / %s ", kWidth,
                    std::string(static_cast<size_t>(filled), '#').c_str(),
                    static_cast<int>(part * 100), Size(received).c_str(), Size(total).c_str());
    } else {
      std::snprintf(line, sizeof line, "\r%s ", Size(received).c_str());
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
    bar->drawn = true;
  }

  // Main thread, after the fetch has returned.
  void Finish() const {
    // Ends the bar's line so that the next message starts on a fresh one; without a bar there is
    // no stray blank line.
    if (drawn) std::fputc('\n', stderr);
  }
};

int Report(const OrvexResponse& response, const Options& options) {
  // Error 6 counts as a timeout only when --connect-timeout was given; otherwise it ends in
  // kFailed. Error -6 counts in either case.
  const bool timedOut =
      response.errorCode == -6 || (response.errorCode == 6 && options.connectTimeoutMs != 0);
  // Tested before the general error branch, which would turn it into kFailed. Reading
  // options.output here requires that this error comes only from requests with a download path.
  if (response.errorCode == -7) {
    std::fprintf(stderr, "orvex-fetch: cannot write %s: %.*s\n", options.output->c_str(),
                 static_cast<int>(response.errorMessage.len),
                 response.errorMessage.data != nullptr ? response.errorMessage.data : "");
    return kOutputError;
  }
  // An error message alone is enough to count as a failure, even with an error code of 0.
  if (response.errorCode != 0 || response.errorMessage.data != nullptr) {
    std::fprintf(stderr, "orvex-fetch: request failed: error %d: %.*s\n", response.errorCode,
                 static_cast<int>(response.errorMessage.len),
                 response.errorMessage.data != nullptr ? response.errorMessage.data : "");
    return timedOut ? kTimedOut : kFailed;
  }
  // main has already taken out the response with no status, error, message or body data, so one
  // that gets here with status 0 has a body pointer that is not null.
  if (response.statusCode == 0) {
    std::fputs("orvex-fetch: the request was canceled before a response arrived\n", stderr);
    return kFailed;
  }
  std::string head;
  if (options.include) {
    head = "HTTP " + std::to_string(response.statusCode) + "\r\n";
    for (std::uint32_t i = 0; i < response.headerCount; ++i) {
      head.append(View(response.headers[i].key)).append(": ");
      head.append(View(response.headers[i].value)).append("\r\n");
    }
    head += "\r\n";
  }
  // With -o the SDK has written the body to the file already.
  const std::string_view body = View(response.body);
  // Written by length and not as C strings, so NUL bytes in a binary body come through.
  std::fwrite(head.data(), 1, head.size(), stdout);
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fflush(stdout);
  // The body is printed for error statuses as well: a 404 shows its page and then exits with 4.
  return response.statusCode >= 400 ? kHttpError : kOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = orvex_fetch::Utf8Arguments(argc, argv);
  // Called before ParseArgs, which may already write the help text to standard output.
  orvex_fetch::SetBinaryStandardOutput();
  Options options;
  // Tests whether a code is present, not whether it is nonzero: --help returns kOk, which is 0,
  // and must still end the run here.
  if (std::optional<int> code = ParseArgs(args, options)) {
    return *code;
  }
  if (options.configDir) {
    OrvexSetConfigDirUtf8(options.configDir->c_str());
  }
  // An explicit -X wins, so "-X PUT -d x" stays PUT, while "-d x" alone becomes POST. The string
  // is named because request.method points into it until the fetch is over.
  const std::string method = options.method.value_or(options.body ? "POST" : "GET");

  std::vector<Header> headers(options.headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // Header holds bare pointers into the strings of options.headers, so options must not change
    // before the fetch has returned.
    headers[i].key = options.headers[i].first.c_str();
    headers[i].value = options.headers[i].second.c_str();
  }
  OrvexRequest request{};
  request.url = options.url.c_str();
  request.method = method.c_str();
  request.headers = headers.empty() ? nullptr : headers.data();
  request.headerCount = static_cast<std::uint32_t>(headers.size());
  // Null means that no -d was given; "-d ''" passes an empty string instead.
  request.body = options.body ? options.body->c_str() : nullptr;

  ProgressBar bar;
  OrvexFetchOptions fetch{};
  fetch.size = sizeof fetch;
  fetch.flags = options.resume ? ORVEX_FETCH_RESUME : 0;
  fetch.timeoutMs = options.maxTimeMs;
  fetch.connectTimeoutMs = options.connectTimeoutMs;
  // With standard error sent to a file or pipe, onProgress stays null and no redrawn bars end up
  // in it.
  if (orvex_fetch::StderrIsTerminal()) {
    fetch.onProgress = &ProgressBar::Draw;
    fetch.progressContext = &bar;
  }
  fetch.downloadPath = options.output ? options.output->c_str() : nullptr;

  OrvexResponse response = OrvexFetchSyncWithOptions(&request, &fetch);
  // Before any error message, so that the message does not run on from the bar.
  bar.Finish();
  int code = kOk;
  // This wholly empty response is how a refused method such as "get" shows up. It has to be tested
  // before Report, which would call it canceled.
  if (response.statusCode == 0 && response.errorCode == 0 &&
      response.errorMessage.data == nullptr && response.body.data == nullptr) {
    std::fprintf(stderr,
                 "orvex-fetch: the SDK did not start the request (method '%s'; its log says why)\n",
                 method.c_str());
    code = kNotStarted;
  } else {
    code = Report(response, options);
  }
  // Report reads its texts straight from the response, so the response is released only now, and
  // before the SDK is shut down.
  OrvexDeleteResponse(&response);
  OrvexDestroy();
  return code;
}

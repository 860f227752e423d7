// orvex-fetch: one HTTP request through OrvexFetchSync, printed like curl.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "orvex_sdk.h"

namespace {

enum ExitCode {
  kOk = 0,
  kUsage = 1,
  kNotStarted = 2,
  kFailed = 3,
  kHttpError = 4,
  kOutputError = 5,
};

constexpr const char* kUsageText = R"(usage: orvex-fetch [options] URL

Sends one request through OrvexSDK's OrvexFetchSync and prints the body.

options:
  -X, --request METHOD   GET (default), POST, PUT, DELETE, OPTIONS or HEAD;
                         matched exactly, so "get" is refused
  -H, --header 'N: V'    add a request header (repeatable; a later header of
                         the same name replaces the earlier one)
  -d, --data TEXT        request body; @FILE reads it from FILE. Only POST
                         sends a body. Without -X, -d makes the method POST
  -i, --include          print the status line and response headers first
  -o, --output FILE      write the body to FILE instead of standard output
      --config-dir DIR   the SDK's configuration directory (SetConfigDir)
  -h, --help             this text

The SDK's own log lines also go to the console; use -o to keep the body
apart from them.

exit codes:
  0  a response arrived with a status below 400
  1  usage error
  2  the SDK did not start the request (unsupported method)
  3  the request failed or was canceled (error code and message on stderr)
  4  a response arrived with status 400 or above
  5  the output file could not be written
)";

struct Options {
  std::string url;
  std::optional<std::string> method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  bool include = false;
  std::optional<std::string> output;
  std::optional<std::string> configDir;
};

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Returns an exit code when the command line ends the run.
std::optional<int> ParseArgs(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (arg == "-i" || arg == "--include") {
      options.include = true;
    } else if (arg == "-X" || arg == "--request" || arg == "-H" || arg == "--header" ||
               arg == "-d" || arg == "--data" || arg == "-o" || arg == "--output" ||
               arg == "--config-dir") {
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
        if (!body.empty() && body[0] == '@' && !ReadFile(body.substr(1), body)) {
          std::fprintf(stderr, "orvex-fetch: cannot read %s\n", text + 1);
          return kUsage;
        }
        if (body.find('\0') != std::string::npos) {
          std::fputs("orvex-fetch: the body holds a NUL byte, which a request cannot carry\n",
                     stderr);
          return kUsage;
        }
        options.body = std::move(body);
      } else if (arg == "-o" || arg == "--output") {
        options.output = text;
      } else {
        options.configDir = text;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "orvex-fetch: unknown option %s (see --help)\n", arg.c_str());
      return kUsage;
    } else if (options.url.empty()) {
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
  return std::nullopt;
}

std::string_view View(const OrvexStr& text) {
  return text.data != nullptr ? std::string_view(text.data, text.len) : std::string_view();
}

int Report(const OrvexResponse& response, const Options& options) {
  if (response.errorCode != 0 || response.errorMessage.data != nullptr) {
    std::fprintf(stderr, "orvex-fetch: request failed: error %d: %.*s\n", response.errorCode,
                 static_cast<int>(response.errorMessage.len),
                 response.errorMessage.data != nullptr ? response.errorMessage.data : "");
    return kFailed;
  }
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
  const std::string_view body = View(response.body);
  if (options.output) {
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::ofstream out(*options.output, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    if (!out.flush()) {
      std::fprintf(stderr, "orvex-fetch: cannot write %s\n", options.output->c_str());
      return kOutputError;
    }
  } else {
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(body.data(), 1, body.size(), stdout);
    std::fflush(stdout);
  }
  return response.statusCode >= 400 ? kHttpError : kOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (std::optional<int> code = ParseArgs(argc, argv, options)) {
    return *code;
  }
  if (options.configDir) {
    SetConfigDir(options.configDir->c_str());
  }
  const std::string method = options.method.value_or(options.body ? "POST" : "GET");

  std::vector<Header> headers(options.headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    headers[i].key = options.headers[i].first.c_str();
    headers[i].value = options.headers[i].second.c_str();
  }
  OrvexRequest request{};
  request.url = options.url.c_str();
  request.method = method.c_str();
  request.headers = headers.empty() ? nullptr : headers.data();
  request.headerCount = static_cast<std::uint32_t>(headers.size());
  request.body = options.body ? options.body->c_str() : nullptr;

  OrvexResponse response = OrvexFetchSync(&request);
  int code = kOk;
  if (response.statusCode == 0 && response.errorCode == 0 && response.errorMessage.data == nullptr &&
      response.body.data == nullptr) {
    std::fprintf(stderr, "orvex-fetch: the SDK did not start the request (method '%s')\n",
                 method.c_str());
    code = kNotStarted;
  } else {
    code = Report(response, options);
  }
  OrvexDeleteResponse(&response);
  OrvexDestroy();
  return code;
}

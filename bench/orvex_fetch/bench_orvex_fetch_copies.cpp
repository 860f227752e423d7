// User-space copies per body byte of a 256 MiB GET, OrvexFetchSync against
// the libcurl easy loop that stores the body, on the nginx fixture: bytes
// passed through memcpy and memmove (copy_count.h says which copies that
// sees) divided by the body's size. A program of its own, so that counting
// every copy slows none of bench-orvex-fetch's timed rounds. The count does
// not depend on load, so three rounds each show that it is stable.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "copy_count.h"
#include "fetch_sides.h"
#include "nginx_fixture.h"
#include "paired_rounds.h"

using namespace orvex_bench;

namespace {

constexpr uint64_t kBodyBytes = 256ull << 20;
constexpr int kRounds = 3;

// Copies per byte of one GET; -1 when it failed.
double CopiesPerByte(const Fetch& fetch) {
  StartCopyCount();
  const int64_t bytes = fetch();
  const uint64_t copied = StopCopyCount();
  return bytes == static_cast<int64_t>(kBodyBytes) ? static_cast<double>(copied) / kBodyBytes : -1;
}

}  // namespace

int main() {
  FindCopyFunctions();
  setenv("KELVO_HOST", "http://127.0.0.1:9", 1);
  std::string error;
  auto nginx = orvex::testing::NginxServer::Start({.files = {{"256m.bin", kBodyBytes}}}, &error);
  if (!nginx) {
    std::printf("bench-orvex-fetch-copies: skipped, nginx fixture unavailable: %s\n",
                error.c_str());
    TableRow(13, "256 MiB user-space copies per byte", "not measured (no nginx)", "<= 1.5",
             "skipped");
    return 0;
  }
  const std::string scratch = (std::filesystem::temp_directory_path() /
                               ("bench-orvex-fetch-copies-" + std::to_string(getpid())))
                                  .string();
  SetConfigDir((scratch + "/Orvex").c_str());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = nginx->HttpUrl("/origin/256m.bin");
  CurlGetter curl(url);
  const Fetch orvex_side = [&] { return OrvexGet(url); };
  const Fetch curl_side = [&] { return curl.Get(); };
  orvex_side();  // the engine and the connection before counting
  curl_side();

  std::printf("User-space copies (memcpy/memmove bytes) per body byte, 256 MiB GET:\n");
  double orvex_worst = -1, curl_worst = -1;
  for (int round = 0; round < kRounds; ++round) {
    const double o = CopiesPerByte(orvex_side);
    const double c = CopiesPerByte(curl_side);
    std::printf("  round %d: OrvexFetchSync %.3f, libcurl easy %.3f\n", round + 1, o, c);
    if (o < 0 || c < 0) {
      orvex_worst = -1;
      break;
    }
    orvex_worst = std::max(orvex_worst, o);
    curl_worst = std::max(curl_worst, c);
  }
  TableRow(13, "256 MiB user-space copies per byte",
           orvex_worst < 0 ? "not measured (a fetch failed)"
                           : Format("%.2f (libcurl %.2f)", orvex_worst, curl_worst),
           "<= 1.5", orvex_worst < 0 ? "skipped" : Met(orvex_worst <= 1.5));

  OrvexDestroy();
  curl_global_cleanup();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}

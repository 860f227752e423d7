// The HSTS entries of one engine, kept in memory across libcurl handles.
// Given the file, libcurl would read it again at the start of every
// transfer; this cache reads it once, hands the entries to each new handle,
// takes them back from a handle that saw a Strict-Transport-Security header,
// and writes the file only when the entries changed. With an empty path the
// entries live in memory only. Any network thread: the handles of one
// engine run on several.
#ifndef MORWIRE_SRC_HSTS_CACHE_CURL_H_
#define MORWIRE_SRC_HSTS_CACHE_CURL_H_

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hsts_store.h"

namespace morwire {

class HstsCache {
 public:
  explicit HstsCache(std::string path) : path_(std::move(path)) {}
  HstsCache(const HstsCache&) = delete;
  HstsCache& operator=(const HstsCache&) = delete;

  // Turns HSTS on for a new handle, fed from this cache.
  void Attach(CURL* easy);
  // Cleans the handle up. With `collect` its entries replace the cache's;
  // true when they differ, the file then holds the new ones.
  bool Release(CURL* easy, bool collect);

 private:
  using Entry = HstsEntry;

  static CURLSTScode Read(CURL* easy, curl_hstsentry* entry, void* self);
  static CURLSTScode Write(CURL* easy, curl_hstsentry* entry, curl_index* index, void* self);
  void Load();

  std::string path_;
  // Guards all below. Write runs inside Release's cleanup, which holds it.
  std::mutex mutex_;
  bool loaded_ = false;
  std::vector<Entry> entries_;
  // Next entry to hand to each attached handle; kFed once it has them all.
  static constexpr size_t kFed = static_cast<size_t>(-1);
  std::unordered_map<CURL*, size_t> feeding_;
  std::vector<Entry> collected_;  // filled while a collecting handle is cleaned up
  bool collecting_ = false;
};

}  // namespace morwire

#endif  // MORWIRE_SRC_HSTS_CACHE_CURL_H_

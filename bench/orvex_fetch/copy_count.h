// Bytes moved by memcpy and memmove in user space, for one program: the
// program defines both over the C library's own, so the calls that the SDK,
// Morwire, libcurl and the C++ library make through the dynamic linker are
// counted. Not counted: copies a compiler inlined (small, fixed sizes), byte
// loops, the C library's calls inside itself, and the kernel's copy into a
// socket read's buffer, which is not a user-space copy. Include in one file
// of the program only.
#ifndef ORVEX_BENCH_COPY_COUNT_H_
#define ORVEX_BENCH_COPY_COUNT_H_

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvex_bench {

using CopyFunction = void* (*)(void*, const void*, size_t);

inline std::atomic<bool> g_copy_counting{false};
inline std::atomic<uint64_t> g_copied_bytes{0};
inline CopyFunction g_memcpy = nullptr;
inline CopyFunction g_memmove = nullptr;

// Until the C library's functions are found: a byte loop the compiler may
// not turn back into a call of memcpy.
inline void* ByteCopy(void* to, const void* from, size_t n) {
  auto* d = static_cast<volatile unsigned char*>(to);
  auto* s = static_cast<const volatile unsigned char*>(from);
  if (d < s) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return to;
}

inline void FindCopyFunctions() {
  g_memcpy = reinterpret_cast<CopyFunction>(dlsym(RTLD_NEXT, "memcpy"));
  g_memmove = reinterpret_cast<CopyFunction>(dlsym(RTLD_NEXT, "memmove"));
}

inline void StartCopyCount() {
  g_copied_bytes = 0;
  g_copy_counting = true;
}
inline uint64_t StopCopyCount() {
  g_copy_counting = false;
  return g_copied_bytes.load();
}

inline void CountCopy(size_t n) {
  if (g_copy_counting.load(std::memory_order_relaxed)) {
    g_copied_bytes.fetch_add(n, std::memory_order_relaxed);
  }
}

}  // namespace orvex_bench

extern "C" {
void* memcpy(void* to, const void* from, size_t n) {
  orvex_bench::CountCopy(n);
  orvex_bench::CopyFunction f = orvex_bench::g_memcpy;
  return f != nullptr ? f(to, from, n) : orvex_bench::ByteCopy(to, from, n);
}
void* memmove(void* to, const void* from, size_t n) {
  orvex_bench::CountCopy(n);
  orvex_bench::CopyFunction f = orvex_bench::g_memmove;
  return f != nullptr ? f(to, from, n) : orvex_bench::ByteCopy(to, from, n);
}
}

#endif  // ORVEX_BENCH_COPY_COUNT_H_

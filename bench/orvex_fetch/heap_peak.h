// Peak heap in use, counted at malloc and free, for one program: the
// resident-set peak of the kernel lags by up to a few hundred KiB per thread,
// too coarse for a 1 MiB body. While counting is on, every block allocated
// adds its usable size and every block freed takes it off; the peak is the
// largest excess over the moment counting started. Include in one file of
// the program only: it defines the C allocation functions over glibc's own.
#ifndef ORVEX_BENCH_HEAP_PEAK_H_
#define ORVEX_BENCH_HEAP_PEAK_H_

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace orvex_bench {

inline std::atomic<bool> g_heap_counting{false};
inline std::atomic<int64_t> g_heap_live{0};
inline std::atomic<int64_t> g_heap_peak{0};

inline void HeapChange(int64_t delta) {
  const int64_t live = g_heap_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}
inline void* Allocated(void* p) {
  if (p != nullptr && g_heap_counting.load(std::memory_order_relaxed)) {
    HeapChange(static_cast<int64_t>(malloc_usable_size(p)));
  }
  return p;
}
inline void Freeing(void* p) {
  if (p != nullptr && g_heap_counting.load(std::memory_order_relaxed)) {
    HeapChange(-static_cast<int64_t>(malloc_usable_size(p)));
  }
}

inline void StartHeapPeak() {
  g_heap_live = 0;
  g_heap_peak = 0;
  g_heap_counting = true;
}
// Bytes of heap beyond the start, at the peak.
inline uint64_t StopHeapPeak() {
  g_heap_counting = false;
  return static_cast<uint64_t>(g_heap_peak.load());
}

}  // namespace orvex_bench

extern "C" {
void* malloc(size_t n) {
  return orvex_bench::Allocated(__libc_malloc(n));
}
void* calloc(size_t n, size_t size) {
  return orvex_bench::Allocated(__libc_calloc(n, size));
}
void* realloc(void* p, size_t n) {
  const size_t old = p != nullptr ? malloc_usable_size(p) : 0;
  void* moved = __libc_realloc(p, n);
  if (moved == nullptr && n != 0) return nullptr;  // the old block stays
  if (orvex_bench::g_heap_counting.load(std::memory_order_relaxed)) {
    orvex_bench::HeapChange(-static_cast<int64_t>(old));
  }
  return orvex_bench::Allocated(moved);
}
void free(void* p) {
  orvex_bench::Freeing(p);
  __libc_free(p);
}
void* memalign(size_t alignment, size_t n) {
  return orvex_bench::Allocated(__libc_memalign(alignment, n));
}
void* aligned_alloc(size_t alignment, size_t n) {
  return memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

#endif  // ORVEX_BENCH_HEAP_PEAK_H_

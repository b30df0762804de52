// Replaces every form of operator new and delete of a test program with ones that
// record the largest single allocation and the most memory held at once, so that a
// test can bound what reading a hostile input costs. Include in exactly one source
// file of a program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace kovard::allocwatch {

struct AllocationCounters {
  std::atomic<size_t> largest{0};  // the largest single allocation since Reset
  std::atomic<size_t> live{0};     // bytes held now
  std::atomic<size_t> peak{0};     // the most bytes held at once since Reset
};

inline AllocationCounters& Allocations() {
  static AllocationCounters counters;
  return counters;
}

// Starts a new measurement; returns the bytes held now (peak counts from there).
inline size_t ResetAllocations() {
  AllocationCounters& c = Allocations();
  const size_t base = c.live.load();
  c.largest = 0;
  c.peak = base;
  return base;
}

namespace detail {
inline void RaiseTo(std::atomic<size_t>& value, size_t n) {
  size_t seen = value.load(std::memory_order_relaxed);
  while (n > seen && !value.compare_exchange_weak(seen, n)) {
  }
}
inline void* Allocate(size_t n) noexcept {
  AllocationCounters& c = Allocations();
  RaiseTo(c.largest, n);
  void* p = std::malloc(n ? n : 1);
  if (p) {
    const size_t size = malloc_usable_size(p);
    RaiseTo(c.peak, c.live.fetch_add(size) + size);
  }
  return p;
}
inline void Free(void* p) noexcept {
  if (!p) return;
  Allocations().live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace detail

}  // namespace kovard::allocwatch

namespace kovard::replaced_new {
inline void* Allocate(size_t n) noexcept { return allocwatch::detail::Allocate(n); }
inline void Free(void* p) noexcept { allocwatch::detail::Free(p); }
}  // namespace kovard::replaced_new

#include "replaced_new.h"

// Every form of operator new and delete of a test program, over the two functions
// that the header including this one defines first:
//   namespace kovard::replaced_new {
//   void* Allocate(size_t n) noexcept;  // null: the allocation fails
//   void Free(void* p) noexcept;
//   }
// The throwing forms throw std::bad_alloc where Allocate gives null. Include in
// exactly one source file of a program (through the header that defines the two).
#pragma once

#include <cstddef>
#include <new>

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  if (void* p = kovard::replaced_new::Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return kovard::replaced_new::Allocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return kovard::replaced_new::Allocate(n);
}
void operator delete(void* p) noexcept { kovard::replaced_new::Free(p); }
void operator delete[](void* p) noexcept { kovard::replaced_new::Free(p); }
void operator delete(void* p, size_t) noexcept { kovard::replaced_new::Free(p); }
void operator delete[](void* p, size_t) noexcept { kovard::replaced_new::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { kovard::replaced_new::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { kovard::replaced_new::Free(p); }

// Replaces every form of operator new of a test program with one that can fail the
// n-th allocation (std::bad_alloc, or null for the nothrow forms), so that a test can
// run an operation once per allocation it makes, with that allocation failing. Only
// allocations made while counting is on are counted (the test's own stay out).
// Include in exactly one source file of a program.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kovard::failalloc {

struct FailingAllocations {
  std::atomic<bool> counting{false};
  std::atomic<uint64_t> count{0};   // allocations counted since Start
  std::atomic<uint64_t> failAt{0};  // the one that fails (1-based); 0: none
  std::atomic<uint64_t> failed{0};  // how many failed since Start
};

inline FailingAllocations& Allocations() {
  static FailingAllocations a;
  return a;
}

// Counting starts from 0; allocation failAt (0: none) fails.
inline void Start(uint64_t failAt) {
  FailingAllocations& a = Allocations();
  a.count = 0;
  a.failed = 0;
  a.failAt = failAt;
}
inline uint64_t Counted() { return Allocations().count.load(); }
inline bool Failed() { return Allocations().failed.load() != 0; }

// Counts the allocations made while it lives.
class Counting {
 public:
  Counting() : was_(Allocations().counting.exchange(true)) {}
  ~Counting() { Allocations().counting = was_; }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;

 private:
  bool was_;
};

// Not counted while it lives (the test's own work inside a counted stretch).
class NotCounting {
 public:
  NotCounting() : was_(Allocations().counting.exchange(false)) {}
  ~NotCounting() { Allocations().counting = was_; }
  NotCounting(const NotCounting&) = delete;
  NotCounting& operator=(const NotCounting&) = delete;

 private:
  bool was_;
};

// How a run in a child process ended.
struct ChildEnd {
  int signal = 0;       // the signal that ended it (0: it exited)
  int status = 0;       // its exit status
  std::string message;  // what it wrote: empty when all was well
};

// Runs body in a child process of its own (fork): what body returns is the child's
// message (empty: all was well). With the leak checker built in, memory the child
// lost counts as a message too.
inline ChildEnd RunInChild(const std::function<std::string()>& body) {
  int fds[2];
  ChildEnd end;
  if (::pipe(fds) != 0) {
    end.message = "no pipe";
    return end;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string message = body();
#if defined(__SANITIZE_ADDRESS__)
    if (message.empty() && __lsan_do_recoverable_leak_check() != 0) message = "memory leaked";
#endif
    size_t at = 0;
    while (at < message.size()) {
      const ssize_t w = ::write(fds[1], message.data() + at, message.size() - at);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[512];
  for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;)
    end.message.append(buf, static_cast<size_t>(r));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  else end.status = WEXITSTATUS(status);
  return end;
}

namespace detail {
// Where the failing allocation is made (a place for a debugger's breakpoint).
[[gnu::noinline]] inline void FailingNow() { asm volatile(""); }
// Null when this allocation is the one to fail.
inline void* Allocate(size_t n) noexcept {
  FailingAllocations& a = Allocations();
  if (a.counting.load(std::memory_order_relaxed)) {
    const uint64_t k = a.count.fetch_add(1) + 1;
    if (k == a.failAt.load(std::memory_order_relaxed)) {
      a.failed.fetch_add(1);
      FailingNow();
      return nullptr;
    }
  }
  return std::malloc(n ? n : 1);
}
inline void Free(void* p) noexcept { std::free(p); }
}  // namespace detail

}  // namespace kovard::failalloc

namespace kovard::replaced_new {
inline void* Allocate(size_t n) noexcept { return failalloc::detail::Allocate(n); }
inline void Free(void* p) noexcept { failalloc::detail::Free(p); }
}  // namespace kovard::replaced_new

#include "replaced_new.h"

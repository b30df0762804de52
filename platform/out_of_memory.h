// The guard at the library's edge: memory running out gives an entry point's failure
// value, never an exception past it. An entry point is written as a function-try-block
// that marks itself as one and has the guard after its body:
//
//   int CKVBase::Flush(int arg) try {
//     KOVARD_EDGE;
//     ...
//   } KOVARD_OUT_OF_MEMORY(0)
//
// Only the outermost entry point of a thread gives the failure value: one called by
// another passes the exception on, so that no caller inside the library takes a
// failure value of memory for an answer (a table that could not be opened for a
// missing one, say). Inside the library an object is handed out (stored where
// others find it) only once it is complete, so that an exception on its way out
// leaves nothing half-made.
#pragma once

#include <exception>
#include <new>
#include <utility>

namespace kovard {

// The calling thread's entry points: how many it is in, and how many exceptions were
// on their way when it entered the outermost one.
struct EdgeState {
  int depth = 0;
  int unwinding = 0;
};
inline EdgeState& Edge() {
  thread_local EdgeState state;
  return state;
}
inline int EdgeDepth() { return Edge().depth; }

// True while an exception leaves code of the library on its way to an entry point:
// a destructor then gives up what it holds and commits nothing.
inline bool UnwindingInside() {
  return Edge().depth > 0 && std::uncaught_exceptions() > Edge().unwinding;
}

struct EdgeScope {
  EdgeScope() {
    if (Edge().depth++ == 0) Edge().unwinding = std::uncaught_exceptions();
  }
  ~EdgeScope() { --Edge().depth; }
  EdgeScope(const EdgeScope&) = delete;
  EdgeScope& operator=(const EdgeScope&) = delete;
};

}  // namespace kovard

#define KOVARD_EDGE const ::kovard::EdgeScope kovardEdge_

#define KOVARD_OUT_OF_MEMORY(...)         \
  catch (const std::bad_alloc&) {         \
    if (::kovard::EdgeDepth() > 0) throw; \
    return __VA_ARGS__;                   \
  }

// The same for a public member of the database object: the file it may have open
// goes back without a commit first (CKVBase::iOutOfMemory).
#define KOVARD_KVB_OUT_OF_MEMORY(...)     \
  catch (const std::bad_alloc&) {         \
    if (::kovard::EdgeDepth() > 0) throw; \
    iOutOfMemory();                       \
    return __VA_ARGS__;                   \
  }

namespace kovard {

// Runs a step when the scope ends, however it ends (an exception too): what a
// function opened is given back on every way out.
template <class F>
class AtScopeExit {
 public:
  explicit AtScopeExit(F f) : f_(std::move(f)) {}
  ~AtScopeExit() { f_(); }
  AtScopeExit(const AtScopeExit&) = delete;
  AtScopeExit& operator=(const AtScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace kovard

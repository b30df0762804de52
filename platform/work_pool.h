// Worker threads shared by the whole process, for work cut into parts that run side
// by side (reading a large table in parts). The threads start when work first asks
// for them and then wait for more; a child made by fork() finds none of its parent's
// threads and starts its own on its first call.
#pragma once

#include <functional>

namespace kovard {

// Runs part(0) ... part(parts - 1), each exactly once, and returns when all have
// ended. The calling thread takes parts too, so every part runs even when no worker
// can start or all are busy with other callers' work; at most workers() threads of
// the pool help. part must not throw.
void RunParts(unsigned parts, const std::function<void(unsigned)>& part);

// Threads the pool holds now in this process (0 before the first call that used them).
unsigned WorkPoolThreads();

}  // namespace kovard

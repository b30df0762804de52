// The wait between two attempts to open a file that another process holds.
#pragma once

#include <cstdint>

namespace kovard {

inline constexpr uint32_t kKVBRetrySleepMs = 500;
inline constexpr uint32_t kKVBRetryLimitMs = 10000;

// Sleeps ms milliseconds (or what the installed hook does instead).
void KVBRetrySleep(uint32_t ms);

// Replaces the sleep (null: the real one) and returns the previous hook. For tests
// that must not wait.
using KVBSleepHook = void (*)(uint32_t ms);
KVBSleepHook SetKVBRetrySleepHook(KVBSleepHook hook);

}  // namespace kovard

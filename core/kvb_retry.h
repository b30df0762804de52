// The wait between two attempts to open a file that another process holds.
#pragma once

#include <cstdint>

namespace kovard {

inline constexpr uint32_t kKVBRetrySleepMs = 500;
inline constexpr uint32_t kKVBRetryLimitMs = 10000;

// The wait itself is the database environment's (Env::Sleep).

// Replaces the sleep of the process's environment (null: the real one) and returns
// the previous hook. For tests that must not wait.
using KvbSleepHook = void (*)(uint32_t ms);
KvbSleepHook SetKVBRetrySleepHook(KvbSleepHook hook);

}  // namespace kovard

// Process-wide on/off settings of the storage layer: set by the program, or taken
// from an environment variable ("1" turns it on) the first time they are asked for.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kovard::storage {

// slot: -1 until set or first read, then 0 or 1.
inline bool EnvFlag(std::atomic<int>& slot, const char* variable) {
  int v = slot.load();
  if (v < 0) {
    const char* env = std::getenv(variable);
    const int fromEnv = (env != nullptr && std::strcmp(env, "1") == 0) ? 1 : 0;
    slot.compare_exchange_strong(v, fromEnv);
    v = slot.load();
  }
  return v == 1;
}

}  // namespace kovard::storage

// What keeps the module loaded: live automation objects, factory locks and client
// references on class factories.
#pragma once

#include <atomic>
#include <cstdint>

namespace kovard {

struct ModuleCounts {
  static std::atomic<uint32_t>& Objects() {
    static std::atomic<uint32_t> count{0};
    return count;
  }
  static std::atomic<uint32_t>& Locks() {
    static std::atomic<uint32_t> count{0};
    return count;
  }
  static std::atomic<uint32_t>& FactoryRefs() {
    static std::atomic<uint32_t> count{0};
    return count;
  }
};

}  // namespace kovard

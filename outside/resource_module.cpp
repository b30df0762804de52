/*
 * Keeps one process-wide pointer, exchanged atomically so that a caller can restore the module it
 * replaced.
 */
#include "outside/resource_module.h"

#include <atomic>

namespace kovard {
namespace {
std::atomic<const ResourceModule*> g_current{nullptr};
}

const ResourceModule* GetCurrentResourceModule() { return g_current.load(); }

const ResourceModule* SetCurrentResourceModule(const ResourceModule* module) {
  return g_current.exchange(module);
}

}  // namespace kovard

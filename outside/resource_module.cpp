/*
 * Keeps one process-wide atomic pointer to the current resource module, null at first; setting it
 * returns the previous one.
 */
#include "outside/resource_module.h"

#include <atomic>

namespace kovard {
namespace {
std::atomic<const CResourceModule*> g_current{nullptr};
}

const CResourceModule* GetCurrentResourceModule() { return g_current.load(); }

const CResourceModule* SetCurrentResourceModule(const CResourceModule* module) {
  return g_current.exchange(module);
}

}  // namespace kovard

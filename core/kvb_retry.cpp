/*
 * Sleeps the calling thread or runs the installed hook, which is loaded once per wait so that a
 * concurrent swap cannot null it midway.
 */
#include "core/kvb_retry.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace kovard {

namespace {
std::atomic<KVBSleepHook> g_sleepHook{nullptr};
}  // namespace

void KVBRetrySleep(uint32_t ms) {
  if (KVBSleepHook hook = g_sleepHook.load()) {
    hook(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

KVBSleepHook SetKVBRetrySleepHook(KVBSleepHook hook) { return g_sleepHook.exchange(hook); }

}  // namespace kovard

/*
 * Forwards the retry sleep hook to the environment's default hook.
 */
#include "core/kvb_retry.h"

#include "platform/env/env.h"

namespace kovard {

KvbSleepHook SetKVBRetrySleepHook(KvbSleepHook hook) { return SetDefaultSleepHook(hook); }

}  // namespace kovard

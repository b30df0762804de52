#include "core/kvb_retry.h"

#include "platform/env/env.h"

namespace kovard {

KVBSleepHook SetKVBRetrySleepHook(KVBSleepHook hook) { return SetDefaultSleepHook(hook); }

}  // namespace kovard

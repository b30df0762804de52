// The frame every dispatch method of CAutoKVBAccess runs in.
#pragma once

#include <exception>

#include "automation/auto_kvb_walk.h"
#include "kovard/auto_kvb_access.h"
#include "module/resources.h"
#include "module/string_table.h"
#include "outside/resource_module.h"

namespace kovard {

// The body reports its own outcome in the error text; whatever it throws ends the
// call with the failure value and the text fatalText.
template <class R, class F>
R CAutoKVBAccess::Frame(R failure, uint32_t fatalText, F&& body) {
  ModuleStateScope state;
  try {
    return body();
  } catch (...) {
    try {
      SetError(fatalText);
    } catch (...) {
      m_strLastError.clear();
    }
    return failure;
  }
}

template <class R, class M, class F>
R AutoKvbWalk::InTask(CAutoKVBAccess& owner, int32_t handle, const std::string& task, R failure,
                      M&& noTask, F&& body) {
  return owner.Frame<R>(failure, kMsgFatalError, [&]() -> R {
    CKVBase* db = owner.Lookup(handle);
    if (!db) return failure;
    AutoKvbWalk walk(owner, *db);
    TaskEntry entry;
    const eStep step = walk.Task(task, &entry);
    if (step == eStep::kFailed) return failure;
    if (step == eStep::kMissing) return noTask();
    return body(walk, entry);
  });
}

template <class R, class F>
R AutoKvbWalk::AtChannel(CAutoKVBAccess& owner, int32_t handle, const std::string& task,
                         const VARIANT& analysis, const std::string& channel, R failure, F&& body) {
  return owner.Frame<R>(failure, kMsgFatalError, [&]() -> R {
    CKVBase* db = owner.Lookup(handle);
    if (!db) return failure;
    AutoKvbWalk walk(owner, *db);
    ChannelWalk found;
    const eWalk outcome = walk.WalkToChannel(task, nullptr, analysis, channel, &found);
    walk.ReportMissing(outcome, false);
    if (outcome != eWalk::kFound) return failure;
    return body(walk, found);
  });
}

}  // namespace kovard

// Browsing queries: tasks, runs, analyses, channels and experiment parameters.
#include "automation/auto_kvb_frame.h"
#include "automation/auto_kvb_walk.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "module/string_table.h"

namespace kovard {

VARIANT CAutoKVBAccess::GetAvailableTasks(int32_t handle) {
  return Frame<VARIANT>(VARIANT(), kMsgFatalError, [&]() -> VARIANT {
    CKVBase* db = Lookup(handle);
    if (!db) return VARIANT();
    CTableReader<CKVBStreamExp> tasks(db->OpenStreamExp("Main", 0));
    if (!tasks.IsOpen()) {
      SetError(kMsgReadError);
      return VARIANT();
    }
    std::vector<VARIANT> names;
    while (tasks.Next()) names.push_back(VARIANT::FromAnsi(tasks->GetTaskName()));
    ClearError();
    return ArrayOf(names);
  });
}

int32_t CAutoKVBAccess::GetNumberOfRuns(int32_t handle, const std::string& task) {
  return Frame<int32_t>(-1, kMsgFatalError, [&]() -> int32_t {
    CKVBase* db = Lookup(handle);
    if (!db) return -1;
    CAutoKVBWalk walk(*this, *db);
    CTaskEntry entry;
    const eStep step = walk.FindTask(task, &entry);
    if (step == eStep::kFailed) return -1;
    if (step == eStep::kMissing) {
      SetError(kMsgNoTaskName);
      return 0;
    }
    CTableReader<CKVBStreamRun> runs(db->OpenStreamRun(entry.runTable.c_str(), 0));
    if (!runs.IsOpen()) {
      SetError(kMsgReadError);
      return -1;
    }
    int32_t count = 0;
    while (runs.Next() && count < INT32_MAX) ++count;
    ClearError();
    return count;
  });
}

int32_t CAutoKVBAccess::GetTaskType(int32_t handle, const std::string& task) {
  return Frame<int32_t>(-1, kMsgFatalError, [&]() -> int32_t {
    CKVBase* db = Lookup(handle);
    if (!db) return -1;
    CAutoKVBWalk walk(*this, *db);
    CTaskEntry entry;
    const eStep step = walk.FindTask(task, &entry);
    if (step == eStep::kFailed) return -1;
    if (step == eStep::kMissing) {
      SetError(kMsgNoTaskName);
      return -1;
    }
    ClearError();
    return entry.type;
  });
}

int32_t CAutoKVBAccess::GetAnalysisType(int32_t handle, const std::string& task) {
  return Frame<int32_t>(-1, kMsgFatalError, [&]() -> int32_t {
    CKVBase* db = Lookup(handle);
    if (!db) return -1;
    CAutoKVBWalk walk(*this, *db);
    CTaskEntry entry;
    eStep step = walk.FindTask(task, &entry);
    if (step == eStep::kFailed) return -1;
    if (step == eStep::kMissing) {
      SetError(kMsgNoTaskName);
      return -1;
    }
    CRunEntry run;
    step = walk.FirstRun(entry, &run);
    if (step == eStep::kFailed) return -1;
    bool found = false;
    int32_t type = -1;
    if (step == eStep::kFound) {
      CTableReader<CKVBStreamAnalysis> analyses(
          db->OpenStreamAnalysis(run.analysisTable.c_str(), 0));
      if (!analyses.IsOpen()) {
        SetError(kMsgReadError);
        return -1;
      }
      while (analyses.Next()) {
        type = analyses->GetAnalysisType();
        found = true;
      }
    }
    if (!found) {
      SetError(kMsgNoAnalysisType);
      return -1;
    }
    ClearError();
    return type;
  });
}

VARIANT CAutoKVBAccess::GetAvailableAnalysis(int32_t handle, const std::string& task) {
  return Frame<VARIANT>(VARIANT(), kMsgFatalError, [&]() -> VARIANT {
    CKVBase* db = Lookup(handle);
    if (!db) return VARIANT();
    CAutoKVBWalk walk(*this, *db);
    std::vector<VARIANT> types;
    CTaskEntry entry;
    eStep step = walk.FindTask(task, &entry);
    if (step == eStep::kFailed) return VARIANT();
    if (step == eStep::kMissing) {
      SetError(kMsgNoTaskName);
      return ArrayOf(types);
    }
    CRunEntry run;
    step = walk.FirstRun(entry, &run);
    if (step == eStep::kFailed) return VARIANT();
    if (step == eStep::kFound) {
      CTableReader<CKVBStreamAnalysis> analyses(
          db->OpenStreamAnalysis(run.analysisTable.c_str(), 0));
      if (!analyses.IsOpen()) {
        SetError(kMsgReadError);
        return VARIANT();
      }
      while (analyses.Next()) types.emplace_back(analyses->GetAnalysisType());
    }
    if (types.empty()) {
      SetError(kMsgNoRunNumber);
      return ArrayOf(types);
    }
    ClearError();
    return ArrayOf(types);
  });
}

VARIANT CAutoKVBAccess::GetAvailableChannels(int32_t handle, const std::string& task,
                                             const VARIANT& analysis) {
  return Frame<VARIANT>(VARIANT(), kMsgFatalError, [&]() -> VARIANT {
    CKVBase* db = Lookup(handle);
    if (!db) return VARIANT();
    CAutoKVBWalk walk(*this, *db);
    std::vector<VARIANT> names;
    CTaskEntry entry;
    eStep step = walk.FindTask(task, &entry);
    if (step == eStep::kFailed) return VARIANT();
    if (step == eStep::kMissing) {
      SetError(kMsgNoTaskName);
      return ArrayOf(names);
    }
    CRunEntry run;
    step = walk.FirstRun(entry, &run);
    if (step == eStep::kFailed) return VARIANT();
    std::string table;
    if (step == eStep::kFound && !walk.ResolveChannelTable(run, analysis, &table)) return VARIANT();
    if (table.empty()) {
      SetError(kMsgNoAnalysisType);
      return ArrayOf(names);
    }
    CTableReader<CKVBStreamChannel> channels(db->OpenStreamChannel(table.c_str(), 0));
    if (!channels.IsOpen()) {
      SetError(kMsgReadError);
      return VARIANT();
    }
    while (channels.Next()) names.push_back(VARIANT::FromAnsi(channels->GetName()));
    ClearError();
    return ArrayOf(names);
  });
}

VARIANT CAutoKVBAccess::GetAvailableExpChannels(int32_t handle, const std::string& task) {
  return Frame<VARIANT>(VARIANT(), kMsgFatalError, [&]() -> VARIANT {
    CKVBase* db = Lookup(handle);
    if (!db) return VARIANT();
    CAutoKVBWalk walk(*this, *db);
    CTaskEntry entry;
    const eStep step = walk.FindTask(task, &entry);
    if (step == eStep::kFailed) return VARIANT();
    if (step == eStep::kMissing) {
      SetError(kMsgNoTaskName);
      return ArrayOf({});
    }
    const std::string name = CAutoKVBWalk::ExpDataTableName(entry, 1);
    CTableReader<CKVBStreamExpData> params(db->OpenStreamExpData(name.c_str(), 0));
    if (!params.IsOpen()) {
      SetError(kMsgReadError);
      return VARIANT();
    }
    std::vector<VARIANT> names;
    while (params.Next()) names.push_back(VARIANT::FromAnsi(params->GetName()));
    ClearError();
    return ArrayOf(names);
  });
}

std::string CAutoKVBAccess::GetBaseChannelName(int32_t handle, const std::string& task,
                                               const VARIANT& analysis) {
  return Frame<std::string>(std::string(), kMsgFatalError, [&]() -> std::string {
    CKVBase* db = Lookup(handle);
    if (!db) return {};
    CAutoKVBWalk walk(*this, *db);
    CTaskEntry entry;
    eStep step = walk.FindTask(task, &entry);
    if (step == eStep::kFailed) return {};
    if (step == eStep::kMissing) {
      SetError(kMsgNoTaskName);
      return {};
    }
    CRunEntry run;
    step = walk.FirstRun(entry, &run);
    if (step == eStep::kFailed) return {};
    bool found = false;
    std::string name;
    if (step == eStep::kFound) {
      CTableReader<CKVBStreamAnalysis> analyses(
          db->OpenStreamAnalysis(run.analysisTable.c_str(), 0));
      if (!analyses.IsOpen()) {
        SetError(kMsgReadError);
        return {};
      }
      int32_t type = -1;
      const bool byType = walk.IntegerSelector(analysis, &type) && type != -1;
      while (analyses.Next()) {
        if (byType && analyses->GetAnalysisType() != type) continue;
        name = analyses->GetBaseChannelName();
        found = true;
        if (byType) break;
      }
    }
    if (!found) {
      SetError(kMsgNoAnalysisType);
      return {};
    }
    ClearError();
    return name;
  });
}

}  // namespace kovard

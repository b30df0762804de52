// Browsing queries: tasks, runs, analyses, channels and experiment parameters.
#include "automation/auto_kvb_frame.h"
#include "automation/auto_kvb_walk.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "module/string_table.h"

namespace kovard {

// Runs in Frame directly, as there is no task to look up. A failure gives an empty VARIANT, while
// a database without tasks gives an empty array and a cleared error text.
VARIANT CAutoKVBAccess::GetAvailableTasks(int32_t handle) {
  return Frame<VARIANT>(VARIANT(), kMsgFatalError, [&]() -> VARIANT {
    CKVBase* db = Lookup(handle);
    if (!db) return VARIANT();
    TableReader<CKVBStreamExp> tasks(db->OpenStreamExp("Main", 0));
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

// Gives 0 for a task that is not there but -1 for a bad handle or an unreadable table. The runs
// are counted by stepping through the run table, so the cost grows with their number.
int32_t CAutoKVBAccess::GetNumberOfRuns(int32_t handle, const std::string& task) {
  return AutoKvbWalk::InTask<int32_t>(
      *this, handle, task, -1, [] { return 0; },
      [&](AutoKvbWalk& walk, const TaskEntry& entry) -> int32_t {
        TableReader<CKVBStreamRun> runs(walk.Database().OpenStreamRun(entry.runTable.c_str(), 0));
        if (!runs.IsOpen()) {
          SetError(kMsgReadError);
          return -1;
        }
        // The bound in the loop makes the count stop at INT32_MAX instead of overflowing.
        int32_t count = 0;
        while (runs.Next() && count < INT32_MAX) ++count;
        ClearError();
        return count;
      });
}

// The type comes with the task entry, so no further table is opened. A missing task and a failure
// both give -1.
int32_t CAutoKVBAccess::GetTaskType(int32_t handle, const std::string& task) {
  return AutoKvbWalk::InTask<int32_t>(
      *this, handle, task, -1, [] { return -1; },
      [&](AutoKvbWalk&, const TaskEntry& entry) {
        ClearError();
        return entry.type;
      });
}

namespace {

// The analysis table of the first run of a task, opened: null after setting the text
// when there is no first run (missingText) or its table cannot be opened.
CKVBStreamAnalysis* FirstRunAnalyses(AutoKvbWalk& walk, const TaskEntry& task, uint32_t missingText,
                                     bool* failed) {
  RunEntry run;
  const eStep step = walk.FirstRun(task, &run);
  *failed = step == eStep::kFailed;
  if (step != eStep::kFound) {
    // Only a missing run gets its text here. After kFailed the text is left as the walk set it,
    // and *failed tells the caller which of the two happened.
    if (step == eStep::kMissing) walk.SetError(missingText);
    return nullptr;
  }
  // The caller takes over the opened table; the callers here put it straight into a TableReader.
  CKVBStreamAnalysis* analyses = walk.Database().OpenStreamAnalysis(run.analysisTable.c_str(), 0);
  if (!analyses) {
    walk.SetError(kMsgReadError);
    *failed = true;
  }
  return analyses;
}

}  // namespace

// With several analyses in the first run the last row wins: rows of types 1, 2 and 5 give 5.
int32_t CAutoKVBAccess::GetAnalysisType(int32_t handle, const std::string& task) {
  return AutoKvbWalk::InTask<int32_t>(
      *this, handle, task, -1, [] { return -1; },
      [&](AutoKvbWalk& walk, const TaskEntry& entry) -> int32_t {
        bool failed = false;
        TableReader<CKVBStreamAnalysis> analyses(
            FirstRunAnalyses(walk, entry, kMsgNoAnalysisType, &failed));
        if (!analyses.IsOpen()) return -1;
        // Needed beside type, since a row could itself hold -1 and must not be mistaken for an
        // empty table.
        bool found = false;
        int32_t type = -1;
        while (analyses.Next()) {
          type = analyses->GetAnalysisType();
          found = true;
        }
        if (!found) {
          SetError(kMsgNoAnalysisType);
          return -1;
        }
        ClearError();
        return type;
      });
}

// An empty VARIANT means the read failed. An empty array means there is no such task, no first run
// or no analysis in it.
VARIANT CAutoKVBAccess::GetAvailableAnalysis(int32_t handle, const std::string& task) {
  return AutoKvbWalk::InTask<VARIANT>(
      *this, handle, task, VARIANT(), [] { return ArrayOf({}); },
      [&](AutoKvbWalk& walk, const TaskEntry& entry) -> VARIANT {
        bool failed = false;
        TableReader<CKVBStreamAnalysis> analyses(
            FirstRunAnalyses(walk, entry, kMsgNoRunNumber, &failed));
        // A missing first run passes this check with a null table, so the loop below counts on
        // Next() giving false for a reader that is not open.
        if (failed) return VARIANT();
        std::vector<VARIANT> types;
        while (analyses.Next()) types.emplace_back(analyses->GetAnalysisType());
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
  return AutoKvbWalk::InTask<VARIANT>(
      *this, handle, task, VARIANT(), [] { return ArrayOf({}); },
      [&](AutoKvbWalk& walk, const TaskEntry& entry) -> VARIANT {
        RunEntry run;
        const eStep step = walk.FirstRun(entry, &run);
        if (step == eStep::kFailed) return VARIANT();
        std::string table;
        if (step == eStep::kFound && !walk.ResolveChannelTable(run, analysis, &table))
          return VARIANT();
        // Reached in two ways: the task has no first run, so table was never filled, or the
        // analysis selector resolved to no table. Both give an empty array, unlike the failures
        // above.
        if (table.empty()) {
          SetError(kMsgNoAnalysisType);
          return ArrayOf({});
        }
        const ChannelList* channels = walk.Channels(table);
        if (!channels) return VARIANT();
        std::vector<VARIANT> names;
        names.reserve(channels->entries.size());
        for (const ChannelEntry& c : channels->entries) names.push_back(VARIANT::FromAnsi(c.name));
        ClearError();
        return ArrayOf(names);
      });
}

// Only the first run is looked at. A parameter that first appears in run 3 is not listed, though
// ReadData can still return it, with empty values for runs 1 and 2.
VARIANT CAutoKVBAccess::GetAvailableExpChannels(int32_t handle, const std::string& task) {
  return AutoKvbWalk::InTask<VARIANT>(
      *this, handle, task, VARIANT(), [] { return ArrayOf({}); },
      [&](AutoKvbWalk& walk, const TaskEntry& entry) -> VARIANT {
        TableReader<CKVBStreamExpData> params(walk.FirstRunParameters(entry));
        if (!params.IsOpen()) return VARIANT();
        std::vector<VARIANT> names;
        while (params.Next()) names.push_back(VARIANT::FromAnsi(params->GetName()));
        ClearError();
        return ArrayOf(names);
      });
}

std::string CAutoKVBAccess::GetBaseChannelName(int32_t handle, const std::string& task,
                                               const VARIANT& analysis) {
  return AutoKvbWalk::InTask<std::string>(
      *this, handle, task, std::string(), [] { return std::string(); },
      [&](AutoKvbWalk& walk, const TaskEntry& entry) -> std::string {
        bool failed = false;
        TableReader<CKVBStreamAnalysis> analyses(
            FirstRunAnalyses(walk, entry, kMsgNoAnalysisType, &failed));
        if (!analyses.IsOpen()) return {};
        int32_t type = -1;
        // A selector that is not given, is no integer or equals -1 means no particular type is
        // wanted.
        const bool byType = walk.IntegerSelector(analysis, &type) && type != -1;
        bool found = false;
        std::string name;
        // With a type the first matching row is taken, without one the last row. For rows of types
        // 2, 5, 2, selector 2 gives the name in the first row and no selector the name in the
        // third.
        while (analyses.Next()) {
          if (byType && analyses->GetAnalysisType() != type) continue;
          name = analyses->GetBaseChannelName();
          found = true;
          if (byType) break;
        }
        // The name of a matching row may itself be empty, so found, not the name, decides whether
        // this is an error.
        if (!found) {
          SetError(kMsgNoAnalysisType);
          return {};
        }
        ClearError();
        return name;
      });
}

}  // namespace kovard

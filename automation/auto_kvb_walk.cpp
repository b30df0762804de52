/*
 * Resolves names and selectors from automation calls to records in the database tables. Each level
 * supplies the table name that the next one opens: the task gives the run table, the run the
 * analysis table, the analysis the channel table and the channel its data set table. WalkToChannel
 * chains these steps and stops at the first that does not succeed. A failed step has already set
 * the error text, while a missing record sets none and leaves the wording to ReportMissing. The
 * remaining functions convert VARIANT arguments and results.
 */
#include "automation/auto_kvb_walk.h"

#include <new>

#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "module/string_table.h"

namespace kovard {

eStep CAutoKVBWalk::FindTask(const std::string& name, CTaskEntry* task) {
  CTableReader<CKVBStreamExp> tasks(m_db.OpenStreamExp("Main", 0));
  if (!tasks.IsOpen()) {
    SetError(kMsgReadError);
    return eStep::kFailed;
  }
  while (tasks.Next()) {
    // task is written only on a match, so after kMissing or kFailed it still holds what the caller
    // passed in.
    if (tasks->GetTaskName() != name) continue;
    task->name = tasks->GetTaskName();
    task->typeName = tasks->GetTypeName();
    task->runTable = tasks->GetTableName();
    task->type = tasks->GetType();
    return eStep::kFound;
  }
  return eStep::kMissing;
}

eStep CAutoKVBWalk::FirstRun(const CTaskEntry& task, CRunEntry* run) {
  CTableReader<CKVBStreamRun> runs(m_db.OpenStreamRun(task.runTable.c_str(), 0));
  if (!runs.IsOpen()) {
    SetError(kMsgReadError);
    return eStep::kFailed;
  }
  if (!runs.Next()) return eStep::kMissing;
  run->number = runs->GetRunNumber();
  run->analysisTable = runs->GetTableName();
  return eStep::kFound;
}

eStep CAutoKVBWalk::RunByNumber(const CTaskEntry& task, int32_t number, CRunEntry* run) {
  // The stored number wins over the requested one: asking for run 7 of a single-run task whose
  // first record is numbered 1 leaves 1 in run->number.
  if (task.type == kSingleRunTask) return FirstRun(task, run);
  CTableReader<CKVBStreamRun> runs(m_db.OpenStreamRun(task.runTable.c_str(), 0));
  if (!runs.IsOpen()) {
    SetError(kMsgReadError);
    return eStep::kFailed;
  }
  while (runs.Next()) {
    if (runs->GetRunNumber() != number) continue;
    run->number = runs->GetRunNumber();
    run->analysisTable = runs->GetTableName();
    return eStep::kFound;
  }
  return eStep::kMissing;
}

bool SelectorValue(const VARIANT& selector, int32_t* value) {
  // Deref handles a reference to a VARIANT, the VT_BYREF cases a reference to the integer itself.
  // A VT_I2 widens with its sign, so a 16-bit -1 still equals the -1 that ResolveChannelTable
  // tests for.
  const VARIANT& v = selector.Deref();
  switch (v.vt()) {
    case VT_I4: *value = v.lVal(); return true;
    case VT_I2: *value = v.iVal(); return true;
    case VT_BYREF | VT_I4: *value = *v.plVal(); return true;
    case VT_BYREF | VT_I2: *value = *v.piVal(); return true;
    default: return false;
  }
}

bool CAutoKVBWalk::IntegerSelector(const VARIANT& selector, int32_t* value) {
  if (SelectorValue(selector, value)) return true;
  SetError(kMsgUnsupportedFormat);
  return false;
}

bool CAutoKVBWalk::ResolveChannelTable(const CRunEntry& run, const VARIANT& analysis,
                                       std::string* table) {
  CTableReader<CKVBStreamAnalysis> analyses(m_db.OpenStreamAnalysis(run.analysisTable.c_str(), 0));
  if (!analyses.IsOpen()) {
    SetError(kMsgReadError);
    return false;
  }
  table->clear();
  int32_t type = -1;
  // A non-integer selector is legal here, so SelectorValue is used rather than IntegerSelector,
  // which would set an error text. With analyses of types 2, 5, 2, selector 2 picks the first, -1
  // or a string the third, and 7 none.
  const bool byType = SelectorValue(analysis, &type) && type != -1;
  while (analyses.Next()) {
    // Without a type the loop must run to the end: each record overwrites the name, and the last
    // one remains.
    if (!byType) {
      *table = analyses->GetTableName();
    } else if (analyses->GetAnalysisType() == type) {
      *table = analyses->GetTableName();
      break;
    }
  }
  // True even when nothing matched; WalkToChannel turns the empty name into kNoAnalysis.
  return true;
}

eStep CAutoKVBWalk::FindChannel(const std::string& table, const std::string& name,
                                CChannelEntry* channel) {
  CTableReader<CKVBStreamChannel> channels(m_db.OpenStreamChannel(table.c_str(), 0));
  if (!channels.IsOpen()) {
    SetError(kMsgReadError);
    return eStep::kFailed;
  }
  while (channels.Next()) {
    if (channels->GetName() != name) continue;
    channel->name = channels->GetName();
    channel->dataSetTable = channels->GetTableName();
    channel->dataType = channels->GetDataType();
    channel->valueSize = channels->CalcChannelValSize();
    // Only arrays, enumerations and records carry a description as their block.
    const int32_t type = channel->dataType;
    if (type == 4 || type == 5 || type == 8) channel->description.reset(channels->GetQXChannelInit());
    return eStep::kFound;
  }
  return eStep::kMissing;
}

eWalk CAutoKVBWalk::WalkToChannel(const std::string& task, const int32_t* run,
                                  const VARIANT& analysis, const std::string& channel,
                                  CChannelWalk* walk) {
  eStep step = FindTask(task, &walk->task);
  if (step != eStep::kFound) return step == eStep::kFailed ? eWalk::kFailed : eWalk::kNoTask;
  // The run is passed by pointer so that no number, not even 0 or -1, has to stand for "first
  // run".
  step = run ? RunByNumber(walk->task, *run, &walk->run) : FirstRun(walk->task, &walk->run);
  if (step != eStep::kFound) return step == eStep::kFailed ? eWalk::kFailed : eWalk::kNoRun;
  if (!ResolveChannelTable(walk->run, analysis, &walk->channelTable)) return eWalk::kFailed;
  if (walk->channelTable.empty()) return eWalk::kNoAnalysis;
  step = FindChannel(walk->channelTable, channel, &walk->channel);
  if (step != eStep::kFound) return step == eStep::kFailed ? eWalk::kFailed : eWalk::kNoChannel;
  return eWalk::kFound;
}

void CAutoKVBWalk::ReportMissing(eWalk outcome, bool runLevel) {
  switch (outcome) {
    // The failing step has set its own text, which must not be overwritten.
    case eWalk::kFailed: break;
    case eWalk::kNoTask: SetError(kMsgNoTaskName); break;
    case eWalk::kNoRun: SetError(runLevel ? kMsgNoRunNumber : kMsgNoAnalysisType); break;
    case eWalk::kNoAnalysis: SetError(kMsgNoAnalysisType); break;
    case eWalk::kNoChannel: SetError(kMsgNoChannelName); break;
    case eWalk::kFound: m_owner.ClearError(); break;
  }
}

std::string CAutoKVBWalk::ExpDataTableName(const CTaskEntry& task, int32_t run) {
  std::string name;
  GenerateExpDataTableName(name, task.typeName, task.name, run);
  return name;
}

VARIANT ArrayOf(const std::vector<VARIANT>& items) {
  COleSafeArray array;
  // The limit is tested first, so a count above it never reaches the narrowing cast.
  if (items.size() > kSafeArrayMaxElements ||
      FAILED(array.CreateOneDim(VT_VARIANT, static_cast<uint32_t>(items.size()))))
    throw std::bad_alloc();
  for (size_t i = 0; i < items.size(); ++i) {
    if (FAILED(array.PutElement(static_cast<int32_t>(i), items[i]))) throw std::bad_alloc();
  }
  // Detach hands the array over to the returned VARIANT.
  return array.Detach();
}

// After false, path may still hold the indices that preceded the bad element.
bool CAutoKVBWalk::IndexPath(const VARIANT& index, CUIntArray* path) {
  path->clear();
  const VARIANT& v = index.Deref();
  const SAFEARRAY* array = v.parray();
  // A null array and one without elements both give an empty path and true.
  if (!array) return true;
  const VARTYPE elementType = array->ElementType();
  if (elementType != VT_VARIANT && elementType != VT_I4 && elementType != VT_I2) {
    SetError(kMsgUnsupportedFormat);
    return false;
  }
  // No description nests deeper than kMaxNesting levels, so a longer path addresses
  // nothing whatever its tail holds; the tail is checked but not kept.
  constexpr size_t kLongestPath = CQXChannel::kMaxNesting + 2;
  for (uint32_t k = 0; k < array->Count(); ++k) {
    // The sum is formed in 64 bits because adding an unsigned k to a negative 32-bit bound would
    // wrap. Bound -1 with three elements visits -1, 0 and 1.
    const VARIANT* element =
        array->At(static_cast<int32_t>(int64_t{array->LowerBound()} + int64_t{k}));
    if (!element) {
      SetError(kMsgReadError);
      return false;
    }
    int32_t value = 0;
    // VT_VARIANT elements can differ in type, so each is checked by itself; unlike in
    // SelectorValue, references are refused.
    if (element->vt() == VT_I4) {
      value = element->lVal();
    } else if (element->vt() == VT_I2) {
      value = element->iVal();
    } else {
      SetError(kMsgUnsupportedFormat);
      return false;
    }
    // Negative indices are not refused here: -1 is stored as 4294967295. A path cut at
    // kLongestPath is still longer than kMaxNesting, so cutting cannot make an overlong path look
    // short enough.
    if (path->size() < kLongestPath) path->push_back(static_cast<uint32_t>(value));
  }
  return true;
}

}  // namespace kovard

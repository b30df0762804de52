/*
 * Resolves task, run, analysis and channel arguments to copied table entries, each level supplying
 * the table name that the next one looks up. The task, run, analysis and channel tables are read
 * through KeptTable, which answers from the maps in m_tables or reads the whole table into them.
 * Lookups return an eStep that keeps "not there" apart from "could not be read", and WalkToChannel
 * turns these into an eWalk that tells the level reached. A failing read sets its error text at
 * once, while a missing entry mostly leaves the text to the caller, for instance through
 * ReportMissing. The remaining functions convert between VARIANT arguments or arrays and plain
 * values.
 */
#include "automation/auto_kvb_walk.h"

#include <new>
#include <utility>

#include "kovard/kvb_streams.h"
#include "kovard/kvb_types.h"
#include "kovard/kvbase.h"
#include "module/string_table.h"

namespace kovard {

namespace {

// Tables of one kind that a walk's tables hold at the most: a handle read across many
// runs keeps what it read last, not the whole file.
constexpr size_t kKeptTables = 64;

// The table of that name as kept, else opened with openTable, read whole record by record
// with read(stream, value) and kept; null after setting "Error while reading KVB!"
// when it cannot be opened.
template <class Value, class Open, class Read>
const Value* KeptTable(AutoKvbWalk& walk, std::map<std::string, Value>& kept,
                       const std::string& table, Open&& openTable, Read&& read) {
  const auto found = kept.find(table);
  if (found != kept.end()) return &found->second;
  // The reader closes the table on every return below. A failed open returns before anything is
  // stored, so the next call for this name tries again.
  TableReader reader(openTable(table.c_str()));
  if (!reader.IsOpen()) {
    walk.SetError(kMsgReadError);
    return nullptr;
  }
  Value value;
  while (reader.Next()) read(*reader.Get(), value);
  // With 64 tables kept, reading a 65th drops all of them and keeps just the new one. This
  // destroys the values behind pointers returned earlier for the same kind of table, so such a
  // pointer must not be used after another table of that kind is requested. Below the limit,
  // adding to a std::map leaves earlier pointers valid.
  if (kept.size() >= kKeptTables) kept.clear();
  return &kept.emplace(table, std::move(value)).first->second;
}

}  // namespace

const std::vector<TaskEntry>* AutoKvbWalk::Tasks() {
  return KeptTable(
      *this, m_tables.tasks, "Main", [&](const char* name) { return m_db.OpenStreamExp(name, 0); },
      [](CKVBStreamExp& r, std::vector<TaskEntry>& list) {
        list.push_back({r.GetTaskName(), r.GetTypeName(), r.GetTableName(), r.GetType()});
      });
}

const std::vector<RunEntry>* AutoKvbWalk::Runs(const std::string& table) {
  return KeptTable(
      *this, m_tables.runs, table, [&](const char* name) { return m_db.OpenStreamRun(name, 0); },
      [](CKVBStreamRun& r, std::vector<RunEntry>& list) {
        list.push_back({r.GetRunNumber(), r.GetTableName()});
      });
}

const std::vector<AnalysisEntry>* AutoKvbWalk::Analyses(const std::string& table) {
  return KeptTable(
      *this, m_tables.analyses, table,
      [&](const char* name) { return m_db.OpenStreamAnalysis(name, 0); },
      [](CKVBStreamAnalysis& r, std::vector<AnalysisEntry>& list) {
        list.push_back({r.GetAnalysisType(), r.GetTableName()});
      });
}

const ChannelList* AutoKvbWalk::Channels(const std::string& table) {
  return KeptTable(
      *this, m_tables.channels, table,
      [&](const char* name) { return m_db.OpenStreamChannel(name, 0); },
      [](CKVBStreamChannel& r, ChannelList& list) {
        ChannelEntry channel;
        channel.name = r.GetName();
        channel.dataSetTable = r.GetTableName();
        channel.dataType = r.GetDataType();
        channel.valueSize = r.CalcChannelValSize();
        // Only arrays, enumerations and records carry a description as their block.
        if (HasKVBDescription(channel.dataType))
          channel.description = std::shared_ptr<const CQXChannel>(r.GetQXChannelInit());
        // Must come before the push_back: the current size is the index this channel is about to
        // get. emplace leaves an existing key alone, so of two channels with one name at indices 2
        // and 5, the map keeps 2.
        list.byName.emplace(channel.name, list.entries.size());
        list.entries.push_back(std::move(channel));
      });
}

eStep AutoKvbWalk::FindTask(const std::string& name, TaskEntry* task) {
  const std::vector<TaskEntry>* tasks = Tasks();
  if (!tasks) return eStep::kFailed;
  for (const TaskEntry& entry : *tasks) {
    if (entry.name != name) continue;
    *task = entry;
    return eStep::kFound;
  }
  return eStep::kMissing;
}

eStep AutoKvbWalk::Task(const std::string& name, TaskEntry* task) {
  const eStep step = FindTask(name, task);
  if (step == eStep::kMissing) SetError(kMsgNoTaskName);
  return step;
}

eStep AutoKvbWalk::FirstRun(const TaskEntry& task, RunEntry* run) {
  const std::vector<RunEntry>* runs = Runs(task.runTable);
  if (!runs) return eStep::kFailed;
  if (runs->empty()) return eStep::kMissing;
  *run = runs->front();
  return eStep::kFound;
}

eStep AutoKvbWalk::RunByNumber(const TaskEntry& task, int32_t number, RunEntry* run) {
  // The requested number is ignored for this type: asking for run 7 still gives the first record,
  // and a run is missing only if the table is empty.
  if (task.type == kSingleRunTask) return FirstRun(task, run);
  const std::vector<RunEntry>* runs = Runs(task.runTable);
  if (!runs) return eStep::kFailed;
  for (const RunEntry& entry : *runs) {
    if (entry.number != number) continue;
    *run = entry;
    return eStep::kFound;
  }
  return eStep::kMissing;
}

bool SelectorValue(const VARIANT& selector, int32_t* value) {
  // Deref handles a reference to another VARIANT, and the VT_BYREF cases below handle a reference
  // to the integer itself. 16-bit values keep their sign, so a VT_I2 of -1 is also -1 here. When
  // the result is false, *value is left unchanged.
  const VARIANT& v = selector.Deref();
  switch (v.vt()) {
    case VT_I4: *value = v.lVal(); return true;
    case VT_I2: *value = v.iVal(); return true;
    case VT_BYREF | VT_I4: *value = *v.plVal(); return true;
    case VT_BYREF | VT_I2: *value = *v.piVal(); return true;
    default: return false;
  }
}

bool AutoKvbWalk::IntegerSelector(const VARIANT& selector, int32_t* value) {
  if (SelectorValue(selector, value)) return true;
  SetError(kMsgUnsupportedFormat);
  return false;
}

bool AutoKvbWalk::ResolveChannelTable(const RunEntry& run, const VARIANT& analysis,
                                      std::string* table) {
  const std::vector<AnalysisEntry>* analyses = Analyses(run.analysisTable);
  if (!analyses) return false;
  table->clear();
  int32_t type = -1;
  // A selector that is no integer is no error here: like -1 it means that no type was chosen.
  const bool byType = SelectorValue(analysis, &type) && type != -1;
  // Without a type the loop runs to the end, each entry overwriting the one before, so the last
  // remains; with a type it stops at the first match. For entries of types 3, 5, 3, selector 3
  // takes the first entry, -1 the third, and 4 leaves the table name empty.
  for (const AnalysisEntry& entry : *analyses) {
    if (!byType) {
      *table = entry.channelTable;
    } else if (entry.type == type) {
      *table = entry.channelTable;
      break;
    }
  }
  return true;
}

eStep AutoKvbWalk::FindChannel(const std::string& table, const std::string& name,
                               ChannelEntry* channel) {
  const ChannelList* channels = Channels(table);
  if (!channels) return eStep::kFailed;
  const auto found = channels->byName.find(name);
  if (found == channels->byName.end()) return eStep::kMissing;
  *channel = channels->entries[found->second];
  return eStep::kFound;
}

eStep AutoKvbWalk::SampleCount(const std::string& table, int32_t* samples) {
  // Besides testing for channels, this call makes sure the table is in m_tables.channels, so the
  // find below cannot miss.
  const ChannelList* kept = Channels(table);
  if (!kept) return eStep::kFailed;
  if (kept->entries.empty()) return eStep::kMissing;
  // The list is the walk's own or one of its tables: counting changes only the count.
  ChannelList& channels = m_tables.channels.find(table)->second;
  // The count is remembered only after a successful open. After a failure counted stays false, and
  // the next call opens the data set again.
  if (!channels.counted) {
    const ChannelEntry& first = channels.entries.front();
    TableReader<CKVBStreamDataSet> data(
        m_db.OpenStreamDataSet(first.dataSetTable.c_str(), first.dataType, first.valueSize, 0));
    if (!data.IsOpen()) {
      SetError(kMsgNoChannelData);
      return eStep::kFailed;
    }
    channels.samples = data->GetNumberOfEntries();
    channels.counted = true;
  }
  *samples = channels.samples;
  return eStep::kFound;
}

eWalk AutoKvbWalk::WalkToChannel(const std::string& task, const int32_t* run,
                                 const VARIANT& analysis, const std::string& channel,
                                 ChannelWalk* walk) {
  // The parts of walk are filled level by level, so a walk that ends early still holds the levels
  // found before it.
  eStep step = FindTask(task, &walk->task);
  if (step != eStep::kFound) return step == eStep::kFailed ? eWalk::kFailed : eWalk::kNoTask;
  step = run ? RunByNumber(walk->task, *run, &walk->run) : FirstRun(walk->task, &walk->run);
  if (step != eStep::kFound) return step == eStep::kFailed ? eWalk::kFailed : eWalk::kNoRun;
  if (!ResolveChannelTable(walk->run, analysis, &walk->channelTable)) return eWalk::kFailed;
  // An empty name means the analysis table was readable but had no matching entry, unlike the
  // false above, which is a read failure.
  if (walk->channelTable.empty()) return eWalk::kNoAnalysis;
  step = FindChannel(walk->channelTable, channel, &walk->channel);
  if (step != eStep::kFound) return step == eStep::kFailed ? eWalk::kFailed : eWalk::kNoChannel;
  return eWalk::kFound;
}

void AutoKvbWalk::ReportMissing(eWalk outcome, bool runLevel) {
  switch (outcome) {
    // The step that failed has already set its own text, which must not be overwritten here.
    case eWalk::kFailed: break;
    case eWalk::kNoTask: SetError(kMsgNoTaskName); break;
    case eWalk::kNoRun: SetError(runLevel ? kMsgNoRunNumber : kMsgNoAnalysisType); break;
    case eWalk::kNoAnalysis: SetError(kMsgNoAnalysisType); break;
    case eWalk::kNoChannel: SetError(kMsgNoChannelName); break;
    case eWalk::kFound: m_owner.ClearError(); break;
  }
}

std::string AutoKvbWalk::ExpDataTableName(const TaskEntry& task, int32_t run) {
  std::string name;
  GenerateExpDataTableName(name, task.typeName, task.name, run);
  return name;
}

CKVBStreamExpData* AutoKvbWalk::FirstRunParameters(const TaskEntry& task) {
  const std::string name = ExpDataTableName(task, 1);
  CKVBStreamExpData* params = m_db.OpenStreamExpData(name.c_str(), 0);
  if (!params) SetError(kMsgReadError);
  return params;
}

VARIANT ArrayOf(const std::vector<VARIANT>& items) {
  COleSafeArray array;
  if (items.size() > kSafeArrayMaxElements ||
      FAILED(array.CreateOneDim(VT_VARIANT, static_cast<uint32_t>(items.size()))))
    throw std::bad_alloc();
  for (size_t i = 0; i < items.size(); ++i) {
    if (FAILED(array.PutElement(static_cast<int32_t>(i), items[i]))) throw std::bad_alloc();
  }
  return array.Detach();
}

bool AutoKvbWalk::IndexPath(const VARIANT& index, CUIntArray* path) {
  path->clear();
  const VARIANT& v = index.Deref();
  const SAFEARRAY* array = v.parray();
  // An argument without an array gives an empty path and counts as success.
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
    // The sum is formed in 64 bits because adding a signed bound to an unsigned counter in 32 bits
    // would turn unsigned. With lower bound -2, counter 3 addresses element 1.
    const VARIANT* element =
        array->At(static_cast<int32_t>(int64_t{array->LowerBound()} + int64_t{k}));
    if (!element) {
      SetError(kMsgReadError);
      return false;
    }
    int32_t value = 0;
    // Elements are taken as they are, without Deref, so a VARIANT element holding a reference is
    // refused even though the array argument itself may be behind one.
    if (element->vt() == VT_I4) {
      value = element->lVal();
    } else if (element->vt() == VT_I2) {
      value = element->iVal();
    } else {
      SetError(kMsgUnsupportedFormat);
      return false;
    }
    // A negative index becomes a large unsigned one, -1 for example 4294967295. Elements beyond
    // the limit still pass the type checks above, so a bad one fails the call wherever it stands.
    if (path->size() < kLongestPath) path->push_back(static_cast<uint32_t>(value));
  }
  return true;
}

}  // namespace kovard

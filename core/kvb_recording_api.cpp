// The recording API: a whole simulation in two kinds of calls. One call writes the
// experiment, run and analysis records and returns the channel table; one call per
// recorded quantity adds its channel record and returns its data-set stream.
#include <ctime>
#include <string>

#include "core/kvb_storage.h"
#include "kovard/chanvia.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"

namespace kovard {

namespace {

// The task type with its single run 0 and no experiment-data table.
constexpr int32_t kSingleRunTaskType = 1;

constexpr unsigned kDeleteAll = 15;
constexpr unsigned kDeleteMark = 8;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Why a task is not recorded whose run table is, in the file, the table of another
// task.
std::string SharedTablesText(const std::string& typeName, const std::string& taskName,
                             const std::string& table, const std::string& otherTypeName,
                             const std::string& otherTaskName, const std::string& otherTable) {
  std::string text = "the task '" + taskName + "' (" + typeName +
                     ") is not recorded: its run table '" + table + "' is the table '" +
                     otherTable + "' of the task '" + otherTaskName + "' (" + otherTypeName +
                     ") in the file";
  if (table != otherTable) text += ", which does not tell table names apart by letter case";
  return text;
}

}  // namespace

std::string CKVBase::iOwnRunTable(CKVBStreamExp& exp, const std::string& taskName) {
  const std::string runTable = exp.GetTableName();
  // A task whose tables the file cannot tell apart from those of another task would
  // share them with it: refused before anything is deleted or stored. (The walk
  // resets the fields of the registered object: the names are copies.)
  const std::string typeName = exp.GetTypeName();
  if (KvbTableOwner other; iFindOtherOwner(runTable, typeName, taskName, &other)) {
    SetLastKVBError(KVBTableError(kKVBKindRun, kKVBStepCreateStorage),
                    SharedTablesText(typeName, taskName, runTable, other.typeName, other.taskName,
                                     other.tableName));
    return {};
  }
  return runTable;
}

int CKVBase::iRemoveWholeTask(const std::string& runTable) {
  const int marked = DeleteEntryByTableNameExp(runTable.c_str(), kDeleteMark);
  return DeleteStreamRun(runTable.c_str(), kDeleteAll) != 0 && marked != 0 ? 1 : 0;
}

int CKVBase::USER_RemoveTask(const int32_t& taskType, const std::string& typeName,
                             const std::string& taskName) try {
  KOVARD_EDGE;
  const int32_t type = taskType;
  const std::string typeText = typeName;
  const std::string task = taskName;
  if (type == kSingleRunTaskType) return 1;
  CKVBStreamExp* exp = OpenStreamExp("Main", 0);
  if (!exp) {
    SetLastKVBError(KVBTableError(kKVBKindExp, kKVBStepNoTable));
    return 0;
  }
  exp->Set(task.c_str(), typeText.c_str(), type);
  const std::string runTable = iOwnRunTable(*exp, task);
  if (runTable.empty()) return 0;
  return iRemoveWholeTask(runTable);
}
KOVARD_KVB_OUT_OF_MEMORY(0)

CKVBStreamChannel* CKVBase::USER_AddAndOpenNewSimulation(
    const int32_t& taskType, const std::string& typeName, const std::string& taskName,
    const int32_t& analysisType, const int32_t& runNumber, const std::string& baseChannelName) try {
  KOVARD_EDGE;
  // Callers may pass references into objects that the deletion walks overwrite.
  const int32_t type = taskType;
  const int32_t run = runNumber;
  const int32_t analysis = analysisType;
  const std::string typeText = typeName;
  const std::string task = taskName;
  const std::string base = baseChannelName;

  CKVBStreamExp* exp = OpenStreamExp("Main", 0);
  if (!exp) {
    SetLastKVBError(KVBTableError(kKVBKindExp, kKVBStepNoTable));
    return nullptr;
  }
  // Every deletion call walks with the registered objects and leaves their fields
  // reset, so each record is set again before it is stored. Each deletion also
  // flushes and commits: the new records are stored only after the last of them, so
  // that no commit shows a record ahead of the tables it names, or a task without
  // its record; they reach the file with the first flush of the simulation, together
  // with its channel table and data sets.
  exp->Set(task.c_str(), typeText.c_str(), type);
  const std::string runTable = iOwnRunTable(*exp, task);
  if (runTable.empty()) return nullptr;
  const bool wholeTask = type != kSingleRunTaskType && run == 0;
  // Run 0 replaces the whole task: its run table with everything below it and its
  // task data go before the new experiment record is stored, so that the removal
  // cannot mark that record too.
  if (wholeTask) iRemoveWholeTask(runTable);
  exp->Set(task.c_str(), typeText.c_str(), type);
  const std::string expTypeName = exp->GetTypeName();
  const std::string expTaskName = exp->GetTaskName();
  auto storeExp = [&] {
    if (!wholeTask) {
      // The earlier record of the task is marked and the new one written at once.
      iReplaceExpRecord(runTable, task, typeText, type);
      return;
    }
    exp->Set(task.c_str(), typeText.c_str(), type);
    exp->Store();
  };

  CKVBStreamRun* runs = OpenStreamRun(runTable.c_str(), 0);
  if (!runs) {
    storeExp();
    SetLastKVBError(KVBTableError(kKVBKindRun, kKVBStepNoTable));
    return nullptr;
  }
  auto setRun = [&] {
    if (type == kSingleRunTaskType) {
      runs->Set(nullptr, nullptr, 0, Now());
    } else {
      runs->Set(expTypeName.c_str(), expTaskName.c_str(), run, Now());
    }
  };
  setRun();
  const std::string analysisTable = runs->GetTableName();
  DeleteEntryByTableNameRun(runTable.c_str(), analysisTable.c_str(), kDeleteMark);
  auto storeRun = [&] {
    setRun();
    runs->Store();
  };

  CKVBStreamAnalysis* analyses = OpenStreamAnalysis(analysisTable.c_str(), 0);
  if (!analyses) {
    storeExp();
    storeRun();
    SetLastKVBError(KVBTableError(kKVBKindAnalysis, kKVBStepNoTable));
    return nullptr;
  }
  analyses->Set(analysis, base.c_str());
  const std::string channelTable = analyses->GetTableName();
  DeleteEntryByTableNameAnalysis(analysisTable.c_str(), channelTable.c_str(), kDeleteMark);
  if (type == kSingleRunTaskType) DeleteStreamChannel(channelTable.c_str(), kDeleteAll);

  storeExp();
  storeRun();
  analyses->Set(analysis, base.c_str());
  analyses->Store();
  return OpenStreamChannel(channelTable.c_str(), 1);
}
KOVARD_KVB_OUT_OF_MEMORY(nullptr)

CKVBStreamDataSet* CKVBase::iUSER_AddChannel(CKVBStreamChannel* channels, const std::string& name,
                                             const std::string& unit, const std::string& info,
                                             const int32_t& dataType, CNode_nc* node,
                                             CQXChannel* description, const int32_t& valueSize) {
  if (!channels) return nullptr;
  const int32_t type = dataType;
  const int32_t size = valueSize;
  int32_t dataSize = 0;
  int set = 0;
  // Every refusal comes before the record is set, so that no channel number is
  // used up and nothing is stored from the fields of an earlier channel.
  if (HasKVBDescription(type)) {
    if (!description || node) return nullptr;
    if (type != 5) {
      dataSize = description->GetDataSize();
      if (dataSize < 0) return nullptr;  // a sample larger than 32 bits can count
    }
    set = channels->Set(name.c_str(), unit.c_str(), info.c_str(), type, description);
  } else if (type == 0 && size != 0) {
    if (size < 0) return nullptr;
    dataSize = size;
    set = channels->Set(name.c_str(), unit.c_str(), info.c_str(), "", 0, size);
  } else {
    if (type != 0 && !CKVBStreamChannel::DataTypeNameOf(type)) return nullptr;
    set = channels->Set(name.c_str(), unit.c_str(), info.c_str(), type);
  }
  if (!set) return nullptr;
  const std::string table = channels->GetTableName();
  if (!IsKVBTableName(table.c_str())) {
    SetLastKVBError(KVBTableError(kKVBKindDataSet, kKVBStepNoObject));
    return nullptr;
  }
  if (!channels->Store()) return nullptr;

  CKVBStreamDataSet* dataSet = OpenStreamDataSet(table.c_str(), type, dataSize, 0);
  if (dataSet && !dataSet->HasPendingSamples()) {
    // An object left registered under this name by an earlier simulation takes the
    // layout of the new channel.
    dataSet->SetDataType(type);
    dataSet->SetChannelValSize(dataSize);
  }
  return dataSet;
}

CKVBStreamDataSet* CKVBase::USER_AddChannel(CKVBStreamChannel* channels, const std::string& name,
                                            const std::string& unit, const std::string& info,
                                            const int32_t& dataType) try {
  KOVARD_EDGE;
  if (HasKVBDescription(dataType)) return nullptr;
  return iUSER_AddChannel(channels, name, unit, info, dataType, nullptr, nullptr, 0);
}
KOVARD_KVB_OUT_OF_MEMORY(nullptr)

CKVBStreamDataSet* CKVBase::USER_AddChannel(CKVBStreamChannel* channels, const std::string& name,
                                            const std::string& unit, const std::string& info,
                                            const int32_t& dataType, const int32_t& valueSize) try {
  KOVARD_EDGE;
  if (HasKVBDescription(dataType)) return nullptr;
  return iUSER_AddChannel(channels, name, unit, info, dataType, nullptr, nullptr, valueSize);
}
KOVARD_KVB_OUT_OF_MEMORY(nullptr)

CKVBStreamDataSet* CKVBase::USER_AddChannel(CKVBStreamChannel* channels, const std::string& name,
                                            const std::string& unit, const std::string& info,
                                            const int32_t& dataType, CQXChannel* description) try {
  KOVARD_EDGE;
  return iUSER_AddChannel(channels, name, unit, info, dataType, nullptr, description, 0);
}
KOVARD_KVB_OUT_OF_MEMORY(nullptr)

}  // namespace kovard

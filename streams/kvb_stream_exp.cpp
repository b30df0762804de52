// Experiment records of the table "Main".
#include "kovard/kvb_stream_exp.h"

#include <iterator>

#include "kovard/error_codes.h"
#include "kovard/kvbase.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "streams/record_codec.h"

namespace kovard {
namespace {

constexpr uint32_t kStoreCode = KVBTableError(kKVBKindExp, kKVBStepStore);
constexpr uint32_t kLoadCode = KVBTableError(kKVBKindExp, kKVBStepLoad);

// Task types 1 to 9.
constexpr const char* kTaskTypeNames[] = {"StSi", "MuSi", "TrAn", "MoCa", "WoCa",
                                          "SuAp", "GeAp", "FrSi", "DCSw"};
constexpr int32_t kTaskTypeCount = static_cast<int32_t>(std::size(kTaskTypeNames));

// The one task type without a task-data table.
constexpr int32_t kTypeWithoutTaskData = 1;

}  // namespace

CKVBStreamExp::CKVBStreamExp(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {}

const char* CKVBStreamExp::GetTaskTypeName(int32_t type) try {
  KOVARD_EDGE;
  return type >= 1 && type <= kTaskTypeCount ? kTaskTypeNames[type - 1] : "";
} KOVARD_OUT_OF_MEMORY(nullptr)

int CKVBStreamExp::Set(const char* taskName, const char* typeName, int32_t type) try {
  KOVARD_EDGE;
  m_lID = 1;
  m_strTypeName = type == 0 ? (typeName ? typeName : "") : GetTaskTypeName(type);
  m_lType = type;
  m_strTaskName = taskName ? taskName : "";
  GenerateRunTableName(m_strTableName, m_strTypeName, m_strTaskName);
  m_strTaskData.clear();
  if (type != kTypeWithoutTaskData) {
    GenerateTaskDataTableName(m_strTaskData, m_strTypeName, m_strTaskName);
  }
  return 1;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::Set(int32_t type, const char* taskName) { return Set(taskName, "", type); }

int CKVBStreamExp::Store(const char* taskName, const char* typeName, int32_t type) try {
  KOVARD_EDGE;
  Set(taskName, typeName, type);
  return Store();
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::Store(int32_t type, const char* taskName) try {
  KOVARD_EDGE;
  Set(type, taskName);
  return Store();
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::Encode(CStreamBase* target) {
  CRecordWriter w(target->GetFile());
  w.String(m_strTypeName);
  w.String(m_strTableName);
  w.Int32(m_lType);
  w.String(m_strTaskName);
  w.String(m_strTaskData);
  w.Int32(m_lID);
  if (FAILED(w.Finish())) {
    SetLastKVBError(kStoreCode);
    return 0;
  }
  return 1;
}

int CKVBStreamExp::Store() try {
  KOVARD_EDGE;
  CStreamBase* target = StoreTarget(kStoreCode);
  return target ? Encode(target) : 0;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::StoreDirect() try {
  KOVARD_EDGE;
  CStreamBase* target = StoreDirectTarget();
  return target ? Encode(target) : 0;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::iLoad(CStreamBase* stream) try {
  KOVARD_EDGE;
  if (!AtRecord(stream)) return 0;
  const int32_t version = DbGetVersion();
  bool ok = false;
  {
    CRecordReader r(stream->GetFile());
    ok = r.String(m_strTypeName) && r.String(m_strTableName) && r.Int32(m_lType);
    if (version >= 1) {
      ok = ok && r.String(m_strTaskName) && r.String(m_strTaskData);
    } else {
      m_strTaskName = m_strTableName;
      m_strTaskData.clear();
    }
    if (version >= 3) {
      ok = ok && r.Int32(m_lID);
    } else {
      m_lID = 1;
    }
  }
  if (!ok) {
    // The rest of the table is a truncated record: the next read finds the end.
    stream->SeekToEnd();
    SetLastKVBError(kLoadCode);
    ReInitValues();
    return 0;
  }
  return 1;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::LoadDirect() try {
  KOVARD_EDGE;
  return iLoad(m_pStreamFile);
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(DbStorage(StorageKind::Exp));
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(DbStorage(StorageKind::Exp));
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::ReInitValues() try {
  KOVARD_EDGE;
  m_strTypeName.clear();
  m_strTableName.clear();
  m_lType = 0;
  m_strTaskName.clear();
  m_strTaskData.clear();
  return CKVBStreamBase::ReInitValues();
} KOVARD_OUT_OF_MEMORY(0)

}  // namespace kovard

// Experiment records of the table "Main".
#include "kovard/kvb_stream_exp.h"

#include <iterator>

#include "kovard/error_codes.h"
#include "kovard/kvbase.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "streams/record_fields.h"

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

// TypeName, TableName and Type from the first version on; TaskName and TaskData from
// version 1 (older records: the task is named by its table, without task data); the
// ID from version 3.
template <>
struct KvbRecordLayout<CKVBStreamExp> {
  using R = CKVBStreamExp;
  static constexpr KvbRecordField<R> kFields[] = {
      Field<R>(&R::m_strTypeName),
      Field<R>(&R::m_strTableName),
      Field<R>(&R::m_lType),
      Field<R>(&R::m_strTaskName, 1, [](R& r) { r.m_strTaskName = r.m_strTableName; }),
      Field<R>(&R::m_strTaskData, 1, [](R& r) { r.m_strTaskData.clear(); }),
      IdField<R>(),
  };
};

CKVBStreamExp::CKVBStreamExp(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {}

const char* CKVBStreamExp::GetTaskTypeName(int32_t type) try {
  KOVARD_EDGE;
  return type >= 1 && type <= kTaskTypeCount ? kTaskTypeNames[type - 1] : "";
}
KOVARD_OUT_OF_MEMORY(nullptr)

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
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::Set(int32_t type, const char* taskName) { return Set(taskName, "", type); }

int CKVBStreamExp::Store(const char* taskName, const char* typeName, int32_t type) try {
  KOVARD_EDGE;
  Set(taskName, typeName, type);
  return Store();
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::Store(int32_t type, const char* taskName) try {
  KOVARD_EDGE;
  Set(type, taskName);
  return Store();
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::Encode(CStreamBase* target) { return EncodeRecord(*this, target, kStoreCode); }

uint32_t CKVBStreamExp::StoreErrorCode() const { return kStoreCode; }

int CKVBStreamExp::iLoad(CStreamBase* stream) try {
  KOVARD_EDGE;
  return AtRecord(stream) ? DecodeRecord(*this, stream, DbGetVersion(), kLoadCode) : 0;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::LoadDirect() try {
  KOVARD_EDGE;
  return iLoad(m_pStreamFile);
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(DbStorage(StorageKind::Exp));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(DbStorage(StorageKind::Exp));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExp::ReInitValues() try {
  KOVARD_EDGE;
  m_strTypeName.clear();
  m_strTableName.clear();
  m_lType = 0;
  m_strTaskName.clear();
  m_strTaskData.clear();
  return CKVBStreamBase::ReInitValues();
}
KOVARD_OUT_OF_MEMORY(0)

}  // namespace kovard

// Run records of a run table.
#include "kovard/kvb_stream_run.h"

#include <ctime>

#include "kovard/error_codes.h"
#include "kovard/kvbase.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "streams/record_fields.h"

namespace kovard {
namespace {

constexpr uint32_t kStoreCode = KVBTableError(kKVBKindRun, kKVBStepStore);
constexpr uint32_t kLoadCode = KVBTableError(kKVBKindRun, kKVBStepLoad);

// Seconds since 1970; the starting date of a new record and of one that was reset.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// RunNumber, TableName and Date from the first version on; ExpData from version 1
// (older records: none); the ID from version 3.
template <>
struct KvbRecordLayout<CKVBStreamRun> {
  using R = CKVBStreamRun;
  static constexpr KvbRecordField<R> kFields[] = {
      Field<R>(&R::m_lRunNumber),
      Field<R>(&R::m_strTableName),
      Field<R>(&R::m_tDate),
      Field<R>(&R::m_strExpData, 1, [](R& r) { r.m_strExpData.clear(); }),
      IdField<R>(),
  };
};

CKVBStreamRun::CKVBStreamRun(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode), m_tDate(Now()) {}

int CKVBStreamRun::Set(const char* typeName, const char* taskName, int32_t runNumber,
                       int64_t date) try {
  KOVARD_EDGE;
  m_tDate = date;
  m_lRunNumber = runNumber;
  m_lID = 1;
  // Run numbers are printed unsigned, as in every table name.
  m_strTableName = m_strStreamName + "_" + std::to_string(static_cast<uint32_t>(runNumber));
  m_strExpData.clear();
  if (typeName) {
    GenerateExpDataTableName(m_strExpData, typeName, taskName ? taskName : "", runNumber);
  }
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamRun::Store(const char* typeName, const char* taskName, int32_t runNumber,
                         int64_t date) try {
  KOVARD_EDGE;
  Set(typeName, taskName, runNumber, date);
  return Store();
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamRun::Encode(CStreamBase* target) { return EncodeRecord(*this, target, kStoreCode); }

uint32_t CKVBStreamRun::StoreErrorCode() const { return kStoreCode; }

int CKVBStreamRun::iLoad(CStreamBase* stream) try {
  KOVARD_EDGE;
  return AtRecord(stream) ? DecodeRecord(*this, stream, DbGetVersion(), kLoadCode) : 0;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamRun::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(DbStorage(StorageKind::Run));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamRun::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(DbStorage(StorageKind::Run));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamRun::ReInitValues() try {
  KOVARD_EDGE;
  m_lRunNumber = 0;
  m_strTableName.clear();
  m_tDate = Now();
  m_strExpData.clear();
  return CKVBStreamBase::ReInitValues();
}
KOVARD_OUT_OF_MEMORY(0)

}  // namespace kovard

// Run records of a run table.
#include "kovard/kvb_stream_run.h"

#include <ctime>

#include "kovard/error_codes.h"
#include "kovard/kvbase.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "streams/record_codec.h"

namespace kovard {
namespace {

constexpr uint32_t kStoreCode = KVBTableError(kKVBKindRun, kKVBStepStore);
constexpr uint32_t kLoadCode = KVBTableError(kKVBKindRun, kKVBStepLoad);

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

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
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamRun::Store(const char* typeName, const char* taskName, int32_t runNumber,
                         int64_t date) try {
  KOVARD_EDGE;
  Set(typeName, taskName, runNumber, date);
  return Store();
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamRun::Encode(CStreamBase* target) {
  CRecordWriter w(target->GetFile());
  w.Int32(m_lRunNumber);
  w.String(m_strTableName);
  w.Time(m_tDate);
  w.String(m_strExpData);
  w.Int32(m_lID);
  if (FAILED(w.Finish())) {
    SetLastKVBError(kStoreCode);
    return 0;
  }
  return 1;
}

int CKVBStreamRun::Store() try {
  KOVARD_EDGE;
  CStreamBase* target = StoreTarget(kStoreCode);
  return target ? Encode(target) : 0;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamRun::StoreDirect() try {
  KOVARD_EDGE;
  CStreamBase* target = StoreDirectTarget();
  return target ? Encode(target) : 0;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamRun::iLoad(CStreamBase* stream) try {
  KOVARD_EDGE;
  if (!AtRecord(stream)) return 0;
  const int32_t version = DbGetVersion();
  bool ok = false;
  {
    CRecordReader r(stream->GetFile());
    ok = r.Int32(m_lRunNumber) && r.String(m_strTableName) && r.Time(m_tDate);
    if (version >= 1) {
      ok = ok && r.String(m_strExpData);
    } else {
      m_strExpData.clear();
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

int CKVBStreamRun::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(DbStorage(StorageKind::Run));
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamRun::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(DbStorage(StorageKind::Run));
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamRun::ReInitValues() try {
  KOVARD_EDGE;
  m_lRunNumber = 0;
  m_strTableName.clear();
  m_tDate = Now();
  m_strExpData.clear();
  return CKVBStreamBase::ReInitValues();
} KOVARD_OUT_OF_MEMORY(0)

}  // namespace kovard

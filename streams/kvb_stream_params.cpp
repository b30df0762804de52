// Experiment parameter and task data records.
#include "kovard/kvb_stream_params.h"

#include <cstdio>

#include "kovard/error_codes.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "streams/record_fields.h"

namespace kovard {
namespace {

constexpr uint32_t kExpDataStoreCode = KVBTableError(kKVBKindExpData, kKVBStepStore);
constexpr uint32_t kExpDataLoadCode = KVBTableError(kKVBKindExpData, kKVBStepLoad);
constexpr uint32_t kTaskDataStoreCode = KVBTableError(kKVBKindTaskData, kKVBStepStore);
constexpr uint32_t kTaskDataLoadCode = KVBTableError(kKVBKindTaskData, kKVBStepLoad);

// Older writers stored a task data value as a number, which reads as its %g text.
bool ReadNumberAsText(RecordReader& r, std::string& text) {
  double val = 0.0;
  if (!r.Double(val)) return false;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", val);
  text = buf;
  return true;
}

}  // namespace

// Name, Val and Type from the first version on; the ID from version 3.
template <>
struct KvbRecordLayout<CKVBStreamExpData> {
  using R = CKVBStreamExpData;
  static constexpr KvbRecordField<R> kFields[] = {
      Field<R>(&R::m_strName),
      Field<R>(&R::m_dVal),
      Field<R>(&R::m_lType),
      IdField<R>(),
  };
};

// Name from the first version on; Val as text from version 2 (a number before);
// the ID from version 3.
template <>
struct KvbRecordLayout<CKVBStreamTaskData> {
  using R = CKVBStreamTaskData;
  static constexpr KvbRecordField<R> kFields[] = {
      Field<R>(&R::m_strName),
      Field<R>(&R::m_strVal, 2),
      CustomField<R>(
          nullptr, [](RecordReader& rd, R& r) { return ReadNumberAsText(rd, r.m_strVal); }, 0, 2),
      IdField<R>(),
  };
};

// ---- CKVBStreamExpData ----

CKVBStreamExpData::CKVBStreamExpData(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {
  m_lID = 1;
}

int CKVBStreamExpData::Encode(CStreamBase* target) {
  return EncodeRecord(*this, target, kExpDataStoreCode);
}

uint32_t CKVBStreamExpData::StoreErrorCode() const { return kExpDataStoreCode; }

int CKVBStreamExpData::iLoad(CStreamBase* stream) try {
  KOVARD_EDGE;
  return AtRecord(stream) ? DecodeRecord(*this, stream, DbGetVersion(), kExpDataLoadCode) : 0;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExpData::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(DbStorage(StorageKind::ExpData));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExpData::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(DbStorage(StorageKind::ExpData));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExpData::ReInitValues() try {
  KOVARD_EDGE;
  m_strName.clear();
  m_dVal = 0.0;
  m_lType = 0;
  return CKVBStreamBase::ReInitValues();
}
KOVARD_OUT_OF_MEMORY(0)

// ---- CKVBStreamTaskData ----

CKVBStreamTaskData::CKVBStreamTaskData(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {
  m_lID = 1;
}

int CKVBStreamTaskData::Encode(CStreamBase* target) {
  return EncodeRecord(*this, target, kTaskDataStoreCode);
}

uint32_t CKVBStreamTaskData::StoreErrorCode() const { return kTaskDataStoreCode; }

int CKVBStreamTaskData::iLoad(CStreamBase* stream) try {
  KOVARD_EDGE;
  return AtRecord(stream) ? DecodeRecord(*this, stream, DbGetVersion(), kTaskDataLoadCode) : 0;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamTaskData::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(DbStorage(StorageKind::TaskData));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamTaskData::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(DbStorage(StorageKind::TaskData));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamTaskData::ReInitValues() try {
  KOVARD_EDGE;
  m_strName.clear();
  m_strVal.clear();
  return CKVBStreamBase::ReInitValues();
}
KOVARD_OUT_OF_MEMORY(0)

}  // namespace kovard

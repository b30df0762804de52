// Experiment parameter and task data records.
#include "kovard/kvb_stream_params.h"

#include <cstdio>

#include "kovard/error_codes.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "streams/record_codec.h"

namespace kovard {
namespace {

constexpr uint32_t kExpDataStoreCode = KVBTableError(kKVBKindExpData, kKVBStepStore);
constexpr uint32_t kExpDataLoadCode = KVBTableError(kKVBKindExpData, kKVBStepLoad);
constexpr uint32_t kTaskDataStoreCode = KVBTableError(kKVBKindTaskData, kKVBStepStore);
constexpr uint32_t kTaskDataLoadCode = KVBTableError(kKVBKindTaskData, kKVBStepLoad);

// Encodes one record onto target (from StoreTarget); code on failure.
template <class Fields>
int StoreRecord(CStreamBase* target, uint32_t code, Fields fields) {
  if (!target) return 0;
  CRecordWriter w(target->GetFile());
  fields(w);
  if (SUCCEEDED(w.Finish())) return 1;
  SetLastKVBError(code);
  return 0;
}

// A record that ends before its fields do: the next read finds the end of the table.
int LoadFailed(CStreamBase* stream, uint32_t code) {
  stream->SeekToEnd();
  SetLastKVBError(code);
  return 0;
}

}  // namespace

// ---- CKVBStreamExpData ----

CKVBStreamExpData::CKVBStreamExpData(CKVBase* database, const char* name,
                                     eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {
  m_lID = 1;
}

int CKVBStreamExpData::Store() try {
  KOVARD_EDGE;
  return StoreRecord(StoreTarget(kExpDataStoreCode), kExpDataStoreCode, [this](CRecordWriter& w) {
    w.String(m_strName);
    w.Double(m_dVal);
    w.Int32(m_lType);
    w.Int32(m_lID);
  });
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExpData::iLoad(CStreamBase* stream) try {
  KOVARD_EDGE;
  if (!AtRecord(stream)) return 0;
  const int32_t version = DbGetVersion();
  bool ok = false;
  {
    CRecordReader r(stream->GetFile());
    ok = r.String(m_strName) && r.Double(m_dVal) && r.Int32(m_lType);
    if (version >= 3) {
      ok = ok && r.Int32(m_lID);
    } else {
      m_lID = 1;
    }
  }
  if (!ok) {
    ReInitValues();
    return LoadFailed(stream, kExpDataLoadCode);
  }
  return 1;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExpData::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(DbStorage(StorageKind::ExpData));
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExpData::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(DbStorage(StorageKind::ExpData));
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamExpData::ReInitValues() try {
  KOVARD_EDGE;
  m_strName.clear();
  m_dVal = 0.0;
  m_lType = 0;
  return CKVBStreamBase::ReInitValues();
} KOVARD_OUT_OF_MEMORY(0)

// ---- CKVBStreamTaskData ----

CKVBStreamTaskData::CKVBStreamTaskData(CKVBase* database, const char* name,
                                       eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {
  m_lID = 1;
}

int CKVBStreamTaskData::Store() try {
  KOVARD_EDGE;
  return StoreRecord(StoreTarget(kTaskDataStoreCode), kTaskDataStoreCode, [this](CRecordWriter& w) {
    w.String(m_strName);
    w.String(m_strVal);
    w.Int32(m_lID);
  });
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamTaskData::iLoad(CStreamBase* stream) try {
  KOVARD_EDGE;
  if (!AtRecord(stream)) return 0;
  const int32_t version = DbGetVersion();
  bool ok = false;
  {
    CRecordReader r(stream->GetFile());
    ok = r.String(m_strName);
    if (version >= 2) {
      ok = ok && r.String(m_strVal);
    } else {
      // Older writers stored the value as a number.
      double val = 0.0;
      ok = ok && r.Double(val);
      if (ok) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", val);
        m_strVal = text;
      }
    }
    if (version >= 3) {
      ok = ok && r.Int32(m_lID);
    } else {
      m_lID = 1;
    }
  }
  if (!ok) {
    ReInitValues();
    return LoadFailed(stream, kTaskDataLoadCode);
  }
  return 1;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamTaskData::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(DbStorage(StorageKind::TaskData));
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamTaskData::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(DbStorage(StorageKind::TaskData));
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamTaskData::ReInitValues() try {
  KOVARD_EDGE;
  m_strName.clear();
  m_strVal.clear();
  return CKVBStreamBase::ReInitValues();
} KOVARD_OUT_OF_MEMORY(0)

}  // namespace kovard

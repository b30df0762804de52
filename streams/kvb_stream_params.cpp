// Experiment parameter and task data records.
#include "kovard/kvb_stream_params.h"

#include <cstdio>

#include "kovard/error_codes.h"
#include "module/last_error.h"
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
  // No error is set here: the callers hand the same code to StoreTarget, which yields the target.
  if (!target) return 0;
  CRecordWriter w(target->GetFile());
  // The field calls return nothing; the writer keeps the first failure and Finish reports it.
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
  // The same ID that iLoad gives to records older than version 3.
  m_lID = 1;
}

// The order of the calls in the lambda is the record layout that iLoad reads back.
int CKVBStreamExpData::Store() {
  return StoreRecord(StoreTarget(kExpDataStoreCode), kExpDataStoreCode, [this](CRecordWriter& w) {
    w.String(m_strName);
    w.Double(m_dVal);
    w.Int32(m_lType);
    w.Int32(m_lID);
  });
}

// Only the ID depends on the version here. When the stream is not at a record, the fields keep
// their values and 0 is returned.
int CKVBStreamExpData::iLoad(CStreamBase* stream) {
  if (!AtRecord(stream)) return 0;
  const int32_t version = DbGetVersion();
  bool ok = false;
  {
    // The reader must be gone before LoadFailed seeks to the end, because its destructor can set
    // the position back.
    CRecordReader r(stream->GetFile());
    ok = r.String(m_strName) && r.Double(m_dVal) && r.Int32(m_lType);
    if (version >= 3) {
      ok = ok && r.Int32(m_lID);
    } else {
      m_lID = 1;
    }
  }
  if (!ok) {
    // Drops fields that were decoded before the record broke off, so no half-read parameter stays
    // visible.
    ReInitValues();
    return LoadFailed(stream, kExpDataLoadCode);
  }
  return 1;
}

int CKVBStreamExpData::CreateStream() { return CreateStreamFile(DbStorage(StorageKind::ExpData)); }

int CKVBStreamExpData::OpenStream() { return OpenStreamFile(DbStorage(StorageKind::ExpData)); }

int CKVBStreamExpData::ReInitValues() {
  m_strName.clear();
  m_dVal = 0.0;
  m_lType = 0;
  return CKVBStreamBase::ReInitValues();
}

// ---- CKVBStreamTaskData ----

CKVBStreamTaskData::CKVBStreamTaskData(CKVBase* database, const char* name,
                                       eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {
  m_lID = 1;
}

// The value is written as text, the form iLoad expects from version 2 on; the ID comes last.
int CKVBStreamTaskData::Store() {
  return StoreRecord(StoreTarget(kTaskDataStoreCode), kTaskDataStoreCode, [this](CRecordWriter& w) {
    w.String(m_strName);
    w.String(m_strVal);
    w.Int32(m_lID);
  });
}

// Brings both stored forms of the value into m_strVal: text from version 2 on, a double before
// that. The ID follows from version 3 on; older records get 1.
int CKVBStreamTaskData::iLoad(CStreamBase* stream) {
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
      // Without this check a failed read would turn the initial 0.0 into the text "0".
      if (ok) {
        char text[32];
        // %g keeps six significant digits, so 0.25 becomes "0.25" but 1234567 becomes
        // "1.23457e+06". The longest results, such as "-1.23457e-308", fit well within the 32
        // bytes.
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
    // Also removes a name that was read before the value or ID failed.
    ReInitValues();
    return LoadFailed(stream, kTaskDataLoadCode);
  }
  return 1;
}

int CKVBStreamTaskData::CreateStream() {
  return CreateStreamFile(DbStorage(StorageKind::TaskData));
}

int CKVBStreamTaskData::OpenStream() { return OpenStreamFile(DbStorage(StorageKind::TaskData)); }

int CKVBStreamTaskData::ReInitValues() {
  m_strName.clear();
  m_strVal.clear();
  return CKVBStreamBase::ReInitValues();
}

}  // namespace kovard

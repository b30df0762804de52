// Analysis records of an analysis table.
#include "kovard/kvb_stream_analysis.h"

#include "kovard/error_codes.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "streams/record_codec.h"

namespace kovard {
namespace {

constexpr uint32_t kStoreCode = KVBTableError(kKVBKindAnalysis, kKVBStepStore);
constexpr uint32_t kLoadCode = KVBTableError(kKVBKindAnalysis, kKVBStepLoad);

}  // namespace

CKVBStreamAnalysis::CKVBStreamAnalysis(CKVBase* database, const char* name,
                                       eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {}

const char* CKVBStreamAnalysis::GetAnalysisTypeName(int32_t type) try {
  KOVARD_EDGE;
  switch (type) {
    case kKVBAnalysisTransient: return "TR";
    case kKVBAnalysisDC: return "DC";
    case kKVBAnalysisAC: return "AC";
    default: return nullptr;
  }
} KOVARD_OUT_OF_MEMORY(nullptr)

int CKVBStreamAnalysis::Set(const char* analysisName, int32_t type, const char* baseChannelName) try {
  KOVARD_EDGE;
  m_lID = 1;
  // Codes without a name of their own take the caller's, as type 0 does, so that
  // the channel table is never named after an earlier record.
  const char* builtIn = GetAnalysisTypeName(type);
  m_strAnalysisName = builtIn ? builtIn : (analysisName ? analysisName : "");
  m_strTableName = m_strStreamName + "_" + m_strAnalysisName;
  m_lAnalysisType = type;
  m_strBaseChannelName = baseChannelName ? baseChannelName : "";
  return 1;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamAnalysis::Set(int32_t type, const char* baseChannelName) try {
  KOVARD_EDGE;
  return Set("", type, baseChannelName);
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamAnalysis::Store(int32_t type, const char* baseChannelName) try {
  KOVARD_EDGE;
  Set(type, baseChannelName);
  return Store();
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamAnalysis::Encode(CStreamBase* target) {
  CRecordWriter w(target->GetFile());
  w.String(m_strAnalysisName);
  w.Int32(m_lAnalysisType);
  w.String(m_strTableName);
  w.String(m_strBaseChannelName);
  w.Int32(m_lID);
  if (FAILED(w.Finish())) {
    SetLastKVBError(kStoreCode);
    return 0;
  }
  return 1;
}

int CKVBStreamAnalysis::Store() try {
  KOVARD_EDGE;
  CStreamBase* target = StoreTarget(kStoreCode);
  return target ? Encode(target) : 0;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamAnalysis::StoreDirect() try {
  KOVARD_EDGE;
  CStreamBase* target = StoreDirectTarget();
  return target ? Encode(target) : 0;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamAnalysis::iLoad(CStreamBase* stream) try {
  KOVARD_EDGE;
  if (!AtRecord(stream)) return 0;
  const int32_t version = DbGetVersion();
  bool ok = false;
  {
    CRecordReader r(stream->GetFile());
    ok = r.String(m_strAnalysisName) && r.Int32(m_lAnalysisType) && r.String(m_strTableName) &&
         r.String(m_strBaseChannelName);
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

int CKVBStreamAnalysis::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(DbStorage(StorageKind::Analysis));
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamAnalysis::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(DbStorage(StorageKind::Analysis));
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamAnalysis::ReInitValues() try {
  KOVARD_EDGE;
  m_strAnalysisName.clear();
  m_lAnalysisType = 0;
  m_strTableName.clear();
  m_strBaseChannelName.clear();
  return CKVBStreamBase::ReInitValues();
} KOVARD_OUT_OF_MEMORY(0)

}  // namespace kovard

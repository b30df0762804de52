// Analysis records of an analysis table.
#include "kovard/kvb_stream_analysis.h"

#include "kovard/error_codes.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "streams/record_fields.h"

namespace kovard {
namespace {

constexpr uint32_t kStoreCode = KVBTableError(kKVBKindAnalysis, kKVBStepStore);
constexpr uint32_t kLoadCode = KVBTableError(kKVBKindAnalysis, kKVBStepLoad);

}  // namespace

// AnalysisName, AnalysisType, TableName and BaseChannelName from the first version
// on; the ID from version 3.
template <>
struct KvbRecordLayout<CKVBStreamAnalysis> {
  using R = CKVBStreamAnalysis;
  static constexpr KvbRecordField<R> kFields[] = {
      Field<R>(&R::m_strAnalysisName),
      Field<R>(&R::m_lAnalysisType),
      Field<R>(&R::m_strTableName),
      Field<R>(&R::m_strBaseChannelName),
      IdField<R>(),
  };
};

CKVBStreamAnalysis::CKVBStreamAnalysis(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {}

// Only three codes have a built-in name. The null for the rest is a normal answer, on which Set
// falls back to the caller's name.
const char* CKVBStreamAnalysis::GetAnalysisTypeName(int32_t type) try {
  KOVARD_EDGE;
  switch (type) {
    case kKVBAnalysisTransient: return "TR";
    case kKVBAnalysisDC: return "DC";
    case kKVBAnalysisAC: return "AC";
    default: return nullptr;
  }
}
KOVARD_OUT_OF_MEMORY(nullptr)

int CKVBStreamAnalysis::Set(const char* analysisName, int32_t type,
                            const char* baseChannelName) try {
  KOVARD_EDGE;
  // CKVBStreamBase::Load passes over records whose ID is 0, so a record without this fixed 1 would
  // be skipped on reading.
  m_lID = 1;
  // Codes without a name of their own take the caller's, as type 0 does, so that
  // the channel table is never named after an earlier record.
  const char* builtIn = GetAnalysisTypeName(type);
  m_strAnalysisName = builtIn ? builtIn : (analysisName ? analysisName : "");
  // The table name is built from the name just chosen, so this must follow the line above. On a
  // stream named "A", kKVBAnalysisAC gives "A_AC" whatever name the caller passed, while a code
  // without a built-in name and the caller's "Noise" give "A_Noise".
  m_strTableName = m_strStreamName + "_" + m_strAnalysisName;
  m_lAnalysisType = type;
  m_strBaseChannelName = baseChannelName ? baseChannelName : "";
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamAnalysis::Set(int32_t type, const char* baseChannelName) try {
  KOVARD_EDGE;
  // The empty name counts only for codes without a built-in one; the table name then ends in the
  // underscore, as in "A_".
  return Set("", type, baseChannelName);
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamAnalysis::Store(int32_t type, const char* baseChannelName) try {
  KOVARD_EDGE;
  Set(type, baseChannelName);
  return Store();
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamAnalysis::Encode(CStreamBase* target) {
  return EncodeRecord(*this, target, kStoreCode);
}

uint32_t CKVBStreamAnalysis::StoreErrorCode() const { return kStoreCode; }

int CKVBStreamAnalysis::iLoad(CStreamBase* stream) try {
  KOVARD_EDGE;
  // At the end of the table AtRecord resets values and the result is 0, which ends a caller's
  // reading loop. The version decides whether an ID is expected in the record; without a database
  // it is 4.
  return AtRecord(stream) ? DecodeRecord(*this, stream, DbGetVersion(), kLoadCode) : 0;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamAnalysis::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(DbStorage(StorageKind::Analysis));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamAnalysis::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(DbStorage(StorageKind::Analysis));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamAnalysis::ReInitValues() try {
  KOVARD_EDGE;
  m_strAnalysisName.clear();
  m_lAnalysisType = 0;
  m_strTableName.clear();
  m_strBaseChannelName.clear();
  // The base class resets m_lID, the one value not cleared here.
  return CKVBStreamBase::ReInitValues();
}
KOVARD_OUT_OF_MEMORY(0)

}  // namespace kovard

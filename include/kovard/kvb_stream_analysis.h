#pragma once

#include <cstdint>
#include <string>

#include "kovard/export.h"
#include "kovard/kvb_stream_base.h"
#include "kovard/kvb_types.h"

KOVARD_API_BEGIN
namespace kovard {

// Analysis records: an analysis table in the storage "Analysis", named after its
// run. One record per kind of result of a run (transient, DC, AC or a kind named by
// the caller): its name, type, base channel and the name of its channel table.
//
// Record (version 4): AnalysisName (string), AnalysisType (int32), TableName,
// BaseChannelName (string), ID (int32). Files before version 3 carry no ID (every
// record is live).
class KOVARD_API CKVBStreamAnalysis : public CKVBStreamBase {
 public:
  CKVBStreamAnalysis(CKVBase* database, const char* name, eKVBStreamModeType mode);

  // "TR", "DC", "AC" for the types 1 to 3; null for other codes.
  static const char* GetAnalysisTypeName(int32_t type);

  // Fills the current record: live, the name of the type (analysisName for codes
  // other than 1 to 3), TableName "<stream name>_<analysis name>"; 1.
  int Set(const char* analysisName, int32_t type, const char* baseChannelName);
  int Set(int32_t type, const char* baseChannelName);
  // Set, then Store().
  int Store(int32_t type, const char* baseChannelName);
  using CKVBStreamBase::Store;
  int iLoad(CStreamBase* stream) override;
  int CreateStream() override;
  int OpenStream() override;
  int ReInitValues() override;

  const char* GetAnalysisName() const { return m_strAnalysisName.c_str(); }
  const int32_t& GetAnalysisType() const { return m_lAnalysisType; }
  const char* GetTableName() const { return m_strTableName.c_str(); }
  const char* GetTableNameName() const { return m_strTableName.c_str(); }
  const char* GetBaseChannelName() const { return m_strBaseChannelName.c_str(); }

 private:
  template <class>
  friend struct KvbRecordLayout;
  int Encode(CStreamBase* target) override;
  uint32_t StoreErrorCode() const override;

  std::string m_strAnalysisName;
  int32_t m_lAnalysisType = 0;
  std::string m_strTableName;
  std::string m_strBaseChannelName;
};

}  // namespace kovard
KOVARD_API_END

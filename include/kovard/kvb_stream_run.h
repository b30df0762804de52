#pragma once

#include <cstdint>
#include <string>

#include "kovard/export.h"
#include "kovard/kvb_stream_base.h"

KOVARD_API_BEGIN
namespace kovard {

// Run records: a run table in the storage "Run", named after its experiment. One
// record per simulation run: its number, date and the names of its analysis table
// and experiment-parameter table.
//
// Record (version 4): RunNumber (int32), TableName (string), Date (time), ExpData
// (string), ID (int32). Files of version 0 end after Date (ExpData reads empty);
// files before version 3 carry no ID (every record is live).
//
// Dates are seconds since 1970-01-01 00:00:00 UTC; the file keeps their low 32 bits.
class KOVARD_API CKVBStreamRun : public CKVBStreamBase {
 public:
  CKVBStreamRun(CKVBase* database, const char* name, eKVBStreamModeType mode);

  // Fills the current record: live, TableName "<stream name>_<run>" (run unsigned),
  // ExpData named after typeName, taskName and the run, or empty when typeName is
  // null; 1.
  int Set(const char* typeName, const char* taskName, int32_t runNumber, int64_t date);
  // Set, then Store().
  int Store(const char* typeName, const char* taskName, int32_t runNumber, int64_t date);
  using CKVBStreamBase::Store;
  int iLoad(CStreamBase* stream) override;
  int CreateStream() override;
  int OpenStream() override;
  int ReInitValues() override;

  const int32_t& GetRunNumber() const { return m_lRunNumber; }
  const std::string& GetTableName() const { return m_strTableName; }
  const std::string& GetExpData() const { return m_strExpData; }
  const int64_t& GetDate() const { return m_tDate; }

 private:
  template <class>
  friend struct KvbRecordLayout;
  int Encode(CStreamBase* target) override;
  uint32_t StoreErrorCode() const override;

  int32_t m_lRunNumber = 0;
  std::string m_strTableName;
  int64_t m_tDate = 0;
  std::string m_strExpData;
};

}  // namespace kovard
KOVARD_API_END

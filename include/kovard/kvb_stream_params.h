#pragma once

#include <cstdint>
#include <string>

#include "kovard/export.h"
#include "kovard/kvb_stream_base.h"

KOVARD_API_BEGIN
namespace kovard {

// Experiment parameter records: the table of a run (named by the run record's
// ExpData) in the storage "ExpData". Named numeric values with a type code that
// the writer chooses.
//
// Record (version 4): Name (string), Val (double), Type (int32), ID (int32). Files
// before version 3 carry no ID (every record is live).
//
// A new object holds a live record (ID 1); after ReInitValues the ID is 0 until
// SetID, so a record filled with the setters only is stored as a deleted one.
class KOVARD_API CKVBStreamExpData : public CKVBStreamBase {
 public:
  CKVBStreamExpData(CKVBase* database, const char* name, eKVBStreamModeType mode);

  void SetName(const char* name) { m_strName = name ? name : ""; }
  void SetVal(double val) { m_dVal = val; }
  void SetType(int32_t type) { m_lType = type; }
  const std::string& GetName() const { return m_strName; }
  double GetVal() const { return m_dVal; }
  int32_t GetType() const { return m_lType; }

  int iLoad(CStreamBase* stream) override;
  int CreateStream() override;
  int OpenStream() override;
  int ReInitValues() override;

 private:
  template <class>
  friend struct KvbRecordLayout;
  int Encode(CStreamBase* target) override;
  uint32_t StoreErrorCode() const override;

  std::string m_strName;
  double m_dVal = 0.0;
  int32_t m_lType = 0;
};

// Task data records: the table of an experiment (named by the experiment record's
// TaskData) in the storage "TaskData". Named text values.
//
// Record (version 4): Name (string), Val (string), ID (int32). Files before version
// 2 hold Val as a double, read as text ("%g"); files before version 3 carry no ID.
//
// IDs behave as in CKVBStreamExpData.
class KOVARD_API CKVBStreamTaskData : public CKVBStreamBase {
 public:
  CKVBStreamTaskData(CKVBase* database, const char* name, eKVBStreamModeType mode);

  void SetName(const char* name) { m_strName = name ? name : ""; }
  void SetVal(const char* val) { m_strVal = val ? val : ""; }
  const std::string& GetName() const { return m_strName; }
  const char* GetVal() const { return m_strVal.c_str(); }

  int iLoad(CStreamBase* stream) override;
  int CreateStream() override;
  int OpenStream() override;
  int ReInitValues() override;

 private:
  template <class>
  friend struct KvbRecordLayout;
  int Encode(CStreamBase* target) override;
  uint32_t StoreErrorCode() const override;

  std::string m_strName;
  std::string m_strVal;
};

}  // namespace kovard
KOVARD_API_END

#pragma once

#include <cstdint>
#include <string>

#include "kovard/export.h"
#include "kovard/kvb_stream_base.h"

KOVARD_API_BEGIN
namespace kovard {

// Experiment records: the table "Main" in the storage "Exp". One record per task:
// its type, its name and the names of its run table and task-data table.
//
// Record (version 4): TypeName, TableName (string), Type (int32), TaskName,
// TaskData (string), ID (int32). Files of version 0 end after Type (TaskName reads
// as the TableName, TaskData empty); files before version 3 carry no ID (every
// record is live).
class KOVARD_API CKVBStreamExp : public CKVBStreamBase {
 public:
  CKVBStreamExp(CKVBase* database, const char* name, eKVBStreamModeType mode);

  // The four-letter code of a built-in task type (1 to 9); empty for other codes.
  static const char* GetTaskTypeName(int32_t type);

  // Fills the current record: live, with the type name of the code (typeName for
  // type 0) and the table names derived from it; 1.
  int Set(const char* taskName, const char* typeName, int32_t type);
  int Set(int32_t type, const char* taskName);
  // Set, then Store().
  int Store(const char* taskName, const char* typeName, int32_t type);
  int Store(int32_t type, const char* taskName);
  using CKVBStreamBase::Store;
  int iLoad(CStreamBase* stream) override;
  // Reads the record at the file stream's position; deleted records included.
  int LoadDirect();
  int CreateStream() override;
  int OpenStream() override;
  int ReInitValues() override;

  const std::string& GetTypeName() const { return m_strTypeName; }
  const std::string& GetTableName() const { return m_strTableName; }
  const std::string& GetTaskName() const { return m_strTaskName; }
  const std::string& GetTaskData() const { return m_strTaskData; }
  const int32_t& GetType() const { return m_lType; }

 private:
  template <class>
  friend struct KvbRecordLayout;
  int Encode(CStreamBase* target) override;
  uint32_t StoreErrorCode() const override;

  std::string m_strTypeName;
  std::string m_strTableName;
  int32_t m_lType = 0;
  std::string m_strTaskName;
  std::string m_strTaskData;
};

}  // namespace kovard
KOVARD_API_END

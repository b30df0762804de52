// The walk of the automation reader through a database: task, run, channel table
// (from an analysis selector), channel, and the selector and index-path arguments.
//
// Each step opens the table it reads, copies what later steps need out of the
// current record and closes the table again before it returns, so no step holds a
// stream object that a later open of the same table could replace. A table that
// cannot be opened sets "Error while reading KVB!" and fails the step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kovard/auto_kvb_access.h"
#include "kovard/chanvia.h"
#include "kovard/variant.h"

namespace kovard {

class CKVBase;

struct CTaskEntry {
  std::string name;
  std::string typeName;
  std::string runTable;
  int32_t type = 0;
};

struct CRunEntry {
  int32_t number = 0;
  std::string analysisTable;
};

struct CChannelEntry {
  std::string name;
  std::string dataSetTable;
  int32_t dataType = 0;
  int32_t valueSize = 0;
  // Built from the record's block; null when it carries no readable description.
  std::unique_ptr<CQXChannel> description;
};

// Outcome of one step: found, not there, or failed (the error text is set).
enum class eStep { kFound, kMissing, kFailed };

// How far a walk down to a channel got.
enum class eWalk { kFailed, kNoTask, kNoRun, kNoAnalysis, kNoChannel, kFound };

struct CChannelWalk {
  CTaskEntry task;
  CRunEntry run;
  std::string channelTable;
  CChannelEntry channel;
};

// The task type whose one run is used whatever run is asked for.
inline constexpr int32_t kSingleRunTask = 1;

class CAutoKVBWalk {
 public:
  CAutoKVBWalk(CAutoKVBAccess& owner, CKVBase& db) : m_owner(owner), m_db(db) {}

  // The first task of that name (exact comparison) in the task table "Main".
  eStep FindTask(const std::string& name, CTaskEntry* task);
  // The first record of the task's run table.
  eStep FirstRun(const CTaskEntry& task, CRunEntry* run);
  // For the single-run task type the first run, else the first run numbered number.
  eStep RunByNumber(const CTaskEntry& task, int32_t number, CRunEntry* run);
  // The channel table of the analysis the selector names (VT_I4 or VT_I2 other than
  // -1: the first analysis of that type; anything else: the last analysis); empty
  // when there is no such analysis. false when the analysis table cannot be opened.
  bool ResolveChannelTable(const CRunEntry& run, const VARIANT& analysis, std::string* table);
  // The first channel of that name in the table.
  eStep FindChannel(const std::string& table, const std::string& name, CChannelEntry* channel);

  // Task, run (run null: the first run; else by number), channel table, channel.
  eWalk WalkToChannel(const std::string& task, const int32_t* run, const VARIANT& analysis,
                      const std::string& channel, CChannelWalk* walk);
  // Sets the text of the first missing level of a walk; kNoRun counts as a missing
  // run only when runLevel, else as a missing analysis. kFound empties the text.
  void ReportMissing(eWalk outcome, bool runLevel);

  // The name of the task's experiment parameter table of run.
  static std::string ExpDataTableName(const CTaskEntry& task, int32_t run);

  // A 32-bit or 16-bit integer (also behind one reference); false after setting
  // "Unsupported data format!" for anything else.
  bool IntegerSelector(const VARIANT& selector, int32_t* value);
  // The indices of an array argument (empty for a value that is no array); false
  // after setting the text of what could not be converted.
  bool IndexPath(const VARIANT& index, CUIntArray* path);

  void SetError(uint32_t textId) { m_owner.SetError(textId); }
  CKVBase& Database() { return m_db; }

 private:
  CAutoKVBAccess& m_owner;
  CKVBase& m_db;
};

// The plain 32-bit value of a VT_I4 or VT_I2 selector (also behind one reference to
// a VARIANT or to the integer); false for any other value.
bool SelectorValue(const VARIANT& selector, int32_t* value);

// A one-dimensional array of VARIANTs from lower bound 0 holding items; throws
// std::bad_alloc when the array cannot be made.
VARIANT ArrayOf(const std::vector<VARIANT>& items);

// Closes a table on every way out of a scope; Next loads the following live record.
template <class T>
class CTableReader {
 public:
  explicit CTableReader(T* table) : m_pTable(table) {}
  ~CTableReader() {
    if (m_pTable) m_pTable->Close();
  }
  CTableReader(const CTableReader&) = delete;
  CTableReader& operator=(const CTableReader&) = delete;

  bool IsOpen() const { return m_pTable != nullptr; }
  bool Next() { return m_pTable && m_pTable->Load() != 0; }
  T* operator->() const { return m_pTable; }
  T* Get() const { return m_pTable; }

 private:
  T* m_pTable;
};

}  // namespace kovard

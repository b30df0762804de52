// The walk of the automation reader through a database: task, run, channel table
// (from an analysis selector), channel, and the selector and index-path arguments.
//
// Each step reads the table it needs whole into a AutoKvbTables, copies what
// later steps need out of its records and closes the table again, so no step holds
// a stream object that a later open of the same table could replace. A table that
// cannot be opened sets "Error while reading KVB!" and fails the step; nothing of
// it is kept then.
//
// A walk keeps what it read for itself (for one call), or in the tables it is given:
// the reader keeps those of a handle across calls while the file stays in the state
// they were read in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kovard/auto_kvb_access.h"
#include "kovard/chanvia.h"
#include "kovard/kvbase.h"
#include "kovard/variant.h"

namespace kovard {

class CKVBase;
class CKVBStreamExpData;

struct TaskEntry {
  std::string name;
  std::string typeName;
  std::string runTable;
  int32_t type = 0;
};

struct RunEntry {
  int32_t number = 0;
  std::string analysisTable;
};

struct ChannelEntry {
  std::string name;
  std::string dataSetTable;
  int32_t dataType = 0;
  int32_t valueSize = 0;
  // Built from the record's block; null when it carries no readable description.
  std::shared_ptr<const CQXChannel> description;
};

struct AnalysisEntry {
  int32_t type = 0;
  std::string channelTable;
};

// The records of one channel table, and the sample count of its first channel.
struct ChannelList {
  std::vector<ChannelEntry> entries;
  std::unordered_map<std::string, size_t> byName;  // the first channel of each name
  bool counted = false;
  int32_t samples = -1;  // -1: the first channel's samples cannot be read
};

// What walks read of the tables of one database, each table by its name, while the
// file is in the state state.
struct AutoKvbTables {
  KvbFileState state;
  std::map<std::string, std::vector<TaskEntry>> tasks;  // the task table "Main"
  std::map<std::string, std::vector<RunEntry>> runs;
  std::map<std::string, std::vector<AnalysisEntry>> analyses;
  std::map<std::string, ChannelList> channels;
};

// Outcome of one step: found, not there, or failed (the error text is set).
enum class eStep { kFound, kMissing, kFailed };

// How far a walk down to a channel got.
enum class eWalk { kFailed, kNoTask, kNoRun, kNoAnalysis, kNoChannel, kFound };

struct ChannelWalk {
  TaskEntry task;
  RunEntry run;
  std::string channelTable;
  ChannelEntry channel;
};

// The task type whose one run is used whatever run is asked for.
inline constexpr int32_t kSingleRunTask = 1;

class AutoKvbWalk {
 public:
  // kept: the tables to read from and into (null: the walk's own).
  AutoKvbWalk(CAutoKVBAccess& owner, CKVBase& db, AutoKvbTables* kept = nullptr)
      : m_owner(owner), m_db(db), m_tables(kept ? *kept : m_own) {}
  AutoKvbWalk(const AutoKvbWalk&) = delete;
  AutoKvbWalk& operator=(const AutoKvbWalk&) = delete;

  // A method about one task in the method frame of owner: body(walk, task entry)
  // runs once the task of that name is found. An unknown handle or a task table that
  // cannot be read ends the call with failure; a task that is not there with
  // noTask() after setting "Could not find Task Name!".
  template <class R, class M, class F>
  static R InTask(CAutoKVBAccess& owner, int32_t handle, const std::string& task, R failure,
                  M&& noTask, F&& body);
  // A method about one channel in the method frame of owner: body(walk, walk to the
  // channel) runs once WalkToChannel (the first run) finds it; else the call ends
  // with failure and the text ReportMissing sets.
  template <class R, class F>
  static R AtChannel(CAutoKVBAccess& owner, int32_t handle, const std::string& task,
                     const VARIANT& analysis, const std::string& channel, R failure, F&& body);

  // The first task of that name (exact comparison) in the task table "Main".
  eStep FindTask(const std::string& name, TaskEntry* task);
  // FindTask, setting "Could not find Task Name!" when there is none.
  eStep Task(const std::string& name, TaskEntry* task);
  // The first record of the task's run table.
  eStep FirstRun(const TaskEntry& task, RunEntry* run);
  // For the single-run task type the first run, else the first run numbered number.
  eStep RunByNumber(const TaskEntry& task, int32_t number, RunEntry* run);
  // The channel table of the analysis the selector names (VT_I4 or VT_I2 other than
  // -1: the first analysis of that type; anything else: the last analysis); empty
  // when there is no such analysis. false when the analysis table cannot be opened.
  bool ResolveChannelTable(const RunEntry& run, const VARIANT& analysis, std::string* table);
  // The first channel of that name in the table.
  eStep FindChannel(const std::string& table, const std::string& name, ChannelEntry* channel);
  // The records of a channel table; null when it cannot be opened.
  const ChannelList* Channels(const std::string& table);
  // The number of samples of the first channel of the table (what a run of it holds):
  // kFound with it, kMissing for a table without channels, kFailed when the table
  // cannot be opened ("Error while reading KVB!") or the first channel's samples
  // cannot be ("Could not find channel data!").
  eStep SampleCount(const std::string& table, int32_t* samples);

  // Task, run (run null: the first run; else by number), channel table, channel.
  eWalk WalkToChannel(const std::string& task, const int32_t* run, const VARIANT& analysis,
                      const std::string& channel, ChannelWalk* walk);
  // Sets the text of the first missing level of a walk; kNoRun counts as a missing
  // run only when runLevel, else as a missing analysis. kFound empties the text.
  void ReportMissing(eWalk outcome, bool runLevel);

  // The name of the task's experiment parameter table of run.
  static std::string ExpDataTableName(const TaskEntry& task, int32_t run);
  // The experiment parameter table of the task's first run, opened; null after
  // setting "Error while reading KVB!".
  CKVBStreamExpData* FirstRunParameters(const TaskEntry& task);

  // A 32-bit or 16-bit integer (also behind one reference); false after setting
  // "Unsupported data format!" for anything else.
  bool IntegerSelector(const VARIANT& selector, int32_t* value);
  // The indices of an array argument (empty for a value that is no array); false
  // after setting the text of what could not be converted.
  bool IndexPath(const VARIANT& index, CUIntArray* path);

  void SetError(uint32_t textId) { m_owner.SetError(textId); }
  void ClearError() { m_owner.ClearError(); }
  CKVBase& Database() { return m_db; }

 private:
  const std::vector<TaskEntry>* Tasks();
  const std::vector<RunEntry>* Runs(const std::string& table);
  const std::vector<AnalysisEntry>* Analyses(const std::string& table);

  CAutoKVBAccess& m_owner;
  CKVBase& m_db;
  AutoKvbTables m_own;
  AutoKvbTables& m_tables;
};

// The plain 32-bit value of a VT_I4 or VT_I2 selector (also behind one reference to
// a VARIANT or to the integer); false for any other value.
bool SelectorValue(const VARIANT& selector, int32_t* value);

// A one-dimensional array of VARIANTs from lower bound 0 holding items; throws
// std::bad_alloc when the array cannot be made.
VARIANT ArrayOf(const std::vector<VARIANT>& items);

// Closes a table on every way out of a scope; Next loads the following live record.
template <class T>
class TableReader {
 public:
  explicit TableReader(T* table) : m_pTable(table) {}
  ~TableReader() {
    if (m_pTable) m_pTable->Close();
  }
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;

  bool IsOpen() const { return m_pTable != nullptr; }
  bool Next() { return m_pTable && m_pTable->Load() != 0; }
  T* operator->() const { return m_pTable; }
  T* Get() const { return m_pTable; }

 private:
  T* m_pTable;
};

}  // namespace kovard

// The tree of a results database read into memory: tasks, runs, analyses and
// channels, each table read in full before the level below it is opened. Problems
// met on the way (tables that cannot be opened, records that do not decode) are
// collected, not fatal.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovard {
class CKVBase;
class CQXChannel;
}  // namespace kovard

namespace kovard::kvb {

struct ChannelNode {
  std::string name, unit, info, dataTypeName, table;  // as stored (file code page)
  int32_t dataType = 0;
  int32_t valueSize = 0;  // bytes of one sample
  int32_t entries = -1;   // stored entries of the data set; -1 when it cannot be opened
  std::shared_ptr<const CQXChannel> description;  // arrays, records, enumerations
};

struct AnalysisNode {
  std::string name, table, base;
  int32_t type = 0;
  bool tableOpened = false;
  std::vector<ChannelNode> channels;
  // Samples of the analysis: the stored entries of its first channel.
  int32_t Samples() const { return channels.empty() ? 0 : std::max(channels[0].entries, 0); }
};

struct RunNode {
  int32_t number = 0;
  int64_t date = 0;
  std::string table, expData;
  bool tableOpened = false;
  std::vector<std::pair<std::string, double>> parameters;  // the run's experiment parameters
  std::vector<AnalysisNode> analyses;
};

struct TaskNode {
  std::string name, typeName, table, taskData;
  int32_t type = 0;
  std::vector<std::pair<std::string, std::string>> taskValues;  // the task-data table
  bool tableOpened = false;
  std::vector<RunNode> runs;
};

// Task data that writers leave for readers (texts): what the base channel of a
// sweep holds (its stored name is "t" in every non-AC analysis) and why a recording
// stopped early.
inline constexpr const char* kTaskDataSweep = "sweep";
inline constexpr const char* kTaskDataSweepUnit = "sweep unit";
inline constexpr const char* kTaskDataStatus = "status";

// The task-data value of that name (as stored), or nothing.
std::optional<std::string> TaskValue(const TaskNode& task, const char* name);

struct Tree {
  int32_t version = 0;
  std::vector<TaskNode> tasks;
};

// Read sessions of db while it lives: reads in a row open the file once instead of
// once for every read. Renew begins a new session when the last one ran out (after
// a tenth of a second, or for a writer that waits for the file, which the session
// gave the file up for); the last one ends with the object. Only for runs of reads:
// while a session is on, the file stays held between them.
class ReadSessions {
 public:
  explicit ReadSessions(CKVBase& db);
  ~ReadSessions();
  ReadSessions(const ReadSessions&) = delete;
  ReadSessions& operator=(const ReadSessions&) = delete;
  void Renew();

 private:
  CKVBase& m_db;
};

// Reads the tree of db in read sessions (db has none afterwards). countEntries:
// also open every data set for its entry count.
Tree ReadTree(CKVBase& db, bool countEntries, std::vector<std::string>* problems);

// The streams of a compound file by path ("DataSet/x", "Version"), each read in full,
// with their sizes (storages as "Exp/" with size 0); problems of the file itself go to problems.
// False when the file cannot be opened as a compound file at all.
bool ReadStorageTree(const std::string& path, std::map<std::string, uint64_t>& streams,
                     std::vector<std::string>& problems);

// Text of a date (seconds since 1970, UTC) as "YYYY-MM-DD HH:MM:SS".
std::string DateText(int64_t seconds);

}  // namespace kovard::kvb

// kvb check: the compound file, every table and record, the references of the tree
// and the entry indices of every data set.
#include <cstdio>
#include <cstring>
#include <set>

#include "kovard/kovard.h"
#include "kovard/text.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/progress.h"
#include "tools/kvb/text.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {
namespace {

constexpr const char* kStorages[] = {"Exp",     "Run",     "Analysis", "Channel",
                                     "DataSet", "ExpData", "TaskData"};

class Checker {
 public:
  Checker(CKVBase& db, const std::map<std::string, uint64_t>& streams,
          std::vector<std::string>& problems, bool progress)
      : m_db(db), m_streams(streams), m_problems(problems), m_progress(progress) {
    for (const auto& [name, size] : streams) m_sizes.emplace(KVBTableKey(name), size);
  }

  void Run(const Tree& tree) {
    if (tree.version != 3 && tree.version != 4)
      Add("format version " + std::to_string(tree.version) + " is not 3 or 4");
    Refer("Exp/Main", "the database");
    uint64_t total = 0;
    for (const TaskNode& t : tree.tasks)
      for (const RunNode& r : t.runs)
        for (const AnalysisNode& a : r.analyses) total += a.channels.size();
    Progress progress("check", total, m_progress);
    for (const TaskNode& t : tree.tasks) {
      const std::string task = "task '" + FromFile(t.name) + "'";
      Refer("Run/" + t.table, task);
      if (!t.taskData.empty()) Refer("TaskData/" + t.taskData, task);
      for (const RunNode& r : t.runs) {
        const std::string run = task + " run " + std::to_string(static_cast<uint32_t>(r.number));
        Refer("Analysis/" + r.table, run);
        if (!r.expData.empty()) Refer("ExpData/" + r.expData, run);
        for (const AnalysisNode& a : r.analyses) {
          const std::string analysis = run + " analysis '" + FromFile(a.name) + "'";
          Refer("Channel/" + a.table, analysis);
          if (!a.tableOpened) continue;
          if (a.channels.empty()) {
            Add(analysis + " has no channels");
          } else if (a.channels.front().name != a.base) {
            Add(analysis + ": base channel '" + FromFile(a.base) + "' is not its first channel");
          }
          for (const ChannelNode& c : a.channels) {
            CheckChannel(analysis + " channel '" + FromFile(c.name) + "'", c, a.Samples());
            progress.Step();
          }
        }
      }
    }
    // Tables below a broken part of the tree are left over as a consequence; they
    // are counted, not listed.
    const bool broken = !m_problems.empty();
    size_t unreferenced = 0;
    for (const auto& [name, size] : m_streams) {
      if (name.back() == '/' || name == "Version") continue;
      if (m_referenced.count(KVBTableKey(name))) continue;
      ++unreferenced;
      if (!broken) Add("table '" + FromFile(name) + "' is not referenced");
    }
    if (broken && unreferenced)
      Add(std::to_string(unreferenced) + " more tables are not referenced");
  }

 private:
  void Add(const std::string& text) { m_problems.push_back(text); }

  // Notes a reference to a table (whether it exists the walk has told already); no
  // table may be named by two records, in whatever letter case: the file does not
  // tell such names apart, so the records would share one table.
  void Refer(const std::string& table, const std::string& by) {
    if (!m_referenced.insert(KVBTableKey(table)).second)
      Add(by + " names table '" + FromFile(table) + "' that another record names");
  }

  void CheckChannel(const std::string& what, const ChannelNode& c, int32_t samples) {
    Refer("DataSet/" + c.table, what);
    if (!IsKVBDataType(c.dataType)) {
      Add(what + ": unknown data type " + std::to_string(c.dataType));
      return;
    }
    if (HasKVBDescription(c.dataType) && !c.description) {
      Add(what + ": the description of its values cannot be read");
      return;
    }
    const auto it = m_sizes.find(KVBTableKey("DataSet/" + c.table));
    if (it == m_sizes.end() || c.entries < 0) return;
    CKVBStreamDataSet* set = m_db.OpenStreamDataSet(c.table.c_str(), c.dataType, c.valueSize, 0);
    if (!set) return;
    const int32_t entrySize = set->GetSizeOfEntry();
    if (entrySize <= 4) {
      Add(what + ": data type " + std::to_string(c.dataType) + " has no sample size");
      return;
    }
    const uint64_t size = it->second;
    const auto usize = static_cast<uint64_t>(entrySize);
    if (size % usize != 0) {
      Add(what + ": data set holds " + std::to_string(size) + " bytes, not whole entries of " +
          std::to_string(entrySize));
    }
    const uint64_t entries = size / usize;
    if (entries == 0) return;
    // Room for a partial entry at the end too, so that the table is read at all.
    const uint64_t room = (size + usize - 1) / usize;
    std::vector<unsigned char> bytes(static_cast<size_t>(room * usize));
    if (!m_db.ReadDataSetBlock(bytes.data(), set, 2, static_cast<uint32_t>(room))) {
      Add(what + ": data set cannot be read");
      return;
    }
    if (m_db.GetVersion() < 4) return;  // version 3 entries each name their own sample
    int32_t previous = 0;
    for (uint64_t i = 0; i < entries; ++i) {
      int32_t index = 0;
      std::memcpy(&index, bytes.data() + (i + 1) * usize - 4, 4);
      if (index <= previous) {
        Add(what + ": entry " + std::to_string(i + 1) + " has index " + std::to_string(index) +
            (i == 0 ? ", not 1" : " after " + std::to_string(previous)));
        return;
      }
      if (i == 0 && index != 1) {
        Add(what + ": first entry has index " + std::to_string(index) + ", not 1");
        return;
      }
      previous = index;
    }
    if (previous > samples) {
      Add(what + ": entry index " + std::to_string(previous) + " is beyond the " +
          std::to_string(samples) + " samples of the analysis");
    }
  }

  CKVBase& m_db;
  const std::map<std::string, uint64_t>& m_streams;
  std::vector<std::string>& m_problems;
  bool m_progress;
  // Sizes of the streams and the tables referenced, by the keys the file finds
  // them by.
  std::map<std::u16string, uint64_t> m_sizes;
  std::set<std::u16string> m_referenced;
};

}  // namespace

int RunCheck(const Args& args) {
  if (args.positional.size() != 1) return UsageError("check", "check needs one FILE");
  const std::string& path = args.positional[0];
  if (!IsFile(path)) return 1;
  std::map<std::string, uint64_t> streams;
  std::vector<std::string> problems, warnings;
  bool tailOnly = false;
  const auto problem = FileProblem(path, &tailOnly);
  if (problem && !tailOnly) {
    problems.push_back(*problem);
  } else if (ReadStorageTree(path, streams, problems)) {
    if (!streams.count("Version")) problems.push_back("stream 'Version' is missing");
    for (const char* s : kStorages)
      if (!streams.count(std::string(s) + "/"))
        problems.push_back(std::string("storage '") + s + "' is missing");
    if (problems.empty()) {
      CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
      if (!db) {
        problems.push_back("the database cannot be opened (error " +
                           std::to_string(GetLastKVBError()) + ")");
      } else {
        const Tree tree = ReadTree(*db, true, &problems);
        Checker(*db, streams, problems, !args.Get("quiet")).Run(tree);
        // A sound file may still hold a recording that stopped early.
        for (const TaskNode& t : tree.tasks)
          if (const auto status = TaskValue(t, kTaskDataStatus))
            warnings.push_back("task '" + FromFile(t.name) + "': " + FromFile(*status));
        CloseVorandelDataBase(db);
      }
    }
  }
  // A last sector cut short is damage when the file does not read whole; past a sound
  // last commit it is what a writer stopped in the middle of an append leaves (the next
  // write drops it).
  if (tailOnly && !problems.empty()) {
    problems.assign(1, *problem);
  } else if (tailOnly) {
    warnings.push_back(
        "the file ends in part of a sector, left by a writer that stopped before "
        "its commit; the last commit is whole (" +
        *problem + ")");
  }
  for (const std::string& p : problems) std::printf("%s: %s\n", path.c_str(), p.c_str());
  for (const std::string& w : warnings) std::printf("%s: warning: %s\n", path.c_str(), w.c_str());
  if (problems.empty() && !(args.Get("quiet") && warnings.empty()))
    std::printf("%s: ok%s\n", path.c_str(), warnings.empty() ? "" : " (with warnings)");
  if (!problems.empty()) return 1;
  return !warnings.empty() && args.Get("strict") ? kExitWarnings : 0;
}

}  // namespace kovard::kvb

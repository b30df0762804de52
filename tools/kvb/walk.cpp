/*
 * Builds an in-memory tree of a KVB database by following table names downward: the 'Main' table
 * gives tasks, a task's table its runs, a run's table its analyses, and an analysis's table its
 * channels. Each level is loaded whole into its parent node before the tables it names are opened,
 * all under one read session that is renewed along the way. Damage costs only the branch it is in:
 * a message is added and the walk goes on. A separate walk lists the same kind of file as bare
 * storages and streams, reading each stream to its end to check its size.
 */
#include "tools/kvb/walk.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "kovard/kovard.h"
#include "kovard/last_error.h"
#include "kovard/text.h"
#include "tools/kvb/text.h"

namespace kovard::kvb {
namespace {

// A null list means the caller wants no messages; the walk itself runs the same either way.
void Problem(std::vector<std::string>* problems, const std::string& text) {
  if (problems) problems->push_back(text);
}

// Loads every live record of an open table through take; a record that does not
// decode ends the table and is reported.
template <class T, class F>
void LoadAll(T* table, const std::string& what, std::vector<std::string>* problems, F take) {
  table->SeekToBegin();
  size_t count = 0;
  for (;;) {
    // Load returns false both at the end of the table and on a failure, so only the error code
    // tells them apart. Clearing it before each Load keeps an earlier error from being taken for
    // this table's.
    SetLastKVBError(0);
    if (!table->Load()) break;
    take(*table);
    ++count;
  }
  if (const uint32_t code = GetLastKVBError(); code != 0) {
    // count holds the records already taken, so when two loaded and the next fails, the message
    // names record 3. Those two stay in the tree.
    Problem(problems, what + ": record " + std::to_string(count + 1) +
                          " cannot be decoded (error " + std::to_string(code) + ")");
  }
}

// For messages only: tables are opened with the name as stored, not with this converted text.
std::string Quoted(const std::string& ansi) { return "'" + FromFile(ansi) + "'"; }

// Fills the channels of one analysis. Entry counts come in a second pass, because they need the
// data set of every channel opened, which a caller can spare itself with countEntries false.
void ReadChannels(CKVBase& db, ReadSessions& session, AnalysisNode& a, bool countEntries,
                  std::vector<std::string>* problems) {
  CKVBStreamChannel* table = db.OpenStreamChannel(a.table.c_str(), 0);
  if (!table) {
    Problem(problems, "channel table " + Quoted(a.table) + " is missing");
    return;
  }
  a.tableOpened = true;
  LoadAll(table, "channel table " + Quoted(a.table), problems, [&](CKVBStreamChannel& r) {
    ChannelNode c;
    c.name = r.GetName();
    c.unit = r.GetUnit();
    c.info = r.GetInfo();
    c.dataTypeName = r.GetDataTypeName();
    c.table = r.GetTableName();
    c.dataType = r.GetDataType();
    c.valueSize = r.CalcChannelValSize();
    // The shared_ptr takes over the pointer that GetQXChannelInit returns and deletes it with the
    // last node that holds it.
    if (HasKVBDescription(c.dataType))
      c.description = std::shared_ptr<const CQXChannel>(r.GetQXChannelInit());
    a.channels.push_back(std::move(c));
  });
  if (!countEntries) return;
  for (ChannelNode& c : a.channels) {
    session.Renew();
    CKVBStreamDataSet* set = db.OpenStreamDataSet(c.table.c_str(), c.dataType, c.valueSize, 0);
    if (!set) {
      Problem(problems,
              "data set " + Quoted(c.table) + " of channel " + Quoted(c.name) + " is missing");
      // The channel stays in the tree without a count from its data set, and the remaining
      // channels are still counted.
      continue;
    }
    c.entries = set->GetNumberOfEntries();
  }
}

}  // namespace

ReadSessions::ReadSessions(CKVBase& db) : m_db(db) { m_db.BeginReadSession(); }

ReadSessions::~ReadSessions() { m_db.EndReadSession(); }

// Does nothing while the session is still open, so it is cheap to call before each group of
// tables. If the session has ended meanwhile, a new one begins.
void ReadSessions::Renew() {
  if (!m_db.IsReadSession()) m_db.BeginReadSession();
}

Tree ReadTree(CKVBase& db, bool countEntries, std::vector<std::string>* problems) {
  Tree tree;
  // The file is opened once for many tables instead of once for every table.
  ReadSessions session(db);
  tree.version = db.GetVersion();
  CKVBStreamExp* exp = db.OpenStreamExp("Main", 0);
  if (!exp) {
    Problem(problems, "task table 'Main' is missing");
    // Without 'Main' there is no name to follow, so the tree carries only the version.
    return tree;
  }
  LoadAll(exp, "task table 'Main'", problems, [&](CKVBStreamExp& r) {
    TaskNode t;
    t.name = r.GetTaskName();
    t.typeName = r.GetTypeName();
    t.table = r.GetTableName();
    t.taskData = r.GetTaskData();
    t.type = r.GetType();
    tree.tasks.push_back(std::move(t));
  });
  for (TaskNode& t : tree.tasks) {
    session.Renew();
    // Task data and experiment parameters are optional tables. A single simulation's
    // record names no task-data table; its writer may still keep one under the
    // generated name (what the sweep variable is, why the recording stopped).
    std::string dataTable = t.taskData;
    // The name is generated only for type 1 and only when the record names no table; a stored name
    // is never replaced.
    if (dataTable.empty() && t.type == 1) GenerateTaskDataTableName(dataTable, t.typeName, t.name);
    if (CKVBStreamTaskData* data =
            dataTable.empty() ? nullptr : db.OpenStreamTaskData(dataTable.c_str(), 0)) {
      // Set only once the table has opened, so a generated name without a table behind it never
      // reaches the tree. No problem is reported for a missing one.
      t.taskData = dataTable;
      LoadAll(data, "task-data table " + Quoted(t.taskData), problems,
              [&](CKVBStreamTaskData& r) { t.taskValues.emplace_back(r.GetName(), r.GetVal()); });
    }
    CKVBStreamRun* runs = db.OpenStreamRun(t.table.c_str(), 0);
    if (!runs) {
      Problem(problems,
              "run table " + Quoted(t.table) + " of task " + Quoted(t.name) + " is missing");
      // The task keeps its place in the tree with no runs, so the positions of the tasks after it
      // do not shift.
      continue;
    }
    t.tableOpened = true;
    LoadAll(runs, "run table " + Quoted(t.table), problems, [&](CKVBStreamRun& r) {
      RunNode n;
      n.number = r.GetRunNumber();
      n.date = r.GetDate();
      n.table = r.GetTableName();
      n.expData = r.GetExpData();
      t.runs.push_back(std::move(n));
    });
    for (RunNode& n : t.runs) {
      session.Renew();
      // An empty name and a table that does not open are treated alike: the run has no parameters
      // and no problem is reported.
      if (CKVBStreamExpData* data =
              n.expData.empty() ? nullptr : db.OpenStreamExpData(n.expData.c_str(), 0)) {
        LoadAll(data, "parameter table " + Quoted(n.expData), problems,
                [&](CKVBStreamExpData& r) { n.parameters.emplace_back(r.GetName(), r.GetVal()); });
      }
      CKVBStreamAnalysis* analyses = db.OpenStreamAnalysis(n.table.c_str(), 0);
      if (!analyses) {
        Problem(problems, "analysis table " + Quoted(n.table) + " of task " + Quoted(t.name) +
                              " run " + std::to_string(static_cast<uint32_t>(n.number)) +
                              " is missing");
        continue;
      }
      n.tableOpened = true;
      LoadAll(analyses, "analysis table " + Quoted(n.table), problems, [&](CKVBStreamAnalysis& r) {
        AnalysisNode a;
        a.name = r.GetAnalysisName();
        a.table = r.GetTableName();
        a.base = r.GetBaseChannelName();
        a.type = r.GetAnalysisType();
        n.analyses.push_back(std::move(a));
      });
      for (AnalysisNode& a : n.analyses) {
        session.Renew();
        ReadChannels(db, session, a, countEntries, problems);
      }
    }
  }
  return tree;
}

namespace {

// Adds everything below stg to streams under its full path. Storages get a trailing slash and size
// 0, which tells them apart from empty streams.
void ReadStorage(IStorage* stg, const std::string& prefix, std::map<std::string, uint64_t>& streams,
                 std::vector<std::string>& problems, int depth) {
  std::vector<STATSTG> items;
  if (FAILED(stg->EnumElements(&items))) {
    problems.push_back("storage '" + prefix + "' cannot be listed");
    return;
  }
  for (const STATSTG& it : items) {
    const std::string name = prefix + storage::Utf16ToUtf8(it.name);
    if (it.type == STGTY_STORAGE) {
      ComPtr<IStorage> sub;
      // Bounds the recursion on deeply nested files. The root is listed at depth 0, so nine levels
      // of storages are opened; a tenth is reported as one that cannot be opened.
      if (depth > 8 ||
          FAILED(stg->OpenStorage(it.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, sub.Out()))) {
        problems.push_back("storage '" + name + "' cannot be opened");
        continue;
      }
      streams[name + "/"] = 0;
      ReadStorage(sub.get(), name + "/", streams, problems, depth + 1);
      continue;
    }
    ComPtr<IStream> s;
    if (FAILED(stg->OpenStream(it.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out()))) {
      problems.push_back("stream '" + name + "' cannot be opened");
      continue;
    }
    std::vector<unsigned char> buf(65536);
    uint64_t total = 0;
    for (;;) {
      uint32_t got = 0;
      if (FAILED(s->Read(buf.data(), static_cast<uint32_t>(buf.size()), &got))) {
        problems.push_back("stream '" + name + "' cannot be read at byte " + std::to_string(total));
        break;
      }
      if (got == 0) break;
      total += got;
    }
    // Compares the bytes really read with the size in the directory entry. A read that fails
    // midway is reported twice: once where it stopped and once here as a short stream.
    if (total != it.size) {
      problems.push_back("stream '" + name + "' holds " + std::to_string(total) + " bytes of " +
                         std::to_string(it.size));
    }
    // Records the size the directory states, even when fewer bytes could be read.
    streams[name] = it.size;
  }
}

}  // namespace

// Returns false only when the file cannot be opened as a compound file. True can still come with
// problems, so callers must look at both.
bool ReadStorageTree(const std::string& path, std::map<std::string, uint64_t>& streams,
                     std::vector<std::string>& problems) {
  const std::u16string wide = StgPathName(path);
  ComPtr<IStorage> root;
  const HRESULT hr = StgOpenStorage(wide.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE,
                                    nullptr, 0, root.Out());
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    problems.push_back(std::string("not a readable compound file (") + code + ")");
    return false;
  }
  ReadStorage(root.get(), "", streams, problems, 0);
  return true;
}

// The first entry of that name wins when there are several. An absent name gives nullopt, which
// differs from a value that is empty.
std::optional<std::string> TaskValue(const TaskNode& task, const char* name) {
  for (const auto& [n, value] : task.taskValues)
    if (n == name) return value;
  return std::nullopt;
}

// Takes seconds since 1970 and gives UTC, not local time: 86399 becomes "1970-01-01 23:59:59". A
// value whose year does not fit std::tm gives "?".
std::string DateText(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace kovard::kvb

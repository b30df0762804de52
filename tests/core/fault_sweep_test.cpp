// An I/O error at every step of every database operation: for each operation and
// each kind of call (write, sync with durability on, read, and allocation), the
// operation runs once to count its calls, then once per call with that call
// failing. Each failure must be reported (a failure result and, for I/O, a code of
// the library), the file must open and hold the state of its last commit (as before
// the operation, or as after it), and no copy or half-made file may be left behind.
// Memory running out is tried in a child process per allocation (an exception or a
// signal would end the test program otherwise); the normal run tries a spread of
// the allocations, the run labelled long every one.
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>

#include "failing_allocations.h"
#include "hand_made_tables.h"
#include "kovard/kernova.h"
#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "recording_fixture.h"

namespace kovard::coretest {
namespace {

using State = std::map<std::string, std::string>;

const std::string kPath = "/sweep/db.kvb";

// A channel record in the layout of version 3 (no init block).
std::string ChannelV3(const std::string& name, const std::string& table, int32_t id) {
  return Str(name) + Str("V") + Str("") + Str("real") + I32(1) + Str(table) + I32(id) + I32(0);
}

// Adds a simulation of task type 2 ("MuSi") with its run and the channels "t" and
// "v", five samples each, one entry per sample ("v" repeats its values); false when
// a step fails.
bool AddSimulation(CKVBase& db, const std::string& task, int32_t run) {
  CKVBStreamChannel* table = db.USER_AddAndOpenNewSimulation(2, "", task, 1, run, "t");
  if (!table) return false;
  CKVBStreamDataSet* t = db.USER_AddChannel(table, "t", "s", "", 1);
  CKVBStreamDataSet* v = db.USER_AddChannel(table, "v", "V", "", 1);
  if (!t || !v) return false;
  const double values[] = {0, 0, 0, 1, 1};
  for (int32_t i = 0; i < 5; ++i) {
    if (!t->Store(i, i + 1) || !v->Store(values[i], i + 1)) return false;
  }
  return true;
}

// Two tasks: "filt" with runs 1 and 2, and "amp" with run 1.
void BuildTwoTasks(const std::string& path) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(AddSimulation(*db, "filt", 1));
  ASSERT_TRUE(AddSimulation(*db, "filt", 2));
  ASSERT_TRUE(AddSimulation(*db, "amp", 1));
  CloseVorandelDataBase(db);
}

// The same database as an older writer left it: version 3 and channel records
// without init blocks.
void BuildVersion3(const std::string& path) {
  BuildTwoTasks(path);
  PutStream(path, "Version", I32(3) + std::string(1, '\2'));
  for (const std::string t : {"MuSi_filt_1_TR", "MuSi_filt_2_TR", "MuSi_amp_1_TR"}) {
    PutStream(path, "Channel/" + t, ChannelV3("t", t + "_1", 1) + ChannelV3("v", t + "_2", 2));
  }
}

// A database with free space: a large data set was removed.
void BuildWithFreeSpace(const std::string& path) {
  BuildTwoTasks(path);
  CKVBase* db = OpenVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  CKVBStreamDataSet* big = db->OpenStreamDataSet("MuSi_amp_1_TR_9", 1, 0, 1);
  ASSERT_NE(big, nullptr);
  for (int32_t i = 1; i <= 400; ++i) big->Store(i, i);
  ASSERT_EQ(db->Flush(1), 1);
  ASSERT_EQ(db->DeleteStreamDataSet("MuSi_amp_1_TR_9", 1), 1);
  CloseVorandelDataBase(db);
}

// One operation: how its starting file is made, what is done before the faults are
// armed (opening the database, recording into its buffers), the operation itself,
// and the codes its failures may leave.
struct Operation {
  const char* name;
  std::function<void(const std::string&)> build;  // null: no file before
  std::function<std::unique_ptr<CKVBase>(const std::string&)> prepare;
  std::function<int(std::unique_ptr<CKVBase>&)> run;
  std::set<uint32_t> codes;
  // How a failure may leave the file: as before or as after the operation (Whole:
  // a flush reaches the file with all its tables or none), each table as before or
  // as after (PerTable: an operation of several commits, each of which stays), or,
  // for an operation that changes the bytes but not the content, the bytes as before
  // or as after (Bytes).
  enum Outcome { Whole, PerTable, Bytes } outcome = Whole;
  // The answer to the question of a full disk (a failed write is taken for one).
  int answer = 0;
  // After a failure the database flushes again once the fault is gone: the file must
  // then be exactly as after the operation (nothing lost, nothing twice).
  bool flushAgain = false;
  // For an operation of two commits: builds the file as the first one leaves it,
  // which a failure of the second may leave too (null: none).
  std::function<void(const std::string&)> middle = nullptr;
};

std::unique_ptr<CKVBase> OpenForWriting(const std::string& path) {
  std::unique_ptr<CKVBase> db(OpenVorandelDataBase(path.c_str()));
  EXPECT_NE(db, nullptr);
  if (db) db->SetProgressDialogMode(0);
  return db;
}

// A database with a new simulation pending in its buffers.
std::unique_ptr<CKVBase> WithPendingSimulation(const std::string& path) {
  std::unique_ptr<CKVBase> db = OpenForWriting(path);
  if (db) {
    EXPECT_TRUE(AddSimulation(*db, "new", 1));
  }
  return db;
}

// Codes of a failed write open or commit, and of a full (or failing) medium.
const std::set<uint32_t> kOpenAndWrite = {kKVBErrOpenWFailed, kKVBErrMediumFull};
// ... and of records that could not be read or rewritten in place.
std::set<uint32_t> WithRecords(std::set<uint32_t> codes) {
  for (eKVBTableKind kind : {kKVBKindExp, kKVBKindRun, kKVBKindAnalysis, kKVBKindChannel}) {
    codes.insert(KVBTableError(kind, kKVBStepLoad));
    codes.insert(KVBTableError(kind, kKVBStepStore));
  }
  return codes;
}
const std::set<uint32_t> kDeletion = WithRecords(kOpenAndWrite);
// The conversion also reads and rewrites the version records.
std::set<uint32_t> ConversionCodes() {
  std::set<uint32_t> codes = WithRecords(kOpenAndWrite);
  codes.insert({kKVBErrVersionLoad, kKVBErrVersionStore});
  return codes;
}
// The compression reads samples, and replaces a sample table or stores into it.
const std::set<uint32_t> kCompression = WithRecords(
    {kKVBErrOpenWFailed, kKVBErrMediumFull, KVBTableError(kKVBKindDataSet, kKVBStepNoTable),
     KVBTableError(kKVBKindDataSet, kKVBStepStore),
     KVBTableError(kKVBKindDataSet, kKVBStepReadBlock)});

const Operation kOperations[] = {
    {"Create", nullptr, [](const std::string&) { return std::unique_ptr<CKVBase>(); },
     [](std::unique_ptr<CKVBase>& db) {
       db.reset(CreateVorandelDataBase(kPath.c_str()));
       if (!db) return 0;
       db->SetProgressDialogMode(0);
       if (!AddSimulation(*db, "filt", 1)) return 0;
       return db->Flush(1);
     },
     kOpenAndWrite, Operation::Whole, 0, false,
     // The new database is made whole before the simulation's flush.
     [](const std::string& path) {
       CKVBase* db = CreateVorandelDataBase(path.c_str());
       ASSERT_NE(db, nullptr);
       CloseVorandelDataBase(db);
     }},
    {"Flush", BuildTwoTasks, WithPendingSimulation,
     [](std::unique_ptr<CKVBase>& db) { return db->Flush(1); }, kOpenAndWrite},
    {"FlushRetried", BuildTwoTasks, WithPendingSimulation,
     [](std::unique_ptr<CKVBase>& db) { return db->Flush(1); }, kOpenAndWrite, Operation::Whole, 1,
     true},
    {"DeleteRun", BuildTwoTasks, OpenForWriting,
     [](std::unique_ptr<CKVBase>& db) { return db->DeleteStreamRun("MuSi_filt", 15); }, kDeletion,
     Operation::PerTable},
    {"DeleteAnalysis", BuildTwoTasks, OpenForWriting,
     [](std::unique_ptr<CKVBase>& db) { return db->DeleteStreamAnalysis("MuSi_filt_2", 5); },
     kDeletion},
    {"DeleteChannel", BuildTwoTasks, OpenForWriting,
     [](std::unique_ptr<CKVBase>& db) { return db->DeleteStreamChannel("MuSi_amp_1_TR", 5); },
     kDeletion},
    {"MarkTask", BuildTwoTasks, OpenForWriting,
     [](std::unique_ptr<CKVBase>& db) { return db->DeleteEntryByTableNameExp("MuSi_amp", 8); },
     kDeletion},
    {"Convert", BuildVersion3,
     [](const std::string& path) {
       auto db = std::make_unique<CKVBase>(path.c_str(), KVB_MODE_DB_WRITE);
       db->SetProgressDialogMode(0);
       return db;
     },
     [](std::unique_ptr<CKVBase>& db) { return db->ConvertKVBFrom3(); }, ConversionCodes()},
    {"Compress", BuildTwoTasks, OpenForWriting,
     [](std::unique_ptr<CKVBase>& db) { return db->Compress(); }, kCompression,
     Operation::PerTable},
    {"Defrag", BuildWithFreeSpace, OpenForWriting,
     [](std::unique_ptr<CKVBase>& db) { return db->Defrag(); }, kOpenAndWrite, Operation::Bytes},
};

struct FaultKind {
  const char* name;
  fs::FaultOp op;
  bool durable;
  bool memory = false;  // the k-th allocation fails instead of a call of op
};
const FaultKind kKinds[] = {{"Write", fs::FaultOp::Write, false},
                            {"Sync", fs::FaultOp::Sync, true},
                            {"Read", fs::FaultOp::Read, false},
                            {"Memory", fs::FaultOp::Count, false, true}};

struct Point {
  const Operation* operation;
  const FaultKind* kind;
};
void PrintTo(const Point& p, std::ostream* os) { *os << p.operation->name << p.kind->name; }

std::vector<Point> AllPoints() {
  std::vector<Point> points;
  for (const Operation& o : kOperations) {
    for (const FaultKind& k : kKinds) points.push_back({&o, &k});
  }
  return points;
}

std::string PointName(const ::testing::TestParamInfo<Point>& p) {
  return std::string(p.param.operation->name) + p.param.kind->name;
}

// The elements in which two states differ, for messages.
std::string Differences(const State& a, const State& b) {
  std::string out;
  for (const auto& [name, bytes] : a) {
    const auto it = b.find(name);
    if (it == b.end()) {
      out += " -" + name;
    } else if (it->second != bytes) {
      out += " ~" + name;
    }
  }
  for (const auto& [name, bytes] : b) {
    if (!a.count(name)) out += " +" + name;
  }
  return out;
}

// Every table (and storage) of now is as in before or as in after; a table that was
// not there before may have been made, still empty.
bool EachAsBeforeOrAfter(const State& now, const State& before, const State& after) {
  if (now.count("<unreadable>")) return false;
  std::set<std::string> names;
  for (const State* s : {&now, &before, &after}) {
    for (const auto& e : *s) names.insert(e.first);
  }
  auto same = [](const State& a, const State& b, const std::string& n) {
    const auto i = a.find(n), j = b.find(n);
    if (j == b.end()) return i == a.end() || i->second.empty();
    return i != a.end() && i->second == j->second;
  };
  for (const std::string& n : names) {
    if (!same(now, before, n) && !same(now, after, n)) return false;
  }
  return true;
}

class FaultSweep : public ::testing::TestWithParam<Point> {
 protected:
  void SetUp() override {
    m_durable = GetStorageDurability();
    SetDefaultStorageVfs(&m_mem);
    SetLastKVBError(0);
  }
  void TearDown() override {
    SetDefaultStorageVfs(nullptr);
    SetStorageDurability(m_durable);
  }

  struct Outcome {
    int result = 0;
    uint32_t code = 0;
    int flushedAgain = 0;
    uint64_t calls = 0;    // of the fault's kind, made by the operation
    bool faulted = false;  // the fault was met
    std::string escaped;   // the text of an exception the operation let out
  };

  // One run of the operation on a fresh copy of the starting file, with the k-th
  // call of the kind failing (0: none).
  Outcome RunOnce(uint64_t k) {
    const Point p = GetParam();
    Outcome o;
    for (const std::string& f : m_mem.List()) m_mem.Remove(f);
    if (m_hasStart) m_mem.SetFile(kPath, m_start);
    fs::FaultVfs faults(m_mem);
    SetDefaultStorageVfs(&faults);
    SetStorageDurability(p.kind->durable);
    std::unique_ptr<CKVBase> db = p.operation->prepare(kPath);
    const bool memory = p.kind->memory;
    const uint64_t before = memory ? 0 : faults.Calls(p.kind->op);
    if (memory) {
      failalloc::Start(k);
    } else {
      faults.FailNth(p.kind->op, k, EIO);
    }
    SetLastKVBError(0);
    {
      ScopedKernovaReportHandler answer(
          [&](const KernovaReportInfo&) { return p.operation->answer; });
      if (memory) {
        failalloc::Counting counting;
        try {
          o.result = p.operation->run(db);
        } catch (const std::exception& e) {
          o.escaped = e.what();
        }
      } else {
        o.result = p.operation->run(db);
      }
    }
    o.code = GetLastKVBError();
    o.calls = memory ? failalloc::Counted() : faults.Calls(p.kind->op) - before;
    o.faulted = memory ? failalloc::Failed() : o.calls >= k;
    if (memory) failalloc::Start(0);
    faults.Heal();
    if (!o.result && p.operation->flushAgain && db) o.flushedAgain = db->Flush(1);
    db.reset();  // gives the object up without flushing what it still holds
    SetDefaultStorageVfs(&m_mem);
    SetStorageDurability(false);
    return o;
  }

  // The file's content; the times in run records (the second a simulation was added)
  // are left out, as each run of the operation records its own.
  State Now() {
    State state = m_mem.Exists(kPath) ? Contents(kPath) : State{};
    for (auto& [name, bytes] : state) {
      if (name.rfind("Run/", 0) == 0) ZeroRunTimes(&bytes);
    }
    return state;
  }
  std::vector<uint8_t> Bytes() {
    std::vector<uint8_t> bytes;
    m_mem.GetFile(kPath, &bytes);
    return bytes;
  }

  fs::MemVfs m_mem;
  std::vector<uint8_t> m_start;
  bool m_hasStart = false;
  bool m_durable = false;
};

TEST_P(FaultSweep, EveryFailingCallIsReportedAndLeavesTheLastCommit) {
  const Point p = GetParam();
  const Operation& op = *p.operation;
  if (op.build) {
    SetStorageDurability(false);
    op.build(kPath);
    ASSERT_TRUE(m_mem.GetFile(kPath, &m_start));
    m_hasStart = true;
  }
  const State before = Now();
  const Outcome clean = RunOnce(0);
  ASSERT_NE(clean.result, 0) << "the operation fails without faults (code " << clean.code << ")";
  const State after = Now();
  const std::vector<uint8_t> afterBytes = Bytes();
  State middle = before;
  if (op.middle) {
    for (const std::string& f : m_mem.List()) m_mem.Remove(f);
    if (m_hasStart) m_mem.SetFile(kPath, m_start);
    SetStorageDurability(false);
    op.middle(kPath);
    middle = Now();
  }
  const bool bytesOnly = op.outcome == Operation::Bytes;
  ASSERT_TRUE(bytesOnly ? afterBytes != m_start : after != before);
  ASSERT_GT(clean.calls, 0u);
  RecordProperty("fault_points", std::to_string(clean.calls));
  // What is wrong after the run with fault k: empty when all is well.
  auto check = [&](uint64_t k) -> std::string {
    const Outcome o = RunOnce(k);
    if (!o.escaped.empty()) return "an exception escaped: " + o.escaped;
    if (!o.faulted) return p.kind->memory ? "" : "the operation took another way";
    std::string wrong;
    const State now = Now();
    const std::vector<uint8_t> bytes = Bytes();
    if (m_mem.List() !=
        (m_mem.Exists(kPath) ? std::vector<std::string>{kPath} : std::vector<std::string>{}))
      wrong += "a file was left behind; ";
    const bool asAfter = now == after && (!bytesOnly || bytes == afterBytes);
    const bool asBefore = now == before && (!bytesOnly || bytes == m_start);
    if (o.result) {
      if (!asAfter)
        wrong += "success reported, but the file differs from the one after the operation in" +
                 Differences(after, now);
      return wrong;
    }
    // Memory running out has no code of its own here.
    if (!p.kind->memory && !op.codes.count(o.code))
      wrong += "failure with code " + std::to_string(o.code) + "; ";
    if (op.flushAgain) {
      if (o.flushedAgain != 1) wrong += "the second flush failed; ";
      if (!asAfter)
        wrong += "flushed again, the file differs from the one after the operation in" +
                 Differences(after, now);
    } else {
      const bool perTable =
          op.outcome == Operation::PerTable && EachAsBeforeOrAfter(now, before, after);
      const bool asMiddle = op.middle && now == middle;
      if (!(asBefore || asAfter || asMiddle || perTable))
        wrong += "failure, and the file is neither as before (differs in" +
                 Differences(before, now) + ") nor as after (differs in" + Differences(after, now) +
                 ")";
    }
    return wrong;
  };
  // The allocations tried: all of them in the long run, else the first ones and a
  // spread of the rest.
  const char* every = std::getenv("KOVARD_TEST_EVERY_POINT");
  const bool all = !p.kind->memory || (every != nullptr && *every == '1');
  const uint64_t stride = all ? 1 : std::max<uint64_t>(1, clean.calls / 20);
  // KOVARD_TEST_POINT=k runs allocation k alone, in this process (for a debugger).
  if (const char* one = std::getenv("KOVARD_TEST_POINT"); one && *one && p.kind->memory) {
    EXPECT_EQ(check(std::strtoull(one, nullptr, 10)), "");
    return;
  }
  uint64_t signals = 0;
  for (uint64_t k = 1; k <= clean.calls; k += (k <= 10 ? 1 : stride)) {
    SCOPED_TRACE(std::string(p.kind->name) + " " + std::to_string(k) + " of " +
                 std::to_string(clean.calls));
    if (!p.kind->memory) {
      EXPECT_EQ(check(k), "");
      continue;
    }
    const failalloc::ChildEnd end = failalloc::RunInChild([&] { return check(k); });
    if (end.signal != 0) ++signals;
    EXPECT_EQ(end.signal, 0) << "ended by a signal";
    EXPECT_EQ(end.message, "");
  }
  EXPECT_EQ(signals, 0u);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep, ::testing::ValuesIn(AllPoints()), PointName);

}  // namespace
}  // namespace kovard::coretest

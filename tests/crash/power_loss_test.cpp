// A recording cut off at each write of its flushes, in memory: the process dies at
// that write (every write before it survives), or the machine loses power there
// (writes not yet synced are dropped or torn). What the file then holds is checked
// as the kill campaign checks a killed recording. In the variants with readers, each
// flush finds readers that opened at the two flushes before it: they still read
// their snapshot whole while the recording goes on.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>

#include "crash/crash_plan.h"
#include "kovard/com_database.h"
#include "kovard/entry.h"
#include "kovard/kernova.h"
#include "kovard/storage.h"
#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "platform/storage/storage_kit.h"

namespace kovard::crash {
namespace {

const std::string kDir = "/crash";
const std::string kFile = kDir + "/rec.kvb";

// Two tasks with two runs each (the second run of a task replaces the task's record
// in the table of tasks); the first tran run flushes once on the way (its real
// samples pass the data set's limit) and once at its end, the second only at its end.
std::vector<RunPlan> SmallPlan() {
  std::vector<RunPlan> plan = MakePlan(2, 3, 9000);
  plan[3].steps = 300;
  return plan;
}

struct Outcome {
  uint64_t writes = 0;  // writes the recording made (up to the crash)
  size_t g = SIZE_MAX;  // last report before the crash
  int32_t committed = 0;
  Found found;                         // the file after the crash
  std::vector<std::string> prefix;     // problems of the prefix check
  Found resumed;                       // the file after a recording resumed on it
  std::vector<std::string> snapshots;  // readers that did not read their snapshot
};

// A reader opened at a flush, with what it read then.
struct HeldSnapshot {
  ComPtr<IStorage> root;
  testkit::Node tree;
};

// Records the plan on a fresh in-memory file system that crashes at write crashAt
// (0: never) and then loses what mode says; then checks the file, records the run
// that follows the plan on it and checks it again.
Outcome RecordAndCrash(uint64_t crashAt, fs::CrashMode mode, bool durable, uint64_t seed,
                       bool readers = false) {
  const std::vector<RunPlan> plan = SmallPlan();
  std::vector<RunPlan> resumed = plan;
  resumed.push_back(ResumeRun());
  auto make = [] { return std::make_unique<CCom_Database>(); };
  fs::MemVfs mem;
  fs::FaultVfs faults(mem);
  faults.CrashAtWrite(crashAt);
  Outcome out;
  ScopedKernovaReportHandler quiet([](const KernovaReportInfo&) { return 0; });
  SetStorageDurability(durable);
  SetDefaultStorageVfs(&faults);
  std::vector<HeldSnapshot> held;
  StgOptions direct;
  direct.vfs = &mem;  // readers of another process: the crash is the writer's
  Record(plan, 0, kDir, "rec", make, [&](size_t g, int32_t committed) {
    // A process that died at the crash reports nothing after it.
    if (faults.Crashed()) return;
    out.g = g;
    out.committed = committed;
    if (!readers) return;
    for (const HeldSnapshot& h : held) {
      testkit::Node now;
      std::string where;
      const HRESULT hr = testkit::ReadTree(h.root.get(), &now, &where);
      if (FAILED(hr)) out.snapshots.push_back("a held snapshot fails at " + where);
      else if (now != h.tree)
        out.snapshots.push_back("a held snapshot changed: " + testkit::Diff(h.tree, now));
    }
    if (held.size() == 2) held.erase(held.begin());
    HeldSnapshot h;
    std::string where;
    if (FAILED(StgOpenStorageEx(testkit::U(kFile).c_str(), STGM_READ | STGM_SHARE_DENY_WRITE,
                                direct, h.root.Out())) ||
        FAILED(testkit::ReadTree(h.root.get(), &h.tree, &where))) {
      out.snapshots.push_back("a reader does not open at a flush");
      return;
    }
    held.push_back(std::move(h));
  });
  held.clear();
  out.writes = faults.Calls(fs::FaultOp::Write);
  mem.Crash(mode, seed);
  SetDefaultStorageVfs(&mem);
  out.found = Inspect(kFile, plan);
  out.prefix = CheckPrefix(out.found, plan, out.g, out.committed);
  Record(resumed, plan.size(), kDir, "rec", make, [](size_t, int32_t) {});
  out.resumed = Inspect(kFile, resumed);
  SetDefaultStorageVfs(nullptr);
  SetStorageDurability(false);
  return out;
}

// Writes that making a new database takes.
uint64_t CreationWrites(bool durable) {
  fs::MemVfs mem;
  fs::FaultVfs faults(mem);
  SetStorageDurability(durable);
  SetDefaultStorageVfs(&faults);
  CKVBase* db = CreateVorandelDataBase(kFile.c_str());
  const uint64_t writes = faults.Calls(fs::FaultOp::Write);
  CloseVorandelDataBase(db);
  SetDefaultStorageVfs(nullptr);
  SetStorageDurability(false);
  return writes;
}

std::string Describe(const Outcome& o) {
  std::string text = "last report: run " + std::to_string(o.g) + " committed " +
                     std::to_string(o.committed) + "; found";
  for (int32_t n : o.found.steps) text += " " + std::to_string(n);
  for (const std::string& p : o.found.problems) text += "\n  " + p;
  for (const std::string& p : o.prefix) text += "\n  " + p;
  text += "\nafter resuming:";
  for (int32_t n : o.resumed.steps) text += " " + std::to_string(n);
  for (const std::string& p : o.resumed.problems) text += "\n  " + p;
  for (const std::string& p : o.snapshots) text += "\n  reader: " + p;
  return text;
}

// The recording resumed on what the crash left keeps every run it found and adds
// its own.
bool ResumedWell(const Outcome& o) {
  if (!o.resumed.problems.empty() || o.resumed.steps.back() != ResumeRun().steps) return false;
  for (size_t g = 0; g < o.found.steps.size(); ++g)
    if (o.resumed.steps[g] != o.found.steps[g]) return false;
  return true;
}

struct CrashCase {
  const char* label;
  fs::CrashMode mode;
  bool durable;
  bool readers;
  friend void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.label; }
};

class CrashAtEveryWrite : public ::testing::TestWithParam<CrashCase> {};

// Whatever write the recording dies at, the file opens, holds a prefix of the
// runs with each of its flushes whole, and keeps everything reported committed; a
// recording resumed on it adds its run and changes nothing else. The one exception
// is a crash while the database itself is being made, before anything was
// recorded: that file may not open (or lack its version record) until the resumed
// recording makes it anew.
TEST_P(CrashAtEveryWrite, LeavesTheLastCompletedFlush) {
  const CrashCase c = GetParam();
  const Outcome whole = RecordAndCrash(0, c.mode, c.durable, 0, c.readers);
  ASSERT_TRUE(whole.found.problems.empty() && whole.prefix.empty() && ResumedWell(whole) &&
              whole.snapshots.empty())
      << Describe(whole);
  ASSERT_EQ(whole.found.steps.back(), SmallPlan().back().steps);
  const uint64_t creation = CreationWrites(c.durable);
  ASSERT_GT(whole.writes, creation);
  int duringCreation = 0;
  for (uint64_t k = 1; k <= whole.writes; ++k) {
    const Outcome o = RecordAndCrash(k, c.mode, c.durable, k, c.readers);
    EXPECT_EQ(o.snapshots, std::vector<std::string>{}) << "crash at write " << k;
    const bool clean = o.found.opened && o.found.problems.empty() && o.prefix.empty();
    if (!clean && k <= creation && o.g == SIZE_MAX) {
      ++duringCreation;
    } else {
      EXPECT_TRUE(clean) << "crash at write " << k << " of " << whole.writes << ": " << Describe(o);
    }
    EXPECT_TRUE(ResumedWell(o)) << "crash at write " << k << " of " << whole.writes << ": "
                                << Describe(o);
  }
  RecordProperty("writes", static_cast<int>(whole.writes));
  RecordProperty("crashes_during_creation_not_opening", duringCreation);
  std::printf(
      "%llu writes; %d crashes while the database was being made left a file that does not open\n",
      static_cast<unsigned long long>(whole.writes), duringCreation);
}

INSTANTIATE_TEST_SUITE_P(
    Recording, CrashAtEveryWrite,
    ::testing::Values(CrashCase{"Killed", fs::CrashMode::KeepAll, false, false},
                      CrashCase{"PowerLossDurable", fs::CrashMode::TearUnsynced, true, false},
                      CrashCase{"KilledWithReaders", fs::CrashMode::KeepAll, false, true},
                      CrashCase{"PowerLossDurableWithReaders", fs::CrashMode::TearUnsynced, true,
                                true}),
    [](const auto& p) { return std::string(p.param.label); });

// Without durability nothing is synced, so a power loss may take any part of what
// was written: the file need not open, and what was committed may be gone. What
// holds is that the damage shows: a file that reads without a problem holds a
// prefix of the runs with each flush whole, never a wrong or partial sample.
TEST(PowerLossNotDurable, DamageIsNeverSilent) {
  const Outcome whole = RecordAndCrash(0, fs::CrashMode::KeepAll, false, 0);
  int opened = 0, sound = 0, keptCommitted = 0;
  const int points = 60;
  for (int i = 1; i <= points; ++i) {
    const uint64_t k = whole.writes * static_cast<uint64_t>(i) / points;
    const Outcome o = RecordAndCrash(k, fs::CrashMode::TearUnsynced, false, k);
    opened += o.found.opened ? 1 : 0;
    if (!o.found.problems.empty()) continue;
    ++sound;
    keptCommitted += o.prefix.empty() ? 1 : 0;
    EXPECT_EQ(CheckPrefix(o.found, SmallPlan(), SIZE_MAX, 0), std::vector<std::string>{})
        << "power loss at write " << k << ": " << Describe(o);
  }
  std::printf(
      "without durability: %d power losses, %d files open, %d read without a problem, "
      "%d of them with everything committed\n",
      points, opened, sound, keptCommitted);
}

}  // namespace
}  // namespace kovard::crash

// A recording whose flush meets one failing write: the flush fails, the recording
// goes on, and when the recording reports every step committed the file must hold
// the whole recording (a failed flush commits nothing of itself, and a later flush
// writes all of it once). Disabled: 10 of the 195 write points still fail, all in
// the replacement of a task record when a simulation is added
// (CKVBase::iReplaceExpRecord): when marking the old record fails, the new record is
// stored without the old one marked, and when the commit of the replacement fails,
// the new record is pending again while the mark is not in the file; either way the
// task is in the file twice. Enable it with that fix.
#include <gtest/gtest.h>

#include <string>

#include "core/kvb_retry.h"
#include "crash/crash_plan.h"
#include "kovard/com_database.h"
#include "kovard/entry.h"
#include "kovard/error_codes.h"
#include "kovard/kernova.h"
#include "kovard/kvb_streams.h"
#include "kovard/last_error.h"
#include "kovard/storage.h"
#include "module/last_error.h"
#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"

namespace kovard::crash {
namespace {

std::vector<RunPlan> Plan() {
  std::vector<RunPlan> plan = MakePlan(2, 3, 9000);
  plan[3].steps = 300;
  return plan;
}

// The recording with write k failing (0: none); whether every run reported all its
// steps committed, the writes it made and what the file holds at the end.
Found RecordWithFailedWrite(uint64_t k, bool* recorded, uint64_t* writes) {
  const std::vector<RunPlan> plan = Plan();
  fs::MemVfs mem;
  fs::FaultVfs faults(mem);
  faults.FailNth(fs::FaultOp::Write, k);
  ScopedKernovaReportHandler quiet([](const KernovaReportInfo&) { return 0; });
  SetDefaultStorageVfs(&faults);
  *recorded = Record(
      plan, 0, "/err", "rec", [] { return std::make_unique<CCom_Database>(); },
      [](size_t, int32_t) {});
  if (writes) *writes = faults.Calls(fs::FaultOp::Write);
  SetDefaultStorageVfs(&mem);
  Found found = Inspect("/err/rec.kvb", plan);
  SetDefaultStorageVfs(nullptr);
  return found;
}

// A recording that reports every step committed holds every step.
TEST(WriteError, ALaterFlushWritesTheWholeRecording) {
  uint64_t writes = 0;
  bool recorded = false;
  const Found whole = RecordWithFailedWrite(0, &recorded, &writes);
  ASSERT_TRUE(recorded && whole.problems.empty());
  const std::vector<RunPlan> plan = Plan();
  for (uint64_t k = 1; k <= writes; ++k) {
    const Found f = RecordWithFailedWrite(k, &recorded, nullptr);
    if (!recorded) continue;  // the failure was reported
    std::string text;
    for (size_t g = 0; g < plan.size(); ++g) {
      if (f.steps[g] != plan[g].steps)
        text += " run " + std::to_string(g) + " holds " + std::to_string(f.steps[g]) + " steps;";
    }
    for (const std::string& p : f.problems) text += " " + p + ";";
    EXPECT_EQ(text, "") << "write " << k << " of " << writes << " failed";
  }
}

// Creating a database over an existing one, with write k failing or the process
// dying at write k: unless the creation succeeds, the old database stays byte for
// byte; a failure leaves no other file, a kill at most the new one under its
// creation name. Without a database before, nothing but that may be left.
TEST(Creation, AFailedOrKilledCreationLeavesTheOldDatabase) {
  const std::string path = "/c/rec.kvb";
  for (const bool existed : {true, false}) {
    fs::MemVfs mem;
    SetDefaultStorageVfs(&mem);
    std::vector<uint8_t> old;
    if (existed) {
      CKVBase* db = CreateVorandelDataBase(path.c_str());
      ASSERT_NE(db, nullptr);
      CKVBStreamExp* exp = db->OpenStreamExp("Main", 0);
      ASSERT_NE(exp, nullptr);
      exp->Set("old", "MuSi", 2);
      exp->Store();
      CloseVorandelDataBase(db);
      ASSERT_TRUE(mem.GetFile(path, &old));
    }
    fs::FaultVfs faults(mem);
    SetDefaultStorageVfs(&faults);
    CKVBase* clean = CreateVorandelDataBase(path.c_str());
    ASSERT_NE(clean, nullptr);
    CloseVorandelDataBase(clean);
    const uint64_t writes = faults.Calls(fs::FaultOp::Write);
    ASSERT_GT(writes, 0u);
    for (uint64_t k = 1; k <= writes; ++k) {
      for (const bool kill : {false, true}) {
        SCOPED_TRACE((kill ? "killed at write " : "write ") + std::to_string(k) + " of " +
                     std::to_string(writes) + (existed ? ", over a database" : ""));
        for (const std::string& f : mem.List()) mem.Remove(f);
        if (existed) mem.SetFile(path, old);
        faults.ResetCounters();
        if (kill) faults.CrashAtWrite(k);
        else faults.FailNth(fs::FaultOp::Write, k);
        CKVBase* db = CreateVorandelDataBase(path.c_str());
        const bool made = db != nullptr;
        if (db) db->SetProgressDialogMode(0);
        delete db;  // nothing pending
        faults.Heal();
        std::vector<uint8_t> now;
        const bool there = mem.GetFile(path, &now);
        std::vector<std::string> others;
        for (const std::string& f : mem.List()) {
          if (f != path) others.push_back(f);
        }
        if (made) {
          CKVBase* check = OpenVorandelDataBase(path.c_str());
          EXPECT_NE(check, nullptr) << "the new database does not open";
          delete check;
        } else if (existed) {
          EXPECT_TRUE(there && now == old) << "the old database changed";
        } else {
          EXPECT_FALSE(there) << "a half-made database was left";
        }
        if (!kill) {
          EXPECT_TRUE(others.empty()) << "left behind: " << others.front();
        } else {
          for (const std::string& f : others)
            EXPECT_EQ(f.rfind(path + ".creating-", 0), 0u) << "left behind: " << f;
        }
      }
    }
    SetDefaultStorageVfs(nullptr);
  }
}

// A database that another writer holds is not replaced: the creation is refused as
// an open for writing is.
TEST(Creation, ADatabaseOpenForWritingIsNotReplaced) {
  const KvbSleepHook previous = SetKVBRetrySleepHook([](uint32_t) {});
  fs::MemVfs mem;
  SetDefaultStorageVfs(&mem);
  const std::string path = "/c/rec.kvb";
  CKVBase* writer = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(writer, nullptr);
  std::vector<uint8_t> before;
  ASSERT_TRUE(mem.GetFile(path, &before));
  ASSERT_EQ(LockVorandelDataBase(writer), 1);
  SetLastKVBError(0);
  CKVBase* other = CreateVorandelDataBase(path.c_str());
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(GetLastKVBError(), kKVBErrOpenWLocked);
  delete other;
  std::vector<uint8_t> now;
  EXPECT_TRUE(mem.GetFile(path, &now) && now == before);
  EXPECT_EQ(mem.List(), std::vector<std::string>{path});
  UnlockVorandelDataBase(writer);
  CloseVorandelDataBase(writer);
  SetDefaultStorageVfs(nullptr);
  SetKVBRetrySleepHook(previous);
}

}  // namespace
}  // namespace kovard::crash

// A database given an environment of its own takes its file system, clock, sleep
// and settings from it and from nothing else: a whole life (create, record, flush,
// read, block reads, compression, defragmentation, busy retries, read sessions) on
// an in-memory file system reaches no real file and never waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/kvb_retry.h"
#include "core_fixture.h"
#include "kovard/entry.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/last_error.h"
#include "kovard/storage.h"
#include "platform/env/env.h"
#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"

namespace kovard {
namespace {

// A file system that refuses everything and counts what reached it.
class Tripwire final : public fs::Vfs {
 public:
  std::atomic<int> calls{0};
  fs::Err Open(const std::string&, unsigned, std::unique_ptr<fs::File>*) override { return Hit(); }
  fs::Err Remove(const std::string&) override { return Hit(); }
  fs::Err Rename(const std::string&, const std::string&) override { return Hit(); }
  bool Exists(const std::string&) override { return Hit() == 0; }
  fs::Err SyncDirectory(const std::string&) override { return Hit(); }
  fs::Err MakeTempPath(const std::string&, std::string*) override { return Hit(); }
  fs::Err Stat(const std::string&, fs::PathInfo*) override { return Hit(); }
  fs::Err SetPermissions(const std::string&, uint32_t) override { return Hit(); }
  fs::Err CreateDirectory(const std::string&) override { return Hit(); }
  fs::Err RealPath(const std::string&, std::string*) override { return Hit(); }
  fs::Err MountPoint(const std::string&, std::string*) override { return Hit(); }
  fs::Err AvailableBytes(const std::string&, uint64_t*) override { return Hit(); }

 private:
  fs::Err Hit() {
    ++calls;
    return EACCES;
  }
};

// Files in memory (seen through a fault-injecting layer that counts the calls), a
// clock that moves only when the database sleeps, and a fixed free space.
class TestEnv final : public Env {
 public:
  TestEnv() : faults(mem) {}
  fs::Vfs& Files() override { return faults; }
  void Sleep(uint32_t ms) override {
    sleeps.push_back(ms);
    now += int64_t{ms} * 1000000;
  }
  int64_t MonotonicNanos() override { return now; }
  bool AvailableBytes(const std::string&, uint64_t* bytes) override {
    *bytes = 7777;
    return true;
  }
  fs::MemVfs mem;
  fs::FaultVfs faults;
  int64_t now = 0;
  std::vector<uint32_t> sleeps;
};

// The process's own environment refuses every file and counts every sleep while a
// test runs.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDefaultStorageVfs(&tripwire_);
    previousSleep_ = SetKVBRetrySleepHook(&CountSleep);
    ProcessSleeps() = 0;
  }
  void TearDown() override {
    SetDefaultStorageVfs(nullptr);
    SetKVBRetrySleepHook(previousSleep_);
    EXPECT_EQ(tripwire_.calls.load(), 0) << "the process's file system was used";
    EXPECT_EQ(ProcessSleeps(), 0) << "the process's sleep was used";
  }
  static int& ProcessSleeps() {
    static int n = 0;
    return n;
  }
  static void CountSleep(uint32_t) { ++ProcessSleeps(); }

  Tripwire tripwire_;
  KvbSleepHook previousSleep_ = nullptr;
};

constexpr int32_t kSamples = 40000;

// A simulation of task type 2 with channels "t" and "v" of kSamples samples; "v"
// changes every 4th step.
void Record(CKVBase& db, const std::string& task) {
  CKVBStreamChannel* table = db.USER_AddAndOpenNewSimulation(2, "", task, 1, 1, "t");
  ASSERT_NE(table, nullptr);
  CKVBStreamDataSet* t = db.USER_AddChannel(table, "t", "s", "", 1);
  CKVBStreamDataSet* v = db.USER_AddChannel(table, "v", "V", "", 1);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(v, nullptr);
  for (int32_t i = 0; i < kSamples; ++i) {
    t->Store(i, i + 1);
    v->Store(i / 4, i + 1);
  }
}

// The tasks of the experiment table, in file order.
std::vector<std::string> Tasks(CKVBase& db) {
  std::vector<std::string> out;
  if (CKVBStreamExp* exp = db.OpenStreamExp("Main", 0)) {
    exp->SeekToBegin();
    while (exp->Load()) out.push_back(exp->GetTableName());
  }
  return out;
}

// The samples of channel ("_1" t, "_2" v) of task's analysis, read as one block.
std::vector<double> Block(CKVBase& db, const std::string& task, const char* channel) {
  std::vector<double> out(kSamples, -1);
  const std::string table = "MuSi_" + task + "_1_TR" + channel;
  CKVBStreamDataSet* set = db.OpenStreamDataSet(table.c_str(), 1, 0, 0);
  if (!set || !db.ReadDataSetBlock(out.data(), set, 3, kSamples)) return {};
  return out;
}

TEST_F(EnvironmentTest, ADatabaseLivesInItsOwnEnvironmentOnly) {
  // Two environments hold a database under the same name, each its own.
  TestEnv a, b;
  const char* path = "/results/run.kvb";
  for (auto [env, task] : {std::pair{&a, "filt"}, std::pair{&b, "amp"}}) {
    CKVBase* db = CreateVorandelDataBaseIn(path, env);
    ASSERT_NE(db, nullptr) << GetLastKVBError();
    db->SetProgressDialogMode(0);
    Record(*db, task);
    ASSERT_EQ(db->Flush(1), 1);
    CloseVorandelDataBase(db);
  }
  std::vector<double> t(kSamples), v(kSamples);
  for (int32_t i = 0; i < kSamples; ++i) {
    t[static_cast<size_t>(i)] = i;
    v[static_cast<size_t>(i)] = i / 4;
  }
  for (auto [env, task] : {std::pair{&a, "filt"}, std::pair{&b, "amp"}}) {
    SCOPED_TRACE(task);
    CKVBase* reader = OpenVorandelDataBaseROIn(path, env);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->GetVersion(), 4);
    EXPECT_EQ(Tasks(*reader), std::vector<std::string>{std::string("MuSi_") + task});
    EXPECT_EQ(Block(*reader, task, "_1"), t);
    EXPECT_EQ(Block(*reader, task, "_2"), v);
    CloseVorandelDataBase(reader);
  }

  // Maintenance works in the same environment: compression, and the copy that a
  // defragmentation makes and puts in place of the file with the file's rights.
  CKVBase* writer = OpenVorandelDataBaseIn(path, &a);
  ASSERT_NE(writer, nullptr);
  writer->SetProgressDialogMode(0);
  EXPECT_EQ(writer->Compress(), 1);
  ASSERT_EQ(a.mem.SetPermissions(path, 0640), 0);
  EXPECT_EQ(writer->Defrag(), 1);
  CloseVorandelDataBase(writer);
  EXPECT_EQ(a.mem.List(), std::vector<std::string>{path});
  fs::PathInfo info;
  ASSERT_EQ(a.mem.Stat(path, &info), 0);
  EXPECT_EQ(info.permissions, 0640u);
  CKVBase* reader = OpenVorandelDataBaseROIn(path, &a);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(Tasks(*reader), std::vector<std::string>{"MuSi_filt"});
  EXPECT_EQ(Block(*reader, "filt", "_1"), t);
  EXPECT_EQ(Block(*reader, "filt", "_2"), v);
  CloseVorandelDataBase(reader);
  EXPECT_EQ(b.mem.List(), std::vector<std::string>{path});
  EXPECT_TRUE(a.sleeps.empty());
}

TEST_F(EnvironmentTest, BusyRetriesAndReadSessionsKeepTheEnvironmentsTime) {
  TestEnv env;
  const char* path = "/busy.kvb";
  CKVBase* db = CreateVorandelDataBaseIn(path, &env);
  ASSERT_NE(db, nullptr);
  CloseVorandelDataBase(db);

  // While the write lock holds the file, a second writer sleeps 500 ms at a time
  // until more than 10 s have passed, on the environment's clock.
  CKVBase* holder = OpenVorandelDataBaseIn(path, &env);
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(LockVorandelDataBase(holder), 1);
  coretest::Db second(path, KVB_MODE_DB_WRITE);
  second.SetEnvironment(&env);
  EXPECT_EQ(second.OpenWEx(nullptr), 0);
  EXPECT_EQ(GetLastKVBError(), kKVBErrOpenWLocked);
  EXPECT_EQ(env.sleeps, std::vector<uint32_t>(21, kKVBRetrySleepMs));
  EXPECT_EQ(env.now, int64_t{21} * kKVBRetrySleepMs * 1000000);
  ASSERT_EQ(UnlockVorandelDataBase(holder), 1);
  CloseVorandelDataBase(holder);

  // A read session keeps the file until its bound passes on that clock.
  CKVBase* reader = OpenVorandelDataBaseROIn(path, &env);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->BeginReadSession(100), 1);
  EXPECT_EQ(Tasks(*reader), std::vector<std::string>{});
  EXPECT_NE(reader->GetRootStorage(), nullptr);
  env.now += int64_t{99} * 1000000;
  EXPECT_EQ(Tasks(*reader), std::vector<std::string>{});
  EXPECT_NE(reader->GetRootStorage(), nullptr);
  env.now += int64_t{2} * 1000000;
  EXPECT_EQ(Tasks(*reader), std::vector<std::string>{});
  EXPECT_EQ(reader->GetRootStorage(), nullptr);
  EXPECT_EQ(reader->IsReadSession(), 0);
  CloseVorandelDataBase(reader);
}

// Durability and reads in place are settings of the environment: two databases in
// one process, each with its own.
TEST_F(EnvironmentTest, SettingsAreTheEnvironments) {
  struct Case {
    const char* what;
    bool durable;
    bool mapping;
  } cases[] = {{"neither", false, false}, {"durable, mapped", true, true}};
  const bool durable = DefaultEnv().Durable();
  const bool mapping = DefaultEnv().Mapping();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestEnv env;
    env.SetDurable(c.durable);
    env.SetMapping(c.mapping);
    env.SetReadThreads(1);
    const char* path = "/settings.kvb";
    CKVBase* db = CreateVorandelDataBaseIn(path, &env);
    ASSERT_NE(db, nullptr);
    db->SetProgressDialogMode(0);
    Record(*db, "filt");
    ASSERT_EQ(db->Flush(1), 1);
    CloseVorandelDataBase(db);
    EXPECT_EQ(env.faults.Calls(fs::FaultOp::Sync) > 0, c.durable);
    EXPECT_EQ(env.mem.UnsyncedOps(path) == 0, c.durable);

    env.faults.ResetCounters();
    CKVBase* reader = OpenVorandelDataBaseROIn(path, &env);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(Block(*reader, "filt", "_1").size(), static_cast<size_t>(kSamples));
    CloseVorandelDataBase(reader);
    EXPECT_EQ(env.faults.Calls(fs::FaultOp::Map) > 0, c.mapping);
  }
  EXPECT_EQ(DefaultEnv().Durable(), durable);
  EXPECT_EQ(DefaultEnv().Mapping(), mapping);
}

}  // namespace
}  // namespace kovard

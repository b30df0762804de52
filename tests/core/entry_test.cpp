// The entry functions: create, open for reading and writing, close, and the write
// lock; older files gain their missing sub-storages on a write open.
#include <sys/stat.h>

#include <functional>

#include "core_fixture.h"
#include "kovard/kernova.h"
#include "platform/fs/fault_vfs.h"

namespace kovard::coretest {
namespace {

// Sub-storage names as MakeFile takes them, without the '/' that Contents appends.
const std::vector<std::string> kSeven = {"Exp",     "Run",     "Analysis", "Channel",
                                         "DataSet", "ExpData", "TaskData"};

TEST_F(CoreTest, CreateMakesSevenEmptyStoragesAndVersion4ReplacingAFile) {
  const std::string file = Path("a.kvb");
  // The old file has another version, a storage that databases do not have and too few of the
  // others. If creation opened it instead of replacing it, "Other" would show up in the comparison
  // below.
  MakeFile(file, std::string("\x03\0\0\0", 4), {"Run", "Other"});
  CKVBase* db = CreateVorandelDataBase(file.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->GetMode(), KVB_MODE_DB_WRITE);
  EXPECT_EQ(db->GetProgressDialogMode(), 5);  // restored after the silent flush
  EXPECT_EQ(CloseVorandelDataBase(db), 1);
  // Closing takes the pointer by reference and clears it, so the caller is not left with a
  // dangling one.
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(Contents(file), NewDatabaseContents());

  CKVBase* ro = OpenVorandelDataBaseRO(file.c_str());
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro->GetVersion(), 4);
  EXPECT_EQ(ro->GetMode(), KVB_MODE_DB_READ);
  CloseVorandelDataBase(ro);
  CKVBase* w = OpenVorandelDataBase(file.c_str());
  ASSERT_NE(w, nullptr);
  CloseVorandelDataBase(w);
}

TEST_F(CoreTest, OpenFailuresAndTheirCodes) {
  // The explicit length is needed: built from the literal alone, the string would end at the first
  // zero byte and hold one byte instead of five.
  MakeFile(Path("v2.kvb"), std::string("\x02\0\0\0\0", 5), kSeven);
  MakeFile(Path("v4.kvb"), std::string("\x04\0\0\0\0", 5), kSeven);
  MakeFile(Path("empty_version.kvb"), "", kSeven);
  // Each file is opened both ways because the two differ in strictness. A read-only open still
  // returns an object when the file cannot be read, with version 0 and a code; a write open
  // returns null. Version 2 shows the gap: it opens read-only with no code but is refused for
  // writing with 1102.
  struct Row {
    const char* file;   // null: empty path
    int32_t roVersion;  // -1: RO open gives null
    uint32_t roCode;    // code after the RO open (0: none)
    bool writeOpens;
    uint32_t writeCode;
  } rows[] = {
      {nullptr, -1, 1103, false, 1103},
      {"missing.kvb", 0, 5, false, 1102},
      {"v2.kvb", 2, 0, false, 1102},
      {"v4.kvb", 4, 0, true, 0},
      {"empty_version.kvb", 0, 6, false, 1102},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file ? r.file : "(empty)");
    const std::string path = r.file ? Path(r.file) : "";
    SetLastKVBError(0);
    CKVBase* ro = OpenVorandelDataBaseRO(path.c_str());
    EXPECT_EQ(ro == nullptr, r.roVersion < 0);
    if (ro) {
      EXPECT_EQ(ro->GetVersion(), r.roVersion);
    }
    EXPECT_EQ(GetLastKVBError(), r.roCode);
    // ro is null in the row with the empty path; closing a null pointer is allowed.
    CloseVorandelDataBase(ro);
    // Clears what the read-only open left, so the code checked below belongs to the write open.
    SetLastKVBError(0);
    CKVBase* w = OpenVorandelDataBase(path.c_str());
    EXPECT_EQ(w != nullptr, r.writeOpens);
    EXPECT_EQ(GetLastKVBError(), r.writeCode);
    CloseVorandelDataBase(w);
  }
  SetLastKVBError(0);
  EXPECT_EQ(CreateVorandelDataBase(""), nullptr);
  EXPECT_EQ(GetLastKVBError(), 1103u);
  EXPECT_EQ(CreateVorandelDataBase(nullptr), nullptr);
  // Creation makes the file but not the directories leading to it, and reports 904.
  EXPECT_EQ(CreateVorandelDataBase(Path("no/dir/x.kvb").c_str()), nullptr);
  EXPECT_EQ(GetLastKVBError(), 904u);
  // Neither of the two opens in the table may create the file it did not find.
  EXPECT_FALSE(std::filesystem::exists(m_dir / "missing.kvb"));
  CKVBase* none = nullptr;
  EXPECT_EQ(CloseVorandelDataBase(none), 1);
}

// A file without all seven storages counts as unreadable for a read-only open, with the same code
// 5 as a missing file, and is completed by a write open. The read-only half has to run first, as
// the write open changes the file for good.
TEST_F(CoreTest, OlderFileGainsExpDataAndTaskDataOnWriteOpenOnly) {
  const std::string file = Path("old.kvb");
  MakeFile(file, std::string("\x04\0\0\0\0", 5), {"Exp", "Run", "Analysis", "Channel", "DataSet"});
  // Read-only, every table open fails in the file open.
  {
    CKVBase* ro = OpenVorandelDataBaseRO(file.c_str());
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(ro->GetVersion(), 0);
    EXPECT_EQ(GetLastKVBError(), 5u);
    EXPECT_EQ(ro->OpenStreamRun("R", 0), nullptr);
    EXPECT_EQ(GetLastKVBError(), 311u);
    CloseVorandelDataBase(ro);
  }
  // The failed table open must not have added the storages either.
  EXPECT_EQ(Contents(file).count("ExpData/"), 0u);
  // Db exposes the protected OpenWEx, which adds the missing storages; CloseEx then commits them.
  Db w(file.c_str(), KVB_MODE_DB_WRITE);
  ASSERT_EQ(w.OpenWEx(nullptr), 1);
  w.CloseEx();
  std::map<std::string, std::string> expected = NewDatabaseContents();
  EXPECT_EQ(Contents(file), expected);
}

TEST_F(CoreTest, ClosingAReadOnlyDatabaseNeverWrites) {
  const std::string file = Path("a.kvb");
  CKVBase* made = CreateVorandelDataBase(file.c_str());
  ASSERT_NE(made, nullptr);
  CloseVorandelDataBase(made);
  // The modification time is kept along with the bytes, because a rewrite with identical bytes
  // would show in the time alone.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string bytes = FileBytes(file);

  CKVBase* ro = OpenVorandelDataBaseRO(file.c_str());
  ASSERT_NE(ro, nullptr);
  // An absent table gives null on a read-only database instead of being created.
  EXPECT_EQ(ro->OpenStreamRun("absent", 0), nullptr);
  CKVBStreamVersion* v = ro->OpenStreamVersion("Version", 0);
  ASSERT_NE(v, nullptr);
  v->SeekToBegin();
  EXPECT_EQ(v->Load(), 1);
  EXPECT_EQ(ro->Flush(1), 0);  // no Write bit
  CloseVorandelDataBase(ro);
  // The probe has no file of its own; these opens get the path as an argument and are held to the
  // same rule of leaving the file untouched.
  Db probe;
  EXPECT_EQ(probe.OpenKVB_RO_StorageRunOnly(file.c_str()), 1);
  EXPECT_EQ(probe.OpenKVB_RO_StorageChannelOnly(file.c_str()), 1);
  EXPECT_EQ(probe.OpenKVB_RO_StorageRunOnly(Path("missing.kvb").c_str()), 0);

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(FileBytes(file), bytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(CoreTest, WriteLockHoldsTheFileAndDefersFlushes) {
  const std::string file = Path("a.kvb");
  CKVBase* db = CreateVorandelDataBase(file.c_str());
  ASSERT_NE(db, nullptr);
  db->SetProgressDialogMode(0);
  EXPECT_EQ(LockVorandelDataBase(nullptr), 0);
  // Unlocking a database that holds no lock is refused, here before the first lock and again below
  // after the real unlock.
  EXPECT_EQ(UnlockVorandelDataBase(db), 0);
  CKVBStreamRun* run = db->OpenStreamRun("R", 0);
  KvbKeptStreamTestAccess::AddPending(run, "first");
  ASSERT_EQ(LockVorandelDataBase(db), 1);  // flushes "first", then holds the file
  EXPECT_EQ(db->IsLocked(), 1);
  // While the lock is held the root storage stays open, unlike between ordinary operations.
  EXPECT_NE(db->GetRootStorage(), nullptr);
  // The lock does not nest: a second request fails and leaves the first in force, so one unlock is
  // enough.
  EXPECT_EQ(LockVorandelDataBase(db), 0);
  KvbKeptStreamTestAccess::AddPending(run, "second");
  SetLastKVBError(0);
  // Under the lock a flush returns 0 without a code: the data is deferred, not lost, and stays
  // pending.
  EXPECT_EQ(db->Flush(1), 0);
  EXPECT_EQ(GetLastKVBError(), 0u);
  EXPECT_TRUE(KvbKeptStreamTestAccess::HasPending(run));
  {
    // The busy open waits between its retries; with the hook in place the waits are counted and
    // the test does not sleep through them.
    ScopedNoSleep noSleep;  // another writer finds the file busy
    Db other(file.c_str(), KVB_MODE_DB_WRITE);
    other.SetProgressDialogMode(0);
    EXPECT_EQ(other.OpenWEx(nullptr), 0);
    EXPECT_EQ(GetLastKVBError(), kKVBErrOpenWLocked);
  }
  {
    // A reader reads the last commit meanwhile.
    Db reader(file.c_str(), KVB_MODE_DB_READ);
    EXPECT_EQ(reader.OpenREx(1), 1);
    EXPECT_EQ(Contents(file).at("Run/R"), "first");
  }
  EXPECT_EQ(UnlockVorandelDataBase(db), 1);
  EXPECT_EQ(db->GetRootStorage(), nullptr);
  EXPECT_EQ(UnlockVorandelDataBase(db), 0);
  // Unlocking releases the file but does not write "second", which waits for the next flush.
  EXPECT_EQ(Contents(file).at("Run/R"), "first");
  CloseVorandelDataBase(db);  // flushes the rest
  EXPECT_EQ(Contents(file).at("Run/R"), "firstsecond");
}

// A close reports whether what the database held reached the file: 0 with the code of
// its last flush when that flush failed, whatever made it fail.
TEST_F(CoreTest, CloseFailsWithTheCodeOfAFailedLastFlush) {
  // The order of declaration matters: storage is destroyed before faults and resets the default,
  // so the databases are never left with a dead vfs.
  fs::FaultVfs faults(fs::PosixVfs());
  ScopedStorageVfs storage(&faults);
  ScopedNoSleep noSleep;
  int questions = 0;
  // Answers No to each question and counts it; a full disk is the one row that asks.
  ScopedKernovaReportHandler no([&](const KernovaReportInfo&) {
    ++questions;
    return 0;
  });
  // arm runs right before the close, once the file and its pending record are in place, so the
  // fault hits the last flush and not the preparation. A code of 0 leaves the exact value open,
  // but a failed close must still set one.
  struct Row {
    const char* what;
    std::function<void(fs::FaultVfs&, const std::string& file, CKVBase* other)> arm;
    bool lockFirst;  // the closed database holds the write lock
    int closed;
    uint32_t code;  // 0: any code
    bool inFile;    // the pending record is in the file afterwards
    int asked;
  } rows[] = {
      {"nothing fails", [](fs::FaultVfs&, const std::string&, CKVBase*) {}, false, 1, 0, true, 0},
      {"its own lock is given up first", [](fs::FaultVfs&, const std::string&, CKVBase*) {}, true,
       1, 0, true, 0},
      {"the disk is full and the answer is No",
       [](fs::FaultVfs& f, const std::string&, CKVBase*) { f.SetByteBudget(0); }, false, 0,
       kKVBErrMediumFull, false, 1},
      {"every write fails",
       [](fs::FaultVfs& f, const std::string&, CKVBase*) { f.FailFrom(fs::FaultOp::Write, 1); },
       false, 0, kKVBErrOpenWFailed, false, 0},
      {"the commit's sync fails",
       [](fs::FaultVfs& f, const std::string&, CKVBase*) { f.FailFrom(fs::FaultOp::Sync, 1); },
       false, 0, 0, false, 0},
      {"another writer holds the file through every retry",
       [](fs::FaultVfs&, const std::string&, CKVBase* other) {
         // The other object takes the write lock, so the flush of the closing database finds the
         // file busy each time it tries.
         ASSERT_EQ(LockVorandelDataBase(other), 1);
       },
       false, 0, kKVBErrOpenWLocked, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The row's index keeps the files apart: close_0.kvb, close_1.kvb and so on.
    const std::string file = Path(std::string("close_") + std::to_string(&r - rows) + ".kvb");
    CKVBase* db = CreateVorandelDataBase(file.c_str());
    ASSERT_NE(db, nullptr);
    db->SetProgressDialogMode(0);
    KvbKeptStreamTestAccess::AddPending(db->OpenStreamRun("R", 0), "pending");
    // Opened before the fault is armed, since in the failing rows it could not be counted on
    // afterwards.
    CKVBase* other = OpenVorandelDataBase(file.c_str());
    ASSERT_NE(other, nullptr);
    if (r.lockFirst) {
      ASSERT_EQ(LockVorandelDataBase(db), 1);
    }
    questions = 0;
    const bool durable = GetStorageDurability();
    // Without durability the row with the failing sync would have no sync to fail. The former
    // setting is put back right after the close.
    SetStorageDurability(true);  // so that a commit syncs
    r.arm(faults, file, other);
    SetLastKVBError(0);
    EXPECT_EQ(CloseVorandelDataBase(db), r.closed);
    SetStorageDurability(durable);
    if (r.code != 0) {
      EXPECT_EQ(GetLastKVBError(), r.code);
    }
    if (!r.closed) {
      EXPECT_NE(GetLastKVBError(), 0u);
    }
    // The pointer is cleared after a failed close too, so a caller cannot retry with the same
    // object.
    EXPECT_EQ(db, nullptr);
    // The faults have to go before the other database is closed and the file is read, as both use
    // the same vfs.
    faults.Heal();
    faults.ClearByteBudget();
    if (other->IsLocked()) UnlockVorandelDataBase(other);
    CloseVorandelDataBase(other);
    EXPECT_EQ(questions, r.asked);
    const auto contents = Contents(file);
    // count comes first because at throws when the stream is missing, which is the expected state
    // after a failed close.
    EXPECT_EQ(contents.count("Run/R") != 0 && contents.at("Run/R") == "pending", r.inFile);
  }
}

// Only a creation that was asked for replaces a file; where the path is a symbolic
// link, creation and defragmentation replace the file it names and keep the link.
TEST_F(CoreTest, CreationReplacesOnlyWhenAskedAndKeepsSymbolicLinks) {
  MakeFile(Path("v2.kvb"), std::string("\x02\0\0\0\0", 5), kSeven);
  // The temporary stream closes at the end of the statement, so the text is on disk when it is
  // read back below.
  std::ofstream(Path("text.kvb")) << "not a database";
  const std::string v2 = FileBytes(Path("v2.kvb"));
  const std::string text = FileBytes(Path("text.kvb"));
  for (const char* name : {"v2.kvb", "text.kvb"}) {
    SCOPED_TRACE(name);
    SetLastKVBError(0);
    // CreateNewVorandelDataBase refuses whatever is already there, an old database as well as a
    // file that is none.
    EXPECT_EQ(CreateNewVorandelDataBase(Path(name).c_str()), nullptr);
    EXPECT_EQ(GetLastKVBError(), kKVBErrOpenWFailed);
  }
  EXPECT_EQ(FileBytes(Path("v2.kvb")), v2);
  EXPECT_EQ(FileBytes(Path("text.kvb")), text);
  CKVBase* fresh = CreateNewVorandelDataBase(Path("fresh.kvb").c_str());
  ASSERT_NE(fresh, nullptr);
  CloseVorandelDataBase(fresh);
  EXPECT_EQ(Contents(Path("fresh.kvb")), NewDatabaseContents());

  std::filesystem::create_directories(m_dir / "data");
  // The first link is the path the database is opened by. A relative link counts from the
  // directory that holds it: data/up.kvb pointing to ../up_target.kvb names up_target.kvb beside
  // data.
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it points to
    std::string target;  // the file the first link names in the end
    bool targetExists;
  } rows[] = {
      {"an absolute link", {{"abs.kvb", Path("data/abs_target.kvb")}}, "data/abs_target.kvb", true},
      {"a relative link", {{"rel.kvb", "data/rel_target.kvb"}}, "data/rel_target.kvb", true},
      {"a link in another directory", {{"data/up.kvb", "../up_target.kvb"}}, "up_target.kvb", true},
      {"a chain of links",
       {{"chain.kvb", "chain2.kvb"}, {"chain2.kvb", "data/chain_target.kvb"}},
       "data/chain_target.kvb",
       true},
      {"a dangling link", {{"dangling.kvb", "data/new_target.kvb"}}, "data/new_target.kvb", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (const auto& [link, to] : r.links) std::filesystem::create_symlink(to, m_dir / link);
    // An existing target is an old version 2 file without a run record, so finding the record in
    // it later proves that it was replaced.
    if (r.targetExists) MakeFile(Path(r.target), std::string("\x02\0\0\0\0", 5), kSeven);
    const std::string link = Path(r.links.front().first);
    // The second round builds on the first: it defragments the database just created and must find
    // the same record in it.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "created" : "defragmented");
      if (round == 0) {
        CKVBase* db = CreateVorandelDataBase(link.c_str());
        ASSERT_NE(db, nullptr);
        // The object keeps the path it was given and not the target it resolves to.
        EXPECT_EQ(db->GetKVBName(), link);
        KvbKeptStreamTestAccess::AddPending(db->OpenStreamRun("R", 0), "through the link");
        EXPECT_EQ(CloseVorandelDataBase(db), 1);
      } else {
        CKVBase* db = OpenVorandelDataBase(link.c_str());
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->Defrag(), 1);
        CloseVorandelDataBase(db);
      }
      for (const auto& [name, to] : r.links) {
        EXPECT_TRUE(std::filesystem::is_symlink(m_dir / name)) << name;
        // Comparing the stored text shows that a link was neither replaced by a file nor
        // rewritten, for the inner link of the chain as well.
        EXPECT_EQ(std::filesystem::read_symlink(m_dir / name).string(), to) << name;
      }
      // symlink_status does not follow links, so this holds only if the target itself is an
      // ordinary file.
      EXPECT_TRUE(
          std::filesystem::is_regular_file(std::filesystem::symlink_status(Path(r.target))));
      EXPECT_EQ(Contents(Path(r.target)).at("Run/R"), "through the link");
    }
  }
  // Nothing was left beside the files.
  for (const auto& e : std::filesystem::recursive_directory_iterator(m_dir)) {
    const std::string name = e.path().filename().string();
    // Both name fragments are searched for below the whole scratch directory, because a leftover
    // could lie beside a link or beside its target in data.
    EXPECT_EQ(name.find(".creating-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".kvb-defrag-"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace kovard::coretest

// The entry functions: create, open for reading and writing, close, and the write
// lock; older files gain their missing sub-storages on a write open.
#include <sys/stat.h>

#include "core_fixture.h"

namespace kovard::coretest {
namespace {

// A compound file holding "Version" with the given bytes and the named sub-storages.
void MakeFile(const std::string& path, const std::string& version,
              const std::vector<std::string>& storages) {
  const std::u16string w = text::AnsiToUtf16(path);
  ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfile(w.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0,
                             root.Out()),
            S_OK);
  ComPtr<IStream> s;
  ASSERT_EQ(root->CreateStream(u"Version", STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                               s.Out()),
            S_OK);
  uint32_t written = 0;
  s->Write(version.data(), static_cast<uint32_t>(version.size()), &written);
  s.Reset();
  for (const std::string& name : storages) {
    ComPtr<IStorage> sub;
    const std::u16string wn = text::AnsiToUtf16(name);
    ASSERT_EQ(root->CreateStorage(wn.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                                  sub.Out()),
              S_OK);
  }
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
}

const std::vector<std::string> kSeven = {"Exp",     "Run",     "Analysis", "Channel",
                                         "DataSet", "ExpData", "TaskData"};

TEST_F(CoreTest, CreateMakesSevenEmptyStoragesAndVersion4ReplacingAFile) {
  const std::string file = Path("a.kvb");
  MakeFile(file, std::string("\x03\0\0\0", 4), {"Run", "Other"});
  CKVBase* db = CreateVorandelDataBase(file.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->GetMode(), KVB_MODE_DB_WRITE);
  EXPECT_EQ(db->GetProgressDialogMode(), 5);  // restored after the silent flush
  EXPECT_EQ(CloseVorandelDataBase(db), 1);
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
  MakeFile(Path("v2.kvb"), std::string("\x02\0\0\0\0", 5), kSeven);
  MakeFile(Path("v4.kvb"), std::string("\x04\0\0\0\0", 5), kSeven);
  MakeFile(Path("empty_version.kvb"), "", kSeven);
  struct Row {
    const char* file;  // null: empty path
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
    CloseVorandelDataBase(ro);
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
  EXPECT_EQ(CreateVorandelDataBase(Path("no/dir/x.kvb").c_str()), nullptr);
  EXPECT_EQ(GetLastKVBError(), 904u);
  EXPECT_FALSE(std::filesystem::exists(m_dir / "missing.kvb"));
  CKVBase* none = nullptr;
  EXPECT_EQ(CloseVorandelDataBase(none), 1);
}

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
  EXPECT_EQ(Contents(file).count("ExpData/"), 0u);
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
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string bytes = FileBytes(file);

  CKVBase* ro = OpenVorandelDataBaseRO(file.c_str());
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro->OpenStreamRun("absent", 0), nullptr);
  CKVBStreamVersion* v = ro->OpenStreamVersion("Version", 0);
  ASSERT_NE(v, nullptr);
  v->SeekToBegin();
  EXPECT_EQ(v->Load(), 1);
  EXPECT_EQ(ro->Flush(1), 0);  // no Write bit
  CloseVorandelDataBase(ro);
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
  EXPECT_EQ(UnlockVorandelDataBase(db), 0);
  CKVBStreamRun* run = db->OpenStreamRun("R", 0);
  KVBKeptStreamTestAccess::AddPending(run, "first");
  ASSERT_EQ(LockVorandelDataBase(db), 1);  // flushes "first", then holds the file
  EXPECT_EQ(db->IsLocked(), 1);
  EXPECT_NE(db->GetRootStorage(), nullptr);
  EXPECT_EQ(LockVorandelDataBase(db), 0);
  KVBKeptStreamTestAccess::AddPending(run, "second");
  SetLastKVBError(0);
  EXPECT_EQ(db->Flush(1), 0);
  EXPECT_EQ(GetLastKVBError(), 0u);
  EXPECT_TRUE(KVBKeptStreamTestAccess::HasPending(run));
  {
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
  EXPECT_EQ(Contents(file).at("Run/R"), "first");
  CloseVorandelDataBase(db);  // flushes the rest
  EXPECT_EQ(Contents(file).at("Run/R"), "firstsecond");
}

}  // namespace
}  // namespace kovard::coretest

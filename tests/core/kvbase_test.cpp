// The database object's file primitives: every failure code of the opens, the retry
// loop on a busy file (sleeps counted, not slept) and what CloseEx leaves behind.
#include <algorithm>

#include "core_fixture.h"

namespace kovard::coretest {
namespace {

// Runs the open and create operations of a database object on files that are present, missing,
// bare or held by someone else, and compares the result, the last error, the sleeps and the root
// storage with a table. The other tests follow such objects through a close with a record still
// pending, commits seen from a second object, file names of arbitrary bytes, and the mode bits.
// The last error lives outside the object and a successful open leaves it alone, so it is reset
// before the call under test. A storage held to make the file busy must be released before a
// refused open can succeed.
enum class Op { OpenREx, OpenWEx, CreateWEx, OpenR };
// Busy: a writer holds the file, denying everything; BusyReading: a reader that denies
// reading holds it.
enum class Target { EmptyName, Database, MissingFile, MissingDir, BareRoot, Busy, BusyReading };

struct PrimitiveCase {
  const char* label;
  Op op;
  uint32_t mode;
  Target target;
  int result;
  uint32_t code;  // last error afterwards (0: untouched)
  size_t sleeps;  // retry sleeps of 500 ms
};

// An empty name and a wrong mode give the same code within one operation (907 for OpenREx, 902 for
// OpenWEx and CreateWEx, 912 for OpenR), so each of these rows spoils just one of the two. A busy
// row expects 21 sleeps of 500 ms, which makes 10.5 s of waiting before the open gives up.
const PrimitiveCase kPrimitiveCases[] = {
    {"OpenREx_EmptyName", Op::OpenREx, KVB_MODE_DB_READ, Target::EmptyName, 0, 907, 0},
    {"OpenREx_NoReadBit", Op::OpenREx, KVB_MODE_DB_WRITE, Target::Database, 0, 907, 0},
    {"OpenREx_Missing", Op::OpenREx, KVB_MODE_DB_READ, Target::MissingFile, 0, 908, 0},
    // A reader reads the last commit while a writer holds the file; only an open
    // that denies reading keeps it out.
    {"OpenREx_Busy", Op::OpenREx, KVB_MODE_DB_READ, Target::BusyReading, 0, 909, 21},
    {"OpenREx_WhileWritten", Op::OpenREx, KVB_MODE_DB_READ, Target::Busy, 1, 0, 0},
    {"OpenREx_NoStorages", Op::OpenREx, KVB_MODE_DB_READ, Target::BareRoot, 0, 910, 0},
    {"OpenREx_Ok", Op::OpenREx, KVB_MODE_DB_READ, Target::Database, 1, 0, 0},
    {"OpenWEx_EmptyName", Op::OpenWEx, KVB_MODE_DB_WRITE, Target::EmptyName, 0, 902, 0},
    {"OpenWEx_NoWriteBit", Op::OpenWEx, KVB_MODE_DB_READ, Target::Database, 0, 902, 0},
    {"OpenWEx_NeitherTransactedNorDirect", Op::OpenWEx, KVB_MODE_WRITE | KVB_MODE_BUFFERED,
     Target::Database, 0, 903, 0},
    {"OpenWEx_Missing", Op::OpenWEx, KVB_MODE_DB_WRITE, Target::MissingFile, 0, 904, 0},
    {"OpenWEx_Busy", Op::OpenWEx, KVB_MODE_DB_WRITE, Target::Busy, 0, 905, 21},
    {"OpenWEx_Transacted", Op::OpenWEx, KVB_MODE_WRITE | KVB_MODE_TRANSACTED | KVB_MODE_DIRECT,
     Target::Database, 1, 0, 0},
    {"CreateWEx_EmptyName", Op::CreateWEx, KVB_MODE_DB_WRITE, Target::EmptyName, 0, 902, 0},
    {"CreateWEx_NoWriteBit", Op::CreateWEx, KVB_MODE_DB_READ, Target::MissingFile, 0, 902, 0},
    {"CreateWEx_NeitherTransactedNorDirect", Op::CreateWEx, KVB_MODE_WRITE, Target::MissingFile, 0,
     903, 0},
    {"CreateWEx_MissingDirectory", Op::CreateWEx, KVB_MODE_DB_WRITE, Target::MissingDir, 0, 904, 0},
    {"CreateWEx_Busy", Op::CreateWEx, KVB_MODE_DB_WRITE, Target::Busy, 0, 905, 21},
    {"OpenR_EmptyName", Op::OpenR, KVB_MODE_DB_OPENR, Target::EmptyName, 0, 912, 0},
    {"OpenR_ModeNotSix", Op::OpenR, KVB_MODE_DB_READ, Target::Database, 0, 912, 0},
    {"OpenR_Missing", Op::OpenR, KVB_MODE_DB_OPENR, Target::MissingFile, 0, 913, 0},
    {"OpenR_Ok", Op::OpenR, KVB_MODE_DB_OPENR, Target::Database, 1, 0, 0},
};

class PrimitiveTest : public CoreTest, public ::testing::WithParamInterface<PrimitiveCase> {};

TEST_P(PrimitiveTest, ResultCodeAndRetries) {
  const PrimitiveCase& c = GetParam();
  const std::string db = Path("a.kvb");
  {
    // The database is made for every row, also for those that then use another name, and closed
    // again so that the fixture itself does not keep the file busy.
    CKVBase* made = CreateVorandelDataBase(db.c_str());
    ASSERT_NE(made, nullptr);
    CloseVorandelDataBase(made);
  }
  std::string name = db;
  ComPtr<IStorage> holder;
  switch (c.target) {
    case Target::EmptyName: name.clear(); break;
    case Target::Database: break;
    case Target::MissingFile: name = Path("missing.kvb"); break;
    case Target::MissingDir: name = Path("no/such/dir/x.kvb"); break;
    // A sound compound file without any of the database's storages: the root opens, the step after
    // it fails, and OpenREx reports 910 rather than 908.
    case Target::BareRoot: {
      name = Path("bare.kvb");
      const std::u16string w = text::AnsiToUtf16(name);
      ASSERT_EQ(StgCreateDocfile(w.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0,
                                 holder.Out()),
                S_OK);
      holder->Commit(STGC_DEFAULT);
      // The file was created with exclusive sharing, so it has to be let go here; otherwise the
      // row would meet a held file instead of missing storages.
      holder.Reset();
      break;
    }
    case Target::Busy:
    case Target::BusyReading: {
      const std::u16string w = text::AnsiToUtf16(name);
      // Both holders ask for exclusive sharing, and the access alone makes the difference: a
      // writing holder still lets OpenREx in at once (result 1, no sleep), a reading one keeps it
      // out until it gives up with 909.
      const uint32_t access = c.target == Target::Busy ? STGM_READWRITE : STGM_READ;
      ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, STGM_SHARE_EXCLUSIVE | access, nullptr, 0,
                               holder.Out()),
                S_OK);
      break;
    }
  }

  // From here on waits are recorded instead of slept, so that a busy row does not take its 10.5 s.
  // The holder was set up before, so only the operation under test adds to Sleeps().
  ScopedNoSleep noSleep;
  // Code 0 in the table means that the call did not touch the last error, which can only be seen
  // if it is 0 beforehand.
  SetLastKVBError(0);
  Db d(name.c_str(), static_cast<eKVBModeType>(c.mode));
  int result = 0;
  switch (c.op) {
    case Op::OpenREx: result = d.OpenREx(1); break;
    case Op::OpenWEx: result = d.OpenWEx(nullptr); break;
    case Op::CreateWEx: result = d.CreateWEx(); break;
    case Op::OpenR: result = d.OpenR(); break;
  }
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(GetLastKVBError(), c.code);
  EXPECT_EQ(Sleeps().size(), c.sleeps);
  for (uint32_t ms : Sleeps()) EXPECT_EQ(ms, 500u);
  // A bare file is the one failure that leaves the root open, because it fails after the root was
  // opened. A caller therefore has to call CloseEx after a failed open as well.
  EXPECT_EQ(d.GetRootStorage() != nullptr, result != 0 || c.target == Target::BareRoot);
  d.CloseEx();
  EXPECT_EQ(d.GetRootStorage(), nullptr);
  // This must come before the second open below, which would otherwise run into the same holder
  // and fail again.
  holder.Reset();
  // A failed open leaves the object usable: with the file free and present, it opens.
  if (c.target == Target::Busy || c.target == Target::BusyReading) {
    // The busy CreateWEx row also reopens with OpenWEx, since the file exists by now. The same
    // object is used on purpose: nothing from the failed attempt may stand in its way.
    EXPECT_EQ(c.op == Op::OpenREx ? d.OpenREx(1) : d.OpenWEx(nullptr), 1);
    d.CloseEx();
  }
}

// The labels become part of the test names, so they must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Core, PrimitiveTest, ::testing::ValuesIn(kPrimitiveCases),
                         [](const auto& p) { return std::string(p.param.label); });

// The bar moves once less than the open sleeps: the busy rows of the table count 21 sleeps, while
// 20 steps are expected here.
TEST_F(CoreTest, BusyWriteOpenStepsTheBarOncePerRetry) {
  const std::string db = Path("a.kvb");
  CKVBase* made = CreateVorandelDataBase(db.c_str());
  ASSERT_NE(made, nullptr);
  CloseVorandelDataBase(made);
  const std::u16string w = text::AnsiToUtf16(db);
  ComPtr<IStorage> holder;
  ASSERT_EQ(StgOpenStorage(w.c_str(), nullptr, STGM_SHARE_EXCLUSIVE | STGM_READWRITE, nullptr, 0,
                           holder.Out()),
            S_OK);
  ScopedNoSleep noSleep;
  RecordingDisplay display;
  CProgressCtrl bar(&display);
  bar.SetRange32(0, 100);
  // With steps of 1 in a range of 100 the 20 expected steps end at 20, well short of the end of
  // the bar.
  bar.SetStep(1);
  Db d(db.c_str(), KVB_MODE_DB_WRITE);
  EXPECT_EQ(d.OpenWEx(&bar), 0);
  // 21 attempts, the last one not retried.
  EXPECT_EQ(std::count_if(display.events.begin(), display.events.end(),
                          [](const std::string& e) { return e.rfind("stepit", 0) == 0; }),
            20);
}

TEST_F(CoreTest, CloseExReleasesStoragesAndKeepsStreamBuffers) {
  const std::string db = Path("a.kvb");
  CKVBase* made = CreateVorandelDataBase(db.c_str());
  ASSERT_NE(made, nullptr);
  CloseVorandelDataBase(made);

  Db d(db.c_str(), KVB_MODE_DB_WRITE);
  // The run stream is opened before the file is, so it belongs to the object and not to one
  // particular opening of the file.
  CKVBStreamRun* run = d.OpenStreamRun("MuSi_filter", 0);
  ASSERT_NE(run, nullptr);
  // Puts a record into the stream's buffer without writing it, so that the close below has
  // something it could lose.
  KvbKeptStreamTestAccess::AddPending(run, "record");
  ASSERT_EQ(d.OpenWEx(nullptr), 1);
  for (CKVBStorage* s :
       {d.GetStorageExp(), d.GetStorageRun(), d.GetStorageAnalysis(), d.GetStorageChannel(),
        d.GetStorageDataSet(), d.GetStorageTaskData(), d.GetStorageExpData()}) {
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->GetStorage(), nullptr);
  }
  EXPECT_EQ(d.CloseEx(), 1);
  EXPECT_EQ(d.GetRootStorage(), nullptr);
  // The getters are called anew here; the pointers from the first loop must not be used after
  // CloseEx.
  for (CKVBStorage* s :
       {d.GetStorageExp(), d.GetStorageRun(), d.GetStorageAnalysis(), d.GetStorageChannel(),
        d.GetStorageDataSet(), d.GetStorageTaskData(), d.GetStorageExpData()}) {
    EXPECT_EQ(s, nullptr);
  }
  // The buffer still holds the record and the run list still holds the stream, so `run` stays
  // usable after the close and the record is not dropped.
  EXPECT_EQ(run->IsBufEmpty(), 0);
  EXPECT_EQ(d.GetRunList().size(), 1u);
}

// The state of the file moves with every commit, whoever made it, and stays put
// while nothing is written.
TEST_F(CoreTest, FileStateMovesWithEveryCommit) {
  const std::string path = Path("state.kvb");
  CKVBase* writer = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(writer, nullptr);
  // The reader is a second object on the same path and stays open throughout, so a change it
  // reports must come from the file and not from the writer's memory.
  CKVBase* reader = OpenVorandelDataBaseRO(path.c_str());
  ASSERT_NE(reader, nullptr);
  KvbFileState before, again;
  ASSERT_EQ(reader->GetFileState(&before), 1);
  ASSERT_EQ(reader->GetFileState(&again), 1);
  EXPECT_EQ(before, again);
  EXPECT_GT(before.size, 0u);
  struct Change {
    const char* label;
    bool (*apply)(CKVBase*);
    bool moves;
  };
  // The rows build on each other and their order matters: the flush has nothing pending only
  // because the row before it has already flushed.
  const Change changes[] = {
      {"a new task",
       [](CKVBase* db) {
         CKVBStreamChannel* t = db->USER_AddAndOpenNewSimulation(1, "", "a", 1, 0, "t");
         CKVBStreamDataSet* d = t ? db->USER_AddChannel(t, "t", "s", "", 1) : nullptr;
         return d && d->Store(1.0, 1) && db->Flush(0) == 1;
       },
       true},
      {"the same task again, as large",
       [](CKVBase* db) {
         // The same calls with the same amount of data as the row above, only with the value 2.0
         // instead of 1.0. The state has to move all the same.
         CKVBStreamChannel* t = db->USER_AddAndOpenNewSimulation(1, "", "a", 1, 0, "t");
         CKVBStreamDataSet* d = t ? db->USER_AddChannel(t, "t", "s", "", 1) : nullptr;
         return d && d->Store(2.0, 1) && db->Flush(0) == 1;
       },
       true},
      {"a flush with nothing pending", [](CKVBase* db) { return db->Flush(0) == 1; }, false},
      {"defragmented", [](CKVBase* db) { return db->Defrag() == 1; }, true},
  };
  for (const Change& c : changes) {
    ASSERT_TRUE(c.apply(writer)) << c.label;
    KvbFileState now;
    ASSERT_EQ(reader->GetFileState(&now), 1) << c.label;
    EXPECT_EQ(now == before, !c.moves) << c.label;
    // Each row is compared with the state after the previous one, not with the state at the start.
    before = now;
  }
  CloseVorandelDataBase(reader);
  CloseVorandelDataBase(writer);
  // Asking for the state needs no prior open, but it does need the file: a missing one gives 0 and
  // the same code 908 as OpenREx.
  CKVBase gone(Path("gone.kvb").c_str(), KVB_MODE_DB_READ);
  KvbFileState none;
  EXPECT_EQ(gone.GetFileState(&none), 0);
  EXPECT_EQ(GetLastKVBError(), 908u);
}

// A path names a file by the system's bytes: whatever they are (UTF-8 text, bytes
// of no encoding), the database is created, written, read and found under them.
TEST_F(CoreTest, PathsAreTheSystemsBytes) {
  // The first literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, and "\x9Fe" would be read as a single, too large character.
  const char* names[] = {
      "Gr\xC3\xB6\xC3\x9F"
      "e.kvb",                                      // UTF-8 "Größe"
      "\xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC.kvb",  // "€ 日本": not all in the code page
      "\x80\x81\x9D\xFF.kvb",                       // no UTF-8 at all
      "plain.kvb"};
  for (const char* name : names) {
    const std::string path = Path(name);
    CKVBase* db = CreateVorandelDataBase(path.c_str());
    ASSERT_NE(db, nullptr) << path;
    CKVBStreamChannel* t = db->USER_AddAndOpenNewSimulation(1, "", "task", 1, 0, "t");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(db->USER_AddChannel(t, "t", "s", "", 1), nullptr);
    ASSERT_EQ(CloseVorandelDataBase(db), 1) << path;
    // The file is there under exactly that name, and nowhere else.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path))) << path;
    // Counting the directory entries catches a second file under a converted name, which the check
    // for existence alone would miss.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir),
                            std::filesystem::directory_iterator()),
              1)
        << path;
    CKVBase* ro = OpenVorandelDataBaseRO(path.c_str());
    ASSERT_NE(ro, nullptr) << path;
    EXPECT_EQ(ro->GetVersion(), 4) << path;
    CKVBStreamExp* exp = ro->OpenStreamExp("Main", 0);
    ASSERT_NE(exp, nullptr);
    EXPECT_EQ(exp->Load(), 1) << path;
    EXPECT_EQ(exp->GetTaskName(), "task");
    CloseVorandelDataBase(ro);
    CKVBase* rw = OpenVorandelDataBase(path.c_str());
    ASSERT_NE(rw, nullptr) << path;
    // Defragmentation puts a new file in place of the old one, so the name has to survive that
    // step byte for byte too.
    EXPECT_EQ(rw->Defrag(), 1) << path;
    CloseVorandelDataBase(rw);
    // Without this the next name would find two entries in the directory and fail the count above.
    std::filesystem::remove(path);
  }
}

TEST(CoreModes, AccessorsMaskTheirBits) {
  CKVBase d("x.kvb", KVB_MODE_DB_WRITE);
  EXPECT_TRUE(d.IsModeDirect() && d.IsModeWrite() && d.IsModeBuffered());
  EXPECT_FALSE(d.IsModeTransacted() || d.IsModeRead() || d.IsModeDelete());
  d.SetMode(KVB_MODE_DB_MAINTENANCE);
  // The accessors return the masked bit itself and not 1, so callers may test them for non-zero
  // but must not compare them with 1.
  EXPECT_EQ(d.IsModeDelete(), 0x20u);
  EXPECT_EQ(d.IsModeBuffered(), 0x10u);
  EXPECT_EQ(d.IsModeWrite(), 0u);
  CKVBase fresh;
  EXPECT_EQ(fresh.GetMode(), 0u);
  EXPECT_EQ(fresh.GetKVBName(), "");
  EXPECT_EQ(fresh.GetVersion(), 4);
  EXPECT_EQ(fresh.GetProgressDialogMode(), 5);
  // Switching data reduction on does not make the object behave as locked.
  fresh.SetDynDataReduction(1, 0.5);
  EXPECT_EQ(fresh.IsDynDataReduction(), 1);
  EXPECT_EQ(fresh.GetDynDataReductionRange(), 0.5);
  EXPECT_EQ(fresh.IsLocked(), 0);
}

}  // namespace
}  // namespace kovard::coretest

// Read sessions: a run of reads on a read-only database opens the file once, and a
// writer in another process that waits for the file gets it.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "core/core_fixture.h"

namespace kovard::coretest {
namespace {

constexpr int kChannels = 20;
constexpr int32_t kSteps = 30;

double Sample(int c, int32_t k) { return c * 1000.0 + k; }

// A database with one task "main" of kChannels real channels of kSteps samples.
void MakeDatabase(const std::string& path) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  db->SetProgressDialogMode(0);
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "main", 1, 0, "c0");
  ASSERT_NE(table, nullptr);
  for (int c = 0; c < kChannels; ++c) {
    CKVBStreamDataSet* set = db->USER_AddChannel(table, "c" + std::to_string(c), "V", "", 1);
    ASSERT_NE(set, nullptr);
    for (int32_t k = 0; k < kSteps; ++k) ASSERT_EQ(set->Store(Sample(c, k), k + 1), 1);
  }
  ASSERT_EQ(db->Flush(1), 1);
  CloseVorandelDataBase(db);
}

// The sample tables of the channels of task "main", as the channel table names them.
std::vector<std::string> SampleTables(CKVBase& db) {
  std::vector<std::string> tables;
  CKVBStreamExp* exp = db.OpenStreamExp("Main", 0);
  if (!exp || !exp->Load()) return tables;
  const std::string runTable = exp->GetTableName();
  CKVBStreamRun* run = db.OpenStreamRun(runTable.c_str(), 0);
  if (!run || !run->Load()) return tables;
  const std::string analysisTable = run->GetTableName();
  CKVBStreamAnalysis* analysis = db.OpenStreamAnalysis(analysisTable.c_str(), 0);
  if (!analysis || !analysis->Load()) return tables;
  const std::string channelTable = analysis->GetTableName();
  CKVBStreamChannel* channels = db.OpenStreamChannel(channelTable.c_str(), 0);
  if (!channels) return tables;
  while (channels->Load()) tables.push_back(channels->GetTableName());
  return tables;
}

// Reads the samples of channel c from its table; false when they are not its own.
bool ReadChannel(CKVBase& db, const std::string& table, int c) {
  CKVBStreamDataSet* set = db.OpenStreamDataSet(table.c_str(), 1, 8, 0);
  if (!set) return false;
  std::vector<double> samples(kSteps);
  const int ok = db.ReadDataSetBlock(samples.data(), set, 1, kSteps);
  set->Close();
  if (!ok) return false;
  for (int32_t k = 0; k < kSteps; ++k)
    if (samples[static_cast<size_t>(k)] != Sample(c, k)) return false;
  return true;
}

class ReadSessionTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    m_file = Path("session.kvb");
    MakeDatabase(m_file);
  }
  std::string m_file;
};

TEST_F(ReadSessionTest, KeepsTheFileOpenBetweenReadsUntilItEnds) {
  CKVBase* db = OpenVorandelDataBaseRO(m_file.c_str());
  ASSERT_NE(db, nullptr);

  // Without a session every operation releases the file.
  std::vector<std::string> tables = SampleTables(*db);
  ASSERT_EQ(tables.size(), static_cast<size_t>(kChannels));
  EXPECT_TRUE(ReadChannel(*db, tables[1], 1));
  EXPECT_EQ(db->GetRootStorage(), nullptr);

  ASSERT_EQ(db->BeginReadSession(60000), 1);
  EXPECT_EQ(SampleTables(*db), tables);
  for (int c = 0; c < kChannels; ++c) {
    EXPECT_TRUE(ReadChannel(*db, tables[static_cast<size_t>(c)], c)) << c;
    EXPECT_NE(db->GetRootStorage(), nullptr) << c;
  }
  // A table that is missing fails as it does without a session, and the session
  // goes on.
  EXPECT_EQ(db->OpenStreamDataSet("no such table", 1, 8, 0), nullptr);
  EXPECT_TRUE(ReadChannel(*db, tables[3], 3));
  EXPECT_EQ(db->IsReadSession(), 1);
  EXPECT_EQ(db->EndReadSession(), 1);
  EXPECT_EQ(db->GetRootStorage(), nullptr);
  EXPECT_EQ(db->IsReadSession(), 0);

  // A session past its time gives the file up at the next release, and ends.
  ASSERT_EQ(db->BeginReadSession(0), 1);
  EXPECT_TRUE(ReadChannel(*db, tables[2], 2));
  EXPECT_EQ(db->GetRootStorage(), nullptr);
  EXPECT_EQ(db->IsReadSession(), 0);
  EXPECT_TRUE(ReadChannel(*db, tables[4], 4));
  EXPECT_EQ(db->GetRootStorage(), nullptr);

  // Closing the database while the session holds the file releases it: a writer
  // gets the file at once.
  ASSERT_EQ(db->BeginReadSession(60000), 1);
  EXPECT_TRUE(ReadChannel(*db, tables[5], 5));
  CloseVorandelDataBase(db);
  {
    ScopedNoSleep noSleep;
    CKVBase* writer = OpenVorandelDataBase(m_file.c_str());
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(Sleeps().empty());
    CloseVorandelDataBase(writer);
  }
}

TEST_F(ReadSessionTest, OnlyReadOnlyDatabasesHaveSessions) {
  CKVBase* writer = OpenVorandelDataBase(m_file.c_str());
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->BeginReadSession(60000), 0);
  EXPECT_EQ(writer->IsReadSession(), 0);
  CloseVorandelDataBase(writer);
}

// The reader runs sessions back to back, with no pause between them, while a
// writer in another process flushes new tasks into the file again and again: the
// reader must give the file up for the writer, whose flushes all succeed (a writer
// gives up after 21 attempts), and the reader's reads go on to work.
TEST_F(ReadSessionTest, AWriterThatWaitsGetsTheFile) {
  constexpr int kFlushes = 3;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    for (int i = 0; i < kFlushes; ++i) {
      CKVBase* db = OpenVorandelDataBase(m_file.c_str());
      if (!db) ::_exit(10 + i);
      db->SetProgressDialogMode(0);
      CKVBStreamChannel* table =
          db->USER_AddAndOpenNewSimulation(1, "", "written " + std::to_string(i), 1, 0, "x");
      CKVBStreamDataSet* set = table ? db->USER_AddChannel(table, "x", "s", "", 1) : nullptr;
      if (!set || set->Store(1.5, 1) != 1) ::_exit(20 + i);
      const int flushed = db->Flush(1);
      CloseVorandelDataBase(db);
      if (flushed != 1) ::_exit(30 + i);
    }
    ::_exit(0);
  }
  ::close(go[0]);

  CKVBase* db = OpenVorandelDataBaseRO(m_file.c_str());
  ASSERT_NE(db, nullptr);
  const std::vector<std::string> tables = SampleTables(*db);
  ASSERT_EQ(tables.size(), static_cast<size_t>(kChannels));
  ASSERT_EQ(db->BeginReadSession(), 1);
  ASSERT_TRUE(ReadChannel(*db, tables[0], 0));
  ASSERT_NE(db->GetRootStorage(), nullptr);
  ASSERT_EQ(::write(go[1], "g", 1), 1);  // the writer starts while the session holds the file
  ::close(go[1]);

  bool readsWork = true;
  int status = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int c = 1; ::waitpid(child, &status, WNOHANG) == 0; c = (c + 1) % kChannels) {
    if (std::chrono::steady_clock::now() > giveUp) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the writer did not finish";
    }
    if (!db->IsReadSession()) db->BeginReadSession();
    if (!ReadChannel(*db, tables[static_cast<size_t>(c)], c)) readsWork = false;
  }
  db->EndReadSession();
  CloseVorandelDataBase(db);
  EXPECT_TRUE(readsWork);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10+i: no open, 20+i: no records, 30+i: flush failed";

  // Every flush reached the file.
  CKVBase* after = OpenVorandelDataBaseRO(m_file.c_str());
  ASSERT_NE(after, nullptr);
  CKVBStreamExp* exp = after->OpenStreamExp("Main", 0);
  ASSERT_NE(exp, nullptr);
  std::vector<std::string> tasks;
  while (exp->Load()) tasks.push_back(exp->GetTaskName());
  CloseVorandelDataBase(after);
  EXPECT_EQ(tasks, (std::vector<std::string>{"main", "written 0", "written 1", "written 2"}));
}

}  // namespace
}  // namespace kovard::coretest

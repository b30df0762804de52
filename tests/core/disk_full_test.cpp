// A full disk during a flush: the question through the kernel, and whatever the
// point at which the disk runs full, every pending record ends up either in the
// committed file or still pending; after Yes and freed space the file holds each
// record exactly once.
#include "core_fixture.h"
#include "kovard/kernova.h"
#include "platform/fs/fault_vfs.h"
#include "platform/paths.h"

namespace kovard::coretest {
namespace {

class DiskFullTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    m_fault = std::make_unique<fs::FaultVfs>(fs::PosixVfs());
    SetDefaultStorageVfs(m_fault.get());
  }
  void TearDown() override {
    SetDefaultStorageVfs(nullptr);
    CoreTest::TearDown();
  }

  // A database whose file holds one flushed run record, with more data pending in
  // a run, a channel and a real-valued data set.
  struct Pending {
    std::unique_ptr<CKVBase> db;
    std::vector<std::pair<CKVBStreamBase*, std::string>> streams;  // stream, element
  };
  Pending MakePending(const std::string& file) {
    using A = KvbKeptStreamTestAccess;
    Pending p;
    CKVBase* made = CreateVorandelDataBase(file.c_str());
    EXPECT_NE(made, nullptr);
    p.db.reset(made);
    p.db->SetProgressDialogMode(0);
    CKVBStreamRun* run = p.db->OpenStreamRun("R", 1);
    A::AddPending(run, "committed-run;");
    EXPECT_EQ(p.db->Flush(1), 1);
    CKVBStreamChannel* channel = p.db->CreateStreamChannel("C");
    CKVBStreamDataSet* ds = p.db->CreateStreamDataSet("D", 1, 8);
    A::AddPending(run, std::string(3000, 'r'));
    A::AddPending(channel, std::string(5000, 'c'));
    A::AddPending(ds, std::string(12 * 1000, 's'));
    p.streams = {{run, "Run/R"}, {channel, "Channel/C"}, {ds, "DataSet/D"}};
    return p;
  }

  std::unique_ptr<fs::FaultVfs> m_fault;
};

std::map<std::string, std::string> Complete() {
  std::map<std::string, std::string> c = NewDatabaseContents();
  c["Run/R"] = "committed-run;" + std::string(3000, 'r');
  c["Channel/C"] = std::string(5000, 'c');
  c["DataSet/D"] = std::string(12 * 1000, 's');
  return c;
}

TEST_F(DiskFullTest, YesRetriesUntilEveryRecordIsInTheFileOnce) {
  // The disk runs full at different points of the flush: in the appends of the
  // streams or in the commit. A first Yes without freeing space retries in vain.
  for (uint64_t budget : {0, 100, 600, 2000, 5000, 9000, 14000, 20000, 30000}) {
    SCOPED_TRACE(budget);
    const std::string file = Path("full_" + std::to_string(budget) + ".kvb");
    Pending p = MakePending(file);
    std::vector<KernovaReportInfo> questions;
    ScopedKernovaReportHandler handler([&](const KernovaReportInfo& info) {
      questions.push_back(info);
      if (questions.size() == 2) m_fault->ClearByteBudget();
      return 1;
    });
    m_fault->SetByteBudget(budget);
    const int result = p.db->Flush(1);
    m_fault->ClearByteBudget();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Contents(file), Complete());
    for (const auto& [stream, element] : p.streams) {
      EXPECT_FALSE(KvbKeptStreamTestAccess::HasPending(stream)) << element;
    }
    if (questions.empty()) continue;  // the budget was large enough
    EXPECT_EQ(questions.size(), 2u);
    const KernovaReportInfo& q = questions.front();
    EXPECT_EQ(q.nType, kReportQuestion);
    EXPECT_EQ(q.nId, 1826u);
    EXPECT_EQ(q.strFunction, "Flush");
    EXPECT_EQ(q.strModule, "Kernova");
    EXPECT_EQ(q.pSender, nullptr);
    EXPECT_EQ(q.nArg1, -1);
    EXPECT_EQ(q.nArg2, -1);
    EXPECT_NE(q.strText.find("Insufficient free space on  " + paths::DriveOfPath(file) + " to"),
              std::string::npos)
        << q.strText;
  }
}

TEST_F(DiskFullTest, NoGivesUpWhatIsPendingAndLeavesACommittedFile) {
  bool anyAsked = false;
  for (uint64_t budget : {0, 600, 5000, 14000}) {
    SCOPED_TRACE(budget);
    const std::string file = Path("no_" + std::to_string(budget) + ".kvb");
    Pending p = MakePending(file);
    int asked = 0;
    ScopedKernovaReportHandler handler([&](const KernovaReportInfo&) {
      ++asked;
      return 0;
    });
    m_fault->SetByteBudget(budget);
    SetLastKVBError(0);
    const int result = p.db->Flush(1);
    m_fault->ClearByteBudget();
    if (!asked) continue;
    anyAsked = true;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(GetLastKVBError(), 1101u);
    EXPECT_EQ(asked, 1);
    for (const auto& [stream, element] : p.streams) {
      EXPECT_FALSE(KvbKeptStreamTestAccess::HasPending(stream)) << element;
    }
    // The file is as the last flush left it: nothing of the flush given up is in it.
    const auto contents = Contents(file);
    std::map<std::string, std::string> before = NewDatabaseContents();
    before["Run/R"] = "committed-run;";
    EXPECT_EQ(contents, before);
    // The database goes on working once there is space again.
    KvbKeptStreamTestAccess::AddPending(p.streams[0].first, "later");
    EXPECT_EQ(p.db->Flush(1), 1);
    EXPECT_EQ(Contents(file).at("Run/R").substr(contents.at("Run/R").size()), "later");
  }
  EXPECT_TRUE(anyAsked);
}

TEST_F(DiskFullTest, WriteFailureAtAnyPointLeavesThePreviousFlushAndKeepsThePending) {
  // How many writes one flush makes.
  uint64_t writes = 0;
  {
    Pending p = MakePending(Path("count.kvb"));
    m_fault->ResetCounters();
    ASSERT_EQ(p.db->Flush(1), 1);
    writes = m_fault->Calls(fs::FaultOp::Write);
  }
  ASSERT_GT(writes, 0u);
  std::map<std::string, std::string> before = NewDatabaseContents();
  before["Run/R"] = "committed-run;";
  for (uint64_t k = 1; k <= writes; ++k) {
    SCOPED_TRACE(k);
    const std::string file = Path("crash_" + std::to_string(k) + ".kvb");
    Pending p = MakePending(file);
    // A failed write is no full disk and is not asked about (should it be, the file
    // must be at the previous flush). The file is at the previous flush and nothing
    // was given up.
    ScopedKernovaReportHandler handler([&](const KernovaReportInfo&) {
      m_fault->Heal();
      EXPECT_EQ(Contents(file), before);
      return 1;
    });
    m_fault->CrashAtWrite(k);
    const int result = p.db->Flush(1);
    m_fault->Heal();
    if (!result) {
      EXPECT_EQ(Contents(file), before);
      EXPECT_EQ(p.db->Flush(1), 1);
    }
    EXPECT_EQ(Contents(file), Complete());
  }
}

TEST_F(DiskFullTest, AFailedCommitAfterTwoFlushesKeepsWhatBothHandedOver) {
  // A deletion flushes before its work and again during it: both flushes go to one
  // commit, so when that commit fails, what each of them handed over is pending
  // again, in its order, and the next flush writes all of it once.
  const std::string file = Path("two_flushes.kvb");
  Pending p = MakePending(file);
  auto* db = static_cast<Db*>(p.db.get());
  ASSERT_EQ(db->OpenWEx(nullptr), 1);
  ASSERT_EQ(db->FlushEx(nullptr), 1);
  KvbKeptStreamTestAccess::AddPending(p.streams[0].first, "second;");
  ASSERT_EQ(db->FlushEx(nullptr), 1);
  m_fault->FailFrom(fs::FaultOp::Write, 1);
  db->CloseEx();  // the commit fails
  m_fault->Heal();
  std::map<std::string, std::string> before = NewDatabaseContents();
  before["Run/R"] = "committed-run;";
  EXPECT_EQ(Contents(file), before);
  ASSERT_EQ(p.db->Flush(1), 1);
  std::map<std::string, std::string> all = Complete();
  all["Run/R"] += "second;";
  EXPECT_EQ(Contents(file), all);
}

}  // namespace
}  // namespace kovard::coretest

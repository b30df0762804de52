// A full disk for real: the database on a small tmpfs, filled up by another file.
// The flush asks message 1826; Yes after space is freed loses nothing, No gives up
// what was pending and leaves the file at its last flush. Needs the right to mount
// (root); skipped elsewhere.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core_fixture.h"
#include "kovard/kernova.h"

namespace kovard::coretest {
namespace {

class RealDiskFull : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    m_mnt = m_dir / "mnt";
    std::filesystem::create_directories(m_mnt);
    if (::geteuid() != 0 || ::mount("tmpfs", m_mnt.c_str(), "tmpfs", 0, "size=512k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    m_mounted = true;
  }
  void TearDown() override {
    if (m_mounted) ::umount2(m_mnt.c_str(), MNT_DETACH);
    CoreTest::TearDown();
  }

  // Takes every free byte of the file system with a filler file.
  void FillDisk() {
    std::ofstream filler(m_mnt / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size())) filler.flush();
  }
  void FreeDisk() { std::filesystem::remove(m_mnt / "filler"); }

  // A database with one flushed run record, then a full disk and more pending in a
  // run, a channel and a data set than fits.
  CKVBase* PendingOnFullDisk(const std::string& file) {
    CKVBase* db = CreateVorandelDataBase(file.c_str());
    if (db == nullptr) return nullptr;
    db->SetProgressDialogMode(0);
    m_run = db->OpenStreamRun("R", 1);
    KvbKeptStreamTestAccess::AddPending(m_run, "committed;");
    EXPECT_EQ(db->Flush(1), 1);
    FillDisk();
    m_channel = db->OpenStreamChannel("C", 1);
    m_ds = db->OpenStreamDataSet("D", 1, 8, 1);
    KvbKeptStreamTestAccess::AddPending(m_run, std::string(3000, 'r'));
    KvbKeptStreamTestAccess::AddPending(m_channel, std::string(20000, 'c'));
    KvbKeptStreamTestAccess::AddPending(m_ds, std::string(12 * 10000, 's'));
    return db;
  }

  std::filesystem::path m_mnt;
  bool m_mounted = false;
  CKVBStreamBase* m_run = nullptr;
  CKVBStreamBase* m_channel = nullptr;
  CKVBStreamBase* m_ds = nullptr;
};

TEST_F(RealDiskFull, YesAfterFreeingSpaceLosesNothing) {
  const std::string file = (m_mnt / "db.kvb").string();
  CKVBase* db = PendingOnFullDisk(file);
  ASSERT_NE(db, nullptr);
  int questions = 0;
  ScopedKernovaReportHandler handler([&](const KernovaReportInfo& info) {
    EXPECT_EQ(info.nId, 1826u);
    EXPECT_NE(info.strText.find(m_mnt.string()), std::string::npos) << info.strText;
    if (++questions == 2) FreeDisk();  // the first Yes finds the disk still full
    return 1;
  });
  EXPECT_EQ(db->Flush(1), 1);
  EXPECT_EQ(questions, 2);
  CloseVorandelDataBase(db);

  std::map<std::string, std::string> expected = NewDatabaseContents();
  expected["Run/R"] = "committed;" + std::string(3000, 'r');
  expected["Channel/C"] = std::string(20000, 'c');
  expected["DataSet/D"] = std::string(12 * 10000, 's');
  EXPECT_EQ(Contents(file), expected);
}

TEST_F(RealDiskFull, NoGivesUpThePendingDataAndKeepsTheLastFlush) {
  const std::string file = (m_mnt / "db.kvb").string();
  CKVBase* db = PendingOnFullDisk(file);
  ASSERT_NE(db, nullptr);
  ScopedKernovaReportHandler handler([](const KernovaReportInfo&) { return 0; });
  EXPECT_EQ(db->Flush(1), 0);
  EXPECT_EQ(GetLastKVBError(), 1101u);
  for (CKVBStreamBase* s : {m_run, m_channel, m_ds})
    EXPECT_FALSE(KvbKeptStreamTestAccess::HasPending(s));

  // What reached the file before the disk ran full stays there; every table is as
  // the last flush left it or complete, none is there half.
  std::map<std::string, std::string> now = Contents(file);
  const std::string run = now["Run/R"];
  EXPECT_TRUE(run == "committed;" || run == "committed;" + std::string(3000, 'r')) << run.size();
  for (const auto& [element, whole] :
       {std::pair<std::string, std::string>{"Channel/C", std::string(20000, 'c')},
        {"DataSet/D", std::string(12 * 10000, 's')}}) {
    auto it = now.find(element);
    if (it != now.end()) {
      EXPECT_TRUE(it->second.empty() || it->second == whole) << element;
    }
    now.erase(element);
  }
  now.erase("Run/R");
  std::map<std::string, std::string> rest = NewDatabaseContents();
  EXPECT_EQ(now, rest);

  // With space again the database carries on.
  FreeDisk();
  KvbKeptStreamTestAccess::AddPending(m_run, "later;");
  EXPECT_EQ(db->Flush(1), 1);
  CloseVorandelDataBase(db);
  EXPECT_EQ(Contents(file).at("Run/R"), run + "later;");
}

}  // namespace
}  // namespace kovard::coretest

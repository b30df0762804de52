// A read-only database keeps its open of the file between operations, suspended:
// the next read takes it up again only while the file is still at the commit it
// read. Every change of the file between two reads is seen by the second one, and a
// read session keeps reading its own snapshot while a writer commits.
#include <cstdio>
#include <functional>

#include "core/core_fixture.h"

namespace kovard::coretest {
namespace {

constexpr int kChannels = 4;
constexpr int32_t kSteps = 50;

double Sample(int c, int32_t k, double base) { return base + c * 1000.0 + k; }

// A database of one task "main" with kChannels real channels; sample tables in
// tables (in channel order).
void MakeDatabase(const std::string& path, double base, std::vector<std::string>* tables) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  db->SetProgressDialogMode(0);
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "main", 1, 0, "c0");
  ASSERT_NE(table, nullptr);
  tables->clear();
  for (int c = 0; c < kChannels; ++c) {
    CKVBStreamDataSet* set = db->USER_AddChannel(table, "c" + std::to_string(c), "V", "", 1);
    ASSERT_NE(set, nullptr);
    tables->push_back(set->GetStreamName());
    for (int32_t k = 0; k < kSteps; ++k) ASSERT_EQ(set->Store(Sample(c, k, base), k + 1), 1);
  }
  ASSERT_EQ(db->Flush(1), 1);
  CloseVorandelDataBase(db);
}

// What reading channel c from its table gives: the base of its samples, or -1 when
// the table does not read (or reads other samples than a database of MakeDatabase).
double ReadBase(CKVBase& db, const std::string& table, int c) {
  CKVBStreamDataSet* set = db.OpenStreamDataSet(table.c_str(), 1, 8, 0);
  if (!set) return -1;
  std::vector<double> samples(kSteps);
  const int ok = db.ReadDataSetBlock(samples.data(), set, 1, kSteps);
  set->Close();
  if (!ok) return -1;
  const double base = samples[0] - c * 1000.0;
  for (int32_t k = 0; k < kSteps; ++k)
    if (samples[static_cast<size_t>(k)] != Sample(c, k, base)) return -1;
  return base;
}

class KeptReadOpenTest : public CoreTest {
 public:
  void SetUp() override {
    CoreTest::SetUp();
    m_file = Path("kept.kvb");
    MakeDatabase(m_file, 0, &m_tables);
  }
  std::string At(const std::string& file) const { return Path(file); }
  // A writer's commit between two reads: the table of channel c is removed.
  void RemoveTable(size_t c) {
    CKVBase* writer = OpenVorandelDataBase(m_file.c_str());
    ASSERT_NE(writer, nullptr);
    EXPECT_NE(writer->DeleteStreamDataSet(m_tables[c].c_str(), 1), 0);
    CloseVorandelDataBase(writer);
  }
  std::string m_file;
  std::vector<std::string> m_tables;
};

TEST_F(KeptReadOpenTest, EveryChangeBetweenTwoReadsIsSeen) {
  struct Case {
    const char* what;
    std::function<void(KeptReadOpenTest&)> change;
    double channel0;  // what channel 0 reads after the change (-1: it is gone)
    double channel1;
  };
  const Case cases[] = {
      {"a writer's commit", [](KeptReadOpenTest& t) { t.RemoveTable(0); }, -1, 0},
      {"the file made anew in place",
       [](KeptReadOpenTest& t) {
         std::vector<std::string> tables;
         MakeDatabase(t.m_file, 5, &tables);
         EXPECT_EQ(tables, t.m_tables);
       },
       5, 5},
      {"another file renamed over it",
       [](KeptReadOpenTest& t) {
         std::vector<std::string> tables;
         const std::string other = t.At("other.kvb");
         MakeDatabase(other, 7, &tables);
         EXPECT_EQ(tables, t.m_tables);
         ASSERT_EQ(std::rename(other.c_str(), t.m_file.c_str()), 0);
       },
       7, 7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    MakeDatabase(m_file, 0, &m_tables);
    CKVBase* db = OpenVorandelDataBaseRO(m_file.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(ReadBase(*db, m_tables[0], 0), 0);
    EXPECT_EQ(ReadBase(*db, m_tables[1], 1), 0);
    // Seen from outside, no file is open between two operations.
    EXPECT_EQ(db->GetRootStorage(), nullptr);
    k.change(*this);
    EXPECT_EQ(ReadBase(*db, m_tables[0], 0), k.channel0);
    EXPECT_EQ(ReadBase(*db, m_tables[1], 1), k.channel1);
    CloseVorandelDataBase(db);
  }
}

TEST_F(KeptReadOpenTest, ASessionReadsItsSnapshotUntilItEnds) {
  CKVBase* db = OpenVorandelDataBaseRO(m_file.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(ReadBase(*db, m_tables[2], 2), 0);  // kept, suspended
  ASSERT_EQ(db->BeginReadSession(60000), 1);
  EXPECT_EQ(ReadBase(*db, m_tables[3], 3), 0);
  // The writer commits while the session holds its snapshot, which reads on as it
  // was, the removed table too.
  RemoveTable(0);
  EXPECT_EQ(ReadBase(*db, m_tables[0], 0), 0);
  EXPECT_EQ(ReadBase(*db, m_tables[1], 1), 0);
  EXPECT_EQ(db->EndReadSession(), 1);
  // The next read after the session sees the commit.
  EXPECT_EQ(ReadBase(*db, m_tables[0], 0), -1);
  EXPECT_EQ(ReadBase(*db, m_tables[1], 1), 0);
  CloseVorandelDataBase(db);
}

}  // namespace
}  // namespace kovard::coretest

// Run records: the names Set derives, the bytes that reach the file, dates, reading
// files of every version, and rewriting in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovard/kvb_stream_run.h"
#include "module/last_error.h"
#include "streams/record_fixtures.h"
#include "streams/records_fixture.h"
#include "streams/stream_fakes.h"

namespace kovard {
namespace {

using recordtest::Bytes;
using recordtest::Hex;

// The date is printed as a plain number of seconds. A record without a parameter table shows two
// bars before its ID.
std::string Describe(CKVBStreamRun& r) {
  return std::to_string(r.GetRunNumber()) + "|" + r.GetTableName() + "|" +
         std::to_string(r.GetDate()) + "|" + r.GetExpData() + "|" + std::to_string(r.GetID());
}

class RunRecordTest : public recordtest::RecordsTest {};

TEST_F(RunRecordTest, StoredRecordsReachTheFileInTheirEncoding) {
  const struct {
    // The run's table name starts with the name of the opened table, not with these two: null
    // names still give "TrAn_Test_0". The parameter table name is built from them, so a missing
    // task name leaves a gap, as in "TrAn__2_ED".
    const char* typeName;
    const char* taskName;
    int32_t run;
    // Wider than the four bytes stored. 1073012645 is 0x3FF4DFA5 and is written A5 DF F4 3F, while
    // 0x100000005 loses its top part and is written as 5.
    int64_t date;
    std::string bytes;
  } cases[] = {
      // 2004-01-02 03:04:05 UTC.
      {"TrAn", "Test", 7, 1073012645,
       Hex("07 00 00 00 0B 54 72 41 6E 5F 54 65 73 74 5F 37 A5 DF F4 3F 0E 54 72 41 6E 5F 54 "
           "65 73 74 5F 37 5F 45 44 01 00 00 00")},
      // Run numbers are printed unsigned.
      {"TrAn", "Test", -1, 5,
       Bytes().I32(-1).Str("TrAn_Test_4294967295").I32(5).Str("TrAn_Test_4294967295_ED").I32(1)},
      // No type name: no parameter table.
      {nullptr, nullptr, 0, 0, Bytes().I32(0).Str("TrAn_Test_0").I32(0).Str("").I32(1)},
      {"TrAn", nullptr, 2, 0, Bytes().I32(2).Str("TrAn_Test_2").I32(0).Str("TrAn__2_ED").I32(1)},
      // After 2106-02-07 06:28:15 UTC only the low 32 bits of the date are kept.
      {"TrAn", "Test", 3, 0x100000005LL,
       Bytes().I32(3).Str("TrAn_Test_3").I32(5).Str("TrAn_Test_3_ED").I32(1)},
  };
  // 4 + 12 + 4 + 15 + 4 = 39 bytes, counting the length byte of both strings.
  ASSERT_EQ(cases[0].bytes.size(), 39u);
  const std::string path = Path("run.kvb");
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  CKVBStreamRun* run = db->OpenStreamRun("TrAn_Test", 1);
  ASSERT_NE(run, nullptr);
  std::string expected;
  for (const auto& c : cases) {
    // The type name comes first here, unlike in the Store of experiment records, which starts with
    // the task name.
    ASSERT_EQ(run->Store(c.typeName, c.taskName, c.run, c.date), 1);
    expected += c.bytes;
  }
  ASSERT_EQ(CloseVorandelDataBase(db), 1);
  EXPECT_EQ(Get(path, "Run", "TrAn_Test"), expected);
}

TEST_F(RunRecordTest, ReadsTheLayoutOfEveryFileVersion) {
  const uint32_t kTruncated = KVBTableError(kKVBKindRun, kKVBStepLoad);
  // The names "T_1" and "E_1" do not follow the pattern Set would produce, so a match shows that
  // Load takes them from the file instead of deriving them.
  const auto v0 = [](int32_t run, int32_t date) {
    return Bytes().I32(run).Str("T_" + std::to_string(run)).I32(date);
  };
  const auto v2 = [&](int32_t run, int32_t date) {
    return Bytes().Raw(v0(run, date)).Str("E_" + std::to_string(run));
  };
  const auto v4 = [&](int32_t run, int32_t date, int32_t id) {
    return Bytes().Raw(v2(run, date)).I32(id);
  };
  const struct {
    int32_t version;
    std::string table;
    std::vector<std::string> records;
    // The version 4 cut keeps 16 of 20 bytes, so exactly the ID is missing. The version 0 cut
    // keeps 9 of 12, one byte into the date.
    uint32_t code;
  } cases[] = {
      // Version 0 ends after the date; dates read back unsigned.
      {0, v0(1, 10).str() + v0(2, -1).str(), {"1|T_1|10||1", "2|T_2|4294967295||1"}, 0},
      {1, v2(1, 10), {"1|T_1|10|E_1|1"}, 0},
      {2, v2(1, 10).str() + v2(2, 20).str(), {"1|T_1|10|E_1|1", "2|T_2|20|E_2|1"}, 0},
      {3, v4(1, 10, 0).str() + v4(2, 20, 1).str(), {"2|T_2|20|E_2|1"}, 0},
      {4,
       v4(1, 10, 1).str() + v4(2, 20, 0).str() + v4(3, 30, 1).str(),
       {"1|T_1|10|E_1|1", "3|T_3|30|E_3|1"},
       0},
      {4, v4(1, 10, 1).str() + v4(2, 20, 1).str().substr(0, 16), {"1|T_1|10|E_1|1"}, kTruncated},
      {0, v0(1, 10).str() + v0(2, 20).str().substr(0, 9), {"1|T_1|10||1"}, kTruncated},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string path = NewFile("v" + std::to_string(n++) + ".kvb", c.version);
    // The table name must match the one passed to OpenStreamRun below.
    Put(path, "Run", "T", c.table);
    CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->GetVersion(), c.version);
    CKVBStreamRun* run = db->OpenStreamRun("T", 0);
    ASSERT_NE(run, nullptr);
    // Clears the last error so that the check after loading sees only what LoadAll reported.
    SetLastKVBError(0);
    EXPECT_EQ(records::LoadAll(*run, Describe), c.records);
    EXPECT_EQ(GetLastKVBError(), c.code);
    EXPECT_EQ(run->GetID(), 0);
    EXPECT_EQ(run->GetTableName(), "");
    CloseVorandelDataBase(db);
  }
}

TEST(RunRecord, DeleteModeRewritesInPlace) {
  // Builds the layout with an ID. The date 77 and the name "E" are arbitrary and must come through
  // the rewrite unchanged.
  const auto rec = [](int32_t run, int32_t id) {
    return Bytes().I32(run).Str("T_" + std::to_string(run)).I32(77).Str("E").I32(id).str();
  };
  fakes::FakeStorage st;
  st.Put(u"T", rec(1, 1) + rec(2, 1) + rec(3, 0));
  CKVBase db("unused.kvb", KVB_MODE_DB_MAINTENANCE);
  // Set before any record is read, since the version decides whether a record ends with an ID.
  db.SetVersion(4);
  records::Attached<CKVBStreamRun> run(&db, "T", KVB_STREAM_WRITE_APPEND);
  ASSERT_EQ(run.Attach(&st), 1);
  // The match is the very first record, so after rewriting it the walk has to resume at the second
  // one. The three returned IDs show that none was skipped or read twice.
  const auto ids =
      records::DeleteInPlace(run, [](CKVBStreamRun& r) { return r.GetRunNumber() == 1; });
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 1, 0}));
  // Every record takes 18 bytes. Only the ID of run 1, at offset 14, goes from 1 to 0, and run 3
  // stays deleted as it was.
  EXPECT_EQ(st.Bytes(u"T"), rec(1, 0) + rec(2, 1) + rec(3, 0));
}

}  // namespace
}  // namespace kovard

// Analysis records: the names Set derives, the bytes that reach the file, reading
// files of every version, and rewriting in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovard/kvb_stream_analysis.h"
#include "module/last_error.h"
#include "streams/record_fixtures.h"
#include "streams/records_fixture.h"
#include "streams/stream_fakes.h"

namespace kovard {
namespace {

using recordtest::Bytes;
using recordtest::Hex;

// Joins name, type, table name, base channel and ID with bars, so that one string comparison
// covers a whole record. A record that has been emptied gives "|0|||0".
std::string Describe(CKVBStreamAnalysis& a) {
  return std::string(a.GetAnalysisName()) + "|" + std::to_string(a.GetAnalysisType()) + "|" +
         a.GetTableName() + "|" + a.GetBaseChannelName() + "|" + std::to_string(a.GetID());
}

class AnalysisRecordTest : public recordtest::RecordsTest {};

TEST_F(AnalysisRecordTest, StoredRecordsReachTheFileInTheirEncoding) {
  const struct {
    const char* table;
    const char* name;
    int32_t type;
    const char* base;
    std::string bytes;
  } cases[] = {
      {"TrAn_Test_7", "", 1, "t",
       Hex("02 54 52 01 00 00 00 0E 54 72 41 6E 5F 54 65 73 74 5F 37 5F 54 52 01 74 01 00 00 "
           "00")},
      {"X_Y_1", "Noise", 0, "f", Bytes().Str("Noise").I32(0).Str("X_Y_1_Noise").Str("f").I32(1)},
      // The built-in types keep their names whatever name is passed.
      {"X_Y_1", "Ignored", 2, "v", Bytes().Str("DC").I32(2).Str("X_Y_1_DC").Str("v").I32(1)},
      {"X_Y_1", "Ignored", 3, "f", Bytes().Str("AC").I32(3).Str("X_Y_1_AC").Str("f").I32(1)},
      // Other codes take the name passed, never the name of the record before.
      {"X_Y_1", "Sens", 7, "t", Bytes().Str("Sens").I32(7).Str("X_Y_1_Sens").Str("t").I32(1)},
      {"X_Y_1", "", 8, "", Bytes().Str("").I32(8).Str("X_Y_1_").Str("").I32(1)},
  };
  // Strings are stored as a length byte and their characters, numbers as four bytes, low byte
  // first. The empty name with type 1 becomes "TR", so the record takes 3 + 4 + 15 + 2 + 4 = 28
  // bytes, the last four being the ID 1.
  ASSERT_EQ(cases[0].bytes.size(), 28u);
  const std::string path = Path("analysis.kvb");
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  std::string expected[2];
  for (const auto& c : cases) {
    CKVBStreamAnalysis* a = db->OpenStreamAnalysis(c.table, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->Set(c.name, c.type, c.base), 1);
    ASSERT_EQ(a->Store(), 1);
    // The comparison picks the slot: index 1 collects X_Y_1, index 0 the other table. The X_Y_1
    // records are joined in the order of storing, so a changed order in the file fails as well.
    expected[std::string(c.table) == "X_Y_1"] += c.bytes;
  }
  ASSERT_EQ(CloseVorandelDataBase(db), 1);
  EXPECT_EQ(Get(path, "Analysis", "TrAn_Test_7"), expected[0]);
  EXPECT_EQ(Get(path, "Analysis", "X_Y_1"), expected[1]);
}

TEST_F(AnalysisRecordTest, ReadsTheLayoutOfEveryFileVersion) {
  const uint32_t kTruncated = KVBTableError(kKVBKindAnalysis, kKVBStepLoad);
  const auto v2 = [](const char* name, int32_t type) {
    return Bytes().Str(name).I32(type).Str(std::string("R_") + name).Str("t");
  };
  const auto v4 = [&](const char* name, int32_t type, int32_t id) {
    return Bytes().Raw(v2(name, type)).I32(id);
  };
  // Both cut tables lose the end of their DC record. With an ID that record takes 3 + 4 + 5 + 2 +
  // 4 = 18 bytes, so keeping 14 drops just the ID; without one it takes 14, so keeping 12 drops
  // the base channel. The record before it must still be returned.
  const struct {
    int32_t version;
    std::string table;
    std::vector<std::string> records;
    uint32_t code;
  } cases[] = {
      // Before version 3 records end after the base channel and are live.
      {0, v2("TR", 1), {"TR|1|R_TR|t|1"}, 0},
      {2, v2("TR", 1).str() + v2("AC", 3).str(), {"TR|1|R_TR|t|1", "AC|3|R_AC|t|1"}, 0},
      {3, v4("TR", 1, 0).str() + v4("DC", 2, 1).str(), {"DC|2|R_DC|t|1"}, 0},
      {4,
       v4("TR", 1, 1).str() + v4("DC", 2, 0).str() + v4("AC", 3, 1).str(),
       {"TR|1|R_TR|t|1", "AC|3|R_AC|t|1"},
       0},
      {4, v4("TR", 1, 1).str() + v4("DC", 2, 1).str().substr(0, 14), {"TR|1|R_TR|t|1"}, kTruncated},
      {2, v2("TR", 1).str() + v2("DC", 2).str().substr(0, 12), {"TR|1|R_TR|t|1"}, kTruncated},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string path = NewFile("v" + std::to_string(n++) + ".kvb", c.version);
    Put(path, "Analysis", "R", c.table);
    CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->GetVersion(), c.version);
    CKVBStreamAnalysis* a = db->OpenStreamAnalysis("R", 0);
    ASSERT_NE(a, nullptr);
    // Load stops the loop both at a clean end and on a cut record, so the code is cleared first
    // and tells the two apart afterwards.
    SetLastKVBError(0);
    EXPECT_EQ(records::LoadAll(*a, Describe), c.records);
    EXPECT_EQ(GetLastKVBError(), c.code);
    EXPECT_EQ(Describe(*a), "|0|||0");
    CloseVorandelDataBase(db);
  }
}

TEST(AnalysisRecord, DeleteModeRewritesInPlace) {
  const auto rec = [](const char* name, int32_t id) {
    return Bytes().Str(name).I32(0).Str(std::string("R_") + name).Str("t").I32(id).str();
  };
  fakes::FakeStorage st;
  st.Put(u"R", rec("TR", 1) + rec("Noise", 1));
  CKVBase db("unused.kvb", KVB_MODE_DB_MAINTENANCE);
  // The database is never opened here, so its version is set by hand; from version 3 on a record
  // ends with the ID that deletion overwrites.
  db.SetVersion(4);
  records::Attached<CKVBStreamAnalysis> a(&db, "R", KVB_STREAM_WRITE_APPEND);
  ASSERT_EQ(a.Attach(&st), 1);
  const auto ids = records::DeleteInPlace(
      a, [](CKVBStreamAnalysis& r) { return std::string(r.GetTableNameName()) == "R_Noise"; });
  // Each ID is noted before the record is dropped, so the deleted one still shows as 1. The TR
  // record takes 18 bytes, so Noise is rewritten from byte 18, and as the ID has a fixed width the
  // table keeps its length.
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(st.Bytes(u"R"), rec("TR", 1) + rec("Noise", 0));
}

}  // namespace
}  // namespace kovard

// Experiment parameter and task data records: the bytes that reach the file, reading
// files of every version, and the ID of records filled after ReInitValues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovard/kvb_stream_params.h"
#include "module/last_error.h"
#include "streams/record_fixtures.h"
#include "streams/records_fixture.h"

namespace kovard {
namespace {

using recordtest::Bytes;
using recordtest::Hex;

// std::to_string prints a double with six decimals, so 1.5 reads "1.500000". A value such as
// -2.5e-9 would vanish in this form, which is why the encoding test compares its bytes instead.
std::string Describe(CKVBStreamExpData& e) {
  return e.GetName() + "|" + std::to_string(e.GetVal()) + "|" + std::to_string(e.GetType()) + "|" +
         std::to_string(e.GetID());
}

// The value is already text and goes in unchanged, so the tests see exactly how a number from an
// old file was converted.
std::string Describe(CKVBStreamTaskData& t) {
  return t.GetName() + "|" + t.GetVal() + "|" + std::to_string(t.GetID());
}

class ParamsRecordTest : public recordtest::RecordsTest {
 protected:
  // Reads the one table of a file of the given version; the records, then the code that
  // the end of the table left.
  template <class T, class Open>
  void ExpectRecords(int32_t version, const char* storage, const std::string& table, Open open,
                     const std::vector<std::string>& records, uint32_t code) {
    // The counter gives every call its own file within the test's directory, so no case sees the
    // table of an earlier one.
    const std::string path = NewFile("v" + std::to_string(m_files++) + ".kvb", version);
    // The table is always called "P", so the open callback has to ask for that same name.
    Put(path, storage, "P", table);
    CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->GetVersion(), version);
    T* stream = open(db);
    ASSERT_NE(stream, nullptr);
    SetLastKVBError(0);
    // Describe is overloaded in this file, so its bare name could not be deduced as a template
    // argument; the lambda picks the overload for T. The parameter named records does not hide the
    // namespace, because a name before :: is looked up among namespaces and types only.
    EXPECT_EQ(records::LoadAll(*stream, [](T& s) { return Describe(s); }), records);
    EXPECT_EQ(GetLastKVBError(), code);
    // Running into the end, clean or truncated, must leave no remains of the last record in the
    // object.
    EXPECT_EQ(stream->GetID(), 0);
    EXPECT_EQ(stream->GetName(), "");
    CloseVorandelDataBase(db);
  }
  // Googletest builds a new fixture object for each test, so the count starts at 0 every time.
  int m_files = 0;
};

TEST_F(ParamsRecordTest, StoredRecordsReachTheFileInTheirEncoding) {
  const std::string path = Path("params.kvb");
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  CKVBStreamExpData* ed = db->OpenStreamExpData("TrAn_Test_7_ED", 1);
  CKVBStreamTaskData* td = db->OpenStreamTaskData("TrAn_Test_TD", 1);
  ASSERT_NE(ed, nullptr);
  ASSERT_NE(td, nullptr);
  // SetID is not called anywhere in this test. A new object is live already, and Store leaves that
  // unchanged, so both parameter records end with ID 1.
  ed->SetName("R1");
  ed->SetVal(1000.0);
  ed->SetType(0);
  ASSERT_EQ(ed->Store(), 1);
  ed->SetName("C1");
  ed->SetVal(-2.5e-9);
  ed->SetType(3);
  ASSERT_EQ(ed->Store(), 1);
  td->SetName("Solver");
  td->SetVal("Euler");
  ASSERT_EQ(td->Store(), 1);
  ASSERT_EQ(CloseVorandelDataBase(db), 1);

  // The double 1000.0 is 0x408F400000000000, so its bytes run 00 00 00 00 00 40 8F 40 from the low
  // end. Name, value, type and ID take 3 + 8 + 4 + 4 = 19 bytes.
  const std::string r1 = Hex("02 52 31 00 00 00 00 00 40 8F 40 00 00 00 00 01 00 00 00");
  // Both name and value are length-prefixed strings here: 7 + 6 + 4 = 17 bytes, with no type
  // field.
  const std::string solver = Hex("06 53 6F 6C 76 65 72 05 45 75 6C 65 72 01 00 00 00");
  ASSERT_EQ(r1.size(), 19u);
  ASSERT_EQ(solver.size(), 17u);
  EXPECT_EQ(Get(path, "ExpData", "TrAn_Test_7_ED"),
            r1 + Bytes().Str("C1").F64(-2.5e-9).I32(3).I32(1).str());
  EXPECT_EQ(Get(path, "TaskData", "TrAn_Test_TD"), solver);
}

TEST_F(ParamsRecordTest, ExpDataReadsTheLayoutOfEveryFileVersion) {
  const uint32_t kTruncated = KVBTableError(kKVBKindExpData, kKVBStepLoad);
  // Also used for version 0: parameter records differ between versions only in the ID that version
  // 3 adds.
  const auto v2 = [](const char* name, double val, int32_t type) {
    return Bytes().Str(name).F64(val).I32(type);
  };
  // Returns a plain string, so records can be joined with + directly. The result of v2 is a Bytes
  // object and needs str() first.
  const auto v4 = [&](const char* name, double val, int32_t type, int32_t id) {
    return Bytes().Raw(v2(name, val, type)).I32(id).str();
  };
  const auto open = [](CKVBase* db) { return db->OpenStreamExpData("P", 0); };
  const struct {
    int32_t version;
    std::string table;
    std::vector<std::string> records;
    // In the truncated case 7 of the second record's 18 bytes remain: the two-byte name and five
    // bytes of the double.
    uint32_t code;
  } cases[] = {
      {0, v2("R1", 1000.0, 0), {"R1|1000.000000|0|1"}, 0},
      {2, v2("R1", 1.5, 0).str() + v2("L", 2.0, 4).str(), {"R1|1.500000|0|1", "L|2.000000|4|1"}, 0},
      {3, v4("R1", 1.5, 0, 0) + v4("L", 2.0, 4, 1), {"L|2.000000|4|1"}, 0},
      {4,
       v4("R1", 1.5, 0, 1) + v4("L", 2.0, 4, 0) + v4("C", 3.0, 1, 1),
       {"R1|1.500000|0|1", "C|3.000000|1|1"},
       0},
      {4, v4("R1", 1.5, 0, 1) + v4("L", 2.0, 4, 1).substr(0, 7), {"R1|1.500000|0|1"}, kTruncated},
  };
  for (const auto& c : cases) {
    // Read before ExpectRecords raises the counter, so the traced number matches the one in the
    // file name.
    SCOPED_TRACE(m_files);
    ExpectRecords<CKVBStreamExpData>(c.version, "ExpData", c.table, open, c.records, c.code);
  }
}

TEST_F(ParamsRecordTest, TaskDataReadsTheLayoutOfEveryFileVersion) {
  const uint32_t kTruncated = KVBTableError(kKVBKindTaskData, kKVBStepLoad);
  // Eight bytes of a double follow the name. Load turns them into short text: 1e-6 becomes "1e-06"
  // and 100.0 becomes "100", without trailing zeros.
  const auto v1 = [](const char* name, double val) { return Bytes().Str(name).F64(val); };
  const auto v2 = [](const char* name, const char* val) { return Bytes().Str(name).Str(val); };
  const auto v4 = [&](const char* name, const char* val, int32_t id) {
    return Bytes().Raw(v2(name, val)).I32(id).str();
  };
  const auto open = [](CKVBase* db) { return db->OpenStreamTaskData("P", 0); };
  const struct {
    int32_t version;
    std::string table;
    std::vector<std::string> records;
    // Cutting the version 4 record "B" to 4 of 8 bytes leaves name and value whole but no ID. It
    // still counts as truncated and is not taken for an older record without ID.
    uint32_t code;
  } cases[] = {
      // Before version 2 the value is a number, read as text.
      {0, v1("Tol", 1e-6), {"Tol|1e-06|1"}, 0},
      {1, v1("Step", 0.5).str() + v1("N", 100.0).str(), {"Step|0.5|1", "N|100|1"}, 0},
      {2, v2("Solver", "Euler").str() + v2("Order", "2").str(), {"Solver|Euler|1", "Order|2|1"}, 0},
      {3, v4("Solver", "Euler", 0) + v4("Solver", "Gear", 1), {"Solver|Gear|1"}, 0},
      {4, v4("A", "x", 1) + v4("B", "y", 0) + v4("C", "z", 1), {"A|x|1", "C|z|1"}, 0},
      {4, v4("A", "x", 1) + v4("B", "y", 1).substr(0, 4), {"A|x|1"}, kTruncated},
      {1, v1("Step", 0.5).str() + v1("N", 100.0).str().substr(0, 6), {"Step|0.5|1"}, kTruncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(m_files);
    ExpectRecords<CKVBStreamTaskData>(c.version, "TaskData", c.table, open, c.records, c.code);
  }
}

// A new object holds a live record; after ReInitValues the setters leave the ID at
// 0, so what they fill is stored as a deleted record and passed over by Load.
TEST_F(ParamsRecordTest, RecordsFilledAfterReInitValuesStayDeletedUntilSetID) {
  const std::string path = Path("ids.kvb");
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  // Both tables may be called "P" because parameters and task data live in separate sub-storages.
  CKVBStreamExpData* ed = db->OpenStreamExpData("P", 1);
  CKVBStreamTaskData* td = db->OpenStreamTaskData("P", 1);
  ASSERT_NE(ed, nullptr);
  ASSERT_NE(td, nullptr);
  const char* names[] = {"new", "reinit", "setid"};
  // The steps store a new object, one after ReInitValues, and one after SetID. The ID carries over
  // from step to step, so each change is made only once.
  for (int step = 0; step < 3; ++step) {
    if (step == 1) {
      ed->ReInitValues();
      td->ReInitValues();
    }
    if (step == 2) {
      ed->SetID(1);
      td->SetID(1);
    }
    // The parameter's value and type are never set, so they keep their defaults and read back as
    // 0.000000 and 0.
    ed->SetName(names[step]);
    td->SetName(names[step]);
    td->SetVal("v");
    ASSERT_EQ(ed->Store(), 1);
    ASSERT_EQ(td->Store(), 1);
  }
  ASSERT_EQ(CloseVorandelDataBase(db), 1);

  db = OpenVorandelDataBaseRO(path.c_str());
  ASSERT_NE(db, nullptr);
  CKVBStreamExpData* red = db->OpenStreamExpData("P", 0);
  CKVBStreamTaskData* rtd = db->OpenStreamTaskData("P", 0);
  ASSERT_NE(red, nullptr);
  ASSERT_NE(rtd, nullptr);
  // The table holds three records, but "reinit" was stored with ID 0 and Load skips it.
  EXPECT_EQ(records::LoadAll(*red, [](CKVBStreamExpData& s) { return Describe(s); }),
            (std::vector<std::string>{"new|0.000000|0|1", "setid|0.000000|0|1"}));
  EXPECT_EQ(records::LoadAll(*rtd, [](CKVBStreamTaskData& s) { return Describe(s); }),
            (std::vector<std::string>{"new|v|1", "setid|v|1"}));
  CloseVorandelDataBase(db);
}

}  // namespace
}  // namespace kovard

// Experiment records: the names Set derives, the bytes that reach the file, reading
// files of every version, and rewriting in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovard/kvb_stream_exp.h"
#include "module/last_error.h"
#include "streams/record_fixtures.h"
#include "streams/records_fixture.h"
#include "streams/stream_fakes.h"

namespace kovard {
namespace {

using recordtest::Bytes;
using recordtest::Hex;

// Flattens one record into type name, table name, type code, task name, task-data name and ID, so
// a whole record compares as one string. An empty field still leaves its bar, which is why a
// record without task data shows two bars in a row.
std::string Describe(CKVBStreamExp& e) {
  return e.GetTypeName() + "|" + e.GetTableName() + "|" + std::to_string(e.GetType()) + "|" +
         e.GetTaskName() + "|" + e.GetTaskData() + "|" + std::to_string(e.GetID());
}

class ExpRecordTest : public recordtest::RecordsTest {};

// Four records go through one open stream, and the table is then read back with Get rather than
// with Load, so an encoding mistake shared by Store and Load cannot hide.
TEST_F(ExpRecordTest, StoredRecordsReachTheFileInTheirEncoding) {
  const struct {
    int32_t type;
    // The type name counts only for type 0, where "MyTask" is kept. Type 1 replaces "Ignored" with
    // "StSi", and the unknown type 12 replaces it with an empty name, giving the table name "_A".
    const char* typeName;
    const char* taskName;
    std::string bytes;
  } cases[] = {
      {3, "", "Test",
       Hex("04 54 72 41 6E 09 54 72 41 6E 5F 54 65 73 74 03 00 00 00 04 54 65 73 74 0C 54 72 "
           "41 6E 5F 54 65 73 74 5F 54 44 01 00 00 00")},
      {0, "MyTask", "A",
       Bytes().Str("MyTask").Str("MyTask_A").I32(0).Str("A").Str("MyTask_A_TD").I32(1)},
      // Task type 1 has no task-data table: an empty name, the single byte 00.
      {1, "Ignored", "A", Bytes().Str("StSi").Str("StSi_A").I32(1).Str("A").Str("").I32(1)},
      {12, "Ignored", "A", Bytes().Str("").Str("_A").I32(12).Str("A").Str("_A_TD").I32(1)},
  };
  // Guards the hand-typed hex against a lost byte: 5 + 10 + 4 + 5 + 13 + 4 = 41, each string
  // counting its length byte.
  ASSERT_EQ(cases[0].bytes.size(), 41u);
  const std::string path = Path("exp.kvb");
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  // The empty name opens the table "Main", the name under which the bytes are fetched at the end.
  CKVBStreamExp* exp = db->OpenStreamExp("", 1);
  ASSERT_NE(exp, nullptr);
  std::string expected;
  for (const auto& c : cases) {
    // Store takes the task name before the type name, the reverse of the struct's order. Both are
    // strings, so the compiler would not notice a swap.
    ASSERT_EQ(exp->Store(c.taskName, c.typeName, c.type), 1);
    expected += c.bytes;
  }
  // The database has to be closed before Get opens the same path again and reads the finished
  // table.
  ASSERT_EQ(CloseVorandelDataBase(db), 1);
  EXPECT_EQ(Get(path, "Exp", "Main"), expected);
}

TEST(ExpRecord, TaskTypeCodesNameTheirTypes) {
  const char* names[] = {"",     "StSi", "MuSi", "TrAn", "MoCa", "WoCa",
                         "SuAp", "GeAp", "FrSi", "DCSw", ""};
  // Set works on the object's fields alone, so no database or attached storage is needed here.
  CKVBStreamExp exp(nullptr, "Main", KVB_STREAM_WRITE_CREATE);
  // One object serves all codes, so each Set must replace every name left by the round before.
  // Codes 0 and 10 lie on either side of the named range 1 to 9 and give "_T" as the table name.
  for (int32_t type = 0; type <= 10; ++type) {
    SCOPED_TRACE(type);
    ASSERT_EQ(exp.Set(type, "T"), 1);
    EXPECT_EQ(exp.GetTypeName(), names[type]);
    EXPECT_EQ(exp.GetTableName(), std::string(names[type]) + "_T");
    EXPECT_EQ(exp.GetID(), 1);
  }
  // EXPECT_STREQ tells a null pointer from an empty string, so a code outside the range must yield
  // a real empty string.
  EXPECT_STREQ(CKVBStreamExp::GetTaskTypeName(-1), "");
}

TEST_F(ExpRecordTest, ReadsTheLayoutOfEveryFileVersion) {
  const uint32_t kTruncated = KVBTableError(kKVBKindExp, kKVBStepLoad);
  const auto v0 = [](const char* type, const char* table, int32_t code) {
    return Bytes().Str(type).Str(table).I32(code);
  };
  // Serves versions 1 and 2, which share one layout. For "TrAn" and "Test" it writes the table
  // name "TrAn_Test" and the task-data name "TrAn_Test_TD".
  const auto v2 = [](const char* type, const char* task, int32_t code) {
    const std::string t = std::string(type) + "_" + task;
    return Bytes().Str(type).Str(t).I32(code).Str(task).Str(t + "_TD");
  };
  const auto v4 = [&](const char* type, const char* task, int32_t code, int32_t id) {
    return Bytes().Raw(v2(type, task, code)).I32(id);
  };
  const struct {
    int32_t version;
    std::string table;
    std::vector<std::string> records;
    // The last error expected once loading stops: 0 at a clean end. In the truncated version 4
    // case, 20 of the second record's 32 bytes remain, ending inside the task-data name. In the
    // version 0 case, 13 of 16 remain, one byte into the type code.
    uint32_t code;
  } cases[] = {
      // Version 0: TaskName is the TableName, no task data, every record live.
      {0,
       v0("TrAn", "TrAn_Test", 3).str() + v0("MuSi", "MuSi_B", 2).str(),
       {"TrAn|TrAn_Test|3|TrAn_Test||1", "MuSi|MuSi_B|2|MuSi_B||1"},
       0},
      {1, v2("TrAn", "Test", 3), {"TrAn|TrAn_Test|3|Test|TrAn_Test_TD|1"}, 0},
      {2,
       v2("MoCa", "M", 4).str() + v2("FrSi", "F", 8).str(),
       {"MoCa|MoCa_M|4|M|MoCa_M_TD|1", "FrSi|FrSi_F|8|F|FrSi_F_TD|1"},
       0},
      // From version 3 on records carry their ID; deleted ones are passed over.
      {3,
       v4("TrAn", "A", 3, 0).str() + v4("TrAn", "B", 3, 1).str() + v4("TrAn", "C", 3, 0).str(),
       {"TrAn|TrAn_B|3|B|TrAn_B_TD|1"},
       0},
      {4,
       v4("SuAp", "S", 6, 1).str() + v4("GeAp", "G", 7, 0).str() + v4("DCSw", "D", 9, 1).str(),
       {"SuAp|SuAp_S|6|S|SuAp_S_TD|1", "DCSw|DCSw_D|9|D|DCSw_D_TD|1"},
       0},
      // A truncated last record: the complete ones, then the load code.
      {4,
       v4("TrAn", "A", 3, 1).str() + v4("TrAn", "B", 3, 1).str().substr(0, 20),
       {"TrAn|TrAn_A|3|A|TrAn_A_TD|1"},
       kTruncated},
      {0,
       v0("TrAn", "TrAn_Test", 3).str() + v0("MuSi", "MuSi_B", 2).str().substr(0, 13),
       {"TrAn|TrAn_Test|3|TrAn_Test||1"},
       kTruncated},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string path = NewFile("v" + std::to_string(n++) + ".kvb", c.version);
    Put(path, "Exp", "Main", c.table);
    CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->GetVersion(), c.version);
    CKVBStreamExp* exp = db->OpenStreamExp("", 0);
    ASSERT_NE(exp, nullptr);
    // Cleared so that the code checked below can only come from LoadAll.
    SetLastKVBError(0);
    EXPECT_EQ(records::LoadAll(*exp, Describe), c.records);
    EXPECT_EQ(GetLastKVBError(), c.code);
    // A failed Load leaves the fields empty, even when the truncated record had complete fields
    // before the cut.
    EXPECT_EQ(Describe(*exp), "||0|||0");
    // Past the end (also past a truncated record) nothing more is read or reported.
    SetLastKVBError(0);
    EXPECT_EQ(exp->Load(), 0);
    EXPECT_EQ(GetLastKVBError(), 0u);
    CloseVorandelDataBase(db);
  }
}

TEST(ExpRecord, DeleteModeSeesDeletedRecordsAndRewritesInPlace) {
  const auto rec = [](const char* task, int32_t id) {
    return Bytes()
        .Str("TrAn")
        .Str(std::string("TrAn_") + task)
        .I32(3)
        .Str(task)
        .Str(std::string("TrAn_") + task + "_TD")
        .I32(id)
        .str();
  };
  fakes::FakeStorage st;
  // B is already deleted at the start, which shows whether the walk below visits deleted records
  // too.
  st.Put(u"Main", rec("A", 1) + rec("B", 0) + rec("C", 1) + rec("D", 1));
  CKVBase db("unused.kvb", KVB_MODE_DB_MAINTENANCE);
  // Records carry an ID only from version 3 on. Without it there would be no field to rewrite.
  db.SetVersion(4);
  records::Attached<CKVBStreamExp> exp(&db, "Main", KVB_STREAM_WRITE_APPEND);
  ASSERT_EQ(exp.Attach(&st), 1);
  // The returned IDs are those found before the rewrite, so C still counts as 1 here although its
  // stored ID becomes 0.
  const auto ids =
      records::DeleteInPlace(exp, [](CKVBStreamExp& e) { return e.GetTaskName() == "C"; });
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 0, 1, 1}));
  // Deleting changes no lengths. Each record takes 32 bytes, so C occupies bytes 64 to 95, only
  // its ID at 92 changes, and D stays where it was.
  EXPECT_EQ(st.Bytes(u"Main"), rec("A", 1) + rec("B", 0) + rec("C", 0) + rec("D", 1));

  // LoadDirect reads the record at the file position, deleted or not.
  exp.SetPos(0);
  // The first call reads A and moves the position on, so the second one reads B.
  ASSERT_EQ(exp.LoadDirect(), 1);
  ASSERT_EQ(exp.LoadDirect(), 1);
  EXPECT_EQ(Describe(exp), "TrAn|TrAn_B|3|B|TrAn_B_TD|0");
}

// Writing in place on a full medium reports the store code of the record kind; a
// stream without a file stream or buffer writes nothing and sets no code.
template <class T>
void ExpectFailedWrites(records::Attached<T>& stream, uint32_t code) {
  SCOPED_TRACE(code);
  SetLastKVBError(0);
  EXPECT_EQ(stream.StoreDirect(), 0);
  EXPECT_EQ(stream.Store(), 0);
  EXPECT_EQ(GetLastKVBError(), 0u);
  fakes::FakeStorage st;
  // Five bytes are too few for the caller's experiment record, which needs 41, so the write breaks
  // off partway.
  st.nextLimit = 5;
  ASSERT_EQ(stream.AttachNew(&st), 1);
  EXPECT_EQ(stream.StoreDirect(), 0);
  EXPECT_EQ(GetLastKVBError(), code);
  // The storage is local to this function while the stream belongs to the caller, so the stream
  // must let go of it before returning.
  stream.Close();
}

TEST(ExpRecord, FailedWritesReportTheCodeOfTheirKind) {
  CKVBase db("unused.kvb", KVB_MODE_DB_MAINTENANCE);
  records::Attached<CKVBStreamExp> exp(&db, "Main", KVB_STREAM_WRITE_APPEND);
  records::Attached<CKVBStreamRun> run(&db, "R", KVB_STREAM_WRITE_APPEND);
  records::Attached<CKVBStreamAnalysis> analysis(&db, "A", KVB_STREAM_WRITE_APPEND);
  // The records are filled once, up front. StoreDirect and Store take no arguments in the helper
  // and write whatever the object holds.
  exp.Set(3, "Test");
  run.Set("TrAn", "Test", 1, 0);
  analysis.Set(1, "t");
  ExpectFailedWrites(exp, KVBTableError(kKVBKindExp, kKVBStepStore));
  ExpectFailedWrites(run, KVBTableError(kKVBKindRun, kKVBStepStore));
  ExpectFailedWrites(analysis, KVBTableError(kKVBKindAnalysis, kKVBStepStore));
}

}  // namespace
}  // namespace kovard

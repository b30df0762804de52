// The recording API: re-recording replaces what it must and keeps what it must;
// channels of every data type.
#include "recording_fixture.h"

#include "kovard/chanvia.h"
#include "kovard/kernova.h"

namespace kovard::coretest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// SetUp leaves a new, closed database at m_path, and each test opens it for itself. The helpers
// Live, AllIDs, RealSamples and Contents go back to the file by its path, so they show what a
// flush or close has written, not what a database object still buffers.
class RecordingApiTest : public CoreTest {
 protected:
  // RunZeroOfMultiRunTaskIsFoundExactlyOnce calls this by hand for each of its rows, so it must
  // give an empty database even when an earlier call has already made one.
  void SetUp() override {
    CoreTest::SetUp();
    m_path = Path("results.kvb");
    CKVBase* db = CreateVorandelDataBase(m_path.c_str());
    ASSERT_NE(db, nullptr);
    CloseVorandelDataBase(db);
  }

  // One simulation: the channels named, each with the samples given, then a flush.
  void Record(CKVBase& db, int32_t type, const char* task, int32_t run,
              const std::vector<std::string>& channels, const std::vector<double>& samples) {
    CKVBStreamChannel* table = db.USER_AddAndOpenNewSimulation(type, "", task, 1, run, "t");
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // its own checks then fail as well.
    ASSERT_NE(table, nullptr);
    for (const std::string& name : channels) {
      CKVBStreamDataSet* data = db.USER_AddChannel(table, name, "V", "", 1);
      ASSERT_NE(data, nullptr);
      for (size_t i = 0; i < samples.size(); ++i) {
        data->Store(samples[i], static_cast<int32_t>(i));
      }
    }
    ASSERT_EQ(db.Flush(1), 1);
  }

  // The verdict is also empty where olefile or 7z is not installed, so the tests can run on such a
  // machine; tools is then false, and is not looked at here.
  void ExpectToolsAccept() {
    bool tools = false;
    EXPECT_EQ(OutsideToolsVerdict(m_path, &tools), "");
  }

  std::string m_path;
};

TEST_F(RecordingApiTest, SingleRunTaskRecordedTwiceKeepsOnlyTheSecond) {
  CKVBase* db = OpenVorandelDataBase(m_path.c_str());
  ASSERT_NE(db, nullptr);
  Record(*db, 1, "amp", 5, {"a", "b"}, {1, 2, 3});
  Record(*db, 1, "amp", 7, {"c"}, {9});
  CloseVorandelDataBase(db);

  EXPECT_THAT(Live(m_path, ExpTable()), ElementsAre("StSi_amp/"));
  EXPECT_THAT(AllIDs(m_path, ExpTable()), ElementsAre(0, 1));
  // The run number of type 1 is always 0, and its run has no experiment data.
  EXPECT_THAT(Live(m_path, RunTable("StSi_amp")), ElementsAre("0:StSi_amp_0/"));
  EXPECT_THAT(AllIDs(m_path, RunTable("StSi_amp")), ElementsAre(0, 1));
  EXPECT_THAT(Live(m_path, AnalysisTable("StSi_amp_0")), ElementsAre("TR:StSi_amp_0_TR/t"));
  EXPECT_THAT(Live(m_path, ChannelTable("StSi_amp_0_TR")), ElementsAre("c:StSi_amp_0_TR_1/real"));
  EXPECT_THAT(RealSamples(m_path, "StSi_amp_0_TR_1"), ElementsAre(9));
  EXPECT_EQ(Contents(m_path).count("DataSet/StSi_amp_0_TR_2"), 0u);
  ExpectToolsAccept();
}

TEST_F(RecordingApiTest, RepeatedRunReplacesOnlyThatRun) {
  CKVBase* db = OpenVorandelDataBase(m_path.c_str());
  ASSERT_NE(db, nullptr);
  for (int32_t run : {1, 2, 3}) Record(*db, 2, "filt", run, {"x"}, {double(run)});
  Record(*db, 2, "filt", 2, {"y"}, {22});
  CloseVorandelDataBase(db);

  EXPECT_THAT(Live(m_path, ExpTable()), ElementsAre("MuSi_filt/MuSi_filt_TD"));
  EXPECT_THAT(Live(m_path, RunTable("MuSi_filt")),
              ElementsAre("1:MuSi_filt_1/MuSi_filt_1_ED", "3:MuSi_filt_3/MuSi_filt_3_ED",
                          "2:MuSi_filt_2/MuSi_filt_2_ED"));
  EXPECT_THAT(AllIDs(m_path, RunTable("MuSi_filt")), ElementsAre(1, 0, 1, 1));
  EXPECT_THAT(AllIDs(m_path, AnalysisTable("MuSi_filt_2")), ElementsAre(0, 1));
  // The channel table of run 2 is replaced; its channels are numbered on.
  EXPECT_THAT(Live(m_path, ChannelTable("MuSi_filt_2_TR")), ElementsAre("y:MuSi_filt_2_TR_2/real"));
  EXPECT_THAT(RealSamples(m_path, "MuSi_filt_2_TR_2"), ElementsAre(22));
  for (int32_t run : {1, 3}) {
    const std::string table = "MuSi_filt_" + std::to_string(run) + "_TR";
    EXPECT_THAT(Live(m_path, ChannelTable(table)), ElementsAre("x:" + table + "_1/real"));
    EXPECT_THAT(RealSamples(m_path, table + "_1"), ElementsAre(run));
  }
  ExpectToolsAccept();
}

// Run 0 of a task with several runs replaces the whole task; whatever was recorded
// before, the new simulation is found exactly once, its run named from the
// experiment.
TEST_F(RecordingApiTest, RunZeroOfMultiRunTaskIsFoundExactlyOnce) {
  // The rows are the states run 0 can meet: an empty file, only other runs, only a run 0, and a
  // run 0 beside another run.
  const std::vector<std::vector<int32_t>> before = {{}, {1, 2}, {0}, {0, 3}};
  for (const std::vector<int32_t>& runs : before) {
    SCOPED_TRACE(::testing::PrintToString(runs));
    SetUp();
    CKVBase* db = OpenVorandelDataBase(m_path.c_str());
    ASSERT_NE(db, nullptr);
    for (int32_t run : runs) Record(*db, 3, "sweep", run, {"old"}, {1, 2});
    Record(*db, 3, "sweep", 0, {"new"}, {7});
    CloseVorandelDataBase(db);

    EXPECT_THAT(Live(m_path, ExpTable()), ElementsAre("TrAn_sweep/TrAn_sweep_TD"));
    EXPECT_THAT(Live(m_path, RunTable("TrAn_sweep")),
                ElementsAre("0:TrAn_sweep_0/TrAn_sweep_0_ED"));
    EXPECT_THAT(Live(m_path, AnalysisTable("TrAn_sweep_0")), ElementsAre("TR:TrAn_sweep_0_TR/t"));
    EXPECT_THAT(Live(m_path, ChannelTable("TrAn_sweep_0_TR")),
                ElementsAre("new:TrAn_sweep_0_TR_1/real"));
    // The old runs stored two samples, 1 and 2, so data left over from them could not pass for the
    // single 7.
    EXPECT_THAT(RealSamples(m_path, "TrAn_sweep_0_TR_1"), ElementsAre(7));
    // Nothing of the earlier runs is left.
    for (const std::string& name : StreamNames(m_path)) {
      // A table with number 2 would appear if the channel numbering had gone on from an old run 0,
      // as it does for run 2 in RepeatedRunReplacesOnlyThatRun.
      EXPECT_EQ(name.find("sweep_0_TR_2"), std::string::npos) << name;
      EXPECT_TRUE(name.find("sweep_1") == std::string::npos &&
                  name.find("sweep_2") == std::string::npos &&
                  name.find("sweep_3") == std::string::npos)
          << name;
    }
    ExpectToolsAccept();
  }
}

// Removing a task of several runs (what a simulator does before it records the
// task anew from its first run): every run of it goes, with its tables and
// parameters, and nothing of any other task; a task whose tables are another task's
// in the file is refused and the file stays as it was.
TEST_F(RecordingApiTest, RemovingATaskTakesAllItsRunsAndNothingElse) {
  const struct Row {
    const char* what;
    int32_t type;
    const char* task;
    int result;
    uint32_t code;
    std::vector<std::string> liveAfter;  // experiment records
  } rows[] = {
      {"a task of three runs", 2, "filt", 1, 0, {"StSi_amp/", "MoCa_mc/MoCa_mc_TD"}},
      {"another task of one run", 4, "mc", 1, 0, {"StSi_amp/", "MuSi_filt/MuSi_filt_TD"}},
      {"a task the file does not hold",
       2,
       "none",
       1,
       0,
       {"StSi_amp/", "MuSi_filt/MuSi_filt_TD", "MoCa_mc/MoCa_mc_TD"}},
      {"a task of one run only",
       1,
       "amp",
       1,
       0,
       {"StSi_amp/", "MuSi_filt/MuSi_filt_TD", "MoCa_mc/MoCa_mc_TD"}},
      {"a name in other letter case",
       2,
       "FILT",
       0,
       KVBTableError(kKVBKindRun, kKVBStepCreateStorage),
       {"StSi_amp/", "MuSi_filt/MuSi_filt_TD", "MoCa_mc/MoCa_mc_TD"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    CKVBase* db = OpenVorandelDataBase(m_path.c_str());
    ASSERT_NE(db, nullptr);
    Record(*db, 1, "amp", 0, {"a"}, {1});
    for (int32_t run : {1, 2, 3}) Record(*db, 2, "filt", run, {"x"}, {double(run)});
    Record(*db, 4, "mc", 1, {"y"}, {5});
    for (const char* table : {"MuSi_filt_1_ED", "MuSi_filt_3_ED", "MoCa_mc_1_ED"}) {
      CKVBStreamExpData* p = db->OpenStreamExpData(table, 1);
      ASSERT_NE(p, nullptr);
      p->SetName("R");
      p->SetVal(1.0);
      p->SetID(1);
      p->Store();
    }
    ASSERT_EQ(db->Flush(1), 1);
    CloseVorandelDataBase(db);
    const std::string bytes = FileBytes(m_path);

    db = OpenVorandelDataBase(m_path.c_str());
    ASSERT_NE(db, nullptr);
    SetLastKVBError(0);
    EXPECT_EQ(db->USER_RemoveTask(r.type, CKVBStreamExp::GetTaskTypeName(r.type), r.task),
              r.result);
    EXPECT_EQ(GetLastKVBError(), r.code);
    CloseVorandelDataBase(db);
    EXPECT_EQ(Live(m_path, ExpTable()), r.liveAfter);
    if (r.result == 0) {
      EXPECT_TRUE(FileBytes(m_path) == bytes);
    }
    // No table of a removed task is left; those of the others are all there.
    const std::string removed =
        r.result == 1 && r.type != 1
            ? std::string(CKVBStreamExp::GetTaskTypeName(r.type)) + "_" + r.task
            : "";
    size_t others = 0;
    for (const std::string& name : StreamNames(m_path)) {
      if (!removed.empty() && name.find(removed) != std::string::npos) ADD_FAILURE() << name;
      if (name.find("_filt_") != std::string::npos || name.find("_mc_") != std::string::npos)
        ++others;
    }
    EXPECT_GT(others, 0u);
    ExpectToolsAccept();
  }
}

// While the database is locked the earlier simulation cannot be marked as deleted. Adding the same
// one again must still hand out a table and a channel, and both simulations end up in the file.
TEST_F(RecordingApiTest, LockedDatabaseStillBuffersTheNewRecords) {
  CKVBase* db = OpenVorandelDataBase(m_path.c_str());
  ASSERT_NE(db, nullptr);
  Record(*db, 1, "amp", 0, {"a"}, {1});
  ASSERT_EQ(LockVorandelDataBase(db), 1);
  // This plants a known code: if either call below set an error of its own, the code would be
  // overwritten and the check after them would fail.
  SetLastKVBError(kKVBErrOpenVersion);
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "amp", 1, 0, "t");
  ASSERT_NE(table, nullptr);
  EXPECT_NE(db->USER_AddChannel(table, "b", "", "", 1), nullptr);
  EXPECT_EQ(GetLastKVBError(), kKVBErrOpenVersion);
  EXPECT_EQ(db->GetMode(), KVB_MODE_DB_WRITE);
  ASSERT_EQ(UnlockVorandelDataBase(db), 1);
  // No Flush follows the second simulation, so unlocking and closing must bring its buffered
  // records to the file for the checks below.
  CloseVorandelDataBase(db);
  // Nothing was marked: both simulations are there.
  EXPECT_THAT(AllIDs(m_path, ExpTable()), ElementsAre(1, 1));
  // Only b is live in the channel table, yet it has number 2: the numbering went on after channel
  // a of the first simulation.
  EXPECT_THAT(Live(m_path, ChannelTable("StSi_amp_0_TR")), ElementsAre("b:StSi_amp_0_TR_2/real"));
}

// Test access to the common body of the channel overloads.
class ApiDb : public CKVBase {
 public:
  using CKVBase::CKVBase;
  using CKVBase::iUSER_AddChannel;
};

TEST_F(RecordingApiTest, TableNamesTheFileCannotHoldAreRefusedAtOnce) {
  // Element names hold 31 units and no / \ : ! — a task or channel whose table
  // would break that is refused when it is added, and the rest still records (a
  // stored record naming such a table made every later flush fail).
  ApiDb db(m_path.c_str(), KVB_MODE_DB_WRITE);
  for (const char* task : {"a task name far too long for its tables", "a/b", "x:y"}) {
    SCOPED_TRACE(task);
    EXPECT_EQ(db.USER_AddAndOpenNewSimulation(1, "", task, 1, 0, "t"), nullptr);
  }
  // "StSi_" + 19 + "_0_TR_" + the channel number: channels 1 to 9 fit, 10 does not.
  CKVBStreamChannel* table =
      db.USER_AddAndOpenNewSimulation(1, "", "nineteen_characters", 1, 0, "t");
  ASSERT_NE(table, nullptr);
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    CKVBStreamDataSet* data = db.USER_AddChannel(table, "c" + std::to_string(i), "V", "", 1);
    if (i == 10) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(GetLastKVBError(), KVBTableError(kKVBKindDataSet, kKVBStepNoObject));
      continue;
    }
    ASSERT_NE(data, nullptr);
    data->Store(double(i), 0);
  }
  ASSERT_EQ(db.Flush(1), 1);
  EXPECT_EQ(Live<CKVBStreamChannel>(m_path, ChannelTable("StSi_nineteen_characters_0_TR")).size(),
            9u);
  ExpectToolsAccept();
}

// A task whose tables would be, in the file, those of another task is refused
// before anything is deleted or stored, with the run kind's create code and a text
// that names both tasks: the file does not tell element names apart by letter case,
// and "%s_%s" joins some pairs of type and task names alike. The same task again,
// and tasks whose tables the file tells apart, record as before.
TEST_F(RecordingApiTest, TasksTheFileCannotTellApartAreRefused) {
  struct Task {
    int32_t type;
    const char* typeName;
    const char* name;
    int32_t run;
  };
  const struct Row {
    const char* what;
    Task first, second;
    bool refused;
    bool locked = false;  // the second recording holds the write lock
  } rows[] = {
      {"task names in other case", {2, "", "Filter", 1}, {2, "", "filter", 1}, true},
      {"the same, locked", {2, "", "Filter", 1}, {2, "", "filter", 1}, true, true},
      {"single-run tasks", {1, "", "amp", 0}, {1, "", "AMP", 0}, true},
      {"run 0 would replace the whole task", {4, "", "mc", 1}, {4, "", "MC", 0}, true},
      {"a type named in other case", {2, "", "f", 1}, {0, "musi", "f", 1}, true},
      {"letters beyond ASCII",
       {1, "",
        "Gr\xF6\xDF"
        "e",
        0},
       {1, "",
        "GR\xD6\xDF"
        "E",
        0},
       true},
      {"names that join alike", {0, "A_B", "C", 1}, {0, "A", "B_C", 1}, true},
      {"the same task, another run", {2, "", "Filter", 1}, {2, "", "Filter", 2}, false},
      {"the same task again", {1, "", "amp", 0}, {1, "", "amp", 0}, false},
      {"another task type", {2, "", "Filter", 1}, {9, "", "filter", 1}, false},
  };
  auto record = [](CKVBase& db, const Task& t) -> CKVBStreamChannel* {
    CKVBStreamChannel* table =
        db.USER_AddAndOpenNewSimulation(t.type, t.typeName, t.name, 1, t.run, "t");
    CKVBStreamDataSet* data = table ? db.USER_AddChannel(table, "v", "V", "", 1) : nullptr;
    for (int32_t i = 1; data && i <= 3; ++i) data->Store(i * 0.5, i);
    return table;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = Path("shared.kvb");
    CKVBase* db = CreateVorandelDataBase(path.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_NE(record(*db, r.first), nullptr);
    CloseVorandelDataBase(db);
    const auto before = Contents(path);
    const std::string bytes = FileBytes(path);

    db = OpenVorandelDataBase(path.c_str());
    ASSERT_NE(db, nullptr);
    if (r.locked) {
      ASSERT_EQ(LockVorandelDataBase(db), 1);
    }
    SetLastKVBError(0);
    CKVBStreamChannel* table = record(*db, r.second);
    if (r.locked) {
      EXPECT_EQ(UnlockVorandelDataBase(db), 1);
    }
    CloseVorandelDataBase(db);
    const auto live = Live(path, ExpTable());
    if (!r.refused) {
      EXPECT_NE(table, nullptr);
      EXPECT_EQ(live.size(), std::string(r.first.name) == r.second.name ? 1u : 2u);
      continue;
    }
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(GetLastKVBError(), KVBTableError(kKVBKindRun, kKVBStepCreateStorage));
    const std::string text = GetLastKVBErrorText();
    EXPECT_NE(text.find(std::string("'") + r.first.name + "'"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("'") + r.second.name + "'"), std::string::npos) << text;
    // Nothing of the first task changed, nor anything else.
    EXPECT_EQ(Contents(path), before);
    EXPECT_TRUE(FileBytes(path) == bytes);
    EXPECT_EQ(live.size(), 1u);
  }
}

TEST_F(RecordingApiTest, ChannelsOfEveryDataType) {
  CQXChannel array(eQXArray);
  array.SetElementChannel(new CQXChannel(eQXReal));
  array.SetArrayDims({3});
  for (int i = 0; i < 3; ++i) array.AddChannel(new CQXChannel(eQXReal));
  CQXChannel record(eQXRecord);
  record.AddChannel(new CQXChannel(eQXReal));
  record.AddChannel(new CQXChannel(eQXInteger));
  CQXChannel enumeration(eQXEnum);
  ASSERT_GT(array.GetDataSize(), 0);
  ASSERT_GT(record.GetDataSize(), 0);
  CNode_nc node("In");

  using Add = std::function<CKVBStreamDataSet*(ApiDb&, CKVBStreamChannel*)>;
  struct Row {
    const char* label;
    Add add;
    const char* typeName;  // null: refused, nothing stored
    int32_t blockSize;     // of a block that is not a description
    int32_t dataSetValSize;
    const CQXChannel* description = nullptr;  // the one the block holds
  } rows[] = {
      {"real",
       [](ApiDb& d, CKVBStreamChannel* c) { return d.USER_AddChannel(c, "n", "u", "i", 1); },
       "real", 0, 0},
      {"complex",
       [](ApiDb& d, CKVBStreamChannel* c) { return d.USER_AddChannel(c, "n", "u", "i", 2); },
       "cplx", 0, 0},
      {"integer",
       [](ApiDb& d, CKVBStreamChannel* c) { return d.USER_AddChannel(c, "n", "u", "i", 6); },
       "integ", 0, 0},
      {"char",
       [](ApiDb& d, CKVBStreamChannel* c) { return d.USER_AddChannel(c, "n", "u", "i", 7); },
       "char", 0, 0},
      {"free",
       [](ApiDb& d, CKVBStreamChannel* c) { return d.USER_AddChannel(c, "n", "u", "i", 0); },
       "free", 0, 0},
      {"free sized",
       [](ApiDb& d, CKVBStreamChannel* c) { return d.USER_AddChannel(c, "n", "u", "i", 0, 16); },
       "free", 4, 16},
      {"real ignores size",
       [](ApiDb& d, CKVBStreamChannel* c) { return d.USER_AddChannel(c, "n", "u", "i", 1, 16); },
       "real", 0, 0},
      {"array",
       [&](ApiDb& d, CKVBStreamChannel* c) {
         return d.USER_AddChannel(c, "n", "u", "i", 4, &array);
       },
       "array", 0, array.GetDataSize(), &array},
      {"record",
       [&](ApiDb& d, CKVBStreamChannel* c) {
         return d.USER_AddChannel(c, "n", "u", "i", 8, &record);
       },
       "record", 0, record.GetDataSize(), &record},
      {"enum",
       [&](ApiDb& d, CKVBStreamChannel* c) {
         return d.USER_AddChannel(c, "n", "u", "i", 5, &enumeration);
       },
       "enum", 0, 0, &enumeration},
      {"array without description",
       [](ApiDb& d, CKVBStreamChannel* c) { return d.USER_AddChannel(c, "n", "u", "i", 4); },
       nullptr, 0, 0},
      {"enum by size",
       [](ApiDb& d, CKVBStreamChannel* c) { return d.USER_AddChannel(c, "n", "u", "i", 5, 4); },
       nullptr, 0, 0},
      {"record, null description",
       [](ApiDb& d, CKVBStreamChannel* c) {
         return d.USER_AddChannel(c, "n", "u", "i", 8, static_cast<CQXChannel*>(nullptr));
       },
       nullptr, 0, 0},
      {"description with node",
       [&](ApiDb& d, CKVBStreamChannel* c) {
         return d.iUSER_AddChannel(c, "n", "u", "i", 4, &node, &array, 0);
       },
       nullptr, 0, 0},
      {"type 3",
       [](ApiDb& d, CKVBStreamChannel* c) { return d.USER_AddChannel(c, "n", "u", "i", 3); },
       nullptr, 0, 0},
      {"type 9",
       [](ApiDb& d, CKVBStreamChannel* c) { return d.USER_AddChannel(c, "n", "u", "i", 9); },
       nullptr, 0, 0},
      {"negative size",
       [](ApiDb& d, CKVBStreamChannel* c) { return d.USER_AddChannel(c, "n", "u", "i", 0, -4); },
       nullptr, 0, 0},
      {"no table",
       [](ApiDb& d, CKVBStreamChannel*) { return d.USER_AddChannel(nullptr, "n", "u", "i", 1); },
       nullptr, 0, 0},
  };

  ApiDb db(m_path.c_str(), KVB_MODE_DB_WRITE);
  CKVBStreamChannel* table = db.USER_AddAndOpenNewSimulation(1, "", "types", 1, 0, "t");
  ASSERT_NE(table, nullptr);
  std::vector<std::string> expected;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    CKVBStreamDataSet* data = r.add(db, table);
    if (!r.typeName) {
      EXPECT_EQ(data, nullptr);
      continue;
    }
    ASSERT_NE(data, nullptr);
    // Refusals use up no channel number.
    const std::string name = "StSi_types_0_TR_" + std::to_string(expected.size() + 1);
    expected.push_back("n:" + name + "/" + r.typeName);
    EXPECT_EQ(table->GetTableName(), name);
    EXPECT_EQ(data->GetStreamName(), name);
    EXPECT_EQ(data->GetChannelValSize(), r.dataSetValSize);
    if (r.description) {
      std::unique_ptr<CQXChannel> stored(table->GetQXChannelInit());
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(stored->GetDataType(), r.description->GetDataType());
      EXPECT_EQ(stored->GetDataSize(), r.description->GetDataSize());
    } else if (r.blockSize == 4) {
      ASSERT_EQ(table->GetChannelInitSize(), 4);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(table->GetChannelInit()), 4),
                std::string("\x10\0\0\0", 4));
    } else {
      EXPECT_EQ(table->GetChannelInitSize(), 0);
    }
  }
  ASSERT_EQ(db.Flush(1), 1);
  EXPECT_THAT(Live(m_path, ChannelTable("StSi_types_0_TR")), ElementsAreArray(expected));
}

}  // namespace
}  // namespace kovard::coretest

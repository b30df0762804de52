// Deleting entries: what each flag removes or marks, the walks down the tree, the
// codes of the failures, and files that stay sound afterwards.
#include <filesystem>
#include <set>

#include "recording_fixture.h"

namespace kovard::coretest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Op = std::function<int(CKVBase&)>;

// Streams of the task "MuSi_filt" with its runs 1 and 2 (two channels each).
const std::string R = "Run/MuSi_filt";
// A stream name is its storage, then the task, the run number and, for a data set, the channel
// number: D21 is the first channel of run 2.
const std::string A1 = "Analysis/MuSi_filt_1", A2 = "Analysis/MuSi_filt_2";
const std::string C1 = "Channel/MuSi_filt_1_TR", C2 = "Channel/MuSi_filt_2_TR";
const std::string D11 = "DataSet/MuSi_filt_1_TR_1", D12 = "DataSet/MuSi_filt_1_TR_2";
const std::string D21 = "DataSet/MuSi_filt_2_TR_1", D22 = "DataSet/MuSi_filt_2_TR_2";
const std::string E1 = "ExpData/MuSi_filt_1_ED", E2 = "ExpData/MuSi_filt_2_ED";
const std::string T = "TaskData/MuSi_filt_TD";
// The twelve streams that go when the whole task goes. Exp/Main is left out because it also holds
// the record of the other task; there the record is marked and the table stays.
const std::set<std::string> kWholeTask = {R, A1, A2, C1, C2, D11, D12, D21, D22, E1, E2, T};

// Expected results of Live, compared in order. The part after the slash is empty for StSi_keep,
// for which SetUp stores no task data.
const std::vector<std::string> kBothTasks = {"MuSi_filt/MuSi_filt_TD", "StSi_keep/"};
const std::vector<std::string> kKeepOnly = {"StSi_keep/"};
const std::vector<std::string> kBothRuns = {"1:MuSi_filt_1/MuSi_filt_1_ED",
                                            "2:MuSi_filt_2/MuSi_filt_2_ED"};
const std::vector<std::string> kRun1Analysis = {"TR:MuSi_filt_1_TR/t"};

// SetUp records one template database, and the tests work on copies of it. m_before holds the
// template's contents as the measure, so a difference found in a copy is the work of the operation
// under test.
class DeleteTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    m_template = Path("template.kvb");
    CKVBase* db = CreateVorandelDataBase(m_template.c_str());
    ASSERT_NE(db, nullptr);
    // Each run gets the channels x and y with one sample of run * 10.0, so the data sets of run 2
    // start with 20. PendingDataIsFlushedFirst counts on that value.
    for (int32_t run : {1, 2}) {
      CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(2, "", "filt", 1, run, "t");
      ASSERT_NE(table, nullptr);
      for (const char* name : {"x", "y"}) {
        CKVBStreamDataSet* data = db->USER_AddChannel(table, name, "V", "", 1);
        ASSERT_NE(data, nullptr);
        data->Store(run * 10.0, 0);
      }
      CKVBStreamExpData* params =
          db->OpenStreamExpData(("MuSi_filt_" + std::to_string(run) + "_ED").c_str(), 0);
      ASSERT_NE(params, nullptr);
      params->SetName("R1");
      params->SetVal(run);
      params->Store();
    }
    CKVBStreamTaskData* task = db->OpenStreamTaskData("MuSi_filt_TD", 0);
    ASSERT_NE(task, nullptr);
    task->SetName("author");
    task->SetVal("me");
    task->Store();
    // The second task is the control: no row below names it, so its streams and its experiment
    // record must come through each deletion.
    CKVBStreamChannel* keep = db->USER_AddAndOpenNewSimulation(1, "", "keep", 1, 0, "t");
    ASSERT_NE(keep, nullptr);
    ASSERT_NE(db->USER_AddChannel(keep, "k", "", "", 1), nullptr);
    // Closing flushes what is still pending, so it has to come before Contents, which reads the
    // file and not the objects.
    CloseVorandelDataBase(db);
    m_before = Contents(m_template);
    // A stream that was absent from the start would look like one that was deleted, so the
    // template must hold all twelve.
    for (const std::string& s : kWholeTask) ASSERT_EQ(m_before.count(s), 1u) << s;
  }

  // A fresh copy of the template file.
  std::string Fresh(const std::string& name) {
    const std::string path = Path(name);
    // Overwriting is needed where a loop asks for the same name again, as the rows using flags.kvb
    // and fail.kvb do; each row then starts from the untouched template.
    std::filesystem::copy_file(m_template, path, std::filesystem::copy_options::overwrite_existing);
    return path;
  }

  std::string m_template;
  std::map<std::string, std::string> m_before;
};

TEST_F(DeleteTest, WholeRunTableLeavesNoStreamOfTheTask) {
  const std::string path = Fresh("a.kvb");
  CKVBase* db = OpenVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  // 15 sets the bits 1, 2, 4 and 8 together. The rows of the next test show what each of them does
  // alone.
  EXPECT_EQ(db->DeleteStreamRun("MuSi_filt", 15), 1);
  EXPECT_EQ(db->GetMode(), KVB_MODE_DB_WRITE);
  // The deletion opens the file for its work and closes it again, so no root storage may stay
  // behind.
  EXPECT_EQ(db->GetRootStorage(), nullptr);
  CloseVorandelDataBase(db);

  std::vector<std::string> expected;
  for (const auto& [name, bytes] : m_before) {
    // Names ending in '/' are storages, which stay even when they become empty. The map is sorted
    // by name, so the expected list is too, and the comparison below depends on that order.
    if (name.back() != '/' && !kWholeTask.count(name)) expected.push_back(name);
  }
  EXPECT_EQ(StreamNames(path), expected);
  for (const std::string& name : StreamNames(path)) {
    // If kWholeTask lacked a stream of the task, a surviving one would be in both lists and pass
    // the comparison above. The search by name catches it.
    EXPECT_EQ(name.find("MuSi"), std::string::npos) << name;
  }
  EXPECT_EQ(Live(path, ExpTable()), kKeepOnly);
  // Deleting a task does not shorten the experiment table: three IDs are still read where Live
  // reports a single task.
  EXPECT_THAT(AllIDs(path, ExpTable()), ElementsAre(0, 0, 1));
  bool tools = false;
  EXPECT_EQ(OutsideToolsVerdict(path, &tools), "");
}

TEST_F(DeleteTest, EachFlagRemovesOrMarksWhatItNames) {
  // The defaults describe a file in which nothing was marked, so a row states just what differs. A
  // row that changes a later field has to spell out the ones before it, as "mark run" does with
  // kBothTasks.
  struct Row {
    const char* label;
    Op op;
    std::set<std::string> removed;
    std::vector<std::string> exp = kBothTasks;
    std::vector<std::string> runs = kBothRuns;
    std::vector<std::string> run1Analyses = kRun1Analysis;
  };
  // For a run table, bit 1 removes the table itself, 2 removes the task data and marks the
  // experiment record, and 4 removes what hangs below the runs. The bits are independent: after
  // "run 1" the analysis table of run 1 is still readable, and after "run 4" the run table still
  // lists both runs although their tables are gone. For an experiment record, 8 marks it, and 9 (8
  // + 1) also removes the whole task.
  const Row rows[] = {
      {"run 15",
       [](CKVBase& d) { return d.DeleteStreamRun("MuSi_filt", 15); },
       kWholeTask,
       kKeepOnly,
       {},
       {}},
      {"run 1", [](CKVBase& d) { return d.DeleteStreamRun("MuSi_filt", 1); }, {R}, kBothTasks, {}},
      {"run 2", [](CKVBase& d) { return d.DeleteStreamRun("MuSi_filt", 2); }, {T}, kKeepOnly},
      {"run 4",
       [](CKVBase& d) { return d.DeleteStreamRun("MuSi_filt", 4); },
       {A1, A2, C1, C2, D11, D12, D21, D22, E1, E2},
       kBothTasks,
       kBothRuns,
       {}},
      {"run 8 (unused bit)", [](CKVBase& d) { return d.DeleteStreamRun("MuSi_filt", 8); }, {}},
      {"analysis 4",
       [](CKVBase& d) { return d.DeleteStreamAnalysis("MuSi_filt_1", 4); },
       {C1, D11, D12}},
      {"analysis 1",
       [](CKVBase& d) { return d.DeleteStreamAnalysis("MuSi_filt_1", 1); },
       {A1},
       kBothTasks,
       kBothRuns,
       {}},
      {"channel 1", [](CKVBase& d) { return d.DeleteStreamChannel("MuSi_filt_1_TR", 1); }, {C1}},
      {"channel 4",
       [](CKVBase& d) { return d.DeleteStreamChannel("MuSi_filt_1_TR", 4); },
       {D11, D12}},
      {"data set 1",
       [](CKVBase& d) { return d.DeleteStreamDataSet("MuSi_filt_1_TR_1", 1); },
       {D11}},
      {"experiment data 1",
       [](CKVBase& d) { return d.DeleteStreamExpData("MuSi_filt_1_ED", 1); },
       {E1}},
      {"task data 1", [](CKVBase& d) { return d.DeleteStreamTaskData("MuSi_filt_TD", 1); }, {T}},
      {"missing table", [](CKVBase& d) { return d.DeleteStreamRun("MuSi_none", 15); }, {}},
      {"mark experiment",
       [](CKVBase& d) { return d.DeleteEntryByTableNameExp("MuSi_filt", 8); },
       {},
       kKeepOnly},
      {"mark experiment and remove",
       [](CKVBase& d) { return d.DeleteEntryByTableNameExp("MuSi_filt", 9); },
       kWholeTask,
       kKeepOnly,
       {},
       {}},
      {"mark run",
       [](CKVBase& d) {
         // Marking a run record works on a run stream that is already open; without this call the
         // deletion returns 0, as FailuresAndTheirCodes shows.
         d.OpenStreamRun("MuSi_filt", 0);
         return d.DeleteEntryByTableNameRun("MuSi_filt", "MuSi_filt_1", 8);
       },
       {},
       kBothTasks,
       {"2:MuSi_filt_2/MuSi_filt_2_ED"}},
      {"mark analysis",
       [](CKVBase& d) {
         // The same holds for analysis records: their stream has to be open before one can be
         // marked.
         d.OpenStreamAnalysis("MuSi_filt_1", 0);
         return d.DeleteEntryByTableNameAnalysis("MuSi_filt_1", "MuSi_filt_1_TR", 8);
       },
       {},
       kBothTasks,
       kBothRuns,
       {}},
      // The file finds a table whatever the letter case of its name: so do the
      // deletions, for the tables they remove and the records they mark.
      {"run 15, in other case",
       [](CKVBase& d) { return d.DeleteStreamRun("MUSI_FILT", 15); },
       kWholeTask,
       kKeepOnly,
       {},
       {}},
      {"mark experiment, in other case",
       [](CKVBase& d) { return d.DeleteEntryByTableNameExp("musi_Filt", 8); },
       {},
       kKeepOnly},
      {"mark run, in other case",
       [](CKVBase& d) {
         // The stream is opened under its stored name and then addressed in other letter cases, so
         // both the search for the open stream and the comparison of the records have to ignore
         // case.
         d.OpenStreamRun("MuSi_filt", 0);
         return d.DeleteEntryByTableNameRun("musi_filt", "MUSI_FILT_1", 8);
       },
       {},
       kBothTasks,
       {"2:MuSi_filt_2/MuSi_filt_2_ED"}},
  };
  // Marking rewrites these tables; every other stream that remains is untouched.
  const std::set<std::string> marked = {"Exp/Main", R, A1};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string path = Fresh("flags.kvb");
    CKVBase* db = OpenVorandelDataBase(path.c_str());
    ASSERT_NE(db, nullptr);
    // Success means that nothing failed, not that something was removed: "missing table" and "run
    // 8 (unused bit)" return 1 as well.
    EXPECT_EQ(r.op(*db), 1);
    EXPECT_EQ(db->GetMode(), KVB_MODE_DB_WRITE);
    CloseVorandelDataBase(db);

    const std::map<std::string, std::string> after = Contents(path);
    std::set<std::string> removed;
    for (const auto& [name, bytes] : m_before) {
      const auto it = after.find(name);
      if (it == after.end()) {
        // Bytes are compared for the streams that are still there, except the three tables a
        // marking may rewrite; those are judged by their live records below.
        removed.insert(name);
      } else if (!marked.count(name)) {
        EXPECT_EQ(it->second, bytes) << name;
      }
    }
    // Fails if the deletion added an element. Removing one data set leaves one name fewer in the
    // file and one in removed, so the sum is unchanged; a stream created by the way would push it
    // above m_before.
    EXPECT_EQ(after.size() + removed.size(), m_before.size());
    EXPECT_EQ(removed, r.removed);
    EXPECT_EQ(Live(path, ExpTable()), r.exp);
    // A table that was removed reads as an empty list, which is why the rows that delete R or A1
    // expect {} here or in the next check.
    EXPECT_EQ(Live(path, RunTable("MuSi_filt")), r.runs);
    EXPECT_EQ(Live(path, AnalysisTable("MuSi_filt_1")), r.run1Analyses);
    bool tools = false;
    EXPECT_EQ(OutsideToolsVerdict(path, &tools), "");
  }
}

TEST_F(DeleteTest, FailuresAndTheirCodes) {
  // A marker value: a row that expects it demands that the call leaves the last error alone, even
  // when it returns 0.
  constexpr uint32_t kUnchanged = kKVBErrOpenVersion;  // set before each call
  struct Row {
    const char* label;
    const char* file;  // "": the template's copy
    eKVBModeType mode;
    Op op;
    int result;
    uint32_t code;
  };
  // The last three rows differ in when the open stream is needed. With bit 8 and no open stream
  // the call returns 0; without bit 8 there is nothing to mark, so it returns 1 before the stream
  // matters.
  const Row rows[] = {
      {"no file", "missing.kvb", KVB_MODE_DB_WRITE,
       [](CKVBase& d) { return d.DeleteStreamRun("MuSi_filt", 15); }, 0, kKVBErrOpenWFailed},
      {"read-only", "", KVB_MODE_DB_READ,
       [](CKVBase& d) { return d.DeleteStreamChannel("MuSi_filt_1_TR", 15); }, 0, kKVBErrOpenWArgs},
      {"run without object", "", KVB_MODE_DB_WRITE,
       [](CKVBase& d) { return d.DeleteStreamRun("", 4); }, 0,
       KVBTableError(kKVBKindRun, kKVBStepNoTable)},
      {"analysis without object", "", KVB_MODE_DB_WRITE,
       [](CKVBase& d) { return d.DeleteStreamAnalysis("", 5); }, 0,
       KVBTableError(kKVBKindAnalysis, kKVBStepNoTable)},
      {"channel without object", "", KVB_MODE_DB_WRITE,
       [](CKVBase& d) { return d.DeleteStreamChannel("", 4); }, 0,
       KVBTableError(kKVBKindChannel, kKVBStepNoTable)},
      {"run stream never opened", "", KVB_MODE_DB_WRITE,
       [](CKVBase& d) { return d.DeleteEntryByTableNameRun("MuSi_filt", "MuSi_filt_1", 8); }, 0,
       kUnchanged},
      {"analysis stream never opened", "", KVB_MODE_DB_WRITE,
       [](CKVBase& d) {
         return d.DeleteEntryByTableNameAnalysis("MuSi_filt_1", "MuSi_filt_1_TR", 8);
       },
       0, kUnchanged},
      {"marking without bit 8", "", KVB_MODE_DB_WRITE,
       [](CKVBase& d) { return d.DeleteEntryByTableNameRun("MuSi_filt", "MuSi_filt_1", 1); }, 1,
       kUnchanged},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string path = *r.file ? Path(r.file) : Fresh("fail.kvb");
    // The object is built directly because OpenVorandelDataBase gives null for a missing file, and
    // the deletion itself has to meet the failure here.
    CKVBase db(path.c_str(), r.mode);
    SetLastKVBError(kUnchanged);
    EXPECT_EQ(r.op(db), r.result);
    EXPECT_EQ(GetLastKVBError(), r.code);
    EXPECT_EQ(db.GetMode(), r.mode);
    // The failing paths must release the file as well; the check of the copy below opens it while
    // db is still alive.
    EXPECT_EQ(db.GetRootStorage(), nullptr);
    if (!*r.file) {
      EXPECT_EQ(Live(path, ExpTable()), kBothTasks);
    }
  }
  // A write open for a deletion must not create the file it fails to find.
  EXPECT_FALSE(std::filesystem::exists(Path("missing.kvb")));
}

TEST_F(DeleteTest, WriteLockRefusesEveryOperation) {
  const Op ops[] = {
      [](CKVBase& d) { return d.DeleteStreamRun("MuSi_filt", 15); },
      [](CKVBase& d) { return d.DeleteStreamAnalysis("MuSi_filt_1", 15); },
      [](CKVBase& d) { return d.DeleteStreamChannel("MuSi_filt_1_TR", 15); },
      [](CKVBase& d) { return d.DeleteStreamDataSet("MuSi_filt_1_TR_1", 15); },
      [](CKVBase& d) { return d.DeleteStreamExpData("MuSi_filt_1_ED", 15); },
      [](CKVBase& d) { return d.DeleteStreamTaskData("MuSi_filt_TD", 15); },
      [](CKVBase& d) { return d.DeleteEntryByTableNameExp("MuSi_filt", 15); },
      [](CKVBase& d) {
        // Opening the stream first is what makes this row tell something: a stream that was never
        // opened also gives 0 with the code unchanged, and the lock would not have been tested.
        d.OpenStreamRun("MuSi_filt", 0);
        return d.DeleteEntryByTableNameRun("MuSi_filt", "MuSi_filt_1", 15);
      },
      [](CKVBase& d) {
        d.OpenStreamAnalysis("MuSi_filt_1", 0);
        return d.DeleteEntryByTableNameAnalysis("MuSi_filt_1", "MuSi_filt_1_TR", 15);
      },
  };
  const std::string path = Fresh("locked.kvb");
  CKVBase* db = OpenVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(LockVorandelDataBase(db), 1);
  for (size_t i = 0; i < std::size(ops); ++i) {
    SCOPED_TRACE(i);
    SetLastKVBError(kKVBErrOpenVersion);
    EXPECT_EQ(ops[i](*db), 0);
    EXPECT_EQ(GetLastKVBError(), kKVBErrOpenVersion);
    EXPECT_EQ(db->GetMode(), KVB_MODE_DB_WRITE);
  }
  // Returning 1 shows that the refused operations did not give up the lock on their way out.
  ASSERT_EQ(UnlockVorandelDataBase(db), 1);
  CloseVorandelDataBase(db);
  EXPECT_EQ(Contents(path), m_before);
}

// The name is copied on entry: a walk that loads other records into the object
// that holds the name marks exactly the records of that name. Marking again
// changes nothing.
TEST_F(DeleteTest, MarksExactlyTheNamedRecordsAndMarkingTwiceIsHarmless) {
  const std::string path = Fresh("twice.kvb");
  CKVBase* db = OpenVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  CKVBStreamExp* exp = db->OpenStreamExp("Main", 0);
  ASSERT_NE(exp, nullptr);
  // Loads the name into the very object that the walk uses for its records, so the pointer passed
  // next refers to text the walk overwrites unless it is copied.
  exp->Set("filt", "", 2);
  EXPECT_EQ(db->DeleteStreamRun(exp->GetTableName().c_str(), 2), 1);
  EXPECT_THAT(exp->GetTableName(), IsEmpty());  // the walk left the object reset
  const std::string once = Contents(path).at("Exp/Main");
  // The record is already marked by flag 2 above, and marking it once more still counts as
  // success.
  EXPECT_EQ(db->DeleteEntryByTableNameExp("MuSi_filt", 8), 1);
  CloseVorandelDataBase(db);
  EXPECT_EQ(Contents(path).at("Exp/Main"), once);
  // Marking changes the record in place, so the table keeps its length.
  EXPECT_EQ(once.size(), m_before.at("Exp/Main").size());
  EXPECT_THAT(AllIDs(path, ExpTable()), ElementsAre(0, 0, 1));
  EXPECT_EQ(Live(path, ExpTable()), kKeepOnly);
}

// Whatever is pending reaches the file before anything is removed: a data set with
// unflushed samples that survives the deletion keeps them.
TEST_F(DeleteTest, PendingDataIsFlushedFirst) {
  const std::string path = Fresh("pending.kvb");
  CKVBase* db = OpenVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  // The open data set belongs to run 2 and the deleted one to run 1, so the deletion has no reason
  // of its own to touch it.
  CKVBStreamDataSet* data = db->OpenStreamDataSet("MuSi_filt_2_TR_1", 1, 0, 0);
  ASSERT_NE(data, nullptr);
  data->Store(99.0, 1);
  EXPECT_EQ(db->DeleteStreamDataSet("MuSi_filt_1_TR_1", 1), 1);
  // Checked before the close, which would flush too; at this point the flush can only have come
  // from the deletion.
  EXPECT_FALSE(data->HasPendingSamples());
  CloseVorandelDataBase(db);
  // 20 is the sample from SetUp (2 * 10.0), and 99 is the one that was pending.
  EXPECT_THAT(RealSamples(path, "MuSi_filt_2_TR_1"), ElementsAre(20, 99));
}

}  // namespace
}  // namespace kovard::coretest

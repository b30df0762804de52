/*
 * Checks the recorder's life around the steps: where its file is placed, what initialisation
 * creates in it, how failures reach the kernel, how the component is stored and loaded, and how
 * free space is judged. COMPrepare derives names from the kernel's model and task, COMInit opens
 * or creates the file and builds the data sets, and COMClose flushes what is pending. When one of
 * them reports a failure, its result is the answer the report handler gave, so tests set an
 * unusual answer such as 7 or 9 and look for it.
 */
#include "kovard/com_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kovard/archive.h"
#include "kovard/error_codes.h"
#include "platform/env/env.h"
#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "recorder/free_space.h"
#include "recorder/recorder_fixture.h"
#include "recorder/release_policy.h"

namespace kovard::rectest {
namespace {

using ::testing::ElementsAre;

class ComDatabaseTest : public RecorderTest {};

// The file name comes from the model, except that a task of type 8 uses the file stem. A name
// stored with the component counts only if COMPrepare does not run and the name stays inside the
// model's directory. Without a model path the file is always temp.kvb in the temporary directory,
// even with a stored name.
TEST_F(ComDatabaseTest, PlacesTheFileNextToTheModelOrInTheTemporaryDirectory) {
  struct Case {
    const char* what;
    bool modelPath;
    int32_t taskType;
    std::optional<std::string> stored;  // a file name stored with the component
    bool prepare;                       // COMPrepare before COMInit
    std::string expected;               // relative to the scratch directory
  } cases[] = {
      {"model", true, 2, std::nullopt, true, "model.kvb"},
      {"task of type 8", true, 8, std::nullopt, true, "stem.kvb"},
      {"stored name", true, 2, "kept.kvb", false, "kept.kvb"},
      {"preparation derives the name again", true, 2, "kept.kvb", true, "model.kvb"},
      {"no model path", false, 8, std::nullopt, true, "tmp/temp.kvb"},
      {"no model path, stored name", false, 2, "kept.kvb", false, "tmp/temp.kvb"},
      {"stored name leading elsewhere", true, 2, "../outside.kvb", false, "model.kvb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own kernel and component, so no path or name carries over from the case
    // before.
    Kernova kernel;
    kernel.SetModelPath(c.modelPath ? m_dir.string() : "", "model");
    TaskDescription task;
    task.nTaskType = c.taskType;
    task.strFileStem = "stem";
    kernel.ExchCtrl().SetTaskDescription(task);
    CCom_Database com;
    kernel.Attach(com, kernel.AddRecorderModel("rec"), {});
    // The free data is filled by hand because some cases go straight to COMInit, as a loaded
    // component does, without COMPrepare deriving anything.
    com.m_pFreeData = std::make_unique<CFreeData_CComDatabase>();
    com.m_pFreeData->m_nTaskType = c.taskType;
    com.m_pFreeData->m_strFileStem = "stem";
    if (c.stored) com.m_pFreeData->m_strDbFile = *c.stored;
    if (c.prepare) {
      ASSERT_EQ(com.COMPrepare(), 1);
    }
    ASSERT_EQ(com.COMInit(), 1);
    const std::string expected = (m_dir / c.expected).string();
    EXPECT_EQ(com.m_strFileName, expected);
    EXPECT_TRUE(std::filesystem::exists(expected));
    com.COMClose();
    std::filesystem::remove(expected);
  }
  // The stored name "../outside.kvb" must not have created a file above the scratch directory.
  EXPECT_FALSE(std::filesystem::exists(m_dir.parent_path() / "outside.kvb"));
}

// Without connected models only a sweep still records: it gets its x data set and a DC analysis,
// while time and frequency leave the database without a run. With one probe there are two data
// sets, x and the quantity.
TEST_F(ComDatabaseTest, RunsAreAddedPerAnalysisKindAndConnectedModels) {
  struct Case {
    int32_t kind;
    bool connected;
    size_t dataSets;
    std::vector<std::string> analyses;
  } cases[] = {
      {kAnalysisTime, false, 0, {}},         {kAnalysisSweep, false, 1, {"DC"}},
      {kAnalysisFrequency, false, 0, {}},    {kAnalysisTime, true, 2, {"TR"}},
      {kAnalysisFrequency, true, 2, {"AC"}},
  };
  CVar* v = m_kernel.AddVariable(CVar::Real("v"));
  CMod* probe = m_kernel.AddProbe("p", v);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kind << (c.connected ? " connected" : ""));
    std::filesystem::remove(Path("model.kvb"));
    m_kernel.ExchCtrl().SetAnalysisKind(c.kind);
    Attach(c.connected ? std::vector<CMod*>{probe} : std::vector<CMod*>{});
    Start();
    EXPECT_EQ(m_com.m_aDataSets.size(), c.dataSets);
    m_com.COMClose();
    std::vector<std::string> analyses;
    // Walks from the experiments to their runs and on to the analyses. An entry names the table
    // below it, so the key has to be cut: from "7:run1/2" the part between the colon and the
    // slash, "run1", is taken. For an analysis the part before the colon is its kind.
    for (const std::string& run : coretest::Live(m_strFile, coretest::ExpTable())) {
      const std::string runTable = run.substr(0, run.find('/'));
      for (const std::string& r : coretest::Live(m_strFile, coretest::RunTable(runTable))) {
        const std::string table = r.substr(r.find(':') + 1, r.find('/') - r.find(':') - 1);
        for (const std::string& a : coretest::Live(m_strFile, coretest::AnalysisTable(table)))
          analyses.push_back(a.substr(0, a.find(':')));
      }
    }
    EXPECT_EQ(analyses, c.analyses);
  }
}

// Two models record "u"; the later one stays and keeps its place in the order, so the list starts
// with other. The model without an "In" node is kept only by the earlier release, which looks at
// "Out" to tell quantities apart.
TEST_F(ComDatabaseTest, LaterModelRecordingTheSameNodeStays) {
  CMod* first = Probe("u", CVar::Real("a"));
  CMod* other = Probe("v", CVar::Real("b"));
  CMod* noIn = m_kernel.AddModel("noIn");
  noIn->AddNode("Out")->Connect(m_kernel.AddVariable(CVar::Real("c")));
  CMod* last = Probe("u", CVar::Real("d"));
  Attach({first, other, noIn, last});
  Start();
  std::vector<CMod*> kept;
  for (int32_t j = 0; j < m_com.GetConnectedModelCount(); ++j)
    kept.push_back(m_com.GetConnectedModel(j));
  if constexpr (KOVARD_EARLIER_RELEASE) {
    EXPECT_THAT(kept, ElementsAre(other, noIn, last));
  } else {
    EXPECT_THAT(kept, ElementsAre(other, last));
  }
  // One data set more than there are models, for the x values.
  EXPECT_EQ(m_com.m_aDataSets.size(), kept.size() + 1);
}

// The releases differ in the node that identifies a quantity but agree on parameters, also for a
// name that has no node.
TEST(ReleasePolicy, QuantityKeyAndParameters) {
  Kernova kernel;
  CMod* model = kernel.AddModel("m");
  CNode_nc* out = model->AddNode("Out");
  CNode_nc* in = model->AddNode("In");
  EXPECT_EQ(CurrentRelease::QuantityKey(*model), in);
  EXPECT_EQ(EarlierRelease::QuantityKey(*model), out);

  CCom com;
  CMod* own = kernel.AddRecorderModel("rec");
  own->SetValNode_nc("StepNo", 4.0);
  kernel.Attach(com, own, {});
  for (const char* name : {"StepNo", "Missing"}) {
    EXPECT_EQ(CurrentRelease::Parameter(com, name), EarlierRelease::Parameter(com, name)) << name;
  }
  EXPECT_EQ(EarlierRelease::Parameter(com, "StepNo"), 4.0);
}

// Only an Xmax that exists and is 0 is replaced. The current release takes the kernel's end of x,
// the earlier one the parameter Tend; the test sets these to 5 and 7 so the result shows which was
// used. If the node is missing, the value reads as 0 in both, and only the earlier release warns.
TEST(ReleasePolicy, ZeroXmaxBecomesTheSimulationEnd) {
  struct Case {
    bool earlier;
    bool hasXmax;
    double xmax;
    double expected;
    std::vector<uint32_t> reports;
  } cases[] = {
      {false, true, 0.0, 5.0, {}}, {false, true, 2.5, 2.5, {}}, {false, false, 0.0, 0.0, {}},
      {true, true, 0.0, 7.0, {}},  {true, true, 2.5, 2.5, {}},  {true, false, 0.0, 0.0, {1539}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.earlier << c.hasXmax << c.xmax);
    std::vector<KernovaReportInfo> reports;
    ScopedKernovaReportHandler handler([&](const KernovaReportInfo& r) {
      reports.push_back(r);
      return 0;
    });
    Kernova kernel;
    kernel.ExchCtrl().SetxEnd(5.0);
    kernel.ExchCtrl().SetKernelParameter("Tend", 7.0);
    CMod* own = kernel.AddModel("rec");
    if (c.hasXmax) own->AddNode("Xmax")->SetVal(c.xmax);
    CCom com;
    kernel.Attach(com, own, {});
    if (c.earlier) {
      EarlierRelease::ResolveZeroXmax(com);
    } else {
      CurrentRelease::ResolveZeroXmax(com);
    }
    EXPECT_EQ(own->GetValNode_nc("Xmax", 0, nullptr), c.expected);
    std::vector<uint32_t> ids;
    for (const auto& r : reports) {
      ids.push_back(r.nId);
      EXPECT_EQ(r.nType, kReportWarning);
      EXPECT_EQ(r.strFunction, "COMInit");
      EXPECT_EQ(r.strText, "Cannot find parameter Xmax ! The simulation end Tend is used instead.");
    }
    EXPECT_EQ(ids, c.reports);
  }
}

// The interval is 20 MiB divided by 12 bytes for each of the ten models: 20971520 / 120 = 174762,
// rounded down. RelChange is given in percent and kept as a fraction, and the zero Xmax has been
// replaced by the simulation end.
TEST_F(ComDatabaseTest, InitialisationFiguresOfTenModels) {
  for (int i = 0; i < 10; ++i) RealProbe("q" + std::to_string(i));
  AttachProbes();
  Param("RelChange", 10.0);
  Param("Xmax", 0.0);
  Start();
  EXPECT_EQ(m_com.m_nCheckInterval, 174762);
  EXPECT_EQ(m_com.m_nStepsToCheck, 174762);
  EXPECT_DOUBLE_EQ(m_com.m_dRelChange, 0.1);
  EXPECT_EQ(GetParam("Xmax"), 10.0);
  EXPECT_EQ(m_com.m_aDataSets.size(), 11u);
  // The check counts down over the recorded steps; at 0 it checks every step until
  // the buffers are found too large.
  const struct {
    int32_t before;
    int32_t after;
  } steps[] = {{174762, 174761}, {1, 0}, {0, 0}};
  for (const auto& s : steps) {
    // The counter is set directly so that its last steps can be tested without recording 174762 of
    // them. At 0 it stays at 0 here, because the buffers hold far too little to be flushed.
    m_com.m_nStepsToCheck = s.before;
    m_com.COMCommunicate(1.0);
    EXPECT_EQ(m_com.m_nStepsToCheck, s.after) << s.before;
  }
}

TEST_F(ComDatabaseTest, FailuresAreReportedThroughTheKernel) {
  RealProbe("v");
  AttachProbes();
  // The handler's answer becomes the result of the failing call; 7 cannot be mistaken for the
  // usual 0 or 1.
  m_answer = 7;
  // Before COMInit there is no database to record into.
  EXPECT_EQ(m_com.COMCommunicate(0.0), 7);
  // A directory that does not exist holds no database.
  m_kernel.SetModelPath(Path("missing"), "model");
  // The probes are attached again after the model path has changed, so the component is prepared
  // with the new path. COMPrepare still succeeds; the missing directory shows only when COMInit
  // tries to create the file.
  AttachProbes();
  ASSERT_EQ(m_com.COMPrepare(), 1);
  EXPECT_EQ(m_com.COMInit(), 7);
  m_kernel.ExchCtrl().ClearTaskDescription();
  // Without a task description COMPrepare gives 0 and reports nothing, which is why only two
  // reports are expected.
  EXPECT_EQ(m_com.COMPrepare(), 0);
  ASSERT_EQ(m_reports.size(), 2u);
  EXPECT_EQ(m_reports[0].strFunction, "COMCommunicate");
  EXPECT_EQ(m_reports[0].strText, "Cannot open [DATASET_TABLE] in KVB !");
  EXPECT_EQ(m_reports[1].strFunction, "COMInit");
  EXPECT_EQ(m_reports[1].strText, "Cannot create KVB !");
  for (const auto& r : m_reports) {
    EXPECT_EQ(r.nType, kReportFailure);
    EXPECT_EQ(r.strModule, "KernovaApp");
    EXPECT_EQ(r.pSender, &m_com);
  }
}

// A task whose tables the file cannot tell apart from another task's is not
// recorded: COMInit reports 1815 with the reason and gives the report's answer, and
// the file keeps what it held.
TEST_F(ComDatabaseTest, ATaskSharingAnotherTasksTablesIsReported) {
  CVar* v = RealProbe("v");
  AttachProbes();
  Start();
  Run({0.0, 1.0}, [&](double x) { v->SetVal(x); });
  // Taken after the first recording is complete, so any byte that a refused task writes shows up
  // as a difference.
  const std::string bytes = coretest::FileBytes(m_strFile);
  m_answer = 0;
  m_reports.clear();
  // Both names differ from the recorded task "task" only in upper and lower case, which the tables
  // in the file cannot tell apart.
  for (const char* other : {"TASK", "Task"}) {
    SCOPED_TRACE(other);
    m_kernel.ExchCtrl().SetTaskDescription(TestTask(other));
    AttachProbes();
    ASSERT_EQ(m_com.COMPrepare(), 1);
    EXPECT_EQ(m_com.COMInit(), 0);
    m_com.COMClose();
    EXPECT_TRUE(coretest::FileBytes(m_strFile) == bytes);
  }
  ASSERT_EQ(m_reports.size(), 2u);
  for (const auto& r : m_reports) {
    EXPECT_EQ(r.nType, kReportFailure);
    EXPECT_EQ(r.nId, 1815u);
    EXPECT_EQ(r.strFunction, "COMInit");
    // Searching backwards from position 0 can match only at the start, so this tests that the text
    // begins with the given words.
    EXPECT_EQ(r.strText.rfind("Cannot create KVB ! the task '", 0), 0u) << r.strText;
    EXPECT_NE(r.strText.find("of the task 'task'"), std::string::npos) << r.strText;
  }
  // The task itself records again.
  m_kernel.ExchCtrl().SetTaskDescription(TestTask("task"));
  AttachProbes();
  Start();
  m_com.COMClose();
}

// An existing file is only ever opened: one that cannot be opened for writing is
// reported with what was found in it, stays as it was, and nothing is recorded.
// Where there is no file (also behind a dangling link), one is created.
TEST_F(ComDatabaseTest, AnExistingFileIsOpenedAndNeverReplaced) {
  const std::vector<std::string> seven = {"Exp",     "Run",     "Analysis", "Channel",
                                          "DataSet", "ExpData", "TaskData"};
  // Opening a file that another writer holds is retried; this drops the waits between the tries.
  coretest::ScopedNoSleep noSleep;
  // The handle of the other writer in the last row. It stays locked during COMInit and is released
  // before the file's bytes are compared.
  CKVBase* holder = nullptr;
  struct Row {
    const char* what;
    std::function<void(const std::string& file)> make;  // null: no file
    const char* reason;  // part of the report's text; null: the file opens
  } rows[] = {
      {"a database of version 4",
       [](const std::string& f) {
         CKVBase* db = CreateVorandelDataBase(f.c_str());
         CloseVorandelDataBase(db);
       },
       nullptr},
      {"a database of version 2",
       [&](const std::string& f) { coretest::MakeFile(f, std::string("\x02\0\0\0\0", 5), seven); },
       "format version 2"},
      {"a database of version 5",
       [&](const std::string& f) { coretest::MakeFile(f, std::string("\x05\0\0\0\0", 5), seven); },
       "format version 5"},
      {"a compound file without a version record",
       [&](const std::string& f) { coretest::MakeFile(f, "", seven); }, "not a results database"},
      {"a text file", [](const std::string& f) { std::ofstream(f) << "results: none\n"; },
       "not a results database"},
      {"an empty file", [](const std::string& f) { std::ofstream{f}; }, "not a results database"},
      {"a directory", [](const std::string& f) { std::filesystem::create_directory(f); },
       "not a results database"},
      {"a database another writer holds",
       [&](const std::string& f) {
         holder = CreateVorandelDataBase(f.c_str());
         ASSERT_NE(holder, nullptr);
         ASSERT_EQ(LockVorandelDataBase(holder), 1);
       },
       "another program kept the file open"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string file = Path("model.kvb");
    // An earlier row may have left a directory here, which is why remove_all is used.
    std::filesystem::remove_all(file);
    m_models.clear();
    m_reports.clear();
    RealProbe("v");
    AttachProbes();
    r.make(file);
    const bool directory = std::filesystem::is_directory(file);
    // Read after the row has made its file and before the recorder touches it. A directory has no
    // bytes to compare, so for it only its kind is checked afterwards.
    const std::string before = directory ? "" : coretest::FileBytes(file);
    m_answer = 7;
    ASSERT_EQ(m_com.COMPrepare(), 1);
    const int init = m_com.COMInit();
    if (!r.reason) {
      EXPECT_EQ(init, 1);
      EXPECT_TRUE(m_reports.empty());
      EXPECT_NE(m_com.m_pDataBase, nullptr);
      m_com.COMClose();
      continue;
    }
    EXPECT_EQ(init, 7);
    EXPECT_EQ(m_com.m_pDataBase, nullptr);
    ASSERT_EQ(m_reports.size(), 1u);
    EXPECT_EQ(m_reports[0].nId, 1815u);
    EXPECT_EQ(m_reports[0].nType, kReportFailure);
    EXPECT_EQ(m_reports[0].strText.rfind("Cannot create KVB ! " + file + ": ", 0), 0u)
        << m_reports[0].strText;
    EXPECT_NE(m_reports[0].strText.find(r.reason), std::string::npos) << m_reports[0].strText;
    // Nothing is recorded.
    EXPECT_EQ(m_com.COMCommunicate(0.0), 7);
    // With no database open there is nothing to flush, and the close succeeds.
    EXPECT_EQ(m_com.COMClose(), 1);
    if (holder) {
      UnlockVorandelDataBase(holder);
      CloseVorandelDataBase(holder);
    }
    EXPECT_EQ(std::filesystem::is_directory(file), directory);
    if (!directory) {
      EXPECT_EQ(coretest::FileBytes(file), before);
    }
    holder = nullptr;
  }
  // A dangling link: its target is created, and the link stays.
  std::filesystem::remove_all(Path("model.kvb"));
  // A relative link target is resolved from the link's own directory, so it leads to results/ in
  // the scratch directory. That directory has to exist before Start, while the target file does
  // not.
  std::filesystem::create_symlink("results/model_target.kvb", Path("model.kvb"));
  std::filesystem::create_directories(m_dir / "results");
  m_reports.clear();
  Start();
  EXPECT_TRUE(m_reports.empty());
  m_com.COMClose();
  EXPECT_TRUE(std::filesystem::is_symlink(Path("model.kvb")));
  EXPECT_EQ(coretest::Contents(Path("results/model_target.kvb")).count("DataSet/"), 1u);
}

// The close of a recording flushes what is pending; when that fails, the samples are
// lost, and the kernel is told so with the reason (once: a No to the full-disk
// question was the user's own answer).
TEST_F(ComDatabaseTest, AFailedLastFlushIsReportedAtTheClose) {
  // Declared before the object that installs it, so the storage code is switched back before the
  // fault layer is destroyed.
  fs::FaultVfs faults(fs::PosixVfs());
  coretest::ScopedStorageVfs storage(&faults);
  coretest::ScopedNoSleep noSleep;
  CKVBase* holder = nullptr;
  struct Row {
    const char* what;
    // Runs after three steps have been accepted and are still in the buffers, so the fault hits
    // the flush in COMClose and nothing earlier.
    std::function<void(const std::string& file)> arm;
    // 1 when all samples were written, 7 when the failure was reported and the handler answered
    // it, and 0 when the user said No to the full-disk question.
    int closed;          // COMClose's result
    const char* reason;  // in the report "Could not close KVB!"; null: no report
    size_t samples;      // in the file afterwards
  } rows[] = {
      {"nothing fails", [](const std::string&) {}, 1, nullptr, 3},
      {"another writer holds the file",
       [&](const std::string& f) {
         holder = OpenVorandelDataBase(f.c_str());
         ASSERT_NE(holder, nullptr);
         ASSERT_EQ(LockVorandelDataBase(holder), 1);
       },
       7, "another program kept the file open through every retry", 0},
      {"every write fails", [&](const std::string&) { faults.FailFrom(fs::FaultOp::Write, 1); }, 7,
       "could not be opened or written", 0},
      {"the disk is full, and the answer is No",
       [&](const std::string&) { faults.SetByteBudget(0); }, 0, nullptr, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove(Path("model.kvb"));
    m_models.clear();
    CVar* v = RealProbe("v");
    AttachProbes();
    Param("Xmax", 100);  // the steps stay in the buffers
    Start();
    for (double x : {0.0, 1.0, 2.0}) {
      v->SetVal(x);
      ASSERT_EQ(m_com.COMCommunicate(x), 1);
    }
    // Shows that nothing has been flushed yet; otherwise the final counts would say nothing about
    // the close.
    ASSERT_EQ(Samples(1).size(), 0u);
    m_reports.clear();
    m_answer = 7;
    std::vector<KernovaReportInfo> reports;
    ScopedKernovaReportHandler handler([&](const KernovaReportInfo& info) {
      reports.push_back(info);
      return info.nType == kReportQuestion ? 0 : 7;
    });
    r.arm(m_strFile);
    EXPECT_EQ(m_com.COMClose(), r.closed);
    // The faults are lifted and the other writer's lock is released before the file is read back.
    faults.Heal();
    faults.ClearByteBudget();
    if (holder) {
      UnlockVorandelDataBase(holder);
      CloseVorandelDataBase(holder);
      holder = nullptr;
    }
    size_t closeReports = 0;
    for (const KernovaReportInfo& info : reports) {
      // The full-disk question is not a report of the close and is not counted. In the last row it
      // is the only one, so no close report may follow.
      if (info.nType == kReportQuestion) {
        EXPECT_EQ(info.nId, 1826u);
        continue;
      }
      ++closeReports;
      EXPECT_EQ(info.nId, 1834u);
      EXPECT_EQ(info.nType, kReportFailure);
      EXPECT_EQ(info.strFunction, "COMClose");
      EXPECT_EQ(info.strText.rfind("Could not close KVB! " + m_strFile + ": ", 0), 0u)
          << info.strText;
      if (r.reason) {
        EXPECT_NE(info.strText.find(r.reason), std::string::npos) << info.strText;
      }
    }
    EXPECT_EQ(closeReports, r.reason ? 1u : 0u);
    EXPECT_EQ(Samples(1).size(), r.samples);
  }
}

TEST_F(ComDatabaseTest, WriteProtectedFileIsNoticedAndStillOpened) {
  // The notice names the file in the text of the code page; the file itself is the
  // one the system knows under the model's (UTF-8) name.
  const struct {
    // The hex escapes are cut off from the following "e" because an escape takes in every hex
    // digit after it, and "e" is one. The third name has no character in the code page, so the
    // notice shows "?", while the file keeps its UTF-8 name.
    const char* model;
    const char* shown;  // the file name in the notice
  } cases[] = {
      {"model", "model.kvb"},
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       "Gr\xF6\xDF"
       "e.kvb"},
      {"\xE6\x97\xA5", "?.kvb"},
  };
  RealProbe("v");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    m_kernel.SetModelPath(m_dir.string(), c.model);
    AttachProbes();
    Start();
    m_com.COMClose();
    EXPECT_EQ(m_strFile, (m_dir / (std::string(c.model) + ".kvb")).string());
    // The first recording above has created the file, so the next COMInit meets an existing file
    // without write permission.
    ASSERT_EQ(::chmod(m_strFile.c_str(), 0444), 0);
    m_reports.clear();
    ASSERT_EQ(m_com.COMPrepare(), 1);
    const int result = m_com.COMInit();
    // Only a user that may write anyway opens it.
    if (::geteuid() == 0) {
      // Root may write in spite of the permission bits, so the file opens and the notice is the
      // only report. For other users further reports may follow, and only the first is checked
      // below.
      EXPECT_EQ(result, 1);
      EXPECT_EQ(m_reports.size(), 1u);
    }
    ASSERT_GE(m_reports.size(), 1u);
    EXPECT_EQ(m_reports[0].nType, kReportNotice);
    EXPECT_EQ(m_reports[0].nId, 1305u);
    EXPECT_EQ(m_reports[0].strText, "The file <" + m_dir.string() + "/" + c.shown +
                                        "> is write protected! The simulation results won't be "
                                        "stored!");
    m_com.COMClose();
    ::chmod(m_strFile.c_str(), 0644);
  }
}

TEST_F(ComDatabaseTest, StoredComponentRoundTrips) {
  CCom_Database stored;
  stored.m_pFreeData = std::make_unique<CFreeData_CComDatabase>();
  stored.m_pFreeData->m_nTaskType = 8;
  stored.m_pFreeData->m_nRunNumber = -3;
  stored.m_pFreeData->m_strTypeName = "MoCa";
  // 300 characters do not fit a length of one byte, so the longer form of a stored text is used as
  // well.
  stored.m_pFreeData->m_strTaskName = std::string(300, 't');
  stored.m_pFreeData->m_strFileStem = "stem";
  stored.m_pFreeData->m_strDbFile = "db.kvb";
  stored.m_pFreeData->m_strDirectory = "not stored";
  CMemFile file;
  {
    CArchive ar(file, CArchive::store);
    CCom_Database* p = &stored;
    ASSERT_EQ(Ext_Serialize(ar, &p), 1);
  }
  // A copy of the complete stored form, from which the shortened versions further down are cut.
  const std::vector<uint8_t> bytes(file.GetBuffer(), file.GetBuffer() + file.GetLength());

  file.SeekToBegin();
  CCom_Database* loaded = nullptr;
  {
    CArchive ar(file, CArchive::load);
    ASSERT_EQ(Ext_Serialize(ar, &loaded), 1);
  }
  ASSERT_NE(loaded, nullptr);
  // Loading creates the component and hands it to the caller, who has to delete it.
  std::unique_ptr<CCom_Database> owner(loaded);
  ASSERT_TRUE(loaded->m_pFreeData);
  const CFreeData_CComDatabase& fd = *loaded->m_pFreeData;
  EXPECT_EQ(fd.m_nTaskType, 8);
  EXPECT_EQ(fd.m_nRunNumber, -3);
  EXPECT_EQ(fd.m_strTypeName, "MoCa");
  EXPECT_EQ(fd.m_strTaskName, std::string(300, 't'));
  EXPECT_EQ(fd.m_strFileStem, "stem");
  // Loading initialised the component: without a model, in the temporary directory.
  EXPECT_EQ(loaded->m_strFileName, Path("tmp/temp.kvb"));
  EXPECT_NE(loaded->m_pDataBase, nullptr);
  EXPECT_TRUE(m_reports.empty());
  // The kernel then prepares and initialises it for its own simulation.
  m_kernel.Attach(*loaded, m_own, {m_kernel.AddProbe("p", m_kernel.AddVariable(CVar::Real("v")))});
  ASSERT_EQ(loaded->COMPrepare(), 1);
  ASSERT_EQ(loaded->COMInit(), 1);
  EXPECT_EQ(loaded->m_strFileName, Path("model.kvb"));
  EXPECT_EQ(loaded->m_aDataSets.size(), 2u);
  // A further initialisation starts the recording over.
  loaded->COMCommunicate(0.0);
  ASSERT_EQ(loaded->COMInit(), 1);
  EXPECT_EQ(loaded->m_aDataSets.size(), 2u);
  // The step recorded before the second COMInit no longer counts.
  EXPECT_EQ(loaded->m_nStepCount, 0);

  // Loaded where no database can be made: reported, and still handed over.
  {
    // With the temporary directory missing, the COMInit inside loading fails. The load still gives
    // 1 and an object, and two reports are left: one from COMInit and one from Serialize.
    testing::ScopedEnv nowhere("TMPDIR", Path("missing").c_str());
    file.SeekToBegin();
    CArchive ar(file, CArchive::load);
    CCom_Database* again = nullptr;
    EXPECT_EQ(Ext_Serialize(ar, &again), 1);
    EXPECT_NE(again, nullptr);
    delete again;
  }
  ASSERT_EQ(m_reports.size(), 2u);
  EXPECT_EQ(m_reports[0].strText, "Cannot create KVB !");
  EXPECT_EQ(m_reports[1].nType, kReportFailure);
  EXPECT_EQ(m_reports[1].strFunction, "Serialize");
  EXPECT_EQ(m_reports[1].strModule, "Kernova");
  EXPECT_EQ(m_reports[1].strText, "Internal Error - COMInit failed!");

  // Every cut of the stored form fails cleanly.
  for (size_t n = 0; n < bytes.size(); n += 7) {
    CMemFile cut;
    cut.Write(bytes.data(), static_cast<uint32_t>(n));
    cut.SeekToBegin();
    CArchive ar(cut, CArchive::load);
    CCom_Database sentinel;
    CCom_Database* c = &sentinel;  // overwritten with null
    EXPECT_EQ(Ext_Serialize(ar, &c), 0) << n;
    EXPECT_EQ(c, nullptr);
  }
  CArchive ar(file, CArchive::load);
  EXPECT_EQ(Ext_Serialize(ar, nullptr), 0);
  EXPECT_EQ(GetRuntimeClass(), CCom_Database::GetThisClass());
  EXPECT_STREQ(GetRuntimeClass()->GetName(), "CCom_Database");
  std::unique_ptr<CObject> created(GetRuntimeClass()->CreateObject());
  EXPECT_NE(dynamic_cast<CCom_Database*>(created.get()), nullptr);
}

TEST(FreeDataTest, LoadsWideTexts) {
  // Task type, run number, then the four texts, each narrow (8-bit) or wide (UTF-16).
  // Names inside the database are text of the code page; the file stem and the file
  // name name files: the system's bytes (UTF-8).
  auto text = [](std::u16string_view units, bool wide) {
    // A narrow text is one length byte followed by one byte per character. A wide one starts with
    // FF FE FF and the number of units, and each unit follows with its low byte first.
    std::vector<uint8_t> b;
    if (!wide) {
      b.push_back(static_cast<uint8_t>(units.size()));
      for (char16_t u : units) b.push_back(static_cast<uint8_t>(u));
      return b;
    }
    b = {0xFF, 0xFE, 0xFF, static_cast<uint8_t>(units.size())};
    for (char16_t u : units) {
      b.push_back(static_cast<uint8_t>(u & 0xFF));
      b.push_back(static_cast<uint8_t>(u >> 8));
    }
    return b;
  };
  struct Case {
    bool wide;
    std::u16string_view type, task, stem, file;
    const char *wantType, *wantTask, *wantStem, *wantFile;
  };
  // The same character U+65E5 is used for the task, the stem and the file. As a task name it
  // becomes "?", because the code page lacks it, while the two file names keep it as UTF-8.
  const Case cases[] = {
      {false, u"A", u"b\u00FC", u"", u"c", "A", "b\xFC", "", "c"},
      {true, u"A", u"b\u00FC", u"Gr\u00F6\u00DFe", u"\u20AC.kvb", "A", "b\xFC",
       "Gr\xC3\xB6\xC3\x9F"
       "e",
       "\xE2\x82\xAC.kvb"},
      {true, u"x", u"\u65E5", u"\u65E5", u"\u65E5.kvb", "x", "?", "\xE6\x97\xA5",
       "\xE6\x97\xA5.kvb"},
  };
  for (const Case& c : cases) {
    // Task type 2 and run number 5 as 32-bit integers with the low byte first. The texts have to
    // follow in the order in which Serialize reads them.
    std::vector<uint8_t> bytes = {2, 0, 0, 0, 5, 0, 0, 0};
    for (std::u16string_view t : {c.type, c.task, c.stem, c.file}) {
      const std::vector<uint8_t> b = text(t, c.wide);
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
    CMemFile file;
    file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    file.SeekToBegin();
    CArchive ar(file, CArchive::load);
    CFreeData_CComDatabase fd;
    fd.Serialize(ar);
    EXPECT_EQ(fd.m_nTaskType, 2);
    EXPECT_EQ(fd.m_nRunNumber, 5);
    EXPECT_EQ(fd.m_strTypeName, c.wantType);
    EXPECT_EQ(fd.m_strTaskName, c.wantTask);
    EXPECT_EQ(fd.m_strFileStem, c.wantStem);
    EXPECT_EQ(fd.m_strDbFile, c.wantFile);
  }
}

// 1 MiB has to stay free besides the expected samples. Three models at 8 bytes over 1024 /
// (1/1024) = 1048576 steps need 25165824 bytes, which with the reserve makes 26214400; one byte
// less is reported. A figure that cannot be read gives 1310 instead of 1312.
TEST_F(ComDatabaseTest, FreeSpaceGuard) {
  struct Case {
    const char* what;
    std::optional<uint64_t> available;  // none: the figure cannot be read
    double xmin, xmax;
    // With every tenth step 1048576 / 10 is cut to 104857 whole steps, so 104857 * 24 + 1048576 =
    // 3565144 bytes are needed. With a minimum width of 2 there are 512 steps, and the width
    // replaces the smallest step.
    int32_t reduce;
    double stepNo, stepWidth, hmin;
    std::optional<uint32_t> report;  // the message id, none: passes
  } cases[] = {
      {"exactly enough", 26214400, 0, 1024, 0, 0, 0, 1.0 / 1024, std::nullopt},
      {"one byte short", 26214399, 0, 1024, 0, 0, 0, 1.0 / 1024, 1312},
      {"every tenth step", 3565144, 0, 1024, 1, 10, 0, 1.0 / 1024, std::nullopt},
      {"every tenth step, short", 3565143, 0, 1024, 1, 10, 0, 1.0 / 1024, 1312},
      {"minimum width", 1048576 + 3 * 8 * 512, 0, 1024, 2, 0, 2, 1.0 / 1024, std::nullopt},
      {"window replaced", 26214399, 5, 1, 0, 0, 0, 1.0 / 1024, 1312},
      {"window replaced, enough", 26214400, 1024, 1024, 0, 0, 0, 1.0 / 1024, std::nullopt},
      {"no step known", 1048576, 0, 1024, 0, 0, 0, 0.0, std::nullopt},
      {"figure unknown", std::nullopt, 0, 1024, 0, 0, 0, 1.0 / 1024, 1310},
  };
  for (int i = 0; i < 3; ++i) RealProbe("q" + std::to_string(i));
  AttachProbes();
  // Used when Xmax is not above Xmin: the windows 5 to 1 and 1024 to 1024 are both judged as a
  // span of 1024.
  m_kernel.ExchCtrl().SetxEnd(1024);
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_reports.clear();
    std::string asked;
    // Replaces the source of the free-space figure for this one call. The previous source is put
    // back right after the check, before any expectation can leave the loop.
    AvailableBytesFn previous = SetAvailableBytesSource([&](const std::string& path, uint64_t* b) {
      asked = path;
      if (c.available) *b = *c.available;
      return c.available.has_value();
    });
    Param("Xmin", c.xmin);
    Param("Xmax", c.xmax);
    Param("Reduce", c.reduce);
    Param("StepNo", c.stepNo);
    Param("StepWidth", c.stepWidth);
    m_kernel.ExchCtrl().SetxStepMin(c.hmin);
    // The smallest step is given in both places, so the cases hold whichever of the two is read.
    m_kernel.ExchCtrl().SetKernelParameter("Hmin", c.hmin);
    m_answer = 9;
    const int result = m_com.Check4FreeSpace("the drive");
    SetAvailableBytesSource(std::move(previous));
    EXPECT_EQ(asked, m_strFile);
    if (!c.report) {
      EXPECT_EQ(result, 1);
      EXPECT_TRUE(m_reports.empty());
      continue;
    }
    EXPECT_EQ(result, 9);
    ASSERT_EQ(m_reports.size(), 1u);
    EXPECT_EQ(m_reports[0].nId, *c.report);
    EXPECT_EQ(m_reports[0].nType, kReportWarning);
    EXPECT_EQ(m_reports[0].strFunction, "Check4FreeSpace");
    EXPECT_EQ(m_reports[0].strModule, "Kernova");
    // The free space is shown in whole K, rounded down: 26214399 bytes give 25599K. The missing
    // figure of the 1310 case is not accessed, since the conditional evaluates only the chosen
    // text.
    EXPECT_EQ(m_reports[0].strText, *c.report == 1310 ? "Cannot calc freespace the drive !"
                                                      : "Insufficient free space on the drive (" +
                                                            std::to_string(*c.available / 1024) +
                                                            "K) possible !");
  }
}

// A component given an environment records into that environment's files and asks
// it for the free space; the process's file system and free space stay untouched.
TEST_F(ComDatabaseTest, RecordsInTheEnvironmentItIsGiven) {
  // Keeps its files in memory, reports a fixed 2 MiB of free space and notes each path it is asked
  // about.
  class Limited final : public Env {
   public:
    fs::Vfs& Files() override { return mem; }
    bool AvailableBytes(const std::string& path, uint64_t* bytes) override {
      asked.push_back(path);
      *bytes = 2 * 1048576;
      return true;
    }
    fs::MemVfs mem;
    std::vector<std::string> asked;
  } env;
  AvailableBytesFn previous = SetAvailableBytesSource([](const std::string&, uint64_t*) {
    ADD_FAILURE() << "the process's free space was asked";
    return false;
  });
  // Set before Start, so that COMInit creates the file in the environment and not on disk.
  m_com.SetEnvironment(&env);
  RealProbe("q");
  AttachProbes();
  m_kernel.ExchCtrl().SetxEnd(1024);
  Start();
  // 1 MiB must stay free: 2 MiB hold 131072 samples of one model, not more.
  struct Case {
    // With steps of 1/1024 an Xmax of 128 means 131072 samples of 8 bytes, exactly the 1 MiB that
    // may be used. One more sample goes over the limit.
    double xmax;
    int expected;
  } cases[] = {{131072.0 / 1024, 1}, {131073.0 / 1024, 9}};
  m_answer = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xmax);
    Param("Xmin", 0);
    Param("Xmax", c.xmax);
    m_kernel.ExchCtrl().SetxStepMin(1.0 / 1024);
    m_kernel.ExchCtrl().SetKernelParameter("Hmin", 1.0 / 1024);
    EXPECT_EQ(m_com.Check4FreeSpace("the drive"), c.expected);
  }
  Run({0.0, 1.0, 2.0});
  // The environment is local to this test and ends before the fixture's component does, so the
  // component must not keep pointing to it.
  m_com.SetEnvironment(nullptr);
  SetAvailableBytesSource(std::move(previous));
  // One question for each of the two checks, both for the recording's own file.
  EXPECT_EQ(env.asked, std::vector<std::string>(2, m_strFile));
  EXPECT_EQ(env.mem.List(), std::vector<std::string>{m_strFile});
  EXPECT_FALSE(std::filesystem::exists(m_strFile));
  CKVBase* reader = OpenVorandelDataBaseROIn(m_strFile.c_str(), &env);
  ASSERT_NE(reader, nullptr);
  CKVBStreamDataSet* q = reader->OpenStreamDataSet(m_tables.at(1).c_str(), 1, 0, 0);
  ASSERT_NE(q, nullptr);
  int32_t entries = 0;
  for (q->SeekToBegin(); q->Load();) ++entries;
  EXPECT_GT(entries, 0);
  CloseVorandelDataBase(reader);
}

// The estimate is models times 8 bytes times the whole steps in the window, without the 1 MiB
// reserve. A width of zero or less counts as no steps, half a step is cut to none, and a quotient
// too large for 64 bits gives UINT64_MAX instead of wrapping round.
TEST(FreeSpaceEstimate, SaturatesAndIgnoresWidthsWithoutSteps) {
  const struct {
    int32_t models;
    double xmin, xmax, width;
    uint64_t expected;
  } cases[] = {
      {3, 0, 1024, 1.0 / 1024, 25165824}, {3, 0, 1024, 0.0, 0}, {3, 0, 1024, -1.0, 0},
      {3, 0, 1e300, 1e-300, UINT64_MAX},  {0, 0, 1024, 1.0, 0}, {1, 0, 0.5, 1.0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpectedRecordingBytes(c.models, c.xmin, c.xmax, c.width), c.expected) << c.width;
  }
}

}  // namespace
}  // namespace kovard::rectest

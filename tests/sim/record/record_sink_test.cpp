// Recording the bundled examples through the recording component, as kovard-sim
// does, and reading the files back: sound compound files whose samples are the
// simulation's values and the examples' known solutions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "kovard/chanvia.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/text.h"
#include "kovard/variant.h"
#include "sim/sim_test_util.h"
#include "support/scratch_dir.h"
#include "tools/sim/parser.h"
#include "tools/sim/record_sink.h"

namespace kovard::sim {
namespace {

namespace fs = std::filesystem;
using test::CollectSink;
using test::RecordedRun;

const fs::path kExamples = fs::path(KOVARD_SOURCE_DIR) / "tools/sim/examples";
// These names without extension serve three purposes: the model file is NAME.kvm, the recording is
// NAME.kvb, and the name is the key into the map that the fixture fills.
const char* const kExampleNames[] = {"rc_step", "diode_dc", "rc_lowpass_ac", "rc_divider_mc",
                                     "logic_kinds"};

// A fresh folder in the scratch folder of the running test (of the suite, in its
// set-up).
fs::path ScratchDir(const std::string& what) { return kovard::scratch::Subdir(what); }

// ---- what a reader finds in a file ----

struct FileChannel {
  std::string name;
  // The data type code as the file stores it. The tests expect 1 for real, 2 for complex, 4 for
  // array, 5 for enumeration, 6 for integer, 7 for character and 8 for record.
  int32_t type = 0;
  // The name of the channel's data set table. Together with type and valueSize it is what
  // OpenStreamDataSet needs to open the samples again later.
  std::string table;
  // Bytes of one stored value: an array of n reals has 8 * n, a record 8.
  int32_t valueSize = 0;
  // The number of stored entries, which can be far below the number of steps when a quantity is
  // recorded on change. It stays 0 if the data set cannot be opened.
  int32_t entries = 0;
  std::vector<std::pair<int32_t, std::string>> meanings;  // of an enumeration's description
};

struct FileRun {
  int32_t number = 0;
  // The file counts analysis types from 1, so this is the AnalysisKind value plus one.
  int32_t analysisType = 0;
  std::vector<std::pair<std::string, double>> parameters;
  // The independent variable comes first; the quantity with index q of the simulation is at q + 1.
  std::vector<FileChannel> channels;
};

struct FileTask {
  std::string name;
  int32_t type = 0;
  std::vector<FileRun> runs;
};

// Walks a table from its first record until Load() returns false. The callback gets the same
// stream object for each record, so it has to copy out what it wants to keep. A null table, one
// that did not open, counts as empty.
template <typename T, typename F>
void EachRecord(T* table, F take) {
  if (!table) return;
  table->SeekToBegin();
  while (table->Load()) take(*table);
}

// The tasks, runs (first analysis) and channels of the file, walked from "Main".
std::vector<FileTask> ReadTasks(CKVBase& db) {
  std::vector<FileTask> tasks;
  EachRecord(db.OpenStreamExp("Main", 0), [&](CKVBStreamExp& e) {
    // The task is added before its runs are read, so tasks.back() further down is this task.
    tasks.push_back({e.GetTaskName(), e.GetType(), {}});
    const std::string runTable = e.GetTableName();
    // Each run is paired with two table names: the table of its analyses first, then the table of
    // its parameters. The walk over the run table only collects these; the tables they name are
    // opened after it has finished.
    std::vector<std::pair<FileRun, std::pair<std::string, std::string>>> runs;
    EachRecord(db.OpenStreamRun(runTable.c_str(), 0), [&](CKVBStreamRun& r) {
      runs.push_back({FileRun{r.GetRunNumber(), 0, {}, {}}, {r.GetTableName(), r.GetExpData()}});
    });
    for (auto& [run, tables] : runs) {
      // An empty name means that the run has no parameter table, and its parameter list stays
      // empty.
      if (!tables.second.empty()) {
        EachRecord(db.OpenStreamExpData(tables.second.c_str(), 0), [&](CKVBStreamExpData& p) {
          run.parameters.emplace_back(p.GetName(), p.GetVal());
        });
      }
      std::string channelTable;
      EachRecord(db.OpenStreamAnalysis(tables.first.c_str(), 0), [&](CKVBStreamAnalysis& a) {
        run.analysisType = a.GetAnalysisType();
        channelTable = a.GetTableName();
      });
      EachRecord(db.OpenStreamChannel(channelTable.c_str(), 0), [&](CKVBStreamChannel& c) {
        // The entry count is set to 0 here and filled in by a separate loop, after the walk over
        // the channel table is done.
        run.channels.push_back(
            {c.GetName(), c.GetDataType(), c.GetTableName(), c.CalcChannelValSize(), 0, {}});
        // The caller owns the returned description, and unique_ptr deletes it at the end of this
        // block. The meanings are copied into strings before that. A null description leaves the
        // list of meanings empty.
        if (const std::unique_ptr<CQXChannel> d{c.GetQXChannelInit()}) {
          for (int32_t i = 0; i < d->GetEnumMeaningCount(); ++i) {
            const CQXEnumMeaning* m = d->GetEnumMeaningAt(i);
            run.channels.back().meanings.emplace_back(m->GetValue(), m->GetMeaningString());
          }
        }
      });
      // Opening a data set takes the type and value size just read from the channel record, so
      // this loop has to follow the one above.
      for (FileChannel& c : run.channels) {
        if (CKVBStreamDataSet* set = db.OpenStreamDataSet(c.table.c_str(), c.type, c.valueSize, 0))
          c.entries = set->GetNumberOfEntries();
      }
      tasks.back().runs.push_back(std::move(run));
    }
  });
  return tasks;
}

// The samples of a channel at the steps 1..count, expanded from its change entries.
std::vector<unsigned char> Samples(CKVBase& db, const FileChannel& c, std::size_t bytesPerSample,
                                   std::size_t count) {
  // bytesPerSample must match what the channel stores: 8 for a real, 4 for an integer or
  // enumeration, 1 for a character and 8 * n for an array of n reals. The buffer is sized from it,
  // and the read below is told only the number of samples.
  std::vector<unsigned char> out(bytesPerSample * count);
  CKVBStreamDataSet* set = db.OpenStreamDataSet(c.table.c_str(), c.type, c.valueSize, 0);
  EXPECT_NE(set, nullptr) << c.name;
  // EXPECT_NE does not return, so a null set is caught again here before it is used. A failed read
  // clears the buffer; otherwise its initial zeros could pass for samples.
  if (!set || db.ReadDataSetBlock(out.data(), set, 3, static_cast<uint32_t>(count)) == 0) {
    ADD_FAILURE() << c.name << ": samples not readable";
    out.clear();
  }
  return out;
}

// Copies the bytes into a vector of T instead of casting the pointer, which avoids alignment and
// aliasing trouble. Bytes that do not fill a whole T are dropped: 17 bytes give two doubles. For
// empty input the copy is skipped, as data() may then be null.
template <typename T>
std::vector<T> Typed(const std::vector<unsigned char>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Reads real and imaginary parts into two arrays and joins them. The result has count elements
// even when the read fails, so callers can index it without a size check; the failure itself is
// reported by the expectation.
std::vector<std::complex<double>> ComplexSamples(CKVBase& db, const FileChannel& c,
                                                 std::size_t count) {
  std::vector<double> re(count), im(count);
  CKVBStreamDataSet* set = db.OpenStreamDataSet(c.table.c_str(), c.type, c.valueSize, 0);
  EXPECT_TRUE(set &&
              db.ReadDataSetBlock_Cplx(re.data(), im.data(), set, static_cast<uint32_t>(count)))
      << c.name;
  std::vector<std::complex<double>> out;
  for (std::size_t k = 0; k < count; ++k) out.emplace_back(re[k], im[k]);
  return out;
}

// ---- the examples, recorded once ----

struct Example {
  fs::path file;
  std::vector<RecordedRun> simulated;  // the same model, kept in memory
  std::vector<FileTask> tasks;         // what the file holds
  // Stays empty when both recording passes finished. The sample test checks it first, so that a
  // failed recording shows its reason.
  std::string error;                   // of the recording
};

// Recording the examples is done once for the suite, and the tests share the result. They read it
// through Get() as const and open the files read-only, so they do not depend on the order in which
// they run.
class RecordedExamples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = ScratchDir("record");
    s_examples = new std::map<std::string, Example>;
    for (const char* name : kExampleNames) {
      Example& e = (*s_examples)[name];
      const Model model = LoadModel((kExamples / (std::string(name) + ".kvm")).string());
      SimulateOptions options;
      // The same options go to the run kept in memory and to the recorded ones, so the task names
      // can be compared later.
      options.taskName = model.title;
      CollectSink collect;
      // The model is simulated once into memory and then again for each recording. The tests
      // compare the samples for exact equality, so they rely on repeated simulations of one model
      // giving identical numbers, Monte Carlo runs included.
      Simulate(model, collect, options);
      e.simulated = std::move(collect.runs);
      e.file = s_dir / (std::string(name) + ".kvb");
      // Recorded twice: a second recording replaces the runs of the first.
      for (int pass = 0; pass < 2 && e.error.empty(); ++pass) {
        // The sink lives for one pass. It is destroyed before the second pass opens the same file
        // and before the file is read back below.
        RecordSink sink(e.file.string(), ComponentLibraryPath());
        // A simulation can return false while the sink has no message. The word "stopped" keeps
        // the error from being empty then, which ends the loop and lets the tests see the failure.
        if (!Simulate(model, sink, options))
          e.error = sink.Error().empty() ? "stopped" : sink.Error();
      }
      // If the file does not open, the task list stays empty. Nothing is reported here; the tests
      // notice it when they assert that there is one task.
      if (CKVBase* db = OpenVorandelDataBaseRO(e.file.c_str())) {
        e.tasks = ReadTasks(*db);
        CloseVorandelDataBase(db);
      }
    }
  }
  static void TearDownTestSuite() {
    delete s_examples;
    s_examples = nullptr;
  }

  // at() throws for a name that was not recorded, where operator[] would insert an empty example.
  static const Example& Get(const std::string& name) { return s_examples->at(name); }

  static fs::path s_dir;
  static std::map<std::string, Example>* s_examples;
};

fs::path RecordedExamples::s_dir;
std::map<std::string, Example>* RecordedExamples::s_examples = nullptr;

// std::system goes through the shell, and the result is 0 only if the command ran and succeeded. A
// missing program therefore counts as absent.
bool HaveProgram(const char* check) { return std::system(check) == 0; }

// Checks the files with readers that are independent of the recording component. One tool is
// enough to run the test, and without either there is nothing to check, so it is skipped.
TEST_F(RecordedExamples, FileToolsAcceptEveryFile) {
  const bool olefile = HaveProgram("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1");
  const bool sevenZip = HaveProgram("command -v 7z >/dev/null 2>&1");
  if (!olefile && !sevenZip) GTEST_SKIP() << "neither python3-olefile nor 7z is installed";
  for (const char* name : kExampleNames) {
    const std::string file = Get(name).file.string();
    if (olefile) {
      // olefile is told to raise on defects from DEFECT_INCORRECT upward instead of tolerating
      // them. Reading each listed stream to its end also follows its sector chain, which opening
      // the file alone would not do.
      const std::string cmd =
          "/usr/bin/python3 -c 'import sys, olefile; o = olefile.OleFileIO(sys.argv[1], "
          "raise_defects=olefile.DEFECT_INCORRECT); [o.openstream(e).read() for e in o.listdir()]' "
          "'" +
          file + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << "olefile refuses " << file;
    }
    if (sevenZip) {
      const std::string cmd = "7z t '" + file + "' >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << "7z refuses " << file;
    }
  }
  // The skip comes after the loop, so the installed tool has already checked the files. A failure
  // recorded there still makes the test fail; the skip only shows that half of the checks did not
  // run.
  if (!olefile || !sevenZip) GTEST_SKIP() << "only one of python3-olefile and 7z is installed";
}

// Every channel of every run holds, at every step, the value the simulation computed:
// the independent variable, numbers, integers, enumerations, characters, the
// elements of arrays and the first field of records.
TEST_F(RecordedExamples, SamplesAreTheSimulatedValues) {
  for (const char* name : kExampleNames) {
    SCOPED_TRACE(name);
    const Example& e = Get(name);
    ASSERT_EQ(e.error, "");
    ASSERT_EQ(e.tasks.size(), 1u);
    const FileTask& task = e.tasks[0];
    // Equal counts make the run index valid for both the file and the simulation. A mismatch has
    // to stop the test here.
    ASSERT_EQ(task.runs.size(), e.simulated.size());
    CKVBase* db = OpenVorandelDataBaseRO(e.file.c_str());
    ASSERT_NE(db, nullptr);
    for (std::size_t r = 0; r < task.runs.size(); ++r) {
      const FileRun& run = task.runs[r];
      const RecordedRun& sim = e.simulated[r];
      const std::size_t steps = sim.xs.size();
      EXPECT_EQ(task.name, sim.info.taskName);  // the examples' titles fit the table names
      EXPECT_EQ(task.type, sim.info.taskType);
      EXPECT_EQ(run.number, sim.info.runNumber);
      EXPECT_EQ(run.analysisType, static_cast<int32_t>(sim.info.analysis) + 1);
      // One channel more than there are quantities: the independent variable takes channel 0, and
      // quantity q is found at q + 1 below.
      ASSERT_EQ(run.channels.size(), sim.quantities.size() + 1);
      EXPECT_EQ(run.channels[0].entries, static_cast<int32_t>(steps));
      // Compared exactly: the file stores the full doubles, so a tolerance would only hide a
      // conversion on the way.
      EXPECT_EQ(Typed<double>(Samples(*db, run.channels[0], 8, steps)), sim.xs);
      for (std::size_t q = 0; q < sim.quantities.size(); ++q) {
        const QuantityInfo& info = sim.quantities[q];
        const FileChannel& c = run.channels[q + 1];
        SCOPED_TRACE(info.name);
        EXPECT_EQ(c.name, info.name);
        // The simulation keeps its values by point and then by quantity. This picks out the column
        // of one quantity, so that want[k] is its value at step k.
        std::vector<Value> want;
        for (const auto& point : sim.values) want.push_back(point[q]);
        switch (info.kind) {
          case QuantityKind::Real: {
            ASSERT_EQ(c.type, 1);
            const auto got = Typed<double>(Samples(*db, c, 8, steps));
            ASSERT_EQ(got.size(), steps);
            for (std::size_t k = 0; k < steps; ++k) EXPECT_EQ(got[k], want[k].number.real()) << k;
            break;
          }
          case QuantityKind::Complex: {
            // No size check is needed in this case, because ComplexSamples returns as many values
            // as it was asked for.
            ASSERT_EQ(c.type, 2);
            const auto got = ComplexSamples(*db, c, steps);
            for (std::size_t k = 0; k < steps; ++k) EXPECT_EQ(got[k], want[k].number) << k;
            break;
          }
          case QuantityKind::Integer:
          case QuantityKind::Enumeration: {
            // Both kinds are stored as 4-byte integers and differ in the type code. The list of
            // meanings must match the quantity's table for both, value by value and in the same
            // order.
            ASSERT_EQ(c.type, info.kind == QuantityKind::Integer ? 6 : 5);
            EXPECT_EQ(c.meanings, info.enumTable);
            const auto got = Typed<int32_t>(Samples(*db, c, 4, steps));
            ASSERT_EQ(got.size(), steps);
            for (std::size_t k = 0; k < steps; ++k) EXPECT_EQ(got[k], want[k].integer) << k;
            break;
          }
          case QuantityKind::Character: {
            ASSERT_EQ(c.type, 7);
            const auto got = Samples(*db, c, 1, steps);
            ASSERT_EQ(got.size(), steps);
            for (std::size_t k = 0; k < steps; ++k)
              EXPECT_EQ(static_cast<char>(got[k]), want[k].character) << k;
            break;
          }
          case QuantityKind::Array: {
            ASSERT_EQ(c.type, 4);
            const std::size_t n = info.members.size();
            // One sample of an array holds its n reals side by side, so element i of step k lies
            // at k * n + i. With n = 3, element 1 of step 2 is at index 7.
            ASSERT_EQ(c.valueSize, static_cast<int32_t>(8 * n));
            const auto got = Typed<double>(Samples(*db, c, 8 * n, steps));
            ASSERT_EQ(got.size(), n * steps);
            for (std::size_t k = 0; k < steps; ++k)
              for (std::size_t i = 0; i < n; ++i)
                EXPECT_EQ(got[k * n + i], want[k].members[i].number.real()) << k;
            break;
          }
          case QuantityKind::Record: {
            // The component keeps one real value of a record: its first field.
            ASSERT_EQ(c.type, 8);
            ASSERT_EQ(c.valueSize, 8);
            const auto got = Typed<double>(Samples(*db, c, 8, steps));
            ASSERT_EQ(got.size(), steps);
            for (std::size_t k = 0; k < steps; ++k)
              EXPECT_EQ(got[k], want[k].members.at(0).number.real()) << k;
            break;
          }
        }
      }
    }
    CloseVorandelDataBase(db);
  }
}

// The recorded values against what the circuits are known to do.
TEST_F(RecordedExamples, FilesHoldTheKnownSolutions) {
  // The lambdas below share this handle. Opening the next example closes the previous one, so at
  // most one file is open at a time, and the last is closed at the end of the test.
  CKVBase* db = nullptr;
  // Returns a copy. For a missing name it reports a failure and returns an empty channel, which
  // lets the lambda keep a plain return type.
  auto channel = [](const FileRun& run, const std::string& name) {
    for (const FileChannel& c : run.channels)
      if (c.name == name) return c;
    ADD_FAILURE() << "no channel " << name;
    return FileChannel{};
  };
  // The returned run belongs to the suite's data and not to the open file, so it remains valid
  // after the file is closed. The file has to stay open for reading samples.
  auto open = [&](const char* name) -> const FileRun& {
    if (db) CloseVorandelDataBase(db);
    db = OpenVorandelDataBaseRO(Get(name).file.c_str());
    EXPECT_NE(db, nullptr);
    return Get(name).tasks.at(0).runs.at(0);
  };
  {
    SCOPED_TRACE("RC step: 1 - exp(-t / 1 ms) within the integration error");
    const FileRun& run = open("rc_step");
    // The independent variable has one entry per step, so its entry count is the number of steps
    // for the other channels too, even for those that store fewer entries.
    const std::size_t n = static_cast<std::size_t>(run.channels.at(0).entries);
    const auto t = Typed<double>(Samples(*db, channel(run, "t"), 8, n));
    const auto v = Typed<double>(Samples(*db, channel(run, "v(out)"), 8, n));
    ASSERT_EQ(v.size(), t.size());
    // The last point is at 5 ms, five time constants. Without this check a recording cut short
    // would still match the curve.
    ASSERT_NEAR(t.back(), 5e-3, 1e-12);
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(v[k], 1 - std::exp(-t[k] / 1e-3), 1e-4) << t[k];
  }
  {
    SCOPED_TRACE("RC low-pass: -3 dB and -45 degrees at its 1 kHz corner");
    const FileRun& run = open("rc_lowpass_ac");
    const std::size_t n = static_cast<std::size_t>(run.channels.at(0).entries);
    const auto f = Typed<double>(Samples(*db, channel(run, "f"), 8, n));
    const auto v = ComplexSamples(*db, channel(run, "v(out)"), n);
    // The value n, one past the last index, stands for "not found". The assertion after the loop
    // stops the test before it could be used as an index.
    std::size_t corner = n;
    for (std::size_t k = 0; k < n; ++k)
      if (std::abs(f[k] - 1000) < 1e-6) corner = k;
    ASSERT_LT(corner, n);
    EXPECT_NEAR(20 * std::log10(std::abs(v[corner])), -3.0103, 2e-3);
    EXPECT_NEAR(std::arg(v[corner]) * 180 / std::numbers::pi, -45, 0.01);
  }
  {
    SCOPED_TRACE("diode behind 100 ohm");
    const FileRun& run = open("diode_dc");
    const std::size_t n = static_cast<std::size_t>(run.channels.at(0).entries);
    // The independent variable of a DC sweep is recorded as "t" as well; here it holds the swept
    // supply voltage.
    const auto x = Typed<double>(Samples(*db, channel(run, "t"), 8, n));
    const auto vk = Typed<double>(Samples(*db, channel(run, "v(k)"), 8, n));
    ASSERT_EQ(x.size(), 201u);
    for (std::size_t k = 0; k < n; ++k)
      EXPECT_NEAR(vk[k], test::DiodeVoltage(x[k], 100, 1e-14, 1), 1e-7) << x[k];
  }
  if (db) CloseVorandelDataBase(db);
}

// Each Monte Carlo run carries its element values as experiment parameters, once
// although the task was recorded twice, and ends at its divider's value.
TEST_F(RecordedExamples, MonteCarloRunsCarryTheirParameters) {
  const Example& e = Get("rc_divider_mc");
  ASSERT_EQ(e.tasks.size(), 1u);
  const FileTask& task = e.tasks[0];
  EXPECT_EQ(task.type, kTaskMonteCarlo);
  ASSERT_EQ(task.runs.size(), 10u);
  CKVBase* db = OpenVorandelDataBaseRO(e.file.c_str());
  ASSERT_NE(db, nullptr);
  for (std::size_t r = 0; r < task.runs.size(); ++r) {
    const FileRun& run = task.runs[r];
    EXPECT_EQ(run.number, static_cast<int32_t>(r + 1));
    // Names, values and order must all match. A parameter stored twice by the second recording
    // would make the lists differ here, before the map below merges equal names.
    EXPECT_EQ(run.parameters, e.simulated[r].info.parameters);
    std::map<std::string, double> p(run.parameters.begin(), run.parameters.end());
    ASSERT_EQ(p.size(), 3u);
    // 10 kohm is the nominal value of r1. Without variation the divider check below would hold
    // just as well, so this line is what shows that the tolerance took effect.
    EXPECT_NE(p["r1"], 10e3);  // varied
    const std::size_t n = static_cast<std::size_t>(run.channels.at(0).entries);
    // Channel 1 is the first quantity of the model, here the divider's output; channel 0 is the
    // time.
    const auto v = Typed<double>(Samples(*db, run.channels.at(1), 8, n));
    ASSERT_FALSE(v.empty());
    // The divider is fed with 10 V: equal resistors would give 5 V, and each run is held to the
    // value that its own parameters predict.
    EXPECT_NEAR(v.back(), 10 * p["r2"] / (p["r1"] + p["r2"]), 1e-3);
  }
  CloseVorandelDataBase(db);
}

// Recorded on change: the slowly changing quantities store far fewer entries than
// there are steps, while the time channel has one per step.
TEST_F(RecordedExamples, ChangeOnlyStoresFewerEntriesThanSteps) {
  const Example& e = Get("logic_kinds");
  ASSERT_EQ(e.tasks.size(), 1u);
  const FileRun& run = e.tasks[0].runs.at(0);
  const int32_t steps = static_cast<int32_t>(e.simulated.at(0).xs.size());
  EXPECT_EQ(run.channels.at(0).entries, steps);
  // More than one entry shows that changes were stored at all; fewer than a tenth of the steps
  // shows that unchanged values were left out. With 3001 steps the integer division gives 300, so
  // 299 entries are the most allowed.
  for (const char* slow : {"crossings", "level", "zone"}) {
    bool found = false;
    for (const FileChannel& c : run.channels) {
      if (c.name != slow) continue;
      found = true;
      EXPECT_GT(c.entries, 1) << slow;
      EXPECT_LT(c.entries, steps / 10) << slow;
    }
    // Without this flag a missing channel would pass unnoticed, since the loop would skip both
    // comparisons.
    EXPECT_TRUE(found) << slow;
  }
}

// A recording that cannot start, or a run that fails before its first point, leaves
// no results file behind and says why.
TEST(RecordSink, FailuresLeaveNoFile) {
  const fs::path dir = ScratchDir("fail");
  const std::string rcStep = (kExamples / "rc_step.kvm").string();
  const std::string singular =
      (fs::path(KOVARD_SOURCE_DIR) / "tests/sim/fixtures/singular.kvm").string();
  // The cases fail at different stages: the solver on a singular circuit, the check of the file
  // name, the loading of the library, and the start of a recording in a folder that does not
  // exist.
  const struct {
    std::string model, out, library, error;  // error empty: the solver throws
  } cases[] = {
      {singular, (dir / "singular.kvb").string(), ComponentLibraryPath(), ""},
      {rcStep, (dir / "rc_step.db").string(), ComponentLibraryPath(), "must end in .kvb"},
      {rcStep, (dir / "rc_step.kvb").string(), "/nonexistent/libnone.so",
       "cannot load the recording component"},
      {rcStep, (dir / "missing" / "rc_step.kvb").string(), ComponentLibraryPath(), "did not start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    RecordSink sink(c.out, c.library);
    // The start value is the wrong one on purpose: if the simulation throws where a sink error was
    // expected, the check for false fails as well.
    bool finished = true;
    bool threw = false;
    try {
      finished = Simulate(LoadModel(c.model), sink);
    } catch (const std::exception&) {
      threw = true;
    }
    // An exception is expected exactly in the case without an error text. The other failures must
    // come back as a false result with the reason in the sink.
    EXPECT_EQ(threw, c.error.empty());
    if (!c.error.empty()) {
      EXPECT_FALSE(finished);
      EXPECT_NE(sink.Error().find(c.error), std::string::npos) << sink.Error();
    }
    // The sink still exists at this point, so the file has to be gone by the time Simulate ends.
    // Cleaning up in the sink's destructor would be too late for this check.
    EXPECT_FALSE(fs::exists(c.out));
  }
}

// Records the model text into out as the task title; the sink's error ("" when the
// recording finished).
std::string RecordText(const std::string& text, const std::string& out, const std::string& title) {
  // The sink is local, so it is destroyed before the caller opens the file.
  RecordSink sink(out, ComponentLibraryPath());
  SimulateOptions options;
  options.taskName = title;
  const bool finished = Simulate(test::FromText(text), sink, options);
  // The result of Simulate and the sink's error must agree, which allows callers to take an empty
  // string as proof that the recording finished.
  EXPECT_EQ(finished, sink.Error().empty()) << sink.Error();
  return sink.Error();
}

// Everything is copied out before the file is closed, so the result can outlive it. When the file
// does not open, the list is empty and the callers' checks on its size fail.
std::vector<FileTask> TasksOf(const std::string& path) {
  CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
  EXPECT_NE(db, nullptr) << path;
  if (!db) return {};
  std::vector<FileTask> tasks = ReadTasks(*db);
  CloseVorandelDataBase(db);
  return tasks;
}

// Turns text in the file's code page into UTF-8 by way of UTF-16, so that names read from the file
// can be compared with the UTF-8 names of a model.
std::string Utf8(const std::string& fileText) { return storage::Utf16ToUtf8(AnsiToBstr(fileText)); }

// Names of the model are UTF-8; the file holds them in its code page, one byte a
// character, and a name with a character the code page lacks is refused before
// anything is recorded.
TEST(RecordSink, NamesGoIntoTheFileInItsCodePage) {
  const fs::path dir = ScratchDir("names");
  // The literal is split after the escape because a hex escape takes all hex digits that follow:
  // written in one piece, the "1" would become part of it. The titles and state names below are
  // split before "e" and "ch" for the same reason.
  const std::string circuit =
      "V vin in 0 1\nR r\xC3\xBC"
      "1 in out 1k tol=5%\nR r2 out 0 1k\n.tran 1m 2m\n";
  const struct {
    const char* label;
    std::string title, extra;        // extra: lines after the circuit
    // Empty for the cases that are refused, since no file is left to read names from.
    std::vector<std::string> names;  // task, then the channels (UTF-8)
    std::string parameter;           // of run 1, when the task is Monte Carlo
    const char* error;
  } cases[] = {
      {"Latin letters and signs",
       "Gr\xC3\xB6\xC3\x9F"
       "e \xE2\x82\xAC",
       ".probe v out name=U\xC2\xB5\n.probe state out 0.1 0.2 names=tief,mittel,h\xC3\xB6"
       "ch\n",
       {"Gr\xC3\xB6\xC3\x9F"
        "e \xE2\x82\xAC",
        "t", "U\xC2\xB5", "state(out)"},
       "",
       nullptr},
      {"parameter names of a Monte Carlo task",
       "mc",
       ".mc 2 7\n.probe v out\n",
       {"mc", "t", "v(out)"},
       "r\xC3\xBC"
       "1",
       nullptr},
      {"a task name beyond the code page",
       "\xE6\x97\xA5\xE6\x9C\xAC",
       ".probe v out\n",
       {},
       "",
       "the task name \"\xE6\x97\xA5\xE6\x9C\xAC\" holds \"\xE6\x97\xA5\""},
      {"a quantity name beyond it",
       "ok",
       ".probe v out name=\xCE\xA9\n",
       {},
       "",
       "the quantity \"\xCE\xA9\" holds \"\xCE\xA9\""},
      {"a state name beyond it",
       "ok",
       ".probe state out 0.1 0.2 names=a,b,\xE2\x86\x92\n",
       {},
       "",
       "the state name \"\xE2\x86\x92\" holds"},
      {"an emoji (two UTF-16 units)",
       "ok",
       ".probe v out name=x\xF0\x9F\x98\x80\n",
       {},
       "",
       "holds \"\xF0\x9F\x98\x80\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = (dir / ("names" + std::to_string(n++) + ".kvb")).string();
    const std::string error = RecordText(circuit + c.extra, out, c.title);
    if (c.error) {
      // The message has to name the offending character and the code page, so that a user can tell
      // what to change. The emoji case checks that a character made of two UTF-16 units is
      // reported whole.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_NE(error.find(text::AnsiCodePageName()), std::string::npos) << error;
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_EQ(error, "");
    const std::vector<FileTask> tasks = TasksOf(out);
    ASSERT_EQ(tasks.size(), 1u);
    // The task name goes first and the channels follow in file order, which matches the layout of
    // the expected list. The title of the first case has 7 characters and must take 7 bytes in the
    // file, although its UTF-8 form has 11.
    std::vector<std::string> names = {Utf8(tasks[0].name)};
    // Every byte of a code page name is one character: no UTF-8 in the file.
    EXPECT_EQ(tasks[0].name.size(), storage::Utf8ToUtf16(c.names[0]).size());
    const FileRun& run = tasks[0].runs.at(0);
    for (const FileChannel& ch : run.channels) names.push_back(Utf8(ch.name));
    EXPECT_EQ(names, c.names);
    if (!c.parameter.empty()) {
      ASSERT_FALSE(run.parameters.empty());
      EXPECT_EQ(Utf8(run.parameters[0].first), c.parameter);
    }
  }
}

// A task of several runs recorded again replaces the runs of the earlier recording,
// however many it had; other tasks of the file stay.
TEST(RecordSink, ARecordingOfATaskReplacesItsEarlierRuns) {
  const fs::path dir = ScratchDir("rerun");
  const std::string circuit =
      "V vin in 0 1\nR r1 in out 1k tol=5%\nR r2 out 0 1k\n.tran 1m 2m\n.probe v out\n";
  // Run counts of successive recordings into one file: fewer runs than before, the same number,
  // more, and a sequence that shrinks and then grows again.
  const std::vector<std::vector<int32_t>> cases = {{5, 2}, {3, 3}, {2, 4}, {4, 1, 3}};
  int n = 0;
  for (const auto& counts : cases) {
    const std::string out = (dir / ("rerun" + std::to_string(n++) + ".kvb")).string();
    // Recorded without .mc, so this task has a single run. It comes first in the file and must
    // survive all later recordings of "mc" unchanged.
    ASSERT_EQ(RecordText(circuit, out, "other"), "");
    for (int32_t runs : counts) {
      SCOPED_TRACE(std::to_string(runs) + " runs after " + std::to_string(counts.front()));
      ASSERT_EQ(RecordText(circuit + ".mc " + std::to_string(runs) + " 1\n", out, "mc"), "");
      const std::vector<FileTask> tasks = TasksOf(out);
      ASSERT_EQ(tasks.size(), 2u);
      EXPECT_EQ(tasks[0].name, "other");
      EXPECT_EQ(tasks[0].runs.size(), 1u);
      std::vector<int32_t> numbers;
      for (const FileRun& r : tasks[1].runs) {
        numbers.push_back(r.number);
        // Only r1 has a tolerance, so a run carries one parameter. A second one would mean that
        // the new recording was added to an old parameter table instead of replacing it.
        EXPECT_EQ(r.parameters.size(), 1u) << r.number;
      }
      // The run numbers must be 1 to runs without gaps or repeats. For counts 5 and then 2, a file
      // that still lists runs 3 to 5 fails here.
      std::vector<int32_t> want(static_cast<std::size_t>(runs));
      for (int32_t i = 0; i < runs; ++i) want[static_cast<std::size_t>(i)] = i + 1;
      EXPECT_EQ(numbers, want);
      // No parameter table of an earlier run is left either.
      CKVBase* db = OpenVorandelDataBaseRO(out.c_str());
      ASSERT_NE(db, nullptr);
      std::string table;
      // This is the name that the parameter table of run runs + 1 would have, the first one that a
      // longer earlier recording could leave behind. After 5 and then 2 runs it is the table of
      // run 3, and it must not open.
      GenerateExpDataTableName(table, CKVBStreamExp::GetTaskTypeName(kTaskMonteCarlo), "mc",
                               runs + 1);
      EXPECT_EQ(db->OpenStreamExpData(table.c_str(), 0), nullptr) << table;
      CloseVorandelDataBase(db);
    }
  }
}

// The component records the independent variable first, as "t" (over time and in DC
// sweeps) or "f" (over frequency): a quantity of that name is refused.
TEST(RecordSink, AQuantityNamedLikeTheBaseChannelIsRefused) {
  const fs::path dir = ScratchDir("base");
  // The source has both a DC and an AC value, so the same circuit works for the time, DC and
  // frequency analyses of the cases.
  const std::string circuit = "V vin in 0 1 ac=1\nR r1 in out 1k\nC c1 out 0 1u\n";
  // The refusal depends on the analysis: "t" is taken over time and in DC sweeps but free over
  // frequency, and "f" is the other way round. The last two cases make sure that the free name is
  // accepted.
  const struct {
    std::string lines;
    const char* error;  // nullptr: recorded
  } cases[] = {
      {".tran 1m 2m\n.probe v out name=t\n", "the quantity \"t\" has the name of the time channel"},
      {".dc vin 0 1 0.5\n.probe v out name=t\n",
       "the quantity \"t\" has the name of the time channel"},
      {".ac dec 2 1 100\n.probe v out name=f\n",
       "the quantity \"f\" has the name of the frequency channel"},
      {".tran 1m 2m\n.probe v out name=f\n", nullptr},
      {".ac dec 2 1 100\n.probe v out name=t\n", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string out = (dir / ("base" + std::to_string(n++) + ".kvb")).string();
    const std::string error = RecordText(circuit + c.lines, out, "base");
    if (c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // The clash must be found before recording begins, so no file may exist, not even an empty
      // one.
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_EQ(error, "");
    }
  }
}

TEST(RecordedTaskName, FitsTheLongestTableName) {
  // The room for the task name depends on the digits of the run and channel counts. Going from 10
  // to 10000 runs costs three characters, so the 18 that are left become 15 and the name is cut to
  // "RC divider Mont". Slashes, colons, exclamation marks and control characters turn into
  // underscores.
  const struct {
    const char* name;
    int32_t type, runs;
    std::size_t channels;
    const char* want;
  } cases[] = {
      {"RC step response", 1, 1, 4, "RC step response"},
      // "MoCa_<task>_10_TR_2" leaves 18 characters; the blank at the cut goes too.
      {"RC divider Monte Carlo", 4, 10, 2, "RC divider Monte C"},
      {"RC divider Monte Carlo", 4, 10000, 2, "RC divider Mont"},
      {"a/b\\c:d!e\tf", 1, 1, 2, "a_b_c_d_e_f"},
      // Code page text: one byte a character, also at the cut.
      {"123456789012345678\xE9xyz", 1, 1, 2, "123456789012345678\xE9"},
  };
  for (const auto& c : cases) {
    const std::string got = RecordedTaskName(c.name, c.type, c.runs, c.channels);
    EXPECT_EQ(got, c.want) << c.name;
    // Builds the longest table name that the task can need, from its highest run and channel
    // numbers. Names in a compound file are limited to 31 characters plus a terminator, so a task
    // name that passes here fits all of its tables.
    const std::string longest = std::string(CKVBStreamExp::GetTaskTypeName(c.type)) + "_" + got +
                                "_" + std::to_string(c.runs) + "_TR_" + std::to_string(c.channels);
    EXPECT_LE(longest.size(), 31u) << longest;
  }
}

}  // namespace
}  // namespace kovard::sim

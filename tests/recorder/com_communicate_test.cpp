/*
 * Drives the recorder step by step and compares what reaches the results file with samples worked
 * out by hand. A typical test makes probes, attaches them, sets the parameters, starts the
 * recording and then sets the probed variables before each step. Data set 0 holds the x values and
 * the data sets from 1 on hold the quantities in the order of attachment; a sample's step counts
 * recorded steps from 1, not calculated ones. The tests cover which steps are kept, when buffered
 * samples reach the file, and what a full disk or a change of the models does to a running
 * recording.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kovard/com_database.h"
#include "kovard/storage.h"
#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "recorder/recorder_fixture.h"

namespace kovard::rectest {
namespace {

using ::testing::ElementsAreArray;

class ComCommunicateTest : public RecorderTest {
 protected:
  // The recorded values of data set 0 (the independent variable).
  std::vector<double> RecordedX() const {
    std::vector<double> xs;
    for (const Sample& s : Samples(0)) xs.push_back(s.value);
    return xs;
  }
};

// Computes each value as i * step instead of adding up, so no rounding error builds up: Range(9,
// 0.125) ends at exactly 1.
std::vector<double> Range(int n, double step = 1.0) {
  std::vector<double> xs;
  for (int i = 0; i < n; ++i) xs.push_back(i * step);
  return xs;
}

// Each case runs one setting of Reduce: 0 keeps every step, 1 thins by step number, 2 thins by
// distance in x, and 3 keeps every x but stores a quantity only when it changes. In all of them
// the first step and the step at Xmax are recorded.
TEST_F(ComCommunicateTest, ReductionModesRecordTheirSteps) {
  struct Case {
    const char* what;
    int32_t reduce;
    // StepNo 2.5 keeps the same steps as 3: the count since the last recorded step first reaches
    // 2.5 at 3 and then starts again, which gives 0, 3, 6, 9; x = 10 follows because it is Xmax.
    // StepWidth has to be exceeded, not just met: with 0.25 and a spacing of 0.125, x = 0.25 is
    // passed over and 0.375 is recorded.
    double stepNo, stepWidth, relChange;
    std::vector<double> xs;  // the last one is Xmax
    std::function<double(double)> value;
    std::vector<double> recordedX;  // data set 0
    // RelChange is a percentage of the last stored value: with 10, going from 2.0 to 2.15 is 7.5%
    // and is left out, while 2.25 is 12.5% and is stored. In change-only mode the step numbers
    // have gaps, as they refer to the entries of data set 0, which holds every x.
    std::vector<Sample> recorded;   // the quantity
  } cases[] = {
      {"every step",
       0,
       0,
       0,
       0,
       Range(4),
       [](double x) { return 10 * x; },
       {0, 1, 2, 3},
       {{1, 0}, {2, 10}, {3, 20}, {4, 30}}},
      {"every third step",
       1,
       3,
       0,
       0,
       Range(11),
       [](double x) { return 10 * x; },
       {0, 3, 6, 9, 10},
       {{1, 0}, {2, 30}, {3, 60}, {4, 90}, {5, 100}}},
      {"every 2.5th step",
       1,
       2.5,
       0,
       0,
       Range(11),
       [](double x) { return 10 * x; },
       {0, 3, 6, 9, 10},
       {{1, 0}, {2, 30}, {3, 60}, {4, 90}, {5, 100}}},
      {"minimum width",
       2,
       0,
       0.25,
       0,
       Range(9, 0.125),
       [](double x) { return 10 * x; },
       {0, 0.375, 0.75, 1},
       {{1, 0}, {2, 3.75}, {3, 7.5}, {4, 10}}},
      {"change-only, constant",
       3,
       0,
       0,
       0,
       Range(5),
       [](double) { return 5.0; },
       {0, 1, 2, 3, 4},
       {{1, 5}, {5, 5}}},
      {"change-only, one change",
       3,
       0,
       0,
       0,
       Range(5),
       [](double x) { return x < 2 ? 1.0 : 2.0; },
       {0, 1, 2, 3, 4},
       {{1, 1}, {3, 2}, {5, 2}}},
      {"relative change of 10%",
       3,
       0,
       0,
       10,
       Range(4),
       [](double x) { return x == 0   ? 2.0
                             : x == 1 ? 2.15
                                      : 2.25; },
       {0, 1, 2, 3},
       {{1, 2.0}, {3, 2.25}, {4, 2.25}}},
      {"relative change below zero",
       3,
       0,
       0,
       10,
       Range(4),
       [](double) { return -1.0; },
       {0, 1, 2, 3},
       {{1, -1}, {2, -1}, {3, -1}, {4, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one file name and one list of models. Without the removal a case would open
    // the file of the case before it, and without the clearing the old probes would be attached
    // again and shift the data set numbers.
    std::filesystem::remove(Path("model.kvb"));
    m_models.clear();
    CVar* v = RealProbe("v");
    AttachProbes();
    Param("Reduce", c.reduce);
    Param("StepNo", c.stepNo);
    Param("StepWidth", c.stepWidth);
    Param("RelChange", c.relChange);
    // Xmax is the last x of the case, so the recording ends with its last step and the samples are
    // in the file when they are read below.
    Param("Xmax", c.xs.back());
    Start();
    Run(c.xs, [&](double x) { v->SetVal(c.value(x)); });
    EXPECT_THAT(RecordedX(), ElementsAreArray(c.recordedX));
    EXPECT_THAT(Samples(1), ElementsAreArray(c.recorded));
  }
}

// A complex quantity is stored whole as soon as one of its parts changes enough. At step 2 the
// real part moves by 5%, below the limit of 10%, so nothing is stored; at step 3 the imaginary
// part moves from 1 to 1.2, by 20%, and both parts are stored, the real one as 1.05. Step 5 is
// stored as the end.
TEST_F(ComCommunicateTest, ComplexChangesCountPerPart) {
  m_kernel.ExchCtrl().SetAnalysisKind(kAnalysisFrequency);
  CVar* v = RealProbe("v");
  AttachProbes();
  Param("Reduce", 3);
  Param("RelChange", 10);
  Param("Xmax", 4);
  Start();
  const double parts[][2] = {{1, 1}, {1.05, 1}, {1.05, 1.2}, {1.05, 1.2}, {1.05, 1.2}};
  Run(Range(5), [&](double x) {
    // The x values are 0 to 4, so x serves as the index into the five rows.
    const auto& p = parts[static_cast<int>(x)];
    v->SetVal(p[0], p[1]);
  });
  EXPECT_THAT(Samples(1, kKVBTypeComplex),
              ElementsAreArray(std::vector<Sample>{{1, 1, 1}, {3, 1.05, 1.2}, {5, 1.05, 1.2}}));
}

// No x hits Xmax exactly: 1.75 is still inside the window, so the first x beyond it, 2.5, is
// recorded as the end, and 3 is ignored. The steps before Xmin are not counted, so x = 1 becomes
// step 1.
TEST_F(ComCommunicateTest, WindowFromOneToTwo) {
  CVar* v = RealProbe("v");
  AttachProbes();
  Param("Xmin", 1);
  Param("Xmax", 2);
  Start();
  Run({0, 0.5, 1, 1.5, 1.75, 2.5, 3}, [&](double x) { v->SetVal(10 * x); });
  EXPECT_THAT(RecordedX(), ElementsAreArray({1.0, 1.5, 1.75, 2.5}));
  EXPECT_THAT(Samples(1),
              ElementsAreArray(std::vector<Sample>{{1, 10}, {2, 15}, {3, 17.5}, {4, 25}}));
}

// In a sweep each step is in the file as soon as it is recorded. Over time the samples wait in the
// buffers until x reaches Xmax, here at the third step, when all three appear together.
TEST_F(ComCommunicateTest, SweepFlushesEveryStep) {
  const struct {
    int32_t kind;
    std::vector<size_t> inFile;  // samples in the file after each step
  } cases[] = {{kAnalysisSweep, {1, 2, 3}}, {kAnalysisTime, {0, 0, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::filesystem::remove(Path("model.kvb"));
    m_models.clear();
    m_kernel.ExchCtrl().SetAnalysisKind(c.kind);
    RealProbe("v");
    AttachProbes();
    Param("Xmax", 2);
    Start();
    for (size_t i = 0; i < c.inFile.size(); ++i) {
      m_com.COMCommunicate(static_cast<double>(i));
      EXPECT_EQ(Samples(1).size(), c.inFile[i]) << i;
    }
    // Reaching Xmax marks the recording as finished before the component is closed.
    EXPECT_EQ(m_com.m_pFreeData->m_bFinished, 1);
    m_com.COMClose();
  }
}

// Runs a complete simulation through the kernel, which prepares, initialises and steps the
// recorder itself, with one quantity of each value type. The same models are recorded once over
// time and once over frequency, where real quantities are stored as complex values.
TEST_F(ComCommunicateTest, WholeSimulationThroughTheKernel) {
  const struct {
    int32_t kind;
    int32_t realType;
  } cases[] = {{kAnalysisTime, kKVBTypeReal}, {kAnalysisFrequency, kKVBTypeComplex}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::filesystem::remove(Path("model.kvb"));
    m_kernel.ExchCtrl().SetAnalysisKind(c.kind);
    CVar* real = m_kernel.AddVariable(CVar::Real("u", 0.0, "V"));
    CVar* integer = m_kernel.AddVariable(CVar::Integer("n"));
    CVar* text = m_kernel.AddVariable(CVar::Char("c"));
    std::vector<std::unique_ptr<CVar>> elements;
    for (int i = 0; i < 3; ++i) elements.push_back(CVar::Real("e" + std::to_string(i)));
    CVar* vector = m_kernel.AddVariable(CVar::Vector("vec", std::move(elements)));
    CVar* state = m_kernel.AddVariable(CVar::Enum("s", {{0, "off"}, {1, "on"}}));
    // The order of this list fixes the data set numbers used below: 1 real, 2 integer, 3 text, 4
    // vector, 5 state.
    Attach({m_kernel.AddProbe("pu", real), m_kernel.AddProbe("pn", integer),
            m_kernel.AddProbe("pc", text), m_kernel.AddProbe("pv", vector),
            m_kernel.AddProbe("ps", state)});
    Param("Xmax", 0);  // the simulation end
    const std::vector<double> xs = Range(200, 0.05);
    // With Xmax at 0 the recorder takes the simulation end instead, so this value decides where
    // the recording stops.
    m_kernel.ExchCtrl().SetxEnd(xs.back());

    std::vector<Sample> expectReal, expectInteger, expectChar, expectState;
    int32_t step = 0;
    int32_t arrayValueSize = 0;
    const int result = m_kernel.Simulate(m_com, xs, [&](double x) {
      // This test does not call Start, so the file name and the table names that Samples relies on
      // are taken from the component here. The first step is the earliest point in the callback
      // where initialisation has filled them.
      if (step == 0) {
        m_strFile = m_com.m_strFileName;
        m_tables.clear();
        for (CKVBStreamDataSet* d : m_com.m_aDataSets) m_tables.push_back(d->GetStreamName());
      }
      ++step;
      // The size of a vector sample is read while the recording runs, because it is needed after
      // the simulation to open the array data set.
      arrayValueSize = m_com.m_aDataSets[4]->GetChannelValSize();
      const double re = 1.0 - std::exp(-x);
      const double im = c.kind == kAnalysisFrequency ? -x : 0.0;
      real->SetVal(re, im);
      integer->SetVal(3 * step);
      text->SetValText(step % 2 ? "odd" : "even");
      for (int i = 0; i < 3; ++i) vector->GetElement(i)->SetVal(x * i);
      state->SetVal(step % 3 == 0 ? 1 : 0);
      expectState.push_back({step, step % 3 == 0 ? 1.0 : 0.0});
      expectReal.push_back({step, re, im});
      expectInteger.push_back({step, 3.0 * step});
      // A text is recorded as its first character only, so "odd" is expected as the code of 'o'
      // and "even" as that of 'e'.
      expectChar.push_back({step, static_cast<double>(step % 2 ? 'o' : 'e')});
    });
    ASSERT_EQ(result, 1);
    ASSERT_EQ(m_tables.size(), 6u);
    EXPECT_EQ(m_strFile, Path("model.kvb"));
    EXPECT_EQ(Samples(0).size(), xs.size());
    if (c.kind == kAnalysisFrequency) {
      EXPECT_THAT(Samples(1, kKVBTypeComplex), ElementsAreArray(expectReal));
    } else {
      EXPECT_THAT(Samples(1), ElementsAreArray(expectReal));
    }
    EXPECT_THAT(Samples(2, kKVBTypeInteger), ElementsAreArray(expectInteger));
    EXPECT_THAT(Samples(3, kKVBTypeChar), ElementsAreArray(expectChar));
    EXPECT_THAT(Samples(5, kKVBTypeEnum), ElementsAreArray(expectState));
    CKVBase* db = OpenVorandelDataBaseRO(m_strFile.c_str());
    CKVBStreamDataSet* array =
        db->OpenStreamDataSet(m_tables[4].c_str(), kKVBTypeArray, arrayValueSize, 0);
    ASSERT_NE(array, nullptr);
    // Each sample holds the three elements, as complex values over frequency.
    const size_t parts = c.kind == kAnalysisFrequency ? 2 : 1;
    // Three doubles take 24 bytes over time; over frequency each element has two parts, which
    // makes 48.
    ASSERT_EQ(arrayValueSize, static_cast<int32_t>(3 * parts * sizeof(double)));
    std::vector<double> expectArray, readArray;
    // The expected values are laid out flat in the order of the file: step by step, element by
    // element, with a zero imaginary part after each value over frequency.
    for (double x : xs) {
      for (int i = 0; i < 3; ++i) {
        expectArray.push_back(x * i);
        if (parts == 2) expectArray.push_back(0.0);
      }
    }
    array->SeekToBegin();
    int32_t entries = 0;
    // Each Load moves on to the next entry, and the IDs have to run from 1 without a gap.
    while (array->Load()) {
      EXPECT_EQ(array->GetID(), ++entries);
      ASSERT_NE(array->GetChannelVal(), nullptr);
      std::vector<double> values(3 * parts);
      std::memcpy(values.data(), array->GetChannelVal(), values.size() * sizeof(double));
      readArray.insert(readArray.end(), values.begin(), values.end());
    }
    EXPECT_EQ(readArray, expectArray);
    CloseVorandelDataBase(db);
    EXPECT_EQ(m_reports.size(), 0u);

    bool tools = false;
    EXPECT_EQ(coretest::OutsideToolsVerdict(m_strFile, &tools), "");
    if (!tools) GTEST_SKIP() << "python3-olefile or 7z missing";
  }
}

// Steps read the kernel's models as they are at each step: changes between steps
// (new connections, parameters, a new recording) are followed.
TEST_F(ComCommunicateTest, StepsFollowTheModelsAsTheyChange) {
  CVar* c = m_kernel.AddVariable(CVar::Real("c"));
  struct Case {
    const char* what;
    // The change runs inside the callback, after the variables are set and before the step is
    // recorded, so it already holds for x = 2. Connecting a to c there makes its third sample 30 +
    // 2 = 32 instead of 12.
    std::function<void()> change;  // before the step at x = 2
    std::vector<Sample> a, b;      // data sets 1 and 2
  } cases[] = {
      {"a connected anew",
       [&] { m_models[0]->GetNode_nc(0)->Connect(c); },
       {{1, 10}, {2, 11}, {3, 32}, {4, 33}},
       {{1, 20}, {2, 21}, {3, 22}, {4, 23}}},
      {"a disconnected: its own value",
       [&] {
         CNode_nc* node = m_models[0]->GetNode_nc(0);
         node->Connect(nullptr);
         node->SetVal(7);
       },
       {{1, 10}, {2, 11}, {3, 7}, {4, 7}},
       {{1, 20}, {2, 21}, {3, 22}, {4, 23}}},
      {"Xmax lowered",
       [&] { Param("Xmax", 2); },
       {{1, 10}, {2, 11}, {3, 12}},
       {{1, 20}, {2, 21}, {3, 22}}},
      // A second initialisation reuses the memory of the data-set list.
      {"initialised again",
       [&] {
         // The second initialisation starts a new recording whose steps count from 1 again. The
         // table names are collected anew so that Samples reads this recording, which holds only x
         // = 2 and x = 3.
         ASSERT_EQ(m_com.COMInit(), 1);
         m_tables.clear();
         for (CKVBStreamDataSet* d : m_com.m_aDataSets) m_tables.push_back(d->GetStreamName());
       },
       {{1, 12}, {2, 13}},
       {{1, 22}, {2, 23}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove(Path("model.kvb"));
    m_models.clear();
    CVar* a = RealProbe("a");
    CVar* b = RealProbe("b");
    AttachProbes();
    Param("Xmax", 3);
    Start();
    Run(Range(4), [&](double x) {
      a->SetVal(10 + x);
      b->SetVal(20 + x);
      c->SetVal(30 + x);
      if (x == 2) k.change();
    });
    EXPECT_THAT(Samples(1), ElementsAreArray(k.a));
    EXPECT_THAT(Samples(2), ElementsAreArray(k.b));
  }
}

// Change-only recording starts every channel at the first recorded step, whatever
// the independent variable is there: each channel reads back whole, its value
// known from step 1 on, also for quantities that never change.
TEST_F(ComCommunicateTest, ChangeOnlyStartsEveryChannelAtTheFirstRecordedStep) {
  // Each case starts at an x other than 0 or skips steps before Xmin. In the last one 0 and 1 lie
  // outside the window, so x = 2.5 is recorded step 1 and the channels have to start there.
  struct Case {
    const char* what;
    int32_t kind;
    double xmin, relChange;
    std::vector<double> xs;  // the last one is Xmax
  } cases[] = {
      {"AC sweep from 10 Hz", kAnalysisFrequency, 0, 0, {10, 100, 1000, 10000}},
      {"AC sweep, relative change", kAnalysisFrequency, 0, 5, {10, 100, 1000, 10000}},
      {"DC sweep from -2", kAnalysisSweep, 0, 0, {-2, -1, 0, 1, 2}},
      {"DC sweep from 0.5, relative change", kAnalysisSweep, 0, 5, {0.5, 1, 1.5}},
      {"transient from 1e-6", kAnalysisTime, 0, 0, {1e-6, 2e-6, 3e-6}},
      {"window from Xmin = 2", kAnalysisTime, 2, 0, {0, 1, 2, 3, 4}},
      {"window from Xmin = 2, relative change", kAnalysisTime, 2, 5, {0, 1, 2.5, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(Path("model.kvb"));
    m_models.clear();
    m_kernel.ExchCtrl().SetAnalysisKind(c.kind);
    // Quantities that stay at the values a data set starts from.
    RealProbe("zero");
    CVar* rising = RealProbe("rising");
    m_models.push_back(Probe("count", CVar::Integer("count")));
    AttachProbes();
    Param("Reduce", 3);
    Param("RelChange", c.relChange);
    Param("Xmin", c.xmin);
    Param("Xmax", c.xs.back());
    Start();
    Run(c.xs, [&](double x) { rising->SetVal(x); });
    // Data set 0 holds every recorded x even in change-only mode, so its size is the number of
    // steps each channel has to cover.
    const size_t steps = Samples(0).size();
    ASSERT_GT(steps, 0u);
    CKVBase* db = OpenVorandelDataBaseRO(m_strFile.c_str());
    ASSERT_NE(db, nullptr);
    const int32_t types[] = {
        kKVBTypeReal, c.kind == kAnalysisFrequency ? kKVBTypeComplex : kKVBTypeReal,
        c.kind == kAnalysisFrequency ? kKVBTypeComplex : kKVBTypeReal, kKVBTypeInteger};
    for (size_t k = 1; k < m_tables.size(); ++k) {
      SCOPED_TRACE(m_tables[k]);
      const std::vector<Sample> got = Samples(k, types[k]);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front().step, 1);
      CKVBStreamDataSet* set = db->OpenStreamDataSet(m_tables[k].c_str(), types[k], 0, 0);
      ASSERT_NE(set, nullptr);
      // The block read fills one value per step although a channel that never changes has far
      // fewer samples. It has to carry each stored value forward, which works only if there is a
      // value for step 1.
      std::vector<double> re(steps), im(steps);
      std::vector<int32_t> ints(steps);
      const int read =
          types[k] == kKVBTypeComplex
              ? db->ReadDataSetBlock_Cplx(re.data(), im.data(), set, static_cast<uint32_t>(steps))
          : types[k] == kKVBTypeInteger
              ? db->ReadDataSetBlock(ints.data(), set, 0, static_cast<uint32_t>(steps))
              : db->ReadDataSetBlock(re.data(), set, 0, static_cast<uint32_t>(steps));
      EXPECT_EQ(read, 1);
    }
    CloseVorandelDataBase(db);
  }
}

// No to the full-disk question stops the recording: the step that met the full disk
// and every later one are refused, the close writes nothing more, and the file holds
// what the flushes before committed, each data set a whole prefix of the steps. A
// simulation given up at its first flush leaves no table of it behind.
TEST_F(ComCommunicateTest, NoAtAFullDiskStopsTheRecording) {
  // Puts a fault layer over the real file system for the storage code, so a full disk can be
  // switched on and off while the files stay on disk for checking.
  fs::FaultVfs faults(fs::PosixVfs());
  coretest::ScopedStorageVfs storage(&faults);
  // A data set flushes the database once it holds more than 102400 bytes.
  const int32_t perFlush = static_cast<int32_t>(CKVBStreamDataSet::kMaxPendingRealBytes / 12) + 1;
  // At 12 bytes a sample, 8533 samples take 102396 bytes and 8534 take 102408, so perFlush is
  // 8534. The flush comes when the next step, 8535, is stored, which is the last step of the
  // fourth case.
  const int32_t total = 3 * perFlush;
  struct Case {
    const char* what;
    int32_t fullFrom;  // the step from which the disk is full
    int32_t steps;     // the last one is at Xmax
    bool anyInFile;
  } cases[] = {
      {"the first flush", 1, total, false},
      {"a later flush", perFlush + 2, total, true},
      {"the flush at the end", total, total, true},
      // The first data set's flush gives everything up; the step's later samples
      // are not flushed at the end either.
      {"a store's flush in the last step", 1, perFlush + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(Path("model.kvb"));
    m_models.clear();
    CVar* a = RealProbe("a");
    CVar* b = RealProbe("b");
    AttachProbes();
    Param("Xmax", c.steps - 1);
    Start();
    int questions = 0;
    // Answers every report with 0, which is the No to the full-disk question. Questions are only
    // counted; other reports are collected, as none is expected.
    ScopedKernovaReportHandler no([&](const KernovaReportInfo& r) {
      if (r.nType == kReportQuestion) {
        ++questions;
      } else {
        m_reports.push_back(r);
      }
      return 0;
    });
    m_reports.clear();
    int32_t stoppedAt = 0;
    for (int32_t step = 1; step <= c.steps; ++step) {
      if (step == c.fullFrom) faults.SetByteBudget(0);
      const double x = step - 1;
      a->SetVal(10 + x);
      b->SetVal(20 + x);
      const int result = m_com.COMCommunicate(x);
      // The disk may be full long before a flush notices it, so the first refused step is looked
      // for instead of being assumed. After it no step may be accepted again.
      if (stoppedAt == 0 && result == 0) stoppedAt = step;
      if (stoppedAt != 0) {
        EXPECT_EQ(result, 0) << step;
      }
    }
    EXPECT_EQ(questions, 1);
    EXPECT_GE(stoppedAt, c.fullFrom);
    EXPECT_EQ(m_com.COMClose(), 0);
    EXPECT_TRUE(m_reports.empty());
    faults.ClearByteBudget();

    const auto contents = coretest::Contents(m_strFile);
    size_t dataSets = 0;
    for (const auto& [name, bytes] : contents) {
      // The name "DataSet/" itself has 8 characters and stands for the container; only longer
      // names are data sets inside it.
      if (name.rfind("DataSet/", 0) == 0 && name.size() > 8) ++dataSets;
    }
    if (!c.anyInFile) {
      EXPECT_EQ(dataSets, 0u);
      continue;
    }
    EXPECT_EQ(dataSets, m_tables.size());
    for (size_t k = 0; k < m_tables.size(); ++k) {
      const std::vector<Sample> got = Samples(k);
      ASSERT_GE(got.size(), static_cast<size_t>(c.fullFrom > 1 ? perFlush - 1 : 0)) << k;
      // The step that was refused must not be in the file, so there are fewer samples than its
      // number. The lower bound is what the first flush had committed.
      ASSERT_LT(got.size(), static_cast<size_t>(stoppedAt)) << k;
      for (size_t j = 0; j < got.size(); ++j) {
        const double x = static_cast<double>(j);
        ASSERT_EQ(got[j], (Sample{static_cast<int32_t>(j + 1), k == 0   ? x
                                                               : k == 1 ? 10 + x
                                                                        : 20 + x}))
            << k;
      }
    }
  }
}

// A flush in the middle of a step may ask the user through the kernel; what the
// kernel changes meanwhile holds for the rest of that step.
TEST_F(ComCommunicateTest, AQuestionInTheMiddleOfAStepMayChangeTheModels) {
  fs::MemVfs mem;
  fs::FaultVfs faults(mem);
  coretest::ScopedStorageVfs storage(&faults);
  CVar* a = RealProbe("a");
  CVar* b = RealProbe("b");
  CVar* c = m_kernel.AddVariable(CVar::Real("c"));
  AttachProbes();
  Param("Xmax", 1e9);
  Start();
  int questions = 0;
  // The first question connects the probe of b to c and then repairs the disk; the answer 1 lets
  // the flush go on. Data set 2 is sampled after the question, so it already reads c in the same
  // step.
  ScopedKernovaReportHandler ask([&](const KernovaReportInfo& r) {
    if (r.nType != kReportQuestion) return 0;
    if (++questions == 1) m_models[1]->GetNode_nc(0)->Connect(c);
    faults.Heal();
    return 1;
  });
  // Data set 0 flushes first once a data set holds more than 102400 bytes: that
  // flush fails, and the next data set's flush finds the disk full.
  const int32_t flushStep = static_cast<int32_t>(CKVBStreamDataSet::kMaxPendingRealBytes / 12) + 2;
  std::vector<Sample> expectB;
  for (int32_t step = 1; step <= flushStep + 1; ++step) {
    const double x = step - 1;
    if (step == flushStep) {
      faults.SetByteBudget(0);
      faults.FailNth(fs::FaultOp::Write, 1);
    }
    a->SetVal(10 + x);
    b->SetVal(20 + x);
    c->SetVal(30 + x);
    EXPECT_EQ(m_com.COMCommunicate(x), 1);
    // The expected value switches at the flush step itself: at step 8535, x is 8534 and the sample
    // of b is 8564 instead of 8554.
    expectB.push_back({step, step < flushStep ? 20 + x : 30 + x});
  }
  m_com.COMClose();
  EXPECT_EQ(questions, 1);
  EXPECT_THAT(Samples(2), ElementsAreArray(expectB));
}

// With many quantities the pending samples pass 20 MiB before any data set passes
// its own limit: the first due buffer check flushes them.
TEST_F(ComCommunicateTest, TheBufferCheckFlushesBeyond20MiB) {
  // With 250 quantities at 12 bytes each, 20 MiB divided by 3000 gives an interval of 6990 steps.
  // By then a single data set holds about 84 kB, still below its own limit of 102400 bytes, so
  // only the common check can cause the flush.
  constexpr int kQuantities = 250;
  for (int i = 0; i < kQuantities; ++i) RealProbe("q" + std::to_string(i));
  AttachProbes();
  Param("Xmax", 1e9);
  Start();
  const int32_t interval = m_com.m_nCheckInterval;
  ASSERT_EQ(interval, CCom_Database::kBufferCheckBytes / (12 * kQuantities));
  for (int32_t step = 1; step <= interval; ++step) m_com.COMCommunicate(step);
  EXPECT_EQ(Samples(1).size(), 0u);
  // (interval + 1) steps of 251 data sets hold more than 20 MiB.
  m_com.COMCommunicate(interval + 1.0);
  EXPECT_EQ(Samples(1).size(), static_cast<size_t>(interval) + 1);
  // A check that flushes also restarts the countdown.
  EXPECT_EQ(m_com.m_nStepsToCheck, interval);
}

}  // namespace
}  // namespace kovard::rectest

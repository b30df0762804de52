// Runs handed to the recording hook: run descriptions, Monte Carlo runs, the
// derived quantities and stopping.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/sim_test_util.h"

namespace kovard::sim {
namespace {

using test::CollectSink;
using test::FromText;
using test::RunModel;

// One RC circuit runs under four analyses in turn, and the description passed to BeginRun must
// agree with the points that Step then delivers. The circuit carries both sources a sweep can
// name, v1 and i1, and an ac value, so one netlist fits all the cases.
TEST(Simulate, DescribesEachAnalysisToTheHook) {
  struct Case {
    const char* analysis;
    AnalysisKind kind;
    const char* xName;
    const char* xUnit;
    // Both end points count: 0.3 ms steps to 1 ms give 0, 0.3, 0.6, 0.9 and 1 ms, so 5 points, and
    // 10 per decade over six decades gives 10 * 6 + 1 = 61.
    std::size_t points;
    double xStart, xEnd;
  };
  const Case cases[] = {
      {".tran 0.3m 1m", AnalysisKind::Transient, "t", "s", 5, 0.0,
       1e-3},  // the last step is cut at STOP
      {".dc i1 1m 0 -0.25m", AnalysisKind::DcSweep, "i1", "A", 5, 1e-3, 0.0},
      {".dc v1 0 1 0.1", AnalysisKind::DcSweep, "v1", "V", 11, 0.0, 1.0},
      {".ac dec 10 1 1meg", AnalysisKind::AcSweep, "f", "Hz", 61, 1.0, 1e6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.analysis);
    const auto runs = RunModel(
        std::string("V v1 a 0 1 ac=1\nR r1 a b 1k\nI i1 b 0 0\nC c1 b 0 1u\n") + c.analysis + "\n");
    ASSERT_EQ(runs.size(), 1u);
    // The sink nulls info.quantities when it copies the description, so quantities must be read
    // from the RecordedRun itself.
    const RunInfo& info = runs[0].info;
    EXPECT_EQ(info.analysis, c.kind);
    EXPECT_EQ(info.taskType, kTaskSingle);
    EXPECT_EQ(info.runNumber, 0);
    EXPECT_TRUE(info.parameters.empty());
    EXPECT_EQ(info.xName, c.xName);
    EXPECT_EQ(info.xUnit, c.xUnit);
    EXPECT_EQ(info.pointCount, c.points);
    EXPECT_EQ(runs[0].xs.size(), c.points);
    EXPECT_NEAR(info.xStart, c.xStart, 1e-12);
    EXPECT_NEAR(info.xEnd, c.xEnd, 1e-6);
    EXPECT_NEAR(runs[0].xs.back(), c.xEnd, 1e-6);
    // The smallest step is a magnitude: it stays positive for the i1 sweep, which runs downwards
    // by 0.25 mA.
    EXPECT_GT(info.xStepMin, 0.0);
  }
}

TEST(Simulate, MonteCarloRunsCarryTheirParameters) {
  const std::string text =
      "V v1 in 0 10\nR r1 in out 10k tol=5%\nR r2 out 0 10k tol=20%\nR r3 out 0 1meg\n.dc v1 10 10 "
      "1\n.mc 6 99\n.probe v out\n";
  // The sweep from 10 to 10 has a single point, so values[0][0] below is v(out) of that run.
  const auto runs = RunModel(text);
  ASSERT_EQ(runs.size(), 6u);
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const RunInfo& info = runs[k].info;
    SCOPED_TRACE(k);
    EXPECT_EQ(info.taskType, kTaskMonteCarlo);
    // Monte Carlo runs are numbered from 1, while a single run has number 0.
    EXPECT_EQ(info.runNumber, static_cast<int32_t>(k + 1));
    EXPECT_EQ(info.runCount, 6);
    ASSERT_EQ(info.parameters.size(), 2u);  // r3 has no tolerance
    EXPECT_EQ(info.parameters[0].first, "r1");
    EXPECT_EQ(info.parameters[1].first, "r2");
    const double r1 = info.parameters[0].second, r2 = info.parameters[1].second;
    // A tolerance bounds the deviation from the nominal value: 5% of 10k is 500 ohms, 20% is 2000.
    EXPECT_LE(std::abs(r1 - 10e3), 500.0);
    EXPECT_LE(std::abs(r2 - 10e3), 2000.0);
    // The run was solved with exactly these values.
    const double r2r3 = r2 * 1e6 / (r2 + 1e6);
    // At nominal values r2 parallel to r3 is 9901 ohms and the output 4.975 V; the drawn values
    // shift it far more than 1e-7, so a run solved with other values would fail.
    EXPECT_NEAR(runs[k].values[0][0].number.real(), 10 * r2r3 / (r1 + r2r3), 1e-7);
    if (k > 0) {
      EXPECT_NE(r1, runs[k - 1].info.parameters[0].second);
    }
  }
  // The same seed gives the same runs; another seed other ones.
  const auto again = RunModel(text);
  EXPECT_EQ(again[3].info.parameters, runs[3].info.parameters);
  // Cutting at .mc also drops the .probe line, which is why it is appended again after the new
  // seed.
  const auto other = RunModel(text.substr(0, text.find(".mc")) + ".mc 6 100\n.probe v out\n");
  EXPECT_NE(other[3].info.parameters, runs[3].info.parameters);
}

TEST(Simulate, DerivedQuantitiesFollowTheNodeVoltage) {
  // A pulse train on node a (high for 0.05 ms < t <= 0.47 ms of each millisecond)
  // and half of it on node b.
  const auto runs = RunModel(
      "V v1 a 0 pulse=0,1,0.05m,0,0,0.42m,1m\nR r1 a b 1k\nR r2 b 0 1k\n.tran 0.1m 3m\n"
      ".probe v a\n.probe count a 0.5\n.probe logic a 0.5\n.probe state b 0.2 0.4 "
      "names=off,half,full\n"
      ".probe vector vs a b\n.probe record rec b r2\n");
  const auto& run = runs.at(0);
  // The fixed indices below follow the order of the .probe lines: v, count, logic, state, vector,
  // record.
  ASSERT_EQ(run.quantities.size(), 6u);
  EXPECT_EQ(run.quantities[3].enumTable,
            (std::vector<std::pair<int32_t, std::string>>{{0, "off"}, {1, "half"}, {2, "full"}}));
  int32_t crossings = 0;
  for (std::size_t k = 0; k < run.xs.size(); ++k) {
    SCOPED_TRACE(run.xs[k]);
    const auto& v = run.values[k];
    const double va = v[0].number.real();
    // Rising and falling edges both count, and the first point has no predecessor to compare with.
    if (k > 0 && (va >= 0.5) != (run.values[k - 1][0].number.real() >= 0.5)) ++crossings;
    EXPECT_EQ(v[1].kind, QuantityKind::Integer);
    EXPECT_EQ(v[1].integer, crossings);
    EXPECT_EQ(v[2].kind, QuantityKind::Character);
    EXPECT_EQ(v[2].character, va >= 0.5 ? 'H' : 'L');
    EXPECT_EQ(v[3].kind, QuantityKind::Enumeration);
    // Node b is at 0 or 0.5 V, below both thresholds or above both, so state 1 (half) does not
    // occur here.
    EXPECT_EQ(v[3].integer, va / 2 < 0.2 ? 0 : 2);
    ASSERT_EQ(v[4].members.size(), 2u);
    EXPECT_DOUBLE_EQ(v[4].members[0].number.real(), va);
    // The 1e-12 S from node b to ground pulls it down by about 0.5 V * 500 ohms * 1e-12 S =
    // 2.5e-10 V, within the tolerance.
    EXPECT_NEAR(v[4].members[1].number.real(), va / 2, 1e-9);
    ASSERT_EQ(v[5].members.size(), 2u);
    EXPECT_NEAR(v[5].members[0].number.real(), va / 2, 1e-9);
    EXPECT_NEAR(v[5].members[1].number.real(), va / 2 / 1e3, 1e-12);
  }
  // Three periods with two edges each. Without this check a flat waveform would also pass the
  // loop, since crossings is derived from the recorded voltage.
  EXPECT_EQ(crossings, 6);
}

TEST(Simulate, AcQuantitiesAreComplex) {
  const auto runs = RunModel(
      "V v1 a 0 0 ac=1\nR r1 a b 1k\nC c1 b 0 1u\n.ac lin 2 100 200\n"
      ".probe v b\n.probe i c1\n.probe count b 0.5\n.probe vector vs a b\n.probe record rec b "
      "c1\n");
  const auto& q = runs.at(0).quantities;
  // One entry per .probe line in the same order; the loop indexes this table up to q.size(), so a
  // new probe needs an entry here. A count stays an integer even in an AC sweep.
  const QuantityKind expected[] = {QuantityKind::Complex, QuantityKind::Complex,
                                   QuantityKind::Integer, QuantityKind::Array,
                                   QuantityKind::Record};
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_EQ(q[i].kind, expected[i]) << q[i].name;
  EXPECT_EQ(q[3].members.at(1).kind, QuantityKind::Complex);
  EXPECT_EQ(q[4].members.at(1).kind, QuantityKind::Complex);
  EXPECT_EQ(q[4].members[1].unit, "A");
  // The second sweep point, 200 Hz.
  const auto& v = runs[0].values.at(1);
  // Both are the current of c1, so they must be equal to the last bit. With w R C = 1.257 its
  // imaginary part is about 0.49 mA, which shows that the phase survives in a record member.
  EXPECT_EQ(v[4].members[1].number, v[1].number);
  EXPECT_NE(v[4].members[1].number.imag(), 0.0);
}

// Left alone, this model would give three runs of about a thousand points. The third Step call
// stores its point and then returns false, which must end the current run without EndRun, keep the
// remaining runs from starting and make Simulate return false.
TEST(Simulate, TheHookCanStopTheSimulation) {
  const Model model = FromText("V v1 a 0 1\nR r1 a 0 1k tol=1%\n.tran 1u 1m\n.mc 3 1\n");
  CollectSink sink;
  sink.stopAfter = 3;
  EXPECT_FALSE(Simulate(model, sink));
  ASSERT_EQ(sink.runs.size(), 1u);
  EXPECT_EQ(sink.runs[0].xs.size(), 3u);
  EXPECT_EQ(sink.ended, 0);
}

}  // namespace
}  // namespace kovard::sim

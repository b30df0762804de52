// The bundled example models: each parses and runs, and gives the solution it is
// known to have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <numbers>
#include <set>

#include "sim/sim_test_util.h"

namespace kovard::sim {
namespace {

using test::CollectSink;
using test::RecordedRun;

const std::filesystem::path kExamples =
    std::filesystem::path(KOVARD_SOURCE_DIR) / "tools/sim/examples";

// Both lookups use at(), so a point or quantity index out of range throws and fails the test,
// where plain indexing would read past the end. The imaginary part is dropped, which suits the
// transient and DC runs.
double Real(const RecordedRun& run, std::size_t point, const std::string& quantity) {
  return run.values.at(point).at(run.Quantity(quantity)).number.real();
}

void CheckRcStep(const std::vector<RecordedRun>& runs) {
  const auto& run = runs.at(0);
  EXPECT_EQ(run.info.analysis, AnalysisKind::Transient);
  for (std::size_t k = 0; k < run.xs.size(); ++k)
    EXPECT_NEAR(Real(run, k, "v(out)"), 1 - std::exp(-run.xs[k] / 1e-3), 1e-4) << run.xs[k];
}

void CheckDiode(const std::vector<RecordedRun>& runs) {
  const auto& run = runs.at(0);
  EXPECT_EQ(run.info.analysis, AnalysisKind::DcSweep);
  for (std::size_t k = 0; k < run.xs.size(); ++k) {
    // The series resistor is 100 ohm, so the current expected below is the voltage left across it
    // divided by 100. The 1e-7 V allowed for the voltage corresponds to the 1e-9 A allowed for the
    // current.
    const double vd = test::DiodeVoltage(run.xs[k], 100, 1e-14, 1);
    EXPECT_NEAR(Real(run, k, "v(k)"), vd, 1e-7) << run.xs[k];
    EXPECT_NEAR(Real(run, k, "i(d1)"), (run.xs[k] - vd) / 100, 1e-9) << run.xs[k];
  }
}

void CheckLowPass(const std::vector<RecordedRun>& runs) {
  const auto& run = runs.at(0);
  EXPECT_EQ(run.info.analysis, AnalysisKind::AcSweep);
  // The sweep frequencies are doubles, so the 1 kHz point is found within 1e-6 Hz instead of by
  // exact equality.
  const auto corner = std::find_if(run.xs.begin(), run.xs.end(),
                                   [](double f) { return std::abs(f - 1000) < 1e-6; });
  ASSERT_NE(corner, run.xs.end());
  const auto v =
      run.values[static_cast<std::size_t>(corner - run.xs.begin())][run.Quantity("v(out)")].number;
  // At the corner v = 0.5 - 0.5j: its magnitude 0.7071 is -3.0103 dB and its angle is -45 degrees.
  // The current below follows as (0.5 + 0.5j) / 1 kohm, hence 0.7071 mA at +45 degrees.
  EXPECT_NEAR(20 * std::log10(std::abs(v)), -3.0103, 2e-3);
  EXPECT_NEAR(std::arg(v) * 180 / std::numbers::pi, -45, 0.01);
  // The capacitor takes the current that the resistor passes: (1 - v) / R.
  const auto i =
      run.values[static_cast<std::size_t>(corner - run.xs.begin())][run.Quantity("i(c1)")].number;
  EXPECT_NEAR(std::abs(i), 1 / std::sqrt(2.0) * 1e-3, 1e-6);
  EXPECT_NEAR(std::arg(i) * 180 / std::numbers::pi, 45, 0.01);
}

void CheckMonteCarlo(const std::vector<RecordedRun>& runs) {
  ASSERT_GE(runs.size(), 3u);
  for (const auto& run : runs) {
    EXPECT_EQ(run.info.taskType, kTaskMonteCarlo);
    // A map merges equal names, so the size check also proves that the three parameter names
    // differ. The copy is not const because operator[] is used on it below.
    std::map<std::string, double> p(run.info.parameters.begin(), run.info.parameters.end());
    ASSERT_EQ(p.size(), 3u);
    // After ten time constants the output sits at the divider's value.
    EXPECT_NEAR(Real(run, run.xs.size() - 1, "v(out)"), 10 * p["r2"] / (p["r1"] + p["r2"]), 1e-3);
  }
}

void CheckKinds(const std::vector<RecordedRun>& runs) {
  const auto& run = runs.at(0);
  EXPECT_TRUE(run.info.changeOnly);
  std::set<QuantityKind> kinds;
  for (const auto& q : run.quantities) kinds.insert(q.kind);
  EXPECT_EQ(kinds, (std::set<QuantityKind>{QuantityKind::Real, QuantityKind::Integer,
                                           QuantityKind::Character, QuantityKind::Enumeration,
                                           QuantityKind::Array, QuantityKind::Record}));
  // A 1 kHz sine over 3 ms crosses its middle six times.
  EXPECT_EQ(run.values.back()[run.Quantity("crossings")].integer, 6);
}

void CheckStepSweep(const std::vector<RecordedRun>& runs) {
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& run : runs) {
    EXPECT_EQ(run.info.taskType, kTaskMultiple);
    ASSERT_EQ(run.info.parameters.size(), 1u);
    // The stepped value times 1e-6 is the time constant in seconds: 1000 gives tau = 1 ms.
    const double tau = run.info.parameters[0].second * 1e-6;
    for (std::size_t i = 0; i < run.xs.size(); i += 25)
      EXPECT_NEAR(Real(run, i, "v(out)"), 1 - std::exp(-run.xs[i] / tau), 5e-4);
  }
}

TEST(Examples, EachRunsAndGivesItsKnownSolution) {
  // The checks are keyed by file name and hold both ways: a model without an entry here fails at
  // the lookup, and an entry whose model is gone leaves the count of seen files too low.
  const std::map<std::string, std::function<void(const std::vector<RecordedRun>&)>> checks = {
      {"rc_step.kvm", CheckRcStep},        {"diode_dc.kvm", CheckDiode},
      {"rc_lowpass_ac.kvm", CheckLowPass}, {"rc_divider_mc.kvm", CheckMonteCarlo},
      {"logic_kinds.kvm", CheckKinds},     {"rc_step_sweep.kvm", CheckStepSweep},
  };
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kExamples)) {
    if (entry.path().extension() != ".kvm") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    CollectSink sink;
    // The nested assertion covers both ways to fail, an exception and a simulation that returns
    // false; either one ends the whole test.
    ASSERT_NO_THROW(ASSERT_TRUE(Simulate(LoadModel(entry.path().string()), sink)));
    ASSERT_FALSE(sink.runs.empty());
    for (const auto& run : sink.runs) {
      // The shape of the data is checked before the model's own check runs, since that check reads
      // points and quantities by index.
      EXPECT_EQ(run.xs.size(), run.info.pointCount);
      for (const auto& point : run.values) {
        ASSERT_EQ(point.size(), run.quantities.size());
        for (std::size_t q = 0; q < point.size(); ++q)
          EXPECT_EQ(point[q].kind, run.quantities[q].kind);
      }
    }
    const auto check = checks.find(name);
    ASSERT_NE(check, checks.end()) << "an example without a known solution";
    check->second(sink.runs);
    ++seen;
  }
  EXPECT_EQ(seen, checks.size());
}

}  // namespace
}  // namespace kovard::sim

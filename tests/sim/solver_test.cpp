// The circuit solver against solutions known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "sim/sim_test_util.h"
#include "tools/sim/circuit.h"
#include "tools/sim/lu.h"

namespace kovard::sim {
namespace {

using test::DiodeVoltage;
using test::RunModel;

TEST(LuSolve, PivotsAndDetectsSingularMatrices) {
  // A zero on the diagonal needs a row exchange.
  DenseMatrix<double> a(3);
  const double rows[3][3] = {{0, 2, 1}, {1, 1, 1}, {2, 1, 0}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a(r, c) = rows[r][c];
  std::vector<double> b = {1, 3, 1};  // x = (1, -1, 3)
  ASSERT_EQ(LuSolve(a, b), LuStatus::kSolved);
  EXPECT_NEAR(b[0], 1, 1e-12);
  EXPECT_NEAR(b[1], -1, 1e-12);
  EXPECT_NEAR(b[2], 3, 1e-12);

  using C = std::complex<double>;
  DenseMatrix<C> z(2);
  z(0, 0) = C(0, 0);
  z(0, 1) = C(0, 1);
  z(1, 0) = C(2, 0);
  z(1, 1) = C(1, 1);
  std::vector<C> zb = {C(1, 1), C(6, 0)};  // x = (2, 1 - j)
  ASSERT_EQ(LuSolve(z, zb), LuStatus::kSolved);
  EXPECT_NEAR(std::abs(zb[0] - C(2, 0)), 0, 1e-12);
  EXPECT_NEAR(std::abs(zb[1] - C(1, -1)), 0, 1e-12);

  DenseMatrix<double> s(2);
  s(0, 0) = 1;
  s(0, 1) = 2;
  s(1, 0) = 2;
  s(1, 1) = 4;
  std::vector<double> sb = {1, 2};
  EXPECT_EQ(LuSolve(s, sb), LuStatus::kSingular);
  DenseMatrix<double> big(1);
  big(0, 0) = 1e-300;
  std::vector<double> bigB = {1e300};
  EXPECT_EQ(LuSolve(big, bigB), LuStatus::kNotFinite);
}

TEST(Solver, ResistiveNetworksMatchOhmsLaw) {
  struct Case {
    const char* name;
    const char* model;
    const char* sweep;
    double vOut, iProbe;
  };
  const Case cases[] = {
      {"divider", "V v1 in 0 10\nR r1 in out 3k\nR r2 out 0 1k\n", "10 10 1", 2.5, -2.5e-3},
      // The source current flows in at + through the source: a source that drives a load carries a
      // negative current.
      {"current source into parallel resistors", "I v1 0 out 2m\nR r1 out 0 1k\nR r2 out 0 1k\n",
       "2m 2m 1", 1.0, 2e-3},
      {"ground named gnd", "V v1 in gnd 6\nR r1 in out 1k\nR r2 out gnd 2k\n", "6 6 1", 4.0, -2e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runs =
        RunModel(std::string(c.model) + ".dc v1 " + c.sweep + "\n.probe v out\n.probe i v1\n");
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].values.size(), 1u);
    // Every node has 1e-12 S to ground: exact to about 1e-9 relative.
    EXPECT_NEAR(runs[0].values[0][0].number.real(), c.vOut, std::abs(c.vOut) * 1e-8);
    EXPECT_NEAR(runs[0].values[0][1].number.real(), c.iProbe, std::abs(c.iProbe) * 1e-8);
  }
}

TEST(Solver, DiodeOperatingPointSolvesTheShockleyEquation) {
  struct Case {
    double v, r, is, n;
  };
  // Forward, weakly forward with a large emission coefficient, reverse, and a hard
  // start far up the exponential that needs the junction limiting.
  const Case cases[] = {
      {5, 1e3, 1e-14, 1}, {0.3, 10, 1e-9, 2}, {-5, 1e3, 1e-14, 1}, {100, 1, 1e-14, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    char text[256];
    std::snprintf(
        text, sizeof text,
        "V vs a 0 %.17g\nR r1 a k %.17g\nD d1 k 0 is=%.17g n=%.17g\n.dc vs %.17g %.17g 1\n"
        ".probe v k\n.probe i d1\n",
        c.v, c.r, c.is, c.n, c.v, c.v);
    const auto runs = RunModel(text);
    const double vd = DiodeVoltage(c.v, c.r, c.is, c.n);
    const auto& point = runs.at(0).values.at(0);
    EXPECT_NEAR(point[0].number.real(), vd, 1e-7);
    EXPECT_NEAR(point[1].number.real(), (c.v - vd) / c.r, 1e-7 / c.r + 1e-15);
  }
}

TEST(Solver, RcStepResponseFollowsTheExponential) {
  struct Case {
    const char* method;
    double tolerance;
  };
  // Backward Euler is first order; the trapezoidal rule second order after its
  // first (backward Euler) step.
  const Case cases[] = {{"trap", 1e-4}, {"euler", 2e-3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto runs =
        RunModel(std::string("V vin in 0 pulse=0,1,0,0,0,1\nR r1 in out 1k\nC c1 out 0 1u\n"
                             ".tran 10u 5m method=") +
                 c.method + "\n.probe v out\n.probe i c1\n");
    const auto& run = runs.at(0);
    ASSERT_EQ(run.xs.size(), 501u);
    EXPECT_DOUBLE_EQ(run.xs.back(), 5e-3);
    double worst = 0;
    for (std::size_t k = 0; k < run.xs.size(); ++k) {
      const double t = run.xs[k];
      worst = std::max(worst, std::abs(run.values[k][0].number.real() - (1 - std::exp(-t / 1e-3))));
      if (k > 0) {
        EXPECT_NEAR(run.values[k][1].number.real(), 1e-3 * std::exp(-t / 1e-3),
                    1e-3 * c.tolerance * 5);
      }
    }
    EXPECT_LT(worst, c.tolerance);
  }
}

TEST(Solver, RcLowPassIsDown3dBAndMinus45DegreesAtTheCorner) {
  const double r = 1e3, cap = 1e-7, fc = 1 / (2 * std::numbers::pi * r * cap);
  char text[256];
  std::snprintf(text, sizeof text,
                "V vin in 0 0 ac=2,30\nR r1 in out 1k\nC c1 out 0 100n\n.ac lin 1 %.17g %.17g\n"
                ".probe v out\n.probe i c1\n",
                fc, fc);
  const auto runs = RunModel(text);
  const auto& run = runs.at(0);
  ASSERT_EQ(run.quantities[0].kind, QuantityKind::Complex);
  const std::complex<double> h =
      run.values.at(0)[0].number / std::polar(2.0, 30 * std::numbers::pi / 180);
  EXPECT_NEAR(20 * std::log10(std::abs(h)), -3.0103, 1e-3);
  EXPECT_NEAR(std::arg(h) * 180 / std::numbers::pi, -45, 1e-6);
  // The capacitor current is j w C v.
  const std::complex<double> jwc(0, 2 * std::numbers::pi * fc * cap);
  EXPECT_NEAR(std::abs(run.values[0][1].number - jwc * run.values[0][0].number), 0, 1e-12);
}

TEST(Solver, RlStepAndSeriesRlcResonance) {
  // RL: i = V / R (1 - exp(-t R / L)), tau = L / R = 1 ms.
  const auto rl = RunModel(
      "V vin in 0 pulse=0,1,0,0,0,1\nR r1 in a 1k\nL l1 a 0 1\n.tran 10u 5m\n.probe i l1\n");
  for (std::size_t i = 0; i < rl.at(0).xs.size(); i += 25)
    EXPECT_NEAR(rl[0].values[i][0].number.real(), 1e-3 * (1 - std::exp(-rl[0].xs[i] / 1e-3)), 1e-6);
  // Series RLC from a subcircuit: at f0 = 1 / (2 pi sqrt(L C)) the voltage across R is
  // the source's, in phase; an octave away it falls to |R / (R + j(wL - 1/(wC)))|.
  const double l = 10e-3, c = 100e-9, r = 50, f0 = 1 / (2 * std::numbers::pi * std::sqrt(l * c));
  char text[512];
  std::snprintf(text, sizeof text,
                ".subckt lc a b L=1m C=1u\nL l a m {L}\nC c m b {C}\n.ends\n"
                "V vin in 0 0 ac=1\nX x1 in out lc L=10m C=100n\nR r out 0 50\n.ac lin 3 %.17g "
                "%.17g\n.probe v out\n",
                f0 / 2, f0 * 1.5);
  const auto rlc = RunModel(text);
  const auto& run = rlc.at(0);
  for (std::size_t i = 0; i < run.xs.size(); ++i) {
    const double w = 2 * std::numbers::pi * run.xs[i];
    const std::complex<double> h = r / std::complex<double>(r, w * l - 1 / (w * c));
    EXPECT_NEAR(std::abs(run.values[i][0].number - h), 0, 1e-6);
  }
  const auto atF0 = RunModel(std::string(text).replace(
      std::string(text).find(".ac"), std::string::npos,
      ".ac lin 1 " + std::to_string(f0) + " " + std::to_string(f0) + "\n.probe v out\n"));
  EXPECT_NEAR(std::abs(atF0.at(0).values[0][0].number), 1.0, 1e-6);
}

TEST(Solver, AcSweepLinearisesTheDiodeAtItsOperatingPoint) {
  // The diode is a resistance n vt / (id + is) for small signals.
  const auto runs = RunModel(
      "V vs a 0 5 ac=1\nR r1 a k 1k\nD d1 k 0 is=1e-14 n=1\n.ac lin 1 1k 1k\n.probe v k\n");
  const double vd = DiodeVoltage(5, 1e3, 1e-14, 1);
  const double rd = 0.025852 / (1e-14 * std::exp(vd / 0.025852));
  const std::complex<double> v = runs.at(0).values.at(0)[0].number;
  EXPECT_NEAR(v.real(), rd / (1e3 + rd), 1e-6);
  EXPECT_NEAR(v.imag(), 0.0, 1e-12);
}

TEST(Solver, AcSweepPoints) {
  struct Case {
    const char* sweep;
    std::vector<double> xs;
  };
  const Case cases[] = {{"dec 2 10 1k", {10, 31.6227766, 100, 316.227766, 1000}},
                        {"lin 3 100 300", {100, 200, 300}},
                        {"lin 1 50 50", {50}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sweep);
    const auto runs = RunModel(std::string("V v1 a 0 0 ac=1\nR r1 a 0 1k\n.ac ") + c.sweep + "\n");
    ASSERT_EQ(runs.at(0).xs.size(), c.xs.size());
    for (std::size_t k = 0; k < c.xs.size(); ++k)
      EXPECT_NEAR(runs[0].xs[k], c.xs[k], c.xs[k] * 1e-8);
  }
}

TEST(Solver, LcTankOscillatesWithItsResonancePeriod) {
  // 1 mH and 1 uF: T = 2 pi sqrt(LC) = 198.7 us. The source is 1 V at the operating
  // point, so the inductor starts with 0.1 mA, and 0 V afterwards.
  const double period = 2 * std::numbers::pi * std::sqrt(1e-3 * 1e-6);
  const auto runs = RunModel(
      "V vin in 0 pulse=1,0,0,0,0,1\nR r1 in top 10k\nL l1 top 0 1m\nC c1 top 0 1u\n"
      ".tran 1u 2m\n.probe v top\n.probe i l1\n");
  const auto& run = runs.at(0);
  EXPECT_NEAR(run.values[0][1].number.real(), 1e-4, 1e-9);
  // Upward zero crossings of the tank voltage, interpolated.
  std::vector<double> crossings;
  for (std::size_t k = 1; k < run.xs.size(); ++k) {
    const double v0 = run.values[k - 1][0].number.real(), v1 = run.values[k][0].number.real();
    if (v0 < 0 && v1 >= 0)
      crossings.push_back(run.xs[k - 1] + (run.xs[k] - run.xs[k - 1]) * (-v0) / (v1 - v0));
  }
  ASSERT_GE(crossings.size(), 8u);
  const double measured =
      (crossings.back() - crossings.front()) / static_cast<double>(crossings.size() - 1);
  EXPECT_NEAR(measured, period, period * 1e-3);
}

TEST(Solver, SteppedSweepsAreRunsWithTheirValues) {
  // An RC step response per resistor value: v(out) = 1 - exp(-t / (R C)).
  const auto rc = RunModel(
      ".param R0=1k\nV vin in 0 pulse=0,1,0,0,0,1\nR r1 in out {R0}\nC c1 out 0 1u\n"
      ".tran 10u 4m\n.step param R0 list 1k 2k 4k\n.probe v out\n");
  ASSERT_EQ(rc.size(), 3u);
  const double r[] = {1e3, 2e3, 4e3};
  for (std::size_t k = 0; k < rc.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rc[k].info.taskType, kTaskMultiple);
    EXPECT_EQ(rc[k].info.runNumber, static_cast<int32_t>(k + 1));
    EXPECT_EQ(rc[k].info.parameters, (std::vector<std::pair<std::string, double>>{{"R0", r[k]}}));
    for (std::size_t i = 0; i < rc[k].xs.size(); i += 50)
      EXPECT_NEAR(rc[k].values[i][0].number.real(), 1 - std::exp(-rc[k].xs[i] / (r[k] * 1e-6)),
                  2e-4);
  }
  // A divider over the stepped value of its lower resistor: v = V R2 / (R1 + R2).
  const auto divider = RunModel(
      "V v1 in 0 10\nR r1 in out 1k\nR r2 out 0 1k\n.tran 1u 2u\n.step r2 500 1500 500\n.probe v "
      "out\n");
  ASSERT_EQ(divider.size(), 3u);
  for (std::size_t k = 0; k < divider.size(); ++k) {
    const double r2 = 500.0 * static_cast<double>(k + 1);
    EXPECT_NEAR(divider[k].values.back()[0].number.real(), 10 * r2 / (1e3 + r2),
                1e-7);  // within the conductance every node has to ground
  }
  // A DC sweep of a diode per series resistor, each point the Shockley solution.
  const auto diode = RunModel(
      "V vs a 0 0\nR r1 a k 100\nD d1 k 0\n.dc vs 0 2 0.5\n.step r1 list 100 1k\n.probe v k\n");
  ASSERT_EQ(diode.size(), 2u);
  for (std::size_t k = 0; k < diode.size(); ++k)
    for (std::size_t i = 0; i < diode[k].xs.size(); ++i)
      EXPECT_NEAR(diode[k].values[i][0].number.real(),
                  DiodeVoltage(diode[k].xs[i], k ? 1e3 : 100.0, 1e-14, 1), 1e-6);
}

TEST(Solver, OperatingPointAndInitialConditions) {
  // .op: one step at x = 0 holding the DC solution of a divider.
  const auto op =
      RunModel("V v1 in 0 10\nR r1 in out 1k\nR r2 out 0 3k\n.op\n.probe v out\n.probe i v1\n");
  ASSERT_EQ(op.size(), 1u);
  ASSERT_EQ(op[0].xs, std::vector<double>{0.0});
  EXPECT_NEAR(op[0].values[0][0].number.real(), 7.5, 1e-8);
  EXPECT_NEAR(op[0].values[0][1].number.real(), -2.5e-3, 1e-9);  // and the 1e-12 S of every node
  // .ic: a capacitor charged to 2 V discharges through R, v = 2 exp(-t / RC).
  const auto rc = RunModel(
      "V v1 in 0 0\nR r1 in out 1k\nC c1 out 0 1u\n.ic v(out)=2\n.tran 10u 3m\n.probe v out\n");
  ASSERT_EQ(rc.size(), 1u);
  for (std::size_t i = 0; i < rc[0].xs.size(); i += 20)
    EXPECT_NEAR(rc[0].values[i][0].number.real(), 2 * std::exp(-rc[0].xs[i] / 1e-3), 1e-3);
}

TEST(Solver, ReportsCircuitsItCannotSolve) {
  // Each failure says why and where; floating nodes are named only when there are any.
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"V v1 a 0 1\nV v2 a 0 2\n.dc v1 0 1 1\n",  // two sources force one node
       "singular circuit matrix at v1 = 0 V (a loop of voltage sources and inductors?)"},
      {"L l1 a 0 1m\nV v1 a 0 1\n.tran 1u 1m\n",  // a source shorted by an inductor
       "singular circuit matrix at the operating point (a loop"},
      {"V v1 a 0 1\nV v2 a 0 2\nC c1 a b 1u\nI i1 b 0 1m\n.dc v1 0 1 1\n",
       "at v1 = 0 V (no DC path to the reference node from 'b')"},
      {"V v1 a 0 1e300\nR r1 a 0 1e-300\n.dc v1 1e300 1e300 1\n.probe i v1\n",  // beyond the double
                                                                                // range
       "at v1 = 1e+300 V"},
      {"V v1 a 0 1\nR r1 a 0 1m\n.dc v1 0 1e308 2.5e307\n.probe i v1\n",  // a later sweep point
       "values beyond the floating-point range at v1 = 2.5e+307 V"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      RunModel(c.text);
      ADD_FAILURE() << "no error";
    } catch (const SolveError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // More unknowns than the dense solver takes.
  std::string chain = "V v1 n0 0 1\n.dc v1 0 1 1\n";
  for (int i = 0; i < 1000; ++i)
    chain += "R r" + std::to_string(i) + " n" + std::to_string(i) + " n" + std::to_string(i + 1) +
             " 1k\n";
  try {
    RunModel(chain);
    ADD_FAILURE() << "no error";
  } catch (const ModelError& e) {
    EXPECT_NE(e.Message().find("1002 unknowns"), std::string::npos) << e.Message();
  }
  // A node held only by a capacitor is floating in DC; the tiny conductance to
  // ground every node has keeps the operating point solvable.
  const auto runs = RunModel("V v1 a 0 1\nC c1 a b 1u\nC c2 b 0 1u\n.tran 1u 10u\n.probe v b\n");
  EXPECT_NEAR(runs.at(0).values.back()[0].number.real(), 0.0, 1e-6);
  const Model model = test::FromText(
      "V v1 a 0 1\nC c1 a b 1u\nC c2 b c 1u\nR r1 c d 1k\nI i1 d 0 1m\n.tran 1u 10u\n");
  EXPECT_EQ(Circuit(model).NodesWithoutDcPath(), (std::vector<std::string>{"b", "c", "d"}));
}

}  // namespace
}  // namespace kovard::sim

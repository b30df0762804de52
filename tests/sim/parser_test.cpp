// Reading model files: numbers, a full model, and the messages for faulty lines.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "sim/sim_test_util.h"
#include "tools/sim/expression.h"

namespace kovard::sim {
namespace {

using test::FromText;

// Suffixes are read without regard to case, and "m" is milli while "meg" is mega: 3m is 0.003 and
// 2MEG is 2e6. The refused texts include forms that strtod would take, such as "nan", "inf" and
// "0x10", and "1e300t", where the number itself fits a double but the scaled value 1e312 does not.
TEST(ParseNumber, ScaleSuffixesAndStrictness) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"4.7k", true, 4.7e3}, {"100n", true, 1e-7}, {"2MEG", true, 2e6},  {"1e-3", true, 1e-3},
      {"-5", true, -5},      {"+3u", true, 3e-6},  {"10p", true, 1e-11}, {"1f", true, 1e-15},
      {"1G", true, 1e9},     {"2t", true, 2e12},   {"3m", true, 3e-3},   {"", false, 0},
      {"k", false, 0},       {"1kk", false, 0},    {"1 k", false, 0},    {"nan", false, 0},
      {"inf", false, 0},     {"1e999", false, 0},  {"1e300t", false, 0}, {"0x10", false, 0},
      {"1ohm", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The start value differs from most expected values, so a call that returns true without
    // storing a result shows up in the comparison below.
    double v = -1;
    EXPECT_EQ(ParseNumber(c.text, v), c.ok);
    if (c.ok) {
      // The tolerance is relative because the values run from 1e-15 to 2e12, and applying a suffix
      // may round in the last digits. For a refused text the content of v is left open.
      EXPECT_NEAR(v, c.value, std::abs(c.value) * 1e-12);
    }
  }
}

TEST(ParseModel, ReadsElementsAnalysisProbesAndOptions) {
  // One text exercises the whole syntax: comment lines and trailing comments, runs of blanks in
  // the title, element kinds in either case, and tolerances as a percentage (5% reads as 0.05) or
  // a fraction (0.1). The line after .end would be an error if it were read, so its presence
  // proves that reading stops there.
  const Model m = FromText(
      "# comment line\n"
      ".title  A  small   test \n"
      "V vin in 0 dc=1 pulse=0,5,1u,2n,3n,10u,20u ac=2,-90  # trailing comment\n"
      "i isrc 0 mid sine=1,2,1k\n"
      "R r1 in mid 4.7k tol=5%\n"
      "C c1 mid 0 10n tol=0.1\n"
      "L l1 mid out 1m\n"
      "D d1 out gnd is=2e-15 n=1.5\n"
      ".tran 1u 1m method=euler\n"
      ".mc 7 42\n"
      ".probe v out\n"
      ".probe i l1 name=il\n"
      ".probe state out 1 2 names=off,mid,on\n"
      ".probe vector vs in mid out\n"
      ".probe record rec out d1\n"
      ".option changeonly relchange=5\n"
      ".end\n"
      "this line is not read\n");
  EXPECT_EQ(m.title, "A small test");
  ASSERT_EQ(m.elements.size(), 6u);
  const Element& v = m.elements[0];
  EXPECT_EQ(v.kind, ElementKind::VoltageSource);
  EXPECT_EQ(v.source.shape, Waveform::Shape::Pulse);
  // An explicit dc= value takes precedence over the pulse for the DC value. The current source
  // further down has no dc=, so its DC value is the offset of its sine, 1.
  EXPECT_DOUBLE_EQ(v.source.DcValue(), 1.0);
  // The pulse numbers are low, high, delay, rise, fall, width and period. At 0.5 us the 1 us delay
  // is still running, so the value is low. The rise takes 2 ns, so 1 ns after the delay gives 2.5;
  // the fall takes 3 ns, so its middle is 1.5 ns after the top ends. 25 us is one 20 us period
  // after the 5 us already tested.
  EXPECT_DOUBLE_EQ(v.source.ValueAt(0.5e-6), 0.0);
  EXPECT_NEAR(v.source.ValueAt(1e-6 + 1e-9), 2.5, 1e-9);                   // half way up
  EXPECT_DOUBLE_EQ(v.source.ValueAt(5e-6), 5.0);                           // on the top
  EXPECT_NEAR(v.source.ValueAt(1e-6 + 2e-9 + 10e-6 + 1.5e-9), 2.5, 1e-9);  // half way down
  EXPECT_NEAR(v.source.ValueAt(20e-6 + 5e-6), 5.0, 1e-12);                 // the next period
  EXPECT_DOUBLE_EQ(v.source.acMagnitude, 2.0);
  EXPECT_DOUBLE_EQ(v.source.acPhaseDeg, -90.0);
  EXPECT_EQ(m.elements[1].kind, ElementKind::CurrentSource);
  EXPECT_NEAR(m.elements[1].source.ValueAt(0.25e-3), 3.0,
              1e-12);  // offset + amplitude at a quarter period
  EXPECT_DOUBLE_EQ(m.elements[1].source.DcValue(), 1.0);
  EXPECT_DOUBLE_EQ(m.elements[2].value, 4700.0);
  EXPECT_DOUBLE_EQ(m.elements[2].tolerance, 0.05);
  EXPECT_DOUBLE_EQ(m.elements[3].tolerance, 0.1);
  EXPECT_EQ(m.elements[5].kind, ElementKind::Diode);
  // For a diode the value field holds the is= number; n= goes into the emission field.
  EXPECT_DOUBLE_EQ(m.elements[5].value, 2e-15);
  EXPECT_DOUBLE_EQ(m.elements[5].emission, 1.5);
  EXPECT_EQ(m.analysis.kind, AnalysisKind::Transient);
  EXPECT_EQ(m.analysis.method, IntegrationMethod::BackwardEuler);
  EXPECT_EQ(m.monteCarlo.runs, 7);
  EXPECT_EQ(m.monteCarlo.seed, 42u);
  ASSERT_EQ(m.probes.size(), 5u);
  // Without name= a probe is named after its kind and node or element; name= replaces that, as
  // "il" shows. For a vector probe the first word is the name and the remaining words are the
  // nodes.
  EXPECT_EQ(m.probes[0].name, "v(out)");
  EXPECT_EQ(m.probes[1].name, "il");
  EXPECT_EQ(m.probes[2].stateNames[2], "on");
  EXPECT_EQ(m.probes[3].nodes, (std::vector<std::string>{"in", "mid", "out"}));
  EXPECT_EQ(m.probes[4].element, "d1");
  EXPECT_TRUE(m.changeOnly);
  EXPECT_DOUBLE_EQ(m.relChangePercent, 5.0);
}

TEST(ParseModel, WithoutProbesEveryNodeVoltageIsRecorded) {
  // The circuit has nodes a and b besides the reference. "gnd" and "0" both mean the reference
  // node, which gets no generated probe.
  const Model m = FromText("V v1 a 0 1\nR r1 a b 1k\nR r2 b gnd 1k\n.dc v1 0 1 0.5\n");
  ASSERT_EQ(m.probes.size(), 2u);
  EXPECT_EQ(m.probes[0].name, "v(a)");
  EXPECT_EQ(m.probes[1].name, "v(b)");
}

TEST(ParseModel, GeneratedProbesAreInNaturalOrder) {
  // The nodes first appear as n1, n10, n2, and a plain text sort would give that same order. The
  // expected n1, n2, n10 therefore comes out only if the digits are compared as numbers.
  const Model m =
      FromText("V v1 n1 0 1\nR r1 n1 n10 1k\nR r2 n10 n2 1k\nR r3 n2 0 1k\n.tran 1u 2u\n");
  std::vector<std::string> names;
  for (const Probe& p : m.probes) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"v(n1)", "v(n2)", "v(n10)"}));
}

TEST(Expression, EvaluatesParametersOperatorsAndFunctions) {
  // The names are stored as "R0" and "c0" but used below as "C0" and "r0", so the lookup has to
  // ignore case.
  const Parameters params{{"R0", 1e3}, {"c0", 1e-6}};
  struct Case {
    const char* text;
    double value;
  };
  // The powers fix the precedence rules: -2^2 is -(2^2) = -4, and 2^3^2 groups from the right as
  // 2^9 = 512, not 8^2 = 64. In "1.5e-3k" the exponent is read before the suffix, giving 0.0015 *
  // 1000 = 1.5.
  const Case good[] = {
      {"R0*C0", 1e-3},
      {"2k + 3 * 4", 2012},
      {"-2^2", -4},
      {"2^3^2", 512},
      {"(1+2)*3", 9},
      {"1/(2*pi*sqrt(1m*1u))", 5032.921210448704},
      {"max(r0, 5k) / min(1, 2)", 5e3},
      {"log10(1meg) + exp(0) + abs(-1)", 8},
      {"1.5e-3k", 1.5},
      {"pow(2, 10)", 1024},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto v = Evaluate(c.text, params, error);
    ASSERT_TRUE(v.has_value()) << error;
    EXPECT_NEAR(*v, c.value, 1e-12 * std::abs(c.value));
  }
  // Each pair is an expression and a part of the message it must give. 10^400 parses but overflows
  // a double, and R0-1k is exactly 0 with R0 = 1000.
  const std::pair<const char*, const char*> bad[] = {
      {"", "ends too early"},
      {"1 +", "ends too early"},
      {"(1", "')' is missing"},
      {"1 2", "unexpected '2'"},
      {"x", "unknown parameter 'x'"},
      {"foo(1)", "unknown function 'foo'"},
      {"sqrt(1, 2)", "takes one argument"},
      {"10^400", "not finite"},
      {"1/(R0-1k)", "division by zero"},
      {"3q", "'3q' is not a number"},
  };
  for (const auto& [text, says] : bad) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(Evaluate(text, params, error).has_value());
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }
  std::string error;
  // value_or puts the error text into the comparison, so a failed substitution shows its reason.
  // The results are written back as plain numbers without suffixes, and the text outside the
  // braces stays as it was.
  EXPECT_EQ(SubstituteBraces("R r1 a b {R0 * 2} x={1+1},{c0}", params, error).value_or(error),
            "R r1 a b 2000 x=2,1e-06");
}

TEST(ParseModel, ParametersAndStepsReadTheirValues) {
  // Later values may use parameters defined earlier on the same line: C0 = 100n * 10 = 1e-6, tau =
  // 1e3 * 1e-6 = 1 ms, and the stop time 5 * tau = 5 ms. The .step range includes its stop value,
  // so 1k to 3k by 1k gives three values.
  const Model m = FromText(
      ".param R0=1k C0={100n * 10} tau={R0*C0}\nV v1 in 0 1\nR r1 in out {R0}\nC c1 out 0 {C0}\n"
      ".tran {tau/100} {5*tau}\n.step param R0 1k 3k 1k\n");
  EXPECT_DOUBLE_EQ(m.elements[1].value, 1e3);
  EXPECT_DOUBLE_EQ(m.analysis.stop, 5e-3);
  EXPECT_EQ(m.step.values, (std::vector<double>{1e3, 2e3, 3e3}));
  // A stepped parameter reads the model again: values derived from it follow.
  const Model second = WithStepValue(m, 2e3);
  // With R0 = 2k, tau becomes 2 ms and the stop time 10 ms. The step value thus has to win over
  // the R0=1k that the .param line gives.
  EXPECT_DOUBLE_EQ(second.elements[1].value, 2e3);
  EXPECT_DOUBLE_EQ(second.analysis.stop, 10e-3);
  // Stepping an element needs no .param: for a source the step value replaces its DC value, here 4
  // in place of 1.
  const Model element =
      WithStepValue(FromText("V v1 in 0 1\nR r1 in 0 1k\n.tran 1u 2u\n.step v1 list 2 4\n"), 4);
  EXPECT_DOUBLE_EQ(element.elements[0].source.DcValue(), 4);
}

TEST(ParseModel, SubcircuitsAreExpandedWithTheirParameters) {
  // The subcircuits nest two deep. Instance s1 overrides R with the global RL and keeps the
  // default C, while s2 keeps the default R and overrides C.
  const Model m = FromText(
      ".param RL=2k\n"
      ".subckt rc in out R=1k C=1u\nR r in out {R}\nC c out 0 {C}\n.ends rc\n"
      ".subckt two a b\nX s1 a mid rc R={RL}\nX s2 mid b rc C=2u\n.ends\n"
      "V v1 in 0 1\nX x1 in out two\n.tran 1u 2u\n.probe v out\n.probe v x1.mid\n.probe i "
      "x1.s2.c\n");
  std::vector<std::tuple<std::string, std::string, std::string, double>> elements;
  for (const Element& e : m.elements) elements.emplace_back(e.name, e.nodeA, e.nodeB, e.value);
  // Inner names get the path of their instances as a prefix. Ports become the outer nodes, so a of
  // x1 is "in", while the internal node turns into "x1.mid". The reference node keeps its name "0"
  // at any depth. The X lines leave no element of their own, and v1 has value 0 because its number
  // is held in its source.
  const std::vector<std::tuple<std::string, std::string, std::string, double>> expected = {
      {"v1", "in", "0", 0.0},
      {"x1.s1.r", "in", "x1.mid", 2e3},
      {"x1.s1.c", "x1.mid", "0", 1e-6},
      {"x1.s2.r", "x1.mid", "out", 1e3},
      {"x1.s2.c", "out", "0", 2e-6}};
  EXPECT_EQ(elements, expected);
  // Probes keep the order of the model.
  ASSERT_EQ(m.probes.size(), 3u);
  EXPECT_EQ(m.probes[1].name, "v(x1.mid)");
  EXPECT_EQ(m.probes[2].name, "i(x1.s2.c)");
}

TEST(ParseModel, FaultyLinesAreReportedWithTheirLineNumber) {
  // Each model is a valid base with one faulty line appended as line 4 (line 0: the model as a
  // whole).
  const std::string base = "V v1 a 0 1\nR r1 a b 1k\nR r2 b 0 1k\n";
  struct Case {
    std::string text;  // appended to base
    int line;
    const char* message;
  };
  const Case cases[] = {
      {"Q q1 a b 1\n.tran 1u 1m", 4, "unknown element kind 'Q'"},
      {"X x1 a b nosuch\n.tran 1u 1m", 4, "no subcircuit 'nosuch'"},
      {".subckt half p q\nR r p q 1k\n.ends\nX x1 a half\n.tran 1u 1m", 7,
       "subcircuit 'half' has 2 ports, not 1"},
      {".subckt half p q g=1\nR r p q {1/g}\n.ends\nX x1 a b half h=2\n.tran 1u 1m", 7,
       "has no parameter 'h'"},
      {".subckt half p q\nR r p q 1k\n.tran 1u 1m", 4, "subcircuit 'half' has no .ends"},
      {".subckt loop p\nX x p loop\n.ends\nX x1 a loop\n.tran 1u 1m", 5,
       "nest deeper than 10 levels"},
      {".ends\n.tran 1u 1m", 4, ".ends without .subckt"},
      {".foo 1\n.tran 1u 1m", 4, "unknown command '.foo'"},
      {"R r3 a b\n.tran 1u 1m", 4, "expected 'R NAME NODE NODE VALUE"},
      {"R r3 a b ten\n.tran 1u 1m", 4, "value 'ten' is not a number"},
      {"R r3 a b -1k\n.tran 1u 1m", 4, "value must be greater than 0"},
      {"R r1 a b 2k\n.tran 1u 1m", 4, "element 'r1' is defined twice"},
      {"R r3 a a 2k\n.tran 1u 1m", 4, "connects node 'a' to itself"},
      {"C c1 a 0 1u tol=150%\n.tran 1u 1m", 4, "tolerance must be at least 0 and below 100%"},
      {"C c1 a 0 1u color=red\n.tran 1u 1m", 4, "unknown option 'color='"},
      {"C c1 a 0 1u tol=1% tol=2%\n.tran 1u 1m", 4, "'tol=' given twice"},
      {"V v2 b 0 pulse=0,1,0\n.tran 1u 1m", 4, "'pulse=' takes 6 to 7 comma-separated numbers"},
      {"V v2 b 0 pulse=0,1,0,0,0,x\n.tran 1u 1m", 4, "pulse= value 'x' is not a number"},
      {"V v2 b 0 pulse=0,1,-1,0,0,1\n.tran 1u 1m", 4, "pulse= times must not be negative"},
      {"V v2 b 0 pulse=0,1,0,0,0,1 sine=0,1,1k\n.tran 1u 1m", 4, "either 'pulse=' or 'sine='"},
      {"V v2 b 0 1 dc=2\n.tran 1u 1m", 4, "the DC value is given twice"},
      {"D d1 b 0 n=0\n.tran 1u 1m", 4, "n= must lie between 0.1 and 100"},
      {"D d1 b 0 1\n.tran 1u 1m", 4, "expected 'D NAME ANODE CATHODE"},
      {".tran 0 1m", 4, "step must be greater than 0"},
      {".tran 1p 1", 4, "too many time steps"},
      {".tran 1u 1m method=rk4", 4, "method= is 'trap' or 'euler'"},
      {".tran 1u 1m\n.tran 1u 2m", 5, "a model has one analysis; the first is at line 4"},
      {".dc v1 0 1 0", 4, "step must not be 0"},
      {".dc v1 0 1 -0.1", 4, "step goes away from the stop value"},
      {".dc r1 0 1 0.1", 4, "'r1' is no V or I source of the model"},
      {".ac oct 10 1 1k", 4, "sweep scale is 'dec' or 'lin'"},
      {".ac dec 2.5 1 1k", 4, "point count must be a whole number"},
      {".ac dec 10 1k 1", 4, "stop frequency is below the start frequency"},
      {".ac dec 10 0 1k", 4, "start frequency must be greater than 0"},
      {".tran 1u 1m\n.mc 0 1", 5, "run count must be a whole number from 1 to 10000"},
      {".tran 1u 1m\n.mc 5 -3", 5, "seed '-3' is not a whole number"},
      {".tran 1u 1m\n.mc 5 1", 5, "Monte Carlo needs at least one element with tol="},
      {"C c1 a 0 1u tol=1%\n.tran 1u 10\n.mc 100 1", 6, "too many points in all"},
      {".tran 1u 1m\n.probe", 5, "expected '.probe KIND"},
      {".tran 1u 1m\n.probe w a", 5, "unknown probe kind 'w'"},
      {".tran 1u 1m\n.probe v nowhere", 5, "unknown node 'nowhere'"},
      {".tran 1u 1m\n.probe i r9", 5, "unknown element 'r9'"},
      {".tran 1u 1m\n.probe v a\n.probe v a", 6, "quantity 'v(a)' is already probed at line 5"},
      {".tran 1u 1m\n.probe state a 2 1", 5, "high level is below the low level"},
      {".tran 1u 1m\n.probe state a 1 2 names=x,y", 5, "names= takes three comma-separated names"},
      {".tran 1u 1m\n.probe vector vs", 5, "expected '.probe vector NAME NODE"},
      {".tran 1u 1m\n.option fast", 5, "unknown option 'fast'"},
      {".tran 1u 1m\n.option relchange=-1", 5, "relchange= must lie between 0 and 1000"},
      {".param 2x=1\n.tran 1u 1m", 4, "expected NAME=VALUE, not '2x=1'"},
      {".param a=1 A=2\n.tran 1u 1m", 4, "parameter 'A' given twice"},
      {".param a={b+1}\n.tran 1u 1m", 4, "parameter 'a': unknown parameter 'b'"},
      {"R r3 a b {1/0}\n.tran 1u 1m", 4, "{1/0}: division by zero"},
      {"R r3 a b {2k\n.tran 1u 1m", 4, "a '{' without its '}'"},
      {".tran 1u 1m\n.step param w list 1 2", 5, "no parameter 'w' (give it with .param)"},
      {".tran 1u 1m\n.step r9 list 1 2", 5, "no element 'r9' to step"},
      {".tran 1u 1m\n.step r1 1 2 -1", 5, "the step must lead from START to STOP"},
      {".tran 1u 1m\n.step r1 list", 5, "expected values after 'list'"},
      {".tran 1u 1m\n.step r1 list 1k\n.step r2 list 1k", 6, "only one .step per model"},
      {"C c1 a 0 1u tol=1%\n.tran 1u 1m\n.mc 5 1\n.step r1 list 1k", 7,
       ".step and .mc do not go together"},
      {".op 1", 4, "expected '.op'"},
      {".ic v(b)=1\n.op", 4, ".ic applies to a transient (.tran) only"},
      {".ic v(x)=1\n.tran 1u 1m", 4, "unknown node 'x' in .ic"},
      {".ic b=1\n.tran 1u 1m", 4, "expected v(NODE)=VALUE, not 'b=1'"},
      {".ic v(0)=1\n.tran 1u 1m", 4, "the reference node keeps 0 V"},
      {"", 0, "the model has no analysis"},
      {std::string(5000, ' ') + "x\n.tran 1u 1m", 4, "line longer than 4096 characters"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 characters because one case starts with 5000 blanks.
    SCOPED_TRACE(c.text.substr(0, 60));
    try {
      FromText(base + c.text + "\n");
      // ADD_FAILURE is not fatal, so the remaining cases still run when one faulty model is
      // accepted.
      ADD_FAILURE() << "no error";
    } catch (const ModelError& e) {
      EXPECT_EQ(e.Line(), c.line);
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
    }
  }
  try {
    FromText("# nothing but a comment\n");
    ADD_FAILURE() << "no error";
  } catch (const ModelError& e) {
    // This error belongs to no line, so what() is the bare message with no line number added.
    EXPECT_EQ(e.Message(), "the model has no elements");
    EXPECT_STREQ(e.what(), "the model has no elements");
  }
}

}  // namespace
}  // namespace kovard::sim

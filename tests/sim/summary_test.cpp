// The text of values in the program's summary.
#include <gtest/gtest.h>

#include <complex>
#include <numbers>

#include "tools/sim/summary.h"

namespace kovard::sim {
namespace {

TEST(FormatValue, EveryKind) {
  const QuantityInfo real{"v", "V", "", QuantityKind::Real, {}, {}};
  const QuantityInfo cplx{"v", "V", "", QuantityKind::Complex, {}, {}};
  // The list skips the number 1, so one state of this quantity has a name and another has none;
  // the last enumeration row then falls back to the bare number.
  const QuantityInfo state{"s", "", "", QuantityKind::Enumeration, {{0, "off"}, {2, "on"}}, {}};
  const QuantityInfo rec{"r", "", "", QuantityKind::Record, {}, {real, cplx}};
  const QuantityInfo vec{"a", "V", "", QuantityKind::Array, {}, {real, real}};
  const Value re{QuantityKind::Real, {0.5, 0}, 0, ' ', {}};
  // Magnitude 2 at an angle of -pi/4 radians, which the text must show as -45 degrees.
  const Value z{QuantityKind::Complex, std::polar(2.0, -std::numbers::pi / 4), 0, ' ', {}};
  struct Case {
    Value value;
    const QuantityInfo* info;
    const char* text;
  };
  // The integer and character rows are paired with the info of a real quantity on purpose: the
  // text has to follow the kind stored in the value, not the kind in its info.
  const Case cases[] = {
      {re, &real, "0.5"},
      {z, &cplx, "2 /_ -45 deg"},
      {{QuantityKind::Integer, {}, -7, ' ', {}}, &real, "-7"},
      {{QuantityKind::Character, {}, 0, 'H', {}}, &real, "'H'"},
      {{QuantityKind::Enumeration, {}, 2, ' ', {}}, &state, "on (2)"},
      {{QuantityKind::Enumeration, {}, 1, ' ', {}}, &state, "1"},  // a value without a name
      {{QuantityKind::Record, {}, 0, ' ', {re, z}}, &rec, "{v=0.5, v=2 /_ -45 deg}"},
      {{QuantityKind::Array, {}, 0, ' ', {re, re}}, &vec, "[0.5, 0.5]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value, *c.info), c.text);
}

}  // namespace
}  // namespace kovard::sim

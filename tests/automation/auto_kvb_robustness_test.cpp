// No call lets an exception out or crashes, whatever its arguments and whatever the
// file holds.
#include <fstream>
#include <iterator>

#include "auto_fixture.h"

namespace kovard::autotest {
namespace {

// Arguments that a client could pass for any parameter.
std::vector<VARIANT> OddValues() {
  // The elements run from -1 down to -100000, so the array is both far longer than a sensible
  // index and without one valid entry.
  COleSafeArray huge;
  huge.CreateOneDim(VT_I4, 100000);
  for (int32_t i = 0; i < 100000; ++i) huge.PutElement(i, VARIANT(int32_t{-1 - i}));
  // The upper bound is the largest int32_t, so a signed loop counter that steps past the last
  // element would overflow.
  COleSafeArray shifted;
  shifted.CreateOneDim(VT_VARIANT, 2, 2147483646);
  shifted.PutElement(2147483646, VARIANT(int32_t{0}));
  shifted.PutElement(2147483647, VARIANT(int32_t{1}));
  // Static because the by-reference value points at it and is still used after this function has
  // returned.
  static VARIANT target(int32_t{-7});
  return {Omit(),
          VARIANT(),
          VARIANT::Null(),
          VARIANT(int32_t{-2147483647 - 1}),
          VARIANT(int32_t{2147483647}),
          VARIANT(int16_t{-1}),
          VARIANT(1e300),
          S(""),
          S("rec"),
          VARIANT::Bool(true),
          VARIANT::ByRef(&target),
          huge.Detach(),
          shifted.Detach(),
          Arr({Arr({VARIANT(int32_t{1})})}),
          IntArr(VT_I2, {-1, -1, -1}),
          Arr({})};
}

// Calls every method with each odd value in each position in turn (the rest
// sensible), and reports the calls that ended in an exception.
std::vector<std::string> Hammer(IDispatch* disp, const std::vector<DispMethod>& methods,
                                int32_t handle) {
  std::vector<std::string> escaped;
  // Built once for all methods, as the 100000 element array is costly to make.
  const std::vector<VARIANT> odd = OddValues();
  for (const DispMethod& m : methods) {
    std::vector<VARIANT> base;
    for (size_t p = 0; p < m.params.size(); ++p) {
      // Builds a plausible call by position and type: the handle first, "single" as second
      // argument, "rec" for other strings, 1 for other integers and {1} as element index.
      base.push_back(p == 0 && m.params[p] == VT_I4 ? VARIANT(handle)
                     : m.params[p] == VT_BSTR       ? S(p == 1 ? "single" : "rec")
                     : m.params[p] == VT_I4         ? VARIANT(int32_t{1})
                                                    : Arr({VARIANT(int32_t{1})}));
    }
    for (size_t p = 0; p < base.size(); ++p) {
      for (const VARIANT& value : odd) {
        // A fresh copy puts the previous position back, so exactly one argument is odd in each
        // call.
        std::vector<VARIANT> args = base;
        args[p] = value;
        VARIANT result;
        // Other failure codes are acceptable answers to bad arguments. The shown value is cut to
        // 20 characters because one of them has 100000 elements.
        if (CallMethod(disp, m.dispid, args, &result) == DISP_E_EXCEPTION)
          escaped.push_back(m.name + " arg " + std::to_string(p) + " " + Show(value).substr(0, 20));
      }
    }
  }
  return escaped;
}

TEST_F(AutoFixtureTest, OddArgumentsNeverEscape) {
  // Comparing with an empty list makes a failure print every call that escaped, not just the
  // first.
  EXPECT_EQ(Hammer(m_obj, m_obj->Methods(), 1), std::vector<std::string>{});
}

// Damaged copies of the fixture: cut short, and with bytes overwritten.
TEST_F(AutoTest, DamagedFilesNeverEscape) {
  std::ifstream in(FixturePath(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeps the cuts below meaningful and the range of positions after byte 512 from being empty.
  ASSERT_GT(bytes.size(), 4096u);
  std::vector<std::string> damaged;
  for (size_t cut : {size_t{512}, bytes.size() / 3, bytes.size() / 2, bytes.size() - 100})
    damaged.push_back(bytes.substr(0, cut));
  // A fixed seed gives the same damage in every run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int copy = 0; copy < 12; ++copy) {
    std::string d = bytes;
    for (int k = 0; k < 24; ++k) {
      seed = seed * 1103515245u + 12345u;
      // Positions start at 512, leaving the first 512 bytes intact. The shift drops the low bits,
      // which repeat quickly in this kind of generator.
      const size_t at = 512 + (seed >> 8) % (d.size() - 512);
      d[at] = static_cast<char>(copy % 2 ? 0xFF : seed >> 3);
    }
    damaged.push_back(d);
  }
  int opened = 0;
  for (size_t i = 0; i < damaged.size(); ++i) {
    const std::string path = ScratchPath("damaged" + std::to_string(i) + ".kvb");
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is opened.
    std::ofstream(path, std::ios::binary) << damaged[i];
    const int32_t handle = Open(path);
    // Refusing a damaged file is a valid outcome; the final check on opened makes sure that at
    // least one copy got as far as the calls.
    if (handle == 0) continue;
    ++opened;
    for (const DispMethod& m : m_obj->Methods()) {
      // Closing here would take the handle away from the methods that follow.
      if (m.dispid == kDispOpenKVBFile || m.dispid == kDispCloseKVBFile) continue;
      std::vector<VARIANT> args;
      for (size_t p = 0; p < m.params.size(); ++p) {
        args.push_back(p == 0                   ? VARIANT(handle)
                       : m.params[p] == VT_BSTR ? S(p == 1 ? "single" : "rec")
                       : m.params[p] == VT_I4
                           ? VARIANT(int32_t{1})
                           : (p == m.params.size() - 1 ? Arr({VARIANT(int32_t{1})}) : Omit()));
      }
      // Methods whose second parameter is not a string simply run twice with the same arguments.
      for (const char* task : {"single", "multi"}) {
        if (args.size() > 1 && m.params[1] == VT_BSTR) args[1] = S(task);
        VARIANT result;
        EXPECT_NE(CallMethod(m_obj, m.dispid, args, &result), DISP_E_EXCEPTION) << m.name;
      }
    }
    EXPECT_TRUE(m_obj->CloseKVBFile(handle));
  }
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace kovard::autotest

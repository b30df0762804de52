#include <gtest/gtest.h>

#include <string>

#include "kovard/kernova.h"

namespace kovard {
namespace {

TEST(KernelParameters, SimulationEndAndMinimumStepUnlessSet) {
  CSimExchCtrl exch;
  exch.SetxEnd(3.0);
  exch.SetxStepMin(0.25);
  EXPECT_EQ(exch.GetKernelParameter("Tend"), 3.0);
  EXPECT_EQ(exch.GetKernelParameter("Hmin"), 0.25);
  EXPECT_EQ(exch.GetKernelParameter("Other"), 0.0);
  EXPECT_EQ(exch.GetKernelParameter(nullptr), 0.0);
  // The second set replaces the first, and GetxEnd stays 3.0: an explicit "Tend" hides the
  // simulation end without changing it.
  exch.SetKernelParameter("Tend", 8.0);
  exch.SetKernelParameter("Tend", 9.0);
  EXPECT_EQ(exch.GetKernelParameter("Tend"), 9.0);
  EXPECT_EQ(exch.GetxEnd(), 3.0);
}

TEST(ComLibrary, LibrariesWithoutComponentsAreRefused) {
  const struct {
    const char* path;
    const char* reason;
  } cases[] = {
      {"/nonexistent/libnothing.so", "/nonexistent/libnothing.so: "},
      {"libm.so.6", "libm.so.6: no GetRuntimeClass or Ext_Serialize"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(ComLibrary::Load(c.path, &error), nullptr) << c.path;
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
  }
}

}  // namespace
}  // namespace kovard

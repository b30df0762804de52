// The reduction of curves to two points a pixel column that kvb plot and kvb view
// draw: extremes kept, breaks kept once, the steps beside the window, sweeps that
// turn back, logarithmic columns.
#include "tools/kvb/decimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kovard::kvb {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> Range(size_t n, double step = 1) {
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i) * step;
  return x;
}

TEST(Decimate, KeepsTheExtremesOfEveryColumnInStepOrder) {
  const std::vector<double> x = Range(1000);
  std::vector<double> y(1000);
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<double>(i % 37);
  y[537] = 1000;  // one narrow spike
  y[538] = -1000;
  const Points p = Decimate(x.data(), y.data(), x.size(), 0, 999, 10, false);
  EXPECT_TRUE(p.reduced);
  EXPECT_LE(p.x.size(), 20u);
  for (size_t i = 1; i < p.x.size(); ++i) EXPECT_LT(p.x[i - 1], p.x[i]);
  // Column 5 (steps 500 to 599) gives the spike and the dip, in their order.
  std::vector<double> column5;
  for (size_t i = 0; i < p.x.size(); ++i)
    if (p.x[i] >= 500 && p.x[i] < 600) column5.push_back(p.y[i]);
  EXPECT_EQ(column5, (std::vector<double>{1000, -1000}));
}

struct Case {
  const char* what;
  std::vector<double> x, y;
  double x0, x1;
  uint32_t columns;
  bool logX;
  std::vector<double> wantX, wantY;  // NaN in wantY: a break
};

TEST(Decimate, WindowsBreaksAndTurningSweeps) {
  const Case cases[] = {
      {"every step of a small window, one step beside each end",
       Range(10),
       Range(10, 2),
       3,
       6,
       100,
       false,
       {2, 3, 4, 5, 6, 7},
       {4, 6, 8, 10, 12, 14}},
      {"steps without a value break the line once",
       Range(6),
       {0, 1, kNaN, kNaN, 3, 4},
       0,
       5,
       100,
       false,
       {0, 1, kNaN, 4, 5},
       {0, 1, kNaN, 3, 4}},
      {"no break at the end", Range(4), {1, 2, kNaN, kNaN}, 0, 3, 100, false, {0, 1}, {1, 2}},
      {"a sweep that turns back is looked at whole",
       {0, 1, 2, 3, 2, 1, 0},
       {0, 1, 2, 3, 4, 5, 6},
       0.5,
       1.5,
       100,
       false,
       {0, 1, 2, 3, 2, 1, 0},
       {0, 1, 2, 3, 4, 5, 6}},
      {"a window past the end gives the last step",
       Range(5),
       Range(5),
       10,
       20,
       100,
       false,
       {4},
       {4}},
      {"x <= 0 breaks a log axis",
       {0, 1, 10, 100},
       {5, 6, 7, 8},
       1,
       100,
       100,
       true,
       {1, 10, 100},
       {6, 7, 8}},
      {"no columns, no points", Range(5), Range(5), 0, 4, 0, false, {}, {}},
  };
  for (const Case& c : cases) {
    const Points p = Decimate(c.x.data(), c.y.data(), c.x.size(), c.x0, c.x1, c.columns, c.logX);
    ASSERT_EQ(p.y.size(), c.wantY.size()) << c.what;
    for (size_t i = 0; i < p.y.size(); ++i) {
      if (std::isnan(c.wantY[i])) {
        EXPECT_TRUE(std::isnan(p.y[i]) && std::isnan(p.x[i])) << c.what << " at " << i;
      } else {
        EXPECT_EQ(p.x[i], c.wantX[i]) << c.what << " at " << i;
        EXPECT_EQ(p.y[i], c.wantY[i]) << c.what << " at " << i;
      }
    }
  }
}

TEST(Decimate, LogColumnsAreEqualInDecades) {
  // Ten samples a decade from 1 to 1e4; two columns: one for 1..100, one for 100..1e4.
  std::vector<double> x, y;
  for (int k = 0; k <= 40; ++k) {
    x.push_back(std::pow(10.0, k / 10.0));
    y.push_back(k);
  }
  const Points p = Decimate(x.data(), y.data(), x.size(), 1, 1e4, 2, true);
  EXPECT_EQ(p.y, (std::vector<double>{0, 19, 20, 40}));
}

}  // namespace
}  // namespace kovard::kvb

/*
 * Weighs the size a recording may reach against the free space where its file lies.
 * Check4FreeSpace asks the environment for the available bytes, takes the window and step width
 * from the component's parameters and has ExpectedRecordingBytes turn them into a byte count. It
 * depends on m_strFileName, which COMInit sets through PlaceFile.
 */
#include "recorder/free_space.h"

#include <cmath>
#include <limits>
#include <utility>

#include "kovard/com_database.h"
#include "module/messages.h"
#include "platform/env/env.h"
#include "recorder/release_policy.h"

namespace kovard {
namespace {

constexpr uint64_t kReserveBytes = 1048576;  // 1 MiB must stay free
constexpr uint64_t kBytesPerSample = 8;
constexpr const char* kFunction = "Check4FreeSpace";

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  // The division tests for overflow before the product is formed; a zero factor is ruled out
  // first, as it would be the divisor.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
    return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

AvailableBytesFn SetAvailableBytesSource(AvailableBytesFn fn) {
  return SetDefaultAvailableBytesSource(std::move(fn));
}

uint64_t ExpectedRecordingBytes(int32_t models, double xmin, double xmax, double width) {
  // The negated comparison also turns away a NaN width.
  if (models <= 0 || !(width > 0.0)) return 0;
  const double quotient = (xmax - xmin) / width;
  if (std::isnan(quotient) || quotient < 1.0) return 0;
  // Steps of a window beyond int64 count as that many (the figure saturates anyway).
  constexpr double kMaxSteps = 9223372036854775807.0;
  const uint64_t steps = quotient >= kMaxSteps ? std::numeric_limits<uint64_t>::max()
                                               : static_cast<uint64_t>(quotient);
  // Three models over 0 to 10 with width 0.25 give 40 steps and 3 × 40 × 8 = 960 bytes.
  return SaturatingMul(SaturatingMul(static_cast<uint64_t>(models), steps), kBytesPerSample);
}

int CCom_Database::Check4FreeSpace(const char* name) {
  const char* shown = name ? name : "";
  uint64_t available = 0;
  if (!GetEnvironment().AvailableBytes(m_strFileName, &available)) {
    return ShowNumberedMessage(kReportWarning, this, kFunction, kReportModuleKernel,
                               kMsgCannotCalcFreeSpace, {shown});
  }

  double xmin = GetParameter("Xmin");
  double xmax = GetParameter("Xmax");
  // The same window test as in iStep; without a usable window the whole simulation from 0 is
  // estimated.
  if ((xmin == 0.0 && xmax == 0.0) || !(xmin < xmax)) {
    xmin = 0.0;
    xmax = ReleasePolicy::SimulationEnd(*this);
  }
  double width = ReleasePolicy::MinimumStep(*this);
  const int32_t reduce = GetReduceMode();
  if (reduce == 1) {
    // Mode 1 stores one step in StepNo, so the width grows by that factor. Mode 3 keeps the
    // minimum step, as if each step were stored.
    width *= GetParameter("StepNo");
  } else if (reduce == 2) {
    width = GetParameter("StepWidth");
  }

  const uint64_t needed = ExpectedRecordingBytes(GetConnectedModelCount(), xmin, xmax, width);
  // The first comparison keeps the unsigned subtraction from wrapping around.
  if (available >= needed && available - needed >= kReserveBytes) return 1;
  return ShowNumberedMessage(kReportWarning, this, kFunction, kReportModuleKernel,
                             kMsgInsufficientSpace, {shown, available / 1024});
}

}  // namespace kovard

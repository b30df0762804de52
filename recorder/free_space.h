// Where the recording component learns the space available for its database file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/env/env.h"

namespace kovard {

// Installs fn as the source of Check4FreeSpace's figure (an empty one restores the
// file system's own) and returns the one installed before: the free space of the
// process's environment (SetDefaultAvailableBytesSource).
AvailableBytesFn SetAvailableBytesSource(AvailableBytesFn fn);

// The free-space estimate of a recording: models × steps × 8 bytes, where steps is
// (xmax − xmin) / width truncated; a width that is not positive estimates no steps.
// Saturates instead of overflowing.
uint64_t ExpectedRecordingBytes(int32_t models, double xmin, double xmax, double width);

}  // namespace kovard

// Where the recording component learns the space available for its database file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kovard {

// Bytes available to this process on the file system that holds path; false when
// they cannot be determined.
using AvailableBytesFn = std::function<bool(const std::string& path, uint64_t* bytes)>;

// Installs fn as the source of Check4FreeSpace's figure (an empty one restores the
// file system's own) and returns the one installed before.
AvailableBytesFn SetAvailableBytesSource(AvailableBytesFn fn);

// The free-space estimate of a recording: models × steps × 8 bytes, where steps is
// (xmax − xmin) / width truncated; a width that is not positive estimates no steps.
// Saturates instead of overflowing.
uint64_t ExpectedRecordingBytes(int32_t models, double xmin, double xmax, double width);

}  // namespace kovard

#pragma once

#include <cstdint>

namespace kovard {

// The last-error code of the library (one value for the whole process).
uint32_t GetLastKVBError();

}  // namespace kovard

// The library's one process-wide last-error code. Every failure path sets it just
// before returning; nothing resets it on success. The values and their texts are
// listed in kovard/error_codes.h.
#pragma once

#include <cstdint>

namespace kovard {

void SetLastKVBError(uint32_t code);

}  // namespace kovard

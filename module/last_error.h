// The library's one process-wide last-error code. Every failure path sets it just
// before returning; nothing resets it on success. The values and their texts are
// listed in kovard/error_codes.h.
#pragma once

#include <cstdint>
#include <string>

#include "kovard/last_error.h"  // GetLastKVBError, SetLastKVBError(code) (exported)

namespace kovard {

// SetLastKVBError(code): kovard/last_error.h; the text of an earlier failure goes
// with its code.
// Sets the code together with a text that says what the code alone does not (the
// names involved, for one).
void SetLastKVBError(uint32_t code, std::string text);

// A failure's last step: sets code and gives value (return FailWith(code, value)).
template <class T>
T FailWith(uint32_t code, T value) {
  SetLastKVBError(code);
  return value;
}

}  // namespace kovard

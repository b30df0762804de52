#pragma once

#include <cstdint>
#include <string>
#include "kovard/export.h"

KOVARD_API_BEGIN
namespace kovard {

// The last-error code of the library (one value for the whole process).
uint32_t GetLastKVBError();

// Sets the code (and empties its text). A caller that sets 0 before a call can
// tell a failure of that call from a plain "no more" (a load at the end of a table
// returns false and leaves the code alone).
void SetLastKVBError(uint32_t code);

// What the last failure was, in words, where its code alone does not say it (the
// names involved); empty otherwise. It is set and replaced together with the code.
std::string GetLastKVBErrorText();

// What a code says in words, for messages: "the disk is full (error 1101)".
std::string DescribeKVBError(uint32_t code);

}  // namespace kovard
KOVARD_API_END

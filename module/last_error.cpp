/*
 * Holds the last error code in one variable, 0 until first set.
 */
#include "module/last_error.h"

#include "kovard/last_error.h"

namespace kovard {
namespace {
uint32_t g_lastError = 0;
}

void SetLastKVBError(uint32_t code) { g_lastError = code; }

uint32_t GetLastKVBError() { return g_lastError; }

}  // namespace kovard

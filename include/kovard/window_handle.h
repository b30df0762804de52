// Handle of a window that owns a progress display. The library never looks into it:
// it is passed through from the caller (or the simulator kernel) to the display.
#pragma once

#include "kovard/export.h"

KOVARD_API_BEGIN
namespace kovard {

using HWND = void*;

}  // namespace kovard
KOVARD_API_END

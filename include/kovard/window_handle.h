// Handle of a window that owns a progress display. The library never looks into it:
// it is passed through from the caller (or the simulator kernel) to the display.
#pragma once

namespace kovard {

using HWND = void*;

}  // namespace kovard

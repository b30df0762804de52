// PNG files of RGB pictures.
#pragma once

#include <string>

namespace kovard::kvb {

class Canvas;

// Writes the picture to path (8-bit RGB, not interlaced). On failure returns false
// with the reason in error and leaves no file behind.
bool WritePng(const std::string& path, const Canvas& picture, std::string& error);

}  // namespace kovard::kvb

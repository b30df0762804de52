// 8-bit text (the process's "ANSI" code page) to UTF-16 and back.
//
// The code page is Windows-1252 unless the environment variable KOVARD_CODEPAGE
// names another supported one ("1252" or "28591" for ISO-8859-1). The conversion is
// lossless both ways for every byte: the five bytes that Windows-1252 leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the code points of the same value,
// as the platform this format comes from does. UTF-16 units that the code page cannot
// represent become '?'.
#pragma once

#include <string>
#include <string_view>

#include "kovard/text.h"  // AnsiHolds, AnsiCodePageName (exported)

namespace kovard::text {

std::u16string AnsiToUtf16(std::string_view ansi);
std::string Utf16ToAnsi(std::u16string_view wide);

}  // namespace kovard::text

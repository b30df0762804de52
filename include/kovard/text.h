// Text as a results database holds it, for programs that show its names or take
// them in UTF-8. The database keeps its 8-bit text in the process's ANSI code page
// (kovard/variant.h converts that to UTF-16 and back: AnsiToBstr, BstrToAnsi) and
// the names of the elements of its file in UTF-16.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kovard/export.h"

KOVARD_API_BEGIN
namespace kovard::text {

// Whether the code page has a byte for the UTF-16 unit (no surrogate has one): a
// name with a unit it lacks cannot be stored as it stands.
bool AnsiHolds(char16_t unit);
// The code page's name, for messages: "Windows-1252" or "ISO-8859-1".
const char* AnsiCodePageName();

}  // namespace kovard::text

namespace kovard::storage {

// The longest name of an element of the file (a table name), in UTF-16 units.
inline constexpr size_t kMaxNameUnits = 31;

// UTF-16 to UTF-8 and back (unpaired surrogates become U+FFFD).
std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);

}  // namespace kovard::storage

namespace kovard {

// The key by which the file finds a table: the name in UTF-16 (the file's code
// page), each unit uppercased as the file compares element names. Names with one
// key are one table of the file, whatever their letter case.
std::u16string KVBTableKey(std::string_view name);

}  // namespace kovard
KOVARD_API_END

// Names of the file's 8-bit code page as text of the user's locale (UTF-8).
#pragma once

#include <string>
#include <string_view>

namespace kovard::kvb {

std::string FromFile(std::string_view ansi);
// The shortest text of a number that reads back as the same double.
std::string NumberText(double v);
// A text quoted for CSV (only when it needs quotes) or as a JSON string.
std::string CsvField(std::string_view utf8);
std::string JsonString(std::string_view utf8);

}  // namespace kovard::kvb

/*
 * Converts stored names and numbers to output text; the CSV and JSON helpers pass UTF-8 bytes
 * beyond ASCII through unchanged.
 */
#include "tools/kvb/text.h"

#include <charconv>
#include <cstdio>

#include "kovard/text.h"
#include "kovard/variant.h"

namespace kovard::kvb {

std::string FromFile(std::string_view ansi) { return storage::Utf16ToUtf8(AnsiToBstr(ansi)); }

std::string NumberText(double v) {
  // The longest shortest form of a double has 24 characters, so to_chars cannot run out of room.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);  // nan and inf as "nan", "inf", "-inf"
}

std::string CsvField(std::string_view utf8) {
  if (utf8.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(utf8);
  std::string out = "\"";
  for (char c : utf8) {
    // Inner quotes are doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string JsonString(std::string_view utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    // Where char is signed, UTF-8 bytes from 0x80 on would be negative and pass for control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace kovard::kvb

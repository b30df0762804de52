#include "platform/text/codepage.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/env/env.h"

namespace kovard::text {
namespace {

// Windows-1252 bytes 0x80..0x9F; the undefined ones keep their own value.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Names convert the same everywhere in the process: the code page of its environment.
bool UseLatin1() {
  static const bool latin1 = DefaultEnv().CodePage() == env::CodePage::Latin1;
  return latin1;
}

char16_t ByteToUnit(unsigned char b) {
  if (b >= 0x80 && b <= 0x9F && !UseLatin1()) return kCp1252High[b - 0x80];
  return b;
}

char UnitToByte(char16_t u) {
  // These ranges are the same in both code pages, so only 0x80 to 0x9F needs a choice.
  if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) return static_cast<char>(u);
  if (UseLatin1()) return u <= 0xFF ? static_cast<char>(u) : '?';
  // The byte follows from the index: 0x0153 sits at 28, which gives 0x9C.
  for (size_t i = 0; i < kCp1252High.size(); ++i)
    if (kCp1252High[i] == u) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

bool AnsiHolds(char16_t unit) { return unit == u'?' || UnitToByte(unit) != '?'; }

const char* AnsiCodePageName() { return UseLatin1() ? "ISO-8859-1" : "Windows-1252"; }

std::u16string AnsiToUtf16(std::string_view ansi) {
  std::u16string out;
  out.reserve(ansi.size());
  // Where char is signed, bytes from 0x80 up would be negative without the cast.
  for (char c : ansi) out.push_back(ByteToUnit(static_cast<unsigned char>(c)));
  return out;
}

std::string Utf16ToAnsi(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char16_t u = wide[i];
    // A surrogate pair is one character the code page cannot hold: one '?'.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF)
      ++i;
    // For a pair, u is still the high surrogate, which yields the '?'.
    out.push_back(UnitToByte(u));
  }
  return out;
}

}  // namespace kovard::text

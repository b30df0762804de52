/*
 * Turns code-page text into UTF-8 by way of UTF-16 and writes lines to stderr; WriteStderrLine
 * passes its bytes on unconverted, so a caller with non-ASCII text converts it first.
 */
#include "outside/terminal.h"

#include <unistd.h>

#include <cstdio>

#include "platform/text/codepage.h"

namespace kovard {

std::string AnsiToTerminal(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char16_t u : text::AnsiToUtf16(ansi)) {
    // Every unit of an 8-bit code page lies in the basic plane: no surrogates.
    const auto c = static_cast<uint32_t>(u);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Up to 11 bits go into two bytes: U+00E9 gives C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Up to 16 bits go into three bytes: U+20AC gives E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void WriteStderrLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace kovard

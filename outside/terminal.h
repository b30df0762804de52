// Showing the library's 8-bit texts on the terminal.
#pragma once

#include <string>
#include <string_view>

namespace kovard {

// 8-bit text of the process code page as UTF-8, for writing to a terminal or log.
std::string AnsiToTerminal(std::string_view ansi);

// Writes text and a line break to stderr in one piece.
void WriteStderrLine(std::string_view text);

bool StdinIsTerminal();
bool StderrIsTerminal();

}  // namespace kovard

#include "module/text_format.h"

#include <cstdio>

namespace kovard {
namespace {

// Other letters, a precision or a '+' are not recognized; their '%' is then copied as plain text.
constexpr std::string_view kConversions = "sdiuxXc";

// One conversion of a format: "%-08lu" gives flags "-0", width 8, letter 'u'.
struct Conversion {
  bool leftAlign = false;
  bool zeroPad = false;
  size_t width = 0;
  char letter = 0;
  size_t length = 0;  // characters of the format it takes, '%' included
};

// Parses the conversion at format[pos] == '%'; letter 0 when there is none.
Conversion ParseConversion(std::string_view format, size_t pos) {
  Conversion c;
  size_t i = pos + 1;
  for (; i < format.size() && (format[i] == '-' || format[i] == '0'); ++i) {
    (format[i] == '-' ? c.leftAlign : c.zeroPad) = true;
  }
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    // Stops growing at four digits while the remaining digits are still consumed: "%12345d" gets
    // width 1234.
    if (c.width < 1000) c.width = c.width * 10 + static_cast<size_t>(format[i] - '0');
  }
  while (i < format.size() && (format[i] == 'l' || format[i] == 'h')) ++i;
  if (i < format.size() && kConversions.find(format[i]) != std::string_view::npos) {
    c.letter = format[i];
    c.length = i + 1 - pos;
  }
  return c;
}

void AppendPadded(std::string& out, const Conversion& c, std::string_view text) {
  const size_t pad = c.width > text.size() ? c.width - text.size() : 0;
  if (c.leftAlign) {
    out.append(text);
    out.append(pad, ' ');
    return;
  }
  const bool zeros = c.zeroPad && c.letter != 's' && c.letter != 'c';
  // The sign goes before the zeros: "%05d" with -42 has pad 2 and gives "-0042". The pad was
  // computed with the sign included, so the width stays right.
  if (zeros && !text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  out.append(pad, zeros ? '0' : ' ');
  out.append(text);
}

}  // namespace

std::string KvbTextArg::Number(char c) const {
  char buf[32];
  const bool asUnsigned = c == 'u' || c == 'x' || c == 'X';
  if (c == 'c') {
    const auto v = m_kind == Kind::Signed ? static_cast<uint64_t>(m_signed) : m_unsigned;
    return std::string(1, static_cast<char>(v & 0xFF));
  }
  if (asUnsigned) {
    uint64_t v = m_unsigned;
    if (m_kind == Kind::Signed) {
      v = m_signed < 0 ? static_cast<uint32_t>(static_cast<int32_t>(m_signed))
                       : static_cast<uint64_t>(m_signed);
    }
    const char* fmt = c == 'u' ? "%llu" : (c == 'x' ? "%llx" : "%llX");
    std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned long long>(v));
  } else if (m_kind == Kind::Signed) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(m_signed));
  } else {
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(m_unsigned));
  }
  return buf;
}

std::string FormatKVBText(std::string_view format, std::initializer_list<KvbTextArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  const KvbTextArg* next = args.begin();
  for (size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      out.push_back(format[i++]);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    const Conversion c = ParseConversion(format, i);
    if (c.letter == 0) {
      out.push_back(format[i++]);
      continue;
    }
    i += c.length;
    if (next == args.end()) continue;
    const KvbTextArg& arg = *next++;
    if (arg.IsText()) {
      AppendPadded(out, c, arg.Text());
    } else {
      AppendPadded(out, c, arg.Number(c.letter == 's' ? 'd' : c.letter));
    }
  }
  return out;
}

// "%s (%uK)" gives "su". Flags, width and length prefixes are left out, so "%5u" and "%u" count as
// equal, while 'd' and 'i' differ.
std::string ConversionSignature(std::string_view format) {
  std::string sig;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    const Conversion c = ParseConversion(format, i);
    if (c.letter != 0) {
      sig.push_back(c.letter);
      // One less than the length, because the loop adds the last step itself.
      i += c.length - 1;
    }
  }
  return sig;
}

}  // namespace kovard

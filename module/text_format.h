// Formatting of message texts.
//
// Message texts are printf-style formats ("%s", "%u", ...) that may come from a
// language resource module; they are filled here from typed arguments, never by
// handing the text to printf, so a text whose conversions do not match its
// arguments cannot read beyond them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kovard {

class KvbTextArg {
 public:
  // Implicit, so that calls read FormatKVBText(text, {path, kib}).
  KvbTextArg(const char* text) : m_text(text ? text : "") {}
  KvbTextArg(const std::string& text) : m_text(text) {}
  KvbTextArg(std::string_view text) : m_text(text) {}
  KvbTextArg(int32_t value) : m_kind(Kind::Signed), m_signed(value) {}
  KvbTextArg(int64_t value) : m_kind(Kind::Signed), m_signed(value) {}
  KvbTextArg(uint32_t value) : m_kind(Kind::Unsigned), m_unsigned(value) {}
  KvbTextArg(uint64_t value) : m_kind(Kind::Unsigned), m_unsigned(value) {}

  bool IsText() const { return m_kind == Kind::Text; }
  std::string_view Text() const { return m_text; }
  // The number as conversion c ('d', 'i', 'u', 'x', 'X', 'c') writes it.
  std::string Number(char c) const;

 private:
  enum class Kind { Text, Signed, Unsigned };
  Kind m_kind = Kind::Text;
  std::string_view m_text;
  int64_t m_signed = 0;
  uint64_t m_unsigned = 0;
};

// Fills the conversions of format in order from args: %s, %d, %i, %u, %x, %X and %c
// with optional flags '-' and '0', a width and the length modifiers l, ll, h; "%%"
// is a percent sign. A number given to %s is written in decimal, a text given to a
// numeric conversion as it is; a conversion without argument writes nothing; an
// unknown conversion is copied as it stands. %u, %x and %X write a negative number
// as the unsigned 32-bit value of the same bits (-1 gives 4294967295).
std::string FormatKVBText(std::string_view format, std::initializer_list<KvbTextArg> args);

// The conversion letters of format in order ("%s ... %uK" gives "su"), to check that
// a translated text takes the same arguments as the original.
std::string ConversionSignature(std::string_view format);

}  // namespace kovard

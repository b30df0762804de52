/*
 * Decides which element names are valid and how they sort, and converts text between UTF-16 and
 * UTF-8. CompareNames folds case through UpperUnit, which looks a unit up in a sorted table of
 * runs, so the order depends on no locale. The conversions never fail: malformed input they detect
 * becomes U+FFFD, which means that such text does not survive a round trip. Nothing here keeps
 * state between calls.
 */
#include "platform/storage/names.h"

#include <algorithm>
#include <iterator>

namespace kovard::storage {
namespace {

// Runs of the uppercase mapping: units first, first + stride, ... (count of them)
// map to unit + delta. Characters of Unicode 5.0 and earlier only, so that the order
// of names does not move with newer Unicode versions.
struct UpperRun {
  uint16_t first;
  uint16_t count;
  uint8_t stride;
  int32_t delta;
};

// Runs must stay sorted by first and must not overlap, because UpperUnit looks only at the last
// run that starts at or below the unit. A changed mapping also changes the order of names, so
// trees sorted under the old table could no longer be searched reliably.
constexpr UpperRun kUpperRuns[] = {
    {0x0061, 26, 1, -32}, {0x00B5, 1, 1, 743},    {0x00E0, 23, 1, -32},   {0x00F8, 7, 1, -32},
    {0x00FF, 1, 1, 121},  {0x0101, 24, 2, -1},    {0x0131, 1, 1, -232},   {0x0133, 3, 2, -1},
    {0x013A, 8, 2, -1},   {0x014B, 23, 2, -1},    {0x017A, 3, 2, -1},     {0x017F, 1, 1, -300},
    {0x0180, 1, 1, 195},  {0x0183, 2, 2, -1},     {0x0188, 1, 1, -1},     {0x018C, 1, 1, -1},
    {0x0192, 1, 1, -1},   {0x0195, 1, 1, 97},     {0x0199, 1, 1, -1},     {0x019A, 1, 1, 163},
    {0x019E, 1, 1, 130},  {0x01A1, 3, 2, -1},     {0x01A8, 1, 1, -1},     {0x01AD, 1, 1, -1},
    {0x01B0, 1, 1, -1},   {0x01B4, 2, 2, -1},     {0x01B9, 1, 1, -1},     {0x01BD, 1, 1, -1},
    {0x01BF, 1, 1, 56},   {0x01C5, 1, 1, -1},     {0x01C6, 1, 1, -2},     {0x01C8, 1, 1, -1},
    {0x01C9, 1, 1, -2},   {0x01CB, 1, 1, -1},     {0x01CC, 1, 1, -2},     {0x01CE, 8, 2, -1},
    {0x01DD, 1, 1, -79},  {0x01DF, 9, 2, -1},     {0x01F2, 1, 1, -1},     {0x01F3, 1, 1, -2},
    {0x01F5, 1, 1, -1},   {0x01F9, 20, 2, -1},    {0x0223, 9, 2, -1},     {0x023C, 1, 1, -1},
    {0x0242, 1, 1, -1},   {0x0247, 5, 2, -1},     {0x0253, 1, 1, -210},   {0x0254, 1, 1, -206},
    {0x0256, 2, 1, -205}, {0x0259, 1, 1, -202},   {0x025B, 1, 1, -203},   {0x0260, 1, 1, -205},
    {0x0263, 1, 1, -207}, {0x0268, 1, 1, -209},   {0x0269, 1, 1, -211},   {0x026B, 1, 1, 10743},
    {0x026F, 1, 1, -211}, {0x0272, 1, 1, -213},   {0x0275, 1, 1, -214},   {0x027D, 1, 1, 10727},
    {0x0280, 1, 1, -218}, {0x0283, 1, 1, -218},   {0x0288, 1, 1, -218},   {0x0289, 1, 1, -69},
    {0x028A, 2, 1, -217}, {0x028C, 1, 1, -71},    {0x0292, 1, 1, -219},   {0x0345, 1, 1, 84},
    {0x037B, 3, 1, 130},  {0x03AC, 1, 1, -38},    {0x03AD, 3, 1, -37},    {0x03B1, 17, 1, -32},
    {0x03C2, 1, 1, -31},  {0x03C3, 9, 1, -32},    {0x03CC, 1, 1, -64},    {0x03CD, 2, 1, -63},
    {0x03D0, 1, 1, -62},  {0x03D1, 1, 1, -57},    {0x03D5, 1, 1, -47},    {0x03D6, 1, 1, -54},
    {0x03D9, 12, 2, -1},  {0x03F0, 1, 1, -86},    {0x03F1, 1, 1, -80},    {0x03F2, 1, 1, 7},
    {0x03F5, 1, 1, -96},  {0x03F8, 1, 1, -1},     {0x03FB, 1, 1, -1},     {0x0430, 32, 1, -32},
    {0x0450, 16, 1, -80}, {0x0461, 17, 2, -1},    {0x048B, 27, 2, -1},    {0x04C2, 7, 2, -1},
    {0x04CF, 1, 1, -15},  {0x04D1, 34, 2, -1},    {0x0561, 38, 1, -48},   {0x1D7D, 1, 1, 3814},
    {0x1E01, 75, 2, -1},  {0x1E9B, 1, 1, -59},    {0x1EA1, 45, 2, -1},    {0x1F00, 8, 1, 8},
    {0x1F10, 6, 1, 8},    {0x1F20, 8, 1, 8},      {0x1F30, 8, 1, 8},      {0x1F40, 6, 1, 8},
    {0x1F51, 4, 2, 8},    {0x1F60, 8, 1, 8},      {0x1F70, 2, 1, 74},     {0x1F72, 4, 1, 86},
    {0x1F76, 2, 1, 100},  {0x1F78, 2, 1, 128},    {0x1F7A, 2, 1, 112},    {0x1F7C, 2, 1, 126},
    {0x1F80, 8, 1, 8},    {0x1F90, 8, 1, 8},      {0x1FA0, 8, 1, 8},      {0x1FB0, 2, 1, 8},
    {0x1FB3, 1, 1, 9},    {0x1FBE, 1, 1, -7205},  {0x1FC3, 1, 1, 9},      {0x1FD0, 2, 1, 8},
    {0x1FE0, 2, 1, 8},    {0x1FE5, 1, 1, 7},      {0x1FF3, 1, 1, 9},      {0x214E, 1, 1, -28},
    {0x2170, 16, 1, -16}, {0x2184, 1, 1, -1},     {0x24D0, 26, 1, -26},   {0x2C30, 47, 1, -48},
    {0x2C61, 1, 1, -1},   {0x2C65, 1, 1, -10795}, {0x2C66, 1, 1, -10792}, {0x2C68, 3, 2, -1},
    {0x2C76, 1, 1, -1},   {0x2C81, 50, 2, -1},    {0x2D00, 38, 1, -7264}, {0xFF41, 26, 1, -32},
};

}  // namespace

char16_t UpperUnit(char16_t c) {
  if (c < 0x61) return c;
  // ASCII is answered without the table search; 0x7B to 0x7F have no uppercase form.
  if (c < 0x80) return c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;  // the first run
  // Last run whose first unit is <= c.
  auto it = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), c,
                             [](char16_t v, const UpperRun& r) { return v < r.first; });
  if (it == std::begin(kUpperRuns)) return c;
  const UpperRun& r = *std::prev(it);
  uint32_t off = static_cast<uint32_t>(c - r.first);
  // A unit inside the span of a run may still not belong to it. With the run {0x0101, 24, 2, -1},
  // 0x0103 is at offset 2 and maps to 0x0102, while 0x0102 is at offset 1 and stays. 0x00F7 is at
  // offset 23 from 0x00E0, past its 23 units, and stays too.
  if (off % r.stride != 0 || off / r.stride >= r.count) return c;
  return static_cast<char16_t>(static_cast<int32_t>(c) + r.delta);
}

// Copies the name while checking it and hands it over only at the end, so *out is untouched when
// the name is refused. Case is kept as given.
HRESULT CheckElementName(const char16_t* name, std::u16string* out) {
  if (name == nullptr || *name == u'\0') return STG_E_INVALIDNAME;
  std::u16string s;
  for (const char16_t* p = name; *p != u'\0'; ++p) {
    // Tested before the append, so a name of exactly kMaxNameUnits passes and the scan stops at
    // the first unit beyond it, however long the input is.
    if (s.size() == kMaxNameUnits) return STG_E_INVALIDNAME;
    if (*p == u'/' || *p == u'\\' || *p == u':' || *p == u'!') return STG_E_INVALIDNAME;
    s.push_back(*p);
  }
  *out = std::move(s);
  return S_OK;
}

int CompareNames(std::u16string_view a, std::u16string_view b) {
  // Length decides before any content: "b" sorts before "aa".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal units need no lookup, which spares the table search for names that differ little.
    if (a[i] == b[i]) continue;
    char16_t x = UpperUnit(a[i]);
    char16_t y = UpperUnit(b[i]);
    // The uppercase values are compared, not the raw ones: "ab" sorts before "a_", since B (0x42)
    // is below the underscore (0x5F) although b (0x62) is above it. Surrogates compare as plain
    // units, not as code points.
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // A high surrogate counts as half of a pair only when a low one follows; the bounds test comes
    // first so that a high surrogate at the end is not read past. D83D DE00 gives 0x10000 + 0xF400
    // + 0x200 = 0x1F600, written as F0 9F 98 80.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    uint32_t c = 0xFFFD;
    // Sequence length from the lead byte; 0 for a byte that cannot start one (0x80 to 0xBF, and
    // 0xF8 up).
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the input gives up one byte at a time: E2 82 at the end
    // becomes two U+FFFD.
    if (n == 0 || i + n > s.size()) {
      ++i;
    } else {
      // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
      // for four.
      c = n == 1 ? b : (b & (0x7F >> n));
      bool ok = true;
      for (size_t k = 1; k < n; ++k) {
        auto t = static_cast<unsigned char>(s[i + k]);
        if ((t >> 6) != 2) {
          ok = false;
          break;
        }
        c = (c << 6) | (t & 0x3F);
      }
      // After a bad continuation byte only the lead is skipped, so the byte that broke the
      // sequence is read again as a possible start: C3 41 gives U+FFFD and then A.
      i += ok ? n : 1;
      // Four bytes can encode values up to 0x1FFFFF, and three can encode surrogates; the whole
      // sequence then becomes a single U+FFFD.
      if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    }
    if (c >= 0x10000) {
      // After the subtraction at most 20 bits remain, ten for each surrogate.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace kovard::storage

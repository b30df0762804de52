// The archive (kovard/archive.h) and the length prefix of its text form, which the
// record encoding (streams/record_codec.h) uses as well.
//
// Prefix of an 8-bit text of n bytes: n < 0xFF one byte n; n < 0xFFFE the byte 0xFF
// and n as u16; else 0xFF, 0xFFFF and n as u32 (n up to kMaxTextLength). A wide text
// starts with the marker 0xFF 0xFFFE, followed by a prefix of the same form that
// counts 16-bit units (UTF-16LE), which are converted to 8-bit text on loading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kovard/archive.h"

namespace kovard {

inline constexpr uint64_t kMaxTextLength = 0xFFFFFFFEu;
inline constexpr size_t kMaxTextPrefix = 7;

// Writes the prefix of a text of length bytes; returns its size (1, 3 or 7), or 0
// when length exceeds kMaxTextLength.
size_t EncodeTextLength(uint64_t length, uint8_t (&prefix)[kMaxTextPrefix]);

// Decodes a prefix through read(void* to, size_t count) -> bool (false: the data
// end). On success length is the count of characters (of 16-bit units when wide).
// False when read fails or the prefix is not valid (a second wide marker, the
// length 0xFFFFFFFF).
template <class Read>
bool DecodeTextLength(Read&& read, uint64_t& length, bool& wide) {
  wide = false;
  for (;;) {
    uint8_t b[4] = {};
    if (!read(b, 1)) return false;
    if (b[0] < 0xFF) {
      length = b[0];
      return true;
    }
    if (!read(b, 2)) return false;
    const uint32_t w = b[0] | (uint32_t{b[1]} << 8);
    if (w == 0xFFFE) {
      if (wide) return false;  // a second marker is no length
      wide = true;
      continue;
    }
    if (w < 0xFFFF) {
      length = w;
      return true;
    }
    if (!read(b, 4)) return false;
    const uint32_t d =
        b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
    if (d == 0xFFFFFFFFu) return false;
    length = d;
    return true;
  }
}

// count UTF-16LE units at units as 8-bit text.
std::string WideTextToAnsi(const uint8_t* units, size_t count);

}  // namespace kovard

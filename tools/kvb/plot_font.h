// A small bitmap font for the labels of plots: 5 x 8 pixel glyphs (7 rows above
// the base line, one below) of printable ASCII and the signs degree, micro and ohm;
// other characters show as a box.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kovard::kvb {

// One glyph cell, with a column and a row of spacing.
inline constexpr int kGlyphCellWidth = 6;
inline constexpr int kGlyphCellHeight = 9;

// Rows top to bottom; bit 4 of a row is its leftmost pixel.
using GlyphRows = std::array<uint8_t, 8>;

// The glyphs of UTF-8 text, one per character.
std::vector<const GlyphRows*> GlyphsOf(std::string_view utf8);

// Width in pixels of text drawn at scale 1.
int TextWidth(std::string_view utf8);

}  // namespace kovard::kvb

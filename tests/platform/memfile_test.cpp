/*
 * Tests a growable in-memory file with a position of its own: writing in small growth steps,
 * seeking, changing the length and handing over the buffer. Position and length are separate: a
 * seek may go past the end without growing the file, and a later write fills the gap with zeros.
 * Refused operations must leave both as they were.
 */
#include "platform/memfile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kovard {
namespace {

// An empty file may have a null buffer, which gives an empty vector here.
std::vector<uint8_t> Content(const CMemFile& f) {
  const uint8_t* p = f.GetBuffer();
  return p ? std::vector<uint8_t>(p, p + f.GetLength()) : std::vector<uint8_t>{};
}

TEST(MemFile, WritesAcrossGrowStepsAndReadsBackWithShortReadAtEnd) {
  CMemFile f(3);  // tiny steps: every write crosses one
  std::string text;
  for (int i = 0; i < 200; ++i) {
    const std::string piece = std::to_string(i) + ",";
    ASSERT_TRUE(f.Write(piece.data(), static_cast<uint32_t>(piece.size())));
    text += piece;
  }
  EXPECT_EQ(f.GetLength(), text.size());
  EXPECT_EQ(f.GetPosition(), text.size());
  EXPECT_EQ(f.GetRemaining(), 0u);

  f.SeekToBegin();
  // Ten bytes more than were written, so the read has to stop at the end and report the shorter
  // count.
  std::string back(text.size() + 10, '\0');
  EXPECT_EQ(f.Read(back.data(), static_cast<uint32_t>(back.size())), text.size());
  back.resize(text.size());
  EXPECT_EQ(back, text);
  char c = 'x';
  EXPECT_EQ(f.Read(&c, 1), 0u);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(f.Read(nullptr, 5), 0u);
  EXPECT_FALSE(f.Write(nullptr, 1));
  EXPECT_TRUE(f.Write(nullptr, 0));
}

TEST(MemFile, SeekTable) {
  struct Case {
    int64_t start, offset;
    uint32_t from;
    int64_t result;  // -1: refused, position stays at start
  };
  constexpr int64_t kMax = static_cast<int64_t>(CMemFile::kMaxLength);
  // Rows run on a 10-byte file. From the end, 10 + 20 = 30 is allowed, but 10 + (kMax - 9) is kMax
  // + 1 and refused. The INT64 rows would overflow or go far below zero if simply added.
  const Case cases[] = {
      {5, 3, CMemFile::begin, 3},
      {5, 2, CMemFile::current, 7},
      {5, -5, CMemFile::current, 0},
      {5, -6, CMemFile::current, -1},
      {5, -10, CMemFile::end, 0},
      {5, -11, CMemFile::end, -1},
      {5, 20, CMemFile::end, 30},
      {0, -1, CMemFile::begin, -1},
      {0, kMax, CMemFile::begin, kMax},
      {0, kMax - 9, CMemFile::end, -1},
      {5, INT64_MAX, CMemFile::current, -1},
      {5, INT64_MIN, CMemFile::end, -1},
      {5, 0, 3, -1},
  };
  for (const Case& c : cases) {
    CMemFile f;
    ASSERT_TRUE(f.SetLength(10));
    ASSERT_EQ(f.Seek(c.start, CMemFile::begin), c.start);
    EXPECT_EQ(f.Seek(c.offset, c.from), c.result) << c.start << " " << c.offset << " " << c.from;
    EXPECT_EQ(f.GetPosition(), static_cast<uint64_t>(c.result < 0 ? c.start : c.result));
    EXPECT_EQ(f.GetLength(), 10u);
  }
}

TEST(MemFile, GapsAndLengthChangesAreZeroFilledAndKeepThePosition) {
  CMemFile f;
  ASSERT_EQ(f.Seek(4, CMemFile::begin), 4);
  EXPECT_EQ(f.Read(nullptr, 0), 0u);
  const uint8_t ab[] = {0xAB, 0xCD};
  ASSERT_TRUE(f.Write(ab, 2));
  EXPECT_EQ(Content(f), (std::vector<uint8_t>{0, 0, 0, 0, 0xAB, 0xCD}));

  ASSERT_TRUE(f.SetLength(5));  // position 6 is now past the end
  EXPECT_EQ(f.GetPosition(), 6u);
  EXPECT_EQ(f.GetRemaining(), 0u);
  // Growing again must show zeros at offset 5, where 0xCD stood before the cut, and not the old
  // byte.
  ASSERT_TRUE(f.SetLength(8));
  EXPECT_EQ(Content(f), (std::vector<uint8_t>{0, 0, 0, 0, 0xAB, 0, 0, 0}));

  // Nothing may grow past the limit, and a refused change changes nothing.
  EXPECT_FALSE(f.SetLength(CMemFile::kMaxLength + 1));
  // Seeking exactly to the limit is allowed; one byte written there would end at kMaxLength + 1.
  ASSERT_EQ(f.Seek(static_cast<int64_t>(CMemFile::kMaxLength), CMemFile::begin),
            static_cast<int64_t>(CMemFile::kMaxLength));
  EXPECT_FALSE(f.Write(ab, 1));
  EXPECT_EQ(f.GetLength(), 8u);

  EXPECT_EQ(f.SeekToEnd(), 8u);
  const std::vector<uint8_t> taken = f.Detach();
  EXPECT_EQ(taken.size(), 8u);
  EXPECT_EQ(f.GetLength(), 0u);
  EXPECT_EQ(f.GetPosition(), 0u);
  EXPECT_EQ(f.GetBuffer(), nullptr);
}

}  // namespace
}  // namespace kovard

/*
 * Checks the in-memory stream through its IStream interface: growth, seeking, resizing, copying
 * and the codes for refused calls. The tests get an empty stream from NewMem, change it, and
 * compare its length and content through Size and ReadAll. ReadAll moves the stream's position, so
 * a test that cares about the position has to ask for it first.
 */
#include <gtest/gtest.h>

#include <string>

#include "kovard/storage.h"

namespace kovard {
namespace {

// The returned pointer owns the stream, which goes away with it at the end of the test.
ComPtr<IStream> NewMem() {
  ComPtr<IStream> s;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, 1, s.Out()), S_OK);
  return s;
}

// STATFLAG_NONAME leaves out the name, which the caller would otherwise have to free.
uint64_t Size(IStream* s) {
  STATSTG st;
  EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.type, STGTY_STREAM);
  return st.size;
}

// Reads from the start whatever the position was, and leaves the position at the end.
std::string ReadAll(IStream* s) {
  std::string out(Size(s), '\0');
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  uint32_t got = 0;
  EXPECT_EQ(s->Read(out.data(), static_cast<uint32_t>(out.size()), &got), S_OK);
  EXPECT_EQ(got, out.size());
  return out;
}

TEST(MemoryStream, RefusesInitialMemoryAndNullOut) {
  IStream* s = nullptr;
  char block[4];
  EXPECT_EQ(CreateStreamOnHGlobal(block, 1, &s), E_INVALIDARG);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, 1, nullptr), E_INVALIDARG);
}

TEST(MemoryStream, GrowsThroughManyWritesAndKeepsEveryByte) {
  auto s = NewMem();
  std::string expect;
  // The numbers 0 to 19999 with their commas come to 108890 bytes in small pieces, so the buffer
  // has to grow many times over.
  for (int i = 0; i < 20000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    uint32_t put = 0;
    ASSERT_EQ(s->Write(piece.data(), static_cast<uint32_t>(piece.size()), &put), S_OK);
    ASSERT_EQ(put, piece.size());
    expect += piece;
  }
  EXPECT_EQ(Size(s.get()), expect.size());
  EXPECT_EQ(ReadAll(s.get()), expect);
}

TEST(MemoryStream, SeekBeyondEndThenWriteZeroFillsTheGap) {
  auto s = NewMem();
  uint64_t pos = 0;
  ASSERT_EQ(s->Seek(5, STREAM_SEEK_SET, &pos), S_OK);
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(Size(s.get()), 0u);  // seeking alone does not grow
  ASSERT_EQ(s->Write("ab", 2, nullptr), S_OK);
  EXPECT_EQ(ReadAll(s.get()), std::string("\0\0\0\0\0ab", 7));
  // Reading at or past the end gives no bytes and no error.
  char c = 'x';
  // Starts at 9 so that a Read which does not set the count is noticed.
  uint32_t got = 9;
  EXPECT_EQ(s->Read(&c, 1, &got), S_OK);
  EXPECT_EQ(got, 0u);
}

TEST(MemoryStream, SeekOriginsAndInvalidTargets) {
  auto s = NewMem();
  s->Write("0123456789", 10, nullptr);
  uint64_t pos = 0;
  // From a length of 10 this goes to 7, the next step back goes to 5, and 6 more back would be -1,
  // which is refused.
  EXPECT_EQ(s->Seek(-3, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos, 7u);
  EXPECT_EQ(s->Seek(-2, STREAM_SEEK_CUR, &pos), S_OK);
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(s->Seek(-6, STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(0, 7, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(INT64_MAX, STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s->Seek(0, STREAM_SEEK_CUR, &pos), S_OK);
  EXPECT_EQ(pos, 5u);  // failed seeks leave the position alone
}

TEST(MemoryStream, SetSizeShrinksAndGrowsWithZeros) {
  auto s = NewMem();
  std::string big(100000, 'q');
  s->Write(big.data(), static_cast<uint32_t>(big.size()), nullptr);
  ASSERT_EQ(s->SetSize(3), S_OK);
  EXPECT_EQ(ReadAll(s.get()), "qqq");
  // Bytes 3 to 5 held 'q' before the stream shrank; growing again must show zeros there, not the
  // old content.
  ASSERT_EQ(s->SetSize(6), S_OK);
  EXPECT_EQ(ReadAll(s.get()), std::string("qqq\0\0\0", 6));
  ASSERT_EQ(s->SetSize(0), S_OK);
  EXPECT_EQ(Size(s.get()), 0u);
  // A size that cannot be allocated fails and leaves the old size in place.
  EXPECT_EQ(s->SetSize(uint64_t{1} << 62), E_OUTOFMEMORY);
  EXPECT_EQ(Size(s.get()), 0u);
}

TEST(MemoryStream, CopyToCopiesFromPositionAndAdvancesBoth) {
  auto src = NewMem();
  auto dst = NewMem();
  src->Write("abcdefgh", 8, nullptr);
  dst->Write("XY", 2, nullptr);
  // The copy starts at 'c', while the target stands after "XY". Four bytes, "cdef", take the
  // source to 6, and the second copy finds only "gh".
  src->Seek(2, STREAM_SEEK_SET, nullptr);
  uint64_t read = 0, written = 0;
  ASSERT_EQ(src->CopyTo(dst.get(), 4, &read, &written), S_OK);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(written, 4u);
  uint64_t pos = 0;
  src->Seek(0, STREAM_SEEK_CUR, &pos);
  EXPECT_EQ(pos, 6u);
  // Asking for more than is left copies up to the end.
  ASSERT_EQ(src->CopyTo(dst.get(), 1000, &read, &written), S_OK);
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(ReadAll(dst.get()), "XYcdefgh");
  EXPECT_EQ(src->CopyTo(nullptr, 1, nullptr, nullptr), STG_E_INVALIDPOINTER);
}

TEST(MemoryStream, CommitAndRevertAreHarmless) {
  auto s = NewMem();
  s->Write("abc", 3, nullptr);
  EXPECT_EQ(s->Commit(STGC_DEFAULT), S_OK);
  // Nothing is rolled back: data written before stays after Revert.
  EXPECT_EQ(s->Revert(), S_OK);
  EXPECT_EQ(ReadAll(s.get()), "abc");
}

}  // namespace
}  // namespace kovard

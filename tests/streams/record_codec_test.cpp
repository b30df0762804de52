/*
 * Checks the record encoding from both sides: what RecordWriter stores is compared with literal
 * bytes, and RecordReader decodes literal or generated bytes from a memory stream. Finish is
 * called before written bytes are looked at, and its HRESULT carries a write failure. The reader
 * reads ahead and puts the stream position right only when it is destroyed, so readers sit in
 * scopes of their own wherever the position is checked afterwards.
 */
#include "streams/record_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "streams/stream_fakes.h"

namespace kovard {
namespace {

// A memory stream holding `bytes`, positioned at 0.
class Mem {
 public:
  explicit Mem(const std::string& bytes = {}) {
    EXPECT_TRUE(m.Create());
    if (!bytes.empty()) m.GetFile()->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Writing leaves the position behind the bytes, and a reader has to start at 0.
    m.SeekToBegin();
  }
  COleStreamFile* file() { return m.GetFile(); }
  // Copies the whole content and then restores the position, so that looking at the bytes does not
  // disturb a later GetPos check.
  std::string bytes() {
    const uint64_t pos = m.GetPos();
    std::string out(m.GetSize(), '\0');
    m.SeekToBegin();
    m.GetFile()->Read(out.data(), static_cast<uint32_t>(out.size()), nullptr);
    m.GetFile()->Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET, nullptr);
    return out;
  }
  CStreamMemory m;
};

std::string Encode(const std::string& s) {
  Mem mem;
  RecordWriter w(mem.file());
  w.String(s);
  EXPECT_EQ(w.Finish(), S_OK);
  return mem.bytes();
}

TEST(RecordCodec, StringPrefixFormsAtTheirBoundaries) {
  struct Case {
    size_t length;
    std::string prefix;
  };
  // A length up to 254 takes one byte; FF announces a 16-bit length and FF FF FF a 32-bit one. The
  // 16-bit form ends at 65533 because 65534 would be stored as FF FE FF, the marker of a wide
  // string. 70000 is 0x11170, hence 70 11 01 00.
  const Case cases[] = {
      {0, std::string("\x00", 1)},
      {254, "\xFE"},
      {255, std::string("\xFF\xFF\x00", 3)},
      {65533, "\xFF\xFD\xFF"},
      {65534, std::string("\xFF\xFF\xFF\xFE\xFF\x00\x00", 7)},
      {70000, std::string("\xFF\xFF\xFF\x70\x11\x01\x00", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'x');
    if (!text.empty()) text.back() = '\xE9';  // 8-bit text goes through unchanged
    const std::string bytes = Encode(text);
    EXPECT_EQ(bytes, c.prefix + text);
    // With bytes left behind the string, the position check can tell a reader that stopped in the
    // right place from one that ran to the end.
    Mem mem(bytes + "tail");
    std::string back;
    {
      RecordReader r(mem.file());
      ASSERT_TRUE(r.String(back));
    }
    EXPECT_EQ(back, text);
    EXPECT_EQ(mem.m.GetPos(), bytes.size());  // just after the string
  }
}

TEST(RecordCodec, FixedFieldsAreLittleEndianWithoutPadding) {
  Mem mem;
  {
    RecordWriter w(mem.file());
    w.Int32(-2);
    w.Double(1.5);
    w.Byte(0x7A);
    w.Time(int64_t{0x1'2345'6789});  // only the low 32 bits are stored
    ASSERT_EQ(w.Finish(), S_OK);
  }
  // 4 + 8 + 1 + 4 = 17 bytes. The length is given because the literal contains zero bytes, which
  // would otherwise end the string.
  EXPECT_EQ(mem.bytes(), std::string("\xFE\xFF\xFF\xFF"
                                     "\x00\x00\x00\x00\x00\x00\xF8\x3F"
                                     "\x7A"
                                     "\x89\x67\x45\x23",
                                     17));
  mem.m.SeekToBegin();
  RecordReader r(mem.file());
  int32_t i = 0;
  double d = 0;
  uint8_t b = 0;
  int64_t t = 0;
  ASSERT_TRUE(r.Int32(i) && r.Double(d) && r.Byte(b) && r.Time(t));
  EXPECT_EQ(i, -2);
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(b, 0x7A);
  EXPECT_EQ(t, 0x23456789);
}

TEST(RecordCodec, WideStringsAreReadAsAnsiText) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The count after the wide marker has the same forms as a plain length, but counts 16-bit units:
  // FF 2C 01 is 0x012C = 300, so 600 bytes follow.
  std::string longWide = std::string("\xFF\xFE\xFF\xFF\x2C\x01", 6);  // 300 units
  for (int i = 0; i < 300; ++i) longWide += std::string("z\0", 2);
  // The euro sign, U+20AC, has to come back as 80, its Windows-1252 code. Merely dropping the high
  // byte would give AC.
  const Case cases[] = {
      {std::string("\xFF\xFE\xFF\x03"
                   "a\0"
                   "\xE9\0"
                   "\xAC\x20",
                   10),
       "a\xE9\x80"},  // a, e-acute, euro
      {std::string("\xFF\xFE\xFF\x00", 4), ""},
      {longWide, std::string(300, 'z')},
  };
  for (const Case& c : cases) {
    Mem mem(c.bytes + "!");
    std::string s;
    {
      RecordReader r(mem.file());
      ASSERT_TRUE(r.String(s));
    }
    EXPECT_EQ(s, c.text);
    EXPECT_EQ(mem.m.GetPos(), c.bytes.size());
  }
}

TEST(RecordCodec, TruncatedAndHostileInputFailsWithoutAllocating) {
  const std::string cases[] = {
      "",  // nothing at all
      "\x05"
      "abc",                                   // text shorter than its length
      "\xFF\x10",                              // 16-bit length cut off
      std::string("\xFF\xFF\xFF\x00\x00", 5),  // 32-bit length cut off
      "\xFF\xFF\xFF\xF0\xFF\xFF\x7F"
      "abc",  // 2 GiB claimed, 3 bytes there
      "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
      "abc",  // 0xFFFFFFFF is no length
      "\xFF\xFE\xFF\x04"
      "a\0b\0",                                // wide: 8 bytes claimed, 4 there
      "\xFF\xFE\xFF\xFF\xFF\xFF\xFF\xFF\x7F",  // wide: 4 GiB claimed
      "\xFF\xFE\xFF\xFE\xFF\x01"
      "a\0",  // two wide markers
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    Mem mem(bytes);
    RecordReader r(mem.file());
    // A value set beforehand shows that a failed read leaves the caller's string as it was.
    std::string s = "keep";
    EXPECT_FALSE(r.String(s));
    EXPECT_EQ(s, "keep");
    int32_t v = 0;
    EXPECT_FALSE(r.Int32(v));  // a failed record stays failed
  }
  Mem three("\x01\x02\x03");
  RecordReader r(three.file());
  int32_t v = 0;
  EXPECT_FALSE(r.Int32(v));
  std::vector<unsigned char> raw;
  Mem small("ab");
  RecordReader r2(small.file());
  // Asks a two-byte stream for 2^40 bytes; the shift needs a 64-bit size_t.
  EXPECT_FALSE(r2.Bytes(raw, size_t{1} << 40));
}

TEST(RecordCodec, ReaderMovesBackToJustAfterTheRecord) {
  // Records of 5 bytes back to back in a stream much longer than the read-ahead.
  std::string table;
  // The last byte is the record number modulo 256, so record 300 ends in 44; the check below
  // narrows i in the same way.
  for (int i = 0; i < 2000; ++i) table += std::string("\x03\x00\x00\x00", 4) + static_cast<char>(i);
  Mem mem(table);
  for (int i = 0; i < 2000; ++i) {
    // Each record gets a new reader on the same stream. If the previous reader did not give back
    // what it had read ahead, this one would start in the middle of a later record.
    RecordReader r(mem.file());
    int32_t v = 0;
    uint8_t b = 0;
    ASSERT_TRUE(r.Int32(v) && r.Byte(b));
    ASSERT_EQ(b, static_cast<uint8_t>(i));
  }
  EXPECT_EQ(mem.m.GetPos(), table.size());
}

TEST(RecordCodec, LongRecordsAndRawBytesArriveWhole) {
  Mem mem;
  const std::string a(9000, 'a');
  const std::string raw(5000, 'r');
  {
    RecordWriter w(mem.file());
    w.String(a);
    // The reader's Bytes must be told how much to take, so the count is stored in front of the raw
    // bytes.
    w.Int32(static_cast<int32_t>(raw.size()));
    w.Bytes(raw.data(), raw.size());
    w.Byte(1);
    ASSERT_EQ(w.Finish(), S_OK);
  }
  mem.m.SeekToBegin();
  RecordReader r(mem.file());
  std::string s;
  int32_t n = 0;
  std::vector<unsigned char> back;
  uint8_t b = 0;
  // The chain runs from left to right, so n is already read when Bytes takes it as its size.
  ASSERT_TRUE(r.String(s) && r.Int32(n) && r.Bytes(back, static_cast<size_t>(n)) && r.Byte(b));
  EXPECT_EQ(s, a);
  EXPECT_EQ(std::string(back.begin(), back.end()), raw);
  EXPECT_EQ(b, 1);
}

TEST(RecordCodec, WriterReportsAFullMedium) {
  auto* limited = new fakes::LimitedStream(10);
  COleStreamFile adapter(limited);
  RecordWriter w(&adapter);
  // 19 characters and a prefix byte make 20 bytes for a stream that takes 10. The failure is
  // looked for in Finish.
  w.String("more than ten bytes");
  EXPECT_EQ(w.Finish(), STG_E_MEDIUMFULL);
  limited->Release();
}

}  // namespace
}  // namespace kovard

namespace kovard {
namespace {

// Random bytes, mostly made of prefix bytes, never make the reader read or claim
// more than the stream holds.
TEST(RecordCodec, RandomInputStaysInsideTheStream) {
  // A fixed seed and unsigned arithmetic, which wraps at 2^32, give the same 3000 inputs in each
  // run. The result is taken from bits 16 to 23, since the low bits of such a generator repeat
  // after short periods.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<unsigned char>(seed >> 16);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string bytes(next() % 40, '\0');
    for (char& c : bytes) {
      const unsigned char b = next();
      // Half of the draws become FF and another eighth FE; the others keep their values from 160
      // to 255.
      c = static_cast<char>(b < 128 ? 0xFF : (b < 160 ? 0xFE : b));
    }
    Mem mem(bytes);
    uint64_t used = 0;
    {
      RecordReader r(mem.file());
      std::string s;
      while (r.String(s)) {
        ASSERT_LE(r.Consumed(), bytes.size());
      }
      used = r.Consumed();
    }
    ASSERT_LE(used, bytes.size());
    // The loop ends on a failed string, and even then the stream has to stand where Consumed said,
    // not at the end of the read-ahead.
    ASSERT_EQ(mem.m.GetPos(), used);
  }
}

}  // namespace
}  // namespace kovard

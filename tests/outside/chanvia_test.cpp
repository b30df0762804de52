/*
 * Exercises trees of CQXChannel: their sample bytes, access to leaves by number, navigation, deep
 * copies and the serialized description. The helpers at the top build trees from raw pointers
 * whose ownership passes to the parent, and turn a channel into bytes through a CMemFile for
 * comparison. Block assembles description bytes by hand, so that damaged input can be given to
 * ReadChannelInit. A refused read must leave an empty channel and put the file position back where
 * it was.
 */
#include "kovard/chanvia.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace kovard {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- building descriptions ----

CQXChannel* Leaf(EQXDataTypes type, const std::string& name, const std::string& unit = "") {
  // The caller owns the result until a parent channel or a unique_ptr takes it.
  auto* c = new CQXChannel(type);
  c->SetName(name);
  c->SetUnit(unit);
  return c;
}

// Takes ownership of the children and numbers them from 0 in list order, overwriting any index
// they had.
CQXChannel* Parent(EQXDataTypes type, const std::string& name,
                   std::initializer_list<CQXChannel*> children) {
  auto* c = Leaf(type, name);
  int32_t index = 0;
  for (CQXChannel* child : children) {
    child->SetIndex(index++);
    // A fatal ASSERT is not possible here, since it needs a function that returns void.
    EXPECT_TRUE(c->AddChannel(child));
  }
  return c;
}

// Meanings keep their list order, and neither a repeated value nor an empty text is refused.
CQXChannel* Enum(const std::string& name,
                 std::initializer_list<std::pair<int32_t, const char*>> meanings) {
  auto* c = Leaf(eQXEnum, name);
  for (const auto& [value, text] : meanings) {
    auto* m = new CQXEnumMeaning;
    m->SetValue(value);
    m->SetMeaningString(text);
    EXPECT_TRUE(c->AddEnumMeaning(m));
  }
  return c;
}

// An array of rows x cols integers, as the recorder builds it: children per
// element, dimensions outermost first, an element description.
CQXChannel* IntMatrix(const std::string& name, int rows, int cols) {
  auto* top = Leaf(eQXArray, name, "A");
  for (int r = 0; r < rows; ++r) {
    auto* row = Leaf(eQXArray, name + "[" + std::to_string(r) + "]");
    for (int k = 0; k < cols; ++k) {
      auto* e = Leaf(eQXInteger, "e", "A");
      // Elements count from 1 while rows count from 0, so an index is not the position: the
      // element at path {0, 1, 2} has index 3.
      e->SetIndex(k + 1);
      row->AddChannel(e);
    }
    // Only the top array carries the full dimensions. For a 2x3 matrix it has {2, 3}, while each
    // row has {0, 3}.
    row->SetArrayDims({0, static_cast<uint32_t>(cols)});
    row->SetElementChannel(Leaf(eQXInteger, "e", "A"));
    row->SetIndex(r);
    top->AddChannel(row);
  }
  top->SetArrayDims({static_cast<uint32_t>(rows), static_cast<uint32_t>(cols)});
  // The element description is held apart from the children. It adds no leaf and no value bytes,
  // so a 2x3 matrix keeps six leaves.
  top->SetElementChannel(Leaf(eQXInteger, name, "A"));
  return top;
}

// record "Sys" { matrix "M" 2x3, record "Z" { complex "z", enum "mode" }, char "c" }
std::unique_ptr<CQXChannel> Rich() {
  // Leaves are numbered depth-first: 0 to 5 are the matrix integers, 6 is "z", 7 is "mode" and 8
  // is "c". The tests below rely on these numbers.
  return std::unique_ptr<CQXChannel>(
      Parent(eQXRecord, "Sys",
             {IntMatrix("M", 2, 3),
              Parent(eQXRecord, "Z",
                     {Leaf(eQXComplex, "z", "V"),
                      Enum("mode", {{0, "off"}, {1, "on"}, {1, "ON"}, {-3, ""}})}),
              Leaf(eQXChar, "c")}));
}

Bytes Description(const CQXChannel& c) {
  CMemFile f;
  EXPECT_TRUE(c.WriteChannelInit(f));
  return Bytes(f.GetBuffer(), f.GetBuffer() + f.GetLength());
}

Bytes Values(const CQXChannel& c) {
  CMemFile f;
  EXPECT_TRUE(c.WriteChannelVals(0, f));
  const uint8_t* p = f.GetBuffer();
  // A channel without value bytes writes nothing, and the file may then have no buffer to build
  // the vector from.
  return p ? Bytes(p, p + f.GetLength()) : Bytes{};
}

// Compares descriptions recursively and leaves values out. The trace names the place of a
// difference, so "root/1/0" is the first child of the second child. An ASSERT ends only the
// current call, and the callers above it carry on.
void ExpectSame(const CQXChannel& a, const CQXChannel& b, const std::string& where = "root") {
  SCOPED_TRACE(where);
  EXPECT_EQ(a.GetDataType(), b.GetDataType());
  EXPECT_EQ(a.GetName(), b.GetName());
  EXPECT_EQ(a.GetUnit(), b.GetUnit());
  EXPECT_EQ(a.GetIndex(), b.GetIndex());
  CUIntArray da, db;
  a.GetArrayDims(da);
  b.GetArrayDims(db);
  EXPECT_EQ(da, db);
  // The counts must agree before the loop, which uses the indexes of one channel on the other.
  ASSERT_EQ(a.GetEnumMeaningCount(), b.GetEnumMeaningCount());
  for (int32_t i = 0; i < a.GetEnumMeaningCount(); ++i) {
    EXPECT_EQ(a.GetEnumMeaningAt(i)->GetValue(), b.GetEnumMeaningAt(i)->GetValue());
    EXPECT_EQ(a.GetEnumMeaningAt(i)->GetMeaningString(), b.GetEnumMeaningAt(i)->GetMeaningString());
  }
  // Either both have an element description or neither has, so the recursion below does not
  // dereference null.
  ASSERT_EQ(a.GetElementChannel() == nullptr, b.GetElementChannel() == nullptr);
  if (a.GetElementChannel())
    ExpectSame(*a.GetElementChannel(), *b.GetElementChannel(), where + "/element");
  ASSERT_EQ(a.GetChannelCount(), b.GetChannelCount());
  for (int32_t i = 0; i < a.GetChannelCount(); ++i)
    ExpectSame(*a.GetChannelAt(i), *b.GetChannelAt(i), where + "/" + std::to_string(i));
}

// ---- sample bytes ----

TEST(Chanvia, DataSizeAndValueBytesFollowTheSampleLayout) {
  struct Case {
    const char* what;
    std::function<CQXChannel*()> build;
    std::function<void(CQXChannel&)> fill;
    Bytes expected;
  };
  const Case cases[] = {
      {"real",
       [] { return Leaf(eQXReal, "x"); },
       [](CQXChannel& c) { c.SetRealPartValueAt(0, 1.5); },
       {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {"complex: real part then imaginary part",
       [] { return Leaf(eQXComplex, "z"); },
       [](CQXChannel& c) {
         // Doubles are stored lowest byte first: 1.0 is 0x3FF0000000000000 and ends in F0 3F, and
         // -2.0 ends in 00 C0.
         c.SetRealPartValueAt(0, 1.0);
         c.SetImaginaryPartValueAt(0, -2.0);
       },
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0}},
      {"integer",
       [] { return Leaf(eQXInteger, "i"); },
       [](CQXChannel& c) { c.SetIntegerValueAt(0, -2); },
       {0xFE, 0xFF, 0xFF, 0xFF}},
      {"enumeration",
       [] {
         // The value set below is not among the meanings and is stored all the same. Its bytes
         // come out as 4, 3, 2, 1, lowest first.
         return Enum("e", {{7, "seven"}});
       },
       [](CQXChannel& c) { c.SetIntegerValueAt(0, 0x01020304); },
       {4, 3, 2, 1}},
      {"character",
       [] { return Leaf(eQXChar, "c"); },
       [](CQXChannel& c) { c.SetCharValueAt(0, 'A'); },
       {0x41}},
      {"record: fields in order, no padding",
       [] {
         // The sizes add up to 1 + 4 + 8 = 13 bytes. The integer starts at offset 1 and the real
         // at offset 5, with no alignment gaps.
         return Parent(eQXRecord, "r",
                       {Leaf(eQXChar, "c"), Leaf(eQXInteger, "i"), Leaf(eQXReal, "x")});
       },
       [](CQXChannel& c) {
         c.SetCharValueAt(0, 'q');
         c.SetIntegerValueAt(1, 1);
         c.SetRealPartValueAt(2, 1.0);
       },
       {0x71, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"array of arrays: depth-first, element descriptions hold no bytes",
       [] { return IntMatrix("m", 2, 2); },
       [](CQXChannel& c) {
         // The leaf number runs on across rows: leaf 2 is the first element of the second row and
         // holds 12.
         for (int32_t i = 0; i < 4; ++i) c.SetIntegerValueAt(i, 10 + i);
       },
       {10, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0}},
      {"values never set are zero",
       [] {
         // Children of an array may differ in type; this one takes 1 + 4 = 5 bytes.
         return Parent(eQXArray, "a", {Leaf(eQXChar, "c"), Leaf(eQXInteger, "i")});
       },
       [](CQXChannel&) {},
       {0, 0, 0, 0, 0}},
      {"empty record", [] { return Leaf(eQXRecord, "r"); }, [](CQXChannel&) {}, {}},
      {"untyped", [] { return new CQXChannel; }, [](CQXChannel&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CQXChannel> ch(c.build());
    c.fill(*ch);
    // The announced size and the number of bytes written are computed by separate calls and must
    // agree, also when both are zero.
    EXPECT_EQ(ch->GetDataSize(), static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(Values(*ch), c.expected);
  }
}

TEST(Chanvia, ValueAccessChecksLeafIndexAndType) {
  auto rich = Rich();  // leaves: 6 integers, complex, enumeration, character
  struct Case {
    const char* what;
    std::function<int(CQXChannel&)> call;
    // Setters answer 1 when the value was stored and 0 when the leaf does not exist or has another
    // type.
    int result;
  };
  const Case cases[] = {
      {"integer leaf 5", [](CQXChannel& c) { return c.SetIntegerValueAt(5, 55); }, 1},
      {"complex leaf 6", [](CQXChannel& c) { return c.SetImaginaryPartValueAt(6, 2.5); }, 1},
      {"enumeration leaf 7", [](CQXChannel& c) { return c.SetIntegerValueAt(7, 1); }, 1},
      {"character leaf 8", [](CQXChannel& c) { return c.SetCharValueAt(8, 'z'); }, 1},
      {"past the last leaf", [](CQXChannel& c) { return c.SetCharValueAt(9, 'z'); }, 0},
      {"negative index", [](CQXChannel& c) { return c.SetIntegerValueAt(-1, 1); }, 0},
      {"real part to an integer", [](CQXChannel& c) { return c.SetRealPartValueAt(0, 1.0); }, 0},
      {"imaginary part to an enumeration",
       [](CQXChannel& c) { return c.SetImaginaryPartValueAt(7, 1.0); }, 0},
      {"integer to a character", [](CQXChannel& c) { return c.SetIntegerValueAt(8, 1); }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(*rich), c.result) << c.what;
  EXPECT_EQ(rich->GetIntegerValueAt(5), 55);
  // The path goes to the matrix, row 1, column 2, which is leaf 1 * 3 + 2 = 5 of the whole tree.
  // Seen from the element itself, the same value is leaf 0.
  EXPECT_EQ(rich->GetChannelAt(CUIntArray{0, 1, 2})->GetIntegerValueAt(0), 55);
  EXPECT_EQ(rich->GetImaginaryPartValueAt(6), 2.5);
  EXPECT_EQ(rich->GetCharValueAt(8), 'z');
  EXPECT_EQ(rich->GetDataSize(), 6 * 4 + 16 + 4 + 1);
  EXPECT_EQ(static_cast<int32_t>(Values(*rich).size()), rich->GetDataSize());
  CMemFile f;
  // With a first argument of 1 the call is refused before any byte reaches the file.
  EXPECT_FALSE(rich->WriteChannelVals(1, f));
  EXPECT_EQ(f.GetLength(), 0u);
}

TEST(Chanvia, OnlyFittingChannelsTakeChildrenMeaningsAndDimensions) {
  CQXChannel real(eQXReal);
  // Refused parts are deleted (the leak checker of the sanitizer build sees it).
  EXPECT_FALSE(real.AddChannel(new CQXChannel(eQXReal)));
  EXPECT_FALSE(real.AddEnumMeaning(new CQXEnumMeaning(1, "x")));
  EXPECT_FALSE(real.SetArrayDims({2}));
  EXPECT_FALSE(real.SetElementChannel(new CQXChannel(eQXReal)));
  // This refusal must not delete the argument as the others do: the channel lives on the stack and
  // is used again below.
  EXPECT_FALSE(real.AddChannel(&real));
  EXPECT_FALSE(real.AddChannel(nullptr));
  CQXChannel record(eQXRecord);
  EXPECT_TRUE(record.AddChannel(new CQXChannel(eQXReal)));
  // An element description belongs to arrays, so even a record, which does take children, refuses
  // it.
  EXPECT_FALSE(record.SetElementChannel(new CQXChannel(eQXReal)));
  EXPECT_EQ(real.GetChannelCount() + real.GetEnumMeaningCount(), 0);
  // The array starts with an entry to show that GetArrayDims clears it when there are no
  // dimensions.
  CUIntArray dims{9};
  EXPECT_EQ(real.GetArrayDims(dims), 0);
  EXPECT_TRUE(dims.empty());
}

// ---- structure ----

TEST(Chanvia, GetChannelAtFollowsOneIndexPerLevel) {
  auto rich = Rich();
  struct Case {
    // Each entry picks a child one level further down, and an empty path means the channel itself.
    // {0, 2} fails because the matrix has two rows, and {2, 0} because a character has no
    // children. 0xFFFFFFFF would be -1 as a signed number and must not be taken for a valid
    // position.
    CUIntArray path;
    const char* name;  // null: nothing there
  };
  const Case cases[] = {
      {{}, "Sys"},          {{0}, "M"},        {{0, 1}, "M[1]"},         {{0, 1, 2}, "e"},
      {{1, 1}, "mode"},     {{2}, "c"},        {{3}, nullptr},           {{0, 2}, nullptr},
      {{0, 1, 3}, nullptr}, {{2, 0}, nullptr}, {{0xFFFFFFFFu}, nullptr},
  };
  for (const Case& c : cases) {
    const CQXChannel* found = rich->GetChannelAt(c.path);
    if (!c.name) {
      EXPECT_EQ(found, nullptr) << testing::PrintToString(c.path);
    } else {
      ASSERT_NE(found, nullptr) << testing::PrintToString(c.path);
      EXPECT_EQ(found->GetName(), c.name);
    }
  }
  // The overload with a plain integer looks at direct children only, and gives null for a negative
  // index or one past the end.
  EXPECT_EQ(rich->GetChannelAt(0)->GetName(), "M");
  EXPECT_EQ(rich->GetChannelAt(-1), nullptr);
  EXPECT_EQ(rich->GetChannelAt(3), nullptr);
  EXPECT_EQ(rich->GetChannelAt(CUIntArray{0, 1, 2})->GetIndex(), 3);

  CUIntArray dims;
  EXPECT_EQ(rich->GetChannelAt(0)->GetArrayDims(dims), 2);
  EXPECT_EQ(dims, (CUIntArray{2, 3}));
  const CQXChannel* mode = rich->GetChannelAt(CUIntArray{1, 1});
  ASSERT_EQ(mode->GetEnumMeaningCount(), 4);
  EXPECT_EQ(mode->GetEnumMeaningAt(2)->GetMeaningString(), "ON");
  EXPECT_EQ(mode->GetEnumMeaningAt(4), nullptr);
  EXPECT_EQ(mode->GetEnumMeaningAt(-1), nullptr);
}

TEST(Chanvia, InitFromChannelMakesAnIndependentDeepCopy) {
  auto rich = Rich();
  // Leaf 4 is row 1, column 1 of the matrix, and leaf 6 is the complex "z". They are set so that
  // the copy has values other than zero to carry over.
  rich->SetIntegerValueAt(4, 44);
  rich->SetRealPartValueAt(6, 6.5);
  CQXChannel copy(eQXChar);  // replaced entirely
  ASSERT_TRUE(copy.InitFromChannel(rich.get()));
  ExpectSame(copy, *rich);
  EXPECT_EQ(Values(copy), Values(*rich));
  EXPECT_EQ(Description(copy), Description(*rich));

  // The source is changed after the copy, and the copy must keep its old name and its 44.
  rich->GetChannelAt(0)->SetName("changed");
  rich->SetIntegerValueAt(4, 1);
  EXPECT_EQ(copy.GetChannelAt(0)->GetName(), "M");
  EXPECT_EQ(copy.GetIntegerValueAt(4), 44);

  // From a part of itself: the recorder builds element descriptions this way.
  ASSERT_TRUE(copy.InitFromChannel(copy.GetChannelAt(CUIntArray{1})));
  // The source was a child of the channel being replaced, so its content must be taken over before
  // the old children are destroyed. What remains is the inner record, with "z" as leaf 0 and 16 +
  // 4 = 20 bytes.
  EXPECT_EQ(copy.GetName(), "Z");
  EXPECT_EQ(copy.GetRealPartValueAt(0), 6.5);
  EXPECT_EQ(copy.GetDataSize(), 20);
  // A null source is refused and the content stays, as does copying a channel onto itself; the
  // name checked afterwards is still "Z".
  EXPECT_FALSE(copy.InitFromChannel(nullptr));
  EXPECT_TRUE(copy.InitFromChannel(&copy));
  EXPECT_EQ(copy.GetName(), "Z");
}

// ---- serialized description ----

TEST(Chanvia, DescriptionRoundTripsBackToBack) {
  auto rich = Rich();
  rich->SetIntegerValueAt(0, 5);
  const CQXChannel lone(eQXReal);
  CMemFile f;
  ASSERT_TRUE(rich->WriteChannelInit(f));
  // The second description starts right here, with nothing in between, so the first read must stop
  // exactly at this position for the second to succeed.
  const uint64_t firstEnd = f.GetLength();
  ASSERT_TRUE(lone.WriteChannelInit(f));

  f.SeekToBegin();
  CQXChannel back(eQXInteger);  // not fresh: reading replaces everything
  ASSERT_TRUE(back.ReadChannelInit(f));
  EXPECT_EQ(f.GetPosition(), firstEnd);
  ExpectSame(back, *rich);
  EXPECT_EQ(Description(back), Description(*rich));
  EXPECT_EQ(back.GetDataSize(), rich->GetDataSize());
  EXPECT_EQ(back.GetIntegerValueAt(0), 0);  // values are not part of a description

  CQXChannel second;
  ASSERT_TRUE(second.ReadChannelInit(f));
  ExpectSame(second, lone);
  EXPECT_EQ(f.GetRemaining(), 0u);
}

// Hand-made description bytes.
struct Block {
  // Starts with the version byte, 1, which some cases overwrite. The calls return the block so
  // they can be chained, and must follow the order of a node: type, index, name, unit, meaning
  // count, dimension count, element flag, child count.
  Bytes b{1};
  Block& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Block& U32(uint32_t v) {
    // Writes the lowest byte first, so 5 becomes 5, 0, 0, 0.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Text is a 32-bit length followed by the characters, without a terminating zero.
  Block& Text(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // type, index, name, unit: the start of every node
  Block& Head(uint32_t type) { return U32(type).U32(0).Text("n").Text(""); }
  // a node without meanings, dimensions, element or children
  Block& Plain(uint32_t type) { return Head(type).U32(0).U32(0).U8(0).U32(0); }
};

Block Chain(int depth) {  // records nested depth levels below the root
  Block k;
  // Each record announces one child, and the next node written is that child. Chain(2) gives
  // record, record, real, with the real two levels below the root.
  for (int i = 0; i < depth; ++i) k.Head(eQXRecord).U32(0).U32(0).U8(0).U32(1);
  k.Plain(eQXReal);
  return k;
}

// Puts the bytes behind some padding, so that going back to the start position after a failure can
// be told from going back to 0. Returns what ReadChannelInit returned.
int ReadBytes(const Bytes& bytes, CQXChannel& into, uint64_t start = 3) {
  CMemFile f;
  const Bytes pad(start, 0xEE);
  f.Write(pad.data(), static_cast<uint32_t>(pad.size()));
  f.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  f.Seek(static_cast<int64_t>(start), CMemFile::begin);
  const int ok = into.ReadChannelInit(f);
  if (!ok) {
    EXPECT_EQ(f.GetPosition(), start);
  }
  return ok;
}

// After a refused read nothing may remain, neither the earlier content nor parts that were already
// read.
void ExpectEmpty(const CQXChannel& c) {
  EXPECT_EQ(c.GetDataType(), eQXUndefined);
  EXPECT_EQ(c.GetName(), "");
  EXPECT_EQ(c.GetChannelCount() + c.GetEnumMeaningCount(), 0);
  EXPECT_EQ(c.GetElementChannel(), nullptr);
  EXPECT_EQ(c.GetDataSize(), 0);
}

TEST(Chanvia, EveryTruncationOfAValidBlockIsRefused) {
  const Bytes whole = Description(*Rich());
  // Covers each proper prefix, the empty one included, so the data ends once inside or after every
  // field.
  for (size_t n = 0; n < whole.size(); ++n) {
    // The target starts out filled, so the check for emptiness also proves that the old content is
    // gone.
    auto into = Rich();
    ASSERT_FALSE(ReadBytes(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)), *into)) << n;
    ExpectEmpty(*into);
  }
  CQXChannel into;
  EXPECT_TRUE(ReadBytes(whole, into));
}

TEST(Chanvia, DamagedBlocksAreRefused) {
  // Just below 2^32: no block here has enough bytes to back such a length or count.
  const uint32_t kHuge = 0xFFFFFFF0u;
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"version 0",
       [] {
         Block k;
         k.b[0] = 0;
         k.Plain(eQXReal);
         return k.b;
       }()},
      {"version 2",
       [] {
         Block k;
         k.b[0] = 2;
         k.Plain(eQXReal);
         return k.b;
       }()},
      {"type 9", Block().Plain(9).b},
      {"type -1", Block().Plain(0xFFFFFFFFu).b},
      {"huge name length", Block().U32(eQXReal).U32(0).U32(kHuge).b},
      {"name longer than the block", Block().U32(eQXReal).U32(0).U32(5).Text("").b},
      {"huge meaning count", Block().Head(eQXEnum).U32(kHuge).b},
      {"huge dimension count", Block().Head(eQXArray).U32(0).U32(kHuge).b},
      {"huge child count", Block().Head(eQXRecord).U32(0).U32(0).U8(0).U32(kHuge).b},
      {"element flag 2",
       [] {
         // A complete element follows the flag, so the value 2, which is neither 0 nor 1, is the
         // only thing wrong.
         Block k;
         k.Head(eQXArray).U32(0).U32(0).U8(2).Plain(eQXReal).U32(0);
         return k.b;
       }()},
      {"meanings on a real", Block().Head(eQXReal).U32(1).U32(1).Text("x").U32(0).U8(0).U32(0).b},
      {"dimensions on a record", Block().Head(eQXRecord).U32(0).U32(1).U32(2).U8(0).U32(0).b},
      {"element of a record",
       [] {
         // The bytes would be well formed for an array; only the type of the outer node rules out
         // an element.
         Block k;
         k.Head(eQXRecord).U32(0).U32(0).U8(1).Plain(eQXReal).U32(0);
         return k.b;
       }()},
      {"children of an integer",
       [] {
         Block k;
         k.Head(eQXInteger).U32(0).U32(0).U8(0).U32(1).Plain(eQXReal);
         return k.b;
       }()},
      {"damaged child",
       [] {
         // The first child is valid and already read when the second, of type 12, fails. It has to
         // be dropped as well.
         Block k;
         k.Head(eQXRecord).U32(0).U32(0).U8(0).U32(2).Plain(eQXReal).Plain(12);
         return k.b;
       }()},
      {"nesting too deep", Chain(CQXChannel::kMaxNesting + 1).b},
      {"element nesting too deep",
       [] {
         Block k;
         // Nesting through element descriptions counts like nesting through children. An element
         // is written before the child count of its array, so the counts of all the open arrays
         // follow at the end.
         for (int i = 0; i <= CQXChannel::kMaxNesting; ++i) k.Head(eQXArray).U32(0).U32(0).U8(1);
         k.Plain(eQXReal);
         for (int i = 0; i <= CQXChannel::kMaxNesting; ++i) k.U32(0);
         return k.b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The channel has a type and a name beforehand, and both must be gone after the refusal.
    CQXChannel into(eQXReal);
    into.SetName("before");
    EXPECT_FALSE(ReadBytes(c.bytes, into));
    ExpectEmpty(into);
  }
  CQXChannel deepest;
  // The limit itself is still accepted, and one level more is refused above. The single real at
  // the bottom gives the 8 bytes.
  EXPECT_TRUE(ReadBytes(Chain(CQXChannel::kMaxNesting).b, deepest));
  EXPECT_EQ(deepest.GetDataSize(), 8);
  CQXChannel type6;
  // eQXFree is a valid type in a description but has no value bytes.
  EXPECT_TRUE(ReadBytes(Block().Plain(eQXFree).b, type6));
  EXPECT_EQ(type6.GetDataSize(), 0);
}

TEST(Chanvia, WritingRefusesWhatReadingWouldRefuse) {
  auto build = [](int depth) {
    auto root = std::make_unique<CQXChannel>(eQXRecord);
    CQXChannel* at = root.get();
    // The root is the first of the records, so the loop starts at 1. With depth 3 there are three
    // records above the real, the same shape as Chain(3).
    for (int i = 1; i < depth; ++i) {
      auto* next = new CQXChannel(eQXRecord);
      at->AddChannel(next);
      at = next;
    }
    at->AddChannel(new CQXChannel(eQXReal));
    return root;
  };
  CMemFile f;
  EXPECT_TRUE(build(CQXChannel::kMaxNesting)->WriteChannelInit(f));
  // Writer and reader share one limit, so a description that was written can be read back.
  EXPECT_FALSE(build(CQXChannel::kMaxNesting + 1)->WriteChannelInit(f));
}

}  // namespace
}  // namespace kovard

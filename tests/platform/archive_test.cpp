/*
 * Checks the archive byte format from both sides: values, texts and object graphs are stored into
 * a memory file and loaded again, and hand-built byte strings are loaded to see which error cause
 * they raise. Two small serialisable classes, a leaf with data and a node holding a list of
 * objects, supply the graphs, while a third class has run-time information but cannot be stored. A
 * stored file must be rewound before a loading archive reads it. The last test covers the registry
 * through which a loading archive finds a class by its stored name.
 */
#include "kovard/archive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kovard {
namespace {

// A value object: an integer and a text, schema 2.
class CTestLeaf : public CObject {
  KOVARD_DECLARE_SERIAL(CTestLeaf)
 public:
  // Both directions must handle the members in the same order, because the stored data has no
  // member names or separators.
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring()) {
      ar << m_nValue << m_strName;
    } else {
      ar >> m_nValue >> m_strName;
    }
  }
  int32_t m_nValue = 0;
  std::string m_strName;
};
// Schema 2 is written with the class name and compared on loading; the schema mismatch case below
// stores 1 and is refused.
KOVARD_IMPLEMENT_SERIAL(CTestLeaf, CObject, 2)

// An object holding a list of objects (null, repeated or nested ones allowed); it
// owns each distinct one.
class CTestNode : public CObject {
  KOVARD_DECLARE_SERIAL(CTestNode)
 public:
  ~CTestNode() override {
    // The set removes repeats, so an object listed twice is deleted once. A null entry does no
    // harm, since deleting null does nothing. A node must not list itself, or an object owned by
    // another node, when it is destroyed.
    for (CObject* o : std::set<CObject*>(m_aItems.begin(), m_aItems.end())) delete o;
  }
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring()) {
      ar << static_cast<int32_t>(m_aItems.size());
      for (CObject* o : m_aItems) ar.WriteObject(o);
    } else {
      int32_t n = 0;
      ar >> n;
      // The list grows one object at a time and nothing is reserved from n, so a false count such
      // as 0x7FFFFFFF ends with the data running out and not with a huge allocation.
      for (int32_t i = 0; i < n; ++i) m_aItems.push_back(ar.ReadObject(nullptr));
    }
  }
  std::vector<CObject*> m_aItems;
};
KOVARD_IMPLEMENT_SERIAL(CTestNode, CObject, 0)

// Has a run-time class but is not stored by archives.
class CTestDynamic : public CObject {
  KOVARD_DECLARE_DYNAMIC(CTestDynamic)
};
// This form does not enter the class in the registry, so FromName does not find it and WriteObject
// refuses its objects.
KOVARD_IMPLEMENT_DYNAMIC(CTestDynamic, CObject)

std::vector<uint8_t> Bytes(CMemFile& f) { return {f.GetBuffer(), f.GetBuffer() + f.GetLength()}; }

// Rewinds after writing, so that an archive opened next starts at the first byte.
void Fill(CMemFile& f, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) f.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  f.SeekToBegin();
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The tag of a class new to the archive, its schema and name.
std::vector<uint8_t> NewClass(const std::string& name, uint16_t schema) {
  // The layout is the tag 0xFFFF, the schema and the name length as 16-bit numbers with the low
  // byte first, then the name without a terminator. CTestLeaf with schema 2 starts FF FF 02 00 09
  // 00. The high byte of the length is fixed at 0, so names must stay below 256 characters.
  std::vector<uint8_t> v = {0xFF,
                            0xFF,
                            static_cast<uint8_t>(schema),
                            static_cast<uint8_t>(schema >> 8),
                            static_cast<uint8_t>(name.size()),
                            0};
  for (char ch : name) v.push_back(static_cast<uint8_t>(ch));
  return v;
}

TEST(Archive, ValuesRoundTripInTheirByteForm) {
  CMemFile f;
  {
    CArchive ar(f, CArchive::store);
    ar << int32_t{-1} << uint32_t{0xFFFFFFFEu} << int16_t{-2} << uint16_t{0xBEEF} << int8_t{-3}
       << uint8_t{0xAB} << -0.0 << std::numeric_limits<double>::infinity() << 1.5;
  }
  // Numbers are stored low byte first and without padding: 0xBEEF becomes EF BE, and the nine
  // values take 4+4+2+2+1+1+3*8 = 38 bytes.
  const std::vector<uint8_t> expected = {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF,
                                         0xEF, 0xBE, 0xFD, 0xAB, 0,    0,    0,    0,    0,    0,
                                         0,    0x80, 0,    0,    0,    0,    0,    0,    0xF0, 0x7F,
                                         0,    0,    0,    0,    0,    0,    0xF8, 0x3F};
  EXPECT_EQ(Bytes(f), expected);

  f.SeekToBegin();
  CArchive ar(f, CArchive::load);
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int8_t i8 = 0;
  uint8_t u8 = 0;
  double z = 1, inf = 0, d = 0;
  ar >> i32 >> u32 >> i16 >> u16 >> i8 >> u8 >> z >> inf >> d;
  EXPECT_EQ(i32, -1);
  EXPECT_EQ(u32, 0xFFFFFFFEu);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(u16, 0xBEEF);
  EXPECT_EQ(i8, -3);
  EXPECT_EQ(u8, 0xAB);
  // Negative zero compares equal to zero, so the sign bit has to be tested on its own.
  EXPECT_TRUE(z == 0.0 && std::signbit(z));
  EXPECT_EQ(inf, std::numeric_limits<double>::infinity());
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(ar.GetRemaining(), 0u);
}

TEST(Archive, TextsUseTheThreePrefixForms) {
  struct Case {
    size_t length;
    // Lengths up to 254 take one byte. From 255 a 0xFF comes first, followed by 16 bits, and from
    // 0xFFFE on by FF FF and 32 bits. 0xFFFE cannot use the 16-bit form, because FF FE FF is the
    // marker of a wide text.
    std::vector<uint8_t> prefix;
  } cases[] = {
      {0, {0x00}},
      {254, {0xFE}},
      {255, {0xFF, 0xFF, 0x00}},
      {0xFFFD, {0xFF, 0xFD, 0xFF}},
      {0xFFFE, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
      {0x12345, {0xFF, 0xFF, 0xFF, 0x45, 0x23, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'x');
    // A last byte above 0x7F shows that 8-bit text passes unchanged and that the end of the text
    // is really stored.
    if (!text.empty()) text.back() = '\xE9';
    CMemFile f;
    // The temporary archive is gone at the end of the statement, before the bytes are examined.
    CArchive(f, CArchive::store) << text;
    const std::vector<uint8_t> bytes = Bytes(f);
    ASSERT_EQ(bytes.size(), c.prefix.size() + c.length);
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), bytes.begin()));
    f.SeekToBegin();
    std::string back = "old";
    CArchive(f, CArchive::load) >> back;
    EXPECT_EQ(back, text);
  }
}

TEST(Archive, LoadsWideTextsAs8BitText) {
  struct Case {
    // After the marker FF FE FF comes the length in characters, not bytes, then two bytes per
    // character, low byte first. Length 3 is thus followed by 6 bytes. The euro sign, 0x20AC,
    // becomes the single byte 0x80 of Windows-1252.
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {
      {{0xFF, 0xFE, 0xFF, 0x03, 'a', 0, 'b', 0, 0xE9, 0}, "ab\xE9"},
      {{0xFF, 0xFE, 0xFF, 0x00}, ""},
      {{0xFF, 0xFE, 0xFF, 0x01, 0xAC, 0x20}, "\x80"},  // the euro sign
  };
  for (const Case& c : cases) {
    CMemFile f;
    Fill(f, c.bytes);
    CArchive ar(f, CArchive::load);
    std::string s;
    ar >> s;
    EXPECT_EQ(s, c.text);
    EXPECT_EQ(ar.GetRemaining(), 0u);
  }
}

TEST(Archive, ObjectsRoundTripByClassNameWithNullRepeatedAndNested) {
  auto* leaf = new CTestLeaf;
  leaf->m_nValue = 42;
  leaf->m_strName = "leaf";
  auto* inner = new CTestNode;
  inner->m_aItems = {leaf, new CTestLeaf};
  CTestNode top;
  // The graph has a null, a leaf reached three times (twice here, once through inner) and a
  // reference from top to itself. The last one can only load if an object is known to the archive
  // before its own content is read.
  top.m_aItems = {leaf, nullptr, inner, leaf, &top};

  CMemFile f;
  {
    CArchive ar(f, CArchive::store);
    ar << &top << &top;
  }
  // top lives on the stack, and its destructor deletes what it lists, so the entry for itself has
  // to go first.
  top.m_aItems.pop_back();       // top does not own itself
  inner->m_aItems[0] = nullptr;  // nor does inner own the shared leaf

  f.SeekToBegin();
  CArchive ar(f, CArchive::load);
  std::unique_ptr<CObject> obj(ar.ReadObject(CTestNode::GetThisClass()));
  // Storing the same object twice writes a reference the second time, so loading gives the same
  // pointer and no second copy that would need an owner.
  EXPECT_EQ(ar.ReadObject(CObject::GetThisClass()), obj.get());  // the second store
  EXPECT_EQ(ar.GetRemaining(), 0u);

  auto* back = dynamic_cast<CTestNode*>(obj.get());
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->m_aItems.size(), 5u);
  EXPECT_EQ(back->m_aItems[4], back);  // a reference to itself
  // obj owns the loaded node; left in the list, the node would delete itself again from its own
  // destructor.
  back->m_aItems.pop_back();
  auto* leafBack = dynamic_cast<CTestLeaf*>(back->m_aItems[0]);
  ASSERT_NE(leafBack, nullptr);
  EXPECT_EQ(leafBack->m_nValue, 42);
  EXPECT_EQ(leafBack->m_strName, "leaf");
  EXPECT_EQ(back->m_aItems[1], nullptr);
  EXPECT_EQ(back->m_aItems[3], leafBack);
  auto* innerBack = dynamic_cast<CTestNode*>(back->m_aItems[2]);
  ASSERT_NE(innerBack, nullptr);
  ASSERT_EQ(innerBack->m_aItems.size(), 2u);
  EXPECT_EQ(innerBack->m_aItems[0], leafBack);
  EXPECT_TRUE(innerBack->m_aItems[1]->IsKindOf(CTestLeaf::GetThisClass()));
  EXPECT_NE(innerBack->m_aItems[1], leafBack);
  // Shared objects belong to the top object here.
  innerBack->m_aItems[0] = nullptr;

  // Each class's name is stored once: the second leaf names its class by number.
  const std::vector<uint8_t> bytes = Bytes(f);
  const std::string all(bytes.begin(), bytes.end());
  // The first and the last occurrence coincide only when the name appears exactly once.
  EXPECT_EQ(all.find("CTestLeaf"), all.rfind("CTestLeaf"));
}

TEST(Archive, ReadObjectOfChecksTheClass) {
  CMemFile f;
  CTestLeaf leaf;
  CArchive(f, CArchive::store) << &leaf;
  f.SeekToBegin();
  CArchive ar(f, CArchive::load);
  try {
    ReadObjectOf<CTestNode>(ar);
    FAIL() << "a leaf is no node";
  } catch (const CArchiveException& e) {
    EXPECT_EQ(e.GetCause(), CArchiveException::badClass);
  }
  // A failed archive refuses further reading, so the second attempt rewinds the file and opens a
  // new archive.
  f.SeekToBegin();
  CArchive again(f, CArchive::load);
  std::unique_ptr<CTestLeaf> back(ReadObjectOf<CTestLeaf>(again));
  EXPECT_NE(back, nullptr);
}

TEST(Archive, RefusesHostileArchives) {
  const std::vector<uint8_t> leaf = NewClass("CTestLeaf", 2);
  const std::vector<uint8_t> node = NewClass("CTestNode", 0);
  // Each level is an item count of 1 followed by the tag 0x8001, which names class number 1,
  // CTestNode. Twice kMaxObjectDepth levels must be stopped by the depth limit, before the missing
  // end of the data matters.
  std::vector<uint8_t> deep = node;  // nodes nested far beyond the limit
  for (int i = 0; i < 2 * CArchive::kMaxObjectDepth; ++i)
    deep.insert(deep.end(), {1, 0, 0, 0, 0x01, 0x80});
  struct Case {
    const char* what;
    // A tag with the top bit set names a class already met, counted from 1; without it the tag
    // refers to an object. 0x7FFF announces a 32-bit number, whose own top bit marks a class: 05
    // 00 00 80 is class 5. In "class by number, data cut", 0x8002 is the second class met,
    // CTestLeaf, and its data is missing.
    std::vector<uint8_t> bytes;
    CArchiveException::eCause cause;
  } cases[] = {
      {"empty", {}, CArchiveException::endOfFile},
      {"half a tag", {0xFF}, CArchiveException::endOfFile},
      {"unknown class", NewClass("CNoSuchClass", 0), CArchiveException::badClass},
      {"class without factory", NewClass("CTestDynamic", 0xFFFF), CArchiveException::badClass},
      {"schema mismatch", NewClass("CTestLeaf", 1), CArchiveException::badSchema},
      {"empty class name", {0xFF, 0xFF, 0, 0, 0, 0}, CArchiveException::badClass},
      {"long class name", {0xFF, 0xFF, 0, 0, 0x00, 0x70, 'C'}, CArchiveException::badClass},
      {"class name beyond the end",
       {0xFF, 0xFF, 2, 0, 9, 0, 'C', 'T'},
       CArchiveException::endOfFile},
      {"class never seen", {0x01, 0x80}, CArchiveException::badIndex},
      {"class number zero", {0x00, 0x80}, CArchiveException::badIndex},
      {"object never seen", {0x01, 0x00}, CArchiveException::badIndex},
      {"large number zero", {0xFF, 0x7F, 0, 0, 0, 0}, CArchiveException::badIndex},
      {"large class number", {0xFF, 0x7F, 5, 0, 0, 0x80}, CArchiveException::badIndex},
      {"large number cut", {0xFF, 0x7F, 5}, CArchiveException::endOfFile},
      {"data cut", Concat({leaf, {7, 0}}), CArchiveException::endOfFile},
      {"text beyond the end",
       Concat({leaf, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 'a'}}),
       CArchiveException::endOfFile},
      {"text length 0xFFFFFFFF",
       Concat({leaf, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
       CArchiveException::endOfFile},
      {"two wide markers", Concat({leaf, {1, 0, 0, 0, 0xFF, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 0}}),
       CArchiveException::endOfFile},
      {"wide text beyond the end",
       Concat({leaf, {1, 0, 0, 0, 0xFF, 0xFE, 0xFF, 0x02, 'a', 0, 'b'}}),
       CArchiveException::endOfFile},
      {"huge item count", Concat({node, {0xFF, 0xFF, 0xFF, 0x7F}}), CArchiveException::endOfFile},
      {"class by number, data cut",
       Concat({node, {2, 0, 0, 0}, leaf, {1, 0, 0, 0, 0}, {0x02, 0x80}}),
       CArchiveException::endOfFile},
      {"nesting too deep", deep, CArchiveException::generic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMemFile f;
    Fill(f, c.bytes);
    CArchive ar(f, CArchive::load);
    try {
      // Loading should throw; the delete only matters if a case is wrongly accepted, so that the
      // object does not leak.
      delete ar.ReadObject(nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const CArchiveException& e) {
      EXPECT_EQ(e.GetCause(), c.cause) << e.what();
    }
    // A broken archive stays broken.
    int32_t v = 0;
    EXPECT_THROW(ar >> v, CArchiveException);
  }
}

TEST(Archive, RefusesMisuse) {
  CMemFile f;
  CTestDynamic dynamic;
  struct Case {
    const char* what;
    CArchive::Mode mode;
    // Plain function pointers take lambdas without captures, so the object to store is passed in
    // as an argument.
    void (*use)(CArchive&, CObject*);
    CArchiveException::eCause cause;
  } cases[] = {
      {"store into loading", CArchive::load, [](CArchive& ar, CObject*) { ar << int32_t{1}; },
       CArchiveException::readOnly},
      {"load from storing", CArchive::store,
       [](CArchive& ar, CObject*) { delete ar.ReadObject(nullptr); }, CArchiveException::writeOnly},
      {"object not serialisable", CArchive::store,
       [](CArchive& ar, CObject* o) { ar.WriteObject(o); }, CArchiveException::badClass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CArchive ar(f, c.mode);
    try {
      c.use(ar, &dynamic);
      ADD_FAILURE() << "accepted";
    } catch (const CArchiveException& e) {
      EXPECT_EQ(e.GetCause(), c.cause);
    }
  }
}

TEST(RuntimeClass, RegistryFollowsTheLifeOfTheClassObject) {
  EXPECT_EQ(CRuntimeClass::FromName("CTestLeaf"), CTestLeaf::GetThisClass());
  EXPECT_EQ(CRuntimeClass::FromName("CTestDynamic"), nullptr);  // not serialisable
  const CTestDynamic dynamic;
  EXPECT_TRUE(dynamic.IsKindOf(CTestDynamic::GetThisClass()));
  EXPECT_FALSE(dynamic.IsKindOf(CTestLeaf::GetThisClass()));
  EXPECT_TRUE(CTestLeaf::GetThisClass()->IsDerivedFrom(CObject::GetThisClass()));
  EXPECT_FALSE(CObject::GetThisClass()->IsDerivedFrom(CTestLeaf::GetThisClass()));
  {
    // The constructor enters the class in the registry and the destructor takes it out, so the
    // name is known exactly as long as temp lives.
    const CRuntimeClass temp(
        "CTestTemporary", 0, [] { return static_cast<CObject*>(new CTestLeaf); },
        CObject::GetThisClass());
    EXPECT_EQ(CRuntimeClass::FromName("CTestTemporary"), &temp);
    // A second class of a taken name does not replace the first.
    const CRuntimeClass again("CTestLeaf", 0, &CTestLeaf::CreateObject, CObject::GetThisClass());
    EXPECT_EQ(CRuntimeClass::FromName("CTestLeaf"), CTestLeaf::GetThisClass());
  }
  EXPECT_EQ(CRuntimeClass::FromName("CTestTemporary"), nullptr);
  // The refused duplicate was destroyed at the end of the block, which must not remove the first
  // holder of the name.
  EXPECT_EQ(CRuntimeClass::FromName("CTestLeaf"), CTestLeaf::GetThisClass());
}

}  // namespace
}  // namespace kovard

// Damaged and hostile files: every defect gives an error code (at open, or when
// the damaged stream is opened or read), never a crash, a hang or a huge
// allocation. Run under the sanitizers this also checks every access.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kovard/storage.h"
#include "platform/fs/mem_vfs.h"
#include "platform/storage/format.h"
#include "platform/storage/storage_object.h"
#include "storage_kit.h"

namespace kovard {
namespace {

using storage::Get32;
using storage::Put32;

// Builds a small intact container in memory, damages chosen bytes of it and compares the engine's
// result codes with exact expectations. MakeImage writes the file through the engine itself and
// returns its raw bytes; Image turns sector numbers and element names into positions in those
// bytes; the tests then put the damaged bytes into a fresh MemVfs and open them. Each case starts
// from its own undamaged copy, so defects do not add up. The fixture parameter selects format
// version 3 or 4, so positions past the header must come from the image's own sector size.
constexpr uint32_t kRO = STGM_READ | STGM_SHARE_EXCLUSIVE;

// A file image with just enough knowledge of the layout to damage it on purpose.
struct Image {
  // Sector and Entry return pointers into this vector. A resize may move the bytes, so take such
  // pointers again after one.
  std::vector<uint8_t> b;
  // The header stores the sector size as a power of two: a shift of 9 gives 512 bytes, 12 gives
  // 4096. Damaging byte 0x1E therefore changes every position computed afterwards.
  uint32_t S() const { return 1u << b[0x1E]; }
  // The header takes up one whole sector, hence the + 1: with 512-byte sectors, sector 0 starts at
  // byte 512 and sector 3 at 2048. No bounds check is made.
  uint8_t* Sector(uint32_t s) { return b.data() + (static_cast<size_t>(s) + 1) * S(); }
  uint32_t FatSector0() const { return Get32(b.data() + 0x4C); }
  // Looks only into the first FAT sector. With 4 bytes for each entry a 512-byte sector covers
  // sectors 0 to 127, which is the limit for images made here in version 3.
  uint32_t Fat(uint32_t s) { return Get32(Sector(FatSector0()) + 4 * s); }  // small files
  void SetFat(uint32_t s, uint32_t v) { Put32(Sector(FatSector0()) + 4 * s, v); }
  std::vector<uint32_t> DirChain() {
    std::vector<uint32_t> c;
    // End-of-chain and free markers are far above 1000, so the first test ends a normal chain. The
    // limit of 100 ends a chain that was damaged into a loop.
    for (uint32_t s = Get32(b.data() + 0x30); s < 1000 && c.size() < 100; s = Fat(s))
      c.push_back(s);
    return c;
  }
  // Walks the directory chain anew on each call, so it sees damage already done to that chain. The
  // sid must lie inside the chain, as the index is not checked. With 512-byte sectors, four
  // entries fit in each: sid 6 is entry 2 of the second directory sector.
  uint8_t* Entry(uint32_t sid) {
    uint32_t per = S() / 128;
    return Sector(DirChain()[sid / per]) + (sid % per) * 128;
  }
  // Scans the entries in stored order instead of following the sibling tree, so it also works once
  // tree links are damaged. The comparison is exact, including case.
  uint32_t Find(const std::u16string& name) {
    for (uint32_t sid = 0; sid < DirChain().size() * (S() / 128); ++sid) {
      uint8_t* e = Entry(sid);
      std::u16string n;
      for (int i = 0; i < 31 && (e[2 * i] | e[2 * i + 1]) != 0; ++i)
        n.push_back(static_cast<char16_t>(e[2 * i] | (e[2 * i + 1] << 8)));
      // Type 0 marks an unused entry, whose leftover name must not match.
      if (e[0x42] != 0 && n == name) return sid;
    }
    ADD_FAILURE() << "no entry";
    // The failure above does not stop the test, so entry 0, the root, is returned to keep the
    // caller inside the image.
    return 0;
  }
};

// The sizes are chosen to use both kinds of storage: 6000 and 10000 bytes get chains of ordinary
// sectors, while 500 bytes go into the mini stream. The inner block releases the child and then
// the root before the bytes are fetched, because a direct-mode root commits on its last release.
Image MakeImage(uint16_t version) {
  fs::MemVfs v;
  StgOptions o;
  o.vfs = &v;
  o.majorVersion = version;
  {
    ComPtr<IStorage> root;
    EXPECT_EQ(StgCreateDocfileEx(u"/d.kvb", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, o, root.Out()),
              S_OK);
    auto put = [](IStorage* st, const char16_t* n, size_t size) {
      ComPtr<IStream> s;
      EXPECT_EQ(st->CreateStream(n, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, s.Out()), S_OK);
      std::vector<uint8_t> d(size, 0x33);
      EXPECT_EQ(s->Write(d.data(), static_cast<uint32_t>(size), nullptr), S_OK);
    };
    ComPtr<IStorage> sub;
    EXPECT_EQ(root->CreateStorage(u"sub", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, sub.Out()), S_OK);
    put(sub.get(), u"inner", 6000);
    put(root.get(), u"small", 500);
    put(root.get(), u"big", 10000);
  }
  Image img;
  EXPECT_TRUE(v.GetFile("/d.kvb", &img.b));
  return img;
}

// Opens the image and reads every stream; the first failure, or S_OK.
HRESULT ReadAll(const std::vector<uint8_t>& bytes, HRESULT* openResult) {
  fs::MemVfs v;
  v.SetFile("/d.kvb", bytes);
  StgOptions o;
  o.vfs = &v;
  ComPtr<IStorage> root;
  *openResult = StgOpenStorageEx(u"/d.kvb", STGM_READ | STGM_SHARE_DENY_WRITE, o, root.Out());
  if (FAILED(*openResult)) return *openResult;
  // An explicit stack replaces recursion, so nesting depth in a damaged file costs heap and not
  // call stack.
  std::vector<ComPtr<IStorage>> todo{root};
  std::vector<uint8_t> buf(1 << 16);
  while (!todo.empty()) {
    ComPtr<IStorage> st = todo.back();
    todo.pop_back();
    std::vector<STATSTG> list;
    if (HRESULT hr = st->EnumElements(&list); FAILED(hr)) return hr;
    for (const auto& e : list) {
      if (e.type == STGTY_STORAGE) {
        ComPtr<IStorage> sub;
        if (HRESULT hr = st->OpenStorage(e.name.c_str(), kRO, sub.Out()); FAILED(hr)) return hr;
        todo.push_back(sub);
        continue;
      }
      ComPtr<IStream> s;
      if (HRESULT hr = st->OpenStream(e.name.c_str(), kRO, s.Out()); FAILED(hr)) return hr;
      // Reads until a call succeeds with 0 bytes, so the stream's whole chain is followed and not
      // just its start.
      for (;;) {
        uint32_t got = 0;
        if (HRESULT hr = s->Read(buf.data(), static_cast<uint32_t>(buf.size()), &got); FAILED(hr))
          return hr;
        if (got == 0) break;
      }
    }
  }
  return S_OK;
}

// When the open fails, ReadAll returns that same code, so such rows carry it in both fields. Only
// damage that the open does not notice has S_OK in atOpen and an error in atRead.
struct Damage {
  const char* name;
  std::function<void(Image&)> apply;
  HRESULT atOpen;  // expected result of the open
  HRESULT atRead;  // expected first failure when reading everything
};

class EngineDamage : public ::testing::TestWithParam<uint16_t> {};

TEST_P(EngineDamage, DefectsGiveErrorCodes) {
  auto big = [](Image& m) { return m.Entry(m.Find(u"big")); };
  const Damage cases[] = {
      {"intact", [](Image&) {}, S_OK, S_OK},
      {"signature", [](Image& m) { m.b[3] ^= 1; }, STG_E_INVALIDHEADER, STG_E_INVALIDHEADER},
      {"sector shift", [](Image& m) { m.b[0x1E] = 10; }, STG_E_INVALIDHEADER, STG_E_INVALIDHEADER},
      {"huge FAT count", [](Image& m) { Put32(m.b.data() + 0x2C, 0x7FFFFFFF); },
       STG_E_DOCFILECORRUPT, STG_E_DOCFILECORRUPT},
      {"huge DIFAT count", [](Image& m) { Put32(m.b.data() + 0x48, 0xFFFFFFF0); },
       STG_E_DOCFILECORRUPT, STG_E_DOCFILECORRUPT},
      {"FAT sector past end", [](Image& m) { Put32(m.b.data() + 0x4C, 0x00FFFFFF); },
       STG_E_DOCFILECORRUPT, STG_E_DOCFILECORRUPT},
      {"directory past end", [](Image& m) { Put32(m.b.data() + 0x30, 0xFFFFFF00); },
       STG_E_DOCFILECORRUPT, STG_E_DOCFILECORRUPT},
      {"directory chain loop",
       [](Image& m) {
         // Five entries need two 512-byte directory sectors, so in version 3 the second links back
         // to the first. In version 4 one sector holds them all and is linked to itself.
         auto c = m.DirChain();
         m.SetFat(c.back(), c.front());
       },
       STG_E_DOCFILECORRUPT, STG_E_DOCFILECORRUPT},
      {"root is its own child", [](Image& m) { Put32(m.Entry(0) + 0x4C, 0); }, STG_E_DOCFILECORRUPT,
       STG_E_DOCFILECORRUPT},
      {"sibling loop",
       [&](Image& m) {
         // Offset 0x44 is the left sibling link, so a search or enumeration that followed it would
         // come back to the same entry for ever.
         uint32_t sid = m.Find(u"big");
         Put32(m.Entry(sid) + 0x44, sid);
       },
       STG_E_DOCFILECORRUPT, STG_E_DOCFILECORRUPT},
      {"child index past directory", [&](Image& m) { Put32(big(m) + 0x48, 0x00FFFFF0); },
       STG_E_DOCFILECORRUPT, STG_E_DOCFILECORRUPT},
      {"unknown entry type", [&](Image& m) { big(m)[0x42] = 7; }, STG_E_DOCFILECORRUPT,
       STG_E_DOCFILECORRUPT},
      {"stream size past end", [&](Image& m) { Put32(big(m) + 0x78, 0xFFFFFFF0); }, S_OK,
       STG_E_DOCFILECORRUPT},
      {"stream chain loops",
       [&](Image& m) {
         // The first sector becomes its own successor, so the chain has no end although the entry
         // still claims 10000 bytes.
         uint32_t s = Get32(big(m) + 0x74);
         m.SetFat(s, s);
       },
       S_OK, STG_E_DOCFILECORRUPT},
      {"stream chain leaves file", [&](Image& m) { m.SetFat(Get32(big(m) + 0x74), 0x00FFFFF0); },
       S_OK, STG_E_DOCFILECORRUPT},
      {"mini stream start past end", [](Image& m) { Put32(m.Entry(0) + 0x74, 0x00FFFFF0); }, S_OK,
       STG_E_DOCFILECORRUPT},
      {"small stream start past mini stream",
       [](Image& m) { Put32(m.Entry(m.Find(u"small")) + 0x74, 0x00FFFFF0); }, S_OK,
       STG_E_DOCFILECORRUPT},
      {"trailing bytes", [](Image& m) { m.b.resize(m.b.size() + 100, 0xEE); }, S_OK, S_OK},
      {"cut to the header", [](Image& m) { m.b.resize(512); }, STG_E_DOCFILECORRUPT,
       STG_E_DOCFILECORRUPT},
  };
  const Image intact = MakeImage(GetParam());
  for (const auto& c : cases) {
    Image m = intact;
    c.apply(m);
    HRESULT open = E_FAIL;
    HRESULT read = ReadAll(m.b, &open);
    // The table row gives the version 3 answer, where 512 bytes are a complete header sector and
    // only what it points to is gone.
    if (GetParam() == 4 && std::string(c.name) == "cut to the header") {
      // A version 4 header alone is shorter than its sector.
      EXPECT_EQ(open, STG_E_INVALIDHEADER) << c.name;
      continue;
    }
    EXPECT_EQ(open, c.atOpen) << c.name;
    EXPECT_EQ(read, c.atRead) << c.name;
  }
}

// Two streams whose chains share sectors can be read, but not written: a write or
// a free through one of them would damage the other.
TEST_P(EngineDamage, SharedSectorsRefuseWriting) {
  const struct {
    const char* label;
    std::function<void(Image&)> apply;
  } cases[] = {
      {"same first sector",
       [](Image& m) {
         Put32(m.Entry(m.Find(u"inner")) + 0x74, Get32(m.Entry(m.Find(u"big")) + 0x74));
       }},
      {"joins the other chain after its first sector",
       [](Image& m) {
         // Fat(big) is the second sector of "big". The first sector of "inner" now leads there, so
         // the two streams have different starts but share the rest; the chain is still long
         // enough for the 6000 bytes of "inner".
         const uint32_t big = Get32(m.Entry(m.Find(u"big")) + 0x74);
         m.SetFat(Get32(m.Entry(m.Find(u"inner")) + 0x74), m.Fat(big));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Image m = MakeImage(GetParam());
    c.apply(m);
    HRESULT open = E_FAIL;
    // Proves that the damage is harmless to a reader, so the refusal below comes from asking for
    // write access.
    EXPECT_EQ(ReadAll(m.b, &open), S_OK);
    fs::MemVfs v;
    v.SetFile("/d.kvb", m.b);
    StgOptions o;
    o.vfs = &v;
    // Twice: the first refusal must not leave a state that lets the second in.
    for (int round = 0; round < 2; ++round) {
      ComPtr<IStorage> root;
      EXPECT_EQ(StgOpenStorageEx(u"/d.kvb", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, o, root.Out()),
                STG_E_DOCFILECORRUPT);
    }
  }
}

// Asking whether a stream would open answers what opening it answers, for damaged
// streams and for names that are missing, a storage, invalid or asked for writing.
TEST_P(EngineDamage, FindingAStreamAnswersAsOpeningIt) {
  auto start = [](Image& m, const char16_t* name) { return m.Entry(m.Find(name)) + 0x74; };
  // The damaged rows touch only a stream's own size, start or chain, because the root has to open
  // before the question can be asked.
  const struct {
    const char* label;
    std::function<void(Image&)> apply;
    const char16_t* name;
    uint32_t mode;
    HRESULT expected;
  } cases[] = {
      {"intact", [](Image&) {}, u"big", kRO, S_OK},
      {"intact small", [](Image&) {}, u"small", kRO, S_OK},
      {"missing", [](Image&) {}, u"none", kRO, STG_E_FILENOTFOUND},
      {"a storage", [](Image&) {}, u"sub", kRO, STG_E_FILENOTFOUND},
      {"invalid name", [](Image&) {}, u"a/b", kRO, STG_E_INVALIDNAME},
      {"no name", [](Image&) {}, nullptr, kRO, STG_E_INVALIDNAME},
      {"shared mode", [](Image&) {}, u"big", STGM_READ | STGM_SHARE_DENY_WRITE, STG_E_INVALIDFLAG},
      {"for writing", [](Image&) {}, u"big", STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
       STG_E_ACCESSDENIED},
      {"size past end", [](Image& m) { Put32(m.Entry(m.Find(u"big")) + 0x78, 0xFFFFFFF0); }, u"big",
       kRO, STG_E_DOCFILECORRUPT},
      {"chain loops", [&](Image& m) { m.SetFat(Get32(start(m, u"big")), Get32(start(m, u"big"))); },
       u"big", kRO, STG_E_DOCFILECORRUPT},
      {"chain leaves file", [&](Image& m) { m.SetFat(Get32(start(m, u"big")), 0x00FFFFF0); },
       u"big", kRO, STG_E_DOCFILECORRUPT},
      {"start past mini stream", [&](Image& m) { Put32(start(m, u"small"), 0x00FFFFF0); }, u"small",
       kRO, STG_E_DOCFILECORRUPT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Image m = MakeImage(GetParam());
    c.apply(m);
    fs::MemVfs v;
    v.SetFile("/d.kvb", m.b);
    StgOptions o;
    o.vfs = &v;
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorageEx(u"/d.kvb", STGM_READ | STGM_SHARE_DENY_WRITE, o, root.Out()), S_OK);
    // Asked first, then opened, then asked again: the answer does not depend on
    // what the file has loaded by then.
    const HRESULT found = storage::FindStream(root.get(), c.name, c.mode);
    ComPtr<IStream> s;
    const HRESULT opened = root->OpenStream(c.name, c.mode, s.Out());
    // Let go of the exclusive handle, so that the second question is not answered about a stream
    // that is in use.
    s.Reset();
    EXPECT_EQ(testkit::Hex(found), testkit::Hex(c.expected));
    EXPECT_EQ(testkit::Hex(opened), testkit::Hex(c.expected));
    EXPECT_EQ(testkit::Hex(storage::FindStream(root.get(), c.name, c.mode)),
              testkit::Hex(c.expected));
  }
}

// Random damage anywhere: whatever the result, it is a result.
TEST_P(EngineDamage, RandomDamageNeverCrashes) {
  const Image intact = MakeImage(GetParam());
  // The seed is the version number, so each run repeats the same damage and a failing iteration
  // can be reproduced.
  std::mt19937 rng(GetParam());
  int opened = 0;
  for (int iter = 0; iter < 400; ++iter) {
    std::vector<uint8_t> b = intact.b;
    int flips = 1 + static_cast<int>(rng() % 8);
    for (int f = 0; f < flips; ++f) {
      // Odd iterations hit the whole file. Even ones stay within the first 8192 bytes, which hold
      // the header and the first sectors, so that structures are hit more often than plain stream
      // data.
      size_t at = rng() % (iter % 2 ? b.size() : std::min<size_t>(b.size(), 4096 + 4096));
      // About a third of the bytes become 0xFF, which pushes counts, sizes and sector numbers to
      // extreme values.
      b[at] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
    }
    // Every seventh image is also cut to between 0 and size - 1 bytes, so an empty file is
    // possible.
    if (iter % 7 == 0) b.resize(rng() % b.size());
    HRESULT open = E_FAIL;
    ReadAll(b, &open);
    if (SUCCEEDED(open)) ++opened;
  }
  // If no image opened, the loop would have tested header checks alone and never reached the
  // stream reading.
  EXPECT_GT(opened, 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, EngineDamage, ::testing::Values<uint16_t>(3, 4),
                         [](const auto& p) { return "v" + std::to_string(p.param); });

}  // namespace
}  // namespace kovard

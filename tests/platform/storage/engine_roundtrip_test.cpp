// Round trips through the compound-file engine: streams of every size class, both
// format versions, growth across the mini-stream cutoff and back, many elements.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "kovard/storage.h"
#include "platform/fs/mem_vfs.h"
#include "platform/storage/format.h"
#include "platform/storage/names.h"

namespace kovard {
namespace {

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kChildRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

class EngineRoundTrip : public ::testing::TestWithParam<uint16_t> {
 protected:
  StgOptions Opts() {
    StgOptions o;
    o.vfs = &vfs_;
    o.majorVersion = GetParam();
    return o;
  }
  ComPtr<IStorage> Create(const char16_t* name = u"/f.kvb") {
    ComPtr<IStorage> s;
    EXPECT_EQ(StgCreateDocfileEx(name, kRW | STGM_CREATE, Opts(), s.Out()), S_OK);
    return s;
  }
  ComPtr<IStorage> Open(uint32_t mode = kRW, const char16_t* name = u"/f.kvb") {
    ComPtr<IStorage> s;
    EXPECT_EQ(StgOpenStorageEx(name, mode, Opts(), s.Out()), S_OK);
    return s;
  }
  static void Put(IStorage* st, const char16_t* name, const std::vector<uint8_t>& data) {
    ComPtr<IStream> s;
    ASSERT_EQ(st->CreateStream(name, kChildRW | STGM_CREATE, s.Out()), S_OK);
    uint32_t w = 0;
    ASSERT_EQ(s->Write(data.data(), static_cast<uint32_t>(data.size()), &w), S_OK);
    ASSERT_EQ(w, data.size());
  }
  static std::vector<uint8_t> Get(IStorage* st, const char16_t* name) {
    ComPtr<IStream> s;
    EXPECT_EQ(st->OpenStream(name, STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out()), S_OK);
    if (!s) return {};
    STATSTG ss;
    EXPECT_EQ(s->Stat(&ss, STATFLAG_DEFAULT), S_OK);
    std::vector<uint8_t> out(static_cast<size_t>(ss.size) + 10);
    uint32_t got = 0;
    EXPECT_EQ(s->Read(out.data(), static_cast<uint32_t>(out.size()), &got), S_OK);
    out.resize(got);
    return out;
  }
  // Header fields of the file as it stands in the memory file system.
  uint16_t MajorVersionOnDisk() {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(vfs_.GetFile("/f.kvb", &bytes));
    return bytes.size() >= 512 ? storage::Get16(bytes.data() + 0x1A) : 0;
  }

  fs::MemVfs vfs_;
};

TEST_P(EngineRoundTrip, StreamsOfEverySizeSurviveReopen) {
  const size_t sizes[] = {0, 1, 63, 64, 65, 4095, 4096, 4097, 70000, 1 << 20};
  {
    auto root = Create();
    ComPtr<IStorage> sub;
    ASSERT_EQ(root->CreateStorage(u"Sub", kChildRW, sub.Out()), S_OK);
    for (size_t i = 0; i < std::size(sizes); ++i) {
      std::u16string n = u"s" + std::u16string(1, static_cast<char16_t>(u'a' + i));
      Put(i % 2 ? sub.get() : root.get(), n.c_str(), Pattern(sizes[i], static_cast<uint32_t>(i)));
    }
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  EXPECT_EQ(MajorVersionOnDisk(), GetParam());
  auto root = Open(STGM_READ | STGM_SHARE_DENY_WRITE);
  ComPtr<IStorage> sub;
  ASSERT_EQ(root->OpenStorage(u"Sub", STGM_READ | STGM_SHARE_EXCLUSIVE, sub.Out()), S_OK);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::u16string n = u"s" + std::u16string(1, static_cast<char16_t>(u'a' + i));
    EXPECT_EQ(Get(i % 2 ? sub.get() : root.get(), n.c_str()),
              Pattern(sizes[i], static_cast<uint32_t>(i)))
        << "size " << sizes[i];
  }
}

// A stream that grows and shrinks across the cutoff keeps its bytes each time,
// also across commits (the old copy is committed when it moves).
TEST_P(EngineRoundTrip, ResizingAcrossTheCutoffKeepsData) {
  struct Step { uint64_t size; } steps[] = {{100}, {5000}, {4095}, {4096}, {10}, {9000}, {0}, {3000}};
  auto full = Pattern(10000, 7);
  auto root = Create();
  uint64_t prev = 0;
  for (auto st : steps) {
    {
      ComPtr<IStream> s;
      HRESULT hr = root->OpenStream(u"x", kChildRW, s.Out());
      if (hr == STG_E_FILENOTFOUND) hr = root->CreateStream(u"x", kChildRW, s.Out());
      ASSERT_EQ(hr, S_OK);
      ASSERT_EQ(s->SetSize(st.size), S_OK);
      // The part that was there keeps its bytes; new room reads as zeros, then
      // gets the pattern.
      std::vector<uint8_t> got(static_cast<size_t>(st.size));
      uint32_t n = 0;
      ASSERT_EQ(s->Read(got.data(), static_cast<uint32_t>(got.size()), &n), S_OK);
      ASSERT_EQ(n, st.size);
      for (uint64_t i = 0; i < st.size; ++i) {
        ASSERT_EQ(got[i], i < prev ? full[i] : 0) << "byte " << i << " at size " << st.size;
      }
      ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
      ASSERT_EQ(s->Write(full.data(), static_cast<uint32_t>(st.size), nullptr), S_OK);
    }
    prev = st.size;
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  root.Reset();
  root = Open();
  EXPECT_EQ(Get(root.get(), u"x"), std::vector<uint8_t>(full.begin(), full.begin() + 3000));
}

TEST_P(EngineRoundTrip, ManyElementsAndGrowingTablesStayReadable) {
  // Enough entries for several directory sectors and enough small streams for
  // several mini FAT sectors; a large stream for several FAT sectors.
  constexpr int kCount = 600;
  {
    auto root = Create();
    for (int i = 0; i < kCount; ++i) {
      std::u16string n = u"t" + std::u16string(storage::Utf8ToUtf16(std::to_string(i)));
      Put(root.get(), n.c_str(), Pattern(static_cast<size_t>(i * 7 % 3000), static_cast<uint32_t>(i)));
      if (i % 100 == 0) {
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
      }
    }
    Put(root.get(), u"big", Pattern(3u << 20, 99));
  }
  auto root = Open();
  std::vector<STATSTG> list;
  ASSERT_EQ(root->EnumElements(&list), S_OK);
  EXPECT_EQ(list.size(), static_cast<size_t>(kCount + 1));
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_LT(storage::CompareNames(list[i - 1].name, list[i].name), 0);
  }
  for (int i = 0; i < kCount; i += 37) {
    std::u16string n = u"t" + std::u16string(storage::Utf8ToUtf16(std::to_string(i)));
    EXPECT_EQ(Get(root.get(), n.c_str()), Pattern(static_cast<size_t>(i * 7 % 3000), static_cast<uint32_t>(i)));
  }
  EXPECT_EQ(Get(root.get(), u"big"), Pattern(3u << 20, 99));
}

INSTANTIATE_TEST_SUITE_P(Versions, EngineRoundTrip, ::testing::Values<uint16_t>(3, 4),
                         [](const auto& p) { return "v" + std::to_string(p.param); });

}  // namespace
}  // namespace kovard

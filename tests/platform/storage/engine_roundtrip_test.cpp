// Round trips through the compound-file engine: streams of every size class, both
// format versions, growth across the mini-stream cutoff and back, many elements.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kovard/storage.h"
#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "platform/fs/vfs.h"
#include "platform/storage/format.h"
#include "platform/storage/names.h"
#include "support/scratch_dir.h"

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
  struct Step {
    uint64_t size;
  } steps[] = {{100}, {5000}, {4095}, {4096}, {10}, {9000}, {0}, {3000}};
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

// Writing past the end fills the gap with zeros, in every size class; stream
// CopyTo moves the bytes from one seek position to another.
TEST_P(EngineRoundTrip, WritesPastTheEndAndStreamCopy) {
  struct Case {
    size_t initial;
    uint64_t at;
    size_t len;
  } cases[] = {
      {100, 200, 10},   {100, 5000, 10}, {5000, 9000, 10}, {0, 4095, 1},
      {4000, 4090, 20}, {0, 0, 4096},    {64, 64, 64},
  };
  auto root = Create();
  for (const auto& c : cases) {
    auto initial = Pattern(c.initial, 1);
    auto added = Pattern(c.len, 2);
    Put(root.get(), u"w", initial);
    {
      ComPtr<IStream> s;
      ASSERT_EQ(root->OpenStream(u"w", kChildRW, s.Out()), S_OK);
      uint64_t pos = 0;
      ASSERT_EQ(s->Seek(static_cast<int64_t>(c.at), STREAM_SEEK_SET, &pos), S_OK);
      ASSERT_EQ(s->Write(added.data(), static_cast<uint32_t>(added.size()), nullptr), S_OK);
    }
    std::vector<uint8_t> want = initial;
    want.resize(static_cast<size_t>(c.at), 0);
    want.insert(want.end(), added.begin(), added.end());
    EXPECT_EQ(Get(root.get(), u"w"), want) << c.initial << " " << c.at << " " << c.len;
  }
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  // CopyTo: 6000 bytes from offset 1000 of one stream to offset 10 of another.
  auto src = Pattern(8000, 4);
  Put(root.get(), u"src", src);
  ComPtr<IStream> a, b;
  ASSERT_EQ(root->OpenStream(u"src", kChildRW, a.Out()), S_OK);
  ASSERT_EQ(root->CreateStream(u"dst", kChildRW, b.Out()), S_OK);
  ASSERT_EQ(a->Seek(1000, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(b->Seek(10, STREAM_SEEK_SET, nullptr), S_OK);
  uint64_t read = 0, written = 0, posA = 0, posB = 0;
  ASSERT_EQ(a->CopyTo(b.get(), 6000, &read, &written), S_OK);
  EXPECT_EQ(read, 6000u);
  EXPECT_EQ(written, 6000u);
  ASSERT_EQ(a->Seek(0, STREAM_SEEK_CUR, &posA), S_OK);
  ASSERT_EQ(b->Seek(0, STREAM_SEEK_CUR, &posB), S_OK);
  EXPECT_EQ(posA, 7000u);
  EXPECT_EQ(posB, 6010u);
  // Asking for more than is left copies what is left.
  ASSERT_EQ(a->CopyTo(b.get(), 1u << 20, &read, &written), S_OK);
  EXPECT_EQ(read, 1000u);
  a.Reset();
  b.Reset();
  std::vector<uint8_t> want(10, 0);
  want.insert(want.end(), src.begin() + 1000, src.end());
  EXPECT_EQ(Get(root.get(), u"dst"), want);
}

TEST_P(EngineRoundTrip, ManyElementsAndGrowingTablesStayReadable) {
  // Enough entries for several directory sectors and enough small streams for
  // several mini FAT sectors; a large stream for several FAT sectors.
  constexpr int kCount = 600;
  {
    auto root = Create();
    for (int i = 0; i < kCount; ++i) {
      std::u16string n = u"t" + std::u16string(storage::Utf8ToUtf16(std::to_string(i)));
      Put(root.get(), n.c_str(),
          Pattern(static_cast<size_t>(i * 7 % 3000), static_cast<uint32_t>(i)));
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
    EXPECT_EQ(Get(root.get(), n.c_str()),
              Pattern(static_cast<size_t>(i * 7 % 3000), static_cast<uint32_t>(i)));
  }
  EXPECT_EQ(Get(root.get(), u"big"), Pattern(3u << 20, 99));
}

// What opening and appending cost in file operations, whatever the file's size:
// an open reads the tables, not the streams; an append writes its bytes plus the
// few table sectors it changes.
TEST_P(EngineRoundTrip, OpenAndAppendCostDoNotGrowWithTheFile) {
  struct Result {
    uint64_t openReads, appendBytes;
  };
  auto measure = [&](size_t existing) {
    fs::MemVfs mem;
    StgOptions o = Opts();
    o.vfs = &mem;
    {
      ComPtr<IStorage> root;
      EXPECT_EQ(StgCreateDocfileEx(u"/f.kvb", kRW, o, root.Out()), S_OK);
      Put(root.get(), u"data", Pattern(existing, 1));
      Put(root.get(), u"small", Pattern(100, 2));
    }
    fs::FaultVfs counting(mem);
    o.vfs = &counting;
    ComPtr<IStorage> root;
    EXPECT_EQ(StgOpenStorageEx(u"/f.kvb", kRW, o, root.Out()), S_OK);
    Result r{counting.Calls(fs::FaultOp::Read), 0};
    counting.ResetCounters();
    ComPtr<IStream> s;
    EXPECT_EQ(root->OpenStream(u"data", kChildRW, s.Out()), S_OK);
    EXPECT_EQ(s->Seek(0, STREAM_SEEK_END, nullptr), S_OK);
    auto more = Pattern(65536, 3);
    EXPECT_EQ(s->Write(more.data(), static_cast<uint32_t>(more.size()), nullptr), S_OK);
    EXPECT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    r.appendBytes = counting.BytesWritten();
    return r;
  };
  const Result small = measure(100000);
  const Result large = measure(40u << 20);
  // 400 times the data: a few more reads for the larger FAT and its DIFAT sectors.
  EXPECT_LE(large.openReads, small.openReads + 8);
  const uint64_t sector = GetParam() == 3 ? 512 : 4096;
  EXPECT_LE(large.appendBytes, 65536 + 16 * sector);
  EXPECT_LE(small.appendBytes, 65536 + 16 * sector);
}

// Files past 2 GiB, sparse on the real file system: version 4 keeps the range-lock
// sector out of every chain, version 3 refuses to grow past its limit and stays
// usable.
TEST(EngineLargeFiles, TwoGigabyteBoundary) {
  const std::string dir = kovard::scratch::Dir().string();
  const uint64_t big = 0x80000000ull + 3 * 4096 + 17;
  const std::vector<uint8_t> tail = Pattern(9000, 5);
  for (uint16_t version : {uint16_t{3}, uint16_t{4}}) {
    std::string path = dir + "/engine_large_v" + std::to_string(version) + ".kvb";
    std::u16string p16 = storage::Utf8ToUtf16(path);
    StgOptions o;
    o.majorVersion = version;
    {
      ComPtr<IStorage> root;
      ASSERT_EQ(StgCreateDocfileEx(p16.c_str(), kRW | STGM_CREATE, o, root.Out()), S_OK);
      ComPtr<IStream> s;
      ASSERT_EQ(root->CreateStream(u"s", kChildRW, s.Out()), S_OK);
      HRESULT hr = s->SetSize(big);
      if (version == 3) {
        EXPECT_EQ(hr, STG_E_MEDIUMFULL);
        ASSERT_EQ(s->SetSize(tail.size()), S_OK);
        ASSERT_EQ(s->Write(tail.data(), static_cast<uint32_t>(tail.size()), nullptr), S_OK);
      } else {
        ASSERT_EQ(hr, S_OK);
        ASSERT_EQ(s->Seek(-static_cast<int64_t>(tail.size()), STREAM_SEEK_END, nullptr), S_OK);
        ASSERT_EQ(s->Write(tail.data(), static_cast<uint32_t>(tail.size()), nullptr), S_OK);
      }
    }
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorageEx(p16.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, o, root.Out()),
              S_OK);
    ComPtr<IStream> s;
    ASSERT_EQ(root->OpenStream(u"s", STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out()), S_OK);
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.size, version == 3 ? tail.size() : big);
    std::vector<uint8_t> got(tail.size());
    uint32_t n = 0;
    ASSERT_EQ(s->Seek(-static_cast<int64_t>(tail.size()), STREAM_SEEK_END, nullptr), S_OK);
    ASSERT_EQ(s->Read(got.data(), static_cast<uint32_t>(got.size()), &n), S_OK);
    EXPECT_EQ(got, tail);
    if (version == 4) {
      // The FAT entry of the range-lock sector, found through the DIFAT.
      std::unique_ptr<fs::File> f;
      ASSERT_EQ(fs::PosixVfs().Open(path, fs::kOpenRead, &f), 0);
      auto at = [&](uint64_t off) {
        uint8_t b[4];
        size_t got4 = 0;
        EXPECT_EQ(f->Read(off, b, 4, &got4), 0);
        return storage::Get32(b);
      };
      const uint32_t index = storage::kRangeLockSectorV4 / 1024;  // its FAT sector
      ASSERT_GE(index, storage::kHeaderDifatSlots);
      uint64_t difat = (uint64_t{at(0x44)} + 1) * 4096;
      uint32_t fatSector = at(difat + 4 * (index - storage::kHeaderDifatSlots));
      EXPECT_EQ(at((uint64_t{fatSector} + 1) * 4096 + 4 * (storage::kRangeLockSectorV4 % 1024)),
                storage::kEndOfChain);
    }
    s.Reset();
    root.Reset();
    if (version == 4) {
      // Shrunk again, the file goes back below 2 GiB (the range-lock sector is
      // let go) and stays valid.
      ASSERT_EQ(StgOpenStorageEx(p16.c_str(), kRW, o, root.Out()), S_OK);
      ASSERT_EQ(root->OpenStream(u"s", kChildRW, s.Out()), S_OK);
      ASSERT_EQ(s->SetSize(tail.size()), S_OK);
      s.Reset();
      ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
      root.Reset();
      std::unique_ptr<fs::File> f;
      uint64_t size = 0;
      ASSERT_EQ(fs::PosixVfs().Open(path, fs::kOpenRead, &f), 0);
      ASSERT_EQ(f->Size(&size), 0);
      EXPECT_LT(size, uint64_t{1} << 20);
      f.reset();
      ASSERT_EQ(StgOpenStorageEx(p16.c_str(), kRW, o, root.Out()), S_OK);
      ASSERT_EQ(root->OpenStream(u"s", kChildRW, s.Out()), S_OK);
      s.Reset();
      root.Reset();
    }
    fs::PosixVfs().Remove(path);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, EngineRoundTrip, ::testing::Values<uint16_t>(3, 4),
                         [](const auto& p) { return "v" + std::to_string(p.param); });

}  // namespace
}  // namespace kovard

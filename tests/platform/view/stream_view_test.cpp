// Reading streams in place: what a visit hands over is byte for byte what a read
// gives, whatever the layout of the stream's sectors (one run, runs of every length,
// the mini stream, 512- and 4096-byte sectors, more than one view's worth), for
// every range; the same when the file cannot be mapped, when the setting turns
// mapping off, when a map meets an I/O error, when the chain is damaged and when
// another program cuts the file short.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "platform/storage/compound_file.h"
#include "platform/storage/format.h"
#include "platform/storage/storage_kit.h"
#include "platform/storage/stream_object.h"

namespace kovard::testkit {
namespace {

// The bytes [pos, pos + n) of stream s (fewer at its end) through Read.
HRESULT ReadRange(IStream* s, uint64_t pos, uint64_t n, Bytes* out) {
  out->clear();
  if (HRESULT hr = s->Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET, nullptr); FAILED(hr))
    return hr;
  Bytes buf(1 << 16);
  while (out->size() < n) {
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(n - out->size(), buf.size()));
    uint32_t got = 0;
    if (HRESULT hr = s->Read(buf.data(), want, &got); FAILED(hr)) return hr;
    if (got == 0) break;
    out->insert(out->end(), buf.begin(), buf.begin() + got);
  }
  return S_OK;
}

// The same through a visit; the seek position must end past what was handed over.
HRESULT VisitRange(IStream* s, uint64_t pos, uint64_t n, Bytes* out) {
  out->clear();
  if (HRESULT hr = s->Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET, nullptr); FAILED(hr))
    return hr;
  uint64_t got = 0;
  HRESULT hr = storage::VisitStream(
      s, n,
      [&](const uint8_t* p, size_t k) {
        out->insert(out->end(), p, p + k);
        return true;
      },
      &got);
  EXPECT_EQ(got, out->size());
  uint64_t at = 0;
  EXPECT_EQ(s->Seek(0, STREAM_SEEK_CUR, &at), S_OK);
  EXPECT_EQ(at, pos + got);
  return hr;
}

struct Layout {
  const char* name;
  // Appends of (stream, bytes) in order: streams written in turns have chains of
  // runs of those lengths.
  std::vector<std::pair<int, size_t>> appends;
};

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> l = {
      {"OneRun", {{0, 1500000}}},
      {"LongerThanOneView", {{0, (size_t{17} << 20) + 4321}}},
      {"MixedRuns",
       {{0, 70000},
        {1, 3000},
        {0, 3000},
        {1, 131072},
        {0, 300000},
        {1, 100},
        {0, 12293},
        {1, 90000},
        {0, 65536},
        {1, 5},
        {0, 200001},
        {1, 64 << 10},
        {0, 7},
        {0, 400000}}},
      {"SectorByGrowth",
       {{0, 4096}, {1, 4096}, {0, 4096}, {1, 4096}, {0, 4096}, {1, 300000}, {0, 300000}}},
      {"MiniStream", {{0, 3000}, {1, 1000}, {0, 1000}}},
  };
  return l;
}

struct ViewCase {
  size_t layout;
  uint16_t version;
  bool realFile;  // the real file system (memory mappings), else files in memory
};

class StorageView : public ::testing::TestWithParam<ViewCase> {
 protected:
  void SetUp() override { storage::SetStorageMapping(true); }
  void TearDown() override { storage::SetStorageMapping(saved_); }

  // Writes the layout's streams "s0", "s1" into a new file; their contents go to want.
  void Build(const Layout& l) {
    if (GetParam().realFile) {
      path_ = U(dir_.File("v.cfb"));
      inner_ = &fs::PosixVfs();
    } else {
      path_ = u"/v.cfb";
      inner_ = &mem_;
    }
    faults_ = std::make_unique<fs::FaultVfs>(*inner_);
    StgOptions opt;
    opt.vfs = faults_.get();
    opt.majorVersion = GetParam().version;
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileEx(path_.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                 opt, root.Out()),
              S_OK);
    ComPtr<IStream> s[2];
    for (int k = 0; k < 2; ++k)
      ASSERT_EQ(root->CreateStream(k == 0 ? u"s0" : u"s1", STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                   s[k].Out()),
                S_OK);
    uint32_t seed = 1;
    for (const auto& [k, n] : l.appends) {
      const Bytes b = Pattern(seed++, n);
      ASSERT_EQ(s[k]->Write(b.data(), static_cast<uint32_t>(n), nullptr), S_OK);
      want_[k].insert(want_[k].end(), b.begin(), b.end());
      // A commit between appends pins the last sector: the next append moves it.
      if (seed % 3 == 0) {
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
      }
    }
  }

  // Builds the layout and opens s0 into root_ and s_.
  void BuildAndOpen() {
    ASSERT_NO_FATAL_FAILURE(Build(Layouts()[GetParam().layout]));
    ASSERT_EQ(OpenStream(0, &root_, &s_), S_OK);
  }

  HRESULT OpenStream(int k, ComPtr<IStorage>* root, ComPtr<IStream>* s) {
    StgOptions opt;
    opt.vfs = faults_.get();
    HRESULT hr =
        StgOpenStorageEx(path_.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, opt, root->Out());
    if (SUCCEEDED(hr))
      hr = (*root)->OpenStream(k == 0 ? u"s0" : u"s1", STGM_READ | STGM_SHARE_EXCLUSIVE, s->Out());
    return hr;
  }

  // Opens s0 afresh; from then on the k-th read fails.
  HRESULT OpenWithFailingRead(uint64_t k, ComPtr<IStorage>* root, ComPtr<IStream>* s) {
    faults_->Heal();
    const HRESULT hr = OpenStream(0, root, s);
    faults_->ResetCounters();
    faults_->FailNth(fs::FaultOp::Read, k, EIO);
    return hr;
  }

  // Ranges at the ends, across run ends and at random.
  std::vector<std::pair<uint64_t, uint64_t>> Ranges(uint64_t size) const {
    std::vector<std::pair<uint64_t, uint64_t>> r = {
        {0, size},       {1, size},
        {0, size + 100}, {size / 3 + 7, size / 2},
        {4095, 140000},  {size > 1000 ? size - 1000 : 0, 5000},
        {size, 10},      {size + 10, 10},
        {0, 0}};
    std::mt19937_64 rng(size);
    for (int i = 0; i < 6; ++i) {
      const uint64_t pos = rng() % (size + 1);
      r.push_back({pos, rng() % (size - pos + 1)});
    }
    return r;
  }

  const bool saved_ = storage::GetStorageMapping();
  ScratchDir dir_{"view"};
  fs::MemVfs mem_;
  fs::Vfs* inner_ = nullptr;
  std::unique_ptr<fs::FaultVfs> faults_;
  std::u16string path_;
  Bytes want_[2];
  ComPtr<IStorage> root_;
  ComPtr<IStream> s_;
};

TEST_P(StorageView, VisitsGiveWhatReadsGive) {
  ASSERT_NO_FATAL_FAILURE(Build(Layouts()[GetParam().layout]));
  for (int k = 0; k < 2; ++k) {
    if (want_[k].empty()) continue;
    SCOPED_TRACE(k == 0 ? "s0" : "s1");
    ComPtr<IStorage> root;
    ComPtr<IStream> s;
    ASSERT_EQ(OpenStream(k, &root, &s), S_OK);
    for (const auto& [pos, n] : Ranges(want_[k].size())) {
      SCOPED_TRACE("range " + std::to_string(pos) + " + " + std::to_string(n));
      Bytes read, seen;
      ASSERT_EQ(ReadRange(s.get(), pos, n, &read), S_OK);
      const Bytes expect(
          want_[k].begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(pos, want_[k].size())),
          want_[k].begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(pos + n, want_[k].size())));
      ASSERT_TRUE(read == expect);
      ASSERT_EQ(VisitRange(s.get(), pos, n, &seen), S_OK);
      ASSERT_TRUE(seen == expect);
    }
    // A large stream of regular sectors is seen in place at least in part.
    if (want_[k].size() >= (1u << 20)) {
      EXPECT_GT(faults_->Calls(fs::FaultOp::Map), 0u);
    }
  }
}

TEST_P(StorageView, WithoutMappingTheBytesAreTheSame) {
  ASSERT_NO_FATAL_FAILURE(BuildAndOpen());
  Bytes seen;
  // Maps refused by the file system.
  faults_->FailFrom(fs::FaultOp::Map, 1, ENOTSUP);
  ASSERT_EQ(VisitRange(s_.get(), 0, want_[0].size(), &seen), S_OK);
  EXPECT_TRUE(seen == want_[0]);
  faults_->Heal();
  // Turned off by the setting: the file system is not asked.
  storage::SetStorageMapping(false);
  const uint64_t maps = faults_->Calls(fs::FaultOp::Map);
  ASSERT_EQ(VisitRange(s_.get(), 5, want_[0].size(), &seen), S_OK);
  EXPECT_TRUE(seen == Bytes(want_[0].begin() + 5, want_[0].end()));
  EXPECT_EQ(faults_->Calls(fs::FaultOp::Map), maps);
}

TEST_P(StorageView, AStopLeavesThePositionAfterWhatWasHanded) {
  ASSERT_NO_FATAL_FAILURE(BuildAndOpen());
  Bytes seen;
  uint64_t got = 0;
  ASSERT_EQ(storage::VisitStream(
                s_.get(), want_[0].size(),
                [&](const uint8_t* p, size_t k) {
                  seen.assign(p, p + k);
                  return false;
                },
                &got),
            S_OK);
  ASSERT_EQ(got, seen.size());
  ASSERT_GT(got, 0u);
  Bytes rest(want_[0].size());
  uint32_t r = 0;
  ASSERT_EQ(s_->Read(rest.data(), static_cast<uint32_t>(rest.size()), &r), S_OK);
  rest.resize(r);
  seen.insert(seen.end(), rest.begin(), rest.end());
  EXPECT_TRUE(seen == want_[0]);
}

// The bytes of part i of a visit in parts, as PartStart cuts them.
Bytes PartOf(const Bytes& all, uint64_t n, uint64_t align, unsigned parts, unsigned i) {
  const uint64_t from = std::min<uint64_t>(storage::PartStart(n, align, parts, i), all.size());
  const uint64_t to = std::min<uint64_t>(storage::PartStart(n, align, parts, i + 1), all.size());
  return Bytes(all.begin() + static_cast<ptrdiff_t>(from),
               all.begin() + static_cast<ptrdiff_t>(std::max(from, to)));
}

struct Cut {
  uint64_t n;  // bytes asked for, beyond the stream's size
  uint64_t align;
  unsigned parts;
};

// A visit in parts of the stream's bytes [0, c.n + size) into seen (one buffer per part,
// each filled by its part's thread); pieces must be whole units of c.align.
HRESULT VisitParts(IStream* s, uint64_t size, const Cut& c, std::vector<Bytes>* seen,
                   uint64_t* got) {
  const uint64_t n = size + c.n;
  seen->assign(c.parts, Bytes());
  std::vector<char> whole(c.parts, 1);
  const HRESULT hr = storage::VisitStreamInParts(
      s, n, c.align, c.parts,
      [&](unsigned part, const uint8_t* p, size_t k) {
        Bytes& b = (*seen)[part];
        b.insert(b.end(), p, p + k);
        if (k % c.align != 0 &&
            storage::PartStart(n, c.align, c.parts, part) + b.size() != std::min(n, size))
          whole[part] = 0;
        return true;
      },
      got);
  for (unsigned i = 0; i < c.parts; ++i) EXPECT_TRUE(whole[i]) << "part " << i;
  return hr;
}

const Cut kCuts[] = {{0, 1, 1},    {0, 12, 4}, {100, 20, 3},
                     {0, 4096, 7}, {0, 12, 8}, {5, uint64_t{3} << 20, 2}};

// Parts read at the same time by threads of their own: each part holds the bytes that
// PartStart gives it, whatever the layout of the sectors.
TEST_P(StorageView, PartsHoldWhatReadsGive) {
  ASSERT_NO_FATAL_FAILURE(Build(Layouts()[GetParam().layout]));
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k == 0 ? "s0" : "s1");
    ComPtr<IStorage> root;
    ComPtr<IStream> s;
    ASSERT_EQ(OpenStream(k, &root, &s), S_OK);
    const Bytes& all = want_[k];
    for (const Cut& c : kCuts) {
      SCOPED_TRACE(std::to_string(c.parts) + " parts of " + std::to_string(c.align));
      const uint64_t n = all.size() + c.n;
      for (unsigned i = 0; i < c.parts; ++i) {
        ASSERT_EQ(storage::PartStart(n, c.align, c.parts, i) % c.align, 0u);
        ASSERT_LE(storage::PartStart(n, c.align, c.parts, i),
                  storage::PartStart(n, c.align, c.parts, i + 1));
      }
      ASSERT_EQ(storage::PartStart(n, c.align, c.parts, c.parts), n);
      std::vector<Bytes> seen;
      uint64_t got = 0;
      ASSERT_EQ(VisitParts(s.get(), all.size(), c, &seen, &got), S_OK);
      EXPECT_EQ(got, all.size());
      for (unsigned i = 0; i < c.parts; ++i)
        EXPECT_TRUE(seen[i] == PartOf(all, n, c.align, c.parts, i)) << i;
    }
  }
}

// A read error met by a map or a read fails the visit with a code; bytes handed over
// before it are the stream's. The same for a visit in parts: a read error in any part
// fails the whole visit, and what each part handed over is the start of that part.
TEST_P(StorageView, IoErrorsAreReported) {
  ASSERT_NO_FATAL_FAILURE(Build(Layouts()[GetParam().layout]));
  const Bytes& all = want_[0];
  for (const unsigned parts : {0u, 4u}) {
    SCOPED_TRACE(parts == 0 ? "visit" : "in parts");
    const Cut c{0, 12, parts};
    bool reachedEnd = false;
    for (uint64_t k = 1; k < 400 && !reachedEnd; ++k) {
      SCOPED_TRACE("failing read " + std::to_string(k));
      ComPtr<IStorage> root;
      ComPtr<IStream> s;
      ASSERT_EQ(OpenWithFailingRead(k, &root, &s), S_OK);
      std::vector<Bytes> seen(1);
      uint64_t got = 0;
      const HRESULT hr = parts == 0 ? VisitRange(s.get(), 0, all.size(), &seen[0])
                                    : VisitParts(s.get(), all.size(), c, &seen, &got);
      reachedEnd = faults_->Calls(fs::FaultOp::Read) < k;
      EXPECT_EQ(hr, reachedEnd ? S_OK : STG_E_READFAULT);
      for (unsigned i = 0; i < std::max(parts, 1u); ++i) {
        const Bytes part = parts == 0 ? all : PartOf(all, all.size(), c.align, c.parts, i);
        if (reachedEnd) {
          EXPECT_TRUE(seen[i] == part);
        }
        ASSERT_LE(seen[i].size(), part.size());
        EXPECT_TRUE(std::equal(seen[i].begin(), seen[i].end(), part.begin()));
      }
    }
    EXPECT_TRUE(reachedEnd);
  }
}

std::vector<ViewCase> AllCases() {
  std::vector<ViewCase> v;
  for (size_t i = 0; i < Layouts().size(); ++i)
    for (uint16_t version : {uint16_t{3}, uint16_t{4}})
      for (bool real : {false, true}) v.push_back({i, version, real});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Layouts, StorageView, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<ViewCase>& p) {
                           return std::string(Layouts()[p.param.layout].name) + "_v" +
                                  std::to_string(p.param.version) +
                                  (p.param.realFile ? "_file" : "_mem");
                         });

// The sector of the file image that holds these first bytes of a stream.
uint32_t SectorHolding(const Bytes& file, uint32_t sector, const Bytes& start) {
  for (uint64_t off = sector; off + sector <= file.size(); off += sector)
    if (std::memcmp(file.data() + off, start.data(), sector) == 0)
      return static_cast<uint32_t>(off / sector - 1);
  ADD_FAILURE() << "stream start not found";
  return 0;
}

// Mapping on for the tests of one scope.
class MappingOn {
 public:
  MappingOn() { storage::SetStorageMapping(true); }
  ~MappingOn() { storage::SetStorageMapping(saved_); }
  MappingOn(const MappingOn&) = delete;
  MappingOn& operator=(const MappingOn&) = delete;

 private:
  const bool saved_ = storage::GetStorageMapping();
};

// A chain that leaves the file or runs in a circle is refused, as a read refuses it.
TEST(StorageViewDamage, DamagedChainsAreRefused) {
  MappingOn on;
  for (uint16_t version : {uint16_t{3}, uint16_t{4}}) {
    for (const bool loop : {false, true}) {
      SCOPED_TRACE(std::to_string(version) + (loop ? " loop" : " past the end"));
      fs::MemVfs mem;
      StgOptions opt;
      opt.vfs = &mem;
      opt.majorVersion = version;
      const Bytes data = Pattern(9, 600000);
      {
        ComPtr<IStorage> root;
        ComPtr<IStream> s;
        ASSERT_EQ(StgCreateDocfileEx(u"/d.cfb", STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                     opt, root.Out()),
                  S_OK);
        ASSERT_EQ(root->CreateStream(u"s", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, s.Out()), S_OK);
        ASSERT_EQ(s->Write(data.data(), static_cast<uint32_t>(data.size()), nullptr), S_OK);
      }
      Bytes file;
      ASSERT_TRUE(mem.GetFile("/d.cfb", &file));
      storage::Header h;
      ASSERT_EQ(storage::ParseHeader(file.data(), &h), storage::HeaderCheck::Ok);
      const uint32_t sector = 1u << h.sectorShift;
      // The tenth sector of the stream points past the end, or back to the first.
      const uint32_t first = SectorHolding(file, sector, data);
      const uint32_t tenth = first + 9;
      ASSERT_EQ(std::memcmp(file.data() + (uint64_t{tenth} + 1) * sector, data.data() + 9 * sector,
                            sector),
                0);
      const uint32_t perFat = sector / 4;
      uint8_t* fat = file.data() + (uint64_t{h.difat[tenth / perFat]} + 1) * sector;
      storage::Put32(fat + 4 * (tenth % perFat), loop ? first : 0x00FFFFF0u);
      mem.SetFile("/d.cfb", file);

      ComPtr<IStorage> root;
      ComPtr<IStream> s;
      ASSERT_EQ(StgOpenStorageEx(u"/d.cfb", STGM_READ | STGM_SHARE_EXCLUSIVE, opt, root.Out()),
                S_OK);
      HRESULT hr = root->OpenStream(u"s", STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out());
      if (SUCCEEDED(hr)) {
        Bytes seen;
        hr = VisitRange(s.get(), 0, data.size(), &seen);
      }
      EXPECT_EQ(hr, STG_E_DOCFILECORRUPT) << Hex(hr);
    }
  }
}

// Another program cuts the file short while a reader has it open: no fault, and the
// visit tells what a read tells: the bytes are gone (never zeros in their place).
TEST(StorageViewDamage, AFileCutShortUnderAReader) {
  MappingOn on;
  ScratchDir dir("viewcut");
  const std::string path = dir.File("c.cfb");
  const Bytes data = Pattern(3, 2000000);
  {
    ComPtr<IStorage> root;
    ComPtr<IStream> s;
    ASSERT_EQ(StgCreateDocfile(U(path).c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                               0, root.Out()),
              S_OK);
    ASSERT_EQ(root->CreateStream(u"s", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, s.Out()), S_OK);
    ASSERT_EQ(s->Write(data.data(), static_cast<uint32_t>(data.size()), nullptr), S_OK);
  }
  ComPtr<IStorage> root;
  ComPtr<IStream> s;
  ASSERT_EQ(StgOpenStorage(U(path).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_NONE, nullptr, 0,
                           root.Out()),
            S_OK);
  ASSERT_EQ(root->OpenStream(u"s", STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out()), S_OK);
  ASSERT_EQ(::truncate(path.c_str(), 700000), 0);
  Bytes read, seen;
  EXPECT_EQ(ReadRange(s.get(), 0, data.size(), &read), STG_E_READFAULT);
  EXPECT_EQ(VisitRange(s.get(), 0, data.size(), &seen), STG_E_READFAULT);
}

// Views of the real file system: never beyond the file's end, and bytes the file no
// longer holds are refused when they are prepared, not met as a fault.
TEST(StorageViewFiles, ViewsStayWithinTheFile) {
  ScratchDir dir("viewfile");
  const std::string path = dir.File("f.bin");
  const Bytes data = Pattern(7, 300000);
  std::unique_ptr<fs::File> f;
  ASSERT_EQ(fs::PosixVfs().Open(path, fs::kOpenRead | fs::kOpenWrite | fs::kOpenCreate, &f), 0);
  ASSERT_EQ(f->Write(0, data.data(), data.size()), 0);
  std::unique_ptr<fs::MappedBytes> view;
  EXPECT_EQ(f->Map(1000, data.size(), &view), ENOTSUP);
  EXPECT_EQ(f->Map(data.size() + 1, 1, &view), ENOTSUP);
  ASSERT_EQ(f->Map(777, data.size() - 777, &view), 0);
  ASSERT_EQ(view->size(), data.size() - 777);
  ASSERT_EQ(view->Prepare(0, view->size()), 0);
  EXPECT_EQ(std::memcmp(view->data(), data.data() + 777, view->size()), 0);
  EXPECT_EQ(view->Prepare(view->size() - 10, 11), ENOTSUP);
  ASSERT_EQ(f->Truncate(100000), 0);
  EXPECT_EQ(view->Prepare(200000, 50000), ENOTSUP);
  ASSERT_EQ(view->Prepare(5000, 1000), 0);
  EXPECT_EQ(std::memcmp(view->data() + 5000, data.data() + 5777, 1000), 0);
}

// Streams that are not the compound file's own are read through their Read.
TEST(StorageViewOther, MemoryStreamsAreReadInPieces) {
  ComPtr<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, 1, s.Out()), S_OK);
  const Bytes data = Pattern(5, 3000000);
  ASSERT_EQ(s->Write(data.data(), static_cast<uint32_t>(data.size()), nullptr), S_OK);
  Bytes seen;
  ASSERT_EQ(VisitRange(s.get(), 100, data.size(), &seen), S_OK);
  EXPECT_TRUE(seen == Bytes(data.begin() + 100, data.end()));
}

// KOVARD_MMAP in the environment: "1" turns mapping on, anything else leaves it off
// (checked in processes of their own, before any test changes the setting).
TEST(StorageViewSetting, FromTheEnvironment) {
  const char* env = std::getenv("KOVARD_MMAP");
  if (env == nullptr) GTEST_SKIP() << "KOVARD_MMAP is not set";
  EXPECT_EQ(storage::GetStorageMapping(), std::strcmp(env, "1") == 0);
}

}  // namespace
}  // namespace kovard::testkit

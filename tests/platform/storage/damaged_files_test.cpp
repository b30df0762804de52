// Good files damaged in one place each: opening and reading them gives an error code,
// never a crash, a hang or an allocation the file's size does not justify.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <functional>

#include "platform/fs/mem_vfs.h"
#include "platform/storage/format.h"
#include "storage_kit.h"
#include "tree_ops.h"

namespace kovard::testkit {
namespace {

using storage::Get32;
using storage::Put16;
using storage::Put32;
using storage::Put64;

// Just enough of the layout to find where to damage a file.
struct Layout {
  // Not owned. A damage may resize the vector and so move its bytes, which is why At works out its
  // pointer anew on each call.
  Bytes* f;
  // Parsed before the damage and not updated by it, like fat and dirChain below, so a damage can
  // look up the true layout while it changes the raw bytes.
  storage::Header h;
  uint32_t sector = 0;
  std::vector<uint32_t> fat;
  std::vector<uint32_t> dirChain;

  explicit Layout(Bytes* file) : f(file) {
    EXPECT_EQ(storage::ParseHeader(f->data(), &h), storage::HeaderCheck::Ok);
    sector = 1u << h.sectorShift;
    // Reads only the FAT sectors listed in the header itself, which is plenty for files this
    // small: one 512-byte FAT sector already describes 128 sectors.
    for (uint32_t i = 0; i < h.numFatSectors && i < storage::kHeaderDifatSlots; ++i)
      for (uint32_t j = 0; j < sector / 4; ++j) fat.push_back(Get32(At(h.difat[i]) + 4 * j));
    // The end-of-chain mark is larger than any index into fat, so it ends the walk. The limit of
    // 1000 guards against a chain that loops.
    for (uint32_t s = h.firstDirSector; s < fat.size() && dirChain.size() < 1000; s = fat[s])
      dirChain.push_back(s);
  }
  // The header takes up the first sector's worth of the file, hence the + 1: sector 0 starts at
  // byte 512 in version 3 and at byte 4096 in version 4.
  uint8_t* At(uint32_t s) { return f->data() + (static_cast<uint64_t>(s) + 1) * sector; }
  uint32_t FatSectorOf(uint32_t s) { return h.difat[s / (sector / 4)]; }
  // With 512-byte sectors, the entry of sector 130 is slot 2 of the second FAT sector, since 130 /
  // 128 = 1 and 130 % 128 = 2. The vector fat keeps the old value.
  void SetFat(uint32_t s, uint32_t v) { Put32(At(FatSectorOf(s)) + 4 * (s % (sector / 4)), v); }
  // The directory entry of the element called name.
  uint8_t* Entry(const std::u16string& name) {
    // Scans all entries in file order without following the tree, so it needs names that are
    // unique in the whole file, and it compares case exactly.
    for (uint32_t s : dirChain)
      for (uint32_t k = 0; k < sector / 128; ++k) {
        uint8_t* e = At(s) + 128 * k;
        uint16_t len = storage::Get16(e + 0x40);
        // The stored length is in bytes and includes the terminator: "big" has (3 + 1) * 2 = 8.
        if (len == (name.size() + 1) * 2) {
          std::u16string n;
          for (size_t i = 0; i < name.size(); ++i)
            n += static_cast<char16_t>(storage::Get16(e + 2 * i));
          if (n == name) return e;
        }
      }
    // The caller still gets a pointer that it can write through, to the first entry, so the test
    // fails without a wild write.
    ADD_FAILURE() << "no entry " << A(name);
    return At(dirChain[0]);
  }
  // An entry's number counts along the directory chain, whose sectors need not be adjacent in the
  // file. In version 3, an entry 256 bytes into the second directory sector has number 1 * 4 + 256
  // / 128 = 6.
  uint32_t Sid(const std::u16string& name) {
    uint8_t* e = Entry(name);
    for (uint32_t i = 0; i < dirChain.size(); ++i)
      if (e >= At(dirChain[i]) && e < At(dirChain[i]) + sector)
        return static_cast<uint32_t>(i * (sector / 128) + (e - At(dirChain[i])) / 128);
    return 0;
  }
};

// While it lives, the process may take little more memory than it holds already, so
// an allocation sized by a damaged field fails instead of going unnoticed.
// Sanitizer builds reserve memory their own way; there the cap is left off.
#if defined(__SANITIZE_ADDRESS__)
#define KOVARD_NO_MEMORY_CAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Kept in an #if of its own because a preprocessor without __has_feature could not parse the call
// in the same condition as the defined() test.
#define KOVARD_NO_MEMORY_CAP 1
#endif
#endif
class MemoryCap {
 public:
  explicit MemoryCap(uint64_t headroom) {
#ifndef KOVARD_NO_MEMORY_CAP
    // Reads the present data size from the VmData line, which is given in kB; the loop skips the
    // rest of each other line.
    std::ifstream status("/proc/self/status");
    std::string key;
    uint64_t kb = 0;
    while (status >> key && key != "VmData:") status.ignore(1 << 10, '\n');
    // Without a figure or a current limit no cap is set, and the test goes on uncapped.
    if (!(status >> kb) || ::getrlimit(RLIMIT_DATA, &saved_) != 0) return;
    rlimit cap = saved_;
    // Only the soft limit changes, and it is kept within the hard one, so the destructor may raise
    // it again without privileges. With 20000 kB in use and 64 MiB of headroom the cap is 20480000
    // + 67108864 = 87588864 bytes.
    cap.rlim_cur = std::min<rlim_t>(saved_.rlim_max, kb * 1024 + headroom);
    active_ = ::setrlimit(RLIMIT_DATA, &cap) == 0;
#else
    (void)headroom;
#endif
  }
  ~MemoryCap() {
    if (active_) ::setrlimit(RLIMIT_DATA, &saved_);
  }
  // A copy would put the old limit back as soon as it died, while the original still counts on the
  // cap.
  MemoryCap(const MemoryCap&) = delete;
  MemoryCap& operator=(const MemoryCap&) = delete;

 private:
  rlimit saved_{};
  bool active_ = false;
};

struct Damage {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* label;
  // Gets a layout taken from the intact file and changes the bytes behind it.
  std::function<void(Layout&)> apply;
  bool notCompound = false;  // must be told apart as "not a compound file"
  bool harmless = false;     // a reader may also ignore it, if it then reads the true data
};

const std::vector<Damage>& Damages() {
  static const std::vector<Damage> d = {
      {"WrongSignature", [](Layout& l) { (*l.f)[0] ^= 0xFF; }, true},
      {"EmptyFile", [](Layout& l) { l.f->clear(); }, true},
      {"ShortFile", [](Layout& l) { l.f->resize(100); }, true},
      {"OnlyTheHeader", [](Layout& l) { l.f->resize(512); }},
      {"TruncatedToHalf", [](Layout& l) { l.f->resize(l.f->size() / 2); }},
      {"SectorShift20", [](Layout& l) { Put16(l.f->data() + 0x1E, 20); }},
      {"SectorShiftOfOtherVersion",
       [](Layout& l) { Put16(l.f->data() + 0x1E, l.h.majorVersion == 3 ? 12 : 9); }},
      {"HugeFatCount", [](Layout& l) { Put32(l.f->data() + 0x2C, 0x00FFFFFF); }},
      {"HugeMiniFatCount", [](Layout& l) { Put32(l.f->data() + 0x40, 0x7FFFFFFF); }, false, true},
      {"HugeDifatCount",
       [](Layout& l) {
         // Sector 0 does lie in the file, so the list has a start that can be read and the count
         // is what gives it away.
         Put32(l.f->data() + 0x44, 0);
         Put32(l.f->data() + 0x48, 0x00FFFFFF);
       }},
      {"DirectoryOutsideFile", [](Layout& l) { Put32(l.f->data() + 0x30, 0x0FFFFFF0); }},
      {"FatChainLoop",
       [](Layout& l) {
         // The second sector of the chain is made to point back to the first. The stream has 20000
         // bytes, so it spans several sectors in either version and a second one exists.
         uint32_t s = Get32(l.Entry(u"big") + 0x74);
         l.SetFat(l.fat[s], s);
       }},
      {"FatChainLeavesFile",
       [](Layout& l) { l.SetFat(Get32(l.Entry(u"big") + 0x74), 0x00FFFFF0); }},
      {"FatChainTooShort",
       [](Layout& l) { l.SetFat(Get32(l.Entry(u"big") + 0x74), storage::kEndOfChain); }},
      {"DirectoryChainLoop", [](Layout& l) { l.SetFat(l.dirChain.back(), l.dirChain[0]); }},
      {"StreamSizePastEnd",
       [](Layout& l) {
         uint8_t* e = l.Entry(u"big");
         // Both sizes go far past the end of the file. The version 3 value stays just below 2 GiB,
         // the most that version allows, so it is wrong only for this file.
         Put64(e + 0x78, l.h.majorVersion == 3 ? 0x7FFFFFF0ull : 1ull << 44);
       }},
      {"MiniStreamSizePastEnd", [](Layout& l) { Put32(l.Entry(u"small") + 0x78, 4000); }},
      {"MiniStartOutside", [](Layout& l) { Put32(l.Entry(u"small") + 0x74, 0x00FFFFF0); }},
      {"MiniFatLoop",
       [](Layout& l) {
         // The unit becomes its own successor. The lookup in the first mini FAT sector suffices,
         // since the two small streams need only 5 + 1 units of 64 bytes.
         uint32_t m = Get32(l.Entry(u"small") + 0x74);
         Put32(l.At(l.h.firstMiniFatSector) + 4 * m, m);
       }},
      {"MiniFatClaimsUnitsPastMiniStream",
       [](Layout& l) {  // leaked mini sectors
         uint8_t* mf = l.At(l.h.firstMiniFatSector);
         uint32_t i = 0;
         while (Get32(mf + 4 * i) != storage::kFreeSect) ++i;
         // Each added mark is a chain of one unit that no directory entry leads to, so a reader
         // can still find all the true data.
         for (; i < 40; ++i) Put32(mf + 4 * i, storage::kEndOfChain);
       },
       false, true},
      {"StorageIsItsOwnChild", [](Layout& l) { Put32(l.Entry(u"Sub") + 0x4C, l.Sid(u"Sub")); }},
      {"SiblingCycle",
       [](Layout& l) {
         uint8_t* e = l.Entry(u"Sub");
         uint32_t self = l.Sid(u"Sub");
         Put32(e + 0x44, self);
         Put32(e + 0x48, self);
       }},
      {"ChildPointsPastDirectory", [](Layout& l) { Put32(l.Entry(u"Sub") + 0x4C, 0x00FFFFF0); }},
      {"RootChildIsRoot", [](Layout& l) { Put32(l.At(l.dirChain[0]) + 0x4C, 0); }},
      {"TwoElementsOfOneName",
       [](Layout& l) {  // names differ only in case
         // Turns "Sub" into "BIG", which equals "big" because compound files compare names without
         // regard to case. Both have three letters, so the stored name length stays right.
         uint8_t* e = l.Entry(u"Sub");
         Put16(e, 'B');
         Put16(e + 2, 'I');
         Put16(e + 4, 'G');
       }},
      {"UnknownEntryType", [](Layout& l) { l.Entry(u"Sub")[0x42] = 7; }},
  };
  return d;
}

struct DamageCase {
  size_t index;
  uint16_t version;
};

class StorageDamagedFiles : public ::testing::TestWithParam<DamageCase> {};

TEST_P(StorageDamagedFiles, GiveAnErrorCode) {
  const Damage& dmg = Damages()[GetParam().index];
  fs::MemVfs vfs;
  StgOptions opt;
  opt.vfs = &vfs;
  opt.majorVersion = GetParam().version;
  const std::u16string path = u"/d.cfb";
  std::vector<TreeOp> ops;
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileEx(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                 opt, root.Out()),
              S_OK);
    // The damages find their targets by these names. The sizes put "big" and "inner" in ordinary
    // sectors and "small" and "tiny" in the mini stream, so both kinds of storage can be damaged.
    ops = {
        {TreeOp::PutStream, {u"big"}, 0, 20000, 1},
        {TreeOp::PutStream, {u"small"}, 0, 300, 2},
        {TreeOp::MakeStorage, {u"Sub"}, 0, 0, 0},
        {TreeOp::PutStream, {u"Sub", u"inner"}, 0, 5000, 3},
        {TreeOp::PutStream, {u"Sub", u"tiny"}, 0, 10, 4},
    };
    ASSERT_EQ(ApplyAll(root.get(), ops), S_OK);
  }
  Node model;
  ApplyAll(&model, ops);
  Bytes file;
  ASSERT_TRUE(vfs.GetFile(A(path), &file));
  Layout layout(&file);
  dmg.apply(layout);
  vfs.SetFile(A(path), file);

  // The files are about 50 KB; 64 MiB is more than any reader of them needs.
  MemoryCap cap(64u << 20);
  // Declared after the cap and so destroyed before it, which keeps the limit in force for as long
  // as a storage is open.
  ComPtr<IStorage> root;
  HRESULT hr = StgOpenStorageEx(path.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, opt, root.Out());
  std::string where = "open";
  Node tree;
  // Damage may show only when the streams are read, so an error from either step will do; where
  // says how far the reading got.
  if (SUCCEEDED(hr)) hr = ReadTree(root.get(), &tree, &where);
  root.Reset();
  // A harmless damage may also be refused, but then it has to pass the same check of codes as the
  // others.
  if (SUCCEEDED(hr) && dmg.harmless) {
    EXPECT_EQ(Diff(model, tree), "") << "read without error, but wrong";
  } else {
    ASSERT_TRUE(FAILED(hr)) << "damage went unnoticed";
    if (dmg.notCompound) {
      EXPECT_EQ(hr, STG_E_INVALIDHEADER) << Hex(hr) << " at " << where;
    } else {
      EXPECT_TRUE(hr == STG_E_DOCFILECORRUPT || hr == STG_E_INVALIDHEADER)
          << Hex(hr) << " at " << where;
    }
  }

  // Changing the file: refused with a code, or (where the damage is harmless) done
  // properly; never a crash.
  const std::vector<TreeOp> change = {{TreeOp::PutStream, {u"added"}, 0, 5000, 5},
                                      {TreeOp::Resize, {u"added"}, 0, 100, 0}};
  hr = StgOpenStorageEx(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED, opt,
                        root.Out());
  // The new stream starts above the 4096-byte cutoff and shrinks to 100 bytes, so the change needs
  // ordinary sectors first and the mini stream after that.
  if (SUCCEEDED(hr)) hr = ApplyAll(root.get(), change);
  if (SUCCEEDED(hr)) hr = root->Commit(STGC_DEFAULT);
  root.Reset();
  if (SUCCEEDED(hr) && dmg.harmless) {
    // The model takes the change only once the commit has succeeded, and the file is then checked
    // from a fresh open.
    ApplyAll(&model, change);
    EXPECT_EQ(CheckFile(A(path), model, &vfs), "") << "after a change that succeeded";
  }
}

std::vector<DamageCase> AllCases() {
  std::vector<DamageCase> v;
  for (uint16_t version : {uint16_t{3}, uint16_t{4}})
    for (size_t i = 0; i < Damages().size(); ++i) v.push_back({i, version});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Table, StorageDamagedFiles, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<DamageCase>& p) {
                           // Gives names such as FatChainLoop_v3, so a failure tells both the
                           // damage and the version.
                           return std::string(Damages()[p.param.index].label) + "_v" +
                                  std::to_string(p.param.version);
                         });

}  // namespace
}  // namespace kovard::testkit

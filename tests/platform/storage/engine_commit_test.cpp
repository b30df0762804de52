// Commits of the compound-file engine: atomic against a crash at every write (a
// killed process, and with durability a power loss), full disks, I/O errors,
// transacted revert.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kovard/storage.h"
#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "platform/storage/names.h"
#include "storage_kit.h"

namespace kovard {
namespace {

constexpr uint32_t kEx = STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kRW = STGM_READWRITE | kEx;
constexpr const char* kPath = "/c.kvb";
constexpr const char16_t* kPath16 = u"/c.kvb";

using Tree = std::map<std::string, std::vector<uint8_t>>;  // path -> bytes ("x/" storages)

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return v;
}

void Put(IStorage* st, const char16_t* name, const std::vector<uint8_t>& d, uint64_t at = 0) {
  ComPtr<IStream> s;
  HRESULT hr = st->OpenStream(name, kRW, s.Out());
  if (hr == STG_E_FILENOTFOUND) hr = st->CreateStream(name, kRW, s.Out());
  if (FAILED(hr)) return;
  if (SUCCEEDED(s->Seek(static_cast<int64_t>(at), STREAM_SEEK_SET, nullptr)))
    s->Write(d.data(), static_cast<uint32_t>(d.size()), nullptr);
}

void Resize(IStorage* st, const char16_t* name, uint64_t size) {
  ComPtr<IStream> s;
  if (SUCCEEDED(st->OpenStream(name, kRW, s.Out()))) s->SetSize(size);
}

// Everything a file holds, read through the engine; "!" plus the code on failure.
Tree Read(fs::Vfs& vfs) {
  StgOptions o;
  o.vfs = &vfs;
  ComPtr<IStorage> root;
  HRESULT hr = StgOpenStorageEx(kPath16, STGM_READ | STGM_SHARE_DENY_WRITE, o, root.Out());
  if (FAILED(hr)) return {{"!open", {}}};
  Tree t;
  std::vector<std::pair<std::string, ComPtr<IStorage>>> todo{{"", root}};
  while (!todo.empty()) {
    auto [prefix, st] = todo.back();
    todo.pop_back();
    std::vector<STATSTG> list;
    if (FAILED(st->EnumElements(&list))) return {{"!enum", {}}};
    for (const auto& e : list) {
      std::string path = prefix + storage::Utf16ToUtf8(e.name);
      if (e.type == STGTY_STORAGE) {
        ComPtr<IStorage> sub;
        if (FAILED(st->OpenStorage(e.name.c_str(), STGM_READ | kEx, sub.Out())))
          return {{"!sub", {}}};
        t[path + "/"];
        todo.emplace_back(path + "/", sub);
      } else {
        ComPtr<IStream> s;
        if (FAILED(st->OpenStream(e.name.c_str(), STGM_READ | kEx, s.Out())))
          return {{"!stream", {}}};
        std::vector<uint8_t> d(static_cast<size_t>(e.size));
        uint32_t got = 0;
        if (FAILED(s->Read(d.data(), static_cast<uint32_t>(d.size()), &got)) || got != e.size)
          return {{"!read", {}}};
        t[path] = std::move(d);
      }
    }
  }
  return t;
}

Tree ReadBytes(const std::vector<uint8_t>& bytes) {
  fs::MemVfs v;
  v.SetFile(kPath, bytes);
  return Read(v);
}

std::vector<uint8_t> MakeBase(uint16_t version) {
  fs::MemVfs v;
  StgOptions o;
  o.vfs = &v;
  o.majorVersion = version;
  {
    ComPtr<IStorage> root;
    EXPECT_EQ(StgCreateDocfileEx(kPath16, kRW | STGM_CREATE, o, root.Out()), S_OK);
    ComPtr<IStorage> sub;
    EXPECT_EQ(root->CreateStorage(u"sub", kRW, sub.Out()), S_OK);
    Put(root.get(), u"big", Bytes(100000, 1));
    Put(root.get(), u"small", Bytes(500, 2));
    Put(sub.get(), u"inner", Bytes(6000, 3));
    Put(sub.get(), u"tiny", Bytes(10, 4));
  }
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(v.GetFile(kPath, &bytes));
  return bytes;
}

// A disk that holds at most `cap` bytes of file: a write that would extend a file
// past it puts what fits and fails with ENOSPC; writes inside a file always fit,
// as on a real medium (FaultVfs counts every byte written instead).
class CappedFile final : public testkit::ForwardingFile {
 public:
  CappedFile(std::unique_ptr<fs::File> f, const uint64_t* cap)
      : ForwardingFile(std::move(f)), cap_(cap) {}
  fs::Err Write(uint64_t o, const void* b, size_t n) override {
    if (o + n <= *cap_) return f_->Write(o, b, n);
    if (o < *cap_) f_->Write(o, b, static_cast<size_t>(*cap_ - o));
    return ENOSPC;
  }
  fs::Err Truncate(uint64_t size) override { return size > *cap_ ? ENOSPC : f_->Truncate(size); }

 private:
  const uint64_t* cap_;
};

class CappedVfs final : public testkit::ForwardingVfs {
 public:
  explicit CappedVfs(fs::Vfs& inner) : ForwardingVfs(inner) {}
  uint64_t cap = UINT64_MAX;

 protected:
  std::unique_ptr<fs::File> Wrap(std::unique_ptr<fs::File> f) override {
    return std::make_unique<CappedFile>(std::move(f), &cap);
  }
};

struct Scenario {
  const char* name;
  std::function<void(IStorage*)> apply;
};

const Scenario kScenarios[] = {
    {"append", [](IStorage* r) { Put(r, u"big", Bytes(50000, 9), 100000); }},
    {"overwrite",
     [](IStorage* r) {
       Put(r, u"big", Bytes(9000, 7), 30000);
       Put(r, u"small", Bytes(100, 8), 200);
     }},
    {"cross cutoff",
     [](IStorage* r) {
       Resize(r, u"small", 5000);
       ComPtr<IStorage> sub;
       if (SUCCEEDED(r->OpenStorage(u"sub", kRW, sub.Out()))) Resize(sub.get(), u"inner", 100);
     }},
    {"many and destroy",
     [](IStorage* r) {
       for (int i = 0; i < 40; ++i) {
         std::u16string n = storage::Utf8ToUtf16("n" + std::to_string(i));
         Put(r, n.c_str(), Bytes(static_cast<size_t>(i) * 150, static_cast<uint8_t>(i)));
       }
       r->DestroyElement(u"sub");
       r->DestroyElement(u"big");
     }},
};

struct Config {
  uint16_t version;
  uint32_t mode;
  bool gather;  // StgOptions::gatherWrites
};

class EngineCommit : public ::testing::TestWithParam<Config> {};

// Crash at the k-th write of a commit, for every k: the file opens with the old
// or the new state, nothing in between; with durability also after a power loss
// that tears or drops unsynced writes.
TEST_P(EngineCommit, CrashAtEveryWriteLeavesOldOrNewState) {
  const Config cfg = GetParam();
  const std::vector<uint8_t> base = MakeBase(cfg.version);
  const Tree before = ReadBytes(base);
  ASSERT_EQ(before.count("big"), 1u);
  for (const Scenario& sc : kScenarios) {
    Tree after;
    {
      fs::MemVfs v;
      v.SetFile(kPath, base);
      StgOptions o;
      o.vfs = &v;
      o.gatherWrites = cfg.gather;
      ComPtr<IStorage> root;
      ASSERT_EQ(StgOpenStorageEx(kPath16, cfg.mode, o, root.Out()), S_OK);
      sc.apply(root.get());
      ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
      root.Reset();
      after = Read(v);
      ASSERT_NE(after, before) << sc.name;
    }
    bool finished = false;
    for (uint64_t k = 1; !finished && k < 10000; ++k) {
      fs::MemVfs mem;
      mem.SetFile(kPath, base);
      fs::FaultVfs fault(mem);
      StgOptions o;
      o.vfs = &fault;
      o.gatherWrites = cfg.gather;
      o.durable = 1;
      fault.CrashAtWrite(k);
      {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorageEx(kPath16, cfg.mode, o, root.Out()), S_OK);
        sc.apply(root.get());
        root->Commit(STGC_DEFAULT);
      }
      finished = !fault.Crashed();
      std::vector<uint8_t> killed, powerLoss;
      ASSERT_TRUE(mem.Snapshot(kPath, fs::CrashMode::KeepAll, k, &killed));
      ASSERT_TRUE(mem.Snapshot(kPath, fs::CrashMode::TearUnsynced, k, &powerLoss));
      for (const auto* img : {&killed, &powerLoss}) {
        Tree t = ReadBytes(*img);
        if (finished) {
          EXPECT_EQ(t, after) << sc.name << ": no crash";
        } else {
          EXPECT_TRUE(t == before || t == after)
              << sc.name << ": crash at write " << k << (img == &killed ? " (kill)" : " (power)")
              << (t.count("!open") ? " does not open" : "");
        }
      }
    }
    EXPECT_TRUE(finished) << sc.name;
  }
}

// A full disk at any point of a large write and its commit leaves the committed
// file as it was; once there is room again the same handle carries on.
TEST_P(EngineCommit, FullDiskKeepsLastCommitAndRecovers) {
  const Config cfg = GetParam();
  const std::vector<uint8_t> base = MakeBase(cfg.version);
  const Tree before = ReadBytes(base);
  const auto extra = Bytes(300000, 5);
  for (uint64_t room = 0; room < 330000; room += 1000) {
    fs::MemVfs mem;
    mem.SetFile(kPath, base);
    CappedVfs disk(mem);
    StgOptions o;
    o.vfs = &disk;
    o.gatherWrites = cfg.gather;
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorageEx(kPath16, cfg.mode, o, root.Out()), S_OK);
    disk.cap = base.size() + room;
    ComPtr<IStream> s;
    ASSERT_EQ(root->OpenStream(u"big", kRW, s.Out()), S_OK);
    ASSERT_EQ(s->Seek(0, STREAM_SEEK_END, nullptr), S_OK);
    HRESULT w = s->Write(extra.data(), static_cast<uint32_t>(extra.size()), nullptr);
    HRESULT c = root->Commit(STGC_DEFAULT);
    EXPECT_TRUE((w == STG_E_MEDIUMFULL) || (c == STG_E_MEDIUMFULL) || (w == S_OK && c == S_OK))
        << room << ": " << std::hex << w << " " << c;
    std::vector<uint8_t> now;
    ASSERT_TRUE(mem.GetFile(kPath, &now));
    if (FAILED(w) || FAILED(c)) {
      EXPECT_EQ(ReadBytes(now), before) << "room " << room;
    }
    // Room again: the caller sets the stream back and commits (as a flush does),
    // then writes the data once more.
    disk.cap = UINT64_MAX;
    ASSERT_EQ(s->SetSize(100000), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    ASSERT_EQ(s->Seek(0, STREAM_SEEK_END, nullptr), S_OK);
    ASSERT_EQ(s->Write(extra.data(), static_cast<uint32_t>(extra.size()), nullptr), S_OK);
    s.Reset();
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.Reset();
    Tree want = before;
    want["big"].insert(want["big"].end(), extra.begin(), extra.end());
    EXPECT_EQ(Read(mem), want) << "room " << room;
  }
}

// I/O errors in a commit report a fault, leave the file at the last commit and keep
// the changes for a retry: a failed write, a failed sync before the header, and a
// failed sync after it (the previous header goes back).
TEST_P(EngineCommit, FailedCommitKeepsChangesForRetry) {
  const Config cfg = GetParam();
  const std::vector<uint8_t> base = MakeBase(cfg.version);
  const Tree before = ReadBytes(base);
  Tree want = before;
  want["new"] = Bytes(7000, 6);
  auto more = Bytes(300, 6);
  want["small"].insert(want["small"].end(), more.begin(), more.end());
  struct Case {
    fs::FaultOp op;
    uint64_t k;
  } cases[] = {
      {fs::FaultOp::Write, 1}, {fs::FaultOp::Write, 2}, {fs::FaultOp::Write, 3},
      {fs::FaultOp::Sync, 1},  {fs::FaultOp::Sync, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + " " + std::to_string(c.k));
    fs::MemVfs mem;
    mem.SetFile(kPath, base);
    fs::FaultVfs fault(mem);
    StgOptions o;
    o.vfs = &fault;
    o.gatherWrites = cfg.gather;
    o.durable = 1;
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorageEx(kPath16, cfg.mode, o, root.Out()), S_OK);
    Put(root.get(), u"small", Bytes(300, 6), 500);
    Put(root.get(), u"new", Bytes(7000, 6));
    fault.ResetCounters();
    fault.FailNth(c.op, c.k);
    EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_WRITEFAULT);
    std::vector<uint8_t> now;
    ASSERT_TRUE(mem.GetFile(kPath, &now));
    EXPECT_EQ(ReadBytes(now), before);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    Put(root.get(), u"later", Bytes(10, 1));
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    root.Reset();
    Tree last = want;
    last["later"] = Bytes(10, 1);
    EXPECT_EQ(Read(mem), last);
  }
}

// A failed commit is not made up for by the release: the file stays at the last
// commit. Revert drops the changes in either mode.
TEST_P(EngineCommit, ReleaseAfterFailedCommitAndRevertKeepLastCommit) {
  const Config cfg = GetParam();
  const std::vector<uint8_t> base = MakeBase(cfg.version);
  const Tree before = ReadBytes(base);
  for (const bool revert : {false, true}) {
    SCOPED_TRACE(revert ? "revert" : "failed commit");
    fs::MemVfs mem;
    mem.SetFile(kPath, base);
    fs::FaultVfs fault(mem);
    StgOptions o;
    o.vfs = &fault;
    o.gatherWrites = cfg.gather;
    {
      ComPtr<IStorage> root;
      ASSERT_EQ(StgOpenStorageEx(kPath16, cfg.mode, o, root.Out()), S_OK);
      Put(root.get(), u"new", Bytes(7000, 6));
      if (revert) {
        ASSERT_EQ(root->Revert(), S_OK);
        ComPtr<IStream> gone;
        EXPECT_EQ(root->OpenStream(u"new", kRW, gone.Out()), STG_E_FILENOTFOUND);
      } else {
        fault.FailNth(fs::FaultOp::Write, fault.Calls(fs::FaultOp::Write) + 1);
        ASSERT_EQ(root->Commit(STGC_DEFAULT), STG_E_WRITEFAULT);
      }
    }
    EXPECT_EQ(Read(mem), before);
    // After a revert, a later change and a plain release still land in direct mode.
    if (revert && (cfg.mode & STGM_TRANSACTED) == 0) {
      ComPtr<IStorage> root;
      ASSERT_EQ(StgOpenStorageEx(kPath16, cfg.mode, o, root.Out()), S_OK);
      Put(root.get(), u"new", Bytes(7000, 6));
      ASSERT_EQ(root->Revert(), S_OK);
      Put(root.get(), u"later", Bytes(10, 1));
      root.Reset();
      Tree want = before;
      want["later"] = Bytes(10, 1);
      EXPECT_EQ(Read(mem), want);
    }
  }
}

// When the previous header cannot go back either, the file holds one of the two
// states, the commit reports the fault and the handle takes no more changes.
TEST_P(EngineCommit, UnsureCommitRefusesFurtherChanges) {
  const Config cfg = GetParam();
  const std::vector<uint8_t> base = MakeBase(cfg.version);
  const Tree before = ReadBytes(base);
  Tree want = before;
  want["new"] = Bytes(7000, 6);
  fs::MemVfs mem;
  mem.SetFile(kPath, base);
  fs::FaultVfs fault(mem);
  StgOptions o;
  o.vfs = &fault;
  o.gatherWrites = cfg.gather;
  o.durable = 1;
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorageEx(kPath16, cfg.mode, o, root.Out()), S_OK);
    Put(root.get(), u"new", Bytes(7000, 6));
    fault.ResetCounters();
    fault.FailFrom(fs::FaultOp::Sync, 2);
    EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_WRITEFAULT);
    fault.Heal();
    EXPECT_EQ(root->Commit(STGC_DEFAULT), STG_E_WRITEFAULT);
    EXPECT_EQ(root->Revert(), STG_E_WRITEFAULT);
    ComPtr<IStream> s;
    EXPECT_EQ(root->CreateStream(u"later", kRW | STGM_CREATE, s.Out()), STG_E_ACCESSDENIED);
    EXPECT_EQ(root->DestroyElement(u"new"), STG_E_ACCESSDENIED);
  }
  const Tree now = Read(mem);
  EXPECT_TRUE(now == before || now == want);
}

constexpr uint32_t kTx = STGM_READWRITE | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED;

INSTANTIATE_TEST_SUITE_P(Modes, EngineCommit,
                         ::testing::Values(Config{3, kRW, false}, Config{4, kRW, false},
                                           Config{3, kTx, false}, Config{4, kTx, false},
                                           Config{3, kRW, true}, Config{4, kRW, true},
                                           Config{3, kTx, true}, Config{4, kTx, true}),
                         [](const auto& p) {
                           return "v" + std::to_string(p.param.version) +
                                  ((p.param.mode & STGM_TRANSACTED) ? "_transacted" : "_direct") +
                                  (p.param.gather ? "_gathered" : "");
                         });

// Gathered writes put the same bytes into the file as writes made one by one.
TEST(EngineGatheredWrites, TheFileIsTheSameByteForByte) {
  for (const uint16_t version : {uint16_t{3}, uint16_t{4}}) {
    for (const uint32_t mode : {kRW, kTx}) {
      for (const Scenario& sc : kScenarios) {
        SCOPED_TRACE(std::string(sc.name) + " v" + std::to_string(version) + " mode " +
                     std::to_string(mode));
        const std::vector<uint8_t> base = MakeBase(version);
        std::vector<uint8_t> files[2];
        for (const bool gather : {false, true}) {
          fs::MemVfs mem;
          mem.SetFile(kPath, base);
          StgOptions o;
          o.vfs = &mem;
          o.gatherWrites = gather;
          {
            ComPtr<IStorage> root;
            ASSERT_EQ(StgOpenStorageEx(kPath16, mode, o, root.Out()), S_OK);
            sc.apply(root.get());
            // Read back before the commit, in the mini stream and in sectors: what
            // waits is read from the file.
            for (const size_t size : {size_t{700}, size_t{9000}}) {
              const std::u16string name = storage::Utf8ToUtf16("fresh" + std::to_string(size));
              const std::vector<uint8_t> want = Bytes(size, 3);
              Put(root.get(), name.c_str(), want);
              ComPtr<IStream> s;
              ASSERT_EQ(root->OpenStream(name.c_str(), kRW, s.Out()), S_OK);
              std::vector<uint8_t> got(size);
              uint32_t n = 0;
              ASSERT_EQ(s->Read(got.data(), static_cast<uint32_t>(size), &n), S_OK);
              EXPECT_TRUE(n == size && got == want) << size;
            }
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
            // A second round on the same handle.
            Put(root.get(), u"small", Bytes(3000, 5), 400);
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
          }
          ASSERT_TRUE(mem.GetFile(kPath, &files[gather ? 1 : 0]));
        }
        EXPECT_TRUE(files[0] == files[1]);
      }
    }
  }
}

TEST(EngineTransacted, RevertAndReleaseDiscardChanges) {
  fs::MemVfs mem;
  mem.SetFile(kPath, MakeBase(4));
  const Tree before = Read(mem);
  StgOptions o;
  o.vfs = &mem;
  const uint32_t tx = kTx;
  ComPtr<IStorage> root;
  ASSERT_EQ(StgOpenStorageEx(kPath16, tx, o, root.Out()), S_OK);
  ComPtr<IStream> s;
  ASSERT_EQ(root->OpenStream(u"big", kRW, s.Out()), S_OK);
  ASSERT_EQ(s->SetSize(10), S_OK);
  ASSERT_EQ(root->DestroyElement(u"sub"), S_OK);
  Put(root.get(), u"added", Bytes(20, 1));
  ASSERT_EQ(root->Revert(), S_OK);
  EXPECT_EQ(s->SetSize(5), STG_E_REVERTED);  // handles opened before the revert are gone
  s.Reset();
  root.Reset();
  EXPECT_EQ(Read(mem), before);
  // The same handle goes on after a revert; without a commit its release discards.
  ASSERT_EQ(StgOpenStorageEx(kPath16, tx, o, root.Out()), S_OK);
  Put(root.get(), u"small", Bytes(10, 3));
  ASSERT_EQ(root->Revert(), S_OK);
  Put(root.get(), u"kept", Bytes(10, 3));
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  Put(root.get(), u"dropped", Bytes(10, 3));
  root.Reset();
  Tree want = before;
  want["kept"] = Bytes(10, 3);
  EXPECT_EQ(Read(mem), want);
}

}  // namespace
}  // namespace kovard

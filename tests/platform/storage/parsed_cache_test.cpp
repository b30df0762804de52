// Opens of an unchanged file take the parsed tables from the process's cache; any
// change of the file, by this process, another process or another writer, is seen.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "platform/storage/parsed_cache.h"
#include "storage_kit.h"

namespace kovard::testkit {
namespace {

using storage::ParsedCache;

constexpr uint32_t kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kRO = STGM_READ | STGM_SHARE_DENY_WRITE;

// Files whose stamps never move, as on a file system with a coarse clock where all
// writes fall into one tick: only size, header and commit counter tell a change.
class FrozenStampsFile final : public ForwardingFile {
 public:
  using ForwardingFile::ForwardingFile;
  fs::Err Identify(fs::FileIdentity* id) override {
    fs::Err e = f_->Identify(id);
    id->modified = id->changed = 0;
    id->exact = false;
    return e;
  }
};
class FrozenStampsVfs final : public ForwardingVfs {
 public:
  using ForwardingVfs::ForwardingVfs;

 protected:
  std::unique_ptr<fs::File> Wrap(std::unique_ptr<fs::File> f) override {
    return std::make_unique<FrozenStampsFile>(std::move(f));
  }
};

std::string Numbered(const char* prefix, int i) {
  char b[32];
  std::snprintf(b, sizeof b, "%s%d", prefix, i);
  return b;
}

StgOptions On(fs::Vfs* vfs, uint16_t version = 4) {
  StgOptions o;
  o.vfs = vfs;
  o.majorVersion = version;
  return o;
}

// Writes the streams into a new file (replacing any).
using Streams = std::map<std::u16string, Bytes>;

void Make(const std::string& path, const StgOptions& o, const Streams& streams) {
  ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfileEx(U(path).c_str(), kRW | STGM_CREATE, o, root.Out()), S_OK);
  for (const auto& [name, data] : streams) {
    ComPtr<IStream> s;
    ASSERT_EQ(root->CreateStream(name.c_str(), kRW, s.Out()), S_OK);
    uint32_t n = 0;
    ASSERT_EQ(s->Write(data.data(), static_cast<uint32_t>(data.size()), &n), S_OK);
  }
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
}

// Rewrites one existing stream of the file through the engine (same length).
void Rewrite(const std::string& path, const StgOptions& o, const std::u16string& name,
             const Bytes& data) {
  ComPtr<IStorage> root;
  ASSERT_EQ(StgOpenStorageEx(U(path).c_str(), kRW, o, root.Out()), S_OK);
  ComPtr<IStream> s;
  ASSERT_EQ(root->OpenStream(name.c_str(), kRW, s.Out()), S_OK);
  uint32_t n = 0;
  ASSERT_EQ(s->Write(data.data(), static_cast<uint32_t>(data.size()), &n), S_OK);
  s.Reset();
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
}

// The whole tree as a reader sees it now, or the failure.
std::string Tree(const std::string& path, const StgOptions& o, Node* out) {
  ComPtr<IStorage> root;
  HRESULT hr = StgOpenStorageEx(U(path).c_str(), kRO, o, root.Out());
  if (FAILED(hr)) return "open " + Hex(hr);
  std::string where;
  hr = ReadTree(root.get(), out, &where);
  return FAILED(hr) ? "read " + Hex(hr) + " at " + where : "";
}

Node Model(const Streams& streams) {
  Node n;
  for (const auto& [name, data] : streams) n.kids[name] = Node{false, data, {}};
  return n;
}

// Expects the file to hold exactly these streams.
void ExpectHolds(const std::string& path, const StgOptions& o,
                 const Streams& streams, const char* when) {
  Node got;
  ASSERT_EQ(Tree(path, o, &got), "") << when;
  EXPECT_EQ(Diff(Model(streams), got), "") << when;
}

class StorageParsedCache : public ::testing::Test {
 protected:
  void SetUp() override { ParsedCache::Process().Clear(); }
  void TearDown() override {
    ParsedCache::Process().SetLimits(8, size_t{64} << 20);
    ParsedCache::Process().Clear();
  }
};

TEST_F(StorageParsedCache, OpenOfAnUnchangedFileReadsOnlyTheHeader) {
  // Small and big tables (a v3 file of 7.5 MB has 115 FAT sectors, some listed in a
  // DIFAT sector, and a long directory); later opens read the header and nothing else.
  struct Case {
    const char* label;
    uint16_t version;
    int streams;
    size_t bytes;
  };
  for (const Case& c : {Case{"small", 4, 3, 100}, Case{"big", 3, 500, 15000}}) {
    SCOPED_TRACE(c.label);
    fs::MemVfs mem;
    fs::FaultVfs counting(mem);
    Streams streams;
    for (int i = 0; i < c.streams; ++i)
      streams[U(Numbered("s", i))] = Pattern(static_cast<uint32_t>(i), c.bytes);
    Make("/f.cfb", On(&mem, c.version), streams);
    ParsedCache::Process().Clear();
    for (int open = 0; open < 3; ++open) {
      counting.ResetCounters();
      ComPtr<IStorage> root;
      ASSERT_EQ(StgOpenStorageEx(u"/f.cfb", open == 2 ? kRW : kRO, On(&counting), root.Out()),
                S_OK);
      const uint64_t reads = counting.Calls(fs::FaultOp::Read);
      if (open == 0) EXPECT_GT(reads, 1u) << "the first open parses the tables";
      else EXPECT_EQ(reads, 1u) << (open == 1 ? "reader" : "writer") << " open of the same file";
    }
    ExpectHolds("/f.cfb", On(&counting), streams, "read through cached tables");
  }
}

TEST_F(StorageParsedCache, OpenAfterThisProcessCommittedReadsOnlyTheHeader) {
  // A writer's commit leaves its tables for the next open (each flush opens the file
  // anew), which then neither parses nor checks the file again, and sees the commit.
  fs::MemVfs mem;
  fs::FaultVfs counting(mem);
  const StgOptions o = On(&counting, 3);
  Streams streams;
  for (int i = 0; i < 300; ++i) streams[U(Numbered("s", i))] = Pattern(static_cast<uint32_t>(i), 9000);
  Make("/c.cfb", o, streams);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    streams[u"s0"] = Pattern(static_cast<uint32_t>(100 + round), 9000 + 4096 * round);
    Rewrite("/c.cfb", o, u"s0", streams[u"s0"]);
    counting.ResetCounters();
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorageEx(u"/c.cfb", kRW, o, root.Out()), S_OK);
    EXPECT_EQ(counting.Calls(fs::FaultOp::Read), 1u);
    root.Reset();
    ExpectHolds("/c.cfb", o, streams, "after the commit");
  }
}

TEST_F(StorageParsedCache, CommitThroughAnotherHandleIsSeen) {
  ScratchDir dir("pcache");
  fs::MemVfs mem;
  FrozenStampsVfs frozen(mem);
  struct Case {
    const char* label;
    std::string path;
    StgOptions opt;
  };
  for (const Case& c : {Case{"posix", dir.File("a.cfb"), On(nullptr)},
                        Case{"memory", "/a.cfb", On(&mem)},
                        Case{"coarse clock", "/b.cfb", On(&frozen, 3)}}) {
    SCOPED_TRACE(c.label);
    Streams streams{{u"x", Pattern(1, 5000)}, {u"y", Pattern(2, 70)}};
    Make(c.path, c.opt, streams);
    ExpectHolds(c.path, c.opt, streams, "after create");
    // Same lengths: only the contents and the tables' places change.
    streams[u"x"] = Pattern(3, 5000);
    Rewrite(c.path, c.opt, u"x", streams[u"x"]);
    ExpectHolds(c.path, c.opt, streams, "after a rewrite of x");
    streams[u"y"] = Pattern(4, 70);
    Rewrite(c.path, c.opt, u"y", streams[u"y"]);
    ExpectHolds(c.path, c.opt, streams, "after a rewrite of y");
  }
}

TEST_F(StorageParsedCache, CommitByAnotherProcessIsSeen) {
  ScratchDir dir("pcache");
  const std::string path = dir.File("p.cfb");
  Streams streams{{u"x", Pattern(1, 9000)}, {u"y", Pattern(2, 100)}};
  Make(path, On(nullptr), streams);
  for (int round = 0; round < 3; ++round) {
    ExpectHolds(path, On(nullptr), streams, "before the other process");
    streams[u"y"] = Pattern(static_cast<uint32_t>(10 + round), 100);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ComPtr<IStorage> root;
      ComPtr<IStream> s;
      uint32_t n = 0;
      bool ok = SUCCEEDED(StgOpenStorageEx(U(path).c_str(), kRW, On(nullptr), root.Out())) &&
                SUCCEEDED(root->OpenStream(u"y", kRW, s.Out())) &&
                SUCCEEDED(s->Write(streams[u"y"].data(), 100, &n));
      s.Reset();
      ok = ok && SUCCEEDED(root->Commit(STGC_DEFAULT));
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ExpectHolds(path, On(nullptr), streams, "after the other process committed");
  }
}

TEST_F(StorageParsedCache, FileReplacedByRenameIsSeen) {
  ScratchDir dir("pcache");
  const std::string path = dir.File("r.cfb");
  const std::string next = dir.File("r.new");
  Streams before{{u"a", Pattern(1, 300)}};
  Streams after{{u"b", Pattern(2, 300)}};
  Make(path, On(nullptr), before);
  ExpectHolds(path, On(nullptr), before, "before");
  Make(next, On(nullptr), after);  // the same layout, so the same header bytes
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  ExpectHolds(path, On(nullptr), after, "after the rename");
}

TEST_F(StorageParsedCache, FileCreatedAgainInPlaceIsSeen) {
  // The same inode, size and header bytes, and stamps that do not move.
  fs::MemVfs mem;
  FrozenStampsVfs frozen(mem);
  const StgOptions o = On(&frozen, 3);
  Streams before{{u"a", Pattern(1, 300)}};
  Streams after{{u"b", Pattern(2, 300)}};
  Make("/c.cfb", o, before);
  ExpectHolds("/c.cfb", o, before, "before");
  Make("/c.cfb", o, after);
  ExpectHolds("/c.cfb", o, after, "after the file was created again");
}

TEST_F(StorageParsedCache, ForeignWritesAreSeen) {
  // Another program changes the directory in place, keeping the file's size; the
  // stamps do not move. Files with commit counter 0 are never taken from the cache; any
  // changed header byte makes an open parse again.
  fs::MemVfs mem;
  FrozenStampsVfs frozen(mem);
  const StgOptions o = On(&frozen, 3);
  Streams streams{{u"a", Pattern(1, 200)}, {u"b", Pattern(2, 6000)}};
  Make("/f.cfb", o, streams);
  Bytes image;
  ASSERT_TRUE(mem.GetFile("/f.cfb", &image));
  ASSERT_NE(storage::Get32(image.data() + 0x34), 0u) << "commits are counted";

  struct Case {
    const char* label;
    uint32_t counter;  // what the foreign writer leaves in the header
  };
  for (const Case& c : {Case{"counter 0", 0}, Case{"counter changed", 12345}}) {
    SCOPED_TRACE(c.label);
    Bytes old = image;
    storage::Put32(old.data() + 0x34, c.counter);
    mem.SetFile("/f.cfb", old);
    ExpectHolds("/f.cfb", o, streams, "before the foreign write");
    // The foreign writer shortens stream a in its directory entry.
    Bytes changed = old;
    bool found = false;
    for (size_t off = 512; off + 128 <= changed.size() && !found; off += 128) {
      uint8_t* e = changed.data() + off;
      if (e[0] == 'a' && e[1] == 0 && e[2] == 0 && e[3] == 0 && storage::Get16(e + 0x40) == 4 &&
          e[0x42] == 2 && storage::Get32(e + 0x78) == 200) {
        storage::Put32(e + 0x78, 150);
        found = true;
      }
    }
    ASSERT_TRUE(found);
    if (c.counter != 0) storage::Put32(changed.data() + 0x34, c.counter + 1);
    std::unique_ptr<fs::File> f;
    ASSERT_EQ(mem.Open("/f.cfb", fs::kOpenRead | fs::kOpenWrite, &f), 0);
    ASSERT_EQ(f->Write(0, changed.data(), changed.size()), 0);
    f.reset();
    Streams want = streams;
    want[u"a"].resize(150);
    ExpectHolds("/f.cfb", o, want, "after the foreign write");
  }
}

TEST_F(StorageParsedCache, WriterChangesStayOutOfWhatReadersShare) {
  fs::MemVfs mem;
  fs::FaultVfs counting(mem);
  const StgOptions o = On(&counting);
  Streams streams{{u"a", Pattern(1, 100)}, {u"b", Pattern(2, 5000)}};
  Make("/w.cfb", o, streams);
  ExpectHolds("/w.cfb", o, streams, "cached");
  {
    // A transacted writer whose changes so far live in its memory only.
    ComPtr<IStorage> writer;
    ASSERT_EQ(StgOpenStorageEx(u"/w.cfb", STGM_READWRITE | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED,
                               o, writer.Out()), S_OK);
    ComPtr<IStream> s;
    ASSERT_EQ(writer->CreateStream(u"c", kRW, s.Out()), S_OK);
    s.Reset();
    ASSERT_EQ(writer->DestroyElement(u"a"), S_OK);
    ComPtr<IStorage> sub;
    ASSERT_EQ(writer->CreateStorage(u"d", kRW, sub.Out()), S_OK);
    sub.Reset();
    // A reader meanwhile sees the last commit (the writer took the cached tables
    // over, so the reader parses them, and keeps them for the next reader).
    Node got;
    ComPtr<IStorage> reader;
    ASSERT_EQ(StgOpenStorageEx(u"/w.cfb", STGM_READ | STGM_SHARE_DENY_NONE, o, reader.Out()), S_OK);
    counting.ResetCounters();
    ComPtr<IStorage> second;
    ASSERT_EQ(StgOpenStorageEx(u"/w.cfb", STGM_READ | STGM_SHARE_DENY_NONE, o, second.Out()), S_OK);
    EXPECT_EQ(counting.Calls(fs::FaultOp::Read), 1u) << "the second reader's tables come from the cache";
    second.Reset();
    std::string where;
    ASSERT_EQ(ReadTree(reader.get(), &got, &where), S_OK) << where;
    EXPECT_EQ(Diff(Model(streams), got), "") << "while the writer works";
  }  // the writer goes without committing
  ExpectHolds("/w.cfb", o, streams, "after the writer discarded its changes");
}

TEST_F(StorageParsedCache, CommitCounterSkipsZero) {
  // Counter 0 marks files of other writers; after 0xFFFFFFFF commits come 1, 2, ...
  fs::MemVfs mem;
  const StgOptions o = On(&mem);
  Streams streams{{u"a", Pattern(1, 100)}};
  Make("/z.cfb", o, streams);
  Bytes image;
  ASSERT_TRUE(mem.GetFile("/z.cfb", &image));
  storage::Put32(image.data() + 0x34, 0xFFFFFFFFu);
  mem.SetFile("/z.cfb", image);
  streams[u"a"] = Pattern(2, 100);
  Rewrite("/z.cfb", o, u"a", streams[u"a"]);
  ASSERT_TRUE(mem.GetFile("/z.cfb", &image));
  EXPECT_EQ(storage::Get32(image.data() + 0x34), 1u);
  ExpectHolds("/z.cfb", o, streams, "after the wrap");
}

TEST_F(StorageParsedCache, HoldsFewFilesAndBoundedMemory) {
  fs::MemVfs mem;
  const StgOptions o = On(&mem);
  Streams streams{{u"a", Pattern(1, 100)}};
  ParsedCache& cache = ParsedCache::Process();
  cache.SetLimits(2, size_t{64} << 20);
  for (int i = 0; i < 4; ++i) {
    const std::string p = Numbered("/f", i);
    Make(p, o, streams);
    ExpectHolds(p, o, streams, "open");
  }
  EXPECT_EQ(cache.Entries(), 2u);
  cache.SetLimits(8, 1000);  // less than one file's tables
  EXPECT_EQ(cache.Entries(), 0u);
  ExpectHolds("/f0", o, streams, "open with no room to keep it");
  EXPECT_EQ(cache.Entries(), 0u);
  EXPECT_LE(cache.HeldBytes(), 1000u);
  cache.SetLimits(8, size_t{64} << 20);
  {
    fs::MemVfs gone;
    Make("/g", On(&gone), streams);
    ExpectHolds("/g", On(&gone), streams, "open");
    EXPECT_EQ(cache.Entries(), 1u);
  }
  EXPECT_EQ(cache.Entries(), 0u) << "files of a memory file system that is gone are forgotten";
}

TEST_F(StorageParsedCache, ThreadsShareEntries) {
  fs::MemVfs mem;
  const StgOptions o = On(&mem);
  Streams streams{{u"a", Pattern(1, 100)}, {u"b", Pattern(2, 5000)}};
  Make("/t.cfb", o, streams);
  std::vector<std::thread> threads;
  std::vector<std::string> errors(4);
  for (size_t t = 0; t < errors.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25 && errors[t].empty(); ++i) {
        Node got;
        std::string e = Tree("/t.cfb", o, &got);
        errors[t] = e.empty() ? Diff(Model(streams), got) : e;
        if (t == 0 && i % 5 == 0) ParsedCache::Process().Clear();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
}

}  // namespace
}  // namespace kovard::testkit

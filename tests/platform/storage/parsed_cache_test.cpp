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
std::string Tree(const std::string& path, const StgOptions& o, Node* out, uint32_t mode = kRO) {
  ComPtr<IStorage> root;
  HRESULT hr = StgOpenStorageEx(U(path).c_str(), mode, o, root.Out());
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
void ExpectHolds(const std::string& path, const StgOptions& o, const Streams& streams,
                 const char* when, uint32_t mode = kRO) {
  Node got;
  ASSERT_EQ(Tree(path, o, &got, mode), "") << when;
  EXPECT_EQ(Diff(Model(streams), got), "") << when;
}

// One file on the real file system, in memory, and in memory with stamps that never
// move (a version 3 file there).
struct ThreeFileSystems {
  struct Case {
    const char* label;
    std::string path;
    StgOptions opt;
  };
  std::vector<Case> Cases(const std::string& name) {
    return {Case{"posix", dir.File(name + ".cfb"), On(nullptr)},
            Case{"memory", "/" + name + ".cfb", On(&mem)},
            Case{"coarse clock", "/" + name + "3.cfb", On(&frozen, 3)}};
  }
  ScratchDir dir{"pcache"};
  fs::MemVfs mem;
  FrozenStampsVfs frozen{mem};
};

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
      // A reader reads the header twice: before and after it announces its snapshot.
      if (open == 0) EXPECT_GT(reads, 2u) << "the first open parses the tables";
      else
        EXPECT_EQ(reads, open == 1 ? 2u : 1u)
            << (open == 1 ? "reader" : "writer") << " open of the same file";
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
  for (int i = 0; i < 300; ++i)
    streams[U(Numbered("s", i))] = Pattern(static_cast<uint32_t>(i), 9000);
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
  ThreeFileSystems systems;
  for (const ThreeFileSystems::Case& c : systems.Cases("a")) {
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
                               o, writer.Out()),
              S_OK);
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
    EXPECT_EQ(counting.Calls(fs::FaultOp::Read), 2u)
        << "the second reader's tables come from the cache (the header is read twice)";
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

// Appends n bytes to each of the named streams (the pattern seed counting up from
// stream to stream), in the model only.
void AddToModel(Streams* model, const std::vector<std::u16string>& names, uint32_t seed, size_t n) {
  for (const std::u16string& name : names) {
    const Bytes add = Pattern(seed++, n);
    Bytes& data = (*model)[name];
    data.insert(data.end(), add.begin(), add.end());
  }
}

// The same through root, and in the model.
HRESULT AppendTo(IStorage* root, Streams* model, const std::vector<std::u16string>& names,
                 uint32_t seed, size_t n) {
  for (const std::u16string& name : names) {
    ComPtr<IStream> s;
    HRESULT hr = root->OpenStream(name.c_str(), kRW, s.Out());
    if (SUCCEEDED(hr)) hr = s->Seek(0, STREAM_SEEK_END, nullptr);
    const Bytes add = Pattern(seed, n);
    uint32_t written = 0;
    if (SUCCEEDED(hr)) hr = s->Write(add.data(), static_cast<uint32_t>(n), &written);
    if (FAILED(hr)) return hr;
    AddToModel(model, {name}, seed++, n);
  }
  return S_OK;
}

// One flush of a recording: open for writing, append, commit, close.
void Flush(const std::string& path, const StgOptions& o, Streams* model,
           const std::vector<std::u16string>& names, uint32_t seed, size_t n) {
  ComPtr<IStorage> root;
  ASSERT_EQ(StgOpenStorageEx(U(path).c_str(), kRW, o, root.Out()), S_OK);
  ASSERT_EQ(AppendTo(root.get(), model, names, seed, n), S_OK);
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
}

TEST_F(StorageParsedCache, StreamChainsKeptBetweenOpensFollowEveryChange) {
  // Each flush's writer takes the chains the last commit (or the readers since)
  // left; streams grow across the mini stream cutoff, go and come back under the
  // same name, a writer reverts its appends, and readers come between.
  ThreeFileSystems systems;
  for (const ThreeFileSystems::Case& c : systems.Cases("k")) {
    SCOPED_TRACE(c.label);
    Streams model{{u"x", Pattern(1, 300)}, {u"y", Pattern(2, 5000)}, {u"z", Pattern(3, 20000)}};
    Make(c.path, c.opt, model);
    for (uint32_t round = 0; round < 12; ++round) {
      SCOPED_TRACE(round);
      Flush(c.path, c.opt, &model, {u"x", u"y", u"z"}, 10 * round, 700 + 37 * round);
      if (round % 4 == 3) {
        // y goes and a new y takes its place (and perhaps its entry) in one open.
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorageEx(U(c.path).c_str(), kRW, c.opt, root.Out()), S_OK);
        ASSERT_EQ(root->DestroyElement(u"y"), S_OK);
        ComPtr<IStream> s;
        ASSERT_EQ(root->CreateStream(u"y", kRW, s.Out()), S_OK);
        model[u"y"] = Pattern(100 + round, 5000 * (round % 3));
        ASSERT_EQ(s->Write(model[u"y"].data(), static_cast<uint32_t>(model[u"y"].size()), nullptr),
                  S_OK);
        s.Reset();
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
      }
      if (round % 4 == 1) {
        // A transacted writer appends, goes back to the last commit, appends again.
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorageEx(U(c.path).c_str(), kRW | STGM_TRANSACTED, c.opt, root.Out()),
                  S_OK);
        Streams dropped = model;
        ASSERT_EQ(AppendTo(root.get(), &dropped, {u"x", u"z"}, 200 + round, 6000), S_OK);
        ASSERT_EQ(root->Revert(), S_OK);
        ASSERT_EQ(AppendTo(root.get(), &model, {u"z", u"y"}, 300 + round, 900), S_OK);
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
      }
      if (round % 2 == 1) ExpectHolds(c.path, c.opt, model, "after the flush");
    }
    ExpectHolds(c.path, c.opt, model, "at the end");
  }
}

TEST_F(StorageParsedCache, AWritersChainsOutdoThoseReadersKeptMeanwhile) {
  // A writer that stays open across commits: between them a reader sees the last
  // commit (the file's size and stamps do not move: the writer's new sector lies in
  // freed space) and keeps the chain it walked, which the writer has changed since.
  fs::MemVfs mem;
  FrozenStampsVfs frozen(mem);
  const StgOptions o = On(&frozen);
  Streams model{{u"pad", Pattern(1, 40000)}, {u"x", Pattern(2, 20000)}};
  Make("/m.cfb", o, model);
  ComPtr<IStorage> writer;
  ASSERT_EQ(StgOpenStorageEx(u"/m.cfb", STGM_READWRITE | STGM_SHARE_DENY_WRITE, o, writer.Out()),
            S_OK);
  ASSERT_EQ(writer->DestroyElement(u"pad"), S_OK);
  model.erase(u"pad");
  ASSERT_EQ(writer->Commit(STGC_DEFAULT), S_OK);
  {
    // A sector in the middle of x gets new bytes (in a sector of its own).
    ComPtr<IStream> s;
    ASSERT_EQ(writer->OpenStream(u"x", kRW, s.Out()), S_OK);
    ASSERT_EQ(s->Seek(8192, STREAM_SEEK_SET, nullptr), S_OK);
    const Bytes mid = Pattern(3, 4096);
    ASSERT_EQ(s->Write(mid.data(), 4096, nullptr), S_OK);
    std::copy(mid.begin(), mid.end(), model[u"x"].begin() + 8192);
  }
  Streams committed = model;
  std::copy_n(Pattern(2, 20000).begin() + 8192, 4096, committed[u"x"].begin() + 8192);
  ExpectHolds("/m.cfb", o, committed, "a reader before the writer's next commit",
              STGM_READ | STGM_SHARE_DENY_NONE);
  ASSERT_EQ(writer->Commit(STGC_DEFAULT), S_OK);
  writer.Reset();
  ExpectHolds("/m.cfb", o, model, "after the writer's commit");
}

TEST_F(StorageParsedCache, ChainsAreNotTakenFromAFailedCommit) {
  // A commit that fails at any of its writes leaves nothing behind that a later open
  // would take: whether the handle goes or retries, the next writer works on the
  // chains of what the file holds. The stamps do not move and the changes go into
  // freed space inside the file, so that the file looks the same after a failure.
  fs::MemVfs mem;
  fs::FaultVfs faulty(mem);
  FrozenStampsVfs frozen(faulty);
  const StgOptions o = On(&frozen);
  const Streams made{{u"pad", Pattern(9, 90000)},
                     {u"x", Pattern(1, 3000)},
                     {u"y", Pattern(2, 9000)},
                     {u"z", Pattern(3, 70000)}};
  Make("/f.cfb", o, made);
  Bytes image;
  ASSERT_TRUE(mem.GetFile("/f.cfb", &image));
  // Bytes 8192.. of z get new contents.
  auto overwrite = [](IStorage* root, Streams* model, uint32_t seed) {
    ComPtr<IStream> s;
    const Bytes mid = Pattern(seed, 4096);
    HRESULT hr = root->OpenStream(u"z", kRW, s.Out());
    if (SUCCEEDED(hr)) hr = s->Seek(8192, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr)) hr = s->Write(mid.data(), 4096, nullptr);
    if (SUCCEEDED(hr)) std::copy(mid.begin(), mid.end(), (*model)[u"z"].begin() + 8192);
    return hr;
  };
  for (bool retry : {false, true}) {
    bool fired = true;
    for (uint64_t k = 1; fired; ++k) {
      SCOPED_TRACE(testing::Message() << (retry ? "retried" : "released") << ", write " << k);
      mem.SetFile("/f.cfb", image);
      Streams model = made;
      {
        // A commit through this process, whose chains the failing writer takes.
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorageEx(u"/f.cfb", kRW, o, root.Out()), S_OK);
        ASSERT_EQ(root->DestroyElement(u"pad"), S_OK);
        model.erase(u"pad");
        ASSERT_EQ(AppendTo(root.get(), &model, {u"x", u"y", u"z"}, 10, 100), S_OK);
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
      }
      ExpectHolds("/f.cfb", o, model, "before the failing commit");
      {
        // A reader from before the writer shares the state the writer takes over.
        ComPtr<IStorage> early;
        ASSERT_EQ(StgOpenStorageEx(u"/f.cfb", STGM_READ | STGM_SHARE_DENY_NONE, o, early.Out()),
                  S_OK);
        const Streams before = model;
        ComPtr<IStorage> root;
        ASSERT_EQ(
            StgOpenStorageEx(u"/f.cfb", STGM_READWRITE | STGM_SHARE_DENY_WRITE, o, root.Out()),
            S_OK);
        Streams attempt = model;
        ASSERT_EQ(overwrite(root.get(), &attempt, 20), S_OK);
        ASSERT_EQ(AppendTo(root.get(), &attempt, {u"x", u"y"}, 21, 5000), S_OK);
        faulty.ResetCounters();
        faulty.FailNth(fs::FaultOp::Write, k);
        HRESULT hr = root->Commit(STGC_DEFAULT);
        fired = faulty.Calls(fs::FaultOp::Write) >= k;
        faulty.Heal();
        if (FAILED(hr) && retry) hr = root->Commit(STGC_DEFAULT);
        if (SUCCEEDED(hr)) model = attempt;
        Node got;
        std::string where;
        ASSERT_EQ(ReadTree(early.get(), &got, &where), S_OK) << where;
        EXPECT_EQ(Diff(Model(before), got), "") << "the reader from before the writer";
      }
      ExpectHolds("/f.cfb", o, model, "after the commit");
      {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorageEx(u"/f.cfb", kRW, o, root.Out()), S_OK);
        ASSERT_EQ(overwrite(root.get(), &model, 30), S_OK);
        ASSERT_EQ(AppendTo(root.get(), &model, {u"x", u"y", u"z"}, 31, 1500), S_OK);
        ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
      }
      ExpectHolds("/f.cfb", o, model, "after the next flush");
    }
  }
}

TEST_F(StorageParsedCache, ChainsFollowFlushesOfAnotherProcess) {
  ScratchDir dir("pcache");
  const std::string path = dir.File("o.cfb");
  Streams model{{u"x", Pattern(1, 4000)}, {u"y", Pattern(2, 100)}, {u"z", Pattern(3, 30000)}};
  Make(path, On(nullptr), model);
  for (uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Flush(path, On(nullptr), &model, {u"x", u"y", u"z"}, 10 * round, 3000);
    // The other process appends to the same streams in between.
    Streams theirs;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ComPtr<IStorage> root;
      bool ok = SUCCEEDED(StgOpenStorageEx(U(path).c_str(), kRW, On(nullptr), root.Out())) &&
                SUCCEEDED(AppendTo(root.get(), &theirs, {u"z", u"x", u"y"}, 50 + round, 2500)) &&
                SUCCEEDED(root->Commit(STGC_DEFAULT));
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    AddToModel(&model, {u"z", u"x", u"y"}, 50 + round, 2500);
    Flush(path, On(nullptr), &model, {u"x", u"y", u"z"}, 20 * round + 5, 3000);
    ExpectHolds(path, On(nullptr), model, "after both processes flushed");
  }
}

}  // namespace
}  // namespace kovard::testkit

// Readers read the state of the last commit at the moment they opened, for as long
// as they stay open, while a writer goes on committing: the writer never waits for
// them, never reuses, overwrites or cuts off what their snapshots read, and reuses
// it once they are gone.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "platform/fs/mem_vfs.h"
#include "platform/storage/format.h"
#include "platform/storage/parsed_cache.h"
#include "platform/storage/storage_object.h"
#include "storage_kit.h"

namespace kovard::testkit {
namespace {

constexpr uint32_t kReader = STGM_READ | STGM_SHARE_DENY_WRITE;

// A writer's session as a flush makes it: open, change, commit, close.
struct Change {
  std::u16string name;
  enum { Append, Rewrite, Remove } what;
  size_t bytes;
};

HRESULT ApplyChanges(const std::string& path, const StgOptions& o, uint32_t mode,
                     const std::vector<Change>& changes, uint32_t seed, Node* model) {
  ComPtr<IStorage> root;
  HRESULT hr = StgOpenStorageEx(U(path).c_str(), mode, o, root.Out());
  if (FAILED(hr)) return hr;
  for (const Change& c : changes) {
    Node& kid = model->kids[c.name];
    kid.storage = false;
    if (c.what == Change::Remove) {
      model->kids.erase(c.name);
      hr = root->DestroyElement(c.name.c_str());
      if (FAILED(hr) && hr != STG_E_FILENOTFOUND) return hr;
      continue;
    }
    ComPtr<IStream> s;
    hr = root->OpenStream(c.name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, s.Out());
    if (hr == STG_E_FILENOTFOUND)
      hr = root->CreateStream(c.name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, s.Out());
    if (FAILED(hr)) return hr;
    const Bytes more = Pattern(seed++, c.bytes);
    if (c.what == Change::Rewrite) {
      kid.data = more;
      hr = s->SetSize(0);
      if (FAILED(hr)) return hr;
    } else {
      hr = s->Seek(0, STREAM_SEEK_END, nullptr);
      if (FAILED(hr)) return hr;
      kid.data.insert(kid.data.end(), more.begin(), more.end());
    }
    hr = s->Write(more.data(), static_cast<uint32_t>(more.size()), nullptr);
    if (FAILED(hr)) return hr;
  }
  return root->Commit(0);
}

// Puts counter into the header's commit counter (what another writer may leave).
void SetCounter(fs::Vfs& vfs, const std::string& path, uint32_t counter) {
  std::unique_ptr<fs::File> f;
  ASSERT_EQ(vfs.Open(path, fs::kOpenRead | fs::kOpenWrite, &f), 0);
  uint8_t bytes[4];
  storage::Put32(bytes, counter);
  ASSERT_EQ(f->Write(storage::kTransactionSignatureOffset, bytes, sizeof bytes), 0);
  storage::ParsedCache::Process().Clear();
}

struct Snapshot {
  ComPtr<IStorage> root;
  Node want;
};

std::string Verify(const Snapshot& s) {
  Node got;
  std::string where;
  HRESULT hr = ReadTree(s.root.get(), &got, &where);
  if (FAILED(hr)) return "read failed " + Hex(hr) + " at " + where;
  return Diff(s.want, got);
}

// Random sessions of small (mini) and big streams through both write modes, with
// readers that open and close at random and several of them on one commit: every
// reader reads its snapshot, whole, after every commit.
TEST(StorageSnapshotReads, ReadersKeepTheirStateWhileTheWriterCommits) {
  struct Case {
    const char* label;
    bool posix;
    uint16_t version;
    uint32_t mode;
    // Each writer parses the file (as one of another process does): it does not
    // know what earlier commits freed.
    bool parses;
    // The file's commit counter starts here (0: as created): counters wrap around.
    uint32_t counter = 0;
  };
  const Case cases[] = {
      {"memory, direct", false, 4, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, false},
      {"memory v3, transacted", false, 3, STGM_READWRITE | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED,
       false},
      {"disk, direct", true, 4, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, false},
      {"memory, writers that parse", false, 4, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, true},
      {"disk v3, writers that parse", true, 3, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, true},
      {"memory, the counter wraps", false, 4, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, false,
       0xFFFFFFE0u},
      {"memory, the counter wraps, writers that parse", false, 4,
       STGM_READWRITE | STGM_SHARE_EXCLUSIVE, true, 0xFFFFFFE0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::MemVfs mem;
    ScratchDir dir("snap");
    StgOptions o;
    o.vfs = c.posix ? nullptr : &mem;
    o.majorVersion = c.version;
    const std::string path = c.posix ? dir.File("s.cfb") : "/s.cfb";
    {
      ComPtr<IStorage> root;
      ASSERT_EQ(
          StgCreateDocfileEx(U(path).c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                             o, root.Out()),
          S_OK);
    }
    if (c.counter != 0) SetCounter(o.vfs ? *o.vfs : fs::PosixVfs(), path, c.counter);
    Node model;
    std::mt19937 rng(7);
    std::vector<Snapshot> readers;
    // Streams that grow big, that go back and forth across the mini stream's
    // limit, and that stay small (rewritten whole: mini sectors freed each time).
    const std::u16string names[] = {u"big", u"a", u"b", u"small", u"tiny"};
    for (int session = 0; session < 60; ++session) {
      // Readers come (sometimes two on one commit) and go.
      const int open = static_cast<int>(rng() % 3);
      for (int k = 0; k < open; ++k) {
        Snapshot s;
        ASSERT_EQ(StgOpenStorageEx(U(path).c_str(), kReader, o, s.root.Out()), S_OK);
        s.want = model;
        readers.push_back(std::move(s));
      }
      while (readers.size() > 6 || (!readers.empty() && rng() % 4 == 0))
        readers.erase(readers.begin() + static_cast<long>(rng() % readers.size()));
      std::vector<Change> changes;
      for (int k = 0; k < 4; ++k) {
        const size_t n = rng() % 5;
        const std::u16string& name = names[n];
        const size_t bytes = n == 0  ? 3000 + rng() % 20000
                             : n < 3 ? 100 + rng() % 5000
                                     : 1 + rng() % 3000;
        auto what = static_cast<decltype(Change::what)>(rng() % 6 == 0 ? 2 : rng() % 2);
        if (n >= 3 && what == Change::Append) what = Change::Rewrite;
        changes.push_back({name, what, bytes});
      }
      if (c.parses) storage::ParsedCache::Process().Clear();
      ASSERT_EQ(ApplyChanges(path, o, c.mode, changes, static_cast<uint32_t>(session * 10), &model),
                S_OK)
          << "session " << session;
      for (size_t r = 0; r < readers.size(); ++r)
        ASSERT_EQ(Verify(readers[r]), "") << "session " << session << ", reader " << r;
      ASSERT_EQ(CheckFile(path, model, o.vfs), "") << "session " << session;
    }
  }
}

}  // namespace
}  // namespace kovard::testkit

namespace kovard::testkit {
namespace {

// One stream rewritten whole by every session: without readers each session reuses
// what the one before freed.
std::vector<Change> Rewrite(size_t bytes) {
  return {{u"big", Change::Rewrite, bytes}, {u"log", Change::Append, 700}};
}

uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  return std::filesystem::file_size(path, ec);
}

// A reader in another process holds its snapshot through the writer's sessions
// (some of them by writers that parse the file, as another process's would); it
// still reads it whole. Killed, it keeps nothing: the space comes back into use and
// the file stops growing.
TEST(StorageSnapshotReads, AReaderInAnotherProcessAndItsDeath) {
  ScratchDir dir("snapproc");
  const std::string path = dir.File("p.cfb");
  const StgOptions o;
  constexpr size_t kBytes = 64 * 1024;
  Node model;
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(
        StgCreateDocfileEx(U(path).c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, o,
                           root.Out()),
        S_OK);
  }
  const uint32_t writer = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  // Sessions without readers; the largest size the file had.
  auto sessions = [&](uint32_t n, uint32_t seed) {
    uint64_t most = 0;
    for (uint32_t k = 0; k < n; ++k) {
      EXPECT_EQ(ApplyChanges(path, o, writer, Rewrite(kBytes), seed + k, &model), S_OK);
      most = std::max(most, FileSize(path));
    }
    return most;
  };
  // The committed state and the one being written: the file holds two copies, the
  // one or the other at its end.
  sessions(2, 1);
  const uint64_t alone = sessions(4, 3);
  int ask[2], tell[2];
  ASSERT_EQ(::pipe(ask), 0);
  ASSERT_EQ(::pipe(tell), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Snapshot s;
    char c = StgOpenStorageEx(U(path).c_str(), kReader, o, s.root.Out()) == S_OK ? 'r' : 'x';
    s.want = model;
    if (::write(tell[1], &c, 1) != 1) ::_exit(2);
    while (::read(ask[0], &c, 1) == 1) {
      c = Verify(s).empty() ? 'y' : 'n';
      if (::write(tell[1], &c, 1) != 1) ::_exit(2);
    }
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(tell[0], &c, 1), 1);
  ASSERT_EQ(c, 'r');
  for (uint32_t session = 0; session < 6; ++session) {
    if (session % 2 == 1) storage::ParsedCache::Process().Clear();
    ASSERT_EQ(ApplyChanges(path, o, writer, Rewrite(kBytes), 10 + session, &model), S_OK);
    ASSERT_EQ(::write(ask[1], "v", 1), 1);
    ASSERT_EQ(::read(tell[0], &c, 1), 1);
    EXPECT_EQ(c, 'y') << "the reader's snapshot after session " << session;
  }
  const uint64_t held = FileSize(path);
  EXPECT_GT(held, alone + 4 * kBytes) << "what the snapshot reads was not reused";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ask[1]);
  ::close(tell[0]);
  ::close(ask[0]);
  ::close(tell[1]);
  // The first sessions after it use its space again; then the file grows no more.
  const uint64_t after = sessions(2, 30);
  EXPECT_LE(after, held);
  EXPECT_LE(sessions(6, 40), after) << "the dead reader's space is in use again";
  EXPECT_EQ(CheckFile(path, model), "");
  std::printf(
      "file %ju bytes alone, %ju while a reader held a snapshot through 6 sessions, %ju after\n",
      static_cast<uintmax_t>(alone), static_cast<uintmax_t>(held), static_cast<uintmax_t>(after));
}

}  // namespace
}  // namespace kovard::testkit

namespace kovard::testkit {
namespace {

// Calls a hook on the first announcement of a snapshot (a shared lock far above the
// data), before passing it on, and can tear the first header read.
class RacingVfs final : public ForwardingVfs {
 public:
  using ForwardingVfs::ForwardingVfs;
  std::function<void()> beforeAnnouncing;
  bool tearFirstHeader = false;

 protected:
  std::unique_ptr<fs::File> Wrap(std::unique_ptr<fs::File> f) override {
    return std::make_unique<File>(std::move(f), this);
  }

 private:
  class File final : public ForwardingFile {
   public:
    File(std::unique_ptr<fs::File> f, RacingVfs* vfs) : ForwardingFile(std::move(f)), vfs_(vfs) {}
    fs::Err TryLock(uint64_t o, uint64_t l, fs::LockKind k) override {
      if (o >= (uint64_t{1} << 44) && vfs_->beforeAnnouncing) {
        auto hook = std::move(vfs_->beforeAnnouncing);
        vfs_->beforeAnnouncing = nullptr;
        hook();
      }
      return f_->TryLock(o, l, k);
    }
    fs::Err Read(uint64_t o, void* b, size_t n, size_t* got) override {
      fs::Err e = f_->Read(o, b, n, got);
      if (e == 0 && o == 0 && n >= 512 && vfs_->tearFirstHeader) {
        vfs_->tearFirstHeader = false;
        // The first half of a header being written: the rest is the old one's.
        std::memset(static_cast<uint8_t*>(b) + 0x30, 0xA5, 0x40);
      }
      return e;
    }

   private:
    RacingVfs* vfs_;
  };
};

// A reader that read the header and is about to announce its snapshot while the
// writer commits twice (reusing what the first commit freed), or that read a torn
// header: it reads the header again and opens the state the file holds then.
// A reader suspended between two uses (SuspendRoot) holds no snapshot: the writer's
// sessions meanwhile reuse what they free as they do without readers. Taken up again
// (ResumeRoot) it reads on from what it kept while no commit came in between, and
// gives S_FALSE, its open closed, once one did. While suspended it refuses reads.
TEST(StorageSnapshotReads, ASuspendedReaderKeepsNothingAndSeesEveryCommit) {
  constexpr size_t kBytes = 64 * 1024;
  const uint32_t writer = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  for (const bool posix : {true, false}) {
    SCOPED_TRACE(posix ? "disk" : "memory");
    fs::MemVfs mem;
    ScratchDir dir("suspend");
    StgOptions o;
    o.vfs = posix ? nullptr : &mem;
    const std::string path = posix ? dir.File("s.cfb") : "/s.cfb";
    {
      ComPtr<IStorage> root;
      ASSERT_EQ(StgCreateDocfileEx(U(path).c_str(), writer | STGM_CREATE, o, root.Out()), S_OK);
    }
    fs::Vfs& vfs = posix ? fs::PosixVfs() : mem;
    auto size = [&] {
      std::unique_ptr<fs::File> f;
      uint64_t n = 0;
      EXPECT_EQ(vfs.Open(path, fs::kOpenRead, &f), 0);
      if (f) {
        EXPECT_EQ(f->Size(&n), 0);
      }
      return n;
    };
    Node model;
    auto sessions = [&](uint32_t n, uint32_t seed) {
      uint64_t most = 0;
      for (uint32_t k = 0; k < n; ++k) {
        EXPECT_EQ(ApplyChanges(path, o, writer, Rewrite(kBytes), seed + k, &model), S_OK);
        most = std::max(most, size());
      }
      return most;
    };
    sessions(2, 1);
    const uint64_t alone = sessions(4, 3);
    Snapshot s;
    ASSERT_EQ(StgOpenStorageEx(U(path).c_str(), kReader, o, s.root.Out()), S_OK);
    s.want = model;
    for (int use = 0; use < 3; ++use) {
      ASSERT_TRUE(storage::SuspendRoot(s.root.get()));
      ComPtr<IStream> stream;
      EXPECT_EQ(s.root->OpenStream(u"big", STGM_READ | STGM_SHARE_EXCLUSIVE, stream.Out()),
                STG_E_REVERTED);
      ASSERT_EQ(storage::ResumeRoot(s.root.get()), S_OK) << "use " << use;
      EXPECT_EQ(Verify(s), "") << "use " << use;
    }
    ASSERT_TRUE(storage::SuspendRoot(s.root.get()));
    // A snapshot held through these sessions would keep each rewritten copy (more
    // than 4 x kBytes); only the log's growth is left.
    EXPECT_LT(sessions(6, 10), alone + kBytes)
        << "a suspended reader kept what it read from the writer";
    EXPECT_EQ(storage::ResumeRoot(s.root.get()), S_FALSE);
    ComPtr<IStream> stream;
    EXPECT_EQ(s.root->OpenStream(u"big", STGM_READ | STGM_SHARE_EXCLUSIVE, stream.Out()),
              STG_E_REVERTED);
    EXPECT_FALSE(storage::SuspendRoot(s.root.get()));
    // A writer's open is no reader to suspend.
    ComPtr<IStorage> w;
    ASSERT_EQ(StgOpenStorageEx(U(path).c_str(), writer, o, w.Out()), S_OK);
    EXPECT_FALSE(storage::SuspendRoot(w.get()));
  }
}

TEST(StorageSnapshotReads, AReaderThatRacesTheWriterReadsAgain) {
  struct Case {
    const char* label;
    int commits;  // made between the reader's header read and its announcement
    bool torn;
  };
  for (const Case& c :
       {Case{"two commits before the announcement", 2, false},
        Case{"one commit before the announcement", 1, false}, Case{"a torn header", 0, true}}) {
    SCOPED_TRACE(c.label);
    fs::MemVfs mem;
    RacingVfs racing(mem);
    StgOptions direct;
    direct.vfs = &mem;
    StgOptions raced;
    raced.vfs = &racing;
    const std::string path = "/r.cfb";
    Node model;
    {
      ComPtr<IStorage> root;
      ASSERT_EQ(
          StgCreateDocfileEx(U(path).c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                             direct, root.Out()),
          S_OK);
    }
    const uint32_t writer = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    ASSERT_EQ(
        ApplyChanges(path, direct, writer,
                     {{u"s", Change::Rewrite, 30000}, {u"m", Change::Rewrite, 900}}, 1, &model),
        S_OK);
    racing.tearFirstHeader = c.torn;
    racing.beforeAnnouncing = [&] {
      for (int k = 0; k < c.commits; ++k) {
        storage::ParsedCache::Process().Clear();
        EXPECT_EQ(ApplyChanges(path, direct, writer,
                               {{u"s", Change::Rewrite, 30000}, {u"m", Change::Rewrite, 900}},
                               static_cast<uint32_t>(10 + k), &model),
                  S_OK);
      }
    };
    storage::ParsedCache::Process().Clear();
    Snapshot s;
    ASSERT_EQ(StgOpenStorageEx(U(path).c_str(), kReader, raced, s.root.Out()), S_OK);
    s.want = model;  // the state after the racing commits
    EXPECT_EQ(Verify(s), "");
    // And it keeps it through more commits.
    Node later = model;
    for (uint32_t k = 0; k < 3; ++k)
      ASSERT_EQ(
          ApplyChanges(path, direct, writer, {{u"s", Change::Rewrite, 30000}}, 20 + k, &later),
          S_OK);
    EXPECT_EQ(Verify(s), "");
  }
}

}  // namespace
}  // namespace kovard::testkit

// Elements, names, modes and handles of the compound-file engine.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kovard/storage.h"
#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "platform/storage/names.h"
#include "platform/text/codepage.h"
#include "storage_kit.h"
#include "support/scratch_dir.h"

namespace kovard {
namespace {

// Drives the public storage calls and compares each answer with an exact result code, mostly on
// files in memory and in a few tests on the real file system. EngineElements tests share a fixture
// that keeps the root of a new file open; those that check what was saved release the children,
// then the root, and open the same path again. EngineRoots tests make their own files, since they
// are about opening: sharing, snapshots, process-wide settings and open errors. Elements are
// opened exclusively, so how long a handle lives decides many of the expected answers.
constexpr uint32_t kEx = STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kRW = STGM_READWRITE | kEx;
constexpr uint32_t kRO = STGM_READ | kEx;

class EngineElements : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.vfs = &vfs_;
    ASSERT_EQ(StgCreateDocfileEx(u"/e.kvb", kRW | STGM_CREATE, opts_, root_.Out()), S_OK);
  }
  // Returns the stream still open. A caller that ignores the result releases it at once; one that
  // keeps it holds the element exclusively, and later opens or deletes of that name are refused.
  ComPtr<IStream> NewStream(IStorage* st, const char16_t* name, size_t bytes = 0) {
    ComPtr<IStream> s;
    EXPECT_EQ(st->CreateStream(name, kRW, s.Out()), S_OK);
    std::vector<uint8_t> d(bytes, 0x5A);
    // With 0 bytes nothing is written, which leaves an empty stream. The check of s avoids a null
    // call after a failed create, which has already been reported.
    if (s && bytes) {
      EXPECT_EQ(s->Write(d.data(), static_cast<uint32_t>(bytes), nullptr), S_OK);
    }
    return s;
  }
  // Keeps the order in which EnumElements lists the elements, so tests can check the sibling order
  // and not just the set of names.
  std::vector<std::u16string> Names(IStorage* st) {
    std::vector<STATSTG> list;
    EXPECT_EQ(st->EnumElements(&list), S_OK);
    std::vector<std::u16string> out;
    for (auto& e : list) out.push_back(e.name);
    return out;
  }
  // A file that does not exist counts as 0 bytes.
  uint64_t FileSize(const char* path) {
    std::vector<uint8_t> b;
    return vfs_.GetFile(path, &b) ? b.size() : 0;
  }

  // Declared before root_, so it is destroyed after it: the root's last release still writes
  // through this file system.
  fs::MemVfs vfs_;
  StgOptions opts_;
  ComPtr<IStorage> root_;
};

TEST_F(EngineElements, NameRules) {
  // The 64-byte name field of a directory entry holds 31 units and a terminating zero, hence 31
  // passes and 32 fails. A leading control character such as \x05 is allowed.
  struct Case {
    std::u16string name;
    HRESULT want;
  } cases[] = {
      {u"", STG_E_INVALIDNAME},
      {u"a/b", STG_E_INVALIDNAME},
      {u"a\\b", STG_E_INVALIDNAME},
      {u"a:b", STG_E_INVALIDNAME},
      {u"a!b", STG_E_INVALIDNAME},
      {std::u16string(31, u'x'), S_OK},
      {std::u16string(32, u'x'), STG_E_INVALIDNAME},
      {u"\x05SummaryInformation", S_OK},
  };
  for (const auto& c : cases) {
    ComPtr<IStream> s;
    EXPECT_EQ(root_->CreateStream(c.name.c_str(), kRW, s.Out()), c.want)
        << storage::Utf16ToUtf8(c.name);
  }
  ComPtr<IStream> s;
  EXPECT_EQ(root_->CreateStream(nullptr, kRW, s.Out()), STG_E_INVALIDNAME);
}

TEST_F(EngineElements, SiblingOrderAndCaseInsensitiveNames) {
  // Length first, then uppercased units; the uppercase table knows more than ASCII.
  const std::u16string in[] = {u"bb", u"B", u"a", u"\u00e9", u"Ab", u"\u03c3z", u"zz", u"c"};
  for (const auto& n : in) NewStream(root_.get(), n.c_str());
  // Compared in upper case, the one-unit names are 0x41, 0x42, 0x43 and 0xC9. The two-unit names
  // follow by their first unit: 0x41, 0x42, 0x5A and 0x3A3, so the sigma comes after "zz".
  const std::vector<std::u16string> want = {u"a",  u"B",  u"c",  u"\u00e9",
                                            u"Ab", u"bb", u"zz", u"\u03c3z"};
  EXPECT_EQ(Names(root_.get()), want);
  // Names that differ in case only are one element.
  ComPtr<IStream> s;
  EXPECT_EQ(root_->CreateStream(u"\u00c9", kRW, s.Out()), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(root_->OpenStream(u"\u03a3Z", kRW, s.Out()), S_OK);
  // The upper case of this Latin-1 letter lies outside Latin-1. The next lines check that the
  // final sigma shares its capital with the ordinary one and that half of a surrogate pair stays
  // as it is, since units are mapped one by one.
  EXPECT_EQ(storage::UpperUnit(u'\u00ff'), u'\u0178');
  EXPECT_EQ(storage::UpperUnit(u'\u03c2'), u'\u03a3');
  EXPECT_EQ(storage::UpperUnit(u'\xD801'), u'\xD801');
  EXPECT_EQ(storage::UpperUnit(u'1'), u'1');
  for (char16_t c = 0; c < 0x100; ++c) {
    // The Latin-1 letters lie 0x20 above their capitals, for example 0xE9 and 0xC9. 0xF7 is the
    // division sign in the middle of that range and must not change.
    const bool lower = (c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7);
    // 0xB5 and 0xFF are the two units in this range whose capitals are not 0x20 below them.
    const char16_t up = c == 0xB5 ? u'\u039c' : c == 0xFF ? u'\u0178' : lower ? c - 0x20 : c;
    EXPECT_EQ(storage::UpperUnit(c), up) << static_cast<int>(c);
  }
  // Order survives deleting nodes with zero, one and two children.
  for (const char16_t* n : {u"Ab", u"a", u"zz"}) EXPECT_EQ(root_->DestroyElement(n), S_OK);
  // The stream opened through its upper-case name is still held, and a child must go before its
  // root.
  s.Reset();
  EXPECT_EQ(root_->Commit(STGC_DEFAULT), S_OK);
  root_.Reset();
  ASSERT_EQ(StgOpenStorageEx(u"/e.kvb", kRW, opts_, root_.Out()), S_OK);
  const std::vector<std::u16string> left = {u"B", u"c", u"\u00e9", u"bb", u"\u03c3z"};
  EXPECT_EQ(Names(root_.get()), left);
  // Listing the elements does not prove that a search by name still reaches each of them after the
  // deletions, so each one is opened as well.
  for (const auto& n : left) EXPECT_EQ(root_->OpenStream(n.c_str(), kRO, s.Out()), S_OK);
}

TEST_F(EngineElements, ModeAndExclusivityErrors) {
  // Kept open on purpose: the refusals for this name below depend on the live handle.
  auto held = NewStream(root_.get(), u"held");
  ComPtr<IStorage> sub;
  ASSERT_EQ(root_->CreateStorage(u"sub", kRW, sub.Out()), S_OK);
  NewStream(sub.get(), u"inner");
  ComPtr<IStream> ro;
  // Only this grandchild is open inside "sub" apart from sub itself; its read-only mode is used
  // further down for the refused Write and SetSize.
  ASSERT_EQ(sub->OpenStream(u"inner", kRO, ro.Out()), S_OK);
  ComPtr<IStream> s;
  ComPtr<IStorage> st;
  EXPECT_EQ(root_->OpenStream(u"held", kRW, s.Out()), STG_E_ACCESSDENIED);
  EXPECT_EQ(root_->DestroyElement(u"held"), STG_E_ACCESSDENIED);
  EXPECT_EQ(root_->DestroyElement(u"sub"), STG_E_ACCESSDENIED);  // a child is open
  EXPECT_EQ(root_->CreateStream(u"held", kRW | STGM_CREATE, s.Out()), STG_E_ACCESSDENIED);
  // Without STGM_CREATE the existing name is reported, even though the stream is also in use. With
  // the flag, as in the line above, replacing it is what fails.
  EXPECT_EQ(root_->CreateStream(u"held", kRW, s.Out()), STG_E_FILEALREADYEXISTS);
  EXPECT_EQ(root_->OpenStream(u"missing", kRW, s.Out()), STG_E_FILENOTFOUND);
  // An element of the other type counts as not found, here and in the OpenStorage call on a stream
  // below.
  EXPECT_EQ(root_->OpenStream(u"sub", kRW, s.Out()), STG_E_FILENOTFOUND);
  EXPECT_EQ(root_->OpenStorage(u"held", kRW, st.Out()), STG_E_FILENOTFOUND);
  EXPECT_EQ(root_->DestroyElement(u"missing"), STG_E_FILENOTFOUND);
  // Elements inside a file must be opened exclusively; other share modes are for the root.
  EXPECT_EQ(root_->CreateStream(u"x", STGM_READWRITE | STGM_SHARE_DENY_NONE, s.Out()),
            STG_E_INVALIDFLAG);
  EXPECT_EQ(ro->Write("a", 1, nullptr), STG_E_ACCESSDENIED);
  EXPECT_EQ(ro->SetSize(4), STG_E_ACCESSDENIED);
  uint64_t pos = 0;
  EXPECT_EQ(held->Seek(-1, STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(held->Seek(0, 7, &pos), STG_E_INVALIDFUNCTION);
  // A position far past the end of an empty stream is accepted, here 2 to the power of 40. Only a
  // position before 0 or an unknown origin is refused.
  EXPECT_EQ(held->Seek(int64_t{1} << 40, STREAM_SEEK_SET, &pos), S_OK);
  EXPECT_EQ(pos, uint64_t{1} << 40);
  // A read-only root refuses every change.
  held.Reset();
  // The children go before the root, so nothing is still held when the file is opened again for
  // reading.
  ro.Reset();
  sub.Reset();
  ASSERT_EQ(root_->Commit(STGC_OVERWRITE), S_OK);
  root_.Reset();
  ASSERT_EQ(StgOpenStorageEx(u"/e.kvb", STGM_READ | STGM_SHARE_DENY_WRITE, opts_, root_.Out()),
            S_OK);
  EXPECT_EQ(root_->CreateStream(u"new", kRW, s.Out()), STG_E_ACCESSDENIED);
  EXPECT_EQ(root_->OpenStream(u"held", kRW, s.Out()), STG_E_ACCESSDENIED);
  EXPECT_EQ(root_->DestroyElement(u"held"), STG_E_ACCESSDENIED);
  // Reading through a read-only root is allowed, so the refusal that follows comes from the write
  // and not from the open.
  ASSERT_EQ(root_->OpenStream(u"held", kRO, s.Out()), S_OK);
  EXPECT_EQ(s->Write("a", 1, nullptr), STG_E_ACCESSDENIED);
}

TEST_F(EngineElements, ChildrenOfAReleasedRootAreReverted) {
  auto s = NewStream(root_.get(), u"s", 10);
  ComPtr<IStorage> sub;
  ASSERT_EQ(root_->CreateStorage(u"sub", kRW, sub.Out()), S_OK);
  root_.Reset();  // direct mode: the last release commits
  uint32_t n = 0;
  char buf[4];
  // The handles remain valid objects after the root has gone, but each call on the stream and the
  // storage answers STG_E_REVERTED.
  EXPECT_EQ(s->Write("x", 1, &n), STG_E_REVERTED);
  EXPECT_EQ(s->Read(buf, 4, &n), STG_E_REVERTED);
  EXPECT_EQ(s->SetSize(1), STG_E_REVERTED);
  ComPtr<IStream> t;
  EXPECT_EQ(sub->CreateStream(u"t", kRW, t.Out()), STG_E_REVERTED);
  STATSTG st;
  EXPECT_EQ(sub->Stat(&st, STATFLAG_DEFAULT), STG_E_REVERTED);
  // Release the dead handles before the file is opened exclusively again.
  s.Reset();
  sub.Reset();
  ASSERT_EQ(StgOpenStorageEx(u"/e.kvb", kRW, opts_, root_.Out()), S_OK);
  // Both elements were saved by the root's last release, although their own handles were still
  // open at that moment.
  EXPECT_EQ(Names(root_.get()), (std::vector<std::u16string>{u"s", u"sub"}));
}

TEST_F(EngineElements, ReplacingAndDestroyingFreeTheirSpace) {
  {
    ComPtr<IStorage> sub;
    ASSERT_EQ(root_->CreateStorage(u"sub", kRW, sub.Out()), S_OK);
    NewStream(sub.get(), u"small", 100);  // the mini stream sits below the rest
    // Together with the 2 MiB below this makes a file of a little over 5 MiB, nearly all of it in
    // the two large streams.
    NewStream(sub.get(), u"big", 3u << 20);
    NewStream(root_.get(), u"s", 2u << 20);
  }
  ASSERT_EQ(root_->Commit(STGC_DEFAULT), S_OK);
  const uint64_t full = FileSize("/e.kvb");
  // STGM_CREATE over a storage turns it into an empty stream.
  ComPtr<IStream> s;
  // The name differs in case but means the same element, so the storage goes with everything
  // inside it, including its 3 MiB stream.
  ASSERT_EQ(root_->CreateStream(u"SUB", kRW | STGM_CREATE, s.Out()), S_OK);
  s.Reset();
  ASSERT_EQ(root_->DestroyElement(u"s"), S_OK);
  ASSERT_EQ(root_->Commit(STGC_DEFAULT), S_OK);
  // Deleting must make the file itself shorter, not just mark sectors as free: from over 5 MiB to
  // less than about half a MiB.
  EXPECT_LT(FileSize("/e.kvb"), full / 10);
  std::vector<STATSTG> list;
  ASSERT_EQ(root_->EnumElements(&list), S_OK);
  // Only the former storage is left, now an empty stream; the destroyed "s" must not be listed.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].type, STGTY_STREAM);
  EXPECT_EQ(list[0].size, 0u);
}

TEST_F(EngineElements, CopyToCopiesTheTreeIntoAnotherFile) {
  {
    ComPtr<IStorage> a, b;
    ASSERT_EQ(root_->CreateStorage(u"A", kRW, a.Out()), S_OK);
    ASSERT_EQ(a->CreateStorage(u"B", kRW, b.Out()), S_OK);
    NewStream(b.get(), u"deep", 5000);
    NewStream(a.get(), u"mid", 10);
    // An empty stream has no data to copy, yet it must still appear in the copy.
    NewStream(root_.get(), u"top", 0);
  }
  ComPtr<IStorage> dst;
  ASSERT_EQ(StgCreateDocfileEx(u"/copy.kvb", kRW | STGM_CREATE, opts_, dst.Out()), S_OK);
  ASSERT_EQ(root_->CopyTo(dst.get()), S_OK);
  ComPtr<IStorage> a;
  ASSERT_EQ(root_->OpenStorage(u"A", kRW, a.Out()), S_OK);
  // The target lies inside the tree being copied, so the copy would have to include its own
  // output.
  EXPECT_EQ(root_->CopyTo(a.get()), STG_E_ACCESSDENIED);  // into itself
  a.Reset();
  // Releasing the direct-mode target commits it, so the checks below read what was saved in the
  // file.
  dst.Reset();
  ASSERT_EQ(StgOpenStorageEx(u"/copy.kvb", kRO, opts_, dst.Out()), S_OK);
  EXPECT_EQ(Names(dst.get()), (std::vector<std::u16string>{u"A", u"top"}));
  ComPtr<IStorage> b;
  ASSERT_EQ(dst->OpenStorage(u"A", kRO, a.Out()), S_OK);
  EXPECT_EQ(Names(a.get()), (std::vector<std::u16string>{u"B", u"mid"}));
  ASSERT_EQ(a->OpenStorage(u"B", kRO, b.Out()), S_OK);
  ComPtr<IStream> deep;
  ASSERT_EQ(b->OpenStream(u"deep", kRO, deep.Out()), S_OK);
  // The buffer is larger than the 5000 bytes expected, so a copy that came out too long would show
  // up in n.
  std::vector<uint8_t> got(6000);
  uint32_t n = 0;
  ASSERT_EQ(deep->Read(got.data(), 6000, &n), S_OK);
  got.resize(n);
  EXPECT_EQ(got, std::vector<uint8_t>(5000, 0x5A));
}

// A copy tells its progress in bytes of stream data: from 0 of the whole tree's,
// never back, often within a long stream, and the total only when it went through;
// the progress function may stop it.
TEST_F(EngineElements, CopyToTellsItsProgressInBytes) {
  // 7 << 19 is 3670016, so the stream is 3670139 bytes long and does not end on a MiB boundary.
  // With the 710 bytes of the others the total is 3670849.
  constexpr uint64_t kLong = (7u << 19) + 123;  // 3.5 MiB and a bit
  {
    ComPtr<IStorage> a;
    ASSERT_EQ(root_->CreateStorage(u"A", kRW, a.Out()), S_OK);
    NewStream(a.get(), u"long", kLong);
    NewStream(a.get(), u"short", 10);
    NewStream(root_.get(), u"top", 700);
    NewStream(root_.get(), u"empty", 0);
  }
  constexpr uint64_t kTotal = kLong + 10 + 700;
  // Only the target file goes through this wrapper. The source stays on vfs_ directly, so the byte
  // budget limits the writes of the copy and nothing else.
  fs::FaultVfs faults(vfs_);
  StgOptions to = opts_;
  to.vfs = &faults;
  struct Row {
    const char* what;
    uint64_t budget;  // bytes the copy may write; 0: no limit
    bool stop;        // the progress function stops the copy after its second report
    HRESULT result;
  } rows[] = {{"room for it all", 0, false, S_OK},
              {"the medium fills up", 1u << 20, false, STG_E_MEDIUMFULL},
              {"the caller stops it", 0, true, E_ABORT}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Removes the budget left by the row before; otherwise creating the next target could already
    // fail.
    faults.ClearByteBudget();
    ComPtr<IStorage> dst;
    ASSERT_EQ(StgCreateDocfileEx(u"/copy.kvb", kRW | STGM_CREATE, to, dst.Out()), S_OK);
    // Set after the target exists, so that its creation uses up none of the budget.
    if (r.budget) faults.SetByteBudget(r.budget);
    std::vector<std::pair<uint64_t, uint64_t>> heard;
    const HRESULT hr = root_->CopyTo(dst.get(), [&](uint64_t done, uint64_t total) {
      heard.emplace_back(done, total);
      // Returns false at the second report in the stopping row and true otherwise; false is what
      // ends the copy.
      return !(r.stop && heard.size() >= 2);
    });
    const bool through = r.result == S_OK;
    EXPECT_EQ(hr, r.result);
    ASSERT_FALSE(heard.empty());
    // The first report already gives the full total, so the whole tree is measured before any data
    // is counted as done.
    EXPECT_EQ(heard.front(), std::make_pair(uint64_t{0}, kTotal));
    for (size_t i = 1; i < heard.size(); ++i) {
      EXPECT_EQ(heard[i].second, kTotal);
      EXPECT_GE(heard[i].first, heard[i - 1].first);
      EXPECT_LE(heard[i].first, kTotal);
    }
    // Checks both directions: a copy that succeeds must end on the total, and one that fails or is
    // stopped must never have reported it.
    EXPECT_EQ(heard.back().first == kTotal, through);
    if (r.stop) {
      EXPECT_EQ(heard.size(), 2u);  // nothing after the stop
    }
    if (through) {
      // Zero, three whole MiB, the end of the long stream and the final total already make six.
      EXPECT_GE(heard.size(), 6u);  // a report per MiB of the long stream
    }
  }
}

TEST(EngineRoots, ShareModesBetweenTwoHandles) {
  fs::MemVfs vfs;
  StgOptions o;
  o.vfs = &vfs;
  {
    ComPtr<IStorage> c;
    ASSERT_EQ(StgCreateDocfileEx(u"/s.kvb", kRW, o, c.Out()), S_OK);
  }
  const uint32_t readDenyWrite = STGM_READ | STGM_SHARE_DENY_WRITE;
  const uint32_t readDenyNone = STGM_READ | STGM_SHARE_DENY_NONE | STGM_TRANSACTED;
  const uint32_t writeTx = STGM_READWRITE | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED;
  // The first mode is opened and held while the second is tried. Two direct writers that deny
  // nothing still exclude each other, and that gives STG_E_LOCKVIOLATION; where a share mode
  // forbids the other handle, the answer is STG_E_SHAREVIOLATION.
  struct Case {
    uint32_t first, second;
    HRESULT want;
  } cases[] = {
      // Readers hold a snapshot, not the file: writers and they never keep each
      // other out, whatever they deny (but a reader that denies reading).
      {kRW, STGM_READ | STGM_SHARE_DENY_NONE, S_OK},
      {readDenyWrite, readDenyWrite, S_OK},
      {readDenyWrite, kRW, S_OK},
      {readDenyWrite, writeTx, S_OK},
      {writeTx, readDenyNone, S_OK},
      {writeTx, readDenyWrite, S_OK},
      {readDenyNone, kRW, S_OK},
      {STGM_READWRITE | STGM_SHARE_DENY_NONE, STGM_READWRITE | STGM_SHARE_DENY_NONE,
       STG_E_LOCKVIOLATION},
      {STGM_READWRITE | STGM_SHARE_DENY_NONE, writeTx, STG_E_SHAREVIOLATION},
      {writeTx, STGM_READWRITE | STGM_SHARE_DENY_NONE, STG_E_SHAREVIOLATION},
      {kRW, STGM_READWRITE | STGM_SHARE_DENY_NONE, STG_E_SHAREVIOLATION},
      {readDenyNone, STGM_READ | STGM_SHARE_DENY_READ, STG_E_SHAREVIOLATION},
      {STGM_READ | STGM_SHARE_DENY_READ, STGM_READWRITE | STGM_SHARE_DENY_NONE,
       STG_E_SHAREVIOLATION},
      {readDenyNone, readDenyNone, S_OK},
  };
  for (const auto& c : cases) {
    ComPtr<IStorage> a, b;
    ASSERT_EQ(StgOpenStorageEx(u"/s.kvb", c.first, o, a.Out()), S_OK);
    EXPECT_EQ(StgOpenStorageEx(u"/s.kvb", c.second, o, b.Out()), c.want)
        << std::hex << c.first << " then " << c.second;
    b.Reset();
    a.Reset();
    // Once both are gone nothing is left locked.
    ASSERT_EQ(StgOpenStorageEx(u"/s.kvb", kRW, o, a.Out()), S_OK);
  }
}

// A reader that shares the file with a transacted writer keeps reading the state
// it opened, however often the writer rewrites and commits: in memory and on the
// real file system, where the writer learns of the reader through its locks.
TEST(EngineRoots, ReaderKeepsItsStateWhileAWriterCommits) {
  testkit::ScratchDir dir("roots");
  fs::MemVfs vfs;
  for (bool posix : {false, true}) {
    SCOPED_TRACE(posix ? "posix" : "memory");
    StgOptions o;
    // Null selects the default, the real file system, unless a test has set another one for the
    // process.
    o.vfs = posix ? nullptr : &vfs;
    const std::u16string path = posix ? testkit::U(dir.File("r.kvb")) : u"/r.kvb";
    // 20000 bytes lie in ordinary sectors and 300 bytes in the mini stream, so the reader's
    // snapshot is checked for both kinds.
    const std::vector<uint8_t> first(20000, 1), small(300, 2);
    auto put = [](IStorage* st, const char16_t* n, const std::vector<uint8_t>& d) {
      ComPtr<IStream> s;
      ASSERT_EQ(st->CreateStream(n, kRW | STGM_CREATE, s.Out()), S_OK);
      ASSERT_EQ(s->Write(d.data(), static_cast<uint32_t>(d.size()), nullptr), S_OK);
    };
    {
      ComPtr<IStorage> c;
      ASSERT_EQ(StgCreateDocfileEx(path.c_str(), kRW, o, c.Out()), S_OK);
      put(c.get(), u"big", first);
      put(c.get(), u"small", small);
    }
    // The reader must open first: its state is the one from before the writer's commits.
    ComPtr<IStorage> reader, writer;
    ASSERT_EQ(StgOpenStorageEx(path.c_str(), STGM_READ | STGM_SHARE_DENY_NONE | STGM_TRANSACTED, o,
                               reader.Out()),
              S_OK);
    ASSERT_EQ(
        StgOpenStorageEx(path.c_str(), STGM_READWRITE | STGM_SHARE_DENY_WRITE | STGM_TRANSACTED, o,
                         writer.Out()),
        S_OK);
    // Fills with 3 to 7, values that differ from the reader's 1 and 2. Five commits give the
    // writer many chances to reuse sectors it has freed, and any reuse of one the reader still
    // needs would show as a wrong byte.
    for (uint8_t round = 3; round < 8; ++round) {
      put(writer.get(), u"big", std::vector<uint8_t>(20000, round));
      put(writer.get(), u"small", std::vector<uint8_t>(300, round));
      ASSERT_EQ(writer->Commit(STGC_DEFAULT), S_OK);
    }
    for (const auto& [name, want] : {std::pair{u"big", first}, std::pair{u"small", small}}) {
      ComPtr<IStream> s;
      ASSERT_EQ(reader->OpenStream(name, kRO, s.Out()), S_OK);
      // One byte more than expected, so a stream that has grown is noticed as well as one with
      // other contents.
      std::vector<uint8_t> got(want.size() + 1);
      uint32_t n = 0;
      ASSERT_EQ(s->Read(got.data(), static_cast<uint32_t>(got.size()), &n), S_OK);
      got.resize(n);
      EXPECT_EQ(got, want);
    }
  }
}

// The process-wide file system and durability settings reach every open that
// does not choose its own.
TEST(EngineRoots, ProcessWideSettings) {
  fs::MemVfs mem;
  // No fault is set here; the wrapper serves to count the calls that pass through it.
  fs::FaultVfs counting(mem);
  SetDefaultStorageVfs(&counting);
  // The setting belongs to the whole process, so the old value is kept and put back for the tests
  // that run later.
  const bool wasDurable = GetStorageDurability();
  for (bool durable : {true, false}) {
    SetStorageDurability(durable);
    EXPECT_EQ(GetStorageDurability(), durable);
    ComPtr<IStorage> r;
    ASSERT_EQ(StgCreateDocfile(u"/p.kvb", kRW | STGM_CREATE, 0, r.Out()), S_OK);
    ComPtr<IStream> s;
    ASSERT_EQ(r->CreateStream(u"s", kRW, s.Out()), S_OK);
    ASSERT_EQ(s->Write("abc", 3, nullptr), S_OK);
    // Drops the calls made by creating and writing, so that the count below belongs to the commit
    // alone.
    counting.ResetCounters();
    ASSERT_EQ(r->Commit(STGC_DEFAULT), S_OK);
    // A durable commit syncs exactly twice, and one without durability not at all. A change in how
    // commits are ordered may need a new number here.
    EXPECT_EQ(counting.Calls(fs::FaultOp::Sync), durable ? 2u : 0u);
  }
  SetStorageDurability(wasDurable);
  // Must happen before the local wrapper goes out of scope, as the process-wide setting points to
  // it.
  SetDefaultStorageVfs(nullptr);
  EXPECT_TRUE(mem.Exists("/p.kvb"));
  ComPtr<IStorage> r;
  // The same path is now looked up on the real file system, where the file was never made. This
  // shows that the setting has been undone.
  EXPECT_EQ(StgOpenStorage(u"/p.kvb", nullptr, kRW, nullptr, 0, r.Out()), STG_E_FILENOTFOUND);
}

TEST(EngineRoots, OpenErrorsAndTemporaryFiles) {
  fs::MemVfs vfs;
  StgOptions o;
  o.vfs = &vfs;
  ComPtr<IStorage> r;
  EXPECT_EQ(StgOpenStorageEx(u"/missing.kvb", kRW, o, r.Out()), STG_E_FILENOTFOUND);
  // Long enough to contain a header but with the wrong signature, while the next file is too short
  // for one. Both give the same code.
  vfs.SetFile("/text.kvb", std::vector<uint8_t>(4096, 'x'));
  vfs.SetFile("/short.kvb", std::vector<uint8_t>(10, 0));
  EXPECT_EQ(StgOpenStorageEx(u"/text.kvb", kRW, o, r.Out()), STG_E_INVALIDHEADER);
  EXPECT_EQ(StgOpenStorageEx(u"/short.kvb", kRW, o, r.Out()), STG_E_INVALIDHEADER);
  // Without STGM_CREATE an existing file is left alone, whatever it contains.
  EXPECT_EQ(StgCreateDocfileEx(u"/text.kvb", kRW, o, r.Out()), STG_E_FILEALREADYEXISTS);
  // The two access modes exclude each other. The file does not exist either, so this also shows
  // that the mode is checked before the file is looked for.
  EXPECT_EQ(StgOpenStorageEx(u"/f", STGM_READWRITE | STGM_WRITE | kEx, o, r.Out()),
            STG_E_INVALIDFLAG);
  o.majorVersion = 5;
  EXPECT_EQ(StgCreateDocfileEx(u"/v5.kvb", kRW, o, r.Out()), STG_E_INVALIDPARAMETER);
  // Back to a valid version for the files created below.
  o.majorVersion = 4;

  // A null name makes a unique temporary file; Stat names it; it may delete itself.
  std::string kept;
  for (uint32_t extra : {0u, static_cast<uint32_t>(STGM_DELETEONRELEASE)}) {
    ASSERT_EQ(StgCreateDocfileEx(nullptr, kRW | STGM_CREATE | extra, o, r.Out()), S_OK);
    STATSTG st;
    ASSERT_EQ(r->Stat(&st, STATFLAG_DEFAULT), S_OK);
    std::string path = text::Utf16ToAnsi(st.name);
    EXPECT_TRUE(vfs.Exists(path));
    r.Reset();
    // Without the extra flag the temporary file outlives its last handle; with
    // STGM_DELETEONRELEASE that release removes it.
    EXPECT_EQ(vfs.Exists(path), extra == 0) << path;
    if (extra == 0) kept = path;
  }
  std::u16string k16 = text::AnsiToUtf16(kept);
  // The kept temporary file is an ordinary container that can be opened again by the name Stat
  // gave.
  EXPECT_EQ(StgOpenStorageEx(k16.c_str(), kRW, o, r.Out()), S_OK);
  r.Reset();
  // 8-bit names (UTF-8 bytes or others) name the same file as they do elsewhere.
  for (std::string path : {"/caf\xC3\xA9.kvb", "/caf\xE9.kvb"}) {
    // The second path holds a lone 0xE9, which is not valid UTF-8. The name must still survive the
    // way to UTF-16 and back, so that the engine creates exactly these bytes as the file name.
    std::u16string p16 = text::AnsiToUtf16(path);
    ASSERT_EQ(StgCreateDocfileEx(p16.c_str(), kRW, o, r.Out()), S_OK);
    STATSTG st;
    ASSERT_EQ(r->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(st.name, p16);
    r.Reset();
    EXPECT_TRUE(vfs.Exists(path));
  }
}

TEST(EngineRoots, PosixOpenErrors) {
  const std::string dir = kovard::scratch::Path("engine_posix");
  std::u16string missingDir = storage::Utf8ToUtf16(dir + "/no/such/dir/f.kvb");
  ComPtr<IStorage> r;
  EXPECT_EQ(StgOpenStorage(missingDir.c_str(), nullptr, kRW, nullptr, 0, r.Out()),
            STG_E_PATHNOTFOUND);
  // STGM_CREATE makes the file but not the directories above it, so creating fails with the same
  // code as opening.
  EXPECT_EQ(StgCreateDocfile(missingDir.c_str(), kRW | STGM_CREATE, 0, r.Out()),
            STG_E_PATHNOTFOUND);
  std::u16string missing = storage::Utf8ToUtf16("/tmp/kovard-engine-surely-missing.kvb");
  // Here the directory exists and only the file is missing, which must give a different code from
  // a missing directory.
  EXPECT_EQ(StgOpenStorage(missing.c_str(), nullptr, kRW, nullptr, 0, r.Out()), STG_E_FILENOTFOUND);
}

}  // namespace
}  // namespace kovard

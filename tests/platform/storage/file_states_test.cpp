// The life cycle of an open compound file: every transition of its state table
// (compound_file.h), each once as it should go and once with the file failing
// under it (the fault-injecting file interface), with the state it ends in and
// what the file holds once the handle is gone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kovard/storage.h"
#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "platform/storage/compound_file.h"

namespace kovard::storage {
namespace {

constexpr const char* kPath = "/states.kvb";
constexpr uint32_t kDirect = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kTransacted = kDirect | STGM_TRANSACTED;

// What the file must hold once the handle is gone: the stream's bytes as committed
// first ("one"), as changed ("two"), or either (a commit that may have landed).
enum class Holds { One, Two, Either };

enum class Fault {
  None,
  FirstWrite,  // the next write fails
  FromHeader,  // the commit's header write fails, and every write after it
  FirstRead,   // the next read fails
};

class FileStates : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // The file with its stream "a" committed as "one".
  void Fresh() {
    m_faults.Heal();
    m_mem.Remove(kPath);
    auto cf = Open(kDirect | STGM_CREATE, true);
    ASSERT_NE(cf, nullptr);
    ASSERT_EQ(cf->CreateElement(0, u"a", kTypeStream, false, &m_sid), S_OK);
    ASSERT_EQ(Write(*cf, "one"), S_OK);
    ASSERT_EQ(cf->Commit(), S_OK);
    cf->Close();
  }

  std::shared_ptr<CompoundFile> Open(uint32_t mode, bool create = false) {
    CompoundFile::OpenArgs args;
    args.vfs = &m_faults;
    args.path = kPath;
    args.mode = mode;
    args.create = create;
    std::shared_ptr<CompoundFile> cf;
    m_openResult = CompoundFile::Open(args, &cf);
    return cf;
  }
  HRESULT Write(CompoundFile& cf, const std::string& text) {
    const uint32_t sid = cf.Find(0, u"a");
    if (sid == kNoStream) return STG_E_FILENOTFOUND;
    HRESULT hr = cf.WriteAt(sid, 0, text.data(), static_cast<uint32_t>(text.size()));
    if (SUCCEEDED(hr)) hr = cf.SetStreamSize(sid, text.size());
    return hr;
  }
  // The stream's bytes, read through a handle of their own ("!" when it fails).
  std::string Stored() {
    m_faults.Heal();
    auto cf = Open(STGM_READ | STGM_SHARE_DENY_WRITE);
    if (!cf) return "!open";
    const uint32_t sid = cf->Find(0, u"a");
    if (sid == kNoStream) return "!missing";
    char buf[16] = {};
    uint32_t got = 0;
    if (FAILED(cf->ReadAt(sid, 0, buf, sizeof buf, &got))) return "!read";
    cf->Close();
    return std::string(buf, got);
  }
  void Arm(Fault f, uint64_t headerWrite) {
    switch (f) {
      case Fault::None: break;
      case Fault::FirstWrite: m_faults.FailNth(fs::FaultOp::Write, 1); break;
      case Fault::FromHeader: m_faults.FailFrom(fs::FaultOp::Write, headerWrite); break;
      case Fault::FirstRead: m_faults.FailNth(fs::FaultOp::Read, 1); break;
    }
  }

  fs::MemVfs m_mem;
  fs::FaultVfs m_faults{m_mem};
  HRESULT m_openResult = S_OK;
  uint32_t m_sid = 0;
};

// How a test reaches the state a transition starts from.
enum class From { Clean, Dirty, CommitFailed };

struct Transition {
  const char* name;
  From from;
  uint32_t mode;
  Fault fault;
  // The step under test; its result is checked against ok.
  std::function<HRESULT(CompoundFile&)> step;
  bool ok;
  FileState to;
  Holds holds;
};

HRESULT Commit(CompoundFile& cf) { return cf.Commit(); }
HRESULT Revert(CompoundFile& cf) { return cf.Revert(); }
HRESULT Close(CompoundFile& cf) {
  cf.Close();
  return S_OK;
}

TEST_F(FileStates, EveryTransitionOfTheStateTableWithAndWithoutAFailingFile) {
  auto change = [this](CompoundFile& cf) { return Write(cf, "two"); };
  const Transition kTable[] = {
      {"Clean to Dirty", From::Clean, kDirect, Fault::None, change, true, FileState::Dirty,
       Holds::Two},
      {"Clean to Dirty, the write failing", From::Clean, kTransacted, Fault::FirstWrite, change,
       false, FileState::Dirty, Holds::One},
      {"Dirty to Clean by Commit", From::Dirty, kTransacted, Fault::None, Commit, true,
       FileState::Clean, Holds::Two},
      {"Dirty to CommitFailed", From::Dirty, kDirect, Fault::FirstWrite, Commit, false,
       FileState::CommitFailed, Holds::One},
      {"Dirty to Unsure", From::Dirty, kDirect, Fault::FromHeader, Commit, false, FileState::Unsure,
       Holds::Either},
      {"Dirty to Clean by Revert", From::Dirty, kDirect, Fault::None, Revert, true,
       FileState::Clean, Holds::One},
      {"Dirty to Closed, Revert failing to read the file again", From::Dirty, kDirect,
       Fault::FirstRead, Revert, false, FileState::Closed, Holds::One},
      {"CommitFailed to Clean by a second Commit", From::CommitFailed, kDirect, Fault::None, Commit,
       true, FileState::Clean, Holds::Two},
      {"CommitFailed stays, the second Commit failing", From::CommitFailed, kDirect,
       Fault::FirstWrite, Commit, false, FileState::CommitFailed, Holds::One},
      {"CommitFailed to Unsure", From::CommitFailed, kDirect, Fault::FromHeader, Commit, false,
       FileState::Unsure, Holds::Either},
      {"CommitFailed to Clean by Revert", From::CommitFailed, kDirect, Fault::None, Revert, true,
       FileState::Clean, Holds::One},
      {"CommitFailed stays on a change", From::CommitFailed, kDirect, Fault::None, change, true,
       FileState::CommitFailed, Holds::One},
      {"Dirty to Closed, direct: the last release commits", From::Dirty, kDirect, Fault::None,
       Close, true, FileState::Closed, Holds::Two},
      {"Dirty to Closed, direct, that commit failing", From::Dirty, kDirect, Fault::FirstWrite,
       Close, true, FileState::Closed, Holds::One},
      {"Dirty to Closed, transacted: discarded", From::Dirty, kTransacted, Fault::None, Close, true,
       FileState::Closed, Holds::One},
      {"Clean to Closed", From::Clean, kDirect, Fault::None, Close, true, FileState::Closed,
       Holds::One},
      {"CommitFailed to Closed: the changes go", From::CommitFailed, kDirect, Fault::None, Close,
       true, FileState::Closed, Holds::One},
  };
  // Where a commit from each starting state writes its header: the first write from
  // which failing every write leaves the handle unsure.
  auto reach = [&](const Transition& t) -> std::shared_ptr<CompoundFile> {
    Fresh();
    auto cf = Open(t.mode);
    if (!cf) return nullptr;
    EXPECT_EQ(cf->state(), FileState::Clean);
    if (t.from == From::Clean) return cf;
    EXPECT_EQ(Write(*cf, "two"), S_OK);
    EXPECT_EQ(cf->state(), FileState::Dirty);
    if (t.from == From::CommitFailed) {
      m_faults.FailNth(fs::FaultOp::Write, 1);
      EXPECT_NE(cf->Commit(), S_OK);
      m_faults.Heal();
      EXPECT_EQ(cf->state(), FileState::CommitFailed);
    }
    return cf;
  };
  auto headerWrite = [&](const Transition& t) -> uint64_t {
    for (uint64_t k = 1; k < 64; ++k) {
      auto cf = reach(t);
      m_faults.FailFrom(fs::FaultOp::Write, k);
      cf->Commit();
      const bool unsure = cf->state() == FileState::Unsure;
      cf->Close();
      m_faults.Heal();
      if (unsure) return k;
    }
    return 0;
  };
  for (const Transition& t : kTable) {
    SCOPED_TRACE(t.name);
    const uint64_t header = t.fault == Fault::FromHeader ? headerWrite(t) : 0;
    if (t.fault == Fault::FromHeader) {
      ASSERT_GT(header, 0u) << "no commit leaves the handle unsure";
    }
    auto cf = reach(t);
    ASSERT_NE(cf, nullptr);
    Arm(t.fault, header);
    const HRESULT hr = t.step(*cf);
    m_faults.Heal();
    EXPECT_EQ(SUCCEEDED(hr), t.ok) << std::hex << hr;
    EXPECT_EQ(FileStateName(cf->state()), std::string(FileStateName(t.to)));
    if (cf->state() == FileState::Unsure) {
      // Only reads are served: nothing more is written, neither state is chosen.
      EXPECT_FALSE(cf->writable());
      EXPECT_EQ(cf->Commit(), STG_E_WRITEFAULT);
      EXPECT_EQ(cf->Revert(), STG_E_WRITEFAULT);
    }
    if (cf->state() == FileState::Closed) {
      EXPECT_EQ(cf->Commit(), STG_E_REVERTED);
      EXPECT_EQ(cf->Revert(), STG_E_REVERTED);
    }
    cf->Close();
    EXPECT_EQ(cf->state(), FileState::Closed);
    cf.reset();
    const std::string stored = Stored();
    switch (t.holds) {
      case Holds::One: EXPECT_EQ(stored, "one"); break;
      case Holds::Two: EXPECT_EQ(stored, "two"); break;
      case Holds::Either: EXPECT_TRUE(stored == "one" || stored == "two") << stored; break;
    }
  }
}

// Opening: the handle is handed out only in its first steady state (Clean); an open
// that fails hands out nothing and leaves no lock behind.
TEST_F(FileStates, OpeningBecomesCleanOrHandsOutNothing) {
  struct Case {
    const char* name;
    bool create;
    Fault fault;
  } const kCases[] = {
      {"open", false, Fault::None},
      {"open, the header unreadable", false, Fault::FirstRead},
      {"create", true, Fault::None},
      {"create, the first commit failing", true, Fault::FirstWrite},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Arm(c.fault, 0);
    auto cf = Open(c.create ? kDirect | STGM_CREATE : kDirect, c.create);
    m_faults.Heal();
    if (c.fault == Fault::None) {
      ASSERT_NE(cf, nullptr);
      EXPECT_EQ(cf->state(), FileState::Clean);
      cf->Close();
    } else {
      EXPECT_EQ(cf, nullptr);
      EXPECT_TRUE(FAILED(m_openResult));
    }
    // Nothing is left locked: an exclusive open (or creation) succeeds now.
    auto again = Open(c.create ? kDirect | STGM_CREATE : kDirect, c.create);
    EXPECT_NE(again, nullptr) << std::hex << m_openResult;
    if (again) again->Close();
  }
}

}  // namespace
}  // namespace kovard::storage

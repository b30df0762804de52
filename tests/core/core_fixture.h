// Shared pieces of the database-core tests: a scratch directory, a look into a
// file through the storage interface, a database with its protected members open,
// and raw pending data for any stream kind.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "core/kvb_kept_stream.h"
#include "core/kvb_retry.h"
#include "core/kvb_storage.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/last_error.h"
#include "kovard/storage.h"
#include "module/last_error.h"
#include "module/progress_display.h"
#include "platform/text/codepage.h"
#include "support/scratch_dir.h"

namespace kovard {

// Writes raw bytes as pending data of a registered stream (memory buffer, or the
// pending list of a numeric data set).
struct KvbKeptStreamTestAccess {
  static void AddPending(CKVBStreamBase* stream, const std::string& bytes) {
    const bool added =
        Add<CKVBStreamVersion>(stream, bytes) || Add<CKVBStreamExp>(stream, bytes) ||
        Add<CKVBStreamRun>(stream, bytes) || Add<CKVBStreamAnalysis>(stream, bytes) ||
        Add<CKVBStreamChannel>(stream, bytes) || Add<CKVBStreamDataSet>(stream, bytes) ||
        Add<CKVBStreamExpData>(stream, bytes) || Add<CKVBStreamTaskData>(stream, bytes);
    ASSERT_TRUE(added);
  }
  template <class T>
  static bool Add(CKVBStreamBase* stream, const std::string& bytes) {
    auto* s = dynamic_cast<KvbKeptStream<T>*>(stream);
    if (!s) return false;
    if constexpr (std::is_same_v<T, CKVBStreamDataSet>) {
      if (std::vector<unsigned char>* list = s->PendingList()) {
        list->insert(list->end(), bytes.begin(), bytes.end());
        return true;
      }
    }
    COleStreamFile* file = s->m_pMemStream->GetFile();
    file->Seek(0, STREAM_SEEK_END, nullptr);
    file->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return true;
  }
  static bool HasPending(CKVBStreamBase* stream) {
    auto* keep = dynamic_cast<KvbKeep*>(stream);
    return keep && keep->HasPending();
  }
};

namespace coretest {

// The protected file primitives, for tests.
class Db : public CKVBase {
 public:
  using CKVBase::CKVBase;
  using CKVBase::Close;
  using CKVBase::CloseEx;
  using CKVBase::CreateStorages;
  using CKVBase::CreateWEx;
  using CKVBase::FlushEx;
  using CKVBase::OpenKVB_RO_StorageChannelOnly;
  using CKVBase::OpenKVB_RO_StorageRunOnly;
  using CKVBase::OpenR;
  using CKVBase::OpenREx;
  using CKVBase::OpenStorages;
  using CKVBase::OpenWEx;
};

// Every file of the databases goes through vfs while the object lives.
class ScopedStorageVfs {
 public:
  explicit ScopedStorageVfs(fs::Vfs* vfs) { SetDefaultStorageVfs(vfs); }
  ~ScopedStorageVfs() { SetDefaultStorageVfs(nullptr); }
  ScopedStorageVfs(const ScopedStorageVfs&) = delete;
  ScopedStorageVfs& operator=(const ScopedStorageVfs&) = delete;
};

// Sleeps of the retry loop are counted instead of slept.
inline std::vector<uint32_t>& Sleeps() {
  // The static of an inline function is one object for the whole program, so the hook and every
  // test file that includes this header see the same list.
  static std::vector<uint32_t> s;
  return s;
}
inline void CountSleep(uint32_t ms) { Sleeps().push_back(ms); }

class ScopedNoSleep {
 public:
  ScopedNoSleep() : m_prev(SetKVBRetrySleepHook(&CountSleep)) { Sleeps().clear(); }
  ~ScopedNoSleep() { SetKVBRetrySleepHook(m_prev); }

 private:
  KvbSleepHook m_prev;
};

// Records the calls a progress window receives.
class RecordingDisplay : public ProgressDisplay {
 public:
  void Open(const ProgressDialogTexts& t, HWND owner, int32_t mode) override {
    // Mode 2 with an owner window and a non-empty strSaving gives "open 2 owned texts"; without
    // either it gives "open 2".
    events.push_back("open " + std::to_string(mode) + (owner ? " owned" : "") +
                     (t.strSaving.empty() ? "" : " texts"));
  }
  void SetPath(const std::string& p) override { events.push_back("path " + p); }
  void SetRange(int32_t lo, int32_t hi) override {
    events.push_back("range " + std::to_string(lo) + " " + std::to_string(hi));
  }
  void SetStep(int32_t s) override { events.push_back("step " + std::to_string(s)); }
  void SetPos(int32_t pos, bool stepped) override {
    // Position 5 is logged as "stepit 5" when stepped is set and as "pos 5" otherwise, so a test
    // can tell the two ways of moving apart.
    events.push_back((stepped ? "stepit " : "pos ") + std::to_string(pos));
  }
  void Close() override { events.push_back("close"); }
  std::vector<std::string> events;
};

// A fresh scratch directory per test, removed afterwards.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = scratch::Dir();
    SetLastKVBError(0);
  }
  std::string Path(const std::string& file) const { return (m_dir / file).string(); }

  std::filesystem::path m_dir;
};

// A file that cannot be opened gives an empty string, just like an empty file.
inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names and bytes of one file's elements: "Version", "Run/", "Run/MuSi_filter", ...
// (storages end with '/').
inline std::map<std::string, std::string> Contents(const std::string& path) {
  std::map<std::string, std::string> out;
  const std::u16string wide = text::AnsiToUtf16(path);
  ComPtr<IStorage> root;
  if (FAILED(StgOpenStorage(wide.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0,
                            root.Out()))) {
    // The marker entry makes a comparison with expected contents fail visibly, where an empty map
    // could pass for a file without elements.
    out["<unreadable>"] = "";
    return out;
  }
  // A lambda cannot name itself, so it receives itself as the first argument. The return type is
  // spelled out because the recursive call comes before it could be deduced.
  auto walk = [&](auto& self, IStorage* storage, const std::string& prefix) -> void {
    std::vector<STATSTG> elements;
    storage->EnumElements(&elements);
    for (const STATSTG& e : elements) {
      const std::string name = prefix + text::Utf16ToAnsi(e.name);
      if (e.type == STGTY_STORAGE) {
        // Recorded before the storage is opened, so it is listed even when it is empty or cannot
        // be opened.
        out[name + "/"] = "";
        ComPtr<IStorage> sub;
        if (SUCCEEDED(storage->OpenStorage(e.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE,
                                           sub.Out()))) {
          self(self, sub.get(), name + "/");
        }
      } else {
        ComPtr<IStream> stream;
        std::string bytes;
        if (SUCCEEDED(storage->OpenStream(e.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE,
                                          stream.Out()))) {
          bytes.resize(static_cast<size_t>(e.size));
          uint32_t got = 0;
          stream->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), &got);
          // The buffer was sized from the directory entry; cutting it to the count actually read
          // keeps padding zeros out of comparisons after a short read.
          bytes.resize(got);
        }
        // A stream that fails to open is still listed, with empty bytes.
        out[name] = bytes;
      }
    }
  };
  walk(walk, root.get(), "");
  return out;
}

// A compound file holding "Version" with the given bytes and the named sub-storages.
inline void MakeFile(const std::string& path, const std::string& version,
                     const std::vector<std::string>& storages) {
  const std::u16string w = text::AnsiToUtf16(path);
  ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfile(w.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0,
                             root.Out()),
            S_OK);
  ComPtr<IStream> s;
  ASSERT_EQ(
      root->CreateStream(u"Version", STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, s.Out()),
      S_OK);
  uint32_t written = 0;
  s->Write(version.data(), static_cast<uint32_t>(version.size()), &written);
  s.Reset();
  for (const std::string& name : storages) {
    ComPtr<IStorage> sub;
    const std::u16string wn = text::AnsiToUtf16(name);
    ASSERT_EQ(root->CreateStorage(wn.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                                  sub.Out()),
              S_OK);
  }
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
}

// The elements of a new database: seven empty sub-storages and "Version" holding one
// record of version 4 (version and defragmentation counter).
inline std::map<std::string, std::string> NewDatabaseContents() {
  return {{"Analysis/", ""}, {"Channel/", ""},
          {"DataSet/", ""},  {"Exp/", ""},
          {"ExpData/", ""},  {"Run/", ""},
          {"TaskData/", ""}, {"Version", std::string("\x04\x00\x00\x00\x00", 5)}};
}

// Zeros the times in run records (the second a simulation was added), which differ
// from one recording to the next. Run records: run number, analysis table, time,
// experiment-data table, identifier (strings with a one-byte length).
inline void ZeroRunTimes(std::string* table) {
  std::string& t = *table;
  size_t at = 0;
  // Steps over the string at the position; false unless fixed more bytes follow.
  auto skip = [&](size_t fixed) {
    if (at >= t.size()) return false;
    at += 1 + static_cast<uint8_t>(t[at]);
    return at + fixed <= t.size();
  };
  while (at + 4 <= t.size()) {
    at += 4;                    // run number
    if (!skip(4)) return;       // analysis table
    t.replace(at, 4, 4, '\0');  // time
    at += 4;
    if (!skip(4)) return;  // experiment-data table
    at += 4;               // identifier
  }
}

}  // namespace coretest
}  // namespace kovard

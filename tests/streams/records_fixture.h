// Shared pieces of the channel and sample table tests: a scratch directory with
// database files, hand-encoded table bytes, and tables read and written through the
// storage interface (not through the record classes).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kovard/entry.h"
#include "kovard/kvbase.h"
#include "kovard/last_error.h"
#include "kovard/storage.h"
#include "module/last_error.h"
#include "platform/text/codepage.h"
#include "support/scratch_dir.h"

namespace kovard::recordtest {

// Little-endian bytes built field by field.
class Bytes {
 public:
  Bytes& I32(int32_t v) {
    for (int i = 0; i < 4; ++i) m_s += static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
    return *this;
  }
  Bytes& F64(double v) {
    uint64_t u = 0;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) m_s += static_cast<char>(u >> (8 * i));
    return *this;
  }
  Bytes& U8(uint8_t v) {
    m_s += static_cast<char>(v);
    return *this;
  }
  // A string of fewer than 255 bytes: one length byte, then the text.
  Bytes& Str(const std::string& s) {
    m_s += static_cast<char>(s.size());
    m_s += s;
    return *this;
  }
  Bytes& Raw(const std::string& s) {
    m_s += s;
    return *this;
  }
  const std::string& str() const { return m_s; }
  operator std::string() const { return m_s; }

 private:
  std::string m_s;
};

// "02 55 31" -> the three bytes.
inline std::string Hex(const char* text) {
  std::string out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out += static_cast<char>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16));
    p += 2;
  }
  return out;
}

// A fresh scratch directory per test, removed afterwards.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = scratch::Dir();
    SetLastKVBError(0);
  }

  std::string Path(const std::string& file) const { return (m_dir / file).string(); }

  // A new database file of the given version (its version record rewritten).
  std::string NewFile(const std::string& file, int32_t version = 4) {
    const std::string path = Path(file);
    CKVBase* db = CreateVorandelDataBase(path.c_str());
    EXPECT_NE(db, nullptr);
    CloseVorandelDataBase(db);
    if (version != 4) Put(path, "", "Version", Bytes().I32(version).U8(0));
    return path;
  }

  // Replaces the table name in the sub-storage storage ("" for the root).
  static void Put(const std::string& path, const std::string& storage, const std::string& name,
                  const std::string& bytes) {
    ComPtr<IStorage> root, sub;
    ASSERT_TRUE(
        SUCCEEDED(StgOpenStorage(text::AnsiToUtf16(path).c_str(), nullptr,
                                 STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.Out())));
    IStorage* target = root.get();
    if (!storage.empty()) {
      ASSERT_TRUE(SUCCEEDED(root->OpenStorage(text::AnsiToUtf16(storage).c_str(),
                                              STGM_READWRITE | STGM_SHARE_EXCLUSIVE, sub.Out())));
      target = sub.get();
    }
    ComPtr<IStream> stream;
    ASSERT_TRUE(SUCCEEDED(target->CreateStream(text::AnsiToUtf16(name).c_str(),
                                               STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                               stream.Out())));
    uint32_t written = 0;
    ASSERT_TRUE(
        SUCCEEDED(stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written)));
    ASSERT_EQ(written, bytes.size());
    stream.Reset();
    if (sub) {
      ASSERT_TRUE(SUCCEEDED(sub->Commit(0)));
    }
    ASSERT_TRUE(SUCCEEDED(root->Commit(0)));
  }

  // The bytes of a table; "<missing>" when it does not exist.
  static std::string Get(const std::string& path, const std::string& storage,
                         const std::string& name) {
    ComPtr<IStorage> root, sub;
    if (FAILED(StgOpenStorage(text::AnsiToUtf16(path).c_str(), nullptr,
                              STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Out())) ||
        FAILED(root->OpenStorage(text::AnsiToUtf16(storage).c_str(),
                                 STGM_READ | STGM_SHARE_EXCLUSIVE, sub.Out()))) {
      return "<unreadable>";
    }
    ComPtr<IStream> stream;
    if (FAILED(sub->OpenStream(text::AnsiToUtf16(name).c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE,
                               stream.Out()))) {
      return "<missing>";
    }
    STATSTG st;
    stream->Stat(&st, STATFLAG_NONAME);
    std::string out(static_cast<size_t>(st.size), '\0');
    uint32_t got = 0;
    stream->Read(out.data(), static_cast<uint32_t>(out.size()), &got);
    out.resize(got);
    return out;
  }

  std::filesystem::path m_dir;
};

}  // namespace kovard::recordtest

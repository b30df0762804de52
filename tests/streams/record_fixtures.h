// Shared pieces of the record table tests: record bytes built by hand, database
// files written through the storage API (not through the record classes), and
// streams attached to a storage of the test's own for in-place rewriting.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kovard/entry.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/storage.h"

namespace kovard::records {

// Little-endian record fields, appended one after the other.
class Rec {
 public:
  Rec& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) m_bytes += static_cast<char>((v >> (8 * i)) & 0xFFu);
    return *this;
  }
  Rec& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  Rec& F64(double v) {
    const auto u = std::bit_cast<uint64_t>(v);
    U32(static_cast<uint32_t>(u));
    return U32(static_cast<uint32_t>(u >> 32));
  }
  // Strings shorter than 255 bytes: a one-byte length, then the text.
  Rec& Str(std::string_view s) {
    m_bytes += static_cast<char>(s.size());
    m_bytes += s;
    return *this;
  }
  Rec& Raw(std::string_view s) {
    m_bytes += s;
    return *this;
  }
  operator std::string() const { return m_bytes; }
  const std::string& str() const { return m_bytes; }

 private:
  std::string m_bytes;
};

// "04 54 72" -> the bytes 0x04 0x54 0x72.
inline std::string FromHex(std::string_view hex) {
  std::string out;
  int nibbles = 0;
  unsigned value = 0;
  for (char c : hex) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else continue;
    value = value * 16 + d;
    if (++nibbles == 2) {
      out += static_cast<char>(value);
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

inline std::u16string Wide(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// The version record of a file: the version alone (older writers) or, from version
// 4 on, followed by the defragmentation counter.
inline std::string VersionRecord(int32_t version) {
  Rec r;
  r.I32(version);
  if (version >= 4) r.Raw(std::string(1, '\0'));
  return r;
}

// A scratch folder per test, removed afterwards.
class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("KOVARD_TEST_TMP");
    m_dir = std::filesystem::path(tmp ? tmp : std::filesystem::temp_directory_path().string()) /
            ("records-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  // A database file of the given version holding one table: the seven sub-storages,
  // the version record and bytes as the stream table of storage.
  static void MakeFile(const std::string& path, int32_t version, const char* storage,
                       const char* table, const std::string& bytes) {
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(Wide(path).c_str(),
                               STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, root.Out()),
              S_OK);
    for (const char* n : {"Exp", "Run", "Analysis", "Channel", "DataSet", "ExpData", "TaskData"}) {
      ComPtr<IStorage> sub;
      ASSERT_EQ(root->CreateStorage(Wide(n).c_str(),
                                    STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, sub.Out()),
                S_OK);
      if (std::string_view(n) == storage) {
        WriteStream(sub.get(), table, bytes);
        ASSERT_EQ(sub->Commit(STGC_DEFAULT), S_OK);
      }
    }
    WriteStream(root.get(), "Version", VersionRecord(version));
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }

  // The bytes of a table in a file; "?" when it is missing.
  static std::string TableBytes(const std::string& path, const char* storage, const char* table) {
    ComPtr<IStorage> root;
    if (FAILED(StgOpenStorage(Wide(path).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE,
                              nullptr, 0, root.Out()))) {
      return "?";
    }
    ComPtr<IStorage> sub;
    if (FAILED(root->OpenStorage(Wide(storage).c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE,
                                 sub.Out()))) {
      return "?";
    }
    ComPtr<IStream> s;
    if (FAILED(sub->OpenStream(Wide(table).c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out()))) {
      return "?";
    }
    std::string out;
    char buf[4096];
    uint32_t got = 0;
    while (SUCCEEDED(s->Read(buf, sizeof buf, &got)) && got > 0) out.append(buf, got);
    return out;
  }

  std::filesystem::path m_dir;

 private:
  static void WriteStream(IStorage* st, const char* name, const std::string& bytes) {
    ComPtr<IStream> s;
    ASSERT_EQ(st->CreateStream(Wide(name).c_str(),
                               STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, s.Out()),
              S_OK);
    ASSERT_EQ(s->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr), S_OK);
  }
};

// Every record that Load returns, each described by describe(stream).
template <class T, class Describe>
std::vector<std::string> LoadAll(T& stream, Describe describe) {
  std::vector<std::string> out;
  while (stream.Load()) out.push_back(describe(stream));
  return out;
}

// A record stream whose file stream is opened (read-write, at 0) on a storage that
// the test holds, as maintenance opens it on the database file.
template <class T>
class Attached : public T {
 public:
  using T::T;
  int Attach(IStorage* storage) {
    if (!this->m_pStreamFile) this->m_pStreamFile = new CStreamFile();
    return this->m_pStreamFile->Open(storage, this->GetStreamName().c_str(), 0);
  }
  int AttachNew(IStorage* storage) {
    if (!this->m_pStreamFile) this->m_pStreamFile = new CStreamFile();
    return this->m_pStreamFile->Create(storage, this->GetStreamName().c_str());
  }
};

// The in-place rewriting of maintenance, on a stream in Delete mode: every record is
// loaded (deleted ones too) and those for which drop(stream) holds are rewritten
// with ID 0 at their place. Returns the IDs loaded.
template <class T, class Drop>
std::vector<int32_t> DeleteInPlace(T& stream, Drop drop) {
  std::vector<int32_t> ids;
  int32_t p = 0;
  while (stream.Load()) {
    ids.push_back(stream.GetID());
    if (drop(stream)) {
      stream.SetID(0);
      stream.SetPos(p);
      EXPECT_EQ(stream.StoreDirect(), 1);
    }
    p = stream.GetPos();
  }
  return ids;
}

}  // namespace kovard::records

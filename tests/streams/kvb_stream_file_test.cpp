// Record streams on real database files: buffered reading, its codes, and flushing
// through the database object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "module/last_error.h"
#include "support/scratch_dir.h"

namespace kovard {
namespace {

namespace fsys = std::filesystem;

class StreamFileTest : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = kovard::scratch::Dir(); }

  std::string Path(const char* name) const { return (m_dir / name).string(); }

  // A file with the seven sub-storages and, when versionBytes is given, a "Version"
  // stream holding them.
  static void MakeFile(const std::string& path, const std::string* versionBytes) {
    std::u16string wpath(path.begin(), path.end());
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(wpath.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                               0, root.Out()),
              S_OK);
    for (const char16_t* n :
         {u"Exp", u"Run", u"Analysis", u"Channel", u"DataSet", u"ExpData", u"TaskData"}) {
      ComPtr<IStorage> sub;
      ASSERT_EQ(
          root->CreateStorage(n, STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, sub.Out()),
          S_OK);
    }
    if (versionBytes) {
      ComPtr<IStream> s;
      ASSERT_EQ(root->CreateStream(u"Version", STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                                   s.Out()),
                S_OK);
      ASSERT_EQ(
          s->Write(versionBytes->data(), static_cast<uint32_t>(versionBytes->size()), nullptr),
          S_OK);
    }
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }

  // Reads the stored bytes through the storage layer, without the record classes, so that a wrong
  // record cannot be hidden by the code that wrote it. The result is empty if the file does not
  // open and "?" if the stream is missing. At most 4096 bytes are returned.
  static std::string VersionBytes(const std::string& path) {
    std::u16string wpath(path.begin(), path.end());
    ComPtr<IStorage> root;
    EXPECT_EQ(StgOpenStorage(wpath.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0,
                             root.Out()),
              S_OK);
    if (!root) return {};
    ComPtr<IStream> s;
    if (FAILED(root->OpenStream(u"Version", STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out()))) return "?";
    std::string out(4096, '\0');
    uint32_t got = 0;
    s->Read(out.data(), static_cast<uint32_t>(out.size()), &got);
    out.resize(got);
    return out;
  }

  fsys::path m_dir;
};

// Version 4 as a little-endian int32, then a counter byte of 0. The length is given because the
// text holds zero bytes, at which a plain C string would end.
const std::string kV4("\x04\x00\x00\x00\x00", 5);

TEST_F(StreamFileTest, NewDatabaseHoldsOneVersionRecordAndReadsItBack) {
  const std::string path = Path("new.kvb");
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  // The database is closed before VersionBytes opens the same file by itself.
  ASSERT_EQ(CloseVorandelDataBase(db), 1);
  EXPECT_EQ(VersionBytes(path), kV4);

  // Appending through a writing database: the buffer reaches the table at the flush.
  db = OpenVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  CKVBStreamVersion* v = db->OpenStreamVersion("", 0);
  ASSERT_NE(v, nullptr);
  v->Set(4, 7);
  ASSERT_EQ(v->Store(), 1);
  ASSERT_EQ(db->Flush(1), 1);
  EXPECT_EQ(v->IsBufEmpty(), 1);
  ASSERT_EQ(CloseVorandelDataBase(db), 1);
  // Exactly two records: the new one follows the first, and closing after the flush must not write
  // it a second time.
  EXPECT_EQ(VersionBytes(path), kV4 + std::string("\x04\x00\x00\x00\x07", 5));

  db = OpenVorandelDataBaseRO(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->GetVersion(), 4);
  CloseVorandelDataBase(db);
}

// The first Load copies the table into the buffer and closes the file. Once the buffer is given
// up, the next Load has to fetch the table again and go on at byte 5, after the record already
// delivered. Starting over at byte 0 would give version 4 instead of 5.
TEST_F(StreamFileTest, BufferedReadingResumesAfterTheBufferWasGivenUp) {
  const std::string path = Path("three.kvb");
  const std::string table = std::string("\x04\x00\x00\x00\x01", 5) +
                            std::string("\x05\x00\x00\x00\x02", 5) +
                            std::string("\x06\x00\x00\x00\x03", 5);
  MakeFile(path, &table);
  CKVBase db(path.c_str(), KVB_MODE_DB_READ);
  CKVBStreamVersion v(&db, "Version", KVB_STREAM_READ);
  ASSERT_EQ(v.Init(), 1);
  v.SeekToBegin();
  ASSERT_EQ(v.Load(), 1);
  EXPECT_EQ(v.GetVersion(), 4);
  EXPECT_EQ(db.GetRootStorage(), nullptr);  // the file is closed again after the copy
  v.EmptyReadBufferTemporary();
  EXPECT_EQ(v.IsBufEmpty(), 1);
  ASSERT_EQ(v.Load(), 1);
  EXPECT_EQ(v.GetVersion(), 5);
  ASSERT_EQ(v.Load(), 1);
  EXPECT_EQ(v.GetDefragCnt(), 3);
  SetLastKVBError(0);
  // The end of a sound table returns 0 like a failure does, and only the unchanged error code
  // tells the two apart.
  EXPECT_EQ(v.Load(), 0);
  EXPECT_EQ(GetLastKVBError(), 0u);
}

TEST_F(StreamFileTest, BufferedReadingCodes) {
  const std::string empty;
  MakeFile(Path("empty.kvb"), &empty);
  MakeFile(Path("none.kvb"), nullptr);
  const struct {
    std::string file;
    // Code 5 stands for a file that is not there, 8 for a file without the stream and 6 for a
    // stream without bytes.
    uint32_t code;
  } cases[] = {{"missing.kvb", 5}, {"none.kvb", 8}, {"empty.kvb", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Path(c.file.c_str());
    CKVBase db(path.c_str(), KVB_MODE_DB_READ);
    CKVBStreamVersion v(&db, "Version", KVB_STREAM_READ);
    ASSERT_EQ(v.Init(), 1);
    SetLastKVBError(0);
    EXPECT_EQ(v.Load(), 0);
    EXPECT_EQ(GetLastKVBError(), c.code);
    // A failed Load must not keep the file open either.
    EXPECT_EQ(db.GetRootStorage(), nullptr);
    // Depending on how far Load came, there may be no stream object at all or a closed one; both
    // are accepted.
    EXPECT_EQ(v.GetStream() == nullptr || !v.GetStream()->IsOpen(), true);
  }
}

}  // namespace
}  // namespace kovard

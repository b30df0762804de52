// Load by the database's mode bits, on a table attached by hand.
#include <gtest/gtest.h>

#include <string>

#include "kovard/kvb_stream_base.h"
#include "kovard/kvbase.h"
#include "kovard/last_error.h"
#include "module/last_error.h"
#include "streams/record_codec.h"
#include "streams/stream_fakes.h"

namespace kovard {
namespace {

// Records of an ID (int32) and a tag (byte); code 99 when one is truncated.
class TagStream : public CKVBStreamBase {
 public:
  explicit TagStream(CKVBase* db) : CKVBStreamBase(db, "T", KVB_STREAM_READ) {}
  int CreateStream() override { return 0; }
  int OpenStream() override { return 0; }
  int Store() override { return 0; }
  int iLoad(CStreamBase* s) override {
    if (!s || !s->IsOpen() || s->GetPos() >= s->GetSize()) {
      ReInitValues();
      return 0;
    }
    RecordReader r(s->GetFile());
    int32_t id = 0;
    uint8_t tag = 0;
    if (!r.Int32(id) || !r.Byte(tag)) {
      SetLastKVBError(99);
      ReInitValues();
      return 0;
    }
    m_lID = id;
    m_tag = static_cast<char>(tag);
    return 1;
  }
  int ReInitValues() override {
    m_tag = 0;
    return CKVBStreamBase::ReInitValues();
  }
  int Attach(IStorage* st) {
    if (!m_pStreamFile) m_pStreamFile = new CStreamFile();
    return m_pStreamFile->OpenReadOnly(st, "T", 1);
  }
  // Every tag that Load returns.
  std::string LoadAll() {
    std::string tags;
    while (Load()) tags += m_tag;
    return tags;
  }
  char m_tag = 0;
};

// Builds the five bytes that iLoad reads, the ID with its low byte first: Rec(5, 'd') gives 05 00
// 00 00 and then 'd'.
std::string Rec(int32_t id, char tag) {
  std::string r(5, '\0');
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(static_cast<uint32_t>(id) >> (8 * i));
  r[4] = tag;
  return r;
}

// An ID of 0 marks a deleted record. Reading mode passes over b, c and e, even two in a row or one
// at the end, while maintenance mode returns all five.
TEST(StreamLoad, DirectReadingSkipsDeletedRecordsAndDeleteModeDoesNot) {
  const std::string table = Rec(1, 'a') + Rec(0, 'b') + Rec(0, 'c') + Rec(5, 'd') + Rec(0, 'e');
  const struct {
    eKVBModeType mode;
    std::string tags;
  } cases[] = {{KVB_MODE_READ, "ad"}, {KVB_MODE_DB_MAINTENANCE, "abcde"}};
  for (const auto& c : cases) {
    fakes::FakeStorage st;
    st.Put(u"T", table);
    CKVBase db("unused.kvb", c.mode);
    TagStream s(&db);
    ASSERT_EQ(s.Attach(&st), 1);
    EXPECT_EQ(s.Load(), 0);  // opened at the end of the table
    s.SetPos(0);
    EXPECT_EQ(s.LoadAll(), c.tags);
    EXPECT_EQ(s.GetID(), 0);  // the end empties the current record
  }
}

TEST(StreamLoad, TruncatedLastRecordEndsWithTheLoadCode) {
  fakes::FakeStorage st;
  // Two whole records and then 2 of the 5 bytes of a third.
  st.Put(u"T", Rec(1, 'a') + Rec(2, 'b') + std::string("\x03\x00", 2));
  CKVBase db("unused.kvb", KVB_MODE_READ);
  TagStream s(&db);
  ASSERT_EQ(s.Attach(&st), 1);
  s.SetPos(0);
  SetLastKVBError(0);
  EXPECT_EQ(s.LoadAll(), "ab");
  EXPECT_EQ(GetLastKVBError(), 99u);
  EXPECT_EQ(s.GetID(), 0);
}

TEST(StreamLoad, OtherModesLoadNothing) {
  // Neither a database opened for writing only nor a stream without a database gives Load anything
  // to read.
  CKVBase db("unused.kvb", KVB_MODE_DB_WRITE);
  TagStream s(&db);
  ASSERT_EQ(s.Init(), 1);
  EXPECT_EQ(s.Load(), 0);
  TagStream orphan(nullptr);
  EXPECT_EQ(orphan.Load(), 0);
}

}  // namespace
}  // namespace kovard

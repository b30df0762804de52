// Buffer, flush and fill paths of the record stream, on a storage kept in memory.
#include <gtest/gtest.h>

#include <string>

#include "kovard/kvb_streams.h"
#include "kovard/last_error.h"
#include "module/last_error.h"
#include "streams/stream_fakes.h"

namespace kovard {
namespace {

// A version stream whose table the test attaches by hand.
class Probe : public CKVBStreamVersion {
 public:
  Probe() : CKVBStreamVersion(nullptr, "Version", KVB_STREAM_WRITE_APPEND) {}
  int Attach(IStorage* st, bool create) {
    if (!m_pStreamFile) m_pStreamFile = new CStreamFile();
    return create ? m_pStreamFile->Create(st, "Version") : m_pStreamFile->Open(st, "Version", 1);
  }
  CStreamMemory* Buffer() { return m_pMemStream; }
  std::string BufferBytes() {
    std::string out(m_pMemStream->GetSize(), '\0');
    const uint64_t pos = m_pMemStream->GetPos();
    m_pMemStream->SeekToBegin();
    m_pMemStream->GetFile()->Read(out.data(), static_cast<uint32_t>(out.size()), nullptr);
    m_pMemStream->GetFile()->Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET, nullptr);
    return out;
  }
  void PutInBuffer(const std::string& bytes) {
    m_pMemStream->SeekToEnd();
    m_pMemStream->GetFile()->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    m_pMemStream->SeekToBegin();
  }
};

const std::string kRecord4("\x04\x00\x00\x00\x00", 5);

TEST(VersionRecord, StoredBytes) {
  Probe p;
  EXPECT_EQ(p.Store(), 0);  // no buffer yet: nothing, no code
  ASSERT_EQ(p.Init(), 1);
  ASSERT_EQ(p.Store(), 1);
  p.Set(3, 0x107);  // the counter keeps its low 8 bits
  ASSERT_EQ(p.Store(4), 1);
  EXPECT_EQ(p.BufferBytes(), kRecord4 + std::string("\x04\x00\x00\x00\x07", 5));
  EXPECT_EQ(p.GetDefragCnt(), 7);
}

TEST(VersionRecord, StoreDirectRewritesInPlace) {
  fakes::FakeStorage st;
  st.Put(u"Version", kRecord4);
  Probe p;
  EXPECT_EQ(p.StoreDirect(), 0);
  ASSERT_EQ(p.Attach(&st, false), 1);
  p.SetPos(0);
  p.Set(4, 9);
  ASSERT_EQ(p.StoreDirect(), 1);
  EXPECT_EQ(p.GetPos(), 5);
  EXPECT_EQ(st.Bytes(u"Version"), std::string("\x04\x00\x00\x00\x09", 5));
}

TEST(VersionRecord, Reading) {
  Probe p;
  ASSERT_EQ(p.Init(), 1);
  // A 5-byte record, then an older 4-byte one at the end of the table.
  p.PutInBuffer(
      std::string("\x03\x00\x00\x00\x02"
                  "\x04\x00\x00\x00",
                  9));
  ASSERT_EQ(p.iLoad(p.Buffer()), 1);
  EXPECT_EQ(p.GetVersion(), 3);
  EXPECT_EQ(p.GetDefragCnt(), 2);
  ASSERT_EQ(p.iLoad(p.Buffer()), 1);
  EXPECT_EQ(p.GetVersion(), 4);
  EXPECT_EQ(p.GetDefragCnt(), 2);  // no counter: the old one stays
  ASSERT_EQ(p.Init(), 1);
  p.PutInBuffer(std::string("\x05\x00", 2));  // truncated
  SetLastKVBError(0);
  EXPECT_EQ(p.iLoad(p.Buffer()), 0);
  EXPECT_EQ(GetLastKVBError(), 1u);
  EXPECT_EQ(p.GetVersion(), 4);
  EXPECT_EQ(p.GetID(), 1);  // a truncated version record does not reset
  // End of table: empty record, no code.
  SetLastKVBError(0);
  p.Buffer()->SeekToEnd();
  EXPECT_EQ(p.iLoad(p.Buffer()), 0);
  EXPECT_EQ(GetLastKVBError(), 0u);
  EXPECT_EQ(p.GetID(), 0);
  EXPECT_EQ(p.GetVersion(), 4);
  EXPECT_EQ(p.iLoad(nullptr), 0);
}

TEST(StreamFlush, AppendsTheBufferAndEmptiesIt) {
  fakes::FakeStorage st;
  st.Put(u"Version", "old");
  Probe p;
  SetLastKVBError(0);
  EXPECT_EQ(p.Flush(), 1);  // no buffer, no file stream
  EXPECT_EQ(GetLastKVBError(), 1001u);
  ASSERT_EQ(p.Init(), 1);
  ASSERT_EQ(p.Attach(&st, false), 1);
  EXPECT_EQ(p.Flush(), 0);  // empty buffer: the table stays open and unchanged
  ASSERT_NE(p.GetStream(), nullptr);
  EXPECT_TRUE(p.GetStream()->IsOpen());
  ASSERT_EQ(p.Store(), 1);
  EXPECT_EQ(p.Flush(), 0);
  EXPECT_FALSE(p.GetStream()->IsOpen());
  EXPECT_EQ(p.IsBufEmpty(), 1);
  EXPECT_EQ(st.Bytes(u"Version"), "old" + kRecord4);
}

TEST(StreamFlush, FailedWriteRestoresLengthAndKeepsTheBuffer) {
  for (HRESULT failure : {STG_E_MEDIUMFULL, STG_E_WRITEFAULT}) {
    fakes::FakeStorage st;
    st.nextLimit = 7;
    st.Put(u"Version", "old");
    Probe p;
    ASSERT_EQ(p.Init(), 1);
    st.lastLimited->failure = failure;
    ASSERT_EQ(p.Attach(&st, false), 1);
    ASSERT_EQ(p.Store(), 1);
    SetLastKVBError(0);
    EXPECT_EQ(p.Flush(), failure);
    EXPECT_EQ(GetLastKVBError(), 1101u);
    EXPECT_EQ(st.Bytes(u"Version"), "old");
    EXPECT_EQ(p.BufferBytes(), kRecord4);
    // With room again the same record is appended once.
    st.lastLimited->m_limit = 100;
    ASSERT_EQ(p.Attach(&st, false), 1);
    EXPECT_EQ(p.Flush(), 0);
    EXPECT_EQ(st.Bytes(u"Version"), "old" + kRecord4);
  }
}

TEST(StreamFill, WholeTableAndChunks) {
  fakes::FakeStorage st;
  Probe p;
  ASSERT_EQ(p.Init(), 1);
  ASSERT_EQ(p.Attach(&st, true), 1);
  EXPECT_EQ(p.Fill(), 0);  // empty table
  std::string table(61441, '\0');
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<char>(i % 251);
  st.Put(u"Version", table);
  ASSERT_EQ(p.Attach(&st, false), 1);
  ASSERT_EQ(p.Fill(), 1);
  EXPECT_FALSE(p.GetStream()->IsOpen());
  EXPECT_EQ(p.Buffer()->GetPos(), 0u);
  EXPECT_EQ(p.BufferBytes(), table);

  uint64_t pos = 0, size = 0;
  ASSERT_EQ(p.Attach(&st, false), 1);
  ASSERT_EQ(p.Fill(pos, size), 1);
  EXPECT_EQ(size, table.size());
  EXPECT_EQ(pos, 61440u);
  EXPECT_EQ(p.BufferBytes(), table.substr(0, 61440));
  ASSERT_EQ(p.Attach(&st, false), 1);
  ASSERT_EQ(p.Fill(pos, size), 1);
  EXPECT_EQ(pos, table.size());
  EXPECT_EQ(p.BufferBytes(), table.substr(61440));  // exactly the last chunk
  // A position past the end gives an empty buffer, not stale bytes.
  pos = 1u << 20;
  ASSERT_EQ(p.Attach(&st, false), 1);
  ASSERT_EQ(p.Fill(pos, size), 1);
  EXPECT_EQ(p.IsBufEmpty(), 1);
}

TEST(StreamBuffer, EmptyTemporarilyAndSeekResults) {
  Probe p;
  EXPECT_EQ(p.IsBufEmpty(), 0);   // no buffer
  p.EmptyWriteBufferTemporary();  // without a buffer: nothing
  ASSERT_EQ(p.Init(), 1);
  EXPECT_EQ(p.IsBufEmpty(), 1);
  p.PutInBuffer(kRecord4 + kRecord4);
  ASSERT_EQ(p.iLoad(p.Buffer()), 1);
  p.EmptyWriteBufferTemporary();
  EXPECT_EQ(p.IsBufEmpty(), 1);
  EXPECT_EQ(p.SeekToBegin(), 0);  // the buffer alone was positioned
  EXPECT_EQ(p.SeekToEnd(), 0);
  EXPECT_EQ(p.Empty(), 0);
  EXPECT_EQ(p.GetPos(), 0);
  fakes::FakeStorage st;
  ASSERT_EQ(p.Attach(&st, true), 1);
  EXPECT_EQ(p.SeekToBegin(), 1);
  EXPECT_EQ(p.Close(), 1);
  EXPECT_EQ(p.GetStream(), nullptr);
  EXPECT_EQ(p.IsBufEmpty(), 0);
}

// A real-valued data set whose pending list the test fills.
class DataSetProbe : public CKVBStreamDataSet {
 public:
  explicit DataSetProbe(int32_t type)
      : CKVBStreamDataSet(nullptr, "T_1", KVB_STREAM_WRITE_APPEND, type, 0) {}
  void Pend(const std::string& entry) {
    PendingList()->insert(PendingList()->end(), entry.begin(), entry.end());
  }
  int Attach(IStorage* st) {
    if (!m_pStreamFile) m_pStreamFile = new CStreamFile();
    return m_pStreamFile->Open(st, "T_1", 1);
  }
};

TEST(DataSetFlush, PendingEntriesReachTheTableInOneWrite) {
  const std::string entry("\x00\x00\x00\x00\x00\x00\xF8\x3F\x01\x00\x00\x00", 12);
  fakes::FakeStorage st;
  st.nextLimit = 20;
  st.Put(u"T_1", "");
  DataSetProbe d(1);
  d.Pend(entry);
  d.Pend(entry);
  EXPECT_TRUE(d.HasPendingSamples());
  EXPECT_EQ(d.GetPendingRealSize(), 24u);
  EXPECT_EQ(d.GetPendingRealCount(), 2u);
  ASSERT_EQ(d.Attach(&st), 1);
  SetLastKVBError(0);
  EXPECT_EQ(d.Flush(), STG_E_MEDIUMFULL);
  EXPECT_EQ(GetLastKVBError(), 1101u);
  EXPECT_EQ(st.Bytes(u"T_1"), "");  // the partly written entries are taken back
  EXPECT_EQ(d.GetPendingRealCount(), 2u);
  st.lastLimited->m_limit = 100;
  ASSERT_EQ(d.Attach(&st), 1);
  EXPECT_EQ(d.Flush(), 0);
  EXPECT_EQ(st.Bytes(u"T_1"), entry + entry);
  EXPECT_FALSE(d.HasPendingSamples());
  EXPECT_FALSE(d.GetStream()->IsOpen());
}

TEST(DataSetFlush, GivingUpPendingEntries) {
  DataSetProbe real(7);
  real.Pend("A\x03\x00\x00\x00");
  real.EmptyWriteBufferTemporary();
  EXPECT_FALSE(real.HasPendingSamples());
  DataSetProbe none(3);  // a type without entries flushes nothing
  EXPECT_EQ(none.Flush(), 0);
}

}  // namespace
}  // namespace kovard

namespace kovard {
namespace {

TEST(DataSetLayout, EntrySizeByType) {
  const struct {
    int32_t type, valSize, entry;
  } cases[] = {{0, 16, 20}, {4, 3, 7}, {8, 0, 4}, {1, 99, 12}, {2, 0, 20}, {5, 0, 8},
               {6, 0, 8},   {7, 0, 5}, {3, 0, 0}, {9, 0, 0},   {0, -5, 0}, {0, INT32_MAX, 0}};
  for (const auto& c : cases) {
    CKVBStreamDataSet d(nullptr, "T", KVB_STREAM_READ, c.type, c.valSize);
    EXPECT_EQ(d.GetSizeOfEntry(), c.entry) << c.type << "/" << c.valSize;
  }
}

}  // namespace
}  // namespace kovard

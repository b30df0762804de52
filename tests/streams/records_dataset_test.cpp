// Sample tables: stored entries of every type, the flush of a whole database that a
// long real list triggers, direct and chunked reading, and damaged tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kovard/chanvia.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "streams/records_fixture.h"
#include "streams/stream_fakes.h"

namespace kovard {
namespace {

using recordtest::Bytes;
using recordtest::Hex;

// The code Load leaves behind when a table ends in the middle of an entry.
constexpr uint32_t kLoadCode = KVBTableError(kKVBKindDataSet, kKVBStepLoad);

// The file primitives, for reading a table directly.
class DirectDb : public CKVBase {
 public:
  using CKVBase::CKVBase;
  using CKVBase::CloseEx;
  using CKVBase::OpenREx;
};

// The current entry in the layout of its table (with the index).
std::string Entry(CKVBStreamDataSet& ds) {
  Bytes b;
  // Builds the entry from the getters, so that loaded entries strung together can be compared with
  // the raw table. Types without a case of their own go by their block; without a block only the
  // index is added.
  switch (ds.GetDataType()) {
    case 1: b.F64(ds.GetRealVal()); break;
    case 2: b.F64(ds.GetRealVal()).F64(ds.GetImagVal()); break;
    case 5:
    case 6: b.I32(ds.GetIntegVal()); break;
    case 7: b.U8(static_cast<uint8_t>(ds.GetCharVal())); break;
    default:
      if (ds.GetChannelVal()) {
        b.Raw(std::string(reinterpret_cast<const char*>(ds.GetChannelVal()),
                          static_cast<size_t>(ds.GetChannelValSize())));
      }
  }
  return b.I32(ds.GetID());
}

// count entries of entrySize bytes (the last 4 the index when withIndex), each
// with bytes that differ from its neighbours'.
std::string Entries(int count, size_t entrySize, bool withIndex = true) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    std::string e(entrySize - (withIndex ? 4 : 0), '\0');
    // Value byte k of entry i is 7 * i + k, cut to a byte: with 8 value bytes, entry 1 holds 7 to
    // 14 and entry 2 holds 14 to 21. A read that slips by an entry or a few bytes therefore shows.
    for (size_t k = 0; k < e.size(); ++k) e[k] = static_cast<char>(i * 7 + static_cast<int>(k));
    out += e;
    if (withIndex) out += Bytes().I32(i).str();
  }
  return out;
}

// Written stores through the library and returns the raw table, while ReadBuffered takes a raw
// table and returns what the library loads. Each direction is thus checked against bytes built by
// hand, and a mistake made alike in writing and reading cannot cancel out.
class DataSets : public recordtest::RecordsTest {
 protected:
  // The table after fn stored samples into a new data set of a writing database.
  std::string Written(int32_t type, int32_t valSize,
                      const std::function<void(CKVBStreamDataSet&)>& fn) {
    const std::string path = NewFile("w.kvb");
    CKVBase* db = OpenVorandelDataBase(path.c_str());
    EXPECT_NE(db, nullptr);
    if (!db) return "";
    CKVBStreamDataSet* ds = db->CreateStreamDataSet("D", type, valSize);
    EXPECT_NE(ds, nullptr);
    if (ds) fn(*ds);
    // Samples stay pending until a flush, so the database is closed before the table is fetched.
    CloseVorandelDataBase(db);
    return Get(path, "DataSet", "D");
  }
  // The entries of a stored table that buffered reading returns; also the largest
  // buffer seen and the result of the last Load.
  struct Read {
    std::string entries;
    uint64_t largestBuffer = 0;
    // The last error after the loop; it stays 0 when the table ends on a whole entry.
    uint32_t code = 0;
  };
  Read ReadBuffered(const std::string& table, int32_t type, int32_t valSize, int32_t version = 4) {
    const std::string path = NewFile("r.kvb", version);
    Put(path, "DataSet", "D", table);
    CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
    CKVBStreamDataSet* ds = db->OpenStreamDataSet("D", type, valSize, 0);
    EXPECT_NE(ds, nullptr);
    Read r;
    // Cleared after opening, so that the code reported comes from Load.
    SetLastKVBError(0);
    while (ds && ds->Load()) {
      r.entries += Entry(*ds);
      // Looked at after each Load, because the buffer is filled anew for each chunk.
      r.largestBuffer = std::max(r.largestBuffer, ds->GetBufSize());
    }
    r.code = GetLastKVBError();
    CloseVorandelDataBase(db);
    return r;
  }
};

// A record of one value of each kind, with values set.
std::unique_ptr<CQXChannel> ValueRecord() {
  auto rec = std::make_unique<CQXChannel>(eQXRecord);
  for (EQXDataTypes t : {eQXReal, eQXComplex, eQXInteger, eQXChar})
    rec->AddChannel(new CQXChannel(t));
  // The first argument is the place of the field in the record: 0 real, 1 complex, 2 integer, 3
  // char. The values take 8 + 16 + 4 + 1 = 29 bytes, the value size of the record table below.
  rec->SetRealPartValueAt(0, 1.5);
  rec->SetRealPartValueAt(1, 2.0);
  rec->SetImaginaryPartValueAt(1, -1.0);
  rec->SetIntegerValueAt(2, -7);
  rec->SetCharValueAt(3, 'z');
  return rec;
}

TEST_F(DataSets, StoredEntries) {
  // The value size leaves out the four-byte index that follows each value. The first case shows
  // the layout: 1.5 as eight bytes ending in F8 3F, then index 1. Type 3 holds no samples: Store
  // reports success and the table stays empty.
  const struct Case {
    int32_t type, valSize;
    std::function<void(CKVBStreamDataSet&)> store;
    std::string table;
  } cases[] = {
      {1, 8, [](CKVBStreamDataSet& d) { d.Store(1.5, 1); },
       Hex("00 00 00 00 00 00 F8 3F 01 00 00 00")},
      // The first real sample makes room ahead in the list; the next ones go into it.
      {1, 8,
       [](CKVBStreamDataSet& d) {
         d.Store(1.5, 1);
         d.Store(-2.0, -1);
         // Set followed by Store without arguments must give the same kind of entry as a Store
         // with the value.
         d.Set(0.25, 7);
         d.Store();
       },
       Bytes().F64(1.5).I32(1).F64(-2.0).I32(-1).F64(0.25).I32(7)},
      {7, 1,
       [](CKVBStreamDataSet& d) {
         d.Set('A', 3);
         d.Store();
       },
       Hex("41 03 00 00 00")},
      {2, 16,
       [](CKVBStreamDataSet& d) {
         d.Store(1.0, -2.0, 4);
         d.Store(0.5, 0.25, 5);
       },
       Bytes().F64(1.0).F64(-2.0).I32(4).F64(0.5).F64(0.25).I32(5)},
      {6, 4,
       [](CKVBStreamDataSet& d) {
         d.Set(-5, 2);
         d.Store();
       },
       Bytes().I32(-5).I32(2)},
      {5, 4,
       [](CKVBStreamDataSet& d) {
         d.Set(3, 9);
         d.Store();
       },
       Bytes().I32(3).I32(9)},
      {0, 4,
       [](CKVBStreamDataSet& d) {
         d.Set(4, reinterpret_cast<const unsigned char*>("abcd"), 9);
         d.Store();
         // A null block leaves an entry of nothing but its index; it is not padded to the value
         // size of 4.
         d.Set(0, nullptr, 10);
         d.Store();
       },
       Bytes().Raw("abcd").I32(9).I32(10)},
      {8, 29,
       [](CKVBStreamDataSet& d) {
         // The temporary record is gone at the end of this statement, so Set must have taken over
         // its values before Store writes them.
         EXPECT_EQ(d.Set(ValueRecord().get(), 6), 1);
         d.Store();
         CQXChannel noLeaves(eQXRecord);  // no values: the block stays
         // Set reports 0 but still takes the index, so the next entry repeats the 29 bytes with
         // index 7.
         EXPECT_EQ(d.Set(&noLeaves, 7), 0);
         d.Store();
       },
       Bytes()
           .F64(1.5)
           .F64(2.0)
           .F64(-1.0)
           .I32(-7)
           .U8('z')
           .I32(6)
           .F64(1.5)
           .F64(2.0)
           .F64(-1.0)
           .I32(-7)
           .U8('z')
           .I32(7)},
      {3, 0, [](CKVBStreamDataSet& d) { EXPECT_EQ(d.Store(), 1); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Written(c.type, c.valSize, c.store), c.table);
  }
}

TEST_F(DataSets, ALongRealListFlushesTheDatabase) {
  const std::string path = NewFile("f.kvb");
  CKVBase* db = OpenVorandelDataBase(path.c_str());
  CKVBStreamDataSet* ds = db->CreateStreamDataSet("D", 1, 8);
  CKVBStreamDataSet* other = db->CreateStreamDataSet("E", 6, 4);
  ASSERT_TRUE(ds && other);
  other->Set(1, 1);
  other->Store();
  // An entry takes 12 bytes. The pending size is checked at the start of a Store, and the last of
  // these finds 8533 * 12 = 102396 bytes, which is still below the limit.
  for (int32_t i = 1; i <= 8534; ++i) ASSERT_EQ(ds->Store(0.5 * i, i), 1);
  EXPECT_EQ(ds->GetPendingRealCount(), 8534u);
  // Not even the table exists in the file while the samples are only pending.
  EXPECT_EQ(Get(path, "DataSet", "D"), "<missing>");
  ASSERT_EQ(ds->Store(-1.0, 8535), 1);  // finds 102408 pending bytes: flushes first
  EXPECT_EQ(ds->GetPendingRealCount(), 1u);
  EXPECT_EQ(Get(path, "DataSet", "D").size(), 8534u * 12u);
  EXPECT_EQ(Get(path, "DataSet", "E"), Bytes().I32(1).I32(1).str());  // the whole database
  CloseVorandelDataBase(db);
  const std::string table = Get(path, "DataSet", "D");
  ASSERT_EQ(table.size(), 8535u * 12u);
  // The sample that set off the flush is written on closing and has to land behind the 8534
  // entries already there.
  EXPECT_EQ(table.substr(8534 * 12), Bytes().F64(-1.0).I32(8535).str());
}

TEST_F(DataSets, ChunksEndOnWholeEntries) {
  // A chunk holds up to 61440 bytes. That is 5120 entries of 12 bytes, so 6000 real entries need
  // two chunks. With 26 bytes, 2363 entries make 61438, and the next one would cross the boundary.
  // An entry of 70004 bytes does not fit a chunk at all.
  const struct Case {
    const char* what;
    int32_t version, type, valSize;
    int count;
  } cases[] = {
      {"real entries fill the chunks exactly", 4, 1, 8, 6000},
      {"26-byte entries straddle the boundaries", 4, 0, 22, 5000},
      {"an entry larger than a chunk", 4, 8, 70000, 3},
      {"an older table without indices", 2, 4, 22, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Tables before version 3 have no index behind their blocks, but real entries do in older
    // files too.
    const bool indexed = c.version >= 3 || c.type == 1;
    const size_t entrySize = static_cast<size_t>(c.valSize) + (indexed ? 4 : 0);
    const std::string table = Entries(c.count, entrySize, indexed);
    const Read r = ReadBuffered(table, c.type, c.valSize, c.version);
    EXPECT_EQ(r.code, 0u);
    if (indexed) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing two tables of many thousand
      // bytes.
      EXPECT_TRUE(r.entries == table);
    } else {
      // An entry without a stored index loads with index 1, so that is what the expected text
      // gets.
      std::string withIndex;
      for (int i = 0; i < c.count; ++i) {
        withIndex +=
            table.substr(static_cast<size_t>(i) * entrySize, entrySize) + Bytes().I32(1).str();
      }
      EXPECT_TRUE(r.entries == withIndex);
    }
    // The buffer may pass 61440 bytes only when a single entry is larger than that, and then just
    // by as much as this entry needs.
    EXPECT_LE(r.largestBuffer, std::max<uint64_t>(61440, entrySize));
  }
}

TEST_F(DataSets, EveryFileVersion) {
  for (int32_t version = 0; version <= 4; ++version) {
    SCOPED_TRACE(version);
    // Value blocks carry their index from version 3 on; numbers always do.
    const bool indexed = version >= 3;
    std::string blocks, expected;
    for (int i = 1; i <= 3; ++i) {
      // The first value is bbbbbb. From version 3 on, index 10 follows it in the table; in older
      // tables it stands alone and comes back with index 1.
      const std::string value(6, static_cast<char>('a' + i));
      blocks += value + (indexed ? Bytes().I32(10 * i).str() : "");
      expected += value + Bytes().I32(indexed ? 10 * i : 1).str();
    }
    EXPECT_EQ(ReadBuffered(blocks, 4, 6, version).entries, expected);
    // Two integer entries, -1 with index 4 and 2 with index 5, which have to read the same in all
    // five versions.
    const std::string numbers = Bytes().I32(-1).I32(4).I32(2).I32(5);
    EXPECT_EQ(ReadBuffered(numbers, 6, 4, version).entries, numbers);
  }
}

TEST_F(DataSets, ARealTableOf61441BytesReadsInTwoChunks) {
  const std::string path = NewFile("c.kvb");
  // 5120 * 12 = 61440 bytes fill the first chunk exactly, and the x is left alone for the second.
  const std::string table = Entries(5120, 12) + "x";
  Put(path, "DataSet", "D", table);
  CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
  CKVBStreamDataSet* ds = db->OpenStreamDataSet("D", 1, 8, 0);
  ASSERT_NE(ds, nullptr);
  for (int pass = 0; pass < 2; ++pass) {  // SeekToBegin starts over
    SetLastKVBError(0);
    std::string entries;
    int n = 0;
    while (ds->Load()) {
      entries += Entry(*ds);
      EXPECT_EQ(ds->GetBufSize(), 61440u);
      ++n;
    }
    EXPECT_EQ(n, 5120);
    EXPECT_TRUE(entries == table.substr(0, 61440));
    EXPECT_EQ(ds->GetBufSize(), 1u);  // the second chunk: an incomplete entry
    EXPECT_EQ(GetLastKVBError(), kLoadCode);
    // After the failure a further Load keeps returning 0; reading starts again only with
    // SeekToBegin.
    EXPECT_EQ(ds->Load(), 0);
    EXPECT_EQ(ds->SeekToBegin(), 1);
  }
  CloseVorandelDataBase(db);
}

// An incomplete last entry ends the table like its end, for every kind of table: the
// value size of free, array and record tables stays, so that the entries can be
// counted and the table read again whole.
TEST_F(DataSets, TruncatedTablesGiveTheCompleteEntriesThenTheLoadCode) {
  const struct {
    int32_t type, valSize;
    // The value size plus the four bytes of the index.
    size_t entrySize;
  } types[] = {{1, 8, 12},  {2, 16, 20}, {6, 4, 8},  {7, 1, 5},
               {0, 16, 20}, {4, 24, 28}, {8, 13, 17}};
  for (const auto& t : types) {
    for (const bool direct : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << t.type << (direct ? " direct" : " buffered"));
      const std::string table = Entries(3, t.entrySize);
      // The shortest and the longest remainder that is still no whole entry.
      for (const size_t part : {size_t{1}, t.entrySize - 1}) {
        SCOPED_TRACE(testing::Message() << part << " bytes of a fourth entry");
        const std::string path = NewFile("t.kvb");
        Put(path, "DataSet", "D", table + std::string(part, '\x55'));
        // Two passes over the table: the second after it ended on the incomplete
        // entry, without setting anything again.
        std::string passes[2];
        uint32_t codes[2] = {0, 0};
        if (direct) {
          DirectDb db(path.c_str(), KVB_MODE_READ);
          ASSERT_EQ(db.OpenREx(1), 1);
          CKVBStreamDataSet ds(&db, "D", KVB_STREAM_READ, t.type, t.valSize);
          ASSERT_EQ(ds.OpenStream(), 1);
          // This Load meets the plain end of the table, which makes the stream forget its value
          // size. An incomplete entry must not do that, as the check after each pass shows.
          EXPECT_EQ(ds.Load(), 0);         // opened at the end of the table
          EXPECT_EQ(ds.SeekToBegin(), 0);  // no buffer; the table is not moved
          EXPECT_EQ(ds.Load(), 0);
          ds.SetChannelValSize(t.valSize);  // the end of the table dropped it
          for (int pass = 0; pass < 2; ++pass) {
            // Without a buffer the position is set by hand, since SeekToBegin leaves the table
            // where it is.
            ds.SetPos(0);
            SetLastKVBError(0);
            while (ds.Load()) passes[pass] += Entry(ds);
            codes[pass] = GetLastKVBError();
            EXPECT_EQ(ds.GetChannelValSize(), t.valSize);
          }
          // The stream is closed before the file that it was opened on.
          ds.Close();
          db.CloseEx();
        } else {
          CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
          CKVBStreamDataSet* ds = db->OpenStreamDataSet("D", t.type, t.valSize, 0);
          ASSERT_NE(ds, nullptr);
          for (int pass = 0; pass < 2; ++pass) {
            SetLastKVBError(0);
            while (ds->Load()) passes[pass] += Entry(*ds);
            codes[pass] = GetLastKVBError();
            EXPECT_EQ(ds->GetChannelValSize(), t.valSize);
            // The remainder is not counted, and the count still works after the table has ended in
            // the middle of an entry.
            EXPECT_EQ(ds->GetNumberOfEntries(), 3);
            EXPECT_EQ(ds->SeekToBegin(), 1);
          }
          CloseVorandelDataBase(db);
        }
        for (int pass = 0; pass < 2; ++pass) {
          EXPECT_TRUE(passes[pass] == table) << "pass " << pass;
          EXPECT_EQ(codes[pass], kLoadCode) << "pass " << pass;
        }
      }
    }
  }
}

TEST_F(DataSets, EntryCounts) {
  // The count is the table size divided by the entry size, rounded down: with value size 16 and
  // the index, 100 / 20 = 5 and 99 / 20 = 4. In version 2 a block of 20 has no index, so 100 bytes
  // again make 5. Type 3 gives 0 whatever the table holds.
  const struct {
    int32_t version, type, valSize;
    size_t tableSize;
    int32_t entries;
  } cases[] = {{4, 0, 16, 100, 5},
               {4, 0, 16, 99, 4},
               {2, 0, 20, 100, 5},
               {4, 1, 8, 61441, 5120},
               {4, 3, 0, 100, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " " << c.type);
    const std::string path = NewFile("n.kvb", c.version);
    Put(path, "DataSet", "D", std::string(c.tableSize, 'e'));
    CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
    CKVBStreamDataSet* ds = db->OpenStreamDataSet("D", c.type, c.valSize, 0);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->GetNumberOfEntries(), c.entries);
    CloseVorandelDataBase(db);
  }
}

TEST_F(DataSets, BufferedReadingFailures) {
  // Three stages at which the first Load can fail: there is no file, the file has no such table,
  // or the table is empty. Each has a code of its own.
  const struct {
    bool file;
    const char* table;  // null: no table
    uint32_t code;
  } cases[] = {{false, nullptr, KVBTableError(kKVBKindDataSet, kKVBStepOpenFile)},
               {true, nullptr, KVBTableError(kKVBKindDataSet, kKVBStepNoTable)},
               {true, "", KVBTableError(kKVBKindDataSet, kKVBStepReadBlock)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string path = c.file ? NewFile("e.kvb") : Path("none.kvb");
    if (c.table) Put(path, "DataSet", "D", c.table);
    CKVBase db(path.c_str(), KVB_MODE_DB_READ);
    CKVBStreamDataSet ds(&db, "D", KVB_STREAM_READ, 1, 8);
    // Init succeeds even when the file does not exist; the failure comes up only in Load.
    ASSERT_EQ(ds.Init(), 1);
    SetLastKVBError(0);
    EXPECT_EQ(ds.Load(), 0);
    EXPECT_EQ(GetLastKVBError(), c.code);
  }
}

// A sample table on a stream that holds at most a given number of bytes.
class LimitedDataSet : public CKVBStreamDataSet {
 public:
  LimitedDataSet(CKVBase* db, int32_t type)
      : CKVBStreamDataSet(db, "D", KVB_STREAM_WRITE_APPEND, type, 8) {}
  int Attach(IStorage* storage) {
    // An existing stream object is used again, because the test below attaches twice.
    if (!m_pStreamFile) m_pStreamFile = new CStreamFile();
    return m_pStreamFile->Open(storage, "D", 1);
  }
};

TEST_F(DataSets, AFullMediumKeepsThePendingEntries) {
  fakes::FakeStorage storage;
  // 12 bytes already there and two entries of 12 make 36, more than 30. The first entry alone
  // would fit, so the checks after Flush show that a partly written batch is taken back.
  storage.nextLimit = 30;
  IStream* created = nullptr;
  ASSERT_TRUE(SUCCEEDED(storage.CreateStream(u"D", 0, &created)));
  created->Write("0123456789ab", 12, nullptr);  // one entry already in the table
  created->Release();
  CKVBase db("unused.kvb", KVB_MODE_DB_WRITE);
  LimitedDataSet ds(&db, 1);
  ds.Store(1.0, 2);
  ds.Store(2.0, 3);
  ASSERT_EQ(ds.Attach(&storage), 1);
  SetLastKVBError(0);
  // Flush returns an HRESULT, so 0 is success here, while the last error holds the library's own
  // code.
  EXPECT_EQ(ds.Flush(), STG_E_MEDIUMFULL);
  EXPECT_EQ(GetLastKVBError(), kKVBErrMediumFull);
  EXPECT_EQ(storage.Bytes(u"D"), "0123456789ab");
  EXPECT_EQ(ds.GetPendingRealCount(), 2u);
  // With more room, the same pending entries go out on the second try and follow the old entry
  // without a gap or a repeat.
  storage.lastLimited->m_limit = 1000;
  ASSERT_EQ(ds.Attach(&storage), 1);
  EXPECT_EQ(ds.Flush(), 0);
  EXPECT_EQ(storage.Bytes(u"D"), "0123456789ab" + Bytes().F64(1.0).I32(2).F64(2.0).I32(3).str());
  EXPECT_FALSE(ds.HasPendingSamples());
}

TEST_F(DataSets, GivingUpPendingSamples) {
  CKVBase db("unused.kvb", KVB_MODE_DB_WRITE);
  CKVBStreamDataSet real(&db, "R", KVB_STREAM_WRITE_CREATE, 1, 8);
  CKVBStreamDataSet block(&db, "B", KVB_STREAM_WRITE_CREATE, 0, 2);
  // Block samples go into the write buffer that Init sets up. Real samples are kept in a list, so
  // the real table can store without Init.
  ASSERT_EQ(block.Init(), 1);
  real.Store(1.0, 1);
  block.Set(2, reinterpret_cast<const unsigned char*>("ab"), 1);
  block.Store();
  // Two bytes of block and four of index.
  EXPECT_EQ(block.GetBufSize(), 6u);
  // Drops the samples without writing them; no file is opened for this database.
  real.EmptyWriteBufferTemporary();
  block.EmptyWriteBufferTemporary();
  EXPECT_FALSE(real.HasPendingSamples());
  EXPECT_EQ(block.GetBufSize(), 0u);
  // With type 3 an entry has no size and there is nothing to flush, which counts as success.
  CKVBStreamDataSet none(&db, "N", KVB_STREAM_WRITE_CREATE, 3, 0);
  EXPECT_EQ(none.GetSizeOfEntry(), 0);
  EXPECT_EQ(none.Flush(), 0);
}

}  // namespace
}  // namespace kovard

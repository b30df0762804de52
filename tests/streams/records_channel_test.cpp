// Channel records: stored bytes, reading every file version, the channel numbering
// through a second database object, and channel descriptions in the init block.
#include <gtest/gtest.h>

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

// The codes that GetLastKVBError must give, put together from the kind of table and the step that
// failed.
constexpr uint32_t kChannelStore = KVBTableError(kKVBKindChannel, kKVBStepStore);
constexpr uint32_t kChannelLoad = KVBTableError(kKVBKindChannel, kKVBStepLoad);

class ChannelRecords : public recordtest::RecordsTest {
 protected:
  // Every live record of a table, read through a read-only database.
  struct Loaded {
    std::string name, unit, info, typeName, tableName;
    int32_t type, id, flags;
    // The init block as raw bytes; a null block and a block of size 0 both give an empty string
    // here.
    std::string block;
  };
  // Loads until the result is no longer 1 and hands that result out through lastResult. A damaged
  // record ends the loop with 0 too, so callers clear the last error before the call and look at
  // it afterwards.
  std::vector<Loaded> LoadAll(const std::string& path, const char* table,
                              int* lastResult = nullptr) {
    std::vector<Loaded> out;
    CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
    CKVBStreamChannel* ch = db ? db->OpenStreamChannel(table, 0) : nullptr;
    EXPECT_NE(ch, nullptr);
    int r = 0;
    while (ch && (r = ch->Load()) == 1) {
      const unsigned char* b = ch->GetChannelInit();
      // Names and block are copied into strings, so the result stays valid after the database is
      // closed below.
      out.push_back({ch->GetName(), ch->GetUnit(), ch->GetInfo(), ch->GetDataTypeName(),
                     ch->GetTableName(), ch->GetDataType(), ch->GetID(), ch->GetFlags(),
                     b ? std::string(reinterpret_cast<const char*>(b),
                                     static_cast<size_t>(ch->GetChannelInitSize()))
                       : std::string()});
    }
    if (ch) {
      EXPECT_EQ(ch->GetID(), 0);  // the end (or a failure) empties the record
    }
    if (lastResult) *lastResult = r;
    CloseVorandelDataBase(db);
    return out;
  }
};

// One channel record as a version 4 writer encodes it.
std::string Record4(const std::string& name, const std::string& typeName, int32_t type,
                    const std::string& table, int32_t id, const std::string& block = "") {
  // Unit V, an empty info and flags 0 are fixed here, so a test that compares whole records has to
  // set its channel accordingly. The block comes last, right after its size.
  return Bytes()
      .Str(name)
      .Str("V")
      .Str("")
      .Str(typeName)
      .I32(type)
      .Str(table)
      .I32(id)
      .I32(0)
      .I32(static_cast<int32_t>(block.size()))
      .Raw(block);
}

TEST_F(ChannelRecords, StoredBytes) {
  // The first case, byte by byte: 02 and U1, 01 and V, 00 for the empty info, 04 and real, type 1
  // in four bytes, 10 (16) and the table name, then ID 3, flags 0 and block size 0. In the second
  // case a value size of 16 given without a block is stored as a four-byte block, 10 00 00 00.
  const struct Case {
    const char* what;
    int (*set)(CKVBStreamChannel&);
    std::string bytes;
  } cases[] = {
      {"real, the example of the format",
       [](CKVBStreamChannel& c) { return c.Set("U1", "V", "", 1); },
       Hex("02 55 31 01 56 00 04 72 65 61 6C 01 00 00 00 10 54 72 41 6E 5F 54 65 73 74 5F 37 5F "
           "54 52 5F 33 03 00 00 00 00 00 00 00 00 00 00 00")},
      {"type 0 unnamed, with the size of one value",
       [](CKVBStreamChannel& c) { return c.Set("X", "V", "", "", 0, 16); },
       Record4("X", "free", 0, "TrAn_Test_7_TR_3", 3, Hex("10 00 00 00"))},
      {"type 0 named, with a block of the caller",
       [](CKVBStreamChannel& c) {
         // The block is made with new[] and handed over to Set; nothing here deletes it.
         auto* block = new unsigned char[3]{7, 8, 9};
         return c.Set("X", "V", "", "volts", 0, 3, block);
       },
       Record4("X", "volts", 0, "TrAn_Test_7_TR_3", 3, Hex("07 08 09"))},
      {"char, a null block without size is no block",
       [](CKVBStreamChannel& c) { return c.Set("c", "V", "", 7, 0, nullptr); },
       Record4("c", "char", 7, "TrAn_Test_7_TR_3", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = NewFile("t.kvb");
    CKVBase* db = OpenVorandelDataBase(path.c_str());
    ASSERT_NE(db, nullptr);
    CKVBStreamChannel* ch = db->CreateStreamChannel("TrAn_Test_7_TR");
    ASSERT_NE(ch, nullptr);
    ch->SetID(2);  // the next channel is number 3
    ASSERT_EQ(c.set(*ch), 1);
    ASSERT_EQ(ch->Store(), 1);
    // The database is closed before the table is compared, since until then the record may still
    // be in the channel's write buffer.
    CloseVorandelDataBase(db);
    EXPECT_EQ(Get(path, "Channel", "TrAn_Test_7_TR"), c.bytes);
  }
}

TEST_F(ChannelRecords, ReadsEveryFileVersion) {
  // Two records each (the second deleted from version 3 on), then a truncated one.
  const std::string a = Bytes().Str("U1").Str("V").Str("i").Str("real").I32(1).Str("T_1");
  const std::string b = Bytes().Str("U2").Str("A").Str("").Str("cplx").I32(2).Str("T_2");
  // This third record never arrives whole. Versions 0 to 2 get its first five bytes, which are
  // just the name U3 and the unit W; version 3 lacks the flags, and version 4 announces a block of
  // 5 bytes but has 3.
  const std::string c = Bytes().Str("U3").Str("W").Str("").Str("integ").I32(6).Str("T_3");
  // The end of a record depends on the file version. Up to version 2 it stops after the table name
  // and loads with ID 1 and flags 0; version 3 adds ID and flags, version 4 also the block size
  // and the block. ID 0 marks a deleted record, which Load passes over, so versions 3 and 4 give
  // one record instead of two.
  const struct Case {
    int32_t version;
    std::string table;
    std::vector<std::pair<int32_t, int32_t>> idsAndFlags;
    std::string firstBlock;
  } cases[] = {
      {0, a + b + c.substr(0, 5), {{1, 0}, {1, 0}}, ""},
      {1, a + b + c.substr(0, 5), {{1, 0}, {1, 0}}, ""},
      {2, a + b + c.substr(0, 5), {{1, 0}, {1, 0}}, ""},
      {3,
       a + Bytes().I32(4).I32(9).str() + b + Bytes().I32(0).I32(0).str() + c + Bytes().I32(6).str(),
       {{4, 9}},
       ""},
      {4,
       a + Bytes().I32(4).I32(9).I32(2).Raw("zz").str() + b + Bytes().I32(0).I32(0).I32(0).str() +
           c + Bytes().I32(6).I32(0).I32(5).Raw("abc").str(),
       {{4, 9}},
       "zz"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version);
    const std::string path = NewFile("v.kvb", k.version);
    Put(path, "Channel", "T", k.table);
    SetLastKVBError(0);
    int last = -1;
    const auto got = LoadAll(path, "T", &last);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(GetLastKVBError(), kChannelLoad);
    // An assertion that ends the test, because the lines below index got and idsAndFlags together.
    ASSERT_EQ(got.size(), k.idsAndFlags.size());
    EXPECT_EQ(got[0].name, "U1");
    EXPECT_EQ(got[0].unit, "V");
    EXPECT_EQ(got[0].info, "i");
    EXPECT_EQ(got[0].typeName, "real");
    EXPECT_EQ(got[0].type, 1);
    EXPECT_EQ(got[0].tableName, "T_1");
    EXPECT_EQ(got[0].block, k.firstBlock);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, k.idsAndFlags[i].first);
      EXPECT_EQ(got[i].flags, k.idsAndFlags[i].second);
    }
  }
}

TEST_F(ChannelRecords, BlockSizesBeyondTheTableAreRefused) {
  // A record up to and including its flags; the block size under test is appended in the loop.
  const std::string head =
      Bytes().Str("U").Str("").Str("").Str("array").I32(4).Str("T_1").I32(1).I32(0);
  // A negative size, a size one above the three bytes that are there, and the largest 32-bit one.
  // The good record in front must still be returned in each case.
  for (int32_t size : {-1, 4, 0x7FFFFFFF}) {
    SCOPED_TRACE(size);
    const std::string path = NewFile("b.kvb");
    Put(path, "Channel", "T",
        Record4("ok", "real", 1, "T_1", 1) + head + Bytes().I32(size).Raw("abc").str());
    SetLastKVBError(0);
    int last = -1;
    const auto got = LoadAll(path, "T", &last);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "ok");
    EXPECT_EQ(GetLastKVBError(), kChannelLoad);
  }
}

TEST_F(ChannelRecords, DataTypesAndTheirNames) {
  // Type 0 keeps the name it is given, or becomes free when that is empty; the other accepted
  // types replace it by their own name, so x with type 1 turns into real. Types 3, 9 and -1 are
  // refused.
  const struct {
    int32_t type;
    const char* given;
    int result;
    const char* name;
  } cases[] = {{0, "", 1, "free"},   {0, "volts", 1, "volts"}, {1, "x", 1, "real"},
               {2, "", 1, "cplx"},   {3, "", 0, "prev"},       {4, "", 1, "array"},
               {5, "", 1, "enum"},   {6, "", 1, "integ"},      {7, "", 1, "char"},
               {8, "", 1, "record"}, {9, "", 0, "prev"},       {-1, "", 0, "prev"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    CKVBStreamChannel ch(nullptr, "A", KVB_STREAM_WRITE_CREATE);
    // The first Set takes number 1 and table A_1. Its texts are what a refused second Set must
    // leave in place.
    ASSERT_EQ(ch.Set("p", "u", "i", "prev", 0), 1);
    // GetFlags returns a reference; the 5 makes it visible that the next Set resets the flags.
    ch.GetFlags() = 5;
    // A refused Set still uses up a number and clears the flags, but leaves names and table alone:
    // type 3 ends with ID 2 and table A_1.
    EXPECT_EQ(ch.Set("n", "V", "", c.given, c.type), c.result);
    EXPECT_EQ(ch.GetID(), 2);  // counted either way
    EXPECT_EQ(ch.GetFlags(), 0);
    EXPECT_EQ(ch.GetDataTypeName(), c.name);
    EXPECT_EQ(ch.GetTableName(), c.result ? "A_2" : "A_1");
    EXPECT_EQ(ch.GetName(), c.result ? "n" : "p");
  }
}

TEST_F(ChannelRecords, NumberingReadsTheStoredTable) {
  const std::string path = NewFile("n.kvb");
  std::string table;
  for (int32_t id = 1; id <= 5; ++id) table += Record4("c", "real", 1, "T_x", id);
  // A deleted row with ID 0. It does not push the numbering on, so the next channel becomes number
  // 6 and gets the table name T_6, although this row still carries it.
  table += Record4("deleted", "real", 1, "T_6", 0);
  Put(path, "Channel", "T", table);

  CKVBase* db = OpenVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  CKVBStreamChannel* ch = db->OpenStreamChannel("T", 0);
  ASSERT_EQ(ch->Set("a", "V", "", 1), 1);
  EXPECT_EQ(ch->GetID(), 6);
  EXPECT_EQ(ch->GetTableName(), "T_6");
  ch->Store();
  ASSERT_EQ(ch->Set("b", "V", "", 1), 1);
  EXPECT_EQ(ch->GetID(), 7);
  ch->Store();
  // A new table starts at 1; its numbers do not look at other tables.
  CKVBStreamChannel* other = db->OpenStreamChannel("U", 1);
  ASSERT_EQ(other->Set("c", "V", "", 1), 1);
  EXPECT_EQ(other->GetTableName(), "U_1");
  // Closing writes records 6 and 7 to the file, from which the next database object takes its
  // numbering.
  CloseVorandelDataBase(db);

  // A later database object goes on from what was flushed.
  db = OpenVorandelDataBase(path.c_str());
  ch = db->OpenStreamChannel("T", 0);
  SetLastKVBError(0);
  ASSERT_EQ(ch->Set("d", "V", "", 1), 1);
  EXPECT_EQ(ch->GetID(), 8);
  // Finding the number means reading the stored table, and that must leave no error code behind.
  EXPECT_EQ(GetLastKVBError(), 0u);
  ch->Store();
  CloseVorandelDataBase(db);

  // While the write lock holds the file, the table is read through the lock's file.
  db = OpenVorandelDataBase(path.c_str());
  // Records 6, 7 and 8 are in the file by now, so the channel set under the lock has to become
  // number 9.
  ASSERT_EQ(LockVorandelDataBase(db), 1);
  ch = db->OpenStreamChannel("T", 0);
  ASSERT_EQ(ch->Set("e", "V", "", 1), 1);
  EXPECT_EQ(ch->GetID(), 9);
  UnlockVorandelDataBase(db);
  CloseVorandelDataBase(db);
}

// Descriptions of the structured types.
std::unique_ptr<CQXChannel> NestedArray() {
  // A 2 by 3 matrix as an array of two rows, each an array of three reals: 2 * 3 * 8 = 48 bytes of
  // values. The inner channels are made with new and passed to their parent; nothing here deletes
  // them.
  auto outer = std::make_unique<CQXChannel>(eQXArray);
  outer->SetName("matrix");
  outer->SetArrayDims({2, 3});
  for (int row = 0; row < 2; ++row) {
    auto* inner = new CQXChannel(eQXArray);
    inner->SetArrayDims({3});
    inner->SetElementChannel(new CQXChannel(eQXReal));
    for (int col = 0; col < 3; ++col) inner->AddChannel(new CQXChannel(eQXReal));
    outer->AddChannel(inner);
  }
  // The element channel tells the kind of the elements and is set apart from the rows, which were
  // added with AddChannel.
  outer->SetElementChannel(new CQXChannel(eQXArray));
  return outer;
}

std::unique_ptr<CQXChannel> Record() {
  auto rec = std::make_unique<CQXChannel>(eQXRecord);
  rec->SetName("state");
  rec->SetUnit("-");
  for (EQXDataTypes t : {eQXReal, eQXComplex, eQXInteger, eQXChar}) {
    auto* field = new CQXChannel(t);
    // The number in the name is the numeric value of the type, which gives the fields different
    // names.
    field->SetName("f" + std::to_string(t));
    rec->AddChannel(field);
  }
  return rec;
}

// The values jump from 1 to 7, so the position of a meaning cannot stand in for its value.
std::unique_ptr<CQXChannel> Enumeration() {
  auto e = std::make_unique<CQXChannel>(eQXEnum);
  e->SetName("mode");
  e->AddEnumMeaning(new CQXEnumMeaning(0, "off"));
  e->AddEnumMeaning(new CQXEnumMeaning(1, "on"));
  e->AddEnumMeaning(new CQXEnumMeaning(7, "broken"));
  return e;
}

// Two descriptions are compared through their serialized bytes, which spares a walk through both
// trees. The buffer belongs to f, so the bytes are copied before f goes away.
std::string InitBytes(const CQXChannel& c) {
  CMemFile f;
  EXPECT_TRUE(c.WriteChannelInit(f));
  return std::string(reinterpret_cast<const char*>(f.GetBuffer()), f.GetLength());
}

TEST_F(ChannelRecords, DescriptionsRoundTripThroughAStoredRecord) {
  const struct {
    int32_t type;
    std::unique_ptr<CQXChannel> (*make)();
    // The bytes of one value: 48 for the matrix; 8 + 16 + 4 + 1 = 29 for a real, a complex, an
    // integer and a char; 0 for the enumeration.
    int32_t valSize;
  } cases[] = {{4, NestedArray, 48}, {8, Record, 8 + 16 + 4 + 1}, {5, Enumeration, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The test keeps ownership: Set gets a bare pointer, and the description is still used for the
    // comparison after the database is closed.
    const std::unique_ptr<CQXChannel> description = c.make();
    const std::string path = NewFile("d.kvb");
    CKVBase* db = OpenVorandelDataBase(path.c_str());
    CKVBStreamChannel* ch = db->CreateStreamChannel("T");
    ASSERT_EQ(ch->Set("q", "V", "", c.type, description.get()), 1);
    EXPECT_EQ(ch->CalcChannelValSize(), c.valSize);
    ASSERT_EQ(ch->Store(), 1);
    CloseVorandelDataBase(db);

    db = OpenVorandelDataBaseRO(path.c_str());
    ch = db->OpenStreamChannel("T", 0);
    ASSERT_EQ(ch->Load(), 1);
    // The same size has to come out of the loaded block as before storing.
    EXPECT_EQ(ch->CalcChannelValSize(), c.valSize);
    // GetQXChannelInit hands out an object that the caller has to delete, hence the unique_ptr.
    const std::unique_ptr<CQXChannel> back(ch->GetQXChannelInit());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(InitBytes(*back), InitBytes(*description));
    EXPECT_EQ(back->GetDataSize(), description->GetDataSize());
    CloseVorandelDataBase(db);
  }
}

TEST_F(ChannelRecords, BlockQueriesOnMissingOrDamagedBlocks) {
  CKVBStreamChannel ch(nullptr, "T", KVB_STREAM_WRITE_CREATE);
  // A type 0 channel keeps its value size in the block, so 16 comes back from there.
  ASSERT_EQ(ch.Set("a", "V", "", "", 0, 16), 1);
  EXPECT_EQ(ch.CalcChannelValSize(), 16);
  ASSERT_EQ(ch.Set("a", "V", "", 0, 2, new unsigned char[2]{1, 2}), 1);
  EXPECT_EQ(ch.CalcChannelValSize(), 0);  // shorter than a size
  // An array without a block has no description to rebuild, so the result is null and the size 0.
  ASSERT_EQ(ch.Set("a", "V", "", 4), 1);
  EXPECT_EQ(ch.GetQXChannelInit(), nullptr);
  EXPECT_EQ(ch.CalcChannelValSize(), 0);
  // These three bytes make no description, and the queries answer as they do without a block.
  ASSERT_EQ(ch.Set("a", "V", "", 8, 3, new unsigned char[3]{0xEE, 0xEE, 0xEE}), 1);
  EXPECT_EQ(ch.GetQXChannelInit(), nullptr);
  EXPECT_EQ(ch.CalcChannelValSize(), 0);
  // The cast picks the overload that takes a description. A null one is refused, and the block of
  // the previous Set is gone afterwards.
  EXPECT_EQ(ch.Set("a", "V", "", 4, static_cast<CQXChannel*>(nullptr)), 0);
  EXPECT_EQ(ch.GetChannelInit(), nullptr);
}

// A channel table on a stream that runs out of space.
class LimitedChannel : public CKVBStreamChannel {
 public:
  LimitedChannel() : CKVBStreamChannel(nullptr, "T", KVB_STREAM_WRITE_CREATE) {}
  int Attach(IStorage* storage) {
    // Stands in for the file stream that a database would open, so the record is written to the
    // storage of the test.
    m_pStreamFile = new CStreamFile();
    return m_pStreamFile->Create(storage, "T");
  }
};

TEST_F(ChannelRecords, FailedWritesSetTheStoreCode) {
  fakes::FakeStorage storage;
  // Set before Attach, because the limit applies to the next stream created. The name alone takes
  // 19 bytes and a prefix, twice the 10 allowed.
  storage.nextLimit = 10;
  LimitedChannel ch;
  ASSERT_EQ(ch.Attach(&storage), 1);
  ASSERT_EQ(ch.Set("a long channel name", "V", "", 1), 1);
  SetLastKVBError(0);
  EXPECT_EQ(ch.StoreDirect(), 0);
  EXPECT_EQ(GetLastKVBError(), kChannelStore);
  EXPECT_EQ(ch.Store(), 0);  // no buffer: no code of its own
}

}  // namespace
}  // namespace kovard

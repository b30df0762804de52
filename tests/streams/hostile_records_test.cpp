// Damaged and hostile tables read through the record classes: truncated records,
// string lengths past the end of the table, a huge channel-init block, data types
// the library does not know. Each read ends in the load code of its table kind
// (or, where the table is sound, in its records), and no allocation made while
// reading grows beyond what the file holds.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "kovard/entry.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/last_error.h"
#include "module/last_error.h"
#include "streams/records_fixture.h"

#include "allocation_watch.h"

namespace kovard {
namespace {

using recordtest::Bytes;

// Reading a hostile table allocates no more than this at once (the files of these
// tests hold a few KiB; the lengths they claim run to gigabytes).
constexpr size_t kAllocationBound = 1u << 20;

class Watch {
 public:
  Watch() { allocwatch::ResetAllocations(); }
  size_t Largest() const { return allocwatch::Allocations().largest; }
};

// The load code of a table kind.
constexpr uint32_t Load(eKVBTableKind kind) { return KVBTableError(kind, kKVBStepLoad); }

// Loads every record of the table that open gives; the records loaded.
template <class T>
int LoadAll(T* stream) {
  int n = 0;
  while (stream && stream->Load()) ++n;
  return n;
}

// A string prefix of each form, claiming more bytes than any table here holds.
const std::string kLong1 = Bytes().U8(200);
const std::string kLong3 = Bytes().U8(0xFF).U8(0xF0).U8(0xFF);
const std::string kLong7 = Bytes().U8(0xFF).U8(0xFF).U8(0xFF).I32(0x7FFFFFF0);

class HostileRecords : public recordtest::RecordsTest {};

TEST_F(HostileRecords, EndInTheLoadCodeWithBoundedMemory) {
  using Open = std::function<int(CKVBase&)>;
  const auto exp = [](CKVBase& db) { return LoadAll(db.OpenStreamExp("Main", 0)); };
  const auto run = [](CKVBase& db) { return LoadAll(db.OpenStreamRun("T", 0)); };
  const auto analysis = [](CKVBase& db) { return LoadAll(db.OpenStreamAnalysis("T", 0)); };
  const auto channel = [](CKVBase& db) { return LoadAll(db.OpenStreamChannel("T", 0)); };
  const auto expData = [](CKVBase& db) { return LoadAll(db.OpenStreamExpData("T", 0)); };
  const auto taskData = [](CKVBase& db) { return LoadAll(db.OpenStreamTaskData("T", 0)); };
  const auto samples = [](int32_t type, int32_t size) -> Open {
    return [=](CKVBase& db) { return LoadAll(db.OpenStreamDataSet("T", type, size, 0)); };
  };
  const std::string expRecord = Bytes().Str("TR").Str("R").I32(1).Str("t").Str("D").I32(1);
  const std::string channelHead =
      Bytes().Str("U").Str("V").Str("").Str("real").I32(1).Str("T_1").I32(1).I32(0);
  const std::string real = Bytes().F64(1.5).I32(1);
  const struct Case {
    const char* what;
    const char* storage;
    std::string bytes;
    Open open;
    int records;    // loaded before the end
    uint32_t code;  // left by the end
  } cases[] = {
      {"experiment cut in its type", "Exp", Bytes().Str("TR").Str("R").U8(1), exp, 0,
       Load(kKVBKindExp)},
      {"experiment after a whole one, cut in a name", "Exp",
       expRecord + Bytes().Str("TR").U8(9).Raw("ab").str(), exp, 1, Load(kKVBKindExp)},
      {"experiment name, 7-byte length", "Exp", kLong7 + "TR", exp, 0, Load(kKVBKindExp)},
      {"run table name, 3-byte length", "Run", Bytes().I32(1).Raw(kLong3).Raw("x"), run, 0,
       Load(kKVBKindRun)},
      {"run cut in its date", "Run", Bytes().I32(1).Str("A").U8(0), run, 0, Load(kKVBKindRun)},
      {"analysis name, 1-byte length", "Analysis", kLong1 + "TR", analysis, 0,
       Load(kKVBKindAnalysis)},
      {"analysis cut in its ID", "Analysis", Bytes().Str("TR").I32(1).Str("C").Str("t").U8(1),
       analysis, 0, Load(kKVBKindAnalysis)},
      {"channel cut in its flags", "Channel",
       Bytes().Str("U").Str("V").Str("").Str("real").I32(1).Str("T_1").I32(1).U8(0), channel, 0,
       Load(kKVBKindChannel)},
      {"channel unit, 7-byte length", "Channel", Bytes().Str("U").Raw(kLong7), channel, 0,
       Load(kKVBKindChannel)},
      {"channel-init block of 2 GiB", "Channel",
       channelHead + Bytes().I32(0x7FFFFFFF).Raw("abcd").str(), channel, 0, Load(kKVBKindChannel)},
      {"channel-init block one byte past the end", "Channel",
       channelHead + Bytes().I32(5).Raw("abcd").str(), channel, 0, Load(kKVBKindChannel)},
      {"channel-init block of negative size", "Channel", channelHead + Bytes().I32(-1).str(),
       channel, 0, Load(kKVBKindChannel)},
      // Data types the library does not know are the reader's to refuse: the record
      // itself is sound.
      {"channels of unknown data types", "Channel",
       Bytes().Str("A").Str("").Str("").Str("x").I32(3).Str("T_1").I32(1).I32(0).I32(0).str() +
           Bytes().Str("B").Str("").Str("").Str("x").I32(-7).Str("T_2").I32(2).I32(0).I32(0).str(),
       channel, 2, 0},
      {"parameter cut in its value", "ExpData", Bytes().Str("R1").Raw("\x01\x02\x03"), expData, 0,
       Load(kKVBKindExpData)},
      {"parameter name, 3-byte length", "ExpData", kLong3, expData, 0, Load(kKVBKindExpData)},
      {"task value, 7-byte length", "TaskData", Bytes().Str("Tend").Raw(kLong7).Raw("1"), taskData,
       0, Load(kKVBKindTaskData)},
      {"real samples, the last one cut", "DataSet", real + real + "\x01\x02", samples(1, 0), 2,
       Load(kKVBKindDataSet)},
      {"value blocks of 2 GiB", "DataSet", real, samples(0, 0x7FFFFFF0), 0, Load(kKVBKindDataSet)},
      {"value blocks too large for an index", "DataSet", real, samples(4, INT32_MAX - 2), 0, 0},
      {"value blocks of negative size", "DataSet", real, samples(8, -12), 0, 0},
      {"samples of unknown data types", "DataSet", real, samples(3, 0), 0, 0},
      {"samples of data type 9", "DataSet", real, samples(9, 8), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = NewFile(std::string(c.storage) + ".kvb");
    Put(path, c.storage, c.storage == std::string("Exp") ? "Main" : "T", c.bytes);
    CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
    ASSERT_NE(db, nullptr);
    SetLastKVBError(0);
    int records = 0;
    size_t largest = 0;
    {
      Watch w;
      records = c.open(*db);
      largest = w.Largest();
    }
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(GetLastKVBError(), c.code);
    EXPECT_LT(largest, kAllocationBound);
    CloseVorandelDataBase(db);
  }
}

// Each record kind with the fields it has in every version, and how to read its table.
struct FirstVersionRecord {
  const char* what;
  const char* storage;
  eKVBTableKind kind;
  std::string head;    // the fields before the first string
  std::string record;  // a whole record of the first version: head, then its strings and the rest
  std::function<int(CKVBase&)> open;
};

std::vector<FirstVersionRecord> FirstVersionRecords() {
  return {
      {"experiment", "Exp", kKVBKindExp, "", Bytes().Str("TrAn").Str("TrAn_A").I32(3),
       [](CKVBase& db) { return LoadAll(db.OpenStreamExp("Main", 0)); }},
      {"run", "Run", kKVBKindRun, Bytes().I32(1), Bytes().I32(1).Str("A_1").I32(0),
       [](CKVBase& db) { return LoadAll(db.OpenStreamRun("T", 0)); }},
      {"analysis", "Analysis", kKVBKindAnalysis, "",
       Bytes().Str("TR").I32(1).Str("A_1_TR").Str("t"),
       [](CKVBase& db) { return LoadAll(db.OpenStreamAnalysis("T", 0)); }},
      {"channel", "Channel", kKVBKindChannel, "",
       Bytes().Str("V").Str("V").Str("").Str("real").I32(1).Str("T_1"),
       [](CKVBase& db) { return LoadAll(db.OpenStreamChannel("T", 0)); }},
      {"parameter", "ExpData", kKVBKindExpData, "", Bytes().Str("R1").F64(1000).I32(0),
       [](CKVBase& db) { return LoadAll(db.OpenStreamExpData("T", 0)); }},
      {"task value", "TaskData", kKVBKindTaskData, "", Bytes().Str("Tend").F64(2.5),
       [](CKVBase& db) { return LoadAll(db.OpenStreamTaskData("T", 0)); }},
  };
}

// A version record that a damaged file gives a negative number: every record kind
// still reads each record's fields through (the fields of the first version), so a
// table of two records gives two records and ends, instead of reading nothing and
// standing still.
TEST_F(HostileRecords, NegativeVersionsStillReadEveryRecordThrough) {
  for (const int32_t version : {-1, INT32_MIN}) {
    for (const FirstVersionRecord& c : FirstVersionRecords()) {
      SCOPED_TRACE(std::string(c.what) + " in version " + std::to_string(version));
      const std::string path = NewFile(std::string(c.storage) + "_negative.kvb", version);
      Put(path, c.storage, c.storage == std::string("Exp") ? "Main" : "T", c.record + c.record);
      CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(c.open(*db), 2);
      CloseVorandelDataBase(db);
    }
  }
}

// A record cut short ends its table: the bytes after the cut are not read as
// records, even where they would make a whole one (here a string whose length runs
// past the end, with a sound record inside that length).
TEST_F(HostileRecords, CutRecordEndsTheTable) {
  for (const FirstVersionRecord& c : FirstVersionRecords()) {
    SCOPED_TRACE(c.what);
    const std::string rest = c.record + c.record;
    const std::string bytes =
        c.head + Bytes().U8(static_cast<uint8_t>(rest.size() + 1)).str() + rest;
    const std::string path = NewFile(std::string(c.storage) + "_cut.kvb", 0);
    Put(path, c.storage, c.storage == std::string("Exp") ? "Main" : "T", bytes);
    CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
    ASSERT_NE(db, nullptr);
    SetLastKVBError(0);
    EXPECT_EQ(c.open(*db), 0);
    EXPECT_EQ(GetLastKVBError(), Load(c.kind));
    CloseVorandelDataBase(db);
  }
}

// A sample table decoded entry by entry from a memory stream, with value sizes that
// a damaged channel record gives: nothing is read and nothing large allocated.
TEST(HostileSamples, ValueSizesWithoutEntriesDecodeNothing) {
  for (const int32_t size : {0x7FFFFFFC, INT32_MAX, -4, -1}) {
    SCOPED_TRACE(size);
    CStreamMemory mem;
    ASSERT_EQ(mem.Create(), 1);
    const std::string bytes(64, '\x01');
    ASSERT_TRUE(SUCCEEDED(mem.GetFile()->Write(bytes.data(), static_cast<uint32_t>(bytes.size()))));
    mem.SeekToBegin();
    CKVBStreamDataSet set(nullptr, "T", KVB_STREAM_READ, 0, size);
    size_t largest = 0;
    int result = 0;
    {
      Watch w;
      result = set.iLoad(mem.GetFile());
      largest = w.Largest();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(set.GetChannelVal(), nullptr);
    EXPECT_LT(largest, kAllocationBound);
  }
}

}  // namespace
}  // namespace kovard

// Data reduction: storing only changed values, and looking up the entry that holds
// at a step through the block index of the table.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "streams/records_fixture.h"

namespace kovard {
namespace {

using recordtest::Bytes;

// NaN compares unequal to itself, so a repeated NaN counts as a change and is stored again. The
// expected bytes are copied from this same constant, so the table comparison is bytewise and does
// not meet the same problem.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The current entry in the layout of its table.
std::string Current(CKVBStreamDataSet& ds) {
  // The bytes follow the order of a table entry: the value first, then the four-byte step. A data
  // set without a channel value yields just the step.
  Bytes b;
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

// One type 1 entry is 12 bytes, eight for the real and four for the step. R(2, 3) therefore means
// the value 2 stored at step 3.
std::string R(double v, int32_t index) { return Bytes().F64(v).I32(index); }

class Reduce : public recordtest::RecordsTest {
 protected:
  // The table after fn stored into a new data set of a writing database.
  std::string Written(int32_t type, int32_t valSize,
                      const std::function<void(CKVBase&, CKVBStreamDataSet&)>& fn) {
    const std::string path = NewFile("w.kvb");
    CKVBase* db = OpenVorandelDataBase(path.c_str());
    EXPECT_NE(db, nullptr);
    if (!db) return "";
    CKVBStreamDataSet* ds = db->CreateStreamDataSet("D", type, valSize);
    EXPECT_NE(ds, nullptr);
    if (ds) fn(*db, *ds);
    // The database is closed before Get opens the file through the storage interface, so the
    // comparison sees what reached the file and not what the data set still holds in memory.
    CloseVorandelDataBase(db);
    return Get(path, "DataSet", "D");
  }
  // A read-only database whose table D holds table.
  CKVBase* Reader(const std::string& table) {
    const std::string path = NewFile("r.kvb");
    // Put replaces D with hand-made bytes, which keeps the lookup tests independent of
    // Store_Reduce. The caller has to close the database that is returned.
    Put(path, "DataSet", "D", table);
    return OpenVorandelDataBaseRO(path.c_str());
  }
};

TEST_F(Reduce, OnlyChangedValuesAreStored) {
  using Fn = std::function<void(CKVBase&, CKVBStreamDataSet&)>;
  // Steps are counted from 1, so {1, 1, 2, 2, 2, 1} is offered at steps 1 to 6 and leaves entries
  // at 1, 3 and 6. Store_Reduce must return 1 for the skipped repeats as well, so its result does
  // not tell whether an entry was written.
  auto reals = [](std::vector<double> values) -> Fn {
    return [values](CKVBase&, CKVBStreamDataSet& d) {
      for (size_t i = 0; i < values.size(); ++i) {
        d.Set(values[i], static_cast<int32_t>(i + 1));
        EXPECT_EQ(d.Store_Reduce(), 1);
      }
    };
  };
  // The length 2 has to match the valSize of the case that uses this helper. That case captures it
  // by reference, which works because the cases run before this test function returns.
  auto block = [](CKVBStreamDataSet& d, const char* bytes, int32_t index) {
    d.Set(2, reinterpret_cast<const unsigned char*>(bytes), index);
    EXPECT_EQ(d.Store_Reduce(), 1);
  };
  const struct Case {
    const char* what;
    int32_t type, valSize;
    Fn store;
    std::string table;
  } cases[] = {
      {"reals", 1, 8, reals({1, 1, 2, 2, 2, 1}), R(1, 1) + R(2, 3) + R(1, 6)},
      {"NaN always changes", 1, 8, reals({kNaN, kNaN}), R(kNaN, 1) + R(kNaN, 2)},
      {"+0 and -0 are equal", 1, 8, reals({0.0, -0.0}), R(0.0, 1)},
      {"a real after a flush", 1, 8,
       [](CKVBase& db, CKVBStreamDataSet& d) {
         // The same 4.0 is expected twice: the flush between the two stores ends the comparison
         // with the earlier real, so step 2 gets an entry of its own.
         d.Set(4.0, 1);
         d.Store_Reduce();
         db.Flush(1);
         d.Set(4.0, 2);
         d.Store_Reduce();
       },
       R(4, 1) + R(4, 2)},
      {"complex: either part", 2, 16,
       [](CKVBase&, CKVBStreamDataSet& d) {
         // Step 2 repeats both parts and is dropped. Step 3 changes just the imaginary part and
         // step 4 just the real part, and each of these is enough for a new entry.
         for (const auto& [re, im, i] :
              {std::tuple{1.0, 2.0, 1}, {1.0, 2.0, 2}, {1.0, 3.0, 3}, {0.5, 3.0, 4}}) {
           d.Set(re, im, i);
           d.Store_Reduce();
         }
       },
       Bytes().F64(1).F64(2).I32(1).F64(1).F64(3).I32(3).F64(0.5).F64(3).I32(4)},
      {"integers", 6, 4,
       [](CKVBase&, CKVBStreamDataSet& d) {
         // Steps 1 and 2 offer 7, steps 3 and 4 offer -7, so entries remain at 1 and 3.
         for (int32_t i = 1; i <= 4; ++i) {
           d.Set(i < 3 ? 7 : -7, i);
           d.Store_Reduce();
         }
       },
       Bytes().I32(7).I32(1).I32(-7).I32(3)},
      {"characters", 7, 1,
       [](CKVBase&, CKVBStreamDataSet& d) {
         for (const char c : {'a', 'a', 'b', 'a'}) {
           // The step continues from the data set's own index, which Set advances even when the
           // store is then skipped. The second 'a' uses up step 2, so 'b' lands at 3.
           d.Set(c, d.GetID() + 1);
           d.Store_Reduce();
         }
       },
       Bytes().U8('a').I32(1).U8('b').I32(3).U8('a').I32(4)},
      {"value blocks: the previous one outlives a flush", 0, 2,
       [&](CKVBase& db, CKVBStreamDataSet& d) {
         // Unlike the real above, the repeated "ab" at step 2 is not stored although a flush came
         // before it. The repeated "cd" at step 4 is stored, because ReInitValues came in between.
         block(d, "ab", 1);
         db.Flush(1);
         block(d, "ab", 2);
         block(d, "cd", 3);
         d.ReInitValues();  // forgets the previous value
         block(d, "cd", 4);
       },
       Bytes().Raw("ab").I32(1).Raw("cd").I32(3).Raw("cd").I32(4)},
      {"no entries", 3, 0, [](CKVBase&, CKVBStreamDataSet& d) { EXPECT_EQ(d.Store_Reduce(), 1); },
       ""},
  };
  // Get answers "<missing>" for an absent table, so the empty string expected for the case without
  // entries also demands that D exists with no bytes in it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Written(c.type, c.valSize, c.store), c.table);
  }
}

TEST_F(Reduce, LookupTakesTheEntryThatHoldsAtTheStep) {
  const std::string initial = R(-1, -1);
  CKVBase* db = Reader(R(1, 1) + R(2, 3) + R(1, 6));
  ASSERT_NE(db, nullptr);
  CKVBStreamDataSet* ds = db->OpenStreamDataSet("D", 1, 8, 0);
  ASSERT_NE(ds, nullptr);
  // A recognisable starting value shows when a lookup changes nothing. Step 0 lies before the
  // first entry and must leave -1 in place while still returning 1.
  ds->Set(-1.0, -1);
  // In this order, so that lookups are also served from the cached block.
  const struct {
    int32_t step;
    std::string current;
  } steps[] = {{0, initial}, {5, R(2, 3)}, {100, R(1, 6)}, {3, R(2, 3)},
               {1, R(1, 1)}, {2, R(1, 1)}, {6, R(1, 6)},   {-4, R(1, 6)}};
  // A lookup takes the last entry whose step is not greater than the one asked for: among 1, 3 and
  // 6, step 5 gives the entry at 3. Step -4 has no such entry, so the result of the lookup before
  // it, R(1, 6), stays current.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    EXPECT_EQ(ds->Load_Reduce(s.step), 1);
    EXPECT_EQ(Current(*ds), s.current);
  }
  // The index keeps the first step of each block, and these three entries fit in one block.
  EXPECT_EQ(ds->GetBlockReader()->GetBlockIndex(), std::vector<int32_t>{1});
  CloseVorandelDataBase(db);

  // Outside buffered reading nothing is looked up.
  const std::string path = NewFile("w.kvb");
  CKVBase* writer = OpenVorandelDataBase(path.c_str());
  CKVBStreamDataSet* w = writer->CreateStreamDataSet("D", 1, 8);
  // The data set of a writing database keeps the value just set: Load_Reduce(1) reports success
  // and leaves 9 at step 9.
  w->Set(9.0, 9);
  EXPECT_EQ(w->Load_Reduce(1), 1);
  EXPECT_EQ(Current(*w), R(9, 9));
  CloseVorandelDataBase(writer);
}

// 10000 entries at the odd steps: blocks of 8533 entries (102396 bytes).
TEST_F(Reduce, ALongTableIsReadBlockByBlock) {
  std::string table;
  // Entry i sits at step 2 * i - 1, so even steps fall between entries. Block 0 ends with entry
  // 8533 at step 17065, and block 1 starts with entry 8534 at step 17067, holding the remaining
  // 1467.
  for (int32_t i = 1; i <= 10000; ++i) table += R(i, 2 * i - 1);
  CKVBase* db = Reader(table);
  ASSERT_NE(db, nullptr);
  CKVBStreamDataSet* ds = db->OpenStreamDataSet("D", 1, 8, 0);
  ASSERT_NE(ds, nullptr);
  CDataSetBlockReader* reader = ds->GetBlockReader();
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->GetEntrySize(), 12u);
  EXPECT_EQ(reader->GetEntriesPerBlock(), 8533u);
  EXPECT_EQ(reader->GetBlockSize(), 102396u);
  const struct {
    int32_t step;
    std::string current;
    uint32_t blockEntries;
  } steps[] = {
      {1, R(1, 1), 8533},
      {17064, R(8532, 17063), 8533},
      {17066, R(8533, 17065), 8533},  // after block 0's last entry, before block 1
      {17067, R(8534, 17067), 1467},
      {19999, R(10000, 19999), 1467},
      {50000, R(10000, 19999), 1467},
      {4000, R(2000, 3999), 8533},
  };
  // The entry count reveals which block is loaded. The last step, 4000, comes after lookups in
  // block 1 and so requires going back to block 0, where entry 2000 at step 3999 holds.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    EXPECT_EQ(ds->Load_Reduce(s.step), 1);
    EXPECT_EQ(Current(*ds), s.current);
    EXPECT_EQ(reader->GetEntryCount(), s.blockEntries);
  }
  EXPECT_EQ(reader->GetBlockIndex(), (std::vector<int32_t>{1, 17067}));
  CloseVorandelDataBase(db);
}

TEST_F(Reduce, EveryKindOfValueIsLookedUp) {
  // One such value is longer than the 102396-byte block of the test above, so each entry must be
  // loaded whole despite its size.
  const std::string big(200000, 'q');
  const struct Case {
    const char* what;
    int32_t type, valSize;
    std::string table;
    int32_t step;
    int result;
    std::string current;
  } cases[] = {
      {"complex", 2, 16, Bytes().F64(1).F64(2).I32(1).F64(3).F64(4).I32(5), 7, 1,
       Bytes().F64(3).F64(4).I32(5)},
      {"integer", 5, 4, Bytes().I32(8).I32(1).I32(9).I32(2), 1, 1, Bytes().I32(8).I32(1)},
      {"character", 7, 1, Bytes().U8('x').I32(1).U8('y').I32(4), 3, 1, Bytes().U8('x').I32(1)},
      {"value block", 0, 3, Bytes().Raw("abc").I32(1).Raw("xyz").I32(4), 5, 1,
       Bytes().Raw("xyz").I32(4)},
      {"an entry larger than a block", 8, 200000,
       Bytes().Raw(big).I32(1).Raw(std::string(200000, 'r')).I32(2).Raw(big).I32(3), 2, 1,
       Bytes().Raw(std::string(200000, 'r')).I32(2)},
      {"an empty table", 1, 8, "", 1, 0, R(0, 0)},
      {"only part of an entry", 6, 4, "\x01\x02\x03", 1, 0, Bytes().I32(0).I32(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CKVBase* db = Reader(c.table);
    ASSERT_NE(db, nullptr);
    CKVBStreamDataSet* ds = db->OpenStreamDataSet("D", c.type, c.valSize, 0);
    ASSERT_NE(ds, nullptr);
    // Clearing the error here ensures that the code checked below comes from Load_Reduce and not
    // from opening the database or the table.
    SetLastKVBError(0);
    EXPECT_EQ(ds->Load_Reduce(c.step), c.result);
    // A table without one complete entry is a load error, unlike a step before the first entry,
    // which succeeds. Three bytes of an eight-byte integer entry fail just as an empty table does,
    // and the current value stays zero.
    EXPECT_EQ(GetLastKVBError(), c.result ? 0u : KVBTableError(kKVBKindDataSet, kKVBStepLoad));
    EXPECT_EQ(Current(*ds), c.current);
    CloseVorandelDataBase(db);
  }
}

}  // namespace
}  // namespace kovard

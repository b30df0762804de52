// Block access to samples: dense blocks written as change entries and expanded again,
// raw copies, tables of older files, damaged tables, refused calls and the write lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kovard/error_codes.h"
#include "platform/fs/fault_vfs.h"
#include "platform/storage/compound_file.h"
#include "recording_fixture.h"

namespace kovard {
namespace {

using coretest::Contents;

// Little-endian bytes of values.
std::string Le(double v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}
std::string Le(int32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}
std::string Reals(std::initializer_list<double> values) {
  std::string s;
  for (double v : values) s += Le(v);
  return s;
}
std::string Ints(std::initializer_list<int32_t> values) {
  std::string s;
  for (int32_t v : values) s += Le(v);
  return s;
}
// One entry: value bytes, then the index.
std::string Entry(const std::string& value, int32_t index) { return value + Le(index); }
std::string R(double v, int32_t index) { return Entry(Le(v), index); }

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every case is read with the calling thread alone and with tables cut into parts
// read by several threads at once (each part at least one entry): the results are
// the same.
class Blocks : public coretest::CoreTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  void SetUp() override {
    coretest::CoreTest::SetUp();
    storage::SetReadThreads(GetParam(), 1);
  }
  void TearDown() override {
    storage::SetReadThreads(0);
    coretest::CoreTest::TearDown();
  }
  // A new database whose writing object fn works on.
  std::string Make(const std::function<void(CKVBase&)>& fn) {
    const std::string path = Path("b.kvb");
    CKVBase* db = CreateVorandelDataBase(path.c_str());
    EXPECT_NE(db, nullptr);
    if (db) fn(*db);
    CloseVorandelDataBase(db);
    return path;
  }
  // A new database holding table D with exactly these bytes.
  std::string MakeRaw(int32_t type, int32_t valSize, const std::string& bytes) {
    return Make([&](CKVBase& db) {
      CKVBStreamDataSet* set = db.OpenStreamDataSet("D", type, valSize, 0);
      ASSERT_NE(set, nullptr);
      EXPECT_EQ(db.WriteDataSetBlock(bytes.data(), static_cast<int32_t>(bytes.size()), set, 2), 1);
    });
  }
  static std::string Table(const std::string& path) {
    const auto contents = Contents(path);
    const auto it = contents.find("DataSet/D");
    return it == contents.end() ? "<missing>" : it->second;
  }
  // The result of read on table D of a read-only object of the given version; out
  // starts as outSize bytes of 0xEE.
  static int Read(const std::string& path, int32_t type, int32_t valSize, int32_t version,
                  size_t outSize, std::string& out,
                  const std::function<int(CKVBase&, CKVBStreamDataSet*, void*)>& read) {
    out.assign(outSize, '\xEE');
    CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
    EXPECT_NE(db, nullptr);
    if (!db) return -1;
    db->SetVersion(version);
    CKVBStreamDataSet* set = db->OpenStreamDataSet("D", type, valSize, 0);
    EXPECT_NE(set, nullptr);
    const int result = set ? read(*db, set, out.data()) : -1;
    CloseVorandelDataBase(db);
    return result;
  }
  static int Expand(const std::string& path, int32_t type, int32_t valSize, uint32_t count,
                    size_t valueSize, std::string& out, int32_t version = 4) {
    return Read(path, type, valSize, version, count * valueSize, out,
                [&](CKVBase& db, CKVBStreamDataSet* set, void* to) {
                  return db.ReadDataSetBlock(to, set, 3, count);
                });
  }
};

// Dense blocks of every kind of value: the change entries stored, the samples read
// back (count beyond and within the stored steps), and the raw copy of the table.
TEST_P(Blocks, DenseBlocksBecomeChangeEntriesAndExpandAgain) {
  struct Case {
    const char* what;
    int32_t type, valSize;
    size_t valueSize;
    std::string dense, entries;
    uint32_t count;
    std::string expanded;
  };
  const std::string cplx = Reals({1, 2, 1, 2, 1, 3});
  const Case cases[] = {
      {"real, read past the end", 1, 0, 8, Reals({1, 1, 2, 2, 2, 3}), R(1, 1) + R(2, 3) + R(3, 6),
       8, Reals({1, 1, 2, 2, 2, 3, 3, 3})},
      {"real, read in part", 1, 0, 8, Reals({1, 1, 2, 2, 2, 3}), R(1, 1) + R(2, 3) + R(3, 6), 4,
       Reals({1, 1, 2, 2})},
      {"NaN never equals itself", 1, 0, 8, Reals({kNaN, kNaN, kNaN}),
       R(kNaN, 1) + R(kNaN, 2) + R(kNaN, 3), 3, Reals({kNaN, kNaN, kNaN})},
      {"+0 and -0 are equal", 1, 0, 8, Reals({0.0, -0.0}), R(0.0, 1), 2, Reals({0.0, 0.0})},
      {"a partial sample is dropped", 1, 0, 8, Reals({4}) + "xyz", R(4, 1), 2, Reals({4, 4})},
      {"characters", 7, 0, 1, "aaba", Entry("a", 1) + Entry("b", 3) + Entry("a", 4), 5, "aabaa"},
      {"integers", 6, 0, 4, Ints({5, 5, -7}), Entry(Le(5), 1) + Entry(Le(-7), 3), 4,
       Ints({5, 5, -7, -7})},
      {"enumeration", 5, 0, 4, Ints({2}), Entry(Le(2), 1), 2, Ints({2, 2})},
      {"complex pairs", 2, 0, 16, cplx, Entry(Reals({1, 2}), 1) + Entry(Reals({1, 3}), 3), 3, cplx},
      {"value blocks", 0, 3, 3, "abcabcabd", Entry("abc", 1) + Entry("abd", 3), 4, "abcabcabdabd"},
      {"records", 8, 2, 2, "xyxyzz", Entry("xy", 1) + Entry("zz", 3), 3, "xyxyzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Make([&](CKVBase& db) {
      CKVBStreamDataSet* set = db.OpenStreamDataSet("D", c.type, c.valSize, 0);
      ASSERT_NE(set, nullptr);
      EXPECT_EQ(db.WriteDataSetBlock(c.dense.data(), static_cast<int32_t>(c.dense.size()), set, 3),
                1);
    });
    EXPECT_EQ(Table(path), c.entries);
    std::string out;
    EXPECT_EQ(Expand(path, c.type, c.valSize, c.count, c.valueSize, out), 1);
    EXPECT_EQ(out, c.expanded);

    // Mode 2: the entries byte for byte, when out has room for all of them.
    const uint32_t entries = static_cast<uint32_t>(c.entries.size() / (c.valueSize + 4));
    for (const uint32_t room : {entries, entries - 1}) {
      const int result = Read(path, c.type, c.valSize, 4, c.entries.size(), out,
                              [&](CKVBase& db, CKVBStreamDataSet* set, void* to) {
                                return db.ReadDataSetBlock(to, set, 2, room);
                              });
      EXPECT_EQ(result, room == entries ? 1 : 0);
      EXPECT_EQ(out, room == entries ? c.entries : std::string(c.entries.size(), '\xEE'));
    }
  }
}

// Tables as files hold them, read with the expansion rule (or, in older files, one
// entry per sample); 0xEE marks samples the reader does not write.
TEST_P(Blocks, StoredTablesAreExpandedByTheRule) {
  const std::string untouched(8, '\xEE');
  struct Case {
    const char* what;
    int32_t version;
    std::string entries;
    uint32_t count;
    int result;
    std::string out;
  };
  const Case cases[] = {
      {"first index not 1", 4, R(1, 2) + R(2, 3), 3, 0, untouched + untouched + untouched},
      {"no entries", 4, "", 2, 0, untouched + untouched},
      {"count 0", 4, R(1, 2), 0, 1, ""},
      {"incomplete last entry", 4, R(1, 1) + "\x01\x02\x03\x04\x05", 2, 1, Reals({1, 1})},
      {"indices that go back", 4, R(1, 1) + R(2, 3) + R(3, 2), 5, 1, Reals({1, 1, 2, 3, 3})},
      {"index 0 on the last entry", 4, R(1, 1) + R(2, 0), 3, 1, Reals({1}) + untouched + untouched},
      {"damaged entries past the last sample", 4, R(1, 1) + R(2, 5) + R(3, 0) + R(4, 9) + R(5, -1),
       3, 1, Reals({1, 1, 1})},
      {"indices far ahead, then back", 4, R(1, 1) + R(2, 100) + R(3, 50) + R(4, 60), 6, 1,
       Reals({1, 1, 1, 1, 1, 1})},
      {"index 0 inside", 4, R(1, 1) + R(2, 0) + R(3, 4) + R(4, 5), 5, 1,
       Reals({1}) + untouched + untouched + Reals({3, 4})},
      {"version 3: one sample each", 3, R(5, 2) + R(7, 0), 3, 1,
       untouched + Reals({5}) + untouched},
      {"version 3: out of range", 3, R(5, 4) + R(6, -1) + R(8, 1), 3, 1,
       Reals({8}) + untouched + untouched},
      {"version 3: only count entries", 3, R(5, 2) + R(6, 1), 1, 1, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = MakeRaw(1, 0, c.entries);
    ASSERT_EQ(Table(path), c.entries);
    std::string out;
    EXPECT_EQ(Expand(path, 1, 0, c.count, 8, out, c.version), c.result);
    EXPECT_EQ(out, c.out);
  }
}

TEST_P(Blocks, ComplexPartsGoToSeparateArrays) {
  const std::vector<double> re = {1, 1, 2, 2}, im = {0, 5, 5, 5};
  const std::string path = Make([&](CKVBase& db) {
    CKVBStreamDataSet* set = db.OpenStreamDataSet("D", 2, 0, 0);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(db.WriteDataSetBlock_Cplx(re.data(), im.data(), 32, set), 1);
  });
  EXPECT_EQ(Table(path),
            Entry(Reals({1, 0}), 1) + Entry(Reals({1, 5}), 2) + Entry(Reals({2, 5}), 3));
  struct Case {
    bool wantRe, wantIm;
    std::vector<double> re, im;
  };
  const double u = -99;  // not written
  const Case cases[] = {
      {true, true, {1, 1, 2, 2, 2}, {0, 5, 5, 5, 5}},
      {true, false, {1, 1, 2, 2, 2}, {u, u, u, u, u}},
      {false, true, {u, u, u, u, u}, {0, 5, 5, 5, 5}},
      {false, false, {u, u, u, u, u}, {u, u, u, u, u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.wantRe) + std::to_string(c.wantIm));
    std::vector<double> gotRe(5, u), gotIm(5, u);
    std::string unused;
    EXPECT_EQ(Read(path, 2, 0, 4, 0, unused,
                   [&](CKVBase& db, CKVBStreamDataSet* set, void*) {
                     return db.ReadDataSetBlock_Cplx(c.wantRe ? gotRe.data() : nullptr,
                                                     c.wantIm ? gotIm.data() : nullptr, set, 5);
                   }),
              1);
    EXPECT_EQ(gotRe, c.re);
    EXPECT_EQ(gotIm, c.im);
  }
}

// Tables of several megabytes are read in pieces: runs, gaps, skipped samples and an
// index that goes back fall anywhere, also across the ends of the pieces, and the
// samples are those that the rule gives for the table as a whole.
TEST_P(Blocks, LargeTablesExpandAsOne) {
  // The samples that the rule gives; out holds the samples' starting bytes.
  auto byRule = [](const std::string& table, size_t e, uint32_t count, std::string out) {
    const size_t v = e - 4, n = table.size() / e;
    size_t c = 0;
    for (uint32_t k = 1; k <= count; ++k) {
      const char* entry = table.data() + c * e;
      int32_t index = 0;
      std::memcpy(&index, entry + v, 4);
      const bool last = c + 1 == n;
      if (index == static_cast<int32_t>(k)) {
        out.replace((k - 1) * v, v, entry, v);
        if (!last) ++c;
      } else if (index > static_cast<int32_t>(k)) {
        out.replace((k - 1) * v, v, out, (k - 2) * v, v);
      } else if (index == 0) {
        if (last) break;
        ++c;
      } else {
        for (uint32_t j = k; j <= count; ++j) out.replace((j - 1) * v, v, entry, v);
        break;
      }
    }
    return out;
  };
  struct Case {
    const char* what;
    int32_t type, valSize;
    size_t entries;
    size_t backAt;  // entry whose index goes back to 5 (0: none)
    // Bytes of table per write, each followed by a write to another table, so that
    // the table's sectors lie in runs (and entries across their ends); 0: one write.
    size_t chunk;
    int32_t stride;    // from one index to the next
    size_t zeroEvery;  // every so many entries one with index 0 (0: none)
  };
  const Case cases[] = {
      {"reals", 1, 0, 300000, 0, 0, 1, 997},
      {"reals, an index going back late", 1, 0, 300000, 250001, 0, 1, 0},
      {"20-byte blocks", 0, 20, 150000, 0, 0, 1, 997},
      {"reals in runs", 1, 0, 300000, 0, 100003, 1, 0},
      {"reals in short runs", 1, 0, 40000, 0, 9001, 1, 997},
      {"20-byte blocks in runs", 0, 20, 150000, 0, 70001, 1, 0},
      {"changes only: long gaps", 1, 0, 30000, 0, 0, 50, 0},
      {"reals in whole sectors", 1, 0, 12288, 0, 0, 1, 0},
      {"complex in runs", 2, 0, 50000, 0, 30011, 3, 0},
      {"complex, samples left out", 2, 0, 50000, 0, 0, 1, 4999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t v = c.type == 1 ? 8 : c.type == 2 ? 16 : static_cast<size_t>(c.valSize);
    std::string table;
    int32_t next = 1;
    for (size_t i = 0; i < c.entries; ++i) {
      std::string value(v, '\0');
      const double d = static_cast<double>(i) + 0.5;
      std::memcpy(value.data(), &d, 8);
      if (v > 8) value[8 + i % (v - 8)] = static_cast<char>(i);
      int32_t index = next;
      if (i == c.backAt && i > 0) {
        index = 5;
      } else if (i > 0 && c.zeroEvery > 0 && i % c.zeroEvery == 0) {
        index = 0;  // the sample is left out
      } else if (i > 0 && i % 7 == 0) {
        index = next + 2;  // two samples repeat the one before
      }
      next = index == 0 ? next + 1 : std::max(next, index + c.stride);
      table += Entry(value, index);
    }
    const auto count = static_cast<uint32_t>(next + 3);
    const std::string path =
        c.chunk == 0 ? MakeRaw(c.type, c.valSize, table) : Make([&](CKVBase& db) {
          CKVBStreamDataSet* set = db.OpenStreamDataSet("D", c.type, c.valSize, 0);
          CKVBStreamDataSet* other = db.OpenStreamDataSet("E", 1, 0, 0);
          ASSERT_TRUE(set && other);
          const std::string filler = R(1, 1) + R(2, 2);
          for (size_t at = 0; at < table.size(); at += c.chunk) {
            const size_t n = std::min(c.chunk, table.size() - at);
            ASSERT_EQ(db.WriteDataSetBlock(table.data() + at, static_cast<int32_t>(n), set, 2), 1);
            ASSERT_EQ(
                db.WriteDataSetBlock(filler.data(), static_cast<int32_t>(filler.size()), other, 2),
                1);
          }
        });
    ASSERT_TRUE(Table(path) == table);
    // The same samples whether the table is seen in place or read.
    const bool saved = storage::GetStorageMapping();
    for (const bool inPlace : {true, false}) {
      SCOPED_TRACE(inPlace ? "in place" : "read");
      storage::SetStorageMapping(inPlace);
      std::string out;
      EXPECT_EQ(Expand(path, c.type, c.valSize, count, v, out), 1);
      EXPECT_TRUE(out == byRule(table, v + 4, count, std::string(count * v, '\xEE')));
      if (c.type == 2) {
        // The same samples into two arrays.
        std::vector<double> re(count), im(count);
        std::memset(re.data(), 0xEE, count * 8);  // as out started
        std::memset(im.data(), 0xEE, count * 8);
        std::string unused;
        EXPECT_EQ(Read(path, 2, 0, 4, 0, unused,
                       [&](CKVBase& db, CKVBStreamDataSet* set, void*) {
                         return db.ReadDataSetBlock_Cplx(re.data(), im.data(), set, count);
                       }),
                  1);
        for (uint32_t k = 0; k < count; ++k) {
          ASSERT_EQ(std::memcmp(&re[k], out.data() + k * 16, 8), 0) << k;
          ASSERT_EQ(std::memcmp(&im[k], out.data() + k * 16 + 8, 8), 0) << k;
        }
      }
      // A count within the table reads only what it needs, to the same samples.
      const uint32_t part = count / 3;
      EXPECT_EQ(Expand(path, c.type, c.valSize, part, v, out), 1);
      EXPECT_TRUE(out == byRule(table.substr(0, part * (v + 4)), v + 4, part,
                                std::string(part * v, '\xEE')));
    }
    storage::SetStorageMapping(saved);
  }
}

// A table in runs of sectors read through a file system that refuses maps, and one
// whose k-th read fails: the samples are right, or the call returns 0.
TEST_P(Blocks, ReadErrorsAndRefusedMapsGiveTheSamplesOrNothing) {
  std::string table;
  for (int32_t i = 1; i <= 60000; ++i) table += R(0.5 * i, i + i / 5);  // a gap every 5
  const std::string path = Make([&](CKVBase& db) {
    CKVBStreamDataSet* set = db.OpenStreamDataSet("D", 1, 0, 0);
    CKVBStreamDataSet* other = db.OpenStreamDataSet("E", 1, 0, 0);
    ASSERT_TRUE(set && other);
    for (size_t at = 0; at < table.size(); at += 90001) {
      const size_t n = std::min<size_t>(90001, table.size() - at);
      ASSERT_EQ(db.WriteDataSetBlock(table.data() + at, static_cast<int32_t>(n), set, 2), 1);
      ASSERT_EQ(db.WriteDataSetBlock(table.data(), 12, other, 2), 1);
    }
  });
  const uint32_t count = 72003;
  std::string want;
  ASSERT_EQ(Expand(path, 1, 0, count, 8, want), 1);
  const bool saved = storage::GetStorageMapping();
  storage::SetStorageMapping(true);
  fs::FaultVfs fault(fs::PosixVfs());
  SetDefaultStorageVfs(&fault);
  std::string out;
  fault.FailFrom(fs::FaultOp::Map, 1, ENOTSUP);
  EXPECT_EQ(Expand(path, 1, 0, count, 8, out), 1);
  EXPECT_TRUE(out == want);
  fault.Heal();
  bool reachedEnd = false;
  for (uint64_t k = 1; k < 300 && !reachedEnd; ++k) {
    SCOPED_TRACE("failing read " + std::to_string(k));
    fault.Heal();
    fault.ResetCounters();
    fault.FailNth(fs::FaultOp::Read, k, EIO);
    // Opening may fail too: no object, or no table.
    int result = 0;
    out.assign(count * 8, '\xEE');
    if (CKVBase* db = OpenVorandelDataBaseRO(path.c_str())) {
      db->SetVersion(4);
      if (CKVBStreamDataSet* set = db->OpenStreamDataSet("D", 1, 0, 0))
        result = db->ReadDataSetBlock(out.data(), set, 3, count);
      CloseVorandelDataBase(db);
    }
    reachedEnd = fault.Calls(fs::FaultOp::Read) < k;
    if (reachedEnd || result == 1) {
      EXPECT_EQ(result, 1);
      EXPECT_TRUE(out == want);
    }
  }
  EXPECT_TRUE(reachedEnd);
  SetDefaultStorageVfs(nullptr);
  storage::SetStorageMapping(saved);
}

// Calls that cannot work return 0 and leave the file as it was.
TEST_P(Blocks, RefusedCallsChangeNothing) {
  const double values[2] = {1, 2};
  struct Case {
    const char* what;
    int32_t type, valSize;
    std::function<int(CKVBase&, CKVBStreamDataSet*)> call;
  };
  CKVBase other;
  const Case cases[] = {
      {"no whole sample", 1, 0,
       [&](CKVBase& db, CKVBStreamDataSet* s) { return db.WriteDataSetBlock(values, 7, s, 3); }},
      {"negative size", 1, 0,
       [&](CKVBase& db, CKVBStreamDataSet* s) { return db.WriteDataSetBlock(values, -8, s, 3); }},
      {"value size 0", 0, 0,
       [&](CKVBase& db, CKVBStreamDataSet* s) { return db.WriteDataSetBlock(values, 16, s, 3); }},
      {"type without entries", 3, 0,
       [&](CKVBase& db, CKVBStreamDataSet* s) { return db.WriteDataSetBlock(values, 16, s, 3); }},
      {"complex writer, real set", 1, 0,
       [&](CKVBase& db, CKVBStreamDataSet* s) {
         return db.WriteDataSetBlock_Cplx(values, values, 16, s);
       }},
      {"complex writer, one array", 2, 0,
       [&](CKVBase& db, CKVBStreamDataSet* s) {
         return db.WriteDataSetBlock_Cplx(values, nullptr, 16, s);
       }},
      {"set of another database", 1, 0,
       [&](CKVBase&, CKVBStreamDataSet* s) { return other.WriteDataSetBlock(values, 16, s, 3); }},
      {"no set", 1, 0,
       [&](CKVBase& db, CKVBStreamDataSet*) {
         return db.WriteDataSetBlock(values, 16, nullptr, 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Make([&](CKVBase& db) {
      CKVBStreamDataSet* set = db.OpenStreamDataSet("D", c.type, c.valSize, 0);
      ASSERT_NE(set, nullptr);
      EXPECT_EQ(c.call(db, set), 0);
    });
    EXPECT_EQ(Table(path), "<missing>");
  }

  // Readers need a read-only object (opening for reading needs the Read bit) and a
  // complex set for the complex reader.
  const std::string path = MakeRaw(1, 0, R(1, 1));
  CKVBase* writer = OpenVorandelDataBase(path.c_str());
  ASSERT_NE(writer, nullptr);
  double out[2] = {0, 0};
  SetLastKVBError(0);
  EXPECT_EQ(writer->ReadDataSetBlock(out, writer->OpenStreamDataSet("D", 1, 0, 0), 3, 2), 0);
  EXPECT_EQ(GetLastKVBError(), kKVBErrOpenRExArgs);
  CloseVorandelDataBase(writer);
  std::string unused;
  EXPECT_EQ(Read(path, 1, 0, 4, 0, unused,
                 [&](CKVBase& db, CKVBStreamDataSet* set, void*) {
                   return db.ReadDataSetBlock_Cplx(out, out + 1, set, 1);
                 }),
            0);
  EXPECT_EQ(out[0], 0.0);
}

// While the lock holds the file open, readers and writers use that file and leave it
// open: the lock stays in force, nothing is lost and the file stays sound.
TEST_P(Blocks, LockedDatabaseIsReadAndWrittenInItsOpenFile) {
  const std::string path = Path("locked.kvb");
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  CKVBStreamDataSet* a = db->OpenStreamDataSet("A", 1, 0, 0);
  CKVBStreamDataSet* b = db->OpenStreamDataSet("B", 7, 0, 0);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(LockVorandelDataBase(db), 1);
  const std::string dense = Reals({1, 1, 2});
  EXPECT_EQ(db->WriteDataSetBlock(dense.data(), 24, a, 3), 1);
  double out[4] = {};
  EXPECT_EQ(db->ReadDataSetBlock(out, a, 3, 4), 1);
  EXPECT_EQ(std::vector<double>(out, out + 4), std::vector<double>({1, 1, 2, 2}));
  EXPECT_NE(db->GetRootStorage(), nullptr);
  EXPECT_EQ(db->IsLocked(), 1);
  // Another object cannot get at the file meanwhile.
  {
    coretest::ScopedNoSleep noSleep;
    CKVBase* reader = OpenVorandelDataBaseRO(path.c_str());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->OpenStreamDataSet("A", 1, 0, 0), nullptr);
    CloseVorandelDataBase(reader);
  }
  EXPECT_EQ(db->WriteDataSetBlock("xxy", 3, b, 3), 1);
  EXPECT_EQ(UnlockVorandelDataBase(db), 1);
  CloseVorandelDataBase(db);

  EXPECT_EQ(Contents(path)["DataSet/A"], R(1, 1) + R(2, 3));
  EXPECT_EQ(Contents(path)["DataSet/B"], Entry("x", 1) + Entry("y", 3));
  bool tools = false;
  EXPECT_EQ(coretest::OutsideToolsVerdict(path, &tools), "");
}

// A disk that runs full at any point of a block write: the call fails, the table is
// left without a part of the block, and the file stays sound and writable.
TEST_P(Blocks, AFullDiskLeavesNoPartOfABlock) {
  fs::FaultVfs fault(fs::PosixVfs());
  SetDefaultStorageVfs(&fault);
  std::string dense;
  std::string entries;
  for (int32_t i = 1; i <= 3000; ++i) {
    dense += Le(0.25 * i);
    entries += R(0.25 * i, i);
  }
  for (const uint64_t budget : {0, 512, 4096, 20000, 40000, 1000000}) {
    SCOPED_TRACE(budget);
    const std::string path = MakeRaw(1, 0, R(1, 1));
    CKVBase* db = OpenVorandelDataBase(path.c_str());
    ASSERT_NE(db, nullptr);
    CKVBStreamDataSet* set = db->OpenStreamDataSet("E", 1, 0, 0);
    fault.SetByteBudget(budget);
    const int result =
        db->WriteDataSetBlock(dense.data(), static_cast<int32_t>(dense.size()), set, 3);
    fault.ClearByteBudget();
    if (budget < entries.size()) {
      EXPECT_EQ(result, 0);
    } else if (budget == 1000000) {
      EXPECT_EQ(result, 1);
    }
    const std::string after = Contents(path)["DataSet/E"];
    EXPECT_EQ(after, result ? entries : "");
    EXPECT_EQ(Table(path), R(1, 1));
    if (!result) {
      EXPECT_EQ(db->WriteDataSetBlock(dense.data(), static_cast<int32_t>(dense.size()), set, 3), 1);
      EXPECT_EQ(Contents(path)["DataSet/E"], entries);
    }
    CloseVorandelDataBase(db);
    bool tools = false;
    EXPECT_EQ(coretest::OutsideToolsVerdict(path, &tools), "");
  }
  SetDefaultStorageVfs(nullptr);
}

// Every window of steps of a table reads as the same steps of the dense samples,
// in tables with gaps, every-step tables, each value layout, a table deep enough for
// the search to take many probes, and windows reaching past the last entry.
TEST_P(Blocks, WindowsOfStepsAreTheDenseSamplesTheyCover) {
  struct Case {
    const char* what;
    int32_t type, valSize, version;
    size_t valueSize;
    std::string entries;
    uint32_t steps;
  };
  std::string deep;
  int32_t index = 1;
  for (int i = 0; i < 600; ++i, index += 1 + (i * 7) % 5) deep += R(i * 0.5, index);
  std::string everyStep;
  for (int32_t i = 1; i <= 40; ++i) everyStep += Entry(Le(i * 3), i);
  const Case cases[] = {
      {"real with gaps", 1, 0, 4, 8, R(1, 1) + R(2, 3) + R(3, 6), 8},
      {"a single entry", 1, 0, 4, 8, R(9, 1), 4},
      {"integers every step", 6, 0, 4, 4, everyStep, 42},
      {"characters", 7, 0, 4, 1, Entry("a", 1) + Entry("b", 3) + Entry("a", 4), 6},
      {"complex pairs", 2, 0, 4, 16, Entry(Reals({1, 2}), 1) + Entry(Reals({1, 3}), 3), 5},
      {"value blocks", 0, 3, 4, 3, Entry("abc", 1) + Entry("abd", 3), 5},
      {"many entries", 1, 0, 4, 8, deep, static_cast<uint32_t>(index + 2)},
      // Read through whole: each entry names the one sample it holds.
      {"a version-3 table", 1, 0, 3, 8, R(5, 2) + R(7, 0) + R(6, 4), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = MakeRaw(c.type, c.valSize, c.entries);
    CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
    ASSERT_NE(db, nullptr);
    db->SetVersion(c.version);
    CKVBStreamDataSet* set = db->OpenStreamDataSet("D", c.type, c.valSize, 0);
    ASSERT_NE(set, nullptr);
    std::string whole(c.steps * c.valueSize, '\xEE');
    ASSERT_EQ(db->ReadDataSetBlock(whole.data(), set, 3, c.steps), 1);
    // The deep table: a sample of windows, all of them for the small ones.
    const uint32_t stride = c.steps > 100 ? 37 : 1;
    for (uint32_t first = 0; first <= c.steps; first += stride) {
      for (uint32_t last = first; last <= c.steps; last += stride) {
        std::string window((last - first) * c.valueSize, '\xEE');
        ASSERT_EQ(db->ReadDataSetWindow(window.data(), set, first, last), 1)
            << first << ".." << last;
        ASSERT_EQ(window, whole.substr(first * c.valueSize, window.size()))
            << first << ".." << last;
      }
    }
    CloseVorandelDataBase(db);
  }
}

// Windows the reader refuses, and damaged tables: one that does not start at the
// first step fails as a whole read does; indices that go back inside the window are
// expanded as the whole read expands them.
TEST_P(Blocks, WindowsOfDamagedTablesAndRefusedWindows) {
  struct Case {
    const char* what;
    std::string entries;
    uint32_t first, last;
    int result;
  };
  const Case cases[] = {
      {"first entry not at step 1", R(1, 2) + R(2, 3), 0, 2, 0},
      {"first entry not at step 1, later window", R(1, 2) + R(2, 3), 2, 3, 0},
      {"no entries", "", 0, 1, 0},
      {"first after last", R(1, 1), 2, 1, 0},
      {"an empty window", R(1, 1), 3, 3, 1},
      {"indices that go back", R(1, 1) + R(5, 4) + R(2, 3) + R(7, 8), 0, 9, 1},
      {"an index 0", R(1, 1) + R(5, 0) + R(2, 3), 0, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = MakeRaw(1, 0, c.entries);
    std::string window;
    EXPECT_EQ(Read(path, 1, 0, 4, (c.last > c.first ? c.last - c.first : 0) * 8, window,
                   [&](CKVBase& db, CKVBStreamDataSet* set, void* to) {
                     return db.ReadDataSetWindow(to, set, c.first, c.last);
                   }),
              c.result);
    if (c.result == 1 && c.last > c.first) {
      std::string whole;
      ASSERT_EQ(Expand(path, 1, 0, c.last, 8, whole), 1);
      EXPECT_EQ(window, whole.substr(c.first * 8));
    }
  }
}

// The steps at which a monotonic real channel lies between two values: rising and
// falling, with plateaus of reduced entries, bounds in either order, windows before,
// after and between the values, and tables the search cannot use.
TEST_P(Blocks, WindowsOfValuesOfAMonotonicChannel) {
  struct Case {
    const char* what;
    int32_t type;
    std::string entries;
    uint32_t count;
    double from, to;
    int result;
    uint32_t first, last;
  };
  const std::string rising = R(0, 1) + R(1, 2) + R(2, 3) + R(3, 4) + R(4, 5);
  const std::string falling = R(4, 1) + R(3, 2) + R(2, 3) + R(1, 4) + R(0, 5);
  // Values 0 0 1 1 1 2 2.
  const std::string plateaus = R(0, 1) + R(1, 3) + R(2, 6);
  const Case cases[] = {
      {"rising, inner bounds", 1, rising, 5, 1, 3, 1, 1, 4},
      {"rising, between samples", 1, rising, 5, 1.5, 2.5, 1, 2, 3},
      {"rising, bounds swapped", 1, rising, 5, 3, 1, 1, 1, 4},
      {"rising, all of it", 1, rising, 5, -10, 10, 1, 0, 5},
      {"rising, past the end", 1, rising, 5, 5, 6, 1, 5, 5},
      {"rising, before the start", 1, rising, 5, -3, -1, 1, 0, 0},
      {"rising, fewer steps than entries", 1, rising, 3, 1, 10, 1, 1, 3},
      {"falling", 1, falling, 5, 1, 3, 1, 1, 4},
      {"plateaus, one value", 1, plateaus, 7, 1, 1, 1, 2, 5},
      {"plateaus, around one value", 1, plateaus, 7, 0.5, 1.5, 1, 2, 5},
      {"plateaus, the last value holds", 1, plateaus, 7, 2, 9, 1, 5, 7},
      {"a NaN at the start", 1, R(std::nan(""), 1) + R(1, 2), 2, 0, 1, 0, 0, 0},
      {"not real", 6, Entry(Le(1), 1), 1, 0, 1, 0, 0, 0},
      {"no entries", 1, "", 0, 0, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = MakeRaw(c.type, 0, c.entries);
    uint32_t first = 99;
    uint32_t last = 99;
    std::string unused;
    EXPECT_EQ(Read(path, c.type, 0, 4, 0, unused,
                   [&](CKVBase& db, CKVBStreamDataSet* set, void*) {
                     return db.FindDataSetWindow(set, c.count, c.from, c.to, &first, &last);
                   }),
              c.result);
    if (c.result) {
      EXPECT_EQ(std::make_pair(first, last), std::make_pair(c.first, c.last));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ReadThreads, Blocks, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& p) {
                           return p.param == 1 ? std::string("OneThread")
                                               : "Threads" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace kovard

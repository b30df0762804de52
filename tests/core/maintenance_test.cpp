// Maintenance: conversion of version-3 files, compression of real data sets into
// change entries, defragmentation with its counter, and files that stay sound (and
// untouched on failure).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "hand_made_tables.h"
#include "platform/fs/fault_vfs.h"
#include "platform/fs/vfs.h"
#include "recording_fixture.h"

namespace kovard::coretest {
namespace {

using ::testing::ElementsAre;

// Builds databases through the ordinary writer, overwrites single streams with bytes put together
// by hand to imitate older or particular files, and then runs conversion, compression or
// defragmentation on them. The outcome is judged by the decoded streams, by the raw file bytes
// where nothing may have been written, and by the inode and the directory listing where a file is
// replaced. Conversion has no call of its own in these tests beyond a few direct checks, because
// opening a version 3 file for writing performs it. Failures are provoked by exchanging the
// default file system, which is global and must be put back before the substitute goes out of
// scope.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One stored sample of a real data set: 8 bytes of value followed by a 4-byte sample index, 12
// bytes with no padding. The sizes worked out in the tests below rest on this.
std::string Real(double v, int32_t index) {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &v, 8);
  return bytes + I32(index);
}

// A channel record in the layout of version 3 (no init block).
std::string ChannelV3(const std::string& name, const std::string& typeName, int32_t type,
                      const std::string& table, int32_t id) {
  // The fields follow one another without separators, so their order is the format. The number
  // after the data set's name is the channel's identifier, and 0 there marks a deleted channel.
  return Str(name) + Str("V") + Str("") + Str(typeName) + I32(type) + Str(table) + I32(id) + I32(0);
}

// Five bytes: the version in four and the defragmentation counter in one. A bare I32 is the
// shorter record of older writers, which has no counter.
std::string VersionRecord(int32_t version, unsigned char counter) {
  return I32(version) + std::string(1, static_cast<char>(counter));
}

class MaintenanceTest : public CoreTest {
 protected:
  // A database with one simulation whose channels are given as name, data type and
  // samples (value, index); returns the channel table's name.
  struct Channel {
    const char* name;
    int32_t type;
    std::vector<std::pair<double, int32_t>> samples;
  };
  // The data sets are named after the channel table with the channel's position from 1 appended,
  // so the second entry of `channels` is stored in table + "_2". The tests rely on this to address
  // a data set. If the database cannot be created the result is an empty name, and the test has
  // already been marked as failed.
  std::string Build(const std::string& path, const std::vector<Channel>& channels) {
    CKVBase* db = CreateVorandelDataBase(path.c_str());
    EXPECT_NE(db, nullptr);
    if (!db) return {};
    CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "m", 1, 0, "t");
    EXPECT_NE(table, nullptr);
    const std::string name = table ? table->GetStreamName() : "";
    for (const Channel& c : channels) {
      CKVBStreamDataSet* data =
          table ? db->USER_AddChannel(table, c.name, "V", "", c.type) : nullptr;
      EXPECT_NE(data, nullptr) << c.name;
      for (const auto& [value, index] : c.samples) {
        // Only types 1 (real) and 7 (char) store samples. A channel of another type would be added
        // here with an empty data set and no complaint.
        if (data && c.type == 1) data->Store(value, index);
        if (data && c.type == 7) {
          data->Set(static_cast<char>(value), index);
          data->Store();
        }
      }
    }
    // The close writes out what is still buffered, so the file is complete when the name is
    // returned.
    CloseVorandelDataBase(db);
    return name;
  }

  // A file in which a large data set was removed from the middle: plenty of free
  // space. The channels are "gone" (its data set removed), "t" and "kept".
  std::string BuildWithFreeSpace(const std::string& path) {
    std::vector<std::pair<double, int32_t>> many;
    // 20000 samples of 12 bytes are 240,000 bytes for each of the two large data sets. Removing
    // the first leaves about half of the file unused, enough for the tests to demand a result
    // below three quarters of the old size.
    for (int32_t i = 1; i <= 20000; ++i) many.emplace_back(i, i);
    const std::string table =
        Build(path, {{"gone", 1, many}, {"t", 1, many}, {"kept", 1, {{1, 1}}}});
    CKVBase* db = OpenVorandelDataBase(path.c_str());
    EXPECT_NE(db, nullptr);
    if (db) {
      EXPECT_EQ(db->DeleteStreamDataSet((table + "_1").c_str(), 1), 1);
    }
    CloseVorandelDataBase(db);
    return table;
  }

  // The files left in the scratch directory.
  std::vector<std::string> DirFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with a list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Gives the database's protected maintenance members to the tests.
class MaintDb : public CKVBase {
 public:
  using CKVBase::CKVBase;
  using CKVBase::DetermineTheoreticalSize;
};

TEST_F(MaintenanceTest, Version3FileIsConvertedWhenOpenedForWriting) {
  const std::string v4 = Path("v4.kvb"), v3 = Path("v3.kvb");
  const std::string table = Build(
      v4, {{"t", 1, {{0, 1}, {1, 2}}}, {"v", 1, {{5, 1}, {6, 2}}}, {"c", 7, {{'a', 1}, {'b', 2}}}});
  std::filesystem::copy_file(v4, v3);
  // The same file as an older writer left it: version 3, defragmentation counter
  // 7, channel records without init blocks.
  PutStream(v3, "Version", VersionRecord(3, 7));
  PutStream(v3, "Channel/" + table,
            ChannelV3("t", "real", 1, table + "_1", 1) +
                ChannelV3("v", "real", 1, table + "_2", 2) +
                ChannelV3("c", "char", 7, table + "_3", 3));
  // The untouched version 4 file is the reference. Only the version record differs, since the
  // counter 7 must come through the conversion.
  auto expected = Contents(v4);
  expected["Version"] = VersionRecord(4, 7);

  CKVBase* db = OpenVorandelDataBase(v3.c_str());
  ASSERT_NE(db, nullptr);
  // The conversion happened inside the open, and neither the mode nor the progress setting may
  // show a trace of it.
  EXPECT_EQ(db->GetMode(), KVB_MODE_DB_WRITE);
  EXPECT_EQ(db->GetProgressDialogMode(), 5);
  CloseVorandelDataBase(db);
  // Version 4 records are the same bytes the current writer makes; the data sets
  // and the other tables are untouched.
  EXPECT_EQ(Contents(v3), expected);
  EXPECT_THAT(RealSamples(v3, table + "_2"), ElementsAre(5, 6));
}

TEST_F(MaintenanceTest, ConversionKeepsEachChannelOnItsDataSet) {
  const std::string path = Path("gap.kvb");
  // "v" sits behind a deleted channel. If the conversion numbered the remaining channels afresh,
  // "v" would become 2 and end up on the data set of "gone"; it has to keep 3 and its sample 9.
  const std::string table =
      Build(path, {{"t", 1, {{0, 1}}}, {"gone", 1, {{1, 1}}}, {"v", 1, {{9, 1}}}});
  PutStream(path, "Version", VersionRecord(3, 0));
  // The second channel was marked deleted (identifier 0).
  PutStream(path, "Channel/" + table,
            ChannelV3("t", "real", 1, table + "_1", 1) +
                ChannelV3("gone", "real", 1, table + "_2", 0) +
                ChannelV3("v", "real", 1, table + "_3", 3));
  CKVBase* db = OpenVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  CloseVorandelDataBase(db);
  EXPECT_THAT(Live<CKVBStreamChannel>(path, ChannelTable(table)),
              ElementsAre("t:" + table + "_1/real", "v:" + table + "_3/real"));
  // The record with identifier 0 is not carried over, so the identifiers have a gap: 1 and 3.
  EXPECT_THAT(AllIDs<CKVBStreamChannel>(path, ChannelTable(table)), ElementsAre(1, 3));
  EXPECT_THAT(RealSamples(path, table + "_3"), ElementsAre(9));
}

// The conversion is whole or not at all: every version record must say 3 and the
// table must read to its end. Any other table leaves the file as it was, still of
// version 3 where its first record says so, and readable as such.
TEST_F(MaintenanceTest, VersionRecordsDecideTheConversion) {
  // A single 4-byte record converts and gets counter 0, but two of them do not: together they are
  // 8 bytes, which is one 5-byte record with 3 bytes left over, so the table does not read to its
  // end.
  struct Row {
    const char* what;
    std::string version;  // bytes of "Version"
    bool opens;
    std::string after;  // "Version" afterwards, when converted
  } rows[] = {
      {"version 3", VersionRecord(3, 2), true, VersionRecord(4, 2)},
      {"4-byte record of an older writer", I32(3), true, VersionRecord(4, 0)},
      {"3 then 3: each record where it stands", VersionRecord(3, 1) + VersionRecord(3, 2), true,
       VersionRecord(4, 1) + VersionRecord(4, 2)},
      {"version 2", VersionRecord(2, 0), false, ""},
      {"3 then 5", VersionRecord(3, 0) + VersionRecord(5, 0), false, ""},
      {"5 then 3", VersionRecord(5, 0) + VersionRecord(3, 0), false, ""},
      {"3 then 4: converted in part", VersionRecord(3, 0) + VersionRecord(4, 0), false, ""},
      {"3 then 3 then 7", VersionRecord(3, 0) + VersionRecord(3, 1) + VersionRecord(7, 0), false,
       ""},
      {"3 then a record cut short", VersionRecord(3, 0) + std::string("\x03\x00", 2), false, ""},
      {"two 4-byte records", I32(3) + I32(3), false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = Path("v.kvb");
    const std::string table = Build(path, {{"t", 1, {{0, 1}}}, {"v", 1, {{2, 1}}}});
    PutStream(
        path, "Channel/" + table,
        ChannelV3("t", "real", 1, table + "_1", 1) + ChannelV3("v", "real", 1, table + "_2", 2));
    PutStream(path, "Version", r.version);
    const auto before = Contents(path);
    // The raw bytes are kept besides the decoded contents, because a refused conversion must not
    // write at all, not even something that decodes to the same streams.
    const std::string bytes = FileBytes(path);
    SetLastKVBError(0);
    CKVBase* db = OpenVorandelDataBase(path.c_str());
    EXPECT_EQ(db != nullptr, r.opens);
    if (!db) {
      EXPECT_EQ(GetLastKVBError(), kKVBErrOpenVersion);
    }
    CloseVorandelDataBase(db);
    if (r.opens) {
      EXPECT_EQ(Contents(path)["Version"], r.after);
      continue;
    }
    EXPECT_TRUE(FileBytes(path) == bytes);
    EXPECT_EQ(Contents(path), before);
    // The first record alone decides how a read-only open sees the file. "3 then 5" is refused for
    // writing but still reads as version 3, whereas "5 then 3" is not tried here.
    if (r.version.substr(0, 4) == I32(3)) {
      CKVBase* ro = OpenVorandelDataBaseRO(path.c_str());
      ASSERT_NE(ro, nullptr);
      EXPECT_EQ(ro->GetVersion(), 3);
      CloseVorandelDataBase(ro);
      EXPECT_THAT(Live<CKVBStreamChannel>(path, ChannelTable(table)),
                  ElementsAre("t:" + table + "_1/real", "v:" + table + "_2/real"));
      EXPECT_THAT(RealSamples(path, table + "_2"), ElementsAre(2));
    }
  }
  // A current file is not converted again; the mode comes back all the same.
  const std::string current = Path("v4.kvb");
  Build(current, {{"t", 1, {{0, 1}}}});
  const auto before = Contents(current);
  CKVBase* db = OpenVorandelDataBase(current.c_str());
  ASSERT_NE(db, nullptr);
  // The result 0 means here that nothing was converted. The mode is checked as well, because the
  // call must restore it on this path too.
  EXPECT_EQ(db->ConvertKVBFrom3(), 0);
  EXPECT_EQ(db->GetMode(), KVB_MODE_DB_WRITE);
  CloseVorandelDataBase(db);
  EXPECT_EQ(Contents(current), before);
}

TEST_F(MaintenanceTest, CompressStoresRepeatedValuesOnce) {
  const std::string path = Path("c.kvb");
  // The pairs are value and sample index: 0 at samples 1 to 3, then 1 at samples 4 and 5.
  const std::vector<std::pair<double, int32_t>> perSample = {
      {0, 1}, {0, 2}, {0, 3}, {1, 4}, {1, 5}};
  const std::string table =
      Build(path, {{"before", 1, perSample},  // precedes "t": stays
                   {"t", 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}},
                   {"v", 1, perSample},
                   {"late", 1, {{1, 1}, {1, 2}, {2, 9}}},     // beyond "t": stays
                   {"nofirst", 1, {{0, 2}, {0, 3}, {1, 4}}},  // no sample 1: stays
                   {"c", 7, {{'a', 1}, {'a', 2}}}});          // not real: stays
  // The expectation is the file before compression with one stream exchanged, so any change to
  // another data set or table fails the comparison.
  auto expected = Contents(path);
  // Only the samples at which the value changes remain: 0 from sample 1 and 1 from sample 4. Five
  // records of 12 bytes shrink from 60 to 24 bytes.
  expected["DataSet/" + table + "_3"] = Real(0, 1) + Real(1, 4);

  CKVBase* db = OpenVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Compress(), 1);
  EXPECT_EQ(db->GetProgressDialogMode(), 5);
  EXPECT_EQ(db->GetMode(), KVB_MODE_DB_WRITE);
  CloseVorandelDataBase(db);
  EXPECT_EQ(Contents(path), expected);

  CKVBase* ro = OpenVorandelDataBaseRO(path.c_str());
  CKVBStreamDataSet* back = ro->OpenStreamDataSet((table + "_3").c_str(), 1, 0, 0);
  double samples[5] = {};
  ASSERT_EQ(ro->ReadDataSetBlock(samples, back, 1, 5), 1);
  // Reading fills the gaps again: samples 2 and 3 take the 0 of sample 1, and sample 5 takes the 1
  // of sample 4, so a reader gets the five values that were stored.
  EXPECT_THAT(samples, ElementsAre(0, 0, 0, 1, 1));
  CloseVorandelDataBase(ro);
}

// The size is looked at only when the counter stands at 0. Otherwise the call just counts: 3
// becomes 4, and 10 goes back to 0, so that the next call checks again. A check moves the counter
// from 0 to 1 whether or not it leads to a defragmentation.
TEST_F(MaintenanceTest, DefragCounterDecidesWhenTheSizeIsChecked) {
  struct Row {
    unsigned char counter;
    bool freeSpace;
    int result;
    unsigned char after;
  } rows[] = {
      {3, true, 0, 4},
      {10, true, 0, 0},
      {0, true, 1, 1},
      {0, false, 0, 1},  // compact: the file is not 5 % larger than its content
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.counter) + (r.freeSpace ? " with free space" : " compact"));
    const std::string path = Path("d.kvb");
    std::filesystem::remove(path);
    if (r.freeSpace) {
      BuildWithFreeSpace(path);
    } else {
      std::vector<std::pair<double, int32_t>> many;
      // 100000 samples of 12 bytes are about 1.2 MB of content, large enough for the file's own
      // overhead to stay under the 5 % limit.
      for (int32_t i = 1; i <= 100000; ++i) many.emplace_back(i, i);
      Build(path, {{"t", 1, many}});
    }
    // Sets the counter by hand, so the row does not depend on what building the file left there.
    PutStream(path, "Version", VersionRecord(4, r.counter));
    auto expected = Contents(path);
    expected["Version"] = VersionRecord(4, r.after);
    const auto sizeBefore = std::filesystem::file_size(path);
    const ino_t fileBefore = Inode(path);

    CKVBase* db = OpenVorandelDataBase(path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->Defrag(1), r.result);
    CloseVorandelDataBase(db);
    EXPECT_EQ(Contents(path), expected);
    // A defragmented file is a new file in place of the old one.
    EXPECT_EQ(Inode(path) != fileBefore, r.result == 1);
    if (r.result) {
      EXPECT_LT(std::filesystem::file_size(path), sizeBefore * 3 / 4);
    }
    // The copy is made beside the database, so a forgotten temporary file would show up here.
    EXPECT_THAT(DirFiles(), ElementsAre("d.kvb"));
  }
}

TEST_F(MaintenanceTest, DefragKeepsPendingRecordsAndAccessRights) {
  const std::string path = Path("p.kvb");
  const std::string table = BuildWithFreeSpace(path);
  // The file is replaced by a new one, which would get default rights. Group write is included
  // because the usual umask of 022 withholds it, so a lost setting is noticed.
  const auto rights = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read | std::filesystem::perms::group_write;
  std::filesystem::permissions(path, rights);
  CKVBase* db = OpenVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  CKVBStreamDataSet* kept = db->OpenStreamDataSet((table + "_3").c_str(), 1, 0, 0);
  ASSERT_NE(kept, nullptr);
  // Stored but not flushed: sample 2 exists only in the buffer of `kept` while the file underneath
  // is exchanged.
  kept->Store(2.0, 2);
  const auto sizeBefore = std::filesystem::file_size(path);
  EXPECT_EQ(db->Defrag(), 1);
  EXPECT_LT(std::filesystem::file_size(path), sizeBefore * 3 / 4);
  // Defragmentation neither writes the pending sample nor drops it. The file holds only sample 1
  // until the close appends sample 2 to the new file.
  EXPECT_THAT(RealSamples(path, table + "_3"), ElementsAre(1));
  EXPECT_EQ(std::filesystem::status(path).permissions(), rights);
  CloseVorandelDataBase(db);
  EXPECT_THAT(RealSamples(path, table + "_3"), ElementsAre(1, 2));
}

TEST_F(MaintenanceTest, LockedDatabaseRefusesMaintenance) {
  const std::string path = Path("l.kvb");
  // The repeated values would give Compress something to do, and the counter 0 set below would
  // make Defrag(1) at least count up to 1. Unchanged bytes therefore show that the calls were
  // refused and did not merely find nothing to do.
  const std::string table = Build(path, {{"t", 1, {{0, 1}, {0, 2}}}, {"v", 1, {{0, 1}, {0, 2}}}});
  PutStream(path, "Version", VersionRecord(4, 0));
  const std::string bytes = FileBytes(path);
  const std::vector<std::pair<const char*, std::function<int(CKVBase&)>>> ops = {
      {"ConvertKVBFrom3", [](CKVBase& d) { return d.ConvertKVBFrom3(); }},
      {"Compress", [](CKVBase& d) { return d.Compress(); }},
      {"Defrag()", [](CKVBase& d) { return d.Defrag(); }},
      {"Defrag(1)", [](CKVBase& d) { return d.Defrag(1); }},
  };
  CKVBase* db = OpenVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(LockVorandelDataBase(db), 1);
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(op(*db), 0);
    EXPECT_EQ(db->GetMode(), KVB_MODE_DB_WRITE);
  }
  // The lock is taken off before the close, and the bytes are compared only afterwards, so a write
  // delayed until the close would be noticed as well.
  UnlockVorandelDataBase(db);
  CloseVorandelDataBase(db);
  EXPECT_EQ(FileBytes(path), bytes);
}

// Fails the renames of the file system below it.
class RenameFailsVfs final : public fs::Vfs {
 public:
  // Only a reference is kept, so the file system below has to outlive this object.
  explicit RenameFailsVfs(fs::Vfs& inner) : m_inner(inner) {}
  fs::Err Open(const std::string& p, unsigned f, std::unique_ptr<fs::File>* out) override {
    return m_inner.Open(p, f, out);
  }
  fs::Err Remove(const std::string& p) override { return m_inner.Remove(p); }
  // EXDEV is what a rename across two file systems reports. Everything else is passed on, so the
  // copy itself succeeds and the work fails only at the very last step.
  fs::Err Rename(const std::string&, const std::string&) override { return EXDEV; }
  fs::Err RenameNoReplace(const std::string&, const std::string&) override { return EXDEV; }
  bool Exists(const std::string& p) override { return m_inner.Exists(p); }
  fs::Err ResolveLink(const std::string& p, std::string* out) override {
    return m_inner.ResolveLink(p, out);
  }
  fs::Err SyncDirectory(const std::string& p) override { return m_inner.SyncDirectory(p); }
  fs::Err MakeTempPath(const std::string& prefix, std::string* out) override {
    return m_inner.MakeTempPath(prefix, out);
  }

 private:
  fs::Vfs& m_inner;
};

TEST_F(MaintenanceTest, FailedDefragLeavesTheDatabaseUntouched) {
  const std::string path = Path("f.kvb");
  BuildWithFreeSpace(path);
  const std::string bytes = FileBytes(path);
  struct Row {
    const char* what;
    std::function<void(fs::FaultVfs&)> arm;
  } rows[] = {
      {"the rename fails", [](fs::FaultVfs&) {}},
      {"the disk is full", [](fs::FaultVfs& f) { f.SetByteBudget(4096); }},
      {"the copy cannot be synced", [](fs::FaultVfs& f) { f.FailFrom(fs::FaultOp::Sync, 1); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    CKVBase* db = OpenVorandelDataBase(path.c_str());
    ASSERT_NE(db, nullptr);
    fs::FaultVfs faults(fs::PosixVfs());
    RenameFailsVfs renameFails(fs::PosixVfs());
    r.arm(faults);
    const bool rename = std::string(r.what) == "the rename fails";
    // Installed only after the database is open, so the faults hit the defragmentation and not the
    // open. The pointer refers to locals of this iteration and must be reset before they go, and
    // before the close, which needs a working file system.
    SetDefaultStorageVfs(rename ? static_cast<fs::Vfs*>(&renameFails) : &faults);
    EXPECT_EQ(db->Defrag(), 0);
    SetDefaultStorageVfs(nullptr);
    CloseVorandelDataBase(db);
    EXPECT_EQ(FileBytes(path), bytes);
    // The partial copy has to be removed after each kind of failure; only the database itself may
    // remain.
    EXPECT_THAT(DirFiles(), ElementsAre("f.kvb"));
  }
}

// The progress sink hears how far the work has come: from 0 of the total, never
// back, to the total when the work went through, and short of it when it failed or
// was stopped. A defragmentation counts the bytes it copies, so that a long copy is
// heard often; one that is stopped leaves the file as it was.
TEST_F(MaintenanceTest, ProgressSinkFollowsTheWork) {
  // Defrag on a file system with faults armed by arm.
  auto defragWith = [](std::function<void(fs::FaultVfs&)> arm) {
    // `arm` is captured by value because the returned function is stored in the table and runs
    // long after defragWith has returned.
    return [arm](CKVBase& db) {
      fs::FaultVfs faults(fs::PosixVfs());
      arm(faults);
      SetDefaultStorageVfs(&faults);
      const int done = db.Defrag();
      SetDefaultStorageVfs(nullptr);
      return done;
    };
  };
  struct Row {
    const char* what;
    std::function<int(CKVBase&)> work;
    bool fails;
    // For compression the total is 2, the data sets "a" and "b" behind "t". For defragmentation it
    // is a byte count that the test does not predict, so it is taken from the first report.
    uint64_t total;     // 0: whatever the work says, the same throughout
    bool large;         // a database of about 3.6 MB rather than a few samples
    size_t minReports;  // at least this many
    bool stop = false;  // the stop function asks to stop after the second report
  } rows[] = {
      {"compress", [](CKVBase& db) { return db.Compress(); }, false, 2, false, 2},
      {"compress stopped", [](CKVBase& db) { return db.Compress(); }, true, 2, false, 2, true},
      {"defrag", [](CKVBase& db) { return db.Defrag(); }, false, 0, false, 3},
      {"defrag of a long data set", [](CKVBase& db) { return db.Defrag(); }, false, 0, true, 6},
      {"defrag stopped during the copy", [](CKVBase& db) { return db.Defrag(); }, true, 0, true, 2,
       true},
      {"defrag whose copy cannot be synced",
       defragWith([](fs::FaultVfs& f) { f.FailFrom(fs::FaultOp::Sync, 1); }), true, 0, false, 1},
      {"defrag whose disk fills up during the copy",
       defragWith([](fs::FaultVfs& f) { f.SetByteBudget(1u << 20); }), true, 0, true, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = Path("p.kvb");
    std::filesystem::remove(path);
    const std::vector<std::pair<double, int32_t>> repeated = {{0, 1}, {0, 2}, {1, 3}};
    std::vector<std::pair<double, int32_t>> steps = {{0, 1}, {1, 2}, {2, 3}};
    if (r.large) {
      // 300000 samples of 12 bytes are 3.6 MB, more than the 1 MiB budget of the full-disk row, so
      // that copy breaks off partway.
      for (int32_t i = 4; i <= 300000; ++i) steps.emplace_back(i, i);
    }
    Build(path, {{"t", 1, steps}, {"a", 1, repeated}, {"b", 1, repeated}});
    const std::string before = FileBytes(path);
    CKVBase* db = OpenVorandelDataBase(path.c_str());
    ASSERT_NE(db, nullptr);
    std::vector<std::pair<uint64_t, uint64_t>> heard;
    db->SetMaintenanceProgress(
        [&](uint64_t done, uint64_t total) { heard.emplace_back(done, total); });
    // The stop function goes by the number of reports heard so far, so the work has to ask it
    // after reporting. Exactly two reports show that it was asked before a third was sent.
    db->SetMaintenanceStop([&] { return r.stop && heard.size() >= 2; });
    EXPECT_EQ(r.work(*db), r.fails ? 0 : 1);
    // Both callbacks refer to locals of this iteration, so they are taken out before the database
    // is closed.
    db->SetMaintenanceProgress(nullptr);
    db->SetMaintenanceStop(nullptr);
    CloseVorandelDataBase(db);
    if (r.stop) {
      EXPECT_EQ(heard.size(), 2u);  // nothing after the stop
      EXPECT_THAT(DirFiles(), ElementsAre("p.kvb"));
    }
    // Only the stopped defragmentation has to leave the bytes as they were; for the stopped
    // compression just the reports and the directory are checked.
    if (r.stop && r.large) {
      EXPECT_EQ(FileBytes(path), before);
    }
    ASSERT_FALSE(heard.empty());
    const uint64_t total = r.total ? r.total : heard.front().second;
    EXPECT_EQ(heard.front(), std::make_pair(uint64_t{0}, total));
    for (size_t i = 1; i < heard.size(); ++i) {
      EXPECT_EQ(heard[i].second, total);
      EXPECT_GE(heard[i].first, heard[i - 1].first);
      EXPECT_LE(heard[i].first, total);
    }
    // Reaching the total is equivalent to success: work that failed or was stopped must not have
    // announced its end.
    EXPECT_EQ(heard.back().first == total, !r.fails);
    EXPECT_GE(heard.size(), r.minReports);
    if (r.large) {
      EXPECT_GT(total, uint64_t{3} << 20);  // counted in bytes
    }
  }
}

// A storage tree in memory: each storage holds streams of given sizes and
// sub-storages.
class FakeStorage final : public IStorage {
 public:
  // Sub-storages are listed as "S0", "S1" and so on by position, with a single digit, so there may
  // be at most ten. They are borrowed and must outlive this object.
  FakeStorage(std::vector<uint64_t> streams, std::vector<FakeStorage*> subs)
      : m_streams(std::move(streams)), m_subs(std::move(subs)) {}
  uint32_t AddRef() override { return ++m_refs; }
  // Counts only and never deletes, since the objects live on the test's stack. The count starts at
  // 1 and must be back there once every opened storage has been released.
  uint32_t Release() override { return --m_refs; }
  HRESULT CreateStream(const char16_t*, uint32_t, IStream**) override { return E_NOTIMPL; }
  HRESULT OpenStream(const char16_t*, uint32_t, IStream**) override { return E_NOTIMPL; }
  HRESULT CreateStorage(const char16_t*, uint32_t, IStorage**) override { return E_NOTIMPL; }
  HRESULT OpenStorage(const char16_t* name, uint32_t, IStorage** out) override {
    const size_t i = static_cast<size_t>(name[1] - u'0');
    // The listed "X9" ends here, which gives the walk an element that it can count but not enter.
    if (name[0] != u'S' || i >= m_subs.size()) return STG_E_FILENOTFOUND;
    m_subs[i]->AddRef();
    *out = m_subs[i];
    return S_OK;
  }
  HRESULT CopyTo(IStorage*, const StgCopyProgress&) override { return E_NOTIMPL; }
  HRESULT DestroyElement(const char16_t*) override { return E_NOTIMPL; }
  HRESULT EnumElements(std::vector<STATSTG>* out) override {
    for (uint64_t size : m_streams) out->push_back({u"s", STGTY_STREAM, size, 0});
    for (size_t i = 0; i < m_subs.size(); ++i) {
      out->push_back({std::u16string{u'S', static_cast<char16_t>(u'0' + i)}, STGTY_STORAGE, 0, 0});
    }
    out->push_back({u"X9", STGTY_STORAGE, 0, 0});  // listed, but does not open
    return S_OK;
  }
  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT Stat(STATSTG*, uint32_t) override { return E_NOTIMPL; }
  uint32_t m_refs = 1;

 private:
  std::vector<uint64_t> m_streams;
  std::vector<FakeStorage*> m_subs;
};

TEST_F(MaintenanceTest, ContentSizeCountsEveryElementIn64Bits) {
  // 5 << 30 is 5,368,709,120, more than 32 bits can hold, so a size narrowed anywhere on the way
  // would give a wrong sum.
  FakeStorage leaf({uint64_t{5} << 30}, {});  // a 5 GiB stream
  FakeStorage middle({7}, {&leaf});
  FakeStorage root({1, 2}, {&middle});
  MaintDb db;
  // Starting from 10 instead of 0 shows that the function adds to the value it is given.
  uint64_t size = 10;
  EXPECT_EQ(db.DetermineTheoreticalSize(size, &root), 1);
  // root: 2 streams, middle, X9; middle: 1 stream, leaf, X9; leaf: 1 stream, X9.
  EXPECT_EQ(size, 10 + 9 * 321 + 1 + 2 + 7 + (uint64_t{5} << 30));
  EXPECT_EQ(root.m_refs, 1u);
  EXPECT_EQ(middle.m_refs, 1u);
  EXPECT_EQ(leaf.m_refs, 1u);
}

TEST_F(MaintenanceTest, OutsideReadersAcceptEveryResult) {
  bool tools = false;
  // The file does not exist; this call only finds out whether the outside tools are installed.
  OutsideToolsVerdict(Path("none"), &tools);
  if (!tools) GTEST_SKIP() << "python3-olefile or 7z missing";
  const std::vector<std::pair<const char*, std::function<int(CKVBase&)>>> ops = {
      {"conversion", [](CKVBase&) { return 1; }},  // done by the open
      {"Compress", [](CKVBase& d) { return d.Compress(); }},
      {"Defrag()", [](CKVBase& d) { return d.Defrag(); }},
      {"Defrag(1)", [](CKVBase& d) { return d.Defrag(1); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    const std::string path = Path("o.kvb");
    std::filesystem::remove(path);
    const std::string table = BuildWithFreeSpace(path);
    // Version 3 makes the open convert the file before any operation runs, and the counter 0 lets
    // Defrag(1) check the size and find the free space, so it returns 1 like the others.
    PutStream(path, "Version", VersionRecord(3, 0));
    PutStream(
        path, "Channel/" + table,
        ChannelV3("t", "real", 1, table + "_2", 2) + ChannelV3("kept", "real", 1, table + "_3", 3));
    CKVBase* db = OpenVorandelDataBase(path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(op(*db), 1);
    CloseVorandelDataBase(db);
    EXPECT_EQ(OutsideToolsVerdict(path, &tools), "");
  }
}

}  // namespace
}  // namespace kovard::coretest

// The stream registry: the failure codes of every kind, one object per table on a
// writing database, replacement on a read-only one, stream modes; and table names.
#include "core_fixture.h"

namespace kovard::coretest {
namespace {

using OpenFn = CKVBStreamBase* (*)(CKVBase&, const char*, int);

struct KindCase {
  const char* label;
  OpenFn open;
  const char* table;  // where the table lies in the file
  uint32_t noObject, openFailed, missing;
};

const KindCase kKinds[] = {
    {"Version",
     [](CKVBase& d, const char* n, int c) -> CKVBStreamBase* { return d.OpenStreamVersion(n, c); },
     "Version", 3, 5, 8},
    {"Exp",
     [](CKVBase& d, const char* n, int c) -> CKVBStreamBase* { return d.OpenStreamExp(n, c); },
     "Exp/Main", 200, 211, 206},
    {"Run",
     [](CKVBase& d, const char* n, int c) -> CKVBStreamBase* { return d.OpenStreamRun(n, c); },
     "Run/T", 300, 311, 306},
    {"Analysis",
     [](CKVBase& d, const char* n, int c) -> CKVBStreamBase* { return d.OpenStreamAnalysis(n, c); },
     "Analysis/T", 400, 411, 406},
    {"Channel",
     [](CKVBase& d, const char* n, int c) -> CKVBStreamBase* { return d.OpenStreamChannel(n, c); },
     "Channel/T", 500, 511, 506},
    {"DataSet",
     [](CKVBase& d, const char* n, int c) -> CKVBStreamBase* {
       return d.OpenStreamDataSet(n, 1, 8, c);
     },
     "DataSet/T", 600, 611, 606},
    {"ExpData",
     [](CKVBase& d, const char* n, int c) -> CKVBStreamBase* { return d.OpenStreamExpData(n, c); },
     "ExpData/T", 700, 711, 706},
    {"TaskData",
     [](CKVBase& d, const char* n, int c) -> CKVBStreamBase* { return d.OpenStreamTaskData(n, c); },
     "TaskData/T", 800, 811, 806},
};

class RegistryKindTest : public CoreTest, public ::testing::WithParamInterface<KindCase> {
 protected:
  // A file with the seven sub-storages and no table at all.
  std::string StoragesOnly() {
    const std::string path = Path("storages.kvb");
    Db d(path.c_str(), KVB_MODE_DB_WRITE);
    EXPECT_EQ(d.CreateWEx(), 1);
    d.CloseEx();
    return path;
  }
};

TEST_P(RegistryKindTest, FailureCodes) {
  const KindCase& k = GetParam();
  const std::string file = StoragesOnly();
  struct Row {
    std::string path;
    uint32_t mode;
    uint32_t code;
  } rows[] = {
      {file, KVB_MODE_DIRECT | KVB_MODE_BUFFERED, k.noObject},  // no Read, Write or Delete bit
      {Path("missing.kvb"), KVB_MODE_DB_READ, k.openFailed},
      {file, KVB_MODE_DB_READ, k.missing},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    CKVBase d(r.path.c_str(), static_cast<eKVBModeType>(r.mode));
    SetLastKVBError(0);
    EXPECT_EQ(k.open(d, "T", 0), nullptr);
    EXPECT_EQ(GetLastKVBError(), r.code);
    EXPECT_EQ(d.GetRootStorage(), nullptr);  // the check opened and closed the file
  }
  EXPECT_EQ(Contents(file).count(k.table), 0u);
}

TEST_P(RegistryKindTest, WriteKeepsOneObjectReadReplacesIt) {
  const KindCase& k = GetParam();
  const std::string file = Path("a.kvb");
  {
    Db w(file.c_str(), KVB_MODE_DB_WRITE);
    ASSERT_EQ(w.CreateWEx(), 1);
    w.CloseEx();
    CKVBStreamBase* first = k.open(w, "T", 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetMode(), KVB_STREAM_WRITE_APPEND);
    EXPECT_EQ(k.open(w, "T", 0), first);
    // The file does not tell names apart by letter case: neither does the registry.
    EXPECT_EQ(k.open(w, "t", 0), first);
    EXPECT_EQ(k.open(w, "T", 1), first);
    EXPECT_EQ(first->GetMode(), KVB_STREAM_WRITE_CREATE);
    EXPECT_EQ(w.Flush(1), 1);  // creates the table, empty
  }
  ASSERT_EQ(Contents(file).count(k.table), 1u);
  CKVBase r(file.c_str(), KVB_MODE_DB_READ);
  CKVBStreamBase* first = k.open(r, "T", 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetMode(), KVB_STREAM_READ);
  EXPECT_EQ(first->GetStream(), nullptr);  // nothing is read before the first Load
  CKVBStreamBase* second = k.open(r, "T", 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetMode(), KVB_STREAM_READ);
  EXPECT_EQ(second->IsBufEmpty(), 1);
  // The table in another letter case replaces the same object.
  CKVBStreamBase* other = k.open(r, "t", 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(r.GetRunList().size() + r.GetAnalysisList().size() + r.GetChannelList().size() +
                r.GetDataSetList().size() + r.GetExpDataList().size() + r.GetTaskDataList().size(),
            std::string(k.label) == "Version" || std::string(k.label) == "Exp" ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Core, RegistryKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return std::string(p.param.label); });

// Names that differ only in letter case (in any letter the file's comparison
// knows) are one element of the file, and so one registered object, the first one
// made; other names are other tables.
TEST_F(CoreTest, RegistryListsTablesAsTheFileFindsThem) {
  CKVBase d(Path("a.kvb").c_str(), KVB_MODE_DB_WRITE);
  CKVBStreamRun* upper = d.OpenStreamRun("MuSi_Filter", 0);
  ASSERT_NE(upper, nullptr);
  for (const char* same : {"MuSi_filter", "MUSI_FILTER", "musi_filter"}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(d.OpenStreamRun(same, 1), upper);
    EXPECT_EQ(upper->GetStreamName(), "MuSi_Filter");
  }
  EXPECT_EQ(upper->GetMode(), KVB_STREAM_WRITE_CREATE);
  // Letters beyond ASCII (code page 1252: \xF6 is o with diaeresis, \xD6 its capital).
  CKVBStreamRun* umlaut = d.OpenStreamRun(
      "Gr\xF6\xDF"
      "e",
      0);
  EXPECT_EQ(d.OpenStreamRun("GR\xD6\xDF"
                            "E",
                            0),
            umlaut);
  CKVBStreamRun* other = d.OpenStreamRun("MuSi_Filter2", 0);
  EXPECT_EQ(d.GetRunList(), (std::vector<CKVBStreamRun*>{upper, umlaut, other}));
  // The experiment and version streams have fixed names whatever is passed.
  EXPECT_EQ(d.OpenStreamExp("other", 0)->GetStreamName(), "Main");
  EXPECT_EQ(d.OpenStreamVersion(nullptr, 0)->GetStreamName(), "Version");
  EXPECT_EQ(d.OpenStreamExp(nullptr, 0), d.GetStreamExp());
  // A table needs a name: an empty one would make every later flush fail.
  for (const char* bad : {static_cast<const char*>(nullptr), ""}) {
    SetLastKVBError(0);
    EXPECT_EQ(d.OpenStreamChannel(bad, 0), nullptr);
    EXPECT_EQ(GetLastKVBError(), 500u);
  }
  EXPECT_TRUE(d.GetChannelList().empty());
  // Maintenance mode makes streams for writing.
  d.SetMode(KVB_MODE_DB_MAINTENANCE);
  EXPECT_EQ(d.OpenStreamAnalysis("A", 1)->GetMode(), KVB_STREAM_WRITE_CREATE);
  // A data set keeps the type and value size it was registered with.
  d.SetMode(KVB_MODE_DB_WRITE);
  CKVBStreamDataSet* ds = d.CreateStreamDataSet("D", 4, 16);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->GetDataType(), 4);
  EXPECT_EQ(ds->GetChannelValSize(), 16);
  EXPECT_EQ(ds->GetMode(), KVB_STREAM_WRITE_CREATE);
}

TEST_F(CoreTest, RegistryFindsEveryTableAfterReplacementsMoveThem) {
  const std::string file = Path("many.kvb");
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("R" + std::to_string(i));
  {
    Db w(file.c_str(), KVB_MODE_DB_WRITE);
    ASSERT_EQ(w.CreateWEx(), 1);
    w.CloseEx();
    std::vector<CKVBStreamRun*> made;
    for (const std::string& n : names) made.push_back(w.OpenStreamRun(n.c_str(), 0));
    for (size_t i = names.size(); i-- > 0;)
      EXPECT_EQ(w.OpenStreamRun(names[i].c_str(), 1), made[i]);
    EXPECT_EQ(w.GetRunList(), made);  // the order of registration (the order of flushing)
    EXPECT_EQ(w.Flush(1), 1);
  }
  // A read-only database puts a fresh object at the end of the list for each open.
  CKVBase r(file.c_str(), KVB_MODE_DB_READ);
  for (const std::string& n : names) ASSERT_NE(r.OpenStreamRun(n.c_str(), 0), nullptr);
  std::vector<std::string> order = names;
  auto listed = [&r] {
    std::vector<std::string> out;
    for (const CKVBStreamRun* s : r.GetRunList()) out.push_back(s->GetStreamName());
    return out;
  };
  for (size_t i : {0u, 7u, 39u, 7u, 20u}) {
    CKVBStreamRun* fresh = r.OpenStreamRun(names[i].c_str(), 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->GetStreamName(), names[i]);
    std::erase(order, names[i]);
    order.push_back(names[i]);
    ASSERT_EQ(listed(), order);
    EXPECT_EQ(r.GetRunList().back(), fresh);
  }
}

TEST(CoreTableNames, FormatsAndUnsignedRuns) {
  struct Row {
    int kind;  // 0 run, 1 analysis, 2 exp data, 3 task data
    int32_t run;
    const char* expected;
  } rows[] = {
      {0, 0, "MuSi_filter"},
      {1, 3, "MuSi_filter_3"},
      {1, -1, "MuSi_filter_4294967295"},
      {2, 3, "MuSi_filter_3_ED"},
      {2, -2, "MuSi_filter_4294967294_ED"},
      {3, 0, "MuSi_filter_TD"},
  };
  const std::string type = "MuSi", task = "filter";
  for (const Row& r : rows) {
    std::string out = "old";
    switch (r.kind) {
      case 0: GenerateRunTableName(out, type, task); break;
      case 1: GenerateAnalysisTableName(out, type, task, r.run); break;
      case 2: GenerateExpDataTableName(out, type, task, r.run); break;
      default: GenerateTaskDataTableName(out, type, task); break;
    }
    EXPECT_EQ(out, r.expected);
  }
}

}  // namespace
}  // namespace kovard::coretest

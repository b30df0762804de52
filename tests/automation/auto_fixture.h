// The database the automation tests read, an automation object with that database
// open as handle 1, and calls through the dispatch interface shown as text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kovard/auto_kvb_access.h"
#include "kovard/chanvia.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "support/scratch_dir.h"

namespace kovard::autotest {

// The running test's scratch folder.
inline const std::filesystem::path& ScratchDir() { return kovard::scratch::Dir(); }
inline std::string ScratchPath(const std::string& name) { return kovard::scratch::Path(name); }

// ---- building the database ----

inline void AddReals(CKVBase* db, CKVBStreamChannel* table, const char* name,
                     const std::vector<double>& values, bool reduce = false) {
  CKVBStreamDataSet* data = db->USER_AddChannel(table, name, "V", "", 1);
  ASSERT_NE(data, nullptr) << name;
  for (size_t i = 0; i < values.size(); ++i) {
    data->Set(values[i], static_cast<int32_t>(i + 1));
    reduce ? data->Store_Reduce() : data->Store();
  }
}

// Leaves 0..n of a description, filled by sample.
inline void AddComposite(CKVBase* db, CKVBStreamChannel* table, const char* name, int32_t type,
                         CQXChannel& description, int samples,
                         void (*fill)(CQXChannel&, int sample)) {
  CKVBStreamDataSet* data = db->USER_AddChannel(table, name, "", "", type, &description);
  ASSERT_NE(data, nullptr) << name;
  for (int s = 0; s < samples; ++s) {
    fill(description, s);
    data->Set(&description, s + 1);
    data->Store();
  }
}

// A record (real "re", complex "cx", integer "in"): 28 bytes a sample. Sample s
// holds re = s + 0.5, cx = (10 s) + (-10 s) i, in = -5 + 70000 s.
inline std::unique_ptr<CQXChannel> RecordDescription() {
  auto rec = std::make_unique<CQXChannel>(eQXRecord);
  rec->SetName("state");
  const char* names[] = {"re", "cx", "in"};
  EQXDataTypes types[] = {eQXReal, eQXComplex, eQXInteger};
  for (int i = 0; i < 3; ++i) {
    auto* field = new CQXChannel(types[i]);
    field->SetName(names[i]);
    rec->AddChannel(field);
  }
  return rec;
}

// An array 2 x 3 of reals; element [r][c] of sample s holds 100 s + 10 r + c.
inline std::unique_ptr<CQXChannel> MatrixDescription() {
  auto outer = std::make_unique<CQXChannel>(eQXArray);
  outer->SetName("matrix");
  outer->SetArrayDims({2, 3});
  for (int row = 0; row < 2; ++row) {
    auto* inner = new CQXChannel(eQXArray);
    inner->SetName("row" + std::to_string(row));
    inner->SetArrayDims({3});
    inner->SetElementChannel(new CQXChannel(eQXReal));
    for (int col = 0; col < 3; ++col) {
      auto* cell = new CQXChannel(eQXReal);
      cell->SetName("cell" + std::to_string(row) + std::to_string(col));
      inner->AddChannel(cell);
    }
    outer->AddChannel(inner);
  }
  outer->SetElementChannel(new CQXChannel(eQXArray));
  return outer;
}

// A record (enumeration "mode" with 0 "zero", 1 "one", 1 "uno"; character "tag").
inline std::unique_ptr<CQXChannel> EnumRecordDescription() {
  auto rec = std::make_unique<CQXChannel>(eQXRecord);
  auto* mode = new CQXChannel(eQXEnum);
  mode->SetName("mode");
  mode->AddEnumMeaning(new CQXEnumMeaning(0, "zero"));
  mode->AddEnumMeaning(new CQXEnumMeaning(1, "one"));
  mode->AddEnumMeaning(new CQXEnumMeaning(1, "uno"));
  rec->AddChannel(mode);
  auto* tag = new CQXChannel(eQXChar);
  tag->SetName("tag");
  rec->AddChannel(tag);
  return rec;
}

inline void AddParams(CKVBase* db, const std::string& table,
                      const std::vector<std::pair<const char*, double>>& params) {
  CKVBStreamExpData* p = db->OpenStreamExpData(table.c_str(), 0);
  ASSERT_NE(p, nullptr);
  int32_t type = 3;
  for (const auto& [name, value] : params) {
    p->SetName(name);
    p->SetVal(value);
    p->SetType(type++);
    p->SetID(1);
    p->Store();
  }
}

inline std::string TypeName(int32_t type) { return CKVBStreamExp::GetTaskTypeName(type); }

// Tasks, in stored order:
//   "single" (type 1): one run, analysis 1; channels t, r, rr (reduced), c, i, ch, e,
//     rec, nest, erec, free; four samples each.
//   "multi" (type 2): runs 1 to 3; run 1 has analyses 0 ("a0", base "b0") and 1
//     ("x", "y", base "t"); runs 2 and 3 analysis 1 ("x"). Parameters: run 1 R1, C1;
//     run 2 C1; run 3 R1, C1.
//   "dup" (type 2, channel "x") and "dup" (type 1, channel "z").
//   "noruns" (type 2): its run record deleted.
//   "noana" (type 2): its one run's analysis record deleted.
//   "nochan" (type 2): one run, one analysis, no channels.
inline void BuildFixture(const std::string& path) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  CKVBStreamChannel* single = db->USER_AddAndOpenNewSimulation(1, "", "single", 1, 0, "t");
  ASSERT_NE(single, nullptr);
  AddReals(db, single, "t", {0, 1, 2, 3});
  AddReals(db, single, "r", {1.5, -2, 3, 4});
  AddReals(db, single, "rr", {5, 5, 5, 6}, true);
  CKVBStreamDataSet* c = db->USER_AddChannel(single, "c", "", "", 2);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 4; ++i) c->Store(1.0 + 2 * i, 2.0 + 2 * i, i + 1);
  CKVBStreamDataSet* in = db->USER_AddChannel(single, "i", "", "", 6);
  ASSERT_NE(in, nullptr);
  for (int v : {-5, 70000, 0, 2147483647}) {
    in->Set(v, in->GetID() + 1);
    in->Store();
  }
  CKVBStreamDataSet* ch = db->USER_AddChannel(single, "ch", "", "", 7);
  ASSERT_NE(ch, nullptr);
  for (int i = 0; i < 4; ++i) {
    ch->Set(static_cast<char>('A' + i), i + 1);
    ch->Store();
  }
  CQXChannel enumeration(eQXEnum);
  enumeration.AddEnumMeaning(new CQXEnumMeaning(0, "off"));
  enumeration.AddEnumMeaning(new CQXEnumMeaning(1, "on"));
  enumeration.AddEnumMeaning(new CQXEnumMeaning(2, "hi"));
  enumeration.AddEnumMeaning(new CQXEnumMeaning(2, "high"));
  CKVBStreamDataSet* e = db->USER_AddChannel(single, "e", "", "", 5, &enumeration);
  ASSERT_NE(e, nullptr);
  for (int i = 0; i < 4; ++i) {
    e->Set(i % 3, i + 1);
    e->Store();
  }
  auto rec = RecordDescription();
  AddComposite(db, single, "rec", 8, *rec, 4, [](CQXChannel& d, int s) {
    d.SetRealPartValueAt(0, s + 0.5);
    d.SetRealPartValueAt(1, 10.0 * s);
    d.SetImaginaryPartValueAt(1, -10.0 * s);
    d.SetIntegerValueAt(2, -5 + 70000 * s);
  });
  auto nest = MatrixDescription();
  AddComposite(db, single, "nest", 4, *nest, 4, [](CQXChannel& d, int s) {
    for (int leaf = 0; leaf < 6; ++leaf)
      d.SetRealPartValueAt(leaf, 100.0 * s + 10 * (leaf / 3) + leaf % 3);
  });
  auto erec = EnumRecordDescription();
  AddComposite(db, single, "erec", 8, *erec, 4, [](CQXChannel& d, int s) {
    d.SetIntegerValueAt(0, s % 2);
    d.SetCharValueAt(1, static_cast<char>('a' + s));
  });
  ASSERT_NE(db->USER_AddChannel(single, "free", "", "", 0, 4), nullptr);

  CKVBStreamChannel* multi = db->USER_AddAndOpenNewSimulation(2, "", "multi", 0, 1, "b0");
  ASSERT_NE(multi, nullptr);
  AddReals(db, multi, "a0", {7, 8});
  for (int32_t run : {1, 2, 3}) {
    multi = db->USER_AddAndOpenNewSimulation(2, "", "multi", 1, run, "t");
    ASSERT_NE(multi, nullptr);
    AddReals(db, multi, "x", std::vector<double>(static_cast<size_t>(run + 1), run * 10.0));
    if (run == 1) AddReals(db, multi, "y", {1, 2});
  }
  std::string table;
  GenerateExpDataTableName(table, TypeName(2), "multi", 1);
  AddParams(db, table, {{"R1", 1.0}, {"C1", 0.5}});
  GenerateExpDataTableName(table, TypeName(2), "multi", 2);
  AddParams(db, table, {{"C1", 0.25}});
  GenerateExpDataTableName(table, TypeName(2), "multi", 3);
  AddParams(db, table, {{"R1", 3.0}, {"C1", 0.125}});

  CKVBStreamChannel* dup = db->USER_AddAndOpenNewSimulation(2, "", "dup", 1, 1, "t");
  ASSERT_NE(dup, nullptr);
  AddReals(db, dup, "x", {1});
  dup = db->USER_AddAndOpenNewSimulation(1, "", "dup", 1, 0, "t");
  ASSERT_NE(dup, nullptr);
  AddReals(db, dup, "z", {2});

  for (const char* task : {"noruns", "noana"}) {
    CKVBStreamChannel* t = db->USER_AddAndOpenNewSimulation(2, "", task, 1, 1, "t");
    ASSERT_NE(t, nullptr);
    AddReals(db, t, "x", {1});
  }
  ASSERT_NE(db->USER_AddAndOpenNewSimulation(2, "", "nochan", 1, 1, "t"), nullptr);
  ASSERT_NE(db->Flush(0), 0);
  std::string runs, analyses, channels;
  GenerateRunTableName(runs, TypeName(2), "noruns");
  GenerateAnalysisTableName(analyses, TypeName(2), "noruns", 1);
  ASSERT_NE(db->DeleteEntryByTableNameRun(runs.c_str(), analyses.c_str(), 8), 0);
  GenerateAnalysisTableName(analyses, TypeName(2), "noana", 1);
  channels = analyses + "_TR";
  ASSERT_NE(db->DeleteEntryByTableNameAnalysis(analyses.c_str(), channels.c_str(), 8), 0);
  CloseVorandelDataBase(db);
}

// The fixture database, built once for the test program.
inline const std::string& FixturePath() {
  static const std::string path = [] {
    std::string p = ScratchPath("fixture.kvb");
    BuildFixture(p);
    return p;
  }();
  return path;
}

// ---- calls ----

// A value as the tables write it: empty, 3 (VT_I4), s3 (VT_I2), r1.5 (VT_R8), 'a'
// (VT_BSTR), true/false, b65 (VT_UI1), [x, y] (array), other types by number.
inline std::string Show(const VARIANT& v) {
  std::ostringstream out;
  if (v.IsArray()) {
    const SAFEARRAY* a = v.parray();
    out << "[";
    for (uint32_t i = 0; i < a->Count(); ++i) {
      out << (i ? ", " : "") << Show(*a->At(a->LowerBound() + static_cast<int32_t>(i)));
    }
    out << "]";
    return out.str();
  }
  switch (v.vt()) {
    case VT_EMPTY: return "empty";
    case VT_I4: out << v.lVal(); break;
    case VT_I2: out << "s" << v.iVal(); break;
    case VT_R8: out << "r" << v.dblVal(); break;
    case VT_BSTR: out << "'" << v.Ansi() << "'"; break;
    case VT_BOOL: return v.boolVal() ? "true" : "false";
    case VT_UI1: out << "b" << int{v.bVal()}; break;
    default: out << "vt" << v.vt(); break;
  }
  return out.str();
}

// An array argument of VARIANTs.
inline VARIANT Arr(std::vector<VARIANT> items) {
  COleSafeArray a;
  a.CreateOneDim(VT_VARIANT, static_cast<uint32_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) a.PutElement(static_cast<int32_t>(i), items[i]);
  return a.Detach();
}

// An array argument of VT_I4 or VT_I2 elements.
inline VARIANT IntArr(VARTYPE vt, std::vector<int32_t> items) {
  COleSafeArray a;
  a.CreateOneDim(vt, static_cast<uint32_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i)
    a.PutElement(static_cast<int32_t>(i), VARIANT(items[i]));
  return a.Detach();
}

inline VARIANT S(const char* text) { return VARIANT::FromAnsi(text); }
inline VARIANT Omit() { return VARIANT::Error(); }

// One row of a table of calls: the arguments after the handle (handle 1 first).
struct CallCase {
  const char* label;
  DISPID id;
  std::vector<VARIANT> args;
  const char* result;
  const char* error;
};

// An automation object, released at the end of the test.
class AutoTest : public ::testing::Test {
 protected:
  void SetUp() override { m_obj = new CAutoKVBAccess(); }
  void TearDown() override { m_obj->Release(); }

  // Result and error text of one call through Invoke; "hr=<code>" when Invoke fails.
  std::pair<std::string, std::string> Call(DISPID id, std::vector<VARIANT> args) {
    VARIANT result;
    const HRESULT hr = CallMethod(m_obj, id, std::move(args), &result);
    if (hr != S_OK) return {"hr=" + std::to_string(hr), ""};
    VARIANT text;
    EXPECT_EQ(CallMethod(m_obj, kDispGetLastError, {}, &text), S_OK);
    return {Show(result), text.Ansi()};
  }
  // Runs the rows with handle 1 in front of their arguments.
  void Run(const std::vector<CallCase>& cases);
  int32_t Open(const std::string& path) {
    VARIANT h;
    EXPECT_EQ(CallMethod(m_obj, kDispOpenKVBFile, {VARIANT::FromAnsi(path)}, &h), S_OK);
    return h.lVal();
  }

  CAutoKVBAccess* m_obj = nullptr;
};

// The same, with the fixture open as handle 1.
class AutoFixtureTest : public AutoTest {
 protected:
  void SetUp() override {
    AutoTest::SetUp();
    ASSERT_EQ(Open(FixturePath()), 1);
  }
  void TearDown() override {
    m_obj->CloseKVBFile(1);
    AutoTest::TearDown();
  }
};

inline void AutoTest::Run(const std::vector<CallCase>& cases) {
  for (const CallCase& c : cases) {
    std::vector<VARIANT> args{VARIANT(int32_t{1})};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto [result, error] = Call(c.id, args);
    EXPECT_EQ(result, c.result) << c.label;
    EXPECT_EQ(error, c.error) << c.label;
  }
}

}  // namespace kovard::autotest

/*
 * Checks how a recorded node is turned into a channel description (an atom), how the kernel's
 * values are copied into it, and how the database gets a channel for it. The fixture attaches one
 * recorder to a kernel, and its helpers give each case a node connected to a variable of the
 * wanted type, from which CreateChannelAtom builds the atom. Reports raised on the way land in a
 * shared list, so tests that walk a table and compare reports row by row clear it before each row.
 * The last test runs the same nodes through AddQuantityChannel into a real database file, closes
 * it and reads the channel table back.
 */
#include "recorder/channel_atom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/recording_fixture.h"

namespace kovard {
namespace {

// A variable that claims to be a vector of n elements whatever it holds.
class ClaimedVector : public CVar {
 public:
  explicit ClaimedVector(int32_t n) : CVar("claimed", kVarFlagTyped, kKernTypeReal), m_n(n) {}
  // Zero still counts as a vector: the failure test expects "Vector without members!" for a claim
  // of 0, not the plain real atom that the base's kKernTypeReal would give.
  int32_t IsType_Vector() const override { return m_n; }

 private:
  int32_t m_n;
};

using VarMaker = std::function<std::unique_ptr<CVar>()>;

// Elements are named after the vector, "v[0]", "v[1]" and so on, and carry the unit "V". Probe
// gives its node the unit "A", so a test can tell whether a description took its text from the
// node or from the variable.
std::unique_ptr<CVar> RealVector(const std::string& name, int n) {
  std::vector<std::unique_ptr<CVar>> e;
  for (int i = 0; i < n; ++i)
    e.push_back(CVar::Real(name + "[" + std::to_string(i) + "]", 0.0, "V"));
  return CVar::Vector(name, std::move(e), "V");
}

// Depth counts the vectors around the leaf, each with a single element: Nested(2) is v2 holding v1
// holding a real, and Nested(0) is the bare real.
std::unique_ptr<CVar> Nested(int depth) {
  if (depth == 0) return CVar::Real("leaf");
  std::vector<std::unique_ptr<CVar>> e;
  e.push_back(Nested(depth - 1));
  return CVar::Vector("v" + std::to_string(depth), std::move(e));
}

// What is left of a report once the fixture has checked sender and id. Equality over all four
// fields lets a test compare whole lists, so a missing, extra or reordered report fails it.
struct Report {
  int32_t type;
  std::string function;
  std::string module;
  std::string text;
  bool operator==(const Report&) const = default;
};

class ChannelAtomTest : public coretest::CoreTest {
 protected:
  ChannelAtomTest()
      : m_reports([this](const KernovaReportInfo& r) {
          // Checked here for each report that arrives, so the tests need only compare type,
          // function, module and text.
          EXPECT_EQ(r.pSender, &m_com);
          EXPECT_EQ(r.nId, 0u);
          m_seen.push_back({r.nType, r.strFunction, r.strModule, r.strText});
          return 0;
        }) {
    m_kernel.Attach(m_com, m_kernel.AddRecorderModel("rec"), {});
  }

  // The kind decides whether a real variable is described as real or complex, and it stays set
  // until the next call. A table that mixes kinds must therefore set it for each row, before
  // asking for a type or building an atom.
  void SetAnalysisKind(int32_t kind) { m_kernel.ExchCtrl().SetAnalysisKind(kind); }

  // The recorded node of a probe model connected to var (null: unconnected).
  CNode_nc* Probe(std::unique_ptr<CVar> var) {
    // The pointer from AddVariable is used from here on, because var is empty after the move.
    // Without a variable the probe gets a null source and its node stays unconnected.
    CVar* source = var ? m_kernel.AddVariable(std::move(var)) : nullptr;
    CNode_nc* node = m_kernel.AddProbe("probe", source)->GetNode_nc(0);
    // Name and unit differ from those of the variables the tests pass in, so an expected "q" or
    // "A" proves that the text came from the node.
    node->SetName("q");
    node->SetUnitName("A");
    return node;
  }

  CNode_nc* Probe(std::unique_ptr<CVar> var, const std::string& name) {
    CNode_nc* node = Probe(std::move(var));
    node->SetName(name);
    return node;
  }

  std::unique_ptr<CQXChannelCom> Atom(CNode_nc* node) {
    // Takes ownership of the new atom. A failed build returns null, which becomes an empty pointer
    // that the tests can compare directly.
    return std::unique_ptr<CQXChannelCom>(CreateChannelAtom(&m_com, node, 0, nullptr));
  }

  Kernova m_kernel;
  CCom m_com;
  std::vector<Report> m_seen;
  // Declared last, so it is destroyed first: its handler writes to m_seen and compares against
  // m_com, and both must outlive it.
  ScopedKernovaReportHandler m_reports;
};

// Only a warning: the atom is still built, as a real one. The two failures below come with no atom
// at all, and the failure test uses this difference to decide whether to expect one.
const Report kUnknownDatatype{kReportWarning, "COMInit", "Kernova", "Unknown datatype!"};
const Report kInternalError{kReportFailure, "CreateChannelAtom", "Kernova", "Internal Error!"};
const Report kNoMembers{kReportFailure, "CreateChannelAtom", "Kernova",
                        "Internal Error! - Vector without members!"};

TEST_F(ChannelAtomTest, MapsEachKindToDatabaseAndAtomType) {
  struct Case {
    const char* what;
    int32_t analysisKind;
    VarMaker var;
    // The database type and the atom type are looked up separately and need not agree: a record is
    // kKVBTypeRecord in the database while its atom falls back to eQXReal, and type number 3 gives
    // kKVBTypeFree with the same fallback.
    int32_t dataType;
    EQXDataTypes atomType;
    // Not the same as a mismatch of the two types: a real constant maps to real on both sides and
    // still warns.
    bool warned;
  } cases[] = {
      {"real over time", kAnalysisTime, [] { return CVar::Real("x"); }, kKVBTypeReal, eQXReal,
       false},
      {"real in a sweep", kAnalysisSweep, [] { return CVar::Real("x"); }, kKVBTypeReal, eQXReal,
       false},
      {"real over frequency", kAnalysisFrequency, [] { return CVar::Real("x"); }, kKVBTypeComplex,
       eQXComplex, false},
      {"untyped", kAnalysisTime, [] { return std::make_unique<CVar>("x", 0, 0); }, kKVBTypeReal,
       eQXReal, false},
      {"computed over frequency", kAnalysisFrequency,
       [] { return std::make_unique<CMathVar>("x"); }, kKVBTypeComplex, eQXComplex, false},
      {"integer", kAnalysisTime, [] { return CVar::Integer("x"); }, kKVBTypeInteger, eQXInteger,
       false},
      {"complex", kAnalysisTime, [] { return CVar::Complex("x"); }, kKVBTypeComplex, eQXComplex,
       false},
      {"character", kAnalysisTime, [] { return CVar::Char("x"); }, kKVBTypeChar, eQXChar, false},
      {"enumeration", kAnalysisTime, [] { return CVar::Enum("x", {}); }, kKVBTypeEnum, eQXEnum,
       false},
      {"vector", kAnalysisTime, [] { return RealVector("x", 2); }, kKVBTypeArray, eQXArray, false},
      {"record", kAnalysisTime,
       [] { return std::make_unique<CVar>("x", kVarFlagTyped, kKernTypeRecord); }, kKVBTypeRecord,
       eQXReal, true},
      {"real constant", kAnalysisTime,
       [] { return std::make_unique<CVar>("x", kVarFlagTyped, kKernTypeRealConst); }, kKVBTypeReal,
       eQXReal, true},
      {"unknown type", kAnalysisTime, [] { return std::make_unique<CVar>("x", kVarFlagTyped, 3); },
       kKVBTypeFree, eQXReal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_seen.clear();
    SetAnalysisKind(c.analysisKind);
    CNode_nc* node = Probe(c.var());
    EXPECT_EQ(GetKVBDataTypeOfVorandelDataType(&m_com, node), c.dataType);
    // Asking for the database type is silent even for unknown types; the warning expected below
    // comes from building the atom.
    EXPECT_TRUE(m_seen.empty());
    auto atom = Atom(node);
    ASSERT_NE(atom, nullptr);
    EXPECT_EQ(atom->GetDataType(), c.atomType);
    // An array is left out because the node's name and unit are checked on its element
    // description, in the vector tests below.
    if (c.atomType != eQXArray) {
      EXPECT_EQ(atom->GetName(), "q");
      EXPECT_EQ(atom->GetUnit(), "A");
    }
    // A character atom reads the variable, every other the node.
    if (c.atomType == eQXChar) {
      EXPECT_EQ(atom->m_pKernelObject, node->GetConnect()->GetVariable());
    } else {
      EXPECT_EQ(atom->m_pKernelObject, node);
    }
    EXPECT_EQ(m_seen, c.warned ? std::vector<Report>{kUnknownDatatype} : std::vector<Report>{});
  }
}

TEST_F(ChannelAtomTest, QuantitiesWithoutASource) {
  // A null node has no type, hence -1, while an unconnected node counts as real. Neither gets an
  // atom, and neither is reported as an error.
  EXPECT_EQ(GetKVBDataTypeOfVorandelDataType(&m_com, nullptr), -1);
  CNode_nc* unconnected = Probe(nullptr);
  EXPECT_EQ(GetKVBDataTypeOfVorandelDataType(&m_com, unconnected), kKVBTypeReal);
  EXPECT_EQ(Atom(unconnected), nullptr);
  EXPECT_EQ(Atom(nullptr), nullptr);
  EXPECT_TRUE(m_seen.empty());
  EXPECT_EQ(SetData2Chanvia(&m_com, nullptr), 0);
}

TEST_F(ChannelAtomTest, VectorOfThreeReals) {
  CNode_nc* node = Probe(RealVector("v", 3));
  auto atom = Atom(node);
  ASSERT_NE(atom, nullptr);
  ASSERT_EQ(atom->GetChannelCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    const auto* child = dynamic_cast<const CQXChannelCom*>(atom->GetChannelAt(i));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->GetDataType(), eQXReal);
    EXPECT_EQ(child->GetIndex(), i);
    // The children are named after the vector's own elements, whereas the element description
    // checked below takes name and unit from the outer node.
    EXPECT_EQ(child->GetName(), "v[" + std::to_string(i) + "]");
    EXPECT_EQ(child->m_pKernelObject, node->GetSubNode_nc(i));
  }
  CUIntArray dims;
  atom->GetArrayDims(dims);
  EXPECT_EQ(dims, (CUIntArray{3}));
  const CQXChannel* element = atom->GetElementChannel();
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->GetDataType(), eQXReal);
  EXPECT_EQ(element->GetName(), "q");
  EXPECT_EQ(element->GetUnit(), "A");
  // Three reals of 8 bytes each.
  EXPECT_EQ(atom->GetDataSize(), 24);
  EXPECT_TRUE(m_seen.empty());
}

TEST_F(ChannelAtomTest, VectorOfTwoVectorsOfFourIntegers) {
  std::vector<std::unique_ptr<CVar>> rows;
  for (int r = 0; r < 2; ++r) {
    std::vector<std::unique_ptr<CVar>> e;
    for (int i = 0; i < 4; ++i)
      e.push_back(CVar::Integer("m" + std::to_string(r) + std::to_string(i)));
    // Row r holds the integers "mr0" to "mr3", so the second row has m10, m11, m12 and m13.
    rows.push_back(CVar::Vector("row" + std::to_string(r), std::move(e)));
  }
  CNode_nc* node = Probe(CVar::Vector("m", std::move(rows)));
  EXPECT_EQ(GetKVBDataTypeOfVorandelDataType(&m_com, node), kKVBTypeArray);
  auto atom = Atom(node);
  ASSERT_NE(atom, nullptr);
  CUIntArray dims;
  atom->GetArrayDims(dims);
  EXPECT_EQ(dims, (CUIntArray{2, 4}));
  // An inner array's copy was taken before the outer count was written.
  atom->GetChannelAt(1)->GetArrayDims(dims);
  EXPECT_EQ(dims, (CUIntArray{0, 4}));
  EXPECT_EQ(atom->GetChannelAt(CUIntArray{1, 3})->GetDataType(), eQXInteger);
  // The index counts within the row: for {1, 3} it is 3, not the flat position 1 * 4 + 3 = 7.
  EXPECT_EQ(atom->GetChannelAt(CUIntArray{1, 3})->GetIndex(), 3);
  const CQXChannel* element = atom->GetElementChannel();
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->GetDataType(), eQXInteger);  // the inner arrays' element
  EXPECT_EQ(element->GetName(), "q");
  // An inner array's element description bears the name of the row's last member, here m03 of m00
  // to m03; only the outermost one is renamed to the node's "q".
  EXPECT_EQ(atom->GetChannelAt(0)->GetElementChannel()->GetName(), "m03");
  EXPECT_EQ(atom->GetDataSize(), 32);
}

TEST_F(ChannelAtomTest, EnumerationMeaningsFollowTheTable) {
  struct Case {
    KernovaEnumTable table;
  } cases[] = {{{}}, {{{3, "off"}, {-1, "on"}, {3, "again"}}}};
  // Meanings keep the table's order and its duplicates: the value 3 appears twice, as "off" and as
  // "again". An empty table gives an atom with no meanings and is not an error.
  for (const Case& c : cases) {
    auto atom = Atom(Probe(CVar::Enum("e", c.table)));
    ASSERT_NE(atom, nullptr);
    ASSERT_EQ(atom->GetEnumMeaningCount(), static_cast<int32_t>(c.table.size()));
    for (size_t i = 0; i < c.table.size(); ++i) {
      const CQXEnumMeaning* m = atom->GetEnumMeaningAt(static_cast<int32_t>(i));
      EXPECT_EQ(m->GetValue(), c.table[i].first);
      EXPECT_EQ(m->GetMeaningString(), c.table[i].second);
    }
  }
  EXPECT_TRUE(m_seen.empty());
}

TEST_F(ChannelAtomTest, FailuresReportAndReleaseThePartlyBuiltAtom) {
  struct Case {
    const char* what;
    VarMaker var;
    std::vector<Report> reports;
  } cases[] = {
      {"vector without members", [] { return std::make_unique<ClaimedVector>(0); }, {kNoMembers}},
      {"member vector without members",
       [] {
         std::vector<std::unique_ptr<CVar>> e;
         // A good member comes first, so one child has already been built when the second fails.
         e.push_back(CVar::Real("a"));
         // A claim of two elements does not help when none are there: the member reports the same
         // failure as a claim of 0, and the outer vector then adds its own internal error.
         e.push_back(std::make_unique<ClaimedVector>(2));
         return CVar::Vector("v", std::move(e));
       },
       {kNoMembers, kInternalError}},
      {"record member",
       [] {
         std::vector<std::unique_ptr<CVar>> e;
         // The member falls back to a real atom with a warning, so the vector around it is
         // complete and adds no report.
         e.push_back(std::make_unique<CVar>("r", kVarFlagTyped, kKernTypeRecord));
         return CVar::Vector("v", std::move(e));
       },
       {kUnknownDatatype}},
      // Once at the level too deep, once more for each level above it.
      {"nested too deep", [] { return Nested(CQXChannel::kMaxNesting + 1); },
       std::vector<Report>(CQXChannel::kMaxNesting + 1, kInternalError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_seen.clear();
    auto atom = Atom(Probe(c.var()));
    // The last report decides: an atom is expected unless it is a failure. Each row must therefore
    // list at least one report, since back() on an empty list is undefined.
    EXPECT_EQ(atom != nullptr, c.reports.back().type != kReportFailure);
    EXPECT_EQ(m_seen, c.reports);
  }
}

TEST_F(ChannelAtomTest, SetData2ChanviaCopiesTheKernelValues) {
  struct Case {
    const char* what;
    int32_t analysisKind;
    VarMaker var;
    std::function<void(const CQXChannel&)> check;
  } cases[] = {
      {"real", kAnalysisTime, [] { return CVar::Real("x", -2.5); },
       [](const CQXChannel& a) { EXPECT_EQ(a.GetRealPartValueAt(0), -2.5); }},
      {"real NaN", kAnalysisTime, [] { return CVar::Real("x", std::nan("")); },
       [](const CQXChannel& a) { EXPECT_EQ(a.GetRealPartValueAt(0), 0.0); }},
      {"complex over frequency", kAnalysisFrequency, [] { return CVar::Complex("x", 1.0, -3.0); },
       [](const CQXChannel& a) {
         EXPECT_EQ(a.GetRealPartValueAt(0), 1.0);
         EXPECT_EQ(a.GetImaginaryPartValueAt(0), -3.0);
       }},
      {"integer truncated", kAnalysisTime,
       [] {
         auto v = CVar::Integer("x");
         // Truncation goes toward zero: -2.7 becomes -2, where rounding down would give -3.
         v->SetVal(-2.7);
         return v;
       },
       [](const CQXChannel& a) { EXPECT_EQ(a.GetIntegerValueAt(0), -2); }},
      {"integer beyond the range", kAnalysisTime,
       [] {
         auto v = CVar::Integer("x");
         // Far above the int32_t maximum of 2147483647, so the copy must stop at that limit; a
         // plain cast of such a double is undefined in C++.
         v->SetVal(1e12);
         return v;
       },
       [](const CQXChannel& a) {
         EXPECT_EQ(a.GetIntegerValueAt(0), std::numeric_limits<int32_t>::max());
       }},
      {"integer NaN", kAnalysisTime,
       [] {
         auto v = CVar::Integer("x", 5);
         // Set over a starting value of 5, so the expected 0 shows that NaN is replaced and the
         // old value does not linger.
         v->SetVal(std::nan(""));
         return v;
       },
       [](const CQXChannel& a) { EXPECT_EQ(a.GetIntegerValueAt(0), 0); }},
      {"enumeration", kAnalysisTime,
       [] {
         // The copy carries the enumeration's value, 7, not the position 0 of its entry in the
         // table.
         return CVar::Enum("x", {{7, "seven"}}, 7);
       },
       [](const CQXChannel& a) { EXPECT_EQ(a.GetIntegerValueAt(0), 7); }},
      {"character", kAnalysisTime, [] { return CVar::Char("x", "yes"); },
       [](const CQXChannel& a) { EXPECT_EQ(a.GetCharValueAt(0), 'y'); }},
      {"empty character", kAnalysisTime, [] { return CVar::Char("x", ""); },
       [](const CQXChannel& a) { EXPECT_EQ(a.GetCharValueAt(0), ' '); }},
      {"array", kAnalysisTime,
       [] {
         auto v = RealVector("v", 3);
         // Gives the elements 10, 11 and 12; the check reads them back through the array atom by
         // flat index.
         for (int32_t i = 0; i < 3; ++i) v->GetElement(i)->SetVal(10.0 + i);
         return v;
       },
       [](const CQXChannel& a) {
         for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(a.GetRealPartValueAt(i), 10.0 + i);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetAnalysisKind(c.analysisKind);
    auto atom = Atom(Probe(c.var()));
    ASSERT_NE(atom, nullptr);
    // Returns 1 when values were copied, and 0 for a null, untyped or record description.
    EXPECT_EQ(SetData2Chanvia(&m_com, atom.get()), 1);
    c.check(*atom);
  }
  // A description without a type of its own carries no values.
  CQXChannelCom untyped;
  EXPECT_EQ(SetData2Chanvia(&m_com, &untyped), 0);
  CQXChannelCom record(eQXRecord);
  EXPECT_EQ(SetData2Chanvia(&m_com, &record), 0);
}

}  // namespace
}  // namespace kovard

namespace kovard {
namespace {

TEST_F(ChannelAtomTest, AddsOneChannelPerQuantityWithItsDescription) {
  const std::string path = Path("atoms.kvb");
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  ASSERT_NE(db, nullptr);
  CKVBStreamChannel* channels = db->USER_AddAndOpenNewSimulation(1, "", "amp", 1, 0, "t");
  ASSERT_NE(channels, nullptr);
  struct Case {
    const char* name;
    VarMaker var;  // null: an unconnected node
    // The type stored for the channel, which for "rec" stays record although its atom is a real
    // one.
    int32_t dataType;
    bool hasAtom;
  } cases[] = {
      {"r", [] { return CVar::Real("x"); }, kKVBTypeReal, false},
      {"v", [] { return RealVector("x", 3); }, kKVBTypeArray, true},
      {"e",
       [] {
         return CVar::Enum("x", {{1, "on"}});
       },
       kKVBTypeEnum, true},
      {"rec", [] { return std::make_unique<CVar>("x", kVarFlagTyped, kKernTypeRecord); },
       kKVBTypeRecord, true},
      {"c", [] { return CVar::Char("x"); }, kKVBTypeChar, false},
      {"open", nullptr, kKVBTypeReal, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty maker tests as false, so the "open" row passes a null variable and gets an
    // unconnected node, which still receives a real channel.
    CNode_nc* node = Probe(c.var ? c.var() : nullptr, c.name);
    QuantityChannel q = AddQuantityChannel(&m_com, *db, channels, node);
    EXPECT_NE(q.pDataSet, nullptr);
    EXPECT_EQ(q.nDataType, c.dataType);
    // Tells whether the type calls for an atom, not whether one exists: scalars and characters do
    // without, while the broken vector further down has the flag set and a null pAtom.
    EXPECT_EQ(q.bHasAtom, c.hasAtom);
    EXPECT_EQ(q.pAtom != nullptr, c.hasAtom);
  }
  QuantityChannel none = AddQuantityChannel(&m_com, *db, channels, nullptr);
  EXPECT_EQ(none.pDataSet, nullptr);
  EXPECT_FALSE(none.bHasAtom);
  // A vector whose atom cannot be built has no channel, but keeps its place.
  QuantityChannel broken =
      AddQuantityChannel(&m_com, *db, channels, Probe(std::make_unique<ClaimedVector>(0)));
  EXPECT_EQ(broken.pDataSet, nullptr);
  EXPECT_TRUE(broken.bHasAtom);
  EXPECT_EQ(broken.pAtom, nullptr);
  // The file is read back only after the database has been closed.
  CloseVorandelDataBase(db);

  // Channels are numbered from 1 in the order they were added. The null node and the broken vector
  // leave no row here.
  EXPECT_THAT(coretest::Live(path, coretest::ChannelTable("StSi_amp_0_TR")),
              ::testing::ElementsAre("r:StSi_amp_0_TR_1/real", "v:StSi_amp_0_TR_2/array",
                                     "e:StSi_amp_0_TR_3/enum", "rec:StSi_amp_0_TR_4/record",
                                     "c:StSi_amp_0_TR_5/char", "open:StSi_amp_0_TR_6/real"));
  // The list is not cleared between rows, so this covers the whole run: the warning comes from
  // "rec" and the failure from the broken vector, and nothing else reported.
  EXPECT_EQ(m_seen, (std::vector<Report>{kUnknownDatatype, kNoMembers}));
}

}  // namespace
}  // namespace kovard

/*
 * Tests the report function, the model objects, the simulation loop and some helpers.
 * KernovaReport hands a report to the installed handler, or without one prints a line to stderr
 * and, for questions, answers from KOVARD_ANSWER. A Kernova object creates variables and models,
 * and the nodes of a probe show the variable they are connected to. Simulate leads a component
 * through prepare, init, one call per step and close.
 */
#include "kovard/kernova.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "outside/resource_module.h"
#include "outside/scoped_env.h"
#include "outside/terminal.h"
#include "outside/zuvreo.h"

namespace kovard {
namespace {

using kovard::testing::ScopedEnv;

// Knows a single id, so a lookup that succeeds and one that fails can both be tested with the same
// module.
class TableModule : public ResourceModule {
 public:
  const char* FindString(uint32_t id) const override { return id == 1815 ? "from table" : nullptr; }
  const char* FindDialogText(uint32_t, uint32_t) const override { return nullptr; }
};

TEST(KernovaReport, HandlerReceivesEveryArgument) {
  TableModule table;
  // The current module is shared by the whole process and table is a local, so the previous one is
  // put back before the test ends.
  const ResourceModule* previous = SetCurrentResourceModule(&table);
  std::vector<KernovaReportInfo> seen;
  {
    // The handler is active only inside this block. Whatever it returns becomes the result of
    // KernovaReport, hence the 7 below.
    ScopedKernovaReportHandler handler([&](const KernovaReportInfo& info) {
      seen.push_back(info);
      return 7;
    });
    CCom sender;
    CMod m1("m1"), m2("m2");
    EXPECT_EQ(KernovaReport(kReportWarning, &sender, "Check4FreeSpace", "Kernova", "src", 1310,
                            "given", &m1, &m2, "extra", 3, 4),
              7);
    // An id without text: the text comes from the current resource module.
    KernovaReport(kReportFailure, nullptr, "COMInit", "KernovaApp", "", 1815, "", nullptr, nullptr,
                  "", -1, -1);
    // Neither the call nor the module has a text for 1816, and the handler then gets an empty
    // string.
    KernovaReport(kReportFailure, nullptr, "COMInit", "KernovaApp", "", 1816, nullptr, nullptr,
                  nullptr, nullptr, -1, -1);
    // The entries are indexed below, so a wrong count must end the test here.
    ASSERT_EQ(seen.size(), 3u);
    const KernovaReportInfo& a = seen[0];
    EXPECT_EQ(a.nType, kReportWarning);
    EXPECT_EQ(a.pSender, &sender);
    EXPECT_EQ(a.strFunction, "Check4FreeSpace");
    EXPECT_EQ(a.strModule, "Kernova");
    EXPECT_EQ(a.strSource, "src");
    EXPECT_EQ(a.nId, 1310u);
    EXPECT_EQ(a.strText, "given");
    EXPECT_EQ(a.pModel1, &m1);
    EXPECT_EQ(a.pModel2, &m2);
    EXPECT_EQ(a.strExtra, "extra");
    EXPECT_EQ(a.nArg1, 3);
    EXPECT_EQ(a.nArg2, 4);
    EXPECT_EQ(seen[1].strText, "from table");
    EXPECT_EQ(seen[2].strText, "");
  }
  SetCurrentResourceModule(previous);
}

TEST(KernovaReport, DefaultPrintsOneLineAndAnswersFromTheSetting) {
  // With a terminal on stdin a question would wait for a person instead of using the setting.
  if (StdinIsTerminal()) GTEST_SKIP() << "questions would be asked on the terminal";
  // A line break in the text becomes a space, so a report stays on one line, and an id of 0 is
  // left out. A notice answers 1, while a warning or failure answers 0. A question answers 1 only
  // for "yes" in either case; "maybe" or no setting counts as no.
  const struct {
    int32_t type;
    uint32_t id;
    const char* text;
    const char* answer;  // KOVARD_ANSWER, null = unset
    int32_t result;
    const char* line;
  } cases[] = {
      {kReportWarning, 1826, "disk\nfull", nullptr, 0, "kovard: Flush: warning 1826: disk full\n"},
      {kReportFailure, 0, "Internal Error!", nullptr, 0, "kovard: Flush: error: Internal Error!\n"},
      {kReportNotice, 1305, "read only", nullptr, 1, "kovard: Flush: notice 1305: read only\n"},
      {kReportQuestion, 1826, "go on?", "yes", 1,
       "kovard: Flush: question 1826: go on? [answered yes]\n"},
      {kReportQuestion, 1826, "go on?", "YES", 1,
       "kovard: Flush: question 1826: go on? [answered yes]\n"},
      {kReportQuestion, 1826, "go on?", "no", 0,
       "kovard: Flush: question 1826: go on? [answered no]\n"},
      {kReportQuestion, 1826, "go on?", "maybe", 0,
       "kovard: Flush: question 1826: go on? [answered no]\n"},
      {kReportQuestion, 1826, "go on?", nullptr, 0,
       "kovard: Flush: question 1826: go on? [answered no]\n"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KOVARD_ANSWER", c.answer);
    ::testing::internal::CaptureStderr();
    // Capturing has to start before this call, since the line is printed during it.
    const int32_t result = KernovaReport(c.type, nullptr, "Flush", "Kernova", "", c.id, c.text,
                                         nullptr, nullptr, "", -1, -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(result, c.result) << c.line;
  }
}

TEST(KernovaReport, LinesShowEightBitTextAsUtf8) {
  KernovaReportInfo info;
  info.nType = kReportWarning;
  info.strFunction = "COMInit";
  // Each of the two 8-bit characters becomes two bytes in UTF-8: FC turns into C3 BC, and DF into
  // C3 9F. The id keeps its default, and the line shows no number.
  info.strText = "gr\xFC\xDF";  // Windows-1252
  EXPECT_EQ(AnsiToTerminal(FormatKernovaReportLine(info)),
            "kovard: COMInit: warning: gr\xC3\xBC\xC3\x9F");
}

TEST(KernovaModel, NodesConnectionsAndParameters) {
  Kernova kernel;
  // The kernel keeps the variable and hands out a plain pointer, which the test uses to change the
  // value later.
  CVar* v = kernel.AddVariable(CVar::Complex("V(out)", 1.5, -2.0, "V"));
  CMod* probe = kernel.AddProbe("probe1", v);
  CNode_nc* in = probe->GetNode_nc("In");
  ASSERT_EQ(in, probe->GetNode_nc(0));
  // The node is found as "In" but reports the name and unit of the variable connected to it.
  EXPECT_EQ(in->GetName(), "V(out)");
  EXPECT_EQ(in->GetUnitName(), "V");
  ASSERT_NE(in->GetConnect(), nullptr);
  EXPECT_EQ(in->GetConnect()->GetVariable(), v);
  EXPECT_EQ(in->GetVal(0, nullptr), 1.5);
  EXPECT_EQ(in->GetValImag(), -2.0);
  EXPECT_EQ(in->GetKindFlags() & kVarFlagTyped, kVarFlagTyped);
  EXPECT_EQ(in->GetTypeCode(), kKernTypeComplex);
  EXPECT_EQ(in->IsType_Vector(), -1);
  // The connection leads to the variable itself, so a later change is seen through it without
  // connecting again.
  v->SetVal(3.0, 4.0);
  EXPECT_EQ(in->GetConnect()->GetVal(0, nullptr), 3.0);
  EXPECT_EQ(probe->GetNode_nc(1), nullptr);
  EXPECT_EQ(probe->GetNode_nc("Out"), nullptr);
  EXPECT_EQ(probe->GetNode_nc(static_cast<const char*>(nullptr)), nullptr);

  CMod* rec = kernel.AddRecorderModel("db");
  // Xmax is a node without a connection that holds its own value. An unknown name also reads as
  // 0.0, so only the result of SetValNode_nc, 1 or 0, tells whether the node exists.
  EXPECT_EQ(rec->GetValNode_nc("Xmax", 0, nullptr), 0.0);
  EXPECT_EQ(rec->SetValNode_nc("Xmax", 2.5), 1);
  EXPECT_EQ(rec->GetValNode_nc("Xmax", 0, nullptr), 2.5);
  EXPECT_EQ(rec->GetNode_nc("Xmax")->GetConnect(), nullptr);
  EXPECT_EQ(rec->GetNode_nc("Xmax")->GetKindFlags(), 0u);
  EXPECT_EQ(rec->GetValNode_nc("Tend", 0, nullptr), 0.0);
  EXPECT_EQ(rec->SetValNode_nc("Tend", 1.0), 0);

  CMathVar m("I(R1)", 0.25);
  EXPECT_EQ(m.GetKindFlags(), kVarFlagMathVar);
  EXPECT_EQ(m.GetVal(), 0.25);

  CVar* c = kernel.AddVariable(CVar::Char("state", "Run"));
  CVar* e = kernel.AddVariable(CVar::Char("empty"));
  // A character node gives the first letter of the text, and a blank when the text is empty.
  EXPECT_EQ(kernel.AddProbe("pc", c)->GetNode_nc(0)->GetValChar(), 'R');
  EXPECT_EQ(kernel.AddProbe("pe", e)->GetNode_nc(0)->GetValChar(), ' ');
  CVar* en = kernel.AddVariable(CVar::Enum("mode", {{2, "on"}, {0, "off"}}, 2));
  const KernovaEnumTable& table = kernel.AddProbe("pn", en)->GetNode_nc(0)->GetEnumTable();
  ASSERT_EQ(table.size(), 2u);
  // The table keeps the order in which it was given and is not sorted by value.
  EXPECT_EQ(table[0], (std::pair<int32_t, std::string>{2, "on"}));
}

TEST(KernovaModel, VectorNodesHaveOneSubNodePerElement) {
  Kernova kernel;
  std::vector<std::unique_ptr<CVar>> rows;
  // Builds 2 rows of 4 integers with the value row * 10 + column, so row 1, column 3 holds 13.
  for (int r = 0; r < 2; ++r) {
    std::vector<std::unique_ptr<CVar>> cols;
    for (int k = 0; k < 4; ++k)
      cols.push_back(CVar::Integer("m" + std::to_string(r) + std::to_string(k), r * 10 + k));
    rows.push_back(CVar::Vector("row" + std::to_string(r), std::move(cols)));
  }
  CVar* matrix = kernel.AddVariable(CVar::Vector("matrix", std::move(rows)));
  CNode_nc* node = kernel.AddProbe("p", matrix)->GetNode_nc(0);
  // The answer is the number of elements on this level only: 2 for the matrix and 4 for a row. A
  // scalar gives -1.
  EXPECT_EQ(node->IsType_Vector(), 2);
  ASSERT_EQ(node->GetSizeOfSubNodeArray(), 2);
  CNode_nc* row1 = node->GetSubNode_nc(1);
  ASSERT_NE(row1, nullptr);
  EXPECT_EQ(row1->IsType_Vector(), 4);
  EXPECT_EQ(row1->GetSubNode_nc(3)->GetVal(0, nullptr), 13.0);
  EXPECT_EQ(row1->GetSubNode_nc(3)->GetTypeCode(), kKernTypeInteger);
  EXPECT_EQ(row1->GetSubNode_nc(3)->IsType_Vector(), -1);
  EXPECT_EQ(node->GetSubNode_nc(2), nullptr);
  EXPECT_EQ(node->GetSubNode_nc(-1), nullptr);
  int32_t index = -1;
  EXPECT_EQ(node->GetIndBySubNode_nc(row1, index), 1);
  EXPECT_EQ(index, 1);
  // Only direct subnodes are searched. An element of a row is not found from the matrix, and index
  // keeps its earlier value.
  EXPECT_EQ(node->GetIndBySubNode_nc(row1->GetSubNode_nc(0), index), 0);
  EXPECT_EQ(index, 1);
}

// A component that logs what the kernel calls.
class LoggingCom : public CCom {
 public:
  std::vector<std::string> calls;
  // The default of -1 matches none of the steps used here, so no step fails.
  int failAt = -1;  // COMCommunicate returns 0 at this step
  int COMPrepare() override {
    calls.push_back("prepare");
    return 1;
  }
  int COMInit() override {
    calls.push_back("init");
    return 1;
  }
  int COMCommunicate(double x) override {
    // Logs the step together with the value seen at the first connected model, which shows whether
    // the variable was updated before the call.
    calls.push_back(
        "step " + std::to_string(static_cast<int>(x)) + " " +
        std::to_string(static_cast<int>(GetConnectedModel(0)->GetNode_nc(0)->GetVal(0, nullptr))));
    // The step is logged before the failure is returned, so the failing step still appears in the
    // list.
    return static_cast<int>(x) == failAt ? 0 : 1;
  }
  int COMClose() override {
    calls.push_back("close");
    return 1;
  }
};

TEST(KernovaModel, SimulateDrivesTheComponent) {
  Kernova kernel;
  CVar* v = kernel.AddVariable(CVar::Real("v"));
  CMod* own = kernel.AddRecorderModel("db");
  CMod* p1 = kernel.AddProbe("p1", v);
  CMod* p2 = kernel.AddProbe("p2", v);
  LoggingCom com;
  std::string dir, name;
  // Before a path is set and the component attached there is nothing to report, and the call
  // answers 0.
  EXPECT_EQ(com.GetQDLPath(dir, name), 0);
  kernel.SetModelPath("/models", "filter");
  kernel.Attach(com, own, {p1, p2});
  EXPECT_EQ(com.GetOwnModel(), own);
  EXPECT_EQ(com.GetSimExchCtrl(), &kernel.ExchCtrl());
  EXPECT_EQ(com.GetQDLPath(dir, name), 1);
  EXPECT_EQ(dir, "/models");
  EXPECT_EQ(name, "filter");

  // The callback runs before the component sees the step: at x = 1 the variable is set to 10 and
  // the log shows "step 1 10".
  EXPECT_EQ(kernel.Simulate(com, {0, 1, 2}, [&](double x) { v->SetVal(x * 10); }), 1);
  EXPECT_EQ(com.calls, (std::vector<std::string>{"prepare", "init", "step 0 0", "step 1 10",
                                                 "step 2 20", "close"}));
  com.calls.clear();
  com.failAt = 1;
  // There is no callback this time, so the variable keeps the 20 of the run before. The failure at
  // step 1 skips step 2 and makes the result 0, but close is still called.
  EXPECT_EQ(kernel.Simulate(com, {0, 1, 2}), 0);
  EXPECT_EQ(com.calls,
            (std::vector<std::string>{"prepare", "init", "step 0 20", "step 1 20", "close"}));

  // The models behind a removed one move up, so p2 is now at 0. An index past the end is ignored.
  com.RemoveConnectedModel(0);
  com.RemoveConnectedModel(5);
  ASSERT_EQ(com.GetConnectedModelCount(), 1);
  EXPECT_EQ(com.GetConnectedModel(0), p2);
  EXPECT_EQ(com.GetConnectedModel(1), nullptr);
}

TEST(KernovaModel, ExchangeControlAndCheckDouble) {
  CSimExchCtrl exch;
  EXPECT_EQ(exch.GetTaskDescription(), nullptr);
  TaskDescription task;
  task.nTaskType = 8;
  task.strFileStem = "sweep";
  exch.SetTaskDescription(task);
  ASSERT_NE(exch.GetTaskDescription(), nullptr);
  EXPECT_EQ(exch.GetTaskDescription()->strFileStem, "sweep");
  exch.ClearTaskDescription();
  EXPECT_EQ(exch.GetTaskDescription(), nullptr);

  // Finite values pass unchanged, a NaN becomes 0, and an infinity becomes the largest finite
  // double with its sign kept.
  const double big = std::numeric_limits<double>::max();
  EXPECT_EQ(CheckDouble(1.25), 1.25);
  EXPECT_EQ(CheckDouble(std::nan("")), 0.0);
  EXPECT_EQ(CheckDouble(INFINITY), big);
  EXPECT_EQ(CheckDouble(-INFINITY), -big);
}

TEST(Zuvreo, LanguageModulePathFromTheEnvironment) {
  const struct {
    const char* setting;
    int32_t result;
    const char* path;
    const char* language;
  } cases[] = {
      {nullptr, 0, "", ""},
      {"", 0, "", ""},
      {"/opt/kovard/share/kovard/lang/libkovard_lang_de.so", 1,
       "/opt/kovard/share/kovard/lang/libkovard_lang_de.so", "libkovard_lang_de.so"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KOVARD_LANGUAGE_MODULE", c.setting);
    // Both strings start with old content to show that they are overwritten, and emptied when no
    // module is set. The language is the part of the path after the last slash.
    std::string language = "old", path = "old";
    EXPECT_EQ(GetVorandelLanguage(nullptr, language, path), c.result);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(language, c.language);
  }
}

}  // namespace
}  // namespace kovard

/*
 * Models the simulator kernel in memory: variables, the nodes of models that are connected to
 * them, and the component that is run against those models. Kernova owns models and variables,
 * Attach hands a component plain pointers to them, and Simulate takes it through prepare, init,
 * one communicate call per x value and close. A connected node answers from its variable and
 * mirrors a vector's elements as sub-nodes. Changes to this structure advance a shared generation
 * counter. Reports go to an installed handler or, without one, to the terminal.
 */
#include "kovard/kernova.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string_view>

#include "outside/resource_module.h"
#include "outside/terminal.h"
#include "platform/env/settings.h"

namespace kovard {
namespace {

// Returned by reference where there is no text or table, so these must be objects that outlive the
// call and not temporaries.
const std::string kEmpty;
const KernovaEnumTable kNoEnumTable;

// Relaxed order keeps the count itself exact but does not publish the change to other threads;
// whoever shares the structure between threads needs synchronisation of their own.
void NoteStructureChange() {
  g_nKernovaStructureGeneration.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// ---- CGenModObj ----

CGenModObj::CGenModObj(std::string name, std::string unit)
    : m_strName(std::move(name)), m_strUnit(std::move(unit)) {}
CGenModObj::~CGenModObj() = default;
uint32_t CGenModObj::GetKindFlags() const { return 0; }
int32_t CGenModObj::GetTypeCode() const { return 0; }
// -1 stands for "not a vector"; CVar and CNode_nc keep to this.
int32_t CGenModObj::IsType_Vector() const { return -1; }
const std::string& CGenModObj::GetValText() const { return kEmpty; }
const KernovaEnumTable& CGenModObj::GetEnumTable() const { return kNoEnumTable; }

// ---- CVar ----

CVar::CVar(std::string name, uint32_t flags, int32_t typeCode, std::string unit)
    : CGenModObj(std::move(name), std::move(unit)), m_nFlags(flags), m_nTypeCode(typeCode) {}
CVar::~CVar() { NoteStructureChange(); }

std::unique_ptr<CVar> CVar::Real(std::string name, double value, std::string unit) {
  auto v = std::make_unique<CVar>(std::move(name), kVarFlagTyped, kKernTypeReal, std::move(unit));
  v->SetVal(value);
  return v;
}

std::unique_ptr<CVar> CVar::Complex(std::string name, double re, double im, std::string unit) {
  auto v =
      std::make_unique<CVar>(std::move(name), kVarFlagTyped, kKernTypeComplex, std::move(unit));
  v->SetVal(re, im);
  return v;
}

std::unique_ptr<CVar> CVar::Integer(std::string name, int32_t value, std::string unit) {
  auto v =
      std::make_unique<CVar>(std::move(name), kVarFlagTyped, kKernTypeInteger, std::move(unit));
  v->SetVal(value);
  return v;
}

std::unique_ptr<CVar> CVar::Enum(std::string name, KernovaEnumTable table, int32_t value) {
  auto v = std::make_unique<CVar>(std::move(name), kVarFlagTyped, kKernTypeEnum);
  v->SetEnumTable(std::move(table));
  v->SetVal(value);
  return v;
}

std::unique_ptr<CVar> CVar::Char(std::string name, std::string text) {
  auto v = std::make_unique<CVar>(std::move(name), kVarFlagTyped, kKernTypeChar);
  v->SetValText(std::move(text));
  return v;
}

// An empty list gives a variable of type real that does not count as a vector. The first element
// must not be null, since its type is read here; AddElement skips later nulls.
std::unique_ptr<CVar> CVar::Vector(std::string name, std::vector<std::unique_ptr<CVar>> elements,
                                   std::string unit) {
  // The type code of a vector is that of its elements; IsType_Vector marks it.
  const int32_t type = elements.empty() ? kKernTypeReal : elements.front()->GetTypeCode();
  auto v = std::make_unique<CVar>(std::move(name), kVarFlagTyped, type, std::move(unit));
  for (auto& e : elements) v->AddElement(std::move(e));
  return v;
}

// An element count of 0 is reported as -1, so a result of 0 never occurs.
int32_t CVar::IsType_Vector() const {
  return m_aElements.empty() ? -1 : static_cast<int32_t>(m_aElements.size());
}

// Elements are held by pointer, so the returned address stays valid when the list grows. Null is
// ignored and does not count as a change.
CVar* CVar::AddElement(std::unique_ptr<CVar> element) {
  if (!element) return nullptr;
  m_aElements.push_back(std::move(element));
  NoteStructureChange();
  return m_aElements.back().get();
}

CVar* CVar::GetElement(int32_t i) const {
  if (i < 0 || i >= GetElementCount()) return nullptr;
  return m_aElements[static_cast<size_t>(i)].get();
}

// Carries its own flag instead of kVarFlagTyped, and the type code 0.
CMathVar::CMathVar(std::string name, double value, std::string unit)
    : CVar(std::move(name), kVarFlagMathVar, 0, std::move(unit)) {
  SetVal(value);
}

// ---- CNode_nc ----

CNode_nc::CNode_nc(std::string port, std::string name, std::string unit, std::string info)
    : CGenModObj(name.empty() ? port : std::move(name), std::move(unit)),
      m_strPort(std::move(port)),
      m_strInfo(std::move(info)) {}
CNode_nc::~CNode_nc() { NoteStructureChange(); }

// Only item number 9 has a text; any other number gives the empty string.
const std::string& CNode_nc::GetInfo(int item) const { return item == 9 ? m_strInfo : kEmpty; }

// Drops the old connection and its sub-nodes first, so pointers obtained from GetSubNode_nc become
// invalid. Null just disconnects. The recursion gives a vector of vectors nested sub-nodes. They
// reflect the elements present at this moment: one added to the source later needs a new Connect
// to appear.
void CNode_nc::Connect(CVar* source) {
  NoteStructureChange();
  m_aSubNodes.clear();
  m_pConnect.reset();
  if (!source) return;
  m_pConnect = std::make_unique<CConnect>(source);
  for (int32_t i = 0; i < source->GetElementCount(); ++i) {
    CVar* element = source->GetElement(i);
    auto sub =
        std::make_unique<CNode_nc>(element->GetName(), element->GetName(), element->GetUnitName());
    sub->Connect(element);
    m_aSubNodes.push_back(std::move(sub));
  }
}

// An empty text yields a blank, because front() on an empty string is undefined.
char CNode_nc::GetValChar() const {
  const std::string& text = GetValText();
  return text.empty() ? ' ' : text.front();
}

// This and the queries below pass the question on to the connected variable. Without one they give
// the same defaults as CGenModObj.
uint32_t CNode_nc::GetKindFlags() const {
  return m_pConnect && m_pConnect->GetVariable() ? m_pConnect->GetVariable()->GetKindFlags() : 0;
}

int32_t CNode_nc::GetTypeCode() const {
  return m_pConnect && m_pConnect->GetVariable() ? m_pConnect->GetVariable()->GetTypeCode() : 0;
}

int32_t CNode_nc::IsType_Vector() const {
  return m_pConnect && m_pConnect->GetVariable() ? m_pConnect->GetVariable()->IsType_Vector() : -1;
}

const std::string& CNode_nc::GetValText() const {
  return m_pConnect && m_pConnect->GetVariable() ? m_pConnect->GetVariable()->GetValText() : kEmpty;
}

const KernovaEnumTable& CNode_nc::GetEnumTable() const {
  return m_pConnect && m_pConnect->GetVariable() ? m_pConnect->GetVariable()->GetEnumTable()
                                                 : kNoEnumTable;
}

CNode_nc* CNode_nc::GetSubNode_nc(int32_t i) const {
  if (i < 0 || i >= GetSizeOfSubNodeArray()) return nullptr;
  return m_aSubNodes[static_cast<size_t>(i)].get();
}

// Compares addresses, not names, and leaves index untouched when sub is not a direct sub-node.
int CNode_nc::GetIndBySubNode_nc(const CNode_nc* sub, int32_t& index) const {
  for (size_t i = 0; i < m_aSubNodes.size(); ++i) {
    if (m_aSubNodes[i].get() == sub) {
      index = static_cast<int32_t>(i);
      return 1;
    }
  }
  return 0;
}

// ---- CMod ----

CMod::CMod(std::string name) : m_strName(std::move(name)) {}
CMod::~CMod() { NoteStructureChange(); }

// An empty name makes the node take its port name. The model owns the node, whose address stays
// valid as more are added.
CNode_nc* CMod::AddNode(std::string port, std::string name, std::string unit, std::string info) {
  NoteStructureChange();
  m_aNodes.push_back(std::make_unique<CNode_nc>(std::move(port), std::move(name), std::move(unit),
                                                std::move(info)));
  return m_aNodes.back().get();
}

// Searches by port name, not by the node's own name; with duplicates the node added first wins.
CNode_nc* CMod::GetNode_nc(const char* port) const {
  if (!port) return nullptr;
  for (const auto& n : m_aNodes) {
    if (n->GetPortName() == port) return n.get();
  }
  return nullptr;
}

// Despite the parameter's name, this is looked up as a port. An unknown port gives 0.0, the same
// as a node whose value is zero.
double CMod::GetValNode_nc(const char* name, int what, CSim* sim) const {
  const CNode_nc* n = GetNode_nc(name);
  return n ? n->GetVal(what, sim) : 0.0;
}

int CMod::SetValNode_nc(const char* name, double value) {
  CNode_nc* n = GetNode_nc(name);
  if (!n) return 0;
  n->SetVal(value);
  return 1;
}

// ---- CSimExchCtrl ----

const TaskDescription* CSimExchCtrl::GetTaskDescription() const {
  // Points at the stored member, so a later SetTaskDescription changes what an earlier caller
  // sees.
  return m_bHasTask ? &m_task : nullptr;
}

void CSimExchCtrl::SetTaskDescription(const TaskDescription& task) {
  m_task = task;
  m_bHasTask = true;
}

// Parameters set by name come first, so an explicit "Tend" hides m_dXEnd. Unknown names and null
// give 0.0.
double CSimExchCtrl::GetKernelParameter(const char* name) const {
  if (!name) return 0.0;
  for (const auto& [n, value] : m_aParameters) {
    if (n == name) return value;
  }
  const std::string_view key(name);
  if (key == "Tend") return m_dXEnd;
  if (key == "Hmin") return m_dXStepMin;
  return 0.0;
}

// Overwrites an existing entry, so that each name added here occurs once and the lookup is
// unambiguous.
void CSimExchCtrl::SetKernelParameter(std::string name, double value) {
  for (auto& [n, v] : m_aParameters) {
    if (n == name) {
      v = value;
      return;
    }
  }
  m_aParameters.emplace_back(std::move(name), value);
}

// ---- CCom ----

CCom::CCom() = default;
CCom::~CCom() = default;
void CCom::Serialize(CArchive&) {}
// The four phases succeed by default, so a component that overrides only some of them still passes
// through Simulate. The SupFct functions below answer 0 instead.
int CCom::COMPrepare() { return 1; }
int CCom::COMInit() { return 1; }
int CCom::COMCommunicate(double) { return 1; }
int CCom::COMClose() { return 1; }
int CCom::SupFct_GetComParam(CModUser*) { return 0; }
int CCom::SupFct_GetModelDef(const char*, CMod*) { return 0; }
int CCom::SupFct_GetImmanentModel(int32_t, CMod*) { return 0; }

// Takes the model out of the component's list only; the model itself is not deleted.
void CCom::RemoveConnectedModel(int32_t i) {
  if (i < 0 || i >= GetConnectedModelCount()) return;
  m_aConnected.erase(m_aConnected.begin() + i);
  NoteStructureChange();
}

// Leaves both outputs untouched and returns 0 when no directory was set; an empty name alone is no
// failure.
int CCom::GetQDLPath(std::string& dir, std::string& name) const {
  if (m_strModelDir.empty()) return 0;
  dir = m_strModelDir;
  name = m_strModelName;
  return 1;
}

// ---- reports ----

namespace {

// Guards g_handler, which may be replaced while another thread is reporting.
std::mutex g_handlerMutex;
KernovaReportHandler g_handler;

const char* TypeWord(int32_t type) {
  switch (type) {
    case kReportFailure: return "error";
    case kReportQuestion: return "question";
    case kReportWarning: return "warning";
    case kReportNotice: return "notice";
    default: return "message";
  }
}

bool IsYes(std::string answer) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // 8-bit characters can have.
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

}  // namespace

// Returns the handler replaced, so the caller can put it back later. An empty handler brings back
// DefaultKernovaReport.
KernovaReportHandler SetKernovaReportHandler(KernovaReportHandler handler) {
  std::lock_guard<std::mutex> lock(g_handlerMutex);
  KernovaReportHandler previous = std::move(g_handler);
  g_handler = std::move(handler);
  return previous;
}

// Function "COMInit", type warning, id 12 and a text of "a", a line feed and "b" give "kovard:
// COMInit: warning 12: a b". Line breaks become blanks to keep each report on one line; an id of 0
// is left out.
std::string FormatKernovaReportLine(const KernovaReportInfo& info) {
  std::string line = "kovard: ";
  if (!info.strFunction.empty()) line += info.strFunction + ": ";
  line += TypeWord(info.nType);
  if (info.nId != 0) line += " " + std::to_string(info.nId);
  line += ": ";
  for (char c : info.strText) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return line;
}

int32_t KernovaDefaultAnswer() { return IsYes(env::AnswerVariable()) ? 1 : 0; }

// Anything but a question is printed and answered with 1 for a notice, else 0. A question is asked
// on the terminal if there is one; otherwise the answer comes from the environment setting and is
// added to the printed line, so a log shows what was decided.
int32_t DefaultKernovaReport(const KernovaReportInfo& info) {
  const std::string line = AnsiToTerminal(FormatKernovaReportLine(info));
  if (info.nType != kReportQuestion) {
    WriteStderrLine(line);
    return info.nType == kReportNotice ? 1 : 0;
  }
  if (StdinIsTerminal()) {
    std::fprintf(stderr, "%s [y/N] ", line.c_str());
    // The prompt has no line break, so it is flushed before the program waits for input.
    std::fflush(stderr);
    std::string answer;
    // At end of input the answer stays empty, which counts as no.
    std::getline(std::cin, answer);
    return IsYes(answer) ? 1 : 0;
  }
  const int32_t answer = KernovaDefaultAnswer();
  WriteStderrLine(line + (answer ? " [answered yes]" : " [answered no]"));
  return answer;
}

int32_t KernovaReport(int32_t type, const CCom* sender, const char* function, const char* module,
                      const char* source, uint32_t id, const char* text, const CMod* model1,
                      const CMod* model2, const char* extra, int32_t arg1, int32_t arg2) {
  KernovaReportInfo info;
  info.nType = type;
  info.pSender = sender;
  info.strFunction = function ? function : "";
  info.strModule = module ? module : "";
  info.strSource = source ? source : "";
  info.nId = id;
  info.strText = text ? text : "";
  // A text given by the caller takes precedence; the resource is consulted only for an id without
  // one. If that finds nothing, the report goes out with an empty text.
  if (info.strText.empty() && id != 0) {
    if (const ResourceModule* res = GetCurrentResourceModule()) {
      if (const char* loaded = res->FindString(id)) info.strText = loaded;
    }
  }
  info.pModel1 = model1;
  info.pModel2 = model2;
  info.strExtra = extra ? extra : "";
  info.nArg1 = arg1;
  info.nArg2 = arg2;

  KernovaReportHandler handler;
  {
    // The handler is copied under the lock but called after it is released. A handler that reports
    // again or installs another one would otherwise deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    handler = g_handler;
  }
  return handler ? handler(info) : DefaultKernovaReport(info);
}

// ---- Kernova ----

Kernova::Kernova() = default;
Kernova::~Kernova() = default;

CMod* Kernova::AddModel(std::string name) {
  m_aModels.push_back(std::make_unique<CMod>(std::move(name)));
  return m_aModels.back().get();
}

CVar* Kernova::AddVariable(std::unique_ptr<CVar> var) {
  if (!var) return nullptr;
  m_aVariables.push_back(std::move(var));
  return m_aVariables.back().get();
}

// Builds a model with the single port "In". Without a source the node's name falls back to "In"
// and it stays unconnected.
CMod* Kernova::AddProbe(std::string modelName, CVar* source) {
  CMod* model = AddModel(std::move(modelName));
  CNode_nc* in = model->AddNode("In", source ? source->GetName() : std::string(),
                                source ? source->GetUnitName() : std::string());
  in->Connect(source);
  return model;
}

// Creates the ports unconnected; they are found again by these exact names through GetNode_nc.
CMod* Kernova::AddRecorderModel(std::string name) {
  CMod* model = AddModel(std::move(name));
  for (const char* p : {"Xmin", "Xmax", "Reduce", "StepNo", "StepWidth", "RelChange"}) {
    model->AddNode(p);
  }
  return model;
}

void Kernova::SetModelPath(std::string dir, std::string name) {
  m_strModelDir = std::move(dir);
  m_strModelName = std::move(name);
}

// The path is copied, so a later SetModelPath reaches the component only when it is attached
// again. The exchange control is passed by address, so this object must outlive the component's
// use of it.
void Kernova::Attach(CCom& component, CMod* own, std::vector<CMod*> connected) {
  NoteStructureChange();
  component.m_pOwnModel = own;
  component.m_aConnected = std::move(connected);
  component.m_pExchCtrl = &m_exch;
  component.m_strModelDir = m_strModelDir;
  component.m_strModelName = m_strModelName;
}

// Calls update before each step, so the component sees the values belonging to that x. A failed
// step ends the loop but the component is still closed; a failed start returns at once, without
// COMClose.
int Kernova::Simulate(CCom& component, const std::vector<double>& xs,
                      const std::function<void(double)>& update) {
  if (!StartSimulation(component)) return 0;
  int ok = 1;
  for (double x : xs) {
    if (update) update(x);
    if (!StepSimulation(component, x)) {
      ok = 0;
      break;
    }
  }
  if (!FinishSimulation(component)) ok = 0;
  return ok;
}

int Kernova::StartSimulation(CCom& component) {
  // COMInit is not called when COMPrepare fails.
  return component.COMPrepare() && component.COMInit() ? 1 : 0;
}

int Kernova::StepSimulation(CCom& component, double x) {
  return component.COMCommunicate(x) ? 1 : 0;
}

int Kernova::FinishSimulation(CCom& component) { return component.COMClose() ? 1 : 0; }

}  // namespace kovard

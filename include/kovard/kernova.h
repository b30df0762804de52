// The simulator kernel Kernova as the library sees it, and the replacement kernel
// that answers it on this platform.
//
// A kernel holds models (CMod) made of nodes (CNode_nc). A node may be connected
// (CConnect) to a source variable (CVar, or CMathVar for a computed value); a node
// connected to a vector variable has one sub-node per element. A recording
// component derives from CCom: the kernel attaches it to its own model (which holds
// the component's parameters as unconnected nodes), to the connected models whose
// node 0 is recorded, and to the simulation's exchange control (CSimExchCtrl).
//
// KernovaReport is the kernel's one way of telling the user something: each report
// goes to the installed handler (SetKernovaReportHandler), by default one line on
// stderr, and a question (type 1) is answered on the terminal or from the setting
// KOVARD_ANSWER=yes|no (default no).
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kovard/export.h"
#include "kovard/object.h"
#include "kovard/runtime_class.h"
#include "kovard/window_handle.h"

KOVARD_API_BEGIN
namespace kovard {

class CArchive;  // the framework's archive (kovard/archive.h)
class CSim;      // the kernel's simulation object (the library always passes null)
class CModUser;  // a kernel model user (not used by this library)
class CMod;
class CNode_nc;
class CCom;

// A process-wide count of the changes to the kernel's structure: a model gaining a
// node, a node connected anew, a component attached or losing a connected model, a
// variable gaining an element, and models, nodes and variables destroyed. Values
// written into variables and nodes do not change it. Whoever keeps pointers into
// models between steps (the recording component's plan of a step) compares it to
// know that they still hold; reading it costs one load.
inline std::atomic<uint64_t> g_nKernovaStructureGeneration{0};
inline uint64_t KernovaStructureGeneration() {
  return g_nKernovaStructureGeneration.load(std::memory_order_relaxed);
}

// ---- source variables ----

// Kind flags of a source variable.
inline constexpr uint32_t kVarFlagTyped = 1u << 2;    // carries a type code
inline constexpr uint32_t kVarFlagMathVar = 1u << 7;  // a CMathVar with GetVal()

// Type codes of typed variables.
enum eKernovaTypeCode : int32_t {
  kKernTypeInteger = 1,
  kKernTypeReal = 2,
  kKernTypeEnum = 4,
  kKernTypeRecord = 8,
  kKernTypeRealConst = 17,
  kKernTypeComplex = 18,
  kKernTypeChar = 19,
};

using KernovaEnumTable = std::vector<std::pair<int32_t, std::string>>;

// Anything of a model that has a name; also the source-variable view that the
// recording component examines (flags, type code, text, enumeration table).
class KOVARD_API CGenModObj {
 public:
  explicit CGenModObj(std::string name = {}, std::string unit = {});
  virtual ~CGenModObj();
  CGenModObj(const CGenModObj&) = delete;
  CGenModObj& operator=(const CGenModObj&) = delete;

  const std::string& GetName() const { return m_strName; }
  const std::string& GetUnitName() const { return m_strUnit; }
  void SetName(std::string name) { m_strName = std::move(name); }
  void SetUnitName(std::string unit) { m_strUnit = std::move(unit); }

  virtual uint32_t GetKindFlags() const;
  virtual int32_t GetTypeCode() const;
  // -1 when the object is no vector, else its number of elements.
  virtual int32_t IsType_Vector() const;
  virtual const std::string& GetValText() const;
  virtual const KernovaEnumTable& GetEnumTable() const;

 private:
  std::string m_strName;
  std::string m_strUnit;
};

// A source variable of the simulation. Its elements make it a vector.
class KOVARD_API CVar : public CGenModObj {
 public:
  CVar(std::string name, uint32_t flags, int32_t typeCode, std::string unit = {});
  ~CVar() override;

  // Typed variables of the common kinds.
  static std::unique_ptr<CVar> Real(std::string name, double value = 0.0, std::string unit = {});
  static std::unique_ptr<CVar> Complex(std::string name, double re = 0.0, double im = 0.0,
                                       std::string unit = {});
  static std::unique_ptr<CVar> Integer(std::string name, int32_t value = 0, std::string unit = {});
  static std::unique_ptr<CVar> Enum(std::string name, KernovaEnumTable table, int32_t value = 0);
  static std::unique_ptr<CVar> Char(std::string name, std::string text = {});
  // A typed vector of the given elements.
  static std::unique_ptr<CVar> Vector(std::string name, std::vector<std::unique_ptr<CVar>> elements,
                                      std::string unit = {});

  uint32_t GetKindFlags() const override { return m_nFlags; }
  int32_t GetTypeCode() const override { return m_nTypeCode; }
  int32_t IsType_Vector() const override;
  const std::string& GetValText() const override { return m_strText; }
  const KernovaEnumTable& GetEnumTable() const override { return m_enumTable; }

  double GetValReal() const { return m_dRe; }
  double GetValImagPart() const { return m_dIm; }
  // Where the two values live, for the life of the variable.
  const double* GetValRealLocation() const { return &m_dRe; }
  const double* GetValImagLocation() const { return &m_dIm; }
  void SetVal(double re, double im = 0.0) {
    m_dRe = re;
    m_dIm = im;
  }
  void SetValText(std::string text) { m_strText = std::move(text); }
  void SetEnumTable(KernovaEnumTable table) { m_enumTable = std::move(table); }
  CVar* AddElement(std::unique_ptr<CVar> element);
  int32_t GetElementCount() const { return static_cast<int32_t>(m_aElements.size()); }
  CVar* GetElement(int32_t i) const;

 private:
  uint32_t m_nFlags;
  int32_t m_nTypeCode;
  double m_dRe = 0.0;
  double m_dIm = 0.0;
  std::string m_strText;
  KernovaEnumTable m_enumTable;
  std::vector<std::unique_ptr<CVar>> m_aElements;
};

// A computed (untyped) variable.
class KOVARD_API CMathVar : public CVar {
 public:
  explicit CMathVar(std::string name, double value = 0.0, std::string unit = {});
  double GetVal() const { return GetValReal(); }
};

// The connection of a node to its source variable.
class KOVARD_API CConnect {
 public:
  explicit CConnect(CVar* source) : m_pSource(source) {}
  // Read once a step for every recorded quantity: kept inline.
  double GetVal(int, CSim*) const { return m_pSource ? m_pSource->GetValReal() : 0.0; }
  double GetValImag() const { return m_pSource ? m_pSource->GetValImagPart() : 0.0; }
  CVar* GetVariable() const { return m_pSource; }
  // Where GetVal and GetValImag find their values (kNoValue without a source).
  const double* GetValLocation() const {
    return m_pSource ? m_pSource->GetValRealLocation() : &kNoValue;
  }
  const double* GetValImagLocation() const {
    return m_pSource ? m_pSource->GetValImagLocation() : &kNoValue;
  }

  static constexpr double kNoValue = 0.0;

 private:
  CVar* m_pSource;
};

// ---- models and nodes ----

class KOVARD_API CNode_nc : public CGenModObj {
 public:
  // port: the node's name within its model (GetNode_nc(const char*) finds it);
  // name: the name of the quantity (the port when empty).
  CNode_nc(std::string port, std::string name = {}, std::string unit = {}, std::string info = {});
  ~CNode_nc() override;

  const std::string& GetPortName() const { return m_strPort; }
  // Item 9 is the description; other items are empty.
  const std::string& GetInfo(int item) const;
  void SetInfo(std::string info) { m_strInfo = std::move(info); }

  // Connects the node to source (null disconnects). A vector source gives the node
  // one sub-node per element, connected to that element.
  void Connect(CVar* source);
  CConnect* GetConnect() const { return m_pConnect.get(); }

  // The value: that of the connection, or the node's own (a parameter).
  double GetVal(int what, CSim* sim) const {
    return m_pConnect ? m_pConnect->GetVal(what, sim) : m_dOwnValue;
  }
  double GetValImag() const { return m_pConnect ? m_pConnect->GetValImag() : 0.0; }
  // Where GetVal and GetValImag find their values: that of the connection, or the
  // node's own. They hold until the structure changes (KernovaStructureGeneration).
  const double* GetValLocation() const {
    return m_pConnect ? m_pConnect->GetValLocation() : &m_dOwnValue;
  }
  const double* GetValImagLocation() const {
    return m_pConnect ? m_pConnect->GetValImagLocation() : &CConnect::kNoValue;
  }
  // First character of the source's text, a blank when there is none.
  char GetValChar() const;
  void SetVal(double value) { m_dOwnValue = value; }

  // Source-variable view of the node: that of its source (no flags without one).
  uint32_t GetKindFlags() const override;
  int32_t GetTypeCode() const override;
  int32_t IsType_Vector() const override;
  const std::string& GetValText() const override;
  const KernovaEnumTable& GetEnumTable() const override;

  int32_t GetSizeOfSubNodeArray() const { return static_cast<int32_t>(m_aSubNodes.size()); }
  CNode_nc* GetSubNode_nc(int32_t i) const;
  // Index of sub within this node's sub-nodes; 0 when sub is none of them.
  int GetIndBySubNode_nc(const CNode_nc* sub, int32_t& index) const;

 private:
  std::string m_strPort;
  std::string m_strInfo;
  double m_dOwnValue = 0.0;
  std::unique_ptr<CConnect> m_pConnect;
  std::vector<std::unique_ptr<CNode_nc>> m_aSubNodes;
};

class KOVARD_API CMod {
 public:
  explicit CMod(std::string name);
  ~CMod();
  CMod(const CMod&) = delete;
  CMod& operator=(const CMod&) = delete;

  const std::string& GetName() const { return m_strName; }
  CNode_nc* AddNode(std::string port, std::string name = {}, std::string unit = {},
                    std::string info = {});
  int32_t GetNodeCount() const { return static_cast<int32_t>(m_aNodes.size()); }
  CNode_nc* GetNode_nc(int i) const {
    return i >= 0 && i < GetNodeCount() ? m_aNodes[static_cast<size_t>(i)].get() : nullptr;
  }
  CNode_nc* GetNode_nc(const char* port) const;
  // Value of the named parameter node; 0 when the model has no such node.
  double GetValNode_nc(const char* name, int what, CSim* sim) const;
  // Sets a parameter node's value; 0 when the model has no such node.
  int SetValNode_nc(const char* name, double value);

 private:
  std::string m_strName;
  std::vector<std::unique_ptr<CNode_nc>> m_aNodes;
};

// ---- the simulation ----

// The task that the kernel runs.
struct KOVARD_API TaskDescription {
  int32_t nTaskType = 0;
  int32_t nRunNumber = 0;
  std::string strTypeName;
  std::string strTaskName;
  std::string strFileStem;
};

// Analysis kinds.
enum eKernovaAnalysisKind : int32_t {
  kAnalysisTime = 0,       // transient, over time
  kAnalysisSweep = 1,      // over time, one point per step
  kAnalysisFrequency = 2,  // over frequency, complex values
};

class KOVARD_API CSimExchCtrl {
 public:
  double GetxEnd() const { return m_dXEnd; }
  double GetxStepMin() const { return m_dXStepMin; }
  int32_t GetAnalysisKind() const { return m_nAnalysisKind; }
  // Null when the kernel runs no described task.
  const TaskDescription* GetTaskDescription() const;
  // Null when no window owns progress displays.
  HWND GetProgressOwner() const { return m_hProgressOwner; }
  // A parameter of the simulation by name: one set with SetKernelParameter, else
  // "Tend" the simulation end (GetxEnd) and "Hmin" the minimum step (GetxStepMin);
  // 0 for any other name.
  double GetKernelParameter(const char* name) const;

  void SetxEnd(double x) { m_dXEnd = x; }
  void SetxStepMin(double h) { m_dXStepMin = h; }
  void SetAnalysisKind(int32_t kind) { m_nAnalysisKind = kind; }
  void SetTaskDescription(const TaskDescription& task);
  void ClearTaskDescription() { m_bHasTask = false; }
  void SetProgressOwner(HWND owner) { m_hProgressOwner = owner; }
  void SetKernelParameter(std::string name, double value);

 private:
  double m_dXEnd = 1.0;
  double m_dXStepMin = 1e-3;
  int32_t m_nAnalysisKind = kAnalysisTime;
  bool m_bHasTask = false;
  TaskDescription m_task;
  HWND m_hProgressOwner = nullptr;
  std::vector<std::pair<std::string, double>> m_aParameters;
};

// Base of every component that the kernel places in a model. A component that the
// kernel creates by name declares a serialisable run-time class of its own.
class KOVARD_API CCom : public CObject {
 public:
  // The run-time class "CCom" (not creatable by name).
  static const CRuntimeClass* GetThisClass() {
    static const CRuntimeClass cls("CCom", CRuntimeClass::kNoSchema, nullptr,
                                   CObject::GetThisClass());
    return &cls;
  }
  const CRuntimeClass* GetRuntimeClass() const override { return GetThisClass(); }

  CCom();
  ~CCom() override;

  // The kernel's own stored part of a component (this kernel stores nothing).
  void Serialize(CArchive& ar) override;
  virtual int COMPrepare();
  virtual int COMInit();
  virtual int COMCommunicate(double x);
  virtual int COMClose();
  virtual int SupFct_GetComParam(CModUser* user);
  virtual int SupFct_GetModelDef(const char* name, CMod* model);
  virtual int SupFct_GetImmanentModel(int32_t index, CMod* model);

  // The component's own model (its parameters); null before the kernel attached it.
  CMod* GetOwnModel() const { return m_pOwnModel; }
  int32_t GetConnectedModelCount() const { return static_cast<int32_t>(m_aConnected.size()); }
  CMod* GetConnectedModel(int32_t i) const {
    return i >= 0 && i < GetConnectedModelCount() ? m_aConnected[static_cast<size_t>(i)] : nullptr;
  }
  // Drops model i from the connected models (the kernel keeps the model itself).
  void RemoveConnectedModel(int32_t i);
  CSimExchCtrl* GetSimExchCtrl() const { return m_pExchCtrl; }
  // Non-zero with the directory and name (without extension) of the model file;
  // 0 when the model has no file.
  int GetQDLPath(std::string& dir, std::string& name) const;

 private:
  friend class Kernova;
  CMod* m_pOwnModel = nullptr;
  std::vector<CMod*> m_aConnected;
  CSimExchCtrl* m_pExchCtrl = nullptr;
  std::string m_strModelDir;
  std::string m_strModelName;
};

// The value to be stored for a computed value: NaN becomes 0, infinities the
// largest finite value of their sign.
inline double CheckDouble(double value) {
  if (std::isfinite(value)) return value;
  if (std::isnan(value)) return 0.0;
  return value > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
}

// ---- reports ----

enum eKernovaReportType : int32_t {
  kReportFailure = 0,   // the result becomes the failing operation's result
  kReportQuestion = 1,  // yes/no: non-zero = yes
  kReportWarning = 2,
  kReportNotice = 4,
};

struct KOVARD_API KernovaReportInfo {
  int32_t nType = kReportFailure;
  const CCom* pSender = nullptr;
  std::string strFunction;
  std::string strModule;
  std::string strSource;
  uint32_t nId = 0;
  // The text of the report: as given, or loaded by id from the current resource
  // module when the report carries an id and no text.
  std::string strText;
  const CMod* pModel1 = nullptr;
  const CMod* pModel2 = nullptr;
  std::string strExtra;
  int32_t nArg1 = -1;
  int32_t nArg2 = -1;
};

int32_t KernovaReport(int32_t type, const CCom* sender, const char* function, const char* module,
                      const char* source, uint32_t id, const char* text, const CMod* model1,
                      const CMod* model2, const char* extra, int32_t arg1, int32_t arg2);

using KernovaReportHandler = std::function<int32_t(const KernovaReportInfo&)>;

// Installs handler for every later report (an empty one restores the default) and
// returns the one installed before.
KernovaReportHandler SetKernovaReportHandler(KernovaReportHandler handler);

// What happens to a report without a handler: its line on stderr; a question is
// asked on the terminal when stdin is one, else answered from KOVARD_ANSWER.
// Failures and warnings give 0, notices 1.
int32_t DefaultKernovaReport(const KernovaReportInfo& info);

// The report as one line, e.g. "kovard: Flush: question 1826: Insufficient ...";
// line breaks of the text become blanks.
std::string FormatKernovaReportLine(const KernovaReportInfo& info);

// The answer to a question when nobody can be asked: KOVARD_ANSWER=yes gives 1,
// anything else 0.
int32_t KernovaDefaultAnswer();

// Installs a handler for the life of the scope.
class KOVARD_API ScopedKernovaReportHandler {
 public:
  explicit ScopedKernovaReportHandler(KernovaReportHandler handler)
      : m_previous(SetKernovaReportHandler(std::move(handler))) {}
  ~ScopedKernovaReportHandler() { SetKernovaReportHandler(std::move(m_previous)); }
  ScopedKernovaReportHandler(const ScopedKernovaReportHandler&) = delete;
  ScopedKernovaReportHandler& operator=(const ScopedKernovaReportHandler&) = delete;

 private:
  KernovaReportHandler m_previous;
};

// ---- component libraries ----

// A library of components that the kernel loads by path and drives through its two
// exported functions, GetRuntimeClass (the class of its component) and
// Ext_Serialize (storing and loading a component with the model).
class KOVARD_API ComLibrary {
 public:
  // Null, with the reason in *error, when the library cannot be loaded or lacks one
  // of the two functions.
  static std::unique_ptr<ComLibrary> Load(const std::string& path, std::string* error);
  ~ComLibrary();
  ComLibrary(const ComLibrary&) = delete;
  ComLibrary& operator=(const ComLibrary&) = delete;

  // The run-time class of the library's component.
  const CRuntimeClass* GetComponentClass() const;
  // A new component created by its class (owned by the caller); null when the class
  // cannot be created or is no component.
  std::unique_ptr<CCom> CreateComponent() const;
  // Stores *component into, or loads a new one from, ar (the library's
  // Ext_Serialize); non-zero for success.
  int Serialize(CArchive& ar, CCom** component) const;

 private:
  using GetRuntimeClassFn = const CRuntimeClass* (*)();
  using ExtSerializeFn = int (*)(CArchive&, CCom**);
  ComLibrary(void* handle, GetRuntimeClassFn cls, ExtSerializeFn serialize);

  void* m_hLibrary;
  GetRuntimeClassFn m_pfnGetRuntimeClass;
  ExtSerializeFn m_pfnExtSerialize;
};

// ---- the replacement kernel ----

// Owns models and variables, attaches components and drives a simulation.
class KOVARD_API Kernova {
 public:
  Kernova();
  ~Kernova();
  Kernova(const Kernova&) = delete;
  Kernova& operator=(const Kernova&) = delete;

  CSimExchCtrl& ExchCtrl() { return m_exch; }
  CMod* AddModel(std::string name);
  CVar* AddVariable(std::unique_ptr<CVar> var);
  // A model whose node 0, port "In", is connected to source and named after it.
  CMod* AddProbe(std::string modelName, CVar* source);
  // A component model with the parameter nodes "Xmin", "Xmax", "Reduce", "StepNo",
  // "StepWidth" and "RelChange", all 0.
  CMod* AddRecorderModel(std::string name);
  // The model file (directory and name without extension); an empty directory
  // means the model has no file.
  void SetModelPath(std::string dir, std::string name);

  void Attach(CCom& component, CMod* own, std::vector<CMod*> connected);
  // One simulation: COMPrepare, COMInit, for each x (after update(x) set the
  // variables) COMCommunicate(x), then COMClose. Stops at the first operation that
  // returns 0 (COMClose still runs once COMInit succeeded) and returns 1 when all
  // succeeded, else 0.
  int Simulate(CCom& component, const std::vector<double>& xs,
               const std::function<void(double)>& update = {});

  // The same simulation step by step, for a solver that works out each step only
  // when it gets there: StartSimulation (COMPrepare, then COMInit when that
  // succeeded), StepSimulation once per step (COMCommunicate), FinishSimulation
  // (COMClose; due once StartSimulation succeeded). Each returns 1 when its
  // operations succeeded, else 0.
  int StartSimulation(CCom& component);
  int StepSimulation(CCom& component, double x);
  int FinishSimulation(CCom& component);

 private:
  CSimExchCtrl m_exch;
  std::vector<std::unique_ptr<CMod>> m_aModels;
  std::vector<std::unique_ptr<CVar>> m_aVariables;
  std::string m_strModelDir;
  std::string m_strModelName;
};

}  // namespace kovard
KOVARD_API_END

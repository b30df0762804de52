#include "tools/sim/record_sink.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

#include "kovard/com_database.h"
#include "kovard/entry.h"
#include "kovard/error_codes.h"
#include "kovard/kernova.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/last_error.h"
#include "kovard/text.h"
#include "kovard/variant.h"

namespace kovard::sim {
namespace {

// Type of the experiment parameters that a run records: the channel code of reals.
constexpr int32_t kParameterTypeReal = 1;

eKernovaAnalysisKind KernelAnalysisKind(AnalysisKind kind) {
  switch (kind) {
    case AnalysisKind::DcSweep: return kAnalysisSweep;
    case AnalysisKind::AcSweep: return kAnalysisFrequency;
    case AnalysisKind::OperatingPoint: return kAnalysisSweep;
    case AnalysisKind::Transient: break;
  }
  return kAnalysisTime;
}

// The kernel variable that carries a quantity.
std::unique_ptr<CVar> MakeVariable(const QuantityInfo& q, const std::string& name) {
  std::unique_ptr<CVar> var;
  switch (q.kind) {
    case QuantityKind::Real: return CVar::Real(name, 0.0, q.unit);
    case QuantityKind::Complex: return CVar::Complex(name, 0.0, 0.0, q.unit);
    case QuantityKind::Integer: return CVar::Integer(name, 0, q.unit);
    case QuantityKind::Character: return CVar::Char(name, " ");
    case QuantityKind::Enumeration:
      var = CVar::Enum(name, q.enumTable);
      var->SetUnitName(q.unit);
      return var;
    case QuantityKind::Array: {
      std::vector<std::unique_ptr<CVar>> elements;
      for (std::size_t i = 0; i < q.members.size(); ++i) {
        const QuantityInfo& m = q.members[i];
        elements.push_back(
            MakeVariable(m, m.name.empty() ? name + "[" + std::to_string(i) + "]" : m.name));
      }
      return CVar::Vector(name, std::move(elements), q.unit);
    }
    case QuantityKind::Record: break;
  }
  return std::make_unique<CVar>(name, kVarFlagTyped, kKernTypeRecord, q.unit);
}

void SetValue(CVar& var, const Value& v) {
  switch (v.kind) {
    case QuantityKind::Real:
    case QuantityKind::Complex: var.SetVal(v.number.real(), v.number.imag()); break;
    case QuantityKind::Integer:
    case QuantityKind::Enumeration: var.SetVal(v.integer); break;
    case QuantityKind::Character: var.SetValText(std::string(1, v.character)); break;
    case QuantityKind::Array:
      for (int32_t i = 0;
           i < var.GetElementCount() && static_cast<std::size_t>(i) < v.members.size(); ++i)
        SetValue(*var.GetElement(i), v.members[static_cast<std::size_t>(i)]);
      break;
    case QuantityKind::Record:
      // The kernel's record variable has one value, that of its first field.
      if (!v.members.empty())
        var.SetVal(v.members.front().number.real(), v.members.front().number.imag());
      break;
  }
}

// Names of the model (UTF-8) as the results file holds its names: 8-bit text of the
// code page. The first name that holds a character the code page has no byte for
// (text that is no UTF-8 shows as U+FFFD, which it has none for) is remembered, with
// the character; the names converted after it are empty.
class FileText {
 public:
  std::string operator()(const std::string& utf8, const char* what) {
    if (!m_why.empty()) return {};
    const std::u16string units = storage::Utf8ToUtf16(utf8);
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (text::AnsiHolds(units[i])) continue;
      const bool pair = units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < units.size();
      const std::string refused =
          storage::Utf16ToUtf8(std::u16string_view(units).substr(i, pair ? 2 : 1));
      m_why = std::string(what) + " \"" + utf8 + "\" holds \"" + refused +
              "\", which a results file cannot hold: its names are 8-bit text in the code page " +
              text::AnsiCodePageName();
      return {};
    }
    return BstrToAnsi(units);
  }
  QuantityInfo operator()(const QuantityInfo& q) {
    QuantityInfo out = q;
    out.name = (*this)(q.name, "the quantity");
    out.unit = (*this)(q.unit, "the unit");
    out.info = (*this)(q.info, "the description");
    for (auto& [value, name] : out.enumTable) name = (*this)(name, "the state name");
    for (QuantityInfo& m : out.members) m = (*this)(m);
    return out;
  }
  // Empty while every name could be converted.
  const std::string& Why() const { return m_why; }

 private:
  std::string m_why;
};

// Zero counts as one digit; 1234 is divided down to 1 in three steps and gives 4.
std::size_t Digits(uint64_t n) {
  std::size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

}  // namespace

std::string RecordedTaskName(const std::string& name, int32_t taskType, int32_t runCount,
                             std::size_t channelCount) {
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':' || c == '!' ? '_' : c);
  }
  // The longest table name: "<type>_<task>_<run>_<analysis>_<channel>", with a
  // two-letter analysis code.
  const std::size_t fixed = std::string(CKVBStreamExp::GetTaskTypeName(taskType)).size() + 4 + 2 +
                            Digits(static_cast<uint32_t>(runCount)) + Digits(channelCount);
  const std::size_t room = storage::kMaxNameUnits > fixed ? storage::kMaxNameUnits - fixed : 0;
  if (out.size() > room) {
    out.resize(room);  // one byte a character
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}

std::string ComponentLibraryPath() {
  // The environment variable wins, but an empty one counts as unset. The bare file name further
  // down is the last resort, when dladdr finds nothing.
  if (const char* env = std::getenv("KOVARD_LIBRARY"); env && *env) return env;
  Dl_info info{};
  // Any function of the library does: dladdr names the file it was loaded from.
  if (dladdr(reinterpret_cast<void*>(&OpenVorandelDataBaseRO), &info) != 0 && info.dli_fname)
    return info.dli_fname;
  return "libkovard.so";
}

RecordSink::RecordSink(std::string database, std::string library)
    : m_database(std::move(database)), m_library(std::move(library)) {}

// Closes a recording that was started but never reached EndRun. The component is released
// explicitly so that it goes before the kernel and the library, whatever the order of the members.
RecordSink::~RecordSink() {
  if (m_bStarted && m_pKernel && m_pComponent) m_pKernel->FinishSimulation(*m_pComponent);
  m_pComponent.reset();
}

bool RecordSink::Fail(std::string why) {
  // The first reason is kept: a failure inside Start is not overwritten by the more general
  // message of Step or EndRun.
  if (m_error.empty()) m_error = std::move(why);
  return false;
}

bool RecordSink::BeginRun(const RunInfo& run) {
  if (!run.quantities) return Fail("a run without quantities");
  const std::filesystem::path target = std::filesystem::absolute(m_database).lexically_normal();
  if (target.extension() != ".kvb" || target.stem().empty())
    return Fail(m_database + ": the results file must end in .kvb");
  if (!m_pLibrary) {
    std::string error;
    m_pLibrary = ComLibrary::Load(m_library, &error);
    if (!m_pLibrary) return Fail("cannot load the recording component: " + error);
  }
  m_pComponent = m_pLibrary->CreateComponent();
  auto* recorder = dynamic_cast<CCom_Database*>(m_pComponent.get());
  if (!recorder) return Fail(m_library + ": its component is no CCom_Database");

  m_pKernel = std::make_unique<Kernova>();
  Kernova& kernel = *m_pKernel;
  kernel.SetModelPath(target.parent_path().string(), target.stem().string());
  CSimExchCtrl& exch = kernel.ExchCtrl();
  exch.SetAnalysisKind(KernelAnalysisKind(run.analysis));
  exch.SetxEnd(run.xEnd);
  exch.SetxStepMin(run.xStepMin);
  // The names go into the file in its code page; a name it cannot hold, or a
  // quantity named like the channel of the independent variable (which the
  // component records first, "t" or "f"), is refused before anything is recorded.
  FileText toFile;
  // A task without a name is named after the results file.
  const std::string given = run.taskName.empty() ? target.stem().string() : run.taskName;
  const std::string givenInFile = toFile(given, "the task name");
  std::vector<QuantityInfo> quantities;
  for (const QuantityInfo& q : *run.quantities) quantities.push_back(toFile(q));
  std::vector<std::pair<std::string, double>> parameters;
  for (const auto& [name, value] : run.parameters)
    parameters.emplace_back(toFile(name, "the parameter"), value);
  if (!toFile.Why().empty()) return Fail(toFile.Why());
  const std::string base = run.analysis == AnalysisKind::AcSweep ? "f" : "t";
  for (const QuantityInfo& q : quantities) {
    if (q.name == base)
      return Fail("the quantity \"" + base + "\" has the name of the " +
                  (base == "f" ? "frequency" : "time") +
                  " channel that every run records first; give it another name (name=)");
  }
  TaskDescription task;
  task.nTaskType = run.taskType;
  task.nRunNumber = run.runNumber;
  task.strTypeName = CKVBStreamExp::GetTaskTypeName(run.taskType);
  const std::string taskName = RecordedTaskName(
      givenInFile, run.taskType, std::max(run.runCount, run.runNumber), quantities.size() + 1);
  if (taskName.empty())
    return Fail("the task name \"" + given + "\" leaves no room for table names");
  task.strTaskName = taskName;
  task.strFileStem = target.stem().string();
  exch.SetTaskDescription(task);

  m_aVariables.clear();
  std::vector<CMod*> probes;
  for (const QuantityInfo& q : quantities) {
    CVar* var = kernel.AddVariable(MakeVariable(q, q.name));
    m_aVariables.push_back(var);
    CMod* probe = kernel.AddProbe("probe " + q.name, var);
    probe->GetNode_nc(0)->SetInfo(q.info);
    probes.push_back(probe);
  }
  CMod* own = kernel.AddRecorderModel("recorder");
  own->SetValNode_nc("Xmax", run.xEnd);
  if (run.changeOnly || run.relChangePercent > 0.0) {
    own->SetValNode_nc("Reduce", 3.0);
    own->SetValNode_nc("RelChange", run.relChangePercent);
  }
  kernel.Attach(*m_pComponent, own, std::move(probes));

  m_run = run;
  m_run.taskName = given;
  m_run.quantities = nullptr;
  m_run.parameters = std::move(parameters);
  m_taskName = taskName;
  m_bPrepared = true;
  m_account.quantities = *run.quantities;
  return true;
}

bool RecordSink::ReplaceEarlierRuns() {
  // Run 1 starts a new recording of a task of several runs: whatever runs an earlier
  // recording left go first (a recording of fewer runs would otherwise leave the
  // earlier ones beside its own), as when a simulator restarts a task at run 0.
  if (m_run.taskType == kTaskSingle || m_run.runNumber != 1) return true;
  if (!std::filesystem::exists(std::filesystem::absolute(m_database))) return true;
  CKVBase* db = OpenVorandelDataBase(m_database.c_str());
  if (!db) return true;  // the component reports a file it cannot write
  const bool gone =
      db->USER_RemoveTask(m_run.taskType, CKVBStreamExp::GetTaskTypeName(m_run.taskType),
                          m_taskName) != 0;
  const uint32_t code = GetLastKVBError();
  CloseVorandelDataBase(db);
  // A task whose tables are another task's in the file keeps everything; the
  // component refuses to record it and says why.
  if (gone || code == KVBTableError(kKVBKindRun, kKVBStepCreateStorage)) return true;
  return Fail(m_database + ": cannot remove the earlier runs of the task \"" + m_run.taskName +
              "\" (error " + std::to_string(code) + ")");
}

bool RecordSink::Start() {
  m_bPrepared = false;
  m_nRunSteps = 0;
  if (!ReplaceEarlierRuns()) return false;
  auto* recorder = dynamic_cast<CCom_Database*>(m_pComponent.get());
  if (!recorder || !m_pKernel->StartSimulation(*m_pComponent))
    return Fail(m_database + ": the recording did not start");
  m_bStarted = true;
  const std::filesystem::path target = std::filesystem::absolute(m_database).lexically_normal();
  if (std::filesystem::path(recorder->m_strFileName).lexically_normal() != target)
    return Fail("the component records into " + recorder->m_strFileName + " instead of " +
                m_database);
  recorder->Check4FreeSpace(m_taskName.c_str());
  if (!StoreParameters(m_run, m_taskName)) return false;
  // The stored base channel of a sweep is named "t"; what it holds is told here.
  m_taskValues.clear();
  if (m_run.analysis == AnalysisKind::DcSweep) {
    m_taskValues.emplace_back(kTaskDataSweep, m_run.xName);
    m_taskValues.emplace_back(kTaskDataSweepUnit, m_run.xUnit);
  }
  if (!StoreTaskData()) return false;

  m_account.taskName = storage::Utf16ToUtf8(AnsiToBstr(m_taskName));
  m_account.modelTaskName = m_run.taskName;
  m_account.taskType = m_run.taskType;
  m_account.runNumbers.push_back(m_run.runNumber);
  m_account.analyses.insert(m_run.analysis);
  return true;
}

bool RecordSink::StoreParameters(const RunInfo& run, const std::string& taskName) {
  if (run.parameters.empty()) return true;
  auto* recorder = dynamic_cast<CCom_Database*>(m_pComponent.get());
  CKVBase* db = recorder ? recorder->m_pDataBase : nullptr;
  if (!db) return Fail(m_database + ": no database for the run's parameters");
  std::string table;
  GenerateExpDataTableName(table, CKVBStreamExp::GetTaskTypeName(run.taskType), taskName,
                           run.runNumber);
  // A table in create mode replaces what an earlier recording of the run left.
  CKVBStreamExpData* params = db->OpenStreamExpData(table.c_str(), 1);
  if (!params) return Fail(m_database + ": cannot add the parameter table " + table);
  for (const auto& [name, value] : run.parameters) {
    params->ReInitValues();
    params->SetName(name.c_str());
    params->SetVal(value);
    params->SetType(kParameterTypeReal);
    params->SetID(1);
    if (!params->Store()) return Fail(m_database + ": cannot store the parameter " + name);
  }
  return true;
}

bool RecordSink::StoreTaskData() {
  if (m_taskValues.empty()) return true;
  auto* recorder = dynamic_cast<CCom_Database*>(m_pComponent.get());
  CKVBase* db = recorder ? recorder->m_pDataBase : nullptr;
  if (!db) return Fail(m_database + ": no database for the task data");
  std::string table;
  GenerateTaskDataTableName(table, CKVBStreamExp::GetTaskTypeName(m_run.taskType), m_taskName);
  CKVBStreamTaskData* data = db->OpenStreamTaskData(table.c_str(), 1);
  if (!data) return Fail(m_database + ": cannot add the task-data table " + table);
  for (const auto& [name, value] : m_taskValues) {
    data->ReInitValues();
    data->SetName(name.c_str());
    data->SetVal(value.c_str());
    data->SetID(1);
    if (!data->Store()) return Fail(m_database + ": cannot store the task data " + name);
  }
  return true;
}

bool RecordSink::MarkStopped(const std::string& why) {
  if (!m_bStarted && m_bPrepared) Start();  // the file exists from the first point on
  if (!m_bStarted) return false;
  m_taskValues.emplace_back(kTaskDataStatus,
                            "stopped at step " + std::to_string(m_nRunSteps + 1) + ": " + why);
  const bool stored = StoreTaskData();
  m_bStarted = false;
  const int closed = m_pKernel->FinishSimulation(*m_pComponent);
  m_pComponent.reset();
  m_pKernel.reset();
  m_aVariables.clear();
  return stored && closed;
}

bool RecordSink::Step(double x, const std::vector<Value>& values) {
  if (!m_bStarted && (!m_bPrepared || !Start())) return Fail("a step outside a run");
  for (std::size_t i = 0; i < m_aVariables.size() && i < values.size(); ++i)
    SetValue(*m_aVariables[i], values[i]);
  ++m_account.steps;
  ++m_nRunSteps;
  if (!m_pKernel->StepSimulation(*m_pComponent, x)) {
    // The component stops a recording it cannot go on with (No to the question
    // after a full disk): the file keeps what its flushes saved before.
    std::ostringstream where;
    where << m_database << ": the recording stopped at point " << m_nRunSteps;
    if (m_run.runNumber != 0) where << " of run " << m_run.runNumber;
    where << " (" << (m_run.xName.empty() ? "x" : m_run.xName) << " = " << x
          << "); the file keeps what was saved before";
    --m_nRunSteps;  // counts the points recorded: the refused one is the next
    return Fail(where.str());
  }
  return true;
}

bool RecordSink::EndRun() {
  // A run without points is recorded all the same.
  if (!m_bStarted && (!m_bPrepared || !Start())) return Fail("the end of a run that did not start");
  // Cleared first, so that the destructor cannot finish the same simulation a second time.
  m_bStarted = false;
  const int ok = m_pKernel->FinishSimulation(*m_pComponent);
  m_pComponent.reset();
  m_pKernel.reset();
  m_aVariables.clear();
  // Checked only after the cleanup, so a recording that fails to close leaves no component, kernel
  // or stale variable pointers behind.
  if (!ok) return Fail(m_database + ": the recording did not close");
  return true;
}

}  // namespace kovard::sim

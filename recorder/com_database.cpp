#include "kovard/com_database.h"

#include <cstdlib>
#include <new>
#include <set>
#include <string_view>

#include "kovard/archive.h"
#include "kovard/entry.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/last_error.h"
#include "module/messages.h"
#include "module/resources.h"
#include "outside/zuvreo.h"
#include "platform/env/env.h"
#include "platform/fs/vfs.h"
#include "platform/out_of_memory.h"
#include "platform/storage/names.h"
#include "platform/text/codepage.h"
#include "recorder/release_policy.h"

namespace kovard {
namespace {

constexpr const char* kDbExtension = ".kvb";
constexpr const char* kTempDbFile = "temp.kvb";
constexpr int32_t kTaskTypeFileStem = 8;
constexpr int32_t kTaskTypeStSi = 1;

// The stored-data version of the component's stored form, one for the module: the
// value written, replaced by the value that a load reads.
int32_t g_nStoredDataVersion = 1;

// A name that stays in the directory it is joined to: not empty, no separator, not
// "." or "..".
bool IsPlainFileName(std::string_view name) {
  // "run.kvb" passes, while "..", "a/b" and "a\b" do not; the backslash is refused although this
  // platform allows it in a name.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

std::string JoinPath(const std::string& dir, const std::string& file) {
  // Without a directory the name stays relative to the working directory; "/tmp" and "/tmp/" both
  // give "/tmp/temp.kvb".
  if (dir.empty()) return file;
  return dir.back() == '/' ? dir + file : dir + "/" + file;
}

// An existing file that nobody may write (the read-only attribute of this platform).
bool IsWriteProtectedFile(fs::Vfs& files, const std::string& path) {
  fs::PathInfo info;
  if (files.Stat(path, &info) != 0 || info.kind != fs::PathKind::File) return false;
  return (info.permissions & 0222u) == 0;
}

// A path as a message shows it: the messages are 8-bit text of the code page, the
// path the system's name of the file (UTF-8); a character the code page lacks shows
// as '?'. Only for showing: the path itself is never converted.
std::string PathText(const std::string& path) {
  return text::Utf16ToAnsi(storage::Utf8ToUtf16(path));
}

}  // namespace

// ---- CFreeData_CComDatabase ----

KOVARD_IMPLEMENT_SERIAL(CFreeData_CComDatabase, CObject, 0)

CFreeData_CComDatabase::CFreeData_CComDatabase() = default;
CFreeData_CComDatabase::~CFreeData_CComDatabase() = default;

void CFreeData_CComDatabase::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << m_nTaskType << m_nRunNumber << m_strTypeName << m_strTaskName << m_strFileStem
       << m_strDbFile;
  } else {
    // The file stem and the file name name a file: the system's bytes, also when
    // they were stored in the wide form.
    ar >> m_nTaskType >> m_nRunNumber >> m_strTypeName >> m_strTaskName;
    ar.ReadFileName(m_strFileStem).ReadFileName(m_strDbFile);
  }
}

// ---- CCom_Database ----

Env& CCom_Database::GetEnvironment() const { return m_pEnv != nullptr ? *m_pEnv : DefaultEnv(); }

KOVARD_IMPLEMENT_SERIAL(CCom_Database, CCom, 0)

CCom_Database::CCom_Database() = default;

CCom_Database::~CCom_Database() { COMClose(); }

void CCom_Database::Serialize(CArchive& ar) {
  CCom::Serialize(ar);
  if (ar.IsStoring()) {
    ar << g_nStoredDataVersion;
    ar.WriteObject(m_pFreeData.get());
    return;
  }
  ar >> g_nStoredDataVersion;
  // The new object is read before reset deletes the old one. If the archive held a null object,
  // COMInit makes an empty one.
  m_pFreeData.reset(ReadObjectOf<CFreeData_CComDatabase>(ar));
  // A failed COMInit is only reported here, so the load itself still counts as done and
  // Ext_Serialize returns 1.
  if (!COMInit()) {
    ShowTextMessage(kReportFailure, this, "Serialize", kReportModuleKernel, kTextComInitFailed);
  }
}

double CCom_Database::GetParameter(const char* name) const {
  return ReleasePolicy::Parameter(*this, name);
}

int32_t CCom_Database::GetAnalysisKind() const {
  const CSimExchCtrl* exch = GetSimExchCtrl();
  // Without a simulation control the component behaves as in a time analysis.
  return exch ? exch->GetAnalysisKind() : kAnalysisTime;
}

int32_t CCom_Database::GetReduceMode() const { return ReduceModeOf(GetParameter("Reduce")); }

int32_t CCom_Database::ReduceModeOf(double reduce) {
  // Only 1, 2 and 3 mean something; anything else records every step.
  return reduce >= 1.0 && reduce < 4.0 ? static_cast<int32_t>(reduce) : 0;
}

int CCom_Database::COMPrepare() try {
  KOVARD_EDGE;
  if (!m_pFreeData) m_pFreeData = std::make_unique<CFreeData_CComDatabase>();
  const CSimExchCtrl* exch = GetSimExchCtrl();
  const TaskDescription* task = exch ? exch->GetTaskDescription() : nullptr;
  if (!task) return 0;
  m_pFreeData->m_nTaskType = task->nTaskType;
  m_pFreeData->m_nRunNumber = task->nRunNumber;
  m_pFreeData->m_strTypeName = task->strTypeName;
  m_pFreeData->m_strTaskName = task->strTaskName;
  m_pFreeData->m_strFileStem = task->strFileStem;
  m_pFreeData->m_strDbFile.clear();
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

void CCom_Database::PlaceFile() {
  CFreeData_CComDatabase& fd = *m_pFreeData;
  std::string dir;
  std::string model;
  if (GetQDLPath(dir, model)) {
    fd.m_strDirectory = dir;
    // A stored name, a file stem or a model name that would lead out of the
    // directory is not used.
    if (!IsPlainFileName(fd.m_strDbFile)) {
      const std::string stem = fd.m_nTaskType == kTaskTypeFileStem ? fd.m_strFileStem : model;
      fd.m_strDbFile = IsPlainFileName(stem) ? stem + kDbExtension : kTempDbFile;
    }
  } else {
    fd.m_strDirectory = env::TempDirectory();
    fd.m_strDbFile = kTempDbFile;
  }
  m_strFileName = JoinPath(fd.m_strDirectory, fd.m_strDbFile);
}

void CCom_Database::RemoveDuplicateQuantities() {
  std::set<std::string> seen;
  for (int32_t j = GetConnectedModelCount() - 1; j >= 0; --j) {
    const CMod* model = GetConnectedModel(j);
    const CNode_nc* key = model ? ReleasePolicy::QuantityKey(*model) : nullptr;
    if (!key || !seen.insert(key->GetName()).second) RemoveConnectedModel(j);
  }
}

int CCom_Database::ReleaseRecording() {
  int result = 1;
  if (m_pDataBase && m_bStopped) {
    // The recording was given up at a full disk: the file stays at its last complete
    // flush, and nothing recorded after it is written.
    delete m_pDataBase;
    m_pDataBase = nullptr;
    result = 0;
  } else if (m_pDataBase) {
    m_pDataBase->SetProgressDialogMode(
        m_pFreeData && m_pFreeData->m_nTaskType == kTaskTypeStSi ? kKVBProgressShow : 0);
    if (!CloseVorandelDataBase(m_pDataBase)) {
      // The last flush failed and what it held is lost. A No to the full-disk
      // question was the user's own answer and is not reported again.
      const uint32_t code = GetLastKVBError();
      result = code == kKVBErrMediumFull
                   ? 0
                   : ShowNumberedMessageWithReason(
                         kReportFailure, this, "COMClose", kReportModuleApp, kMsgCouldNotClose,
                         m_strFileName + ": " + DescribeKVBError(code) +
                             "; the samples after its last flush are not in it");
    }
  }
  m_bStopped = false;
  m_aDataSets.clear();
  m_mapNodeToAtom.clear();
  m_aChannelAtoms.clear();
  // The next list may reuse this one's memory: only a new plan may follow it.
  m_plan = StepReadPlan{};
  m_bPendingUnbounded = false;
  return result;
}

int CCom_Database::COMInit() try {
  KOVARD_EDGE;
  // A second initialisation (a component loaded from a stored model is initialised
  // by Serialize, then again by the kernel) starts a new recording.
  ReleaseRecording();
  m_nStepCount = 0;
  m_dStepMark = 0.0;
  if (!m_pFreeData) m_pFreeData = std::make_unique<CFreeData_CComDatabase>();
  m_pFreeData->m_bFinished = 0;

  PlaceFile();
  if (IsWriteProtectedFile(GetEnvironment().Files(), m_strFileName)) {
    ShowNumberedMessage(kReportNotice, this, "COMInit", kReportModuleApp, kMsgWriteProtected,
                        {PathText(m_strFileName)});
  }
  // A file is created only where there is none: an existing file that cannot be
  // opened for writing (another version, no database at all, held by another
  // writer) is left as it is, and nothing is recorded.
  if (GetEnvironment().Files().Exists(m_strFileName)) {
    KvbOpenRefusal why;
    m_pDataBase = OpenVorandelDataBaseIn(m_strFileName.c_str(), m_pEnv, &why);
    if (!m_pDataBase) {
      return ShowNumberedMessageWithReason(
          kReportFailure, this, "COMInit", kReportModuleApp, kMsgCannotCreateKVB,
          m_strFileName + ": " + DescribeOpenRefusal(why) + "; the file is left as it is");
    }
  } else {
    m_pDataBase = CreateNewVorandelDataBaseIn(m_strFileName.c_str(), m_pEnv);
  }
  if (!m_pDataBase) {
    return ShowNumberedMessage(kReportFailure, this, "COMInit", kReportModuleApp,
                               kMsgCannotCreateKVB);
  }
  {
    CCwExternalClient client(0);
    client.AddFile(m_strFileName.c_str(), 1);
    client.ExecuteFileCommands("");
  }

  const int32_t kind = GetAnalysisKind();
  if (GetConnectedModelCount() == 0 && kind != kAnalysisSweep) return 1;

  ReleasePolicy::ResolveZeroXmax(*this);

  int32_t analysisType = 0;
  const char* base = "t";
  switch (kind) {
    case kAnalysisTime: analysisType = 1; break;
    case kAnalysisSweep: analysisType = 2; break;
    case kAnalysisFrequency:
      analysisType = 3;
      base = "f";
      break;
    default:
      return ShowNumberedMessage(kReportFailure, this, "COMInit", kReportModuleApp,
                                 kMsgCannotCreateKVB);
  }
  const CFreeData_CComDatabase& fd = *m_pFreeData;
  CKVBStreamChannel* channels = m_pDataBase->USER_AddAndOpenNewSimulation(
      fd.m_nTaskType, fd.m_strTypeName, fd.m_strTaskName, analysisType, fd.m_nRunNumber, base);
  if (!channels) {
    // The database says why where its code alone does not (a task whose tables would
    // be another task's).
    return ShowNumberedMessageWithReason(kReportFailure, this, "COMInit", kReportModuleApp,
                                         kMsgCannotCreateKVB, GetLastKVBErrorText());
  }

  const int32_t realType = kKVBTypeReal;
  if (kind == kAnalysisFrequency) {
    m_aDataSets.push_back(m_pDataBase->USER_AddChannel(channels, "f", "Hz", "frequency", realType));
  } else {
    m_aDataSets.push_back(
        m_pDataBase->USER_AddChannel(channels, "t", "s", "simulation time", realType));
  }

  RemoveDuplicateQuantities();
  const int32_t models = GetConnectedModelCount();
  for (int32_t j = 0; j < models; ++j) {
    const CMod* model = GetConnectedModel(j);
    CNode_nc* node = model ? model->GetNode_nc(0) : nullptr;
    QuantityChannel q = AddQuantityChannel(this, *m_pDataBase, channels, node);
    if (q.bHasAtom) {
      if (KVBTypeMapsNodeToAtom(q.nDataType)) m_mapNodeToAtom[node] = q.pAtom.get();
      m_aChannelAtoms.push_back(std::move(q.pAtom));
    }
    m_aDataSets.push_back(q.pDataSet);
  }

  // Without a connected model only the independent variable is checked.
  constexpr int32_t realBytes = CKVBStreamDataSet::kRealEntrySize;
  m_nCheckInterval = kBufferCheckBytes / (realBytes * (models > 0 ? models : 1));
  m_nStepsToCheck = m_nCheckInterval;
  m_dRelChange = GetParameter("RelChange") * 0.01;
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CCom_Database::COMClose() try {
  KOVARD_EDGE;
  const int closed = ReleaseRecording();
  m_pFreeData.reset();
  return closed;
}
KOVARD_OUT_OF_MEMORY(0)

// ---- exported functions ----

extern "C" const CRuntimeClass* GetRuntimeClass() {
  ModuleStateScope state;
  return CCom_Database::GetThisClass();
}

extern "C" int Ext_Serialize(CArchive& ar, CCom_Database** component) {
  ModuleStateScope state;
  if (!component) return 0;
  try {
    if (ar.IsStoring()) {
      if (!*component) return 0;
      (*component)->Serialize(ar);
      return 1;
    }
    *component = nullptr;
    auto loaded = std::make_unique<CCom_Database>();
    loaded->Serialize(ar);
    *component = loaded.release();
    return 1;
  } catch (const CArchiveException&) {
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace kovard

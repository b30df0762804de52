// The recording component: what the simulator kernel places in a model to record a
// simulation into a results database.
//
// The kernel creates the component by its run-time class "CCom_Database" (through
// the exported GetRuntimeClass), stores and loads it with the model (Ext_Serialize)
// and drives one simulation with COMPrepare, COMInit, COMCommunicate once per step
// and COMClose. The component's own model holds its parameters "Xmin", "Xmax"
// (the recording window over the independent variable; Xmax 0 stands for the end
// of the simulation), "Reduce" (1 every n-th step, 2 a minimum step width, 3
// change-only, anything else every step), "StepNo", "StepWidth" and "RelChange"
// (percent; 0 records every change).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kovard/export.h"
#include "kovard/kernova.h"
#include "kovard/recorder_atoms.h"
#include "kovard/runtime_class.h"

KOVARD_API_BEGIN
namespace kovard {

class CKVBase;
class Env;
class CKVBStreamDataSet;

// The task that a recording belongs to, as the kernel described it at preparation.
class KOVARD_API CFreeData_CComDatabase : public CObject {
  KOVARD_DECLARE_SERIAL(CFreeData_CComDatabase)

 public:
  CFreeData_CComDatabase();
  ~CFreeData_CComDatabase() override;

  // Stores the task type, run number, type text, task name, file stem and file name;
  // loading also accepts texts in the archive's wide form.
  void Serialize(CArchive& ar) override;

  int32_t m_nTaskType = 0;
  int32_t m_nRunNumber = 0;
  std::string m_strTypeName;
  std::string m_strTaskName;
  std::string m_strFileStem;   // database file stem of a task of type 8
  int32_t m_bFinished = 0;     // 1 once the last step was recorded (not stored)
  std::string m_strDirectory;  // directory of the database file (not stored)
  std::string m_strDbFile;     // database file name without directory
};

class KOVARD_API CCom_Database : public CCom {
  KOVARD_DECLARE_SERIAL(CCom_Database)

 public:
  // The pending real samples that the buffer check allows (20 MiB, CheckBufSize).
  static constexpr int32_t kBufferCheckBytes = 20971520;

  CCom_Database();
  // Closes the recording (COMClose).
  ~CCom_Database() override;

  // The kernel's part, the stored-data version and the task record. Loading
  // initialises the component at once (COMInit) and reports "Internal Error -
  // COMInit failed!" when that fails. Throws CArchiveException on a damaged archive.
  void Serialize(CArchive& ar) override;

  // Takes the task from the kernel's task description; 0 when there is none.
  int COMPrepare() override;
  // Places and opens (or creates) the database file next to the model, adds the
  // run and one data set per recorded quantity. Non-zero for success, else the
  // result of the kernel's report.
  int COMInit() override;
  // Records one step at x (time, or frequency over frequency). 0 once the
  // recording stopped: the user answered No to the full-disk question, and every
  // later step is refused without being recorded.
  int COMCommunicate(double x) override;
  // Closes the database (which flushes what is pending) and frees the atoms and the
  // task record. 1 when everything recorded reached the file; when the last flush
  // failed, the result of the kernel's report "Could not close KVB!" (with the
  // reason); 0 after the recording stopped.
  int COMClose() override;

  // Change-only recording of one step.
  int iCOMCommunicate(double x);
  // Recording of one step with a relative change of m_dRelChange.
  int iCOMCommunicate_DynRed(double x);

  // 1 when the file system of the database file can hold the expected samples of
  // the simulation with 1 MiB to spare; else the result of the kernel's warning.
  // name fills the messages' "%s".
  int Check4FreeSpace(const char* name);

  // The environment the recording's database lives in: its file system, free space
  // and settings. Null (initially): the process's. Set it before COMInit; it must
  // outlive the component.
  void SetEnvironment(Env* env) { m_pEnv = env; }
  Env& GetEnvironment() const;

  // ---- state, visible to the kernel and to callers that examine a recording ----
  CKVBase* m_pDataBase = nullptr;
  // Entry 0 is the independent variable, entry j+1 belongs to connected model j; an
  // entry is null when its data set could not be added. Owned by the database.
  std::vector<CKVBStreamDataSet*> m_aDataSets;
  double m_dStepMark = 0.0;
  int32_t m_nStepCount = 0;
  int32_t m_nCheckInterval = 0;
  int32_t m_nStepsToCheck = 0;
  std::string m_strFileName;
  double m_dRelChange = 0.0;
  std::vector<std::unique_ptr<CQXChannelCom>> m_aChannelAtoms;
  std::unordered_map<CNode_nc*, CQXChannelCom*> m_mapNodeToAtom;
  std::unique_ptr<CFreeData_CComDatabase> m_pFreeData;

  // Value of a parameter of the component's own model (0 when there is none).
  double GetParameter(const char* name) const;
  // The analysis kind of the simulation (0 without exchange control).
  int32_t GetAnalysisKind() const;
  // "Reduce" as a whole number (1 every n-th step, 2 minimum width, 3 change-only).
  int32_t GetReduceMode() const;
  // The same for a value of "Reduce" (0 for every step).
  static int32_t ReduceModeOf(double reduce);

 private:
  Env* m_pEnv = nullptr;
  // Closes the database and frees atoms and data-set entries; the task record stays.
  // The result is COMClose's.
  int ReleaseRecording();
  // The body of COMCommunicate.
  int iStep(double x);
  // Whether the recording stopped; it stops once the database gave up pending data.
  bool RecordingStopped();
  bool m_bStopped = false;
  // Placement of the database file (m_strDirectory, m_strDbFile, m_strFileName).
  void PlaceFile();
  // Drops connected models whose recorded node repeats that of a later model.
  void RemoveDuplicateQuantities();
  // What a step reads, worked out when the first step after COMInit needs it and
  // again whenever the kernel's structure or the data-set list changed: one entry
  // per connected model whose node 0 exists and whose data set was added, in the
  // order of the models, and the parameter nodes of the own model.
  struct StepSource {
    CKVBStreamDataSet* pDataSet;
    const double* pRe;  // where the node's value lives
    const double* pIm;  // where its imaginary part lives
    CNode_nc* pNode;
    int32_t nModel;  // index of the connected model
  };
  struct StepReadPlan {
    bool bBuilt = false;
    uint64_t nGeneration = 0;         // KernovaStructureGeneration() when it was built
    const void* pDataSets = nullptr;  // m_aDataSets as it was then
    size_t nDataSets = 0;
    std::vector<StepSource> aSources;
    const CNode_nc* pXmin = nullptr;
    const CNode_nc* pXmax = nullptr;
    const CNode_nc* pReduce = nullptr;
    const CNode_nc* pStepNo = nullptr;
    const CNode_nc* pStepWidth = nullptr;
  };
  // The plan of the next step, rebuilt first when it no longer holds.
  const StepReadPlan& StepPlan();
  void BuildStepPlan();
  StepReadPlan m_plan;

  // How a step stores the samples of the connected models.
  enum class eStore { Every, Changed, ChangedRelative };
  // Counts the step, stores x in data set 0 and one sample per quantity.
  void RecordStep(double x, eStore how);
  // Whether a change-only step stores every quantity (the first step, x = 0, the
  // end of the window).
  bool StoresEvery(double x, double xmax) const;
  // The sample of one quantity at step.
  void StoreSample(const StepSource& q, eStore how, int32_t step);
  // The buffer check and the end of the recording after a recorded step.
  void AfterStep(double x, double xmax);
  // Whether the pending real samples of the database could exceed the buffer limit
  // (else the check has nothing to find). Every flush empties all data sets at once,
  // and since the last one each recorded step added at most one sample to each of
  // m_aDataSets and exactly one to data set 0: its pending count bounds the others
  // (the data sets are filled by the steps alone).
  bool PendingMayExceedLimit() const;
  // Set when data set 0 missed a sample: the bound above no longer holds, and every
  // due check runs.
  bool m_bPendingUnbounded = false;
};

// Exported for the kernel, with C linkage; neither lets an exception out.
extern "C" {
// The run-time class of CCom_Database.
const CRuntimeClass* GetRuntimeClass();
// Storing: stores *component. Loading: creates a component, loads it and hands it
// over in *component (owned by the caller). 1 for success; 0 for a null argument
// or a damaged archive (then *component is left null on loading).
int Ext_Serialize(CArchive& ar, CCom_Database** component);
}

}  // namespace kovard
KOVARD_API_END

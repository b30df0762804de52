// The results database object: one object per database file.
//
// The object does not keep the compound file open (except in a read session, see
// BeginReadSession). Records collect in the memory buffers of the stream objects it
// owns; every operation that needs the file opens it, works, commits and releases
// it again (OpenWEx ... CloseEx, OpenREx ... CloseEx). A read-only object keeps what
// it opened between operations, suspended: no lock and no snapshot is held
// meanwhile, and the next read open takes it up again only when the path still
// names the same file, unchanged, at the same commit (else it opens anew), so that
// each read sees the last commit. An open that finds the file
// busy in another process sleeps 500 ms and tries again until 10000 ms of sleeping
// are exceeded (21 attempts).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kovard/export.h"
#include "kovard/storage.h"
#include "kovard/window_handle.h"

KOVARD_API_BEGIN
namespace kovard {

class CKVBStorage;
struct KvbOpenRefusal;
class CKVBStreamBase;
class CKVBStreamVersion;
class CKVBStreamExp;
class CKVBStreamRun;
class CKVBStreamAnalysis;
class CKVBStreamChannel;
class CKVBStreamDataSet;
class CKVBStreamExpData;
class CKVBStreamTaskData;
class CProgressCtrl;
class ProgressDialog;
class CQXChannel;
class CNode_nc;
class Env;
namespace fs {
class File;
}

// Database mode: a set of bits.
enum eKVBModeType : uint32_t {
  KVB_MODE_NONE = 0x00,
  KVB_MODE_DIRECT = 0x01,      // write opens: direct, exclusive (when Transacted is clear)
  KVB_MODE_TRANSACTED = 0x02,  // write opens: transacted, deny writers
  KVB_MODE_READ = 0x04,        // read-only database
  KVB_MODE_WRITE = 0x08,       // streams are made for writing
  KVB_MODE_BUFFERED = 0x10,    // every stream gets a memory buffer
  KVB_MODE_DELETE = 0x20,      // maintenance: records are loaded straight from the file

  KVB_MODE_DB_WRITE = 0x19,        // 25: Buffered, Write, Direct
  KVB_MODE_DB_READ = 0x15,         // 21: Buffered, Read, Direct
  KVB_MODE_DB_MAINTENANCE = 0x30,  // 48: Buffered, Delete
  KVB_MODE_DB_OPENR = 0x06,        // 6: Transacted, Read (the one mode OpenR accepts)
};

// Default show command of the flush progress display.
inline constexpr int kKVBProgressShow = 5;

// How long a read session may keep the file open (milliseconds).
inline constexpr uint32_t kKVBReadSessionMs = 100;

// What tells one state of a database file from another: every commit changes it.
// Whatever a reader keeps of the file (decoded samples, record lists) belongs to the
// state it was read from.
struct KOVARD_API KvbFileState {
  uint32_t commitCount = 0;  // the header's commit counter
  uint64_t size = 0;         // bytes the file holds
  uint64_t inode = 0;        // the file's identity and change stamps (0 where unknown)
  uint64_t modified = 0;
  uint64_t changed = 0;
  bool operator==(const KvbFileState&) const = default;
};

class KOVARD_API CKVBase {
 public:
  CKVBase();
  CKVBase(const char* name, eKVBModeType mode);
  // Calls Close: buffered records that were not flushed are dropped.
  ~CKVBase();
  CKVBase(const CKVBase&) = delete;
  CKVBase& operator=(const CKVBase&) = delete;

  // The environment the database takes its file system, clock and sleep, free space
  // and settings from. Null (initially): the process's (DefaultEnv). Set it before
  // the first open; it must outlive the object.
  void SetEnvironment(Env* env) { m_pEnv = env; }
  Env& GetEnvironment() const;

  const std::string& GetKVBName() const { return m_strName; }
  void SetKVBName(const char* name) { m_strName = name ? name : ""; }

  eKVBModeType GetMode() const { return m_eMode; }
  void SetMode(eKVBModeType mode) { m_eMode = mode; }
  uint32_t IsModeDirect() const { return m_eMode & KVB_MODE_DIRECT; }
  uint32_t IsModeTransacted() const { return m_eMode & KVB_MODE_TRANSACTED; }
  uint32_t IsModeRead() const { return m_eMode & KVB_MODE_READ; }
  uint32_t IsModeWrite() const { return m_eMode & KVB_MODE_WRITE; }
  uint32_t IsModeBuffered() const { return m_eMode & KVB_MODE_BUFFERED; }
  uint32_t IsModeDelete() const { return m_eMode & KVB_MODE_DELETE; }

  int32_t GetVersion() const { return m_lVersion; }
  void SetVersion(int32_t version) { m_lVersion = version; }

  int GetProgressDialogMode() const { return m_nProgressDlgMode; }
  void SetProgressDialogMode(int mode) { m_nProgressDlgMode = mode; }
  HWND GetProgressDlgOwner() const { return m_hProgressDlgOwner; }
  void SetProgressDlgOwner(HWND owner) { m_hProgressDlgOwner = owner; }

  // Told how far ConvertKVBFrom3, Compress and Defrag have come: done of total
  // units (channel tables, data sets, or bytes of the copy and its last steps),
  // called from the thread that runs them, first with done 0 and last with
  // done == total when the work went through. An empty function (the default) is
  // told nothing.
  using MaintenanceProgress = std::function<void(uint64_t done, uint64_t total)>;
  void SetMaintenanceProgress(MaintenanceProgress progress) {
    m_maintenanceProgress = std::move(progress);
  }
  // Asked by the same work, from the same thread, whether to stop (between channel
  // tables, between data sets, and every MiB of Defrag's copy): true ends the work
  // as failed. A conversion or defragmentation so ended leaves the file as it was;
  // a compression keeps the data sets it finished. Empty (the default): never.
  using MaintenanceStop = std::function<bool()>;
  void SetMaintenanceStop(MaintenanceStop stop) { m_maintenanceStop = std::move(stop); }

  // The open sub-storages; null while the file is closed.
  CKVBStorage* GetStorageExp() const { return m_bSuspended ? nullptr : m_pStorageExp; }
  CKVBStorage* GetStorageRun() const { return m_bSuspended ? nullptr : m_pStorageRun; }
  CKVBStorage* GetStorageAnalysis() const { return m_bSuspended ? nullptr : m_pStorageAnalysis; }
  CKVBStorage* GetStorageChannel() const { return m_bSuspended ? nullptr : m_pStorageChannel; }
  CKVBStorage* GetStorageDataSet() const { return m_bSuspended ? nullptr : m_pStorageDataSet; }
  CKVBStorage* GetStorageTaskData() const { return m_bSuspended ? nullptr : m_pStorageTaskData; }
  CKVBStorage* GetStorageExpData() const { return m_bSuspended ? nullptr : m_pStorageExpData; }
  // The open root storage; null while the file is closed.
  IStorage* GetRootStorage() const { return m_bSuspended ? nullptr : m_pRootStorage; }

  // Dynamic data reduction switch and range (kept for callers; the database itself
  // does not act on them). The switch is a member of its own, apart from the lock.
  void SetDynDataReduction(int on, double range) {
    m_bDynDataReduction = on;
    m_dDynDataReductionRange = range;
  }
  int IsDynDataReduction() const { return m_bDynDataReduction; }
  double GetDynDataReductionRange() const { return m_dDynDataReductionRange; }

  // Non-zero while the write lock holds the file open.
  int IsLocked() const { return m_bLock; }

  // The state of the file now: from the open file when it is open (the lock, a read
  // session), else from a short read open of a read-only database. 0 (and 907, 908
  // or 909 as for a read open) when the state cannot be known.
  int GetFileState(KvbFileState* state);

  // ---- Read sessions ----
  //
  // On a read-only database a read session keeps the file open from one operation
  // to the next, so that a run of reads (table loads, table checks, block reads)
  // opens the file once instead of once per operation. The session ends at the
  // first release of the file after boundMs milliseconds, or as soon as a writer is
  // seen waiting for the file (the session then gives the file up and waits until
  // the writer got it, at most one retry period of the writer); from then on every
  // operation opens and closes the file again, until the next BeginReadSession.
  // A session does not keep writers out: it holds the snapshot of the commit that was
  // the last one when it opened the file, a writer commits freely meanwhile, and
  // every read of the session sees that one commit (never a torn or a later one).
  // What a writer commits meanwhile is seen by the first read open after the
  // session. The file stays held between the reads of a session: work of other
  // kinds belongs after EndReadSession.
  // 0 (no session) on a database that is not read-only or while the lock is held.
  int BeginReadSession(uint32_t boundMs = kKVBReadSessionMs);
  // Ends the session and releases the file if the session holds it. Always 1.
  int EndReadSession();
  // Non-zero from BeginReadSession until the session ends.
  int IsReadSession() const { return m_bReadSession ? 1 : 0; }

  // Stream registry: one object per table, owned by the database. On a writing
  // database a second call for a table returns the same object (create non-zero
  // switches it to create mode); on a read-only database it replaces the earlier
  // object, which is deleted. The names of the experiment and version streams are
  // always "Main" and "Version"; their name arguments are not used.
  CKVBStreamExp* OpenStreamExp(const char* name, int create);
  CKVBStreamVersion* OpenStreamVersion(const char* name, int create);
  CKVBStreamRun* OpenStreamRun(const char* tableName, int create);
  CKVBStreamAnalysis* OpenStreamAnalysis(const char* tableName, int create);
  CKVBStreamChannel* OpenStreamChannel(const char* tableName, int create);
  CKVBStreamExpData* OpenStreamExpData(const char* tableName, int create);
  CKVBStreamTaskData* OpenStreamTaskData(const char* tableName, int create);
  CKVBStreamDataSet* OpenStreamDataSet(const char* tableName, int32_t dataType, int32_t valueSize,
                                       int create);
  CKVBStreamExp* CreateStreamExp(const char* name);
  CKVBStreamVersion* CreateStreamVersion(const char* name);
  CKVBStreamRun* CreateStreamRun(const char* tableName);
  CKVBStreamAnalysis* CreateStreamAnalysis(const char* tableName);
  CKVBStreamChannel* CreateStreamChannel(const char* tableName);
  CKVBStreamExpData* CreateStreamExpData(const char* tableName);
  CKVBStreamTaskData* CreateStreamTaskData(const char* tableName);
  CKVBStreamDataSet* CreateStreamDataSet(const char* tableName, int32_t dataType,
                                         int32_t valueSize);

  // The registered stream objects, in order of registration.
  CKVBStreamExp* GetStreamExp() const { return m_pStreamExp; }
  CKVBStreamVersion* GetStreamVersion() const { return m_pStreamVersion; }
  const std::vector<CKVBStreamDataSet*>& GetDataSetList() const { return m_aDataSet; }
  const std::vector<CKVBStreamChannel*>& GetChannelList() const { return m_aChannel; }
  const std::vector<CKVBStreamRun*>& GetRunList() const { return m_aRun; }
  const std::vector<CKVBStreamAnalysis*>& GetAnalysisList() const { return m_aAnalysis; }
  const std::vector<CKVBStreamExpData*>& GetExpDataList() const { return m_aExpData; }
  const std::vector<CKVBStreamTaskData*>& GetTaskDataList() const { return m_aTaskData; }

  // Moves every pending record into the file in one commit; 1 when all of it reached
  // the file. Returns 0 at once while the write lock is held. The argument is only
  // passed on to the retry after a full disk.
  int Flush(int arg);
  // 1 once a flush of this object gave up what was pending (the answer No to the
  // full-disk question): the file holds what the flushes before it committed, and
  // records that came after them may name tables whose first part was given up.
  int HasGivenUpPending() const { return m_bGivenUp ? 1 : 0; }
  // 1 when the pending real-valued samples of all data sets exceed 20 MiB.
  int CheckBufSize();
  int Clarify();

  // ---- Deleting entries and the recording API ----
  //
  // Deletion flags (a bit set; bits an operation does not use are ignored):
  //   1 remove the named stream itself,
  //   2 (DeleteStreamRun) mark the experiment records that name the run table as
  //     deleted and remove their task-data streams,
  //   4 remove every stream the named table's records point to, down to the data sets,
  //   8 (DeleteEntryByTableName...) mark the records of the given table name deleted.
  // Each operation returns 0 at once while the write lock is held; otherwise it opens
  // the file, flushes everything pending, works (in mode 48 where records are walked),
  // restores the mode, commits and closes the file. Non-zero for success.
  int DeleteStreamRun(const char* name, unsigned flags);
  int DeleteStreamAnalysis(const char* name, unsigned flags);
  int DeleteStreamChannel(const char* name, unsigned flags);
  int DeleteStreamDataSet(const char* name, unsigned flags);
  int DeleteStreamExpData(const char* name, unsigned flags);
  int DeleteStreamTaskData(const char* name, unsigned flags);
  // Marks the records of "Main" whose table name is tableName (bit 8); bit 1 then
  // removes that run table with everything below it (DeleteStreamRun(tableName, 15)).
  int DeleteEntryByTableNameExp(const char* tableName, unsigned flags);
  // Mark the records of the registered run (analysis) stream streamName whose table
  // name is tableName (bit 8); 0 when no such stream is registered.
  int DeleteEntryByTableNameRun(const char* streamName, const char* tableName, unsigned flags);
  int DeleteEntryByTableNameAnalysis(const char* streamName, const char* tableName, unsigned flags);

  // Removes a task of a type other than 1 with all its runs, as a simulation of
  // its run 0 does before it is recorded: its experiment records are marked deleted,
  // its run table goes with everything below it, and its task data. 1 also when the
  // file holds no such task; 0 with 301 and a text (as USER_AddAndOpenNewSimulation)
  // when the file cannot tell the task's tables apart from another task's, which
  // then keeps everything, and 0 with the deletion's code when a deletion failed.
  int USER_RemoveTask(const int32_t& taskType, const std::string& typeName,
                      const std::string& taskName);
  // Writes (or rewrites) the experiment, run and analysis records of a simulation
  // and returns its channel table in create mode; null on failure (206, 306, 406 or
  // the registry's code). taskType 1 ("StSi") has the one run 0; for other task
  // types run 0 replaces the whole task and any other run number replaces that run.
  CKVBStreamChannel* USER_AddAndOpenNewSimulation(
      const int32_t& taskType, const std::string& typeName, const std::string& taskName,
      const int32_t& analysisType, const int32_t& runNumber, const std::string& baseChannelName);
  // Appends one channel record to channels and returns the data-set stream of its
  // samples; null (and no record) for a null table or a data type that needs a
  // description (4, 5, 8) or is not accepted.
  CKVBStreamDataSet* USER_AddChannel(CKVBStreamChannel* channels, const std::string& name,
                                     const std::string& unit, const std::string& info,
                                     const int32_t& dataType);
  // ... with the size of one value for data type 0 (0: no size).
  CKVBStreamDataSet* USER_AddChannel(CKVBStreamChannel* channels, const std::string& name,
                                     const std::string& unit, const std::string& info,
                                     const int32_t& dataType, const int32_t& valueSize);
  // ... with the description of an array (4), enumeration (5) or record (8) channel.
  CKVBStreamDataSet* USER_AddChannel(CKVBStreamChannel* channels, const std::string& name,
                                     const std::string& unit, const std::string& info,
                                     const int32_t& dataType, CQXChannel* description);
  // ---- end of deleting entries and the recording API ----

  // ---- Block access to samples ----
  //
  // A whole data set moves at once between its sample table and a dense array of
  // samples (one value per step, in the layout of the table's values: double, two
  // doubles, int32, one byte, or the value size in bytes). Each call reads or writes
  // the table with one stream operation and passes over the dense array once.
  // Results are 1 for success, 0 for failure; they set no code of their own.
  //
  // While the write lock is held, readers and writers work in the file that the lock
  // keeps open and leave it open; otherwise each call opens and closes the file.

  // mode 2: the table's bytes unchanged; out has room for count entries, and a table
  // that holds more is not read (0). Any other mode: count samples expanded from the
  // change entries (an entry's value holds from its index up to the next entry's).
  int ReadDataSetBlock(void* out, CKVBStreamDataSet* set, uint32_t mode, uint32_t count);
  // A complex data set expanded into count real parts and count imaginary parts; a
  // null pointer leaves that part out. 0 for a data set that is not complex.
  int ReadDataSetBlock_Cplx(double* re, double* im, CKVBStreamDataSet* set, uint32_t count);
  // mode 2: size bytes of entries appended as they are. Any other mode: the dense
  // samples of size bytes appended as change entries from index 1 (a new entry
  // where the value differs from the last one). A block without a whole sample is
  // not written (0). When the write fails the table keeps its old length.
  int WriteDataSetBlock(const void* data, int32_t size, CKVBStreamDataSet* set, uint32_t mode);
  // re and im: size / 8 doubles each, appended as complex change entries.
  int WriteDataSetBlock_Cplx(const double* re, const double* im, int32_t size,
                             CKVBStreamDataSet* set);
  // ---- end of block access to samples ----

  // ---- Windows of samples ----
  //
  // Part of a data set without reading the rest of its table: the entries that hold
  // at the window's steps are found by binary search over the table's entries (each
  // probe one entry read through the storage), and only the entries of the window
  // are read then, so a window costs O(log n + window) for a table of n entries (in
  // a table of every step each end of the window is found with one probe).
  // Steps are counted from 0 here: step s is the sample whose entry index is s + 1.

  // The samples of the steps first to last - 1 into out, which has room for
  // last - first samples in the layout of ReadDataSetBlock: exactly what
  // ReadDataSetBlock with count last gives from sample first on (the last entry's
  // value holds to the end). 0 when the table cannot be read or does not start at
  // the first step, or first > last. Tables whose indices do not increase inside
  // the window, and the tables of version-3 files, are read through whole. The
  // version-3 real tables set only the samples their entries name.
  int ReadDataSetWindow(void* out, CKVBStreamDataSet* set, uint32_t first, uint32_t last);
  // The steps [*first, *last) of the first count steps at which a real data set whose
  // values do not decrease (or do not increase) lies between the values from and to
  // (inclusive, in either order); whether it rises or falls is told by its first and
  // last entries. An empty window has *first == *last. 0 when the table cannot be
  // read, is not real, is of a version-3 file or holds a NaN at a probed entry. For
  // values that go back and forth the window is the one the search comes to.
  int FindDataSetWindow(CKVBStreamDataSet* set, uint32_t count, double from, double to,
                        uint32_t* first, uint32_t* last);
  // ---- end of windows of samples ----

  // ---- Maintenance: conversion, compression, defragmentation ----
  //
  // Each returns 0 at once while the write lock is held.

  // Rewrites the version records of a version-3 file as version 4 and its channel
  // tables in the current layout (data sets and the other tables stay as they are);
  // 1 on success, 0 when a version record is not 3.
  int ConvertKVBFrom3();
  // Rewrites the real-valued samples of every channel that follows a real channel
  // "t" in its table as change entries; 1 when the walk was done.
  int Compress();
  // Replaces the file by a compacted copy, built beside it and moved over it with
  // one rename; on any failure the file stays as it was. Records still pending in
  // the stream objects stay pending. 1 when the file was replaced.
  int Defrag();
  // check 0: Defrag(). Otherwise Defrag() only when NeedsToBeDefragmented says so
  // (the size is checked on every eleventh call, counted in the version record).
  int Defrag(int check);
  // ---- end of maintenance ----

 protected:
  // File primitives; each returns non-zero for success.
  int OpenR();
  int OpenREx(int openStorages);
  int OpenWEx(CProgressCtrl* progress);
  int CreateWEx();
  // Commits and releases the sub-storages and the root; the streams keep their
  // buffers. Always 1.
  int CloseEx();
  // Deletes every stream object (nothing is flushed), then CloseEx. Always 1.
  int Close();

  // The pass over all streams on a file open for writing.
  int FlushEx(CProgressCtrl* progress);

  // Storage tree.
  CKVBStorage* OpenStorage(const char* name);
  CKVBStorage* CreateStorage(const char* name);
  int OpenStorages();
  int CreateStorages();
  int CreateStorageExp();
  int CreateStorageRun();
  int CreateStorageAnalysis();
  int CreateStorageChannel();
  int CreateStorageDataSet();
  int CreateStorageExpData();
  int CreateStorageTaskData();
  int OpenStorageExp();
  int OpenStorageRun();
  int OpenStorageAnalysis();
  int OpenStorageChannel();
  int OpenStorageDataSet();
  int OpenStorageExpData();
  int OpenStorageTaskData();

  // Read-only checks that only the Run or only the Channel storage of the file at
  // path exists; they never write.
  int OpenKVB_RO_StorageRunOnly(const char* path);
  int OpenKVB_RO_StorageChannelOnly(const char* path);

  // ---- Deleting entries and the recording API ----
  // Remove one stream from its storage of the open file; 1 when it was destroyed.
  // iDeleteStreamVersion never removes anything (0).
  int iDeleteStreamExp(const char* name);
  int iDeleteStreamRun(const char* name);
  int iDeleteStreamAnalysis(const char* name);
  int iDeleteStreamChannel(const char* name);
  int iDeleteStreamDataSet(const char* name);
  int iDeleteStreamExpData(const char* name);
  int iDeleteStreamTaskData(const char* name);
  int iDeleteStreamVersion(const char* name);
  // The common body of the USER_AddChannel overloads.
  CKVBStreamDataSet* iUSER_AddChannel(CKVBStreamChannel* channels, const std::string& name,
                                      const std::string& unit, const std::string& info,
                                      const int32_t& dataType, CNode_nc* node,
                                      CQXChannel* description, const int32_t& valueSize);
  // ---- end of deleting entries and the recording API ----

  // ---- Maintenance ----
  // Advances the defragmentation counter of the file (0, 1, ..., 10, 0); when it
  // stood at 0, 1 if the file is more than 5 % larger than its content. 0 on every
  // failure.
  int NeedsToBeDefragmented();
  // Adds the content size of storage to size: 321 bytes per element, the bytes of
  // every stream, and the same for every sub-storage that opens. 1.
  int DetermineTheoreticalSize(uint64_t& size, IStorage* storage);
  // Tells the maintenance progress sink, if there is one, done of total.
  void TellMaintenanceProgress(uint64_t done, uint64_t total) const;
  // Whether the maintenance stop function, if there is one, asks to stop.
  bool MaintenanceStopped() const { return m_maintenanceStop && m_maintenanceStop(); }
  // ---- end of maintenance ----

  friend class CKVBStreamBase;
  friend class CKVBStreamVersion;
  friend class CKVBStreamExp;
  friend class CKVBStreamRun;
  friend class CKVBStreamAnalysis;
  friend class CKVBStreamChannel;
  friend class CKVBStreamDataSet;
  friend class CKVBStreamExpData;
  friend class CKVBStreamTaskData;
  friend CKVBase* CreateVorandelDataBaseIn(const char* path, Env* env);
  friend CKVBase* CreateNewVorandelDataBaseIn(const char* path, Env* env);
  friend CKVBase* OpenVorandelDataBaseROIn(const char* path, Env* env);
  friend CKVBase* OpenVorandelDataBaseIn(const char* path, Env* env);
  friend CKVBase* OpenVorandelDataBaseIn(const char* path, Env* env, KvbOpenRefusal* why);
  friend int LockVorandelDataBase(CKVBase* db);
  friend int UnlockVorandelDataBase(CKVBase* db);

 private:
  // A stream that flushed into the open file since the last commit, with its stream
  // mode before the flush.
  struct KvbUncommitted {
    CKVBStreamBase* stream;
    uint32_t mode;
  };
  enum class FlushOutcome { Done, Failed, DiskFull };
  FlushOutcome iFlushOnce(ProgressDialog* dialog);
  // CloseEx that reports the result of the commit; when the commit fails, what the
  // streams flushed since the last commit is pending in them again. commit false
  // releases the file without committing (a transacted open then drops every change
  // since the last commit) and reports STG_E_REVERTED.
  HRESULT CloseAndCommit(bool commit = true);
  // Codes of one kind of table: no object, file not opened, table missing, buffer.
  struct KvbRegistryCodes {
    uint32_t noObject, openFile, noTable, buffer;
  };
  // The registry algorithm for a list (slot null) or a slot (list null).
  template <class T, class Make>
  T* iRegister(std::vector<T*>* list, T** slot, const char* name, int create,
               const KvbRegistryCodes& codes, Make make);
  int iOpenRetry(bool create, uint32_t mode, CProgressCtrl* progress, HRESULT* result);
  // Makes the file of the database anew with its version record: replace allows an
  // existing file to be replaced. 1 on success.
  int iCreateFile(bool replace);
  // ---- Read sessions ----
  // True when the session keeps the open file at this release of it; otherwise the
  // session ends (waitForWriter: a writer was seen waiting).
  bool iSessionKeeps(bool& waitForWriter);
  // Ends the session without releasing the file.
  void iSessionEnd();
  // Memory ran out in a public operation: unless the write lock holds it, the file is
  // given back without a commit (a half-done operation never reaches it). Needs no
  // memory.
  void iOutOfMemory() noexcept;
  // Waits while a writer shows that it waits for the file, at most one retry
  // period of the writer.
  void iSessionYield();
  // A read-only database keeps its open between operations, suspended (it holds no
  // lock and no snapshot meanwhile): true when the open is kept at this release.
  bool iKeepSuspended();
  // Releases a kept open for good (before another open, and at the end).
  void iDropSuspended();
  // ---- end of read sessions ----
  int iOpenROStorageOnly(const char* path, const char* storage);
  // ---- Deleting entries ----
  // The frame of a deletion: refuses while locked, opens and flushes, runs work in
  // mode 48 when maintenance is set, restores the mode and closes on every way out.
  template <class Work>
  int iDeleteFrame(bool maintenance, Work work, bool wholeOrNothing = false);
  // Removes the data set of every channel record of the channel table (and the table
  // itself when removeTable is set); 0 with 506 when the table has no object.
  int iRemoveChannelTable(const std::string& table, bool removeTable);
  // Removes every channel table (with its data sets) that the analysis table names;
  // 0 with 406 or 506.
  int iRemoveAnalysisTable(const std::string& table);
  // The recording API's replacement of a task's experiment record: marks the stored
  // records named tableName as deleted and stores the new record. When an earlier
  // record was marked, the new one is written in the same commit, so that the file
  // never shows the task without its live record; otherwise it waits in the buffer
  // for the next flush, which writes it with the tables it names.
  void iReplaceExpRecord(const std::string& tableName, const std::string& taskName,
                         const std::string& typeName, int32_t type);
  // Looks in the stored experiment records (after a flush, as the deletions do) for
  // a live record of another task (another type name or task name) whose run table
  // the file cannot tell apart from tableName: names that differ only in letter case
  // are one element of the file, and "%s_%s" joins some pairs of names alike. True,
  // with that task and the table name its record holds, when there is one.
  struct KvbTableOwner {
    std::string typeName, taskName, tableName;
  };
  bool iFindOtherOwner(const std::string& tableName, const std::string& typeName,
                       const std::string& taskName, KvbTableOwner* other);
  // The run table of the task whose experiment record exp was set for, unless the
  // file cannot tell it apart from another task's (then empty, with 301 and why).
  std::string iOwnRunTable(CKVBStreamExp& exp, const std::string& taskName);
  // Removes the task of that run table: its experiment records are marked deleted,
  // and the run table goes with everything below it and the task data. 1 when both
  // deletions were done.
  int iRemoveWholeTask(const std::string& runTable);
  // ---- end of deleting entries ----
  // ---- Block access to samples ----
  friend class CDataSetBlockReader;
  // Opens the file (unless the lock holds it open) and the set's table; on failure
  // everything is closed again.
  int iBlockOpenRead(CKVBStreamDataSet* set);
  int iBlockOpenWrite(CKVBStreamDataSet* set);
  // Closes the set's table and, unless the lock holds it open, commits and closes
  // the file; 0 when the commit failed.
  int iBlockClose(CKVBStreamDataSet* set);
  // ---- end of block access to samples ----

  IStorage* m_pRootStorage = nullptr;
  // The open of the root and the sub-storages is kept between operations, suspended:
  // the next read open takes it up again when the file is still at the commit it
  // read, else opens anew. Seen from outside, a suspended open is no open.
  bool m_bSuspended = false;
  std::string m_strName;
  Env* m_pEnv = nullptr;
  eKVBModeType m_eMode = KVB_MODE_NONE;
  int32_t m_lVersion = 4;
  int m_nProgressDlgMode = kKVBProgressShow;
  MaintenanceProgress m_maintenanceProgress;
  MaintenanceStop m_maintenanceStop;
  HWND m_hProgressDlgOwner = nullptr;
  CKVBStorage* m_pStorageExp = nullptr;
  CKVBStorage* m_pStorageRun = nullptr;
  CKVBStorage* m_pStorageAnalysis = nullptr;
  CKVBStorage* m_pStorageChannel = nullptr;
  CKVBStorage* m_pStorageDataSet = nullptr;
  CKVBStorage* m_pStorageTaskData = nullptr;
  CKVBStorage* m_pStorageExpData = nullptr;
  CKVBStreamExp* m_pStreamExp = nullptr;
  CKVBStreamVersion* m_pStreamVersion = nullptr;
  std::vector<CKVBStreamDataSet*> m_aDataSet;
  std::vector<CKVBStreamChannel*> m_aChannel;
  std::vector<CKVBStreamRun*> m_aRun;
  std::vector<CKVBStreamAnalysis*> m_aAnalysis;
  std::vector<CKVBStreamExpData*> m_aExpData;
  std::vector<CKVBStreamTaskData*> m_aTaskData;
  int m_bLock = 0;
  bool m_bGivenUp = false;
  double m_dDynDataReductionRange = 0.0;
  int m_bDynDataReduction = 0;
  bool m_bRootWritable = false;
  std::vector<KvbUncommitted> m_aUncommitted;
  // The object of each name in a registry list, so that a lookup does not walk the
  // list. An index holds while its list has the size it was made for: a list grows
  // or has an object replaced only through the registry, which keeps the index up to
  // date, and every other change takes entries away.
  struct KvbListIndex {
    size_t size = 0;
    std::unordered_map<std::u16string, const void*> at;  // by table key
  };
  std::unordered_map<const void*, KvbListIndex> m_listIndex;
  // The read session: on, holding the open file, when it ends (steady clock,
  // nanoseconds), when waiting writers were last looked for, and a handle of the
  // file to look for them with.
  bool m_bReadSession = false;
  bool m_bSessionHolds = false;
  int64_t m_nSessionEnd = 0;
  int64_t m_nSessionLooked = 0;
  std::unique_ptr<fs::File> m_pSessionProbe;
};

// A read session (CKVBase::BeginReadSession) while the object lives, for one
// operation made of several reads; begun only when none runs yet (a session that runs
// already stays its owner's), and none on a database that cannot have one.
class KvbReadSessionScope {
 public:
  explicit KvbReadSessionScope(CKVBase* db)
      : m_pDb(db && !db->IsReadSession() && db->BeginReadSession() != 0 ? db : nullptr) {}
  ~KvbReadSessionScope() {
    if (m_pDb) m_pDb->EndReadSession();
  }
  KvbReadSessionScope(const KvbReadSessionScope&) = delete;
  KvbReadSessionScope& operator=(const KvbReadSessionScope&) = delete;

 private:
  CKVBase* m_pDb;
};

// Table names. Each writes its result into out; run numbers are formatted unsigned
// (run -1 gives 4294967295). The file finds a table by its name without regard to
// letter case, and the joins are not unique ("A_B" and "C" give what "A" and "B_C"
// give): the recording refuses a task whose names come out as another task's.
void GenerateRunTableName(std::string& out, const std::string& typeName,
                          const std::string& taskName);
void GenerateAnalysisTableName(std::string& out, const std::string& typeName,
                               const std::string& taskName, const int32_t& run);
void GenerateExpDataTableName(std::string& out, const std::string& typeName,
                              const std::string& taskName, int32_t run);
void GenerateTaskDataTableName(std::string& out, const std::string& typeName,
                               const std::string& taskName);

}  // namespace kovard
KOVARD_API_END

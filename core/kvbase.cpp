// The database object: construction, modes, and the open, create and close
// primitives with their retry loop.
#include <exception>
#include <new>

#include "kovard/kvbase.h"

#include "core/kvb_kept_stream.h"
#include "core/kvb_retry.h"
#include "core/kvb_storage.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "module/last_error.h"
#include "module/progress_display.h"
#include "platform/env/env.h"
#include "platform/fs/vfs.h"
#include "platform/out_of_memory.h"
#include "platform/storage/storage_object.h"
#include "platform/text/codepage.h"

namespace kovard {
namespace {

// A writer that finds the file busy holds this byte of the reserved range (apart
// from the bytes of the share modes' locks) until it got the file or gave up, so
// that the read sessions of other database objects and processes give the file up.
constexpr uint64_t kKVBWriterWaitingByte = 0x7FFFFF80ull;
// How often a read session looks for a waiting writer, and how often it looks
// again while it waits for one to take the file (milliseconds).
constexpr int64_t kKVBSessionLookMs = 2;
constexpr uint32_t kKVBSessionYieldPollMs = 5;

// True when a writer shows through probe that it waits for the file.
bool WriterWaiting(fs::File* probe) {
  if (!probe) return false;
  const fs::Err e = probe->TryLock(kKVBWriterWaitingByte, 1, fs::LockKind::Shared);
  if (e == 0) probe->Unlock(kKVBWriterWaitingByte, 1);
  return e == EAGAIN;
}

// The sign of a waiting writer, shown from the first busy attempt on and taken down
// when the writer's open loop ends.
class KvbWaitingWriter {
 public:
  ~KvbWaitingWriter() {
    if (m_bShown) m_pFile->Unlock(kKVBWriterWaitingByte, 1);
  }
  void Show(fs::Vfs& files, const std::string& path) {
    if (m_bShown) return;
    if (!m_pFile && files.Open(path, fs::kOpenRead | fs::kOpenWrite, &m_pFile) != 0) {
      m_pFile.reset();
      return;
    }
    // Another waiting writer may show it already; then this one tries again next time.
    m_bShown = m_pFile->TryLock(kKVBWriterWaitingByte, 1, fs::LockKind::Exclusive) == 0;
  }

 private:
  std::unique_ptr<fs::File> m_pFile;
  bool m_bShown = false;
};

}  // namespace

CKVBase::CKVBase() = default;

CKVBase::CKVBase(const char* name, eKVBModeType mode)
    : m_strName(name ? name : ""), m_eMode(mode) {}

CKVBase::~CKVBase() {
  // Destroyed on the way out of an exception: half-done work never reaches the file.
  if (UnwindingInside()) iOutOfMemory();
  try {
    Close();
  } catch (const std::bad_alloc&) {
    // What is left goes with the object.
  }
}

Env& CKVBase::GetEnvironment() const { return m_pEnv != nullptr ? *m_pEnv : DefaultEnv(); }

int CKVBase::iOpenRetry(bool create, uint32_t mode, CProgressCtrl* progress, HRESULT* result) {
  if (m_pRootStorage) {
    m_bSessionHolds = false;  // released for good
    CloseEx();                // never two handles on one file
    iDropSuspended();
  }
  const std::u16string wide = StgPathName(m_strName);
  const bool writing = (mode & (STGM_WRITE | STGM_READWRITE)) != 0;
  Env& env = GetEnvironment();
  StgOptions options;
  options.env = &env;
  // Every write open ends in CloseAndCommit, which tells a failed commit: the data
  // of a flush may go to the file in a few large writes.
  options.gatherWrites = writing;
  KvbWaitingWriter waiting;
  uint32_t elapsed = 0;
  HRESULT hr = E_FAIL;
  for (;;) {
    IStorage* root = nullptr;
    hr = create ? StgCreateDocfileEx(KVBWideName(wide), mode, options, &root)
                : StgOpenStorageEx(KVBWideName(wide), mode, options, &root);
    if (SUCCEEDED(hr) && root) {
      m_pRootStorage = root;
      m_bRootWritable = (mode & (STGM_WRITE | STGM_READWRITE)) != 0;
      *result = hr;
      return 1;
    }
    if (root) root->Release();
    if (SUCCEEDED(hr)) hr = E_FAIL;
    if (hr != STG_E_LOCKVIOLATION && hr != STG_E_SHAREVIOLATION) break;
    if (writing) waiting.Show(env.Files(), m_strName);
    env.Sleep(kKVBRetrySleepMs);
    elapsed += kKVBRetrySleepMs;
    if (elapsed > kKVBRetryLimitMs) break;
    if (progress) progress->StepIt();
  }
  *result = hr;
  return 0;
}

int CKVBase::OpenREx(int openStorages) {
  if (m_strName.empty() || !IsModeRead()) {
    SetLastKVBError(kKVBErrOpenRExArgs);
    return 0;
  }
  // A read session's file is open already.
  bool held = m_bSessionHolds && m_pRootStorage && !m_bRootWritable;
  if (!held && m_bSuspended) {
    // The open kept from the last operation, when the file is still at its commit.
    held = storage::ResumeRoot(m_pRootStorage) == S_OK;
    if (held) {
      m_bSuspended = false;
      m_bSessionHolds = m_bReadSession && !m_bLock;
    } else {
      iDropSuspended();
    }
  }
  if (!held) {
    HRESULT hr = S_OK;
    if (!iOpenRetry(false, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, &hr)) {
      const bool busy = hr == STG_E_LOCKVIOLATION || hr == STG_E_SHAREVIOLATION;
      SetLastKVBError(busy ? kKVBErrOpenRExLocked : kKVBErrOpenRExFailed);
      return 0;
    }
    m_bSessionHolds = m_bReadSession && !m_bLock;
  }
  if (openStorages && !OpenStorages()) {
    SetLastKVBError(kKVBErrOpenRExStorages);
    return 0;
  }
  return 1;
}

int CKVBase::GetFileState(KvbFileState* state) try {
  KOVARD_EDGE;
  if (!state) return 0;
  const bool open = m_pRootStorage != nullptr && !m_bSuspended;
  if (!open && !OpenREx(0)) {
    CloseEx();
    return 0;
  }
  STATSTG st;
  const HRESULT hr = m_pRootStorage->Stat(&st, STATFLAG_NONAME);
  if (!open) CloseEx();
  if (FAILED(hr)) {
    SetLastKVBError(kKVBErrOpenRExFailed);
    return 0;
  }
  *state = KvbFileState{st.commitCount, st.fileSize, st.fileInode, st.fileModified, st.fileChanged};
  return 1;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

// The share mode of write opens; 0 when the mode has neither Transacted nor Direct.
static uint32_t WriteShareMode(const CKVBase& db) {
  if (db.IsModeTransacted()) return STGM_TRANSACTED | STGM_SHARE_DENY_WRITE | STGM_READWRITE;
  if (db.IsModeDirect()) return STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
  return 0;
}

int CKVBase::OpenWEx(CProgressCtrl* progress) {
  if (m_strName.empty() || !IsModeWrite()) {
    SetLastKVBError(kKVBErrOpenWArgs);
    return 0;
  }
  const uint32_t mode = WriteShareMode(*this);
  if (!mode) {
    SetLastKVBError(kKVBErrOpenWMode);
    return 0;
  }
  HRESULT hr = S_OK;
  if (!iOpenRetry(false, mode, progress, &hr)) {
    const bool busy = hr == STG_E_LOCKVIOLATION || hr == STG_E_SHAREVIOLATION;
    SetLastKVBError(busy ? kKVBErrOpenWLocked : kKVBErrOpenWFailed);
    return 0;
  }
  // An older file that lacks a sub-storage gains it here.
  if (OpenStorages()) return 1;
  return CreateStorages();
}

int CKVBase::CreateWEx() {
  if (m_strName.empty() || !IsModeWrite()) {
    SetLastKVBError(kKVBErrOpenWArgs);
    return 0;
  }
  const uint32_t mode = WriteShareMode(*this);
  if (!mode) {
    SetLastKVBError(kKVBErrOpenWMode);
    return 0;
  }
  HRESULT hr = S_OK;
  if (!iOpenRetry(true, mode | STGM_CREATE, nullptr, &hr)) {
    const bool busy = hr == STG_E_LOCKVIOLATION || hr == STG_E_SHAREVIOLATION;
    SetLastKVBError(busy ? kKVBErrOpenWLocked : kKVBErrOpenWFailed);
    return 0;
  }
  return CreateStorages();
}

int CKVBase::OpenR() {
  if (m_strName.empty() || m_eMode != KVB_MODE_DB_OPENR) {
    SetLastKVBError(kKVBErrOpenRArgs);
    return 0;
  }
  if (m_pRootStorage) {
    m_bSessionHolds = false;
    CloseEx();
    iDropSuspended();
  }
  const std::u16string wide = StgPathName(m_strName);
  IStorage* root = nullptr;
  StgOptions options;
  options.env = &GetEnvironment();
  const HRESULT hr = StgOpenStorageEx(
      KVBWideName(wide), STGM_TRANSACTED | STGM_SHARE_DENY_NONE | STGM_READ, options, &root);
  if (FAILED(hr) || !root) {
    if (root) root->Release();
    SetLastKVBError(kKVBErrOpenRFailed);
    return 0;
  }
  m_pRootStorage = root;
  m_bRootWritable = false;
  return 1;
}

void CKVBase::iOutOfMemory() noexcept {
  if (m_bLock) return;
  try {
    CloseAndCommit(false);
  } catch (const std::bad_alloc&) {
    // Not even that: the handles go as they are, uncommitted.
  }
}

HRESULT CKVBase::CloseAndCommit(bool commit) {
  // Nothing is committed on the way out of an exception (a scope that closes the
  // file as it ends): the operation did not finish.
  if (UnwindingInside()) commit = false;
  bool yieldToWriter = false;
  if (iSessionKeeps(yieldToWriter)) return S_OK;
  if (commit && !yieldToWriter && iKeepSuspended()) return S_OK;
  m_bSuspended = false;
  HRESULT result = commit ? S_OK : STG_E_REVERTED;
  for (CKVBStorage** storage :
       {&m_pStorageExp, &m_pStorageRun, &m_pStorageAnalysis, &m_pStorageChannel, &m_pStorageDataSet,
        &m_pStorageExpData, &m_pStorageTaskData}) {
    if (!*storage) continue;
    const HRESULT hr =
        m_bRootWritable && commit ? (*storage)->CloseAndCommit() : ((*storage)->Release(), S_OK);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    delete *storage;
    *storage = nullptr;
  }
  if (m_pRootStorage) {
    IStorage* root = m_pRootStorage;
    m_pRootStorage = nullptr;
    // The root commit is the one that makes everything since the last flush part of
    // the file. When a sub-storage failed to commit, the root commit failed or the
    // caller asks for no commit, the root goes back to the last commit before it is
    // released (a direct-mode release would commit what is there).
    if (m_bRootWritable && SUCCEEDED(result)) result = root->Commit(STGC_OVERWRITE);
    if (m_bRootWritable && FAILED(result)) root->Revert();
    root->Release();
  }
  m_bRootWritable = false;
  // What streams flushed since the last commit is in the file only if it committed.
  for (const KvbUncommitted& u : m_aUncommitted) {
    auto* keep = dynamic_cast<KvbKeep*>(u.stream);
    if (!keep) continue;
    if (FAILED(result)) {
      keep->RestoreKept();
      u.stream->SetMode(static_cast<eKVBStreamModeType>(u.mode));
    } else {
      keep->DropKept();
    }
  }
  m_aUncommitted.clear();
  if (yieldToWriter) iSessionYield();
  if (!m_bReadSession) m_pSessionProbe.reset();
  return result;
}

int CKVBase::CloseEx() {
  CloseAndCommit();
  return 1;
}

template <class T>
static void DeleteAll(std::vector<T*>& list) {
  for (T* s : list) delete s;
  list.clear();
}

int CKVBase::Close() {
  iSessionEnd();
  m_pSessionProbe.reset();
  m_aUncommitted.clear();
  delete m_pStreamVersion;
  m_pStreamVersion = nullptr;
  delete m_pStreamExp;
  m_pStreamExp = nullptr;
  DeleteAll(m_aAnalysis);
  DeleteAll(m_aRun);
  DeleteAll(m_aChannel);
  DeleteAll(m_aDataSet);
  DeleteAll(m_aExpData);
  DeleteAll(m_aTaskData);
  CloseEx();
  iDropSuspended();
  return 1;
}

bool CKVBase::iKeepSuspended() {
  if (m_bSuspended) return true;
  if (!m_pRootStorage || m_bRootWritable || !IsModeRead() || m_bLock || !m_aUncommitted.empty())
    return false;
  if (!storage::SuspendRoot(m_pRootStorage)) return false;
  m_bSuspended = true;
  return true;
}

void CKVBase::iDropSuspended() {
  if (m_bSuspended) CloseAndCommit(false);
}

// ---- read sessions ----

int CKVBase::BeginReadSession(uint32_t boundMs) try {
  KOVARD_EDGE;
  if (!IsModeRead() || m_bLock || m_strName.empty()) return 0;
  if (!m_pSessionProbe) {
    std::unique_ptr<fs::File> probe;
    if (GetEnvironment().Files().Open(m_strName, fs::kOpenRead, &probe) == 0)
      m_pSessionProbe = std::move(probe);
  }
  // A writer that waits already goes first.
  if (!m_bSessionHolds && WriterWaiting(m_pSessionProbe.get())) iSessionYield();
  m_bReadSession = true;
  const int64_t now = GetEnvironment().MonotonicNanos();
  m_nSessionEnd = now + int64_t{boundMs} * 1000000;
  m_nSessionLooked = now;
  return 1;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::EndReadSession() try {
  KOVARD_EDGE;
  const bool held = m_bSessionHolds;
  iSessionEnd();
  if (held) CloseEx();
  // The handle that looks for waiting writers goes with the open it looks after: a
  // kept open keeps it for the next session.
  if (!m_bSuspended) m_pSessionProbe.reset();
  return 1;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

void CKVBase::iSessionEnd() {
  m_bReadSession = false;
  m_bSessionHolds = false;
}

bool CKVBase::iSessionKeeps(bool& waitForWriter) {
  waitForWriter = false;
  if (!m_bSessionHolds) return false;
  if (m_bReadSession && m_pRootStorage && !m_bRootWritable && IsModeRead() && !m_bLock) {
    const int64_t now = GetEnvironment().MonotonicNanos();
    const bool inTime = now < m_nSessionEnd;
    if (inTime && now - m_nSessionLooked < kKVBSessionLookMs * 1000000) return true;
    m_nSessionLooked = now;
    waitForWriter = WriterWaiting(m_pSessionProbe.get());
    if (inTime && !waitForWriter) return true;
  }
  iSessionEnd();
  return false;
}

void CKVBase::iSessionYield() {
  // The writer tries again every retry period: the file stays free for one of them.
  for (uint32_t waited = 0; waited <= kKVBRetrySleepMs && WriterWaiting(m_pSessionProbe.get());
       waited += kKVBSessionYieldPollMs) {
    GetEnvironment().Sleep(kKVBSessionYieldPollMs);
  }
}

int CKVBase::iOpenROStorageOnly(const char* path, const char* storage) {
  if (!path || !*path) return 0;
  CKVBase reader(path, KVB_MODE_DB_READ);
  reader.SetEnvironment(m_pEnv);
  if (!reader.OpenREx(0)) {
    reader.CloseEx();
    return 0;
  }
  CKVBStorage* wrapper = reader.OpenStorage(storage);
  const int ok = wrapper ? 1 : 0;
  delete wrapper;
  reader.CloseEx();
  return ok;
}

int CKVBase::OpenKVB_RO_StorageRunOnly(const char* path) { return iOpenROStorageOnly(path, "Run"); }

int CKVBase::OpenKVB_RO_StorageChannelOnly(const char* path) {
  return iOpenROStorageOnly(path, "Channel");
}

int CKVBase::Clarify() { return 0; }

}  // namespace kovard

// Flushing: every registered stream appends what is pending to its table, and one
// commit makes all of it part of the file.
#include <memory>
#include <unordered_set>

#include "core/kvb_kept_stream.h"
#include "core/kvb_storage.h"
#include "kovard/error_codes.h"
#include "kovard/kernova.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/last_error.h"
#include "module/last_error.h"
#include "module/progress_display.h"
#include "module/resources.h"
#include "module/string_table.h"
#include "module/text_format.h"
#include "platform/env/env.h"
#include "platform/fs/vfs.h"
#include "platform/out_of_memory.h"
#include "platform/paths.h"

namespace kovard {

namespace {

// Pending real samples beyond this many bytes ask for a flush.
constexpr uint64_t kMaxPendingRealTotal = 20971520;

// Bar positions below the streams belong to opening the file (one per busy retry).
constexpr int32_t kProgressOpenSteps = 20;

bool HasPending(CKVBStreamBase* s) {
  if (auto* keep = dynamic_cast<KvbKeep*>(s)) return keep->HasPending();
  return s->IsBufEmpty() == 0;
}

// Asks through the kernel whether to free space and retry; non-zero is Yes.
int32_t AskDiskFull(fs::Vfs& files, const std::string& path) {
  const std::string text =
      FormatKVBText(LoadKVBString(kMsgDiskFullQuestion), {paths::DriveOfPath(files, path)});
  return KernovaReport(kReportQuestion, nullptr, "Flush", "Kernova", "", kMsgDiskFullQuestion,
                       text.c_str(), nullptr, nullptr, "", -1, -1);
}

}  // namespace

// Calls fn(stream, code of its kind) for every registered stream in flush order;
// stops when fn returns false.
template <class Fn>
static bool ForEachStream(CKVBStreamVersion* version, CKVBStreamExp* exp,
                          const std::vector<CKVBStreamRun*>& runs,
                          const std::vector<CKVBStreamAnalysis*>& analyses,
                          const std::vector<CKVBStreamChannel*>& channels,
                          const std::vector<CKVBStreamDataSet*>& dataSets,
                          const std::vector<CKVBStreamTaskData*>& taskData,
                          const std::vector<CKVBStreamExpData*>& expData, Fn fn) {
  const uint32_t flushOpen = kKVBStepFlushOpen;
  if (version && !fn(version, kKVBErrVersionFlushOpen)) return false;
  if (exp && !fn(exp, KVBTableError(kKVBKindExp, kKVBStepFlushOpen))) return false;
  auto all = [&](const auto& list, eKVBTableKind kind) {
    for (CKVBStreamBase* s : list) {
      if (!fn(s, kind * 100u + flushOpen)) return false;
    }
    return true;
  };
  return all(runs, kKVBKindRun) && all(analyses, kKVBKindAnalysis) &&
         all(channels, kKVBKindChannel) && all(dataSets, kKVBKindDataSet) &&
         all(taskData, kKVBKindTaskData) && all(expData, kKVBKindExpData);
}

int CKVBase::FlushEx(CProgressCtrl* progress) {
  // A pass visits each stream once, so only a stream that an earlier flush since the
  // last commit handed over can be listed already (a deletion flushes twice).
  std::unordered_set<const CKVBStreamBase*> listed;
  for (const KvbUncommitted& u : m_aUncommitted) listed.insert(u.stream);
  return ForEachStream(m_pStreamVersion, m_pStreamExp, m_aRun, m_aAnalysis, m_aChannel, m_aDataSet,
                       m_aTaskData, m_aExpData,
                       [&](CKVBStreamBase* s, uint32_t code) {
                         const bool pending = HasPending(s);
                         if (pending) {
                           const uint32_t modeBefore = s->GetMode();
                           int opened = 0;
                           if (s->IsModeCreate()) {
                             opened = s->CreateStream();  // replaces the stored table
                             if (opened) s->SetMode(KVB_STREAM_WRITE_APPEND);
                           } else {
                             opened = s->OpenStream() || s->CreateStream();
                           }
                           if (!opened) {
                             SetLastKVBError(code);
                             return false;
                           }
                           // The mode to go back to is the one before the first flush since
                           // the last commit. Listed before it hands anything over, so that a
                           // failure of any kind gives back what it handed over.
                           if (!listed.contains(s)) m_aUncommitted.push_back({s, modeBefore});
                           // Until the commit, the stream keeps what it hands to the file.
                           auto* keep = dynamic_cast<KvbKeep*>(s);
                           const int32_t result = keep ? keep->FlushAndKeep() : s->Flush();
                           if (result < 0) {
                             // A full medium (1101) asks to free space; any other fault of the
                             // file fails the flush and its data waits for the next one.
                             SetLastKVBError(KVBCommitError(result));
                             return false;
                           }
                         } else if (s->IsModeCreate()) {
                           // The table exists in the file even without records.
                           if (!s->OpenStream() && !s->CreateStream()) {
                             SetLastKVBError(code);
                             return false;
                           }
                           if (CStreamFile* file = s->GetStream()) file->Close();
                         }
                         if (progress) progress->StepIt();
                         return true;
                       })
             ? 1
             : 0;
}

CKVBase::FlushOutcome CKVBase::iFlushOnce(ProgressDialog* dialog) {
  CProgressCtrl* bar = dialog->GetProgressCtrl();
  int32_t count = 0;
  if (bar) {
    dialog->SetDatabasePath(m_strName);
    count = (m_pStreamVersion ? 1 : 0) + (m_pStreamExp ? 1 : 0);
    for (size_t n : {m_aDataSet.size(), m_aChannel.size(), m_aRun.size(), m_aAnalysis.size(),
                     m_aExpData.size(), m_aTaskData.size()}) {
      count += static_cast<int32_t>(n);
    }
    bar->SetStep(1);
    bar->SetPos(0);
    bar->SetRange32(0, count + kProgressOpenSteps + 1);
  }
  if (!OpenWEx(bar)) return FlushOutcome::Failed;
  if (bar) bar->SetPos(kProgressOpenSteps);

  if (FlushEx(bar)) {
    if (bar) bar->SetPos(count + kProgressOpenSteps);
    const HRESULT hr = CloseAndCommit();
    if (SUCCEEDED(hr)) {
      if (bar) bar->StepIt();
      return FlushOutcome::Done;
    }
    // The commit failed; what the streams handed over is pending in them again.
    SetLastKVBError(KVBCommitError(hr));
    return hr == STG_E_MEDIUMFULL ? FlushOutcome::DiskFull : FlushOutcome::Failed;
  }
  const bool full = GetLastKVBError() == kKVBErrMediumFull;
  // A flush is whole or not at all: the file stays at the last complete flush, and
  // what the streams handed over before the failure is pending in them again.
  CloseAndCommit(false);
  return full ? FlushOutcome::DiskFull : FlushOutcome::Failed;
}

int CKVBase::Flush(int) try {
  KOVARD_EDGE;
  if (m_bLock) return 0;
  LanguageResourceScope language;
  // Every window of this flush stays until the flush returns (a retry after a full
  // disk shows its own window over the first one).
  std::vector<std::unique_ptr<ProgressDialog>> dialogs;
  auto finish = [&](int result) {
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) (*it)->Close();
    return result;
  };
  for (;;) {
    dialogs.push_back(std::make_unique<ProgressDialog>(m_hProgressDlgOwner, m_nProgressDlgMode));
    const FlushOutcome outcome = iFlushOnce(dialogs.back().get());
    if (outcome == FlushOutcome::Done) return finish(1);
    if (outcome == FlushOutcome::Failed) return finish(0);
    if (AskDiskFull(GetEnvironment().Files(), m_strName)) continue;
    // No: what is still pending is given up.
    ForEachStream(m_pStreamVersion, m_pStreamExp, m_aRun, m_aAnalysis, m_aChannel, m_aDataSet,
                  m_aTaskData, m_aExpData, [](CKVBStreamBase* s, uint32_t) {
                    s->EmptyWriteBufferTemporary();
                    return true;
                  });
    m_bGivenUp = true;
    SetLastKVBError(kKVBErrMediumFull);
    return finish(0);
  }
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::CheckBufSize() try {
  KOVARD_EDGE;
  if (m_aDataSet.empty()) return 0;
  uint64_t total = 0;
  for (const CKVBStreamDataSet* s : m_aDataSet) total += s->GetPendingRealSize();
  return total > kMaxPendingRealTotal ? 1 : 0;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

}  // namespace kovard

// One step of a recording: the window, the reduction modes, the samples of every
// recorded quantity, the buffer check and the end of the recording.
#include <cmath>
#include <limits>

#include "kovard/com_database.h"
#include "kovard/kvb_stream_dataset.h"
#include "kovard/kvbase.h"
#include "module/messages.h"
#include "platform/out_of_memory.h"
#include "recorder/release_policy.h"

namespace kovard {
namespace {

constexpr int32_t kTaskTypeStSi = 1;

// A kernel number as a 32-bit integer, truncated toward zero; beyond the range its
// nearest end, NaN 0.
int32_t ToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The character of a character quantity: the text of a typed source, the value of a
// computed one cut to 8 bits, else a blank.
char CharValueOf(const CNode_nc& node) {
  const uint32_t flags = node.GetKindFlags();
  if (flags & kVarFlagTyped) return node.GetValChar();
  if (flags & kVarFlagMathVar) {
    const CConnect* connect = node.GetConnect();
    const auto* math = connect ? dynamic_cast<const CMathVar*>(connect->GetVariable()) : nullptr;
    if (math) return static_cast<char>(static_cast<unsigned char>(ToInt32(math->GetVal()) & 0xFF));
  }
  return ' ';
}

// Whether a value moved by more than the relative change f of the last stored one
// (last × f with its sign: a negative last value counts every step as a change).
bool MovedBeyond(double last, double value, double f) { return std::fabs(last - value) > last * f; }

}  // namespace

const CCom_Database::StepReadPlan& CCom_Database::StepPlan() {
  if (!m_plan.bBuilt || m_plan.nGeneration != KernovaStructureGeneration() ||
      m_plan.pDataSets != m_aDataSets.data() || m_plan.nDataSets != m_aDataSets.size()) {
    BuildStepPlan();
  }
  return m_plan;
}

void CCom_Database::BuildStepPlan() {
  m_plan.bBuilt = true;
  m_plan.nGeneration = KernovaStructureGeneration();
  m_plan.pDataSets = m_aDataSets.data();
  m_plan.nDataSets = m_aDataSets.size();
  m_plan.aSources.clear();
  const int32_t models = GetConnectedModelCount();
  for (int32_t j = 0; j < models && static_cast<size_t>(j) + 1 < m_aDataSets.size(); ++j) {
    CKVBStreamDataSet* d = m_aDataSets[static_cast<size_t>(j) + 1];
    const CMod* model = d ? GetConnectedModel(j) : nullptr;
    CNode_nc* node = model ? model->GetNode_nc(0) : nullptr;
    if (!node) continue;  // a quantity whose data set could not be added
    m_plan.aSources.push_back({d, node->GetValLocation(), node->GetValImagLocation(), node, j});
  }
  m_plan.pXmin = ReleasePolicy::ParameterNode(*this, "Xmin");
  m_plan.pXmax = ReleasePolicy::ParameterNode(*this, "Xmax");
  m_plan.pReduce = ReleasePolicy::ParameterNode(*this, "Reduce");
  m_plan.pStepNo = ReleasePolicy::ParameterNode(*this, "StepNo");
  m_plan.pStepWidth = ReleasePolicy::ParameterNode(*this, "StepWidth");
}

bool CCom_Database::RecordingStopped() {
  // The samples given up at a full disk cannot be joined to the ones after them: the
  // recording ends with what the file holds.
  if (!m_bStopped && m_pDataBase && m_pDataBase->HasGivenUpPending()) m_bStopped = true;
  return m_bStopped;
}

int CCom_Database::COMCommunicate(double x) try {
  KOVARD_EDGE;
  if (m_bStopped) return 0;
  const int result = iStep(x);
  return RecordingStopped() ? 0 : result;
}
KOVARD_OUT_OF_MEMORY(0)

int CCom_Database::iStep(double x) {
  if (!m_pDataBase) {
    return ShowNumberedMessage(kReportFailure, this, "COMCommunicate", kReportModuleApp,
                               kMsgCannotOpenDataSet);
  }
  // No run was added (nothing connected outside a sweep): nothing to record.
  if (m_aDataSets.empty()) return 1;

  const StepReadPlan& plan = StepPlan();
  const double xmin = ReleasePolicy::ParameterValue(plan.pXmin);
  const double xmax = ReleasePolicy::ParameterValue(plan.pXmax);
  const bool window =
      (xmin != 0.0 || xmax != 0.0) && xmin < xmax && GetAnalysisKind() != kAnalysisSweep;
  if (window) {
    if (x < xmin) return 1;
    if (x > xmax) {
      if (m_pFreeData->m_bFinished) return 1;
      m_pDataBase->Flush(1);
      if (RecordingStopped()) return 0;
    }
  }

  m_pDataBase->SetProgressDialogMode(
      x >= xmax && m_pFreeData->m_nTaskType == kTaskTypeStSi ? kKVBProgressShow : 0);
  if (const CSimExchCtrl* exch = GetSimExchCtrl(); exch && exch->GetProgressOwner()) {
    m_pDataBase->SetProgressDlgOwner(exch->GetProgressOwner());
  }

  // The flush above may have let the kernel ask the user: the plan is taken again.
  switch (ReduceModeOf(ReleasePolicy::ParameterValue(StepPlan().pReduce))) {
    case 1:
      // A mark that is not a whole number steps below zero instead of onto it.
      if (x != 0.0 && x < xmax && m_dStepMark > 0.0) {
        m_dStepMark -= 1.0;
        return 1;
      }
      m_dStepMark = ReleasePolicy::ParameterValue(m_plan.pStepNo) - 1.0;
      break;
    case 2:
      if (x != 0.0 && x < xmax &&
          x - m_dStepMark <= ReleasePolicy::ParameterValue(m_plan.pStepWidth)) {
        return 1;
      }
      m_dStepMark = x;
      break;
    case 3: return m_dRelChange == 0.0 ? iCOMCommunicate(x) : iCOMCommunicate_DynRed(x);
    default: break;
  }
  RecordStep(x, eStore::Every);
  AfterStep(x, xmax);
  return 1;
}

int CCom_Database::iCOMCommunicate(double x) {
  if (m_bStopped) return 0;
  if (!m_pDataBase || m_aDataSets.empty()) return 1;
  const double xmax = ReleasePolicy::ParameterValue(StepPlan().pXmax);
  RecordStep(x, StoresEvery(x, xmax) ? eStore::Every : eStore::Changed);
  AfterStep(x, xmax);
  return RecordingStopped() ? 0 : 1;
}

int CCom_Database::iCOMCommunicate_DynRed(double x) {
  if (m_bStopped) return 0;
  if (!m_pDataBase || m_aDataSets.empty()) return 1;
  const double xmax = ReleasePolicy::ParameterValue(StepPlan().pXmax);
  RecordStep(x, StoresEvery(x, xmax) ? eStore::Every : eStore::ChangedRelative);
  AfterStep(x, xmax);
  return RecordingStopped() ? 0 : 1;
}

bool CCom_Database::StoresEvery(double x, double xmax) const {
  // The first recorded step starts every channel, wherever the independent variable
  // stands (a frequency above zero, a sweep anywhere, a window at Xmin): a reader
  // finds each channel's value from the first step on.
  return m_nStepCount == 0 || x == 0.0 || x >= xmax;
}

void CCom_Database::RecordStep(double x, eStore how) {
  ++m_nStepCount;
  const int32_t step = m_nStepCount;
  if (CKVBStreamDataSet* d0 = m_aDataSets[0]) {
    if (!d0->Store(x, step)) m_bPendingUnbounded = true;
  }

  const StepReadPlan* plan = &StepPlan();
  const StepSource* q = plan->aSources.data();
  const StepSource* end = q + plan->aSources.size();
  while (q != end) {
    // Every step's real sample, the common case, without the dispatch.
    CKVBStreamDataSet* d = q->pDataSet;
    if (how == eStore::Every && d->GetDataType() == kKVBTypeReal) {
      d->Store(CheckDouble(*q->pRe), step);
    } else {
      StoreSample(*q, how, step);
    }
    if (plan->nGeneration != KernovaStructureGeneration()) [[unlikely]] {
      // A store flushed and the kernel's report changed the models: the rest of the
      // step follows them.
      const int32_t done = q->nModel;
      plan = &StepPlan();
      q = plan->aSources.data();
      end = q + plan->aSources.size();
      while (q != end && q->nModel <= done) ++q;
      continue;
    }
    ++q;
  }
}

void CCom_Database::StoreSample(const StepSource& q, eStore how, int32_t step) {
  CKVBStreamDataSet* d = q.pDataSet;
  const bool every = how == eStore::Every;
  switch (d->GetDataType()) {
    case kKVBTypeReal: {
      const double v = *q.pRe;
      const bool store = every ? true
                         : how == eStore::ChangedRelative
                             ? MovedBeyond(d->GetRealVal(), v, m_dRelChange)
                             : v != d->GetRealVal();
      if (store) d->Store(CheckDouble(v), step);
      break;
    }
    case kKVBTypeComplex: {
      const double im = *q.pIm;
      const double re = *q.pRe;
      bool store = every;
      if (how == eStore::Changed) {
        store = re != d->GetRealVal() || im != d->GetImagVal();
      } else if (how == eStore::ChangedRelative) {
        store = MovedBeyond(d->GetRealVal(), re, m_dRelChange) ||
                MovedBeyond(d->GetImagVal(), im, m_dRelChange);
      }
      if (store) d->Store(CheckDouble(re), CheckDouble(im), step);
      break;
    }
    case kKVBTypeArray:
    case kKVBTypeRecord: {
      const auto it = m_mapNodeToAtom.find(q.pNode);
      CQXChannelCom* atom = it == m_mapNodeToAtom.end() ? nullptr : it->second;
      if (!atom) break;  // no description, no sample
      SetData2Chanvia(this, atom);
      d->Set(atom, step);
      if (every) {
        d->Store();
      } else {
        d->Store_Reduce();
      }
      break;
    }
    case kKVBTypeEnum:
    case kKVBTypeInteger: {
      const int value = ToInt32(CheckDouble(*q.pRe));
      if (every || value != d->GetIntegVal()) {
        d->Set(value, step);
        d->Store();
      }
      break;
    }
    case kKVBTypeChar: {
      const char c = CharValueOf(*q.pNode);
      if (every || c != d->GetCharVal()) {
        d->Set(c, step);
        d->Store();
      }
      break;
    }
    default: break;
  }
}

bool CCom_Database::PendingMayExceedLimit() const {
  const CKVBStreamDataSet* d0 = m_aDataSets.empty() ? nullptr : m_aDataSets[0];
  if (m_bPendingUnbounded || !d0 || d0->GetDataType() != kKVBTypeReal) return true;
  // One step more than data set 0 holds: a flush in the middle of a step leaves the
  // quantities after it one sample ahead.
  const uint64_t steps = d0->GetPendingRealCount() + 1;
  const uint64_t perStep = uint64_t{CKVBStreamDataSet::kRealEntrySize} * m_aDataSets.size();
  return steps * perStep > static_cast<uint64_t>(kBufferCheckBytes);
}

void CCom_Database::AfterStep(double x, double xmax) {
  // A flush during the step gave everything up: what the step stored after it is
  // not written either.
  if (RecordingStopped()) return;
  if (m_nStepsToCheck != 0) {
    --m_nStepsToCheck;
  } else if (PendingMayExceedLimit() && m_pDataBase->CheckBufSize()) {
    m_pDataBase->Flush(1);
    m_nStepsToCheck = m_nCheckInterval;
    if (RecordingStopped()) return;
  }
  if (x >= xmax || GetAnalysisKind() == kAnalysisSweep) {
    m_pDataBase->Flush(1);
    m_pFreeData->m_bFinished = 1;
  }
}

}  // namespace kovard

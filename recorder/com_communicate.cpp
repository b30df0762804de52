// One step of a recording: the window, the reduction modes, the samples of every
// recorded quantity, the buffer check and the end of the recording.
#include <cmath>
#include <limits>

#include "kovard/com_database.h"
#include "kovard/kvb_stream_dataset.h"
#include "kovard/kvbase.h"
#include "module/messages.h"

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

int CCom_Database::COMCommunicate(double x) {
  if (!m_pDataBase) {
    return ShowNumberedMessage(kReportFailure, this, "COMCommunicate", kReportModuleApp,
                               kMsgCannotOpenDataSet);
  }
  // No run was added (nothing connected outside a sweep): nothing to record.
  if (m_aDataSets.empty()) return 1;

  const double xmin = GetParameter("Xmin");
  const double xmax = GetParameter("Xmax");
  const bool window =
      (xmin != 0.0 || xmax != 0.0) && xmin < xmax && GetAnalysisKind() != kAnalysisSweep;
  if (window) {
    if (x < xmin) return 1;
    if (x > xmax) {
      if (m_pFreeData->m_bFinished) return 1;
      m_pDataBase->Flush(1);
    }
  }

  m_pDataBase->SetProgressDialogMode(
      x >= xmax && m_pFreeData->m_nTaskType == kTaskTypeStSi ? kKVBProgressShow : 0);
  if (const CSimExchCtrl* exch = GetSimExchCtrl(); exch && exch->GetProgressOwner()) {
    m_pDataBase->SetProgressDlgOwner(exch->GetProgressOwner());
  }

  switch (GetReduceMode()) {
    case 1:
      // A mark that is not a whole number steps below zero instead of onto it.
      if (x != 0.0 && x < xmax && m_dStepMark > 0.0) {
        m_dStepMark -= 1.0;
        return 1;
      }
      m_dStepMark = GetParameter("StepNo") - 1.0;
      break;
    case 2:
      if (x != 0.0 && x < xmax && x - m_dStepMark <= GetParameter("StepWidth")) return 1;
      m_dStepMark = x;
      break;
    case 3:
      return m_dRelChange == 0.0 ? iCOMCommunicate(x) : iCOMCommunicate_DynRed(x);
    default:
      break;
  }
  RecordStep(x, eStore::Every);
  AfterStep(x, xmax);
  return 1;
}

int CCom_Database::iCOMCommunicate(double x) {
  if (!m_pDataBase || m_aDataSets.empty()) return 1;
  const double xmax = GetParameter("Xmax");
  RecordStep(x, x == 0.0 || x >= xmax ? eStore::Every : eStore::Changed);
  AfterStep(x, xmax);
  return 1;
}

int CCom_Database::iCOMCommunicate_DynRed(double x) {
  if (!m_pDataBase || m_aDataSets.empty()) return 1;
  const double xmax = GetParameter("Xmax");
  RecordStep(x, x == 0.0 || x >= xmax ? eStore::Every : eStore::ChangedRelative);
  AfterStep(x, xmax);
  return 1;
}

void CCom_Database::RecordStep(double x, eStore how) {
  ++m_nStepCount;
  const int32_t step = m_nStepCount;
  if (CKVBStreamDataSet* d0 = m_aDataSets[0]) d0->Store(x, step);

  const bool every = how == eStore::Every;
  const double f = m_dRelChange;
  const int32_t models = GetConnectedModelCount();
  for (int32_t j = 0; j < models && static_cast<size_t>(j) + 1 < m_aDataSets.size(); ++j) {
    CKVBStreamDataSet* d = m_aDataSets[static_cast<size_t>(j) + 1];
    const CMod* model = d ? GetConnectedModel(j) : nullptr;
    CNode_nc* node = model ? model->GetNode_nc(0) : nullptr;
    if (!node) continue;  // a quantity whose data set could not be added
    switch (d->GetDataType()) {
      case kKVBTypeReal: {
        const double v = node->GetVal(0, nullptr);
        const bool store = every                            ? true
                           : how == eStore::ChangedRelative ? MovedBeyond(d->GetRealVal(), v, f)
                                                            : v != d->GetRealVal();
        if (store) d->Store(CheckDouble(v), step);
        break;
      }
      case kKVBTypeComplex: {
        const double im = node->GetValImag();
        const double re = node->GetVal(0, nullptr);
        bool store = every;
        if (how == eStore::Changed) {
          store = re != d->GetRealVal() || im != d->GetImagVal();
        } else if (how == eStore::ChangedRelative) {
          store = MovedBeyond(d->GetRealVal(), re, f) || MovedBeyond(d->GetImagVal(), im, f);
        }
        if (store) d->Store(CheckDouble(re), CheckDouble(im), step);
        break;
      }
      case kKVBTypeArray:
      case kKVBTypeRecord: {
        const auto it = m_mapNodeToAtom.find(node);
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
        const int value = ToInt32(CheckDouble(node->GetVal(0, nullptr)));
        if (every || value != d->GetIntegVal()) {
          d->Set(value, step);
          d->Store();
        }
        break;
      }
      case kKVBTypeChar: {
        const char c = CharValueOf(*node);
        if (every || c != d->GetCharVal()) {
          d->Set(c, step);
          d->Store();
        }
        break;
      }
      default:
        break;
    }
  }
}

void CCom_Database::AfterStep(double x, double xmax) {
  if (m_nStepsToCheck != 0) {
    --m_nStepsToCheck;
  } else if (m_pDataBase->CheckBufSize()) {
    m_pDataBase->Flush(1);
    m_nStepsToCheck = m_nCheckInterval;
  }
  if (x >= xmax || GetAnalysisKind() == kAnalysisSweep) {
    m_pDataBase->Flush(1);
    m_pFreeData->m_bFinished = 1;
  }
}

}  // namespace kovard

#include "recorder/channel_atom.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "kovard/kvbase.h"
#include "module/messages.h"

namespace kovard {
namespace {

// The kind of a vector quantity (the other kinds are the kernel's type codes).
constexpr int32_t kKindVector = 7;

constexpr const char* kFunctionCreateAtom = "CreateChannelAtom";
constexpr const char* kFunctionComInit = "COMInit";

// Without a component or its exchange object a time analysis is assumed, which makes plain
// quantities real rather than complex.
int32_t AnalysisKindOf(const CCom* component) {
  const CSimExchCtrl* exch = component ? component->GetSimExchCtrl() : nullptr;
  return exch ? exch->GetAnalysisKind() : kAnalysisTime;
}

// The source variable of the quantity at node: that of its connection for a
// top-level node, the (sub-)node itself deeper down.
CGenModObj* SourceOf(CNode_nc* node, int level) {
  // The result can be null only at the top level, when the node has no connection or the
  // connection no variable. The callers differ there: the data type becomes real, while no atom is
  // built.
  if (level > 0) return node;
  CConnect* connect = node->GetConnect();
  return connect ? connect->GetVariable() : nullptr;
}

bool IsTyped(const CGenModObj& var) { return (var.GetKindFlags() & kVarFlagTyped) != 0; }

int32_t KindOf(const CGenModObj& var, int32_t analysisKind) {
  const bool overFrequency = analysisKind == kAnalysisFrequency;
  if (IsTyped(var)) {
    // Vectors are tested before the type code is read, and -1 means not a vector. Only the plain
    // real type changes with the analysis: over frequency it becomes complex, while an integer
    // stays an integer.
    if (var.IsType_Vector() != -1) return kKindVector;
    const int32_t type = var.GetTypeCode();
    return type == kKernTypeReal && overFrequency ? kKernTypeComplex : type;
  }
  // Untyped and computed (CMathVar) values are reals.
  return overFrequency ? kKernTypeComplex : kKernTypeReal;
}

void ReportInternalError(const CCom* component, const char* text) {
  ShowTextMessage(kReportFailure, component, kFunctionCreateAtom, kReportModuleKernel, text);
}

std::unique_ptr<CQXChannelCom> NewAtom(EQXDataTypes type, const CNode_nc& node) {
  auto atom = std::make_unique<CQXChannelCom>(type);
  atom->SetName(node.GetName());
  atom->SetUnit(node.GetUnitName());
  return atom;
}

// The array atom of a vector node: one child per sub-node, the dimension list and
// the element description.
std::unique_ptr<CQXChannelCom> NewArrayAtom(const CCom* component, CNode_nc* node, int level,
                                            CUIntArray* dims) {
  // At least one member is required, since the element description below is modelled on the last
  // one.
  const int32_t n = node->GetSizeOfSubNodeArray();
  if (n <= 0) {
    ReportInternalError(component, kTextVectorWithoutMembers);
    return nullptr;
  }
  // Deeper vectors could not be described.
  if (level >= CQXChannel::kMaxNesting) {
    ReportInternalError(component, kTextInternalError);
    return nullptr;
  }
  CUIntArray local;
  // The outermost call passes no list, so its local one serves the whole tree; deeper calls get
  // the same list by pointer and each fills the entry of its own level.
  if (!dims) dims = &local;

  auto atom = std::make_unique<CQXChannelCom>(eQXArray);
  atom->m_pKernelObject = node;
  const CQXChannel* last = nullptr;
  for (int32_t i = 0; i < n; ++i) {
    CNode_nc* sub = node->GetSubNode_nc(i);
    std::unique_ptr<CQXChannelCom> child(sub ? CreateChannelAtom(component, sub, level + 1, dims)
                                             : nullptr);
    // A single member that cannot be described gives up the whole array, so an atom never has
    // fewer children than the node has members.
    if (!child) {
      ReportInternalError(component, kTextInternalError);
      return nullptr;
    }
    child->m_pKernelObject = sub;
    int32_t index = 0;
    // The index is asked of the node instead of taken from the loop, because a member's index need
    // not equal its position i.
    if (!node->GetIndBySubNode_nc(sub, index)) {
      ReportInternalError(component, kTextInternalError);
      return nullptr;
    }
    child->SetIndex(index);
    // Noted before release() empties the unique_ptr; the pointer is still needed after the loop,
    // when the child belongs to the array atom.
    last = child.get();
    atom->AddChannel(child.release());
  }

  const auto at = static_cast<size_t>(level);
  // The members have run by now, so deeper levels are already entered. For a 2 x 3 matrix each row
  // grows the list to {0, 3}, then the outer level sets entry 0 and gets {2, 3}.
  if (dims->size() <= at) dims->resize(at + 1, 0);
  (*dims)[at] = static_cast<uint32_t>(n);

  auto element = std::make_unique<CQXChannelCom>();
  const CQXChannel* model = last;
  // If the members are arrays themselves, their element description is taken over, so every level
  // describes the innermost scalar: for a matrix of reals, a real and not a row.
  if (last->GetDataType() == eQXArray && last->GetElementChannel())
    model = last->GetElementChannel();
  element->InitFromChannel(model);
  // The model is a member, so the outermost description is given the name and unit of the whole
  // quantity instead.
  if (level == 0) {
    element->SetName(node->GetName());
    element->SetUnit(node->GetUnitName());
  }
  atom->SetArrayDims(*dims);
  atom->SetElementChannel(element.release());
  return atom;
}

// The value of a kernel number as a 32-bit integer, truncated toward zero; values
// beyond the range give its nearest end, NaN 0.
int32_t TruncateToInt32(double value) {
  // NaN has to go first: it fails both comparisons below and would reach the cast, whose result is
  // undefined for it.
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  // The bound lies one below the smallest integer because truncation goes toward zero:
  // -2147483648.5 still becomes -2147483648 and may be cast.
  if (value <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Gives null if the atom has no kernel object or the object is not a node, as can be the case for
// a character atom, which points at its source variable.
const CConnect* ConnectOf(const CQXChannelCom& atom) {
  const auto* node = dynamic_cast<const CNode_nc*>(atom.m_pKernelObject);
  return node ? node->GetConnect() : nullptr;
}

}  // namespace

CQXChannelCom::CQXChannelCom() = default;

CQXChannelCom::CQXChannelCom(EQXDataTypes type) : CQXChannel(type) {}

CQXChannelCom::~CQXChannelCom() = default;

int32_t GetKVBDataTypeOfVorandelDataType(const CCom* component, CNode_nc* node) {
  if (!node) return -1;
  const CGenModObj* var = SourceOf(node, 0);
  if (!var) return kKVBTypeReal;
  const int32_t analysisKind = AnalysisKindOf(component);
  switch (KindOf(*var, analysisKind)) {
    case kKernTypeInteger: return kKVBTypeInteger;
    case kKernTypeReal: return analysisKind == kAnalysisFrequency ? kKVBTypeComplex : kKVBTypeReal;
    case kKernTypeEnum: return kKVBTypeEnum;
    case kKindVector: return kKVBTypeArray;
    case kKernTypeRecord: return kKVBTypeRecord;
    case kKernTypeRealConst: return kKVBTypeReal;
    case kKernTypeComplex: return kKVBTypeComplex;
    case kKernTypeChar: return kKVBTypeChar;
    default: return kKVBTypeFree;
  }
}

// The caller owns the returned atom. The outermost call uses level 0 and null dims; vectors call
// back in here with level + 1 for each member. Null means there is no atom, either for want of a
// node or source or after a reported error.
CQXChannelCom* CreateChannelAtom(const CCom* component, CNode_nc* node, int level,
                                 CUIntArray* dims) {
  if (!node) return nullptr;
  CGenModObj* var = SourceOf(node, level);
  if (!var) return nullptr;  // a quantity without a source has no atom

  std::unique_ptr<CQXChannelCom> atom;
  const int32_t kind = KindOf(*var, AnalysisKindOf(component));
  switch (kind) {
    case kKernTypeInteger:
    case kKernTypeReal:
    case kKernTypeComplex:
      atom = NewAtom(kind == kKernTypeInteger ? eQXInteger
                     : kind == kKernTypeReal  ? eQXReal
                                              : eQXComplex,
                     *node);
      atom->m_pKernelObject = node;
      break;
    case kKernTypeChar:
    case kKernTypeEnum:
    case kKindVector:
      if (!IsTyped(*var)) {
        ReportInternalError(component, kTextInternalError);
        return nullptr;
      }
      if (kind == kKindVector) {
        atom = NewArrayAtom(component, node, level, dims);
      } else if (kind == kKernTypeChar) {
        atom = NewAtom(eQXChar, *node);
        // Points at the variable and not the node, since SetData2Chanvia takes the character from
        // this object's own text.
        atom->m_pKernelObject = var;
      } else {
        atom = NewAtom(eQXEnum, *node);
        for (const auto& [value, text] : var->GetEnumTable()) {
          auto meaning = std::make_unique<CQXEnumMeaning>();
          meaning->SetValue(value);
          meaning->SetMeaningString(text);
          atom->AddEnumMeaning(meaning.release());
        }
        atom->m_pKernelObject = node;
      }
      break;
    default:
      // Records and unknown kinds are recorded as one real value.
      atom = NewAtom(eQXReal, *node);
      atom->m_pKernelObject = node;
      ShowTextMessage(kReportWarning, component, kFunctionComInit, kReportModuleKernel,
                      kTextUnknownDatatype);
      break;
  }
  return atom.release();
}

QuantityChannel AddQuantityChannel(const CCom* component, CKVBase& database,
                                   CKVBStreamChannel* channels, CNode_nc* node) {
  QuantityChannel q;
  if (!node) return q;
  q.nDataType = GetKVBDataTypeOfVorandelDataType(component, node);
  const std::string& info = node->GetInfo(9);
  if (KVBTypeHasAtom(q.nDataType)) {
    q.bHasAtom = true;
    q.pAtom.reset(CreateChannelAtom(component, node, 0, nullptr));
    if (q.pAtom) {
      q.pDataSet = database.USER_AddChannel(channels, node->GetName(), node->GetUnitName(), info,
                                            q.nDataType, q.pAtom.get());
    }
  } else {
    q.pDataSet =
        database.USER_AddChannel(channels, node->GetName(), node->GetUnitName(), info, q.nDataType);
  }
  return q;
}

int SetData2Chanvia(const CCom* component, CQXChannelCom* atom) {
  if (!atom) return 0;
  switch (atom->GetDataType()) {
    case eQXReal:
    case eQXComplex:
      if (const CConnect* connect = ConnectOf(*atom)) {
        atom->SetRealPartValueAt(0, CheckDouble(connect->GetVal(0, nullptr)));
        if (AnalysisKindOf(component) == kAnalysisFrequency)
          atom->SetImaginaryPartValueAt(0, connect->GetValImag());
      }
      return 1;
    case eQXInteger:
    case eQXEnum:
      if (const CConnect* connect = ConnectOf(*atom)) {
        atom->SetIntegerValueAt(0, TruncateToInt32(connect->GetVal(0, nullptr)));
      }
      return 1;
    case eQXChar: {
      const std::string empty;
      const std::string& text = atom->m_pKernelObject ? atom->m_pKernelObject->GetValText() : empty;
      atom->SetCharValueAt(0, text.empty() ? ' ' : text[0]);
      return 1;
    }
    case eQXArray:
      for (int32_t i = 0; i < atom->GetChannelCount(); ++i) {
        SetData2Chanvia(component, dynamic_cast<CQXChannelCom*>(atom->GetChannelAt(i)));
      }
      return 1;
    default: return 0;
  }
}

}  // namespace kovard

// Channel atoms of the recording component: the channel description of a recorded
// quantity that carries a structure (an array, an enumeration, a record), tied to
// the kernel object whose values it copies at every recorded step; and the choice
// of the database data type of every recorded quantity.
//
// The kind of a quantity comes from its source variable (for a top-level node the
// variable reached through the node's connection, for the sub-nodes of a vector the
// node itself): a typed variable (flags bit 2) gives 7 when it is a vector, else its
// type code, with 2 read as 18 over frequency (analysis kind 2); an untyped one gives
// 2 (18 over frequency). Kinds map to database data types and atom types:
//
//   kind  database type   atom type
//   1     6 "integ"        integer
//   2     1 "real"         real       (2 "cplx" over frequency)
//   4     5 "enum"         enumeration (its table as meanings)
//   7     4 "array"        array       (one child per sub-node)
//   8     8 "record"       real, with the warning "Unknown datatype!"
//   17    1 "real"         real, with the warning
//   18    2 "cplx"         complex
//   19    7 "char"         character
//   other 0 "free"         real, with the warning
#pragma once

#include <cstdint>
#include <memory>

#include "kovard/chanvia.h"
#include "kovard/export.h"
#include "kovard/kernova.h"
#include "kovard/kvb_types.h"

KOVARD_API_BEGIN
namespace kovard {

class CKVBase;
class CKVBStreamChannel;
class CKVBStreamDataSet;

// A channel description that reads its values from the kernel.
class KOVARD_API CQXChannelCom : public CQXChannel {
 public:
  CQXChannelCom();
  explicit CQXChannelCom(EQXDataTypes type);
  ~CQXChannelCom() override;

  // The kernel node whose value the atom reads; for a character quantity the
  // kernel variable (whose text it reads). Not owned.
  CGenModObj* m_pKernelObject = nullptr;
};

// The database data type of the quantity at node, for the analysis kind of
// component's exchange control (kind 0 without one): -1 for a null node, 1 when the
// node has no connection or the connection no variable.
int32_t GetKVBDataTypeOfVorandelDataType(const CCom* component, CNode_nc* node);

// A new atom (owned by the caller) describing the quantity at node, or null. Top-level
// calls pass level 0 and null dims; the recursion for the sub-nodes of a vector
// passes its level and one dimension list, in which each array writes its element
// count at its own level after its children are built. Failures are reported
// through the kernel with component as sender ("Internal Error!", "Internal Error!
// - Vector without members!"; a top-level node without a connection or variable is
// no failure and gives null without a report); a partly built atom is released.
// Kinds without an atom type of their own give a real atom and the warning
// "Unknown datatype!".
CQXChannelCom* CreateChannelAtom(const CCom* component, CNode_nc* node, int level,
                                 CUIntArray* dims);

// Copies the current kernel values of the quantity into atom (element index 0 of
// each leaf; an array's children in turn). 1 when the atom's type is handled (real,
// complex, integer, enumeration, character, array), else 0 (also for a null atom).
int SetData2Chanvia(const CCom* component, CQXChannelCom* atom);

// Whether a quantity of database data type t is added with an atom (array,
// enumeration, record), and whether its atom is looked up by node at every step
// (array, record; an enumeration's values are recorded as integers).
inline bool KVBTypeHasAtom(int32_t t) {
  return t == kKVBTypeArray || t == kKVBTypeEnum || t == kKVBTypeRecord;
}
inline bool KVBTypeMapsNodeToAtom(int32_t t) { return t == kKVBTypeArray || t == kKVBTypeRecord; }

// The channel of one recorded quantity, as the recording component adds it for
// node 0 of each connected model.
struct KOVARD_API QuantityChannel {
  // The data set of its samples (owned by the database); null when the channel
  // could not be added.
  CKVBStreamDataSet* pDataSet = nullptr;
  // GetKVBDataTypeOfVorandelDataType of the node.
  int32_t nDataType = kKVBTypeFree;
  // Arrays, enumerations and records are described by an atom; the component keeps
  // it (and, for arrays and records, finds it by node at every step) even when it
  // could not be built (then null, and so is pDataSet).
  bool bHasAtom = false;
  std::unique_ptr<CQXChannelCom> pAtom;
};

// Adds the channel of the quantity at node to channels: name and unit of the node,
// its GetInfo(9) as info, its database data type, and for arrays, enumerations
// and records the atom as description. A null node gives an empty result.
QuantityChannel AddQuantityChannel(const CCom* component, CKVBase& database,
                                   CKVBStreamChannel* channels, CNode_nc* node);

}  // namespace kovard
KOVARD_API_END

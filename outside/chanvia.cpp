// Channel descriptions: building, copying, values, sample bytes and the serialized
// description.
#include "kovard/chanvia.h"

#include <cstring>
#include <limits>
#include <utility>

#include "platform/storage/format.h"

namespace kovard {
namespace {

using storage::Get32;
using storage::Get64;
using storage::Put32;
using storage::Put64;

// ReadChannelInit accepts no other value, so a change to the node layout needs a new number here;
// otherwise blocks in the old layout would be misread.
constexpr uint8_t kDescriptionVersion = 1;

// The fewest bytes a node, a meaning and a dimension take in a description.
constexpr uint64_t kMinNodeBytes = 4 + 4 + 4 + 4 + 4 + 4 + 1 + 4;
// The value and the length field of a text that may be empty.
constexpr uint64_t kMinMeaningBytes = 4 + 4;
constexpr uint64_t kDimBytes = 4;

// Sample bytes of one value of a leaf type; 0 for types that hold no value.
uint32_t LeafSize(EQXDataTypes type) {
  switch (type) {
    case eQXReal: return 8;
    case eQXComplex: return 16;
    case eQXInteger:
    case eQXEnum: return 4;
    case eQXChar: return 1;
    default: return 0;
  }
}

// An array qualifies too: besides the one channel that describes its element it can hold a list of
// children, which carry its sample values.
bool HasChildren(EQXDataTypes type) { return type == eQXArray || type == eQXRecord; }

// Copies the bit pattern with memcpy, since reading a double through an integer pointer is
// undefined behaviour.
uint64_t DoubleBits(double v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

double BitsDouble(uint64_t bits) {
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Bounds-checked reading of a description block.
class Reader {
 public:
  Reader(const uint8_t* data, uint64_t size) : m_p(data), m_left(size) {}

  uint64_t Left() const { return m_left; }
  uint64_t Used() const { return m_used; }

  // Like the other readers it checks the remaining size before touching m_p, which may be null
  // when the block is empty.
  bool U8(uint8_t& v) {
    if (m_left < 1) return false;
    v = *m_p;
    Skip(1);
    return true;
  }
  bool U32(uint32_t& v) {
    if (m_left < 4) return false;
    v = Get32(m_p);
    Skip(4);
    return true;
  }
  bool I32(int32_t& v) {
    uint32_t u = 0;
    if (!U32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  // The length is compared with what is left after the length field itself. A failure leaves the
  // reader behind that field, so the caller must give up rather than retry.
  bool Text(std::string& s) {
    uint32_t n = 0;
    if (!U32(n) || n > m_left) return false;
    s.assign(reinterpret_cast<const char*>(m_p), n);
    Skip(n);
    return true;
  }
  // A count of items of at least itemBytes each that must still fit in the block.
  bool Count(uint32_t& n, uint64_t itemBytes) { return U32(n) && n <= m_left / itemBytes; }

 private:
  // Does no check of its own: n must already be known to be at most m_left, or the unsigned
  // subtraction would wrap.
  void Skip(uint64_t n) {
    m_p += n;
    m_left -= n;
    m_used += n;
  }

  const uint8_t* m_p;
  uint64_t m_left;
  uint64_t m_used = 0;
};

bool PutU8(CMemFile& f, uint8_t v) { return f.Write(&v, 1); }
bool PutU32(CMemFile& f, uint32_t v) {
  uint8_t b[4];
  Put32(b, v);
  return f.Write(b, 4);
}
// The length field has 32 bits, so a longer text is refused instead of being cut.
bool PutText(CMemFile& f, const std::string& s) {
  if (s.size() > std::numeric_limits<uint32_t>::max()) return false;
  const auto n = static_cast<uint32_t>(s.size());
  return PutU32(f, n) && f.Write(s.data(), n);
}

}  // namespace

// The recursive work on a description tree.
class CQXChannel::Tree {
 public:
  // Writes a node before its descendants: type, index, name, unit, meanings, dimensions, element
  // flag, element, child count, children. Read takes the fields in exactly this order, so both
  // must change together. Sample values are not part of the description.
  static bool Write(const CQXChannel& c, CMemFile& f, int depth) {
    if (!PutU32(f, static_cast<uint32_t>(c.m_eType)) ||
        !PutU32(f, static_cast<uint32_t>(c.m_nIndex)) || !PutText(f, c.m_strName) ||
        !PutText(f, c.m_strUnit))
      return false;
    if (!PutU32(f, static_cast<uint32_t>(c.m_aMeanings.size()))) return false;
    for (const auto& m : c.m_aMeanings)
      if (!PutU32(f, static_cast<uint32_t>(m->GetValue())) || !PutText(f, m->GetMeaningString()))
        return false;
    if (!PutU32(f, static_cast<uint32_t>(c.m_aDims.size()))) return false;
    for (uint32_t d : c.m_aDims)
      if (!PutU32(f, d)) return false;
    const bool nested = c.m_pElement || !c.m_aChildren.empty();
    // The root has depth 0, and a node at depth kMaxNesting may exist but not hold others. Read
    // applies the same limit, so a deeper tree is refused here instead of producing a block that
    // cannot be read back.
    if (nested && depth >= kMaxNesting) return false;
    if (!PutU8(f, c.m_pElement ? 1 : 0)) return false;
    if (c.m_pElement && !Write(*c.m_pElement, f, depth + 1)) return false;
    if (!PutU32(f, static_cast<uint32_t>(c.m_aChildren.size()))) return false;
    for (const auto& child : c.m_aChildren)
      if (!Write(*child, f, depth + 1)) return false;
    return true;
  }

  // Reads one node into c, which is empty.
  static bool Read(CQXChannel& c, Reader& r, int depth) {
    int32_t type = 0;
    // The range is tested on the plain integer, before the cast to the enumeration.
    if (!r.I32(type) || type < eQXUndefined || type > eQXRecord) return false;
    c.m_eType = static_cast<EQXDataTypes>(type);
    // Needs m_eType, set just above. The values start as zeros because the block carries none.
    c.AllocateValues();
    if (!r.I32(c.m_nIndex) || !r.Text(c.m_strName) || !r.Text(c.m_strUnit)) return false;

    uint32_t n = 0;
    // Each meaning takes at least 8 bytes, so with 80 bytes left a count above 10 is refused
    // before the loop starts. Only an enum may have meanings.
    if (!r.Count(n, kMinMeaningBytes) || (n != 0 && c.m_eType != eQXEnum)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      auto m = std::make_unique<CQXEnumMeaning>();
      int32_t value = 0;
      std::string text;
      if (!r.I32(value) || !r.Text(text)) return false;
      m->SetValue(value);
      m->SetMeaningString(std::move(text));
      c.m_aMeanings.push_back(std::move(m));
    }

    // Count has shown that 4 * n bytes are really there before resize allocates for them, so a
    // wrong count cannot ask for more memory than the block justifies.
    if (!r.Count(n, kDimBytes) || (n != 0 && c.m_eType != eQXArray)) return false;
    c.m_aDims.resize(n);
    for (uint32_t& d : c.m_aDims)
      if (!r.U32(d)) return false;

    uint8_t hasElement = 0;
    if (!r.U8(hasElement) || hasElement > 1) return false;
    if (hasElement) {
      if (c.m_eType != eQXArray || depth >= kMaxNesting) return false;
      c.m_pElement = std::make_unique<CQXChannel>();
      if (!Read(*c.m_pElement, r, depth + 1)) return false;
    }

    // A node takes at least 29 bytes: seven 4-byte fields and the element flag. With 100 bytes
    // left, at most 3 children are accepted.
    if (!r.Count(n, kMinNodeBytes)) return false;
    if (n != 0 && (!HasChildren(c.m_eType) || depth >= kMaxNesting)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      // The child is attached before it is read, so after a failure it still belongs to c and is
      // freed with the partly read tree.
      c.m_aChildren.push_back(std::make_unique<CQXChannel>());
      if (!Read(*c.m_aChildren.back(), r, depth + 1)) return false;
    }
    return true;
  }

  // Copies src into dst, which is empty.
  static void Copy(const CQXChannel& src, CQXChannel& dst) {
    dst.m_eType = src.m_eType;
    dst.m_strName = src.m_strName;
    dst.m_strUnit = src.m_strUnit;
    dst.m_nIndex = src.m_nIndex;
    // Must follow the assignment of m_eType, which decides the size of the block. Both channels
    // then have blocks of the same size for the copy below.
    dst.AllocateValues();
    if (dst.m_pValues) std::memcpy(dst.m_pValues, src.m_pValues, LeafSize(src.m_eType));
    for (const auto& m : src.m_aMeanings)
      dst.m_aMeanings.push_back(
          std::make_unique<CQXEnumMeaning>(m->GetValue(), m->GetMeaningString()));
    dst.m_aDims = src.m_aDims;
    if (src.m_pElement) {
      dst.m_pElement = std::make_unique<CQXChannel>();
      Copy(*src.m_pElement, *dst.m_pElement);
    }
    for (const auto& child : src.m_aChildren) {
      dst.m_aChildren.push_back(std::make_unique<CQXChannel>());
      Copy(*child, *dst.m_aChildren.back());
    }
  }

  // Exchanges the contents without copying, m_pValues included, so each value block keeps exactly
  // one owner. A new data member has to be added here as well as in Copy and Clear.
  static void Swap(CQXChannel& a, CQXChannel& b) {
    std::swap(a.m_eType, b.m_eType);
    a.m_strName.swap(b.m_strName);
    a.m_strUnit.swap(b.m_strUnit);
    std::swap(a.m_nIndex, b.m_nIndex);
    a.m_aChildren.swap(b.m_aChildren);
    a.m_pElement.swap(b.m_pElement);
    a.m_aDims.swap(b.m_aDims);
    a.m_aMeanings.swap(b.m_aMeanings);
    std::swap(a.m_pValues, b.m_pValues);
  }

  // Adds the leaf sizes of the node and its children; m_pElement only describes and is not
  // counted. A record of a real and an integer gives 8 + 4 = 12. The sum has 64 bits so that
  // GetDataSize can notice a result too large for its own type.
  static uint64_t DataSize(const CQXChannel& c) {
    uint64_t size = LeafSize(c.m_eType);
    for (const auto& child : c.m_aChildren) size += DataSize(*child);
    return size;
  }

  // Visits nodes in the same order as FindLeaf, so values appear in the file by rising leaf index.
  // The bytes go out as stored, because the setters already put them in their serialized form.
  static bool WriteVals(const CQXChannel& c, CMemFile& f) {
    if (c.m_pValues && !f.Write(c.m_pValues, LeafSize(c.m_eType))) return false;
    for (const auto& child : c.m_aChildren)
      if (!WriteVals(*child, f)) return false;
    return true;
  }
};

CQXChannel::CQXChannel() : m_eType(eQXUndefined) {}

CQXChannel::CQXChannel(EQXDataTypes type) : m_eType(type) { AllocateValues(); }

CQXChannel::~CQXChannel() { Clear(); }

// Value blocks come from new uint8_t[], so they must be released with the array form on the same
// type.
void CQXChannel::DeleteFreeDataPtr(void* data) { delete[] static_cast<uint8_t*>(data); }

// The trailing parentheses set the block to zero. The old pointer is overwritten without being
// freed, so the channel must hold no block when this is called.
void CQXChannel::AllocateValues() {
  if (const uint32_t n = LeafSize(m_eType)) m_pValues = new uint8_t[n]();
}

// Leaves an untyped channel without values, which refuses children, meanings, dimensions and an
// element.
void CQXChannel::Clear() {
  m_aChildren.clear();
  m_pElement.reset();
  m_aMeanings.clear();
  m_aDims.clear();
  m_strName.clear();
  m_strUnit.clear();
  m_nIndex = 0;
  m_eType = eQXUndefined;
  if (m_pValues) DeleteFreeDataPtr(m_pValues);
  m_pValues = nullptr;
}

// Takes ownership even when it refuses: on a return of 0 the child has been deleted and the caller
// must not use it again. The exception is a channel passed to itself, which is left alone because
// deleting it would destroy this object.
int CQXChannel::AddChannel(CQXChannel* child) {
  std::unique_ptr<CQXChannel> owned(child == this ? nullptr : child);
  if (!owned || !HasChildren(m_eType)) return 0;
  m_aChildren.push_back(std::move(owned));
  return 1;
}

// As in AddChannel, a refused meaning is deleted.
int CQXChannel::AddEnumMeaning(CQXEnumMeaning* meaning) {
  std::unique_ptr<CQXEnumMeaning> owned(meaning);
  if (!owned || m_eType != eQXEnum) return 0;
  m_aMeanings.push_back(std::move(owned));
  return 1;
}

int CQXChannel::SetArrayDims(const CUIntArray& dims) {
  if (m_eType != eQXArray) return 0;
  m_aDims = dims;
  return 1;
}

// Null is allowed and removes the present element channel. Passing the channel itself gives 0
// without deleting it; any other element is deleted when this is not an array.
int CQXChannel::SetElementChannel(CQXChannel* element) {
  std::unique_ptr<CQXChannel> owned(element == this ? nullptr : element);
  if (m_eType != eQXArray || (element && !owned)) return 0;
  m_pElement = std::move(owned);
  return 1;
}

int CQXChannel::InitFromChannel(const CQXChannel* source) {
  if (!source) return 0;
  if (source == this) return 1;
  // Copy first: source may be a part of this channel.
  CQXChannel copy;
  Tree::Copy(*source, copy);
  // The former contents move into copy and are destroyed on return, which includes source itself
  // if it was a part of this channel.
  Tree::Swap(*this, copy);
  return 1;
}

// Walks depth first and counts index down at each leaf passed; the reference carries the rest of
// the count across the recursion. For a record holding a real and a nested record of integer and
// char, index 2 drops to 1 at the real and to 0 at the integer, and the char is returned. Element
// channels are not visited.
const CQXChannel* CQXChannel::FindLeaf(int32_t& index) const {
  if (m_pValues) {
    if (index == 0) return this;
    --index;
  }
  for (const auto& child : m_aChildren)
    if (const CQXChannel* leaf = child->FindLeaf(index)) return leaf;
  return nullptr;
}

// Accepts a leaf of either type; callers that want just one pass it twice. The result points into
// the leaf and lasts only as long as its value block.
const uint8_t* CQXChannel::LeafValues(int32_t index, EQXDataTypes a, EQXDataTypes b) const {
  if (index < 0) return nullptr;
  const CQXChannel* leaf = FindLeaf(index);
  if (!leaf || (leaf->m_eType != a && leaf->m_eType != b)) return nullptr;
  return leaf->m_pValues;
}

uint8_t* CQXChannel::LeafValues(int32_t index, EQXDataTypes a, EQXDataTypes b) {
  return const_cast<uint8_t*>(std::as_const(*this).LeafValues(index, a, b));
}

// The real part sits at offset 0 in both types, so one setter serves real and complex leaves.
int CQXChannel::SetRealPartValueAt(int32_t index, double value) {
  uint8_t* p = LeafValues(index, eQXReal, eQXComplex);
  if (!p) return 0;
  Put64(p, DoubleBits(value));
  return 1;
}

// Bytes 8 to 15 exist only in a complex leaf, hence the narrower type test.
int CQXChannel::SetImaginaryPartValueAt(int32_t index, double value) {
  uint8_t* p = LeafValues(index, eQXComplex, eQXComplex);
  if (!p) return 0;
  Put64(p + 8, DoubleBits(value));
  return 1;
}

// An enum leaf stores its number like an integer; the number is not checked against the meanings.
int CQXChannel::SetIntegerValueAt(int32_t index, int32_t value) {
  uint8_t* p = LeafValues(index, eQXInteger, eQXEnum);
  if (!p) return 0;
  Put32(p, static_cast<uint32_t>(value));
  return 1;
}

int CQXChannel::SetCharValueAt(int32_t index, char value) {
  uint8_t* p = LeafValues(index, eQXChar, eQXChar);
  if (!p) return 0;
  p[0] = static_cast<uint8_t>(value);
  return 1;
}

// The getters answer zero for a bad index or a leaf of another type, which a caller cannot tell
// from a stored zero.
double CQXChannel::GetRealPartValueAt(int32_t index) const {
  const uint8_t* p = LeafValues(index, eQXReal, eQXComplex);
  return p ? BitsDouble(Get64(p)) : 0.0;
}

double CQXChannel::GetImaginaryPartValueAt(int32_t index) const {
  const uint8_t* p = LeafValues(index, eQXComplex, eQXComplex);
  return p ? BitsDouble(Get64(p + 8)) : 0.0;
}

int32_t CQXChannel::GetIntegerValueAt(int32_t index) const {
  const uint8_t* p = LeafValues(index, eQXInteger, eQXEnum);
  return p ? static_cast<int32_t>(Get32(p)) : 0;
}

char CQXChannel::GetCharValueAt(int32_t index) const {
  const uint8_t* p = LeafValues(index, eQXChar, eQXChar);
  return p ? static_cast<char>(p[0]) : '\0';
}

// The version byte stands once, before the root node. After a failure the bytes written so far
// stay in the file.
int CQXChannel::WriteChannelInit(CMemFile& file) const {
  return PutU8(file, kDescriptionVersion) && Tree::Write(*this, file, 0) ? 1 : 0;
}

// Reads straight from the file's buffer into a separate channel. A failure clears this channel but
// leaves the file position where it was; success moves it just behind the description, so that
// further data can follow.
int CQXChannel::ReadChannelInit(CMemFile& file) {
  const uint64_t start = file.GetPosition();
  const uint64_t left = file.GetRemaining();
  Reader r(left ? file.GetBuffer() + start : nullptr, left);
  CQXChannel read;
  uint8_t version = 0;
  if (!r.U8(version) || version != kDescriptionVersion || !Tree::Read(read, r, 0)) {
    Clear();
    return 0;
  }
  Tree::Swap(*this, read);
  file.Seek(static_cast<int64_t>(start + r.Used()), CMemFile::begin);
  return 1;
}

// Gives -1 when the total does not fit in the 32-bit result, which WriteChannelVals treats as a
// failure.
int32_t CQXChannel::GetDataSize() const {
  const uint64_t size = Tree::DataSize(*this);
  return size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
             ? -1
             : static_cast<int32_t>(size);
}

// Only a start at 0 is supported: the values are written as a whole or refused.
int CQXChannel::WriteChannelVals(int32_t first, CMemFile& file) const {
  if (first != 0 || GetDataSize() < 0) return 0;
  return Tree::WriteVals(*this, file) ? 1 : 0;
}

CQXChannel* CQXChannel::GetChannelAt(int32_t i) {
  return const_cast<CQXChannel*>(std::as_const(*this).GetChannelAt(i));
}

const CQXChannel* CQXChannel::GetChannelAt(int32_t i) const {
  if (i < 0 || i >= GetChannelCount()) return nullptr;
  return m_aChildren[static_cast<size_t>(i)].get();
}

CQXChannel* CQXChannel::GetChannelAt(const CUIntArray& path) {
  return const_cast<CQXChannel*>(std::as_const(*this).GetChannelAt(path));
}

// Each number picks a child one level further down: {1, 0} is the first child of the second child.
// An empty path gives this channel.
const CQXChannel* CQXChannel::GetChannelAt(const CUIntArray& path) const {
  const CQXChannel* c = this;
  for (uint32_t i : path) {
    if (i >= c->m_aChildren.size()) return nullptr;
    c = c->m_aChildren[i].get();
  }
  return c;
}

int32_t CQXChannel::GetArrayDims(CUIntArray& dims) const {
  dims = m_aDims;
  return static_cast<int32_t>(dims.size());
}

CQXEnumMeaning* CQXChannel::GetEnumMeaningAt(int32_t i) {
  return const_cast<CQXEnumMeaning*>(std::as_const(*this).GetEnumMeaningAt(i));
}

const CQXEnumMeaning* CQXChannel::GetEnumMeaningAt(int32_t i) const {
  if (i < 0 || i >= GetEnumMeaningCount()) return nullptr;
  return m_aMeanings[static_cast<size_t>(i)].get();
}

}  // namespace kovard

// Channel descriptions: the structure of the values a channel records (arrays,
// records, enumerations and the element types inside them), the bytes of one
// sample of those values, and the serialized description stored with a channel.
//
// Sample layout (WriteChannelVals, GetDataSize): the values of all leaf elements
// concatenated depth-first (an array's elements and a record's fields in child
// order), little-endian, without padding: real 8 bytes (IEEE 754 double), complex
// 16 bytes (real part, then imaginary part), integer and enumeration 4 bytes
// (signed 32-bit), character 1 byte. An array's element description is not part of
// a sample: only its children are.
//
// Description layout (WriteChannelInit, ReadChannelInit), little-endian:
//   block   = version:u8 (= 1) node
//   node    = type:i32 index:i32 name:text unit:text
//             meaningCount:u32 meaningCount * (value:i32 text:text)
//             dimCount:u32 dimCount * dim:u32
//             hasElement:u8 (0 or 1) [element:node when 1]
//             childCount:u32 childCount * child:node
//   text    = length:u32 length * byte (8-bit text, no terminator)
// Types are 0 (not yet typed) to 8. Only an enumeration carries meanings; only an
// array carries dimensions and an element description; only arrays and records
// have children. Elements and children nest at most kMaxNesting levels below the
// root. Values are not part of the description: a description read back holds
// zero values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kovard/export.h"
#include "kovard/memfile.h"
#include "kovard/object.h"

KOVARD_API_BEGIN
namespace kovard {

// A list of unsigned 32-bit numbers: array dimensions, index paths.
using CUIntArray = std::vector<uint32_t>;

enum EQXDataTypes : int32_t {
  eQXUndefined = 0,  // constructed without a type
  eQXReal = 1,
  eQXComplex = 2,
  eQXInteger = 3,
  eQXEnum = 4,
  eQXChar = 5,
  eQXFree = 6,  // a value of no known structure; it occupies no sample bytes
  eQXArray = 7,
  eQXRecord = 8,
};

// One meaning of an enumeration: an integer value and its text.
class KOVARD_API CQXEnumMeaning : public CObject {
 public:
  CQXEnumMeaning() = default;
  CQXEnumMeaning(int32_t value, std::string text)
      : m_nValue(value), m_strMeaning(std::move(text)) {}

  void SetValue(int32_t value) { m_nValue = value; }
  int32_t GetValue() const { return m_nValue; }
  void SetMeaningString(std::string text) { m_strMeaning = std::move(text); }
  const std::string& GetMeaningString() const { return m_strMeaning; }

 private:
  int32_t m_nValue = 0;
  std::string m_strMeaning;
};

// A channel description. A parent owns its children, its element description and
// its meanings. Operations that return int give non-zero for success.
class KOVARD_API CQXChannel : public CObject {
 public:
  // Elements and children nest at most this many levels below a description's
  // root, in what WriteChannelInit writes and ReadChannelInit accepts.
  static constexpr int kMaxNesting = 32;

  CQXChannel();
  explicit CQXChannel(EQXDataTypes type);
  ~CQXChannel() override;

  EQXDataTypes GetDataType() const { return m_eType; }
  void SetName(std::string name) { m_strName = std::move(name); }
  const std::string& GetName() const { return m_strName; }
  void SetUnit(std::string unit) { m_strUnit = std::move(unit); }
  const std::string& GetUnit() const { return m_strUnit; }
  // The index of this channel within its parent (set by whoever builds the parent).
  void SetIndex(int32_t index) { m_nIndex = index; }
  int32_t GetIndex() const { return m_nIndex; }

  // Takes ownership of child and appends it (an array's element or a record's
  // field). Only arrays and records take children: otherwise the child is deleted
  // and 0 returned (null and this channel itself are refused without deleting).
  int AddChannel(CQXChannel* child);
  // Takes ownership of meaning and appends it; only an enumeration takes meanings
  // (otherwise the meaning is deleted and 0 returned). Values may repeat.
  int AddEnumMeaning(CQXEnumMeaning* meaning);
  // An array's dimension counts, one per nesting level, outermost first. 0 for a
  // channel that is not an array.
  int SetArrayDims(const CUIntArray& dims);
  // Replaces an array's element description, taking ownership; the element of any
  // other channel is deleted and 0 returned. Null removes the element description.
  int SetElementChannel(CQXChannel* element);
  CQXChannel* GetElementChannel() { return m_pElement.get(); }
  const CQXChannel* GetElementChannel() const { return m_pElement.get(); }

  // Makes this channel a deep copy of source (type, name, unit, index, meanings,
  // dimensions, element description, children and values). source may be a part of
  // this channel. 0 for a null source.
  int InitFromChannel(const CQXChannel* source);

  // Values of the leaf elements. index counts the leaves depth-first (a leaf itself
  // has only index 0). The real part goes to a real or complex leaf, the imaginary
  // part to a complex one, integers to integer and enumeration leaves, characters
  // to character leaves; 0 when the index or the leaf's type does not fit.
  int SetRealPartValueAt(int32_t index, double value);
  int SetImaginaryPartValueAt(int32_t index, double value);
  int SetIntegerValueAt(int32_t index, int32_t value);
  int SetCharValueAt(int32_t index, char value);
  // The matching reads; 0 when the index or type does not fit.
  double GetRealPartValueAt(int32_t index) const;
  double GetImaginaryPartValueAt(int32_t index) const;
  int32_t GetIntegerValueAt(int32_t index) const;
  char GetCharValueAt(int32_t index) const;

  // Appends the description (layout above) at the file's position. 0 when the
  // description nests deeper than kMaxNesting or the file cannot grow; the file
  // may then hold part of a block.
  int WriteChannelInit(CMemFile& file) const;
  // Replaces this description by the one at the file's position. On success the
  // position is just after the block (bytes after it are not looked at). A damaged
  // block gives 0, leaves this channel empty (as after CQXChannel()) and puts the
  // position back where the block began.
  int ReadChannelInit(CMemFile& file);

  // The byte size of one sample (sum over the leaves); -1 when it would not fit in
  // 32 bits.
  int32_t GetDataSize() const;
  // Appends GetDataSize() bytes holding the current values. first must be 0 (the
  // whole sample); 0 for any other value, for a size of -1, or when the file cannot
  // grow.
  int WriteChannelVals(int32_t first, CMemFile& file) const;

  int32_t GetChannelCount() const { return static_cast<int32_t>(m_aChildren.size()); }
  // Child i, or null when i is out of range.
  CQXChannel* GetChannelAt(int32_t i);
  const CQXChannel* GetChannelAt(int32_t i) const;
  // Descends one level per index (a record's field, an array's element); the empty
  // path gives this channel. Null when an index is out of range.
  CQXChannel* GetChannelAt(const CUIntArray& path);
  const CQXChannel* GetChannelAt(const CUIntArray& path) const;
  // Fills dims with the array dimensions (empty for other channels); returns their
  // number.
  int32_t GetArrayDims(CUIntArray& dims) const;
  int32_t GetEnumMeaningCount() const { return static_cast<int32_t>(m_aMeanings.size()); }
  // Meaning i, or null when i is out of range.
  CQXEnumMeaning* GetEnumMeaningAt(int32_t i);
  const CQXEnumMeaning* GetEnumMeaningAt(int32_t i) const;

 protected:
  // Releases a block of leaf values that this channel allocated. Derived classes
  // that keep data of their own beside the values may extend it (and call this).
  virtual void DeleteFreeDataPtr(void* data);

 private:
  class Tree;

  void Clear();
  void AllocateValues();
  uint8_t* LeafValues(int32_t index, EQXDataTypes a, EQXDataTypes b);
  const uint8_t* LeafValues(int32_t index, EQXDataTypes a, EQXDataTypes b) const;
  const CQXChannel* FindLeaf(int32_t& index) const;

  EQXDataTypes m_eType;
  std::string m_strName;
  std::string m_strUnit;
  int32_t m_nIndex = 0;
  std::vector<std::unique_ptr<CQXChannel>> m_aChildren;
  std::unique_ptr<CQXChannel> m_pElement;
  CUIntArray m_aDims;
  std::vector<std::unique_ptr<CQXEnumMeaning>> m_aMeanings;
  // A leaf's value bytes in sample layout (its size of the layout above).
  uint8_t* m_pValues = nullptr;
};

}  // namespace kovard
KOVARD_API_END

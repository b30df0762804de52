// The object archive: values, texts and whole objects stored into or loaded from
// a memory file, as the kernel stores its models and their components.
//
// Byte form, little-endian, no padding:
//   int16/uint16 2 bytes, int32/uint32 4, uint8/int8 1, double 8 (IEEE 754).
//   text    a length prefix (n < 0xFF: one byte n; n < 0xFFFE: 0xFF, u16 n; else
//           0xFF, 0xFFFF, u32 n) and n 8-bit characters without terminator; loading
//           also accepts the wide form (a 0xFF 0xFFFE marker, then the length in 16-bit
//           units and UTF-16LE units), converted to 8-bit text.
//   object  tag:u16, then
//             0x0000           the null object;
//             0xFFFF           an object of a class new to the archive:
//                              schema:u16 nameLength:u16 name (8-bit), data;
//             0x8000 | k       an object of the archive's class k (1 ... 0x7FFE,
//                              numbered in order of first appearance), data;
//             k                the archive's object k again (1 ... 0x7FFE, numbered
//                              in order of appearance; no data);
//             0x7FFF           a large number follows: u32 with bit 31 set for a
//                              class (then data), clear for an object.
//           data is what the class's Serialize stores.
//
// Loading checks every length and index against what the file holds and the
// archive has seen: a damaged or hostile archive ends in CArchiveException, never
// in reading outside the file or allocating more than it holds. After an
// exception the archive is broken and every later call throws again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kovard/export.h"
#include "kovard/memfile.h"
#include "kovard/runtime_class.h"

KOVARD_API_BEGIN
namespace kovard {

class KOVARD_API CArchiveException : public std::runtime_error {
 public:
  enum eCause : int32_t {
    generic = 1,    // the file cannot grow, nesting too deep, a broken archive
    readOnly = 2,   // storing into a loading archive
    writeOnly = 3,  // loading from a storing archive
    endOfFile = 4,  // the data end before the value does
    badIndex = 5,   // an object or class number the archive has not seen, a bad tag
    badClass = 6,   // unknown class name, no factory, or not the class asked for
    badSchema = 7,  // stored schema differs from the class's schema
  };

  CArchiveException(eCause cause, const std::string& what)
      : std::runtime_error(what), m_cause(cause) {}
  eCause GetCause() const { return m_cause; }

 private:
  eCause m_cause;
};

class KOVARD_API CArchive {
 public:
  enum Mode : uint32_t { store = 0, load = 1 };

  // Nested objects (an object's Serialize loading another) go at most this deep.
  static constexpr int kMaxObjectDepth = 256;
  // Longest class name the archive stores or accepts.
  static constexpr uint32_t kMaxClassNameLength = 255;

  // Stores at, or loads from, the file's current position; file must outlive the
  // archive.
  CArchive(CMemFile& file, Mode mode);
  ~CArchive();
  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;

  bool IsLoading() const { return m_eMode == load; }
  bool IsStoring() const { return m_eMode == store; }
  CMemFile& GetFile() { return m_file; }
  // Bytes left to load.
  uint64_t GetRemaining() const { return m_file.GetRemaining(); }

  CArchive& operator<<(int32_t v);
  CArchive& operator<<(uint32_t v);
  CArchive& operator<<(int16_t v);
  CArchive& operator<<(uint16_t v);
  CArchive& operator<<(int8_t v);
  CArchive& operator<<(uint8_t v);
  CArchive& operator<<(double v);
  // Texts longer than 4294967294 bytes throw (generic).
  CArchive& operator<<(std::string_view text);
  CArchive& operator<<(CObject* obj) {
    WriteObject(obj);
    return *this;
  }

  CArchive& operator>>(int32_t& v);
  CArchive& operator>>(uint32_t& v);
  CArchive& operator>>(int16_t& v);
  CArchive& operator>>(uint16_t& v);
  CArchive& operator>>(int8_t& v);
  CArchive& operator>>(uint8_t& v);
  CArchive& operator>>(double& v);
  CArchive& operator>>(std::string& text);
  // A text that names a file, such as a database's file name: as operator>>, but a
  // text stored in the wide form becomes the system's name of the file (UTF-8)
  // instead of 8-bit text of the code page.
  CArchive& ReadFileName(std::string& name);

  // Raw bytes.
  void Write(const void* data, size_t size);
  // Exactly size bytes, or endOfFile (nothing is copied then).
  void Read(void* data, size_t size);

  // Stores obj (null allowed) with its class; an object stored before in this
  // archive is stored as a reference to it. obj's class must be serialisable
  // (badClass otherwise).
  void WriteObject(CObject* obj);
  // Loads an object stored by WriteObject: null, a new object of the stored class
  // (created by name through the registry, owned by the caller), or the object
  // that an earlier reference in this archive loaded (the same pointer again).
  // expected, when given, is the class the object must be of (or derive from). An
  // object whose own Serialize fails is deleted before the exception goes on.
  CObject* ReadObject(const CRuntimeClass* expected);

  // The schema of the object being loaded (that of the innermost ReadObject in
  // progress), or CRuntimeClass::kNoSchema outside ReadObject.
  uint32_t GetObjectSchema() const { return m_nLoadSchema; }

 private:
  CArchive& ReadText(std::string& text, bool fileName);
  void CheckStoring();
  void CheckLoading();
  [[noreturn]] void Fail(CArchiveException::eCause cause, const char* what);
  void WriteTag(uint16_t tag);
  void WriteIndex(uint32_t index, bool isClass);
  const CRuntimeClass* ReadNewClass();

  CMemFile& m_file;
  Mode m_eMode;
  bool m_bBroken = false;
  int m_nDepth = 0;
  uint32_t m_nLoadSchema = CRuntimeClass::kNoSchema;
  // Storing: numbers given to objects and classes.
  std::unordered_map<const CObject*, uint32_t> m_mapStoredObjects;
  std::unordered_map<const CRuntimeClass*, uint32_t> m_mapStoredClasses;
  // Loading: objects and classes by number - 1.
  std::vector<CObject*> m_aLoadedObjects;
  std::vector<const CRuntimeClass*> m_aLoadedClasses;
};

// Loads an object that must be of class T (T declares a run-time class); null for
// the null object.
template <class T>
T* ReadObjectOf(CArchive& ar) {
  CObject* obj = ar.ReadObject(T::GetThisClass());
  return dynamic_cast<T*>(obj);
}

}  // namespace kovard
KOVARD_API_END

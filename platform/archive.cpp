/*
 * Stores and loads integers, doubles, text and graphs of objects as little-endian bytes in a
 * CMemFile. Storing passes through Write and loading through Read, apart from the text length
 * prefix, and the first call to Fail marks the archive broken so that later operations throw as
 * well. Objects start with a 16-bit tag that is null, a new class, a known class or a reference to
 * an earlier object. Classes and objects are numbered from 1 in order of first appearance, and the
 * loader rebuilds the same numbers, so values must be read in exactly the order they were written.
 */
#include "platform/archive.h"

#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "platform/storage/names.h"
#include "platform/text/codepage.h"

namespace kovard {
namespace {

constexpr uint16_t kNullTag = 0x0000;
constexpr uint16_t kNewClassTag = 0xFFFF;
constexpr uint16_t kClassTag = 0x8000;
constexpr uint16_t kBigIndexTag = 0x7FFF;
constexpr uint32_t kBigClassBit = 0x80000000u;
// The limit is one below 0x7FFF because the next number would collide: as an object it equals
// kBigIndexTag, and as a class 0x8000 | 0x7FFF equals kNewClassTag.
constexpr uint32_t kMaxSmallIndex = 0x7FFE;

template <class U>
void PutLE(uint8_t* p, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <class U>
U GetLE(const uint8_t* p) {
  U v = 0;
  // Each byte is widened to U before the shift, so the upper bytes of a 64-bit value are not lost.
  // The bytes 34 12 give 0x34 | 0x1200 = 0x1234.
  for (size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v | static_cast<U>(U{p[i]} << (8 * i)));
  return v;
}

// Counts one level of object nesting for its lifetime; also puts back the schema of
// the object being loaded.
class NestingLevel {
 public:
  // The old schema is copied to m_outer before the body overwrites it, and the destructor restores
  // it even when Serialize throws.
  NestingLevel(int& depth, uint32_t& schema, uint32_t inner)
      : m_depth(depth), m_schema(schema), m_outer(schema) {
    ++m_depth;
    m_schema = inner;
  }
  ~NestingLevel() {
    --m_depth;
    m_schema = m_outer;
  }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;

 private:
  int& m_depth;
  uint32_t& m_schema;
  uint32_t m_outer;
};

}  // namespace

// The 16-bit form stops below 0xFFFE because that value marks wide text. A length of 300 (0x12C)
// gives FF 2C 01, while 0xFFFE already needs seven bytes: FF FF FF FE FF 00 00.
size_t EncodeTextLength(uint64_t length, uint8_t (&prefix)[kMaxTextPrefix]) {
  if (length > kMaxTextLength) return 0;
  if (length < 0xFF) {
    prefix[0] = static_cast<uint8_t>(length);
    return 1;
  }
  prefix[0] = 0xFF;
  if (length < 0xFFFE) {
    PutLE(prefix + 1, static_cast<uint16_t>(length));
    return 3;
  }
  PutLE(prefix + 1, uint16_t{0xFFFF});
  PutLE(prefix + 3, static_cast<uint32_t>(length));
  return 7;
}

namespace {

// The caller must supply 2 * count readable bytes; they need no alignment, since units are put
// together byte by byte.
std::u16string WideUnits(const uint8_t* units, size_t count) {
  std::u16string w(count, u'\0');
  for (size_t i = 0; i < count; ++i) w[i] = GetLE<char16_t>(units + 2 * i);
  return w;
}

}  // namespace

std::string WideTextToAnsi(const uint8_t* units, size_t count) {
  return text::Utf16ToAnsi(WideUnits(units, count));
}

// ---- CArchive ----

CArchive::CArchive(CMemFile& file, Mode mode) : m_file(file), m_eMode(mode) {}

CArchive::~CArchive() = default;

// Never returns. Callers rely on this and use pointers and indexes after a failed check without a
// further test.
void CArchive::Fail(CArchiveException::eCause cause, const char* what) {
  m_bBroken = true;
  throw CArchiveException(cause, what);
}

void CArchive::CheckStoring() {
  if (m_bBroken) Fail(CArchiveException::generic, "archive: broken by an earlier failure");
  if (!IsStoring()) Fail(CArchiveException::readOnly, "archive: storing into a loading archive");
}

void CArchive::CheckLoading() {
  if (m_bBroken) Fail(CArchiveException::generic, "archive: broken by an earlier failure");
  if (!IsLoading()) Fail(CArchiveException::writeOnly, "archive: loading from a storing archive");
}

void CArchive::Write(const void* data, size_t size) {
  CheckStoring();
  // An empty write succeeds even with a null pointer, but only after the mode and the broken flag
  // have been checked.
  if (size == 0) return;
  // The size is compared with the limit while it is still a size_t, before the cast to 32 bits
  // could cut it.
  if (!data || size > CMemFile::kMaxLength || !m_file.Write(data, static_cast<uint32_t>(size))) {
    Fail(CArchiveException::generic, "archive: cannot write to the file");
  }
}

void CArchive::Read(void* data, size_t size) {
  CheckLoading();
  if (size == 0) return;
  // The request is refused as a whole when too few bytes remain, so no partly filled buffer
  // reaches the caller.
  if (!data || size > GetRemaining()) Fail(CArchiveException::endOfFile, "archive: unexpected end");
  m_file.Read(data, static_cast<uint32_t>(size));
}

template <class T>
CArchive& StoreInteger(CArchive& ar, T v) {
  uint8_t b[sizeof(T)];
  // The unsigned cast makes the shifts in PutLE well defined for negative values: int16_t -2
  // becomes 0xFFFE and is stored as FE FF. LoadInteger reverses this.
  PutLE(b, static_cast<std::make_unsigned_t<T>>(v));
  ar.Write(b, sizeof b);
  return ar;
}

template <class T>
CArchive& LoadInteger(CArchive& ar, T& v) {
  uint8_t b[sizeof(T)];
  ar.Read(b, sizeof b);
  v = static_cast<T>(GetLE<std::make_unsigned_t<T>>(b));
  return ar;
}

CArchive& CArchive::operator<<(int32_t v) { return StoreInteger(*this, v); }
CArchive& CArchive::operator<<(uint32_t v) { return StoreInteger(*this, v); }
CArchive& CArchive::operator<<(int16_t v) { return StoreInteger(*this, v); }
CArchive& CArchive::operator<<(uint16_t v) { return StoreInteger(*this, v); }
CArchive& CArchive::operator<<(int8_t v) { return StoreInteger(*this, v); }
CArchive& CArchive::operator<<(uint8_t v) { return StoreInteger(*this, v); }
CArchive& CArchive::operator>>(int32_t& v) { return LoadInteger(*this, v); }
CArchive& CArchive::operator>>(uint32_t& v) { return LoadInteger(*this, v); }
CArchive& CArchive::operator>>(int16_t& v) { return LoadInteger(*this, v); }
CArchive& CArchive::operator>>(uint16_t& v) { return LoadInteger(*this, v); }
CArchive& CArchive::operator>>(int8_t& v) { return LoadInteger(*this, v); }
CArchive& CArchive::operator>>(uint8_t& v) { return LoadInteger(*this, v); }

CArchive& CArchive::operator<<(double v) {
  uint64_t bits = 0;
  static_assert(sizeof bits == sizeof v);
  // The bit pattern travels as a 64-bit integer, so no decimal rounding takes place and the byte
  // order does not depend on the machine.
  std::memcpy(&bits, &v, sizeof v);
  uint8_t b[8];
  PutLE(b, bits);
  Write(b, sizeof b);
  return *this;
}

CArchive& CArchive::operator>>(double& v) {
  uint8_t b[8];
  Read(b, sizeof b);
  const uint64_t bits = GetLE<uint64_t>(b);
  std::memcpy(&v, &bits, sizeof v);
  return *this;
}

CArchive& CArchive::operator<<(std::string_view text) {
  CheckStoring();
  uint8_t prefix[kMaxTextPrefix];
  const size_t n = EncodeTextLength(text.size(), prefix);
  // Zero can only mean too long here, since even an empty text has a one-byte prefix.
  if (n == 0) Fail(CArchiveException::generic, "archive: text too long");
  Write(prefix, n);
  Write(text.data(), text.size());
  return *this;
}

CArchive& CArchive::operator>>(std::string& text) { return ReadText(text, false); }

CArchive& CArchive::ReadFileName(std::string& name) { return ReadText(name, true); }

// fileName matters only for wide text, which becomes UTF-8 for file names and 8-bit ANSI text
// otherwise. Narrow bytes are taken unchanged in both cases. The target is assigned last, so it
// keeps its old value when reading fails.
CArchive& CArchive::ReadText(std::string& text, bool fileName) {
  CheckLoading();
  uint64_t length = 0;
  bool wide = false;
  const bool ok = DecodeTextLength(
      [this](void* to, size_t count) {
        // A short prefix is reported as false instead of thrown, so DecodeTextLength can stop and
        // the error below names the damaged length.
        if (count > GetRemaining()) return false;
        m_file.Read(to, static_cast<uint32_t>(count));
        return true;
      },
      length, wide);
  if (!ok) Fail(CArchiveException::endOfFile, "archive: damaged text length");
  const uint64_t bytes = wide ? 2 * length : length;
  // This check comes before the allocation, so a damaged length cannot request more memory than
  // the file has bytes left. For FF FE FF 03 the text is wide with length 3, and 6 bytes must
  // remain. The doubling is done in 64 bits and cannot overflow.
  if (bytes > GetRemaining()) Fail(CArchiveException::endOfFile, "archive: text beyond the end");
  try {
    if (!wide) {
      std::string out(static_cast<size_t>(length), '\0');
      Read(out.data(), out.size());
      text = std::move(out);
    } else {
      std::vector<uint8_t> raw(static_cast<size_t>(bytes));
      Read(raw.data(), raw.size());
      text = fileName ? storage::Utf16ToUtf8(WideUnits(raw.data(), static_cast<size_t>(length)))
                      : WideTextToAnsi(raw.data(), static_cast<size_t>(length));
    }
  } catch (const std::bad_alloc&) {
    Fail(CArchiveException::generic, "archive: out of memory");
  }
  return *this;
}

// ---- objects ----

void CArchive::WriteTag(uint16_t tag) { *this << tag; }

// Class 3 is written as 0x8003. Object 0x7FFF no longer fits the short form and becomes the tag
// 0x7FFF followed by 0x00007FFF; class 0x7FFF is followed by 0x80007FFF instead.
void CArchive::WriteIndex(uint32_t index, bool isClass) {
  if (index <= kMaxSmallIndex) {
    WriteTag(static_cast<uint16_t>(isClass ? (kClassTag | index) : index));
    return;
  }
  if (index >= kBigClassBit) Fail(CArchiveException::generic, "archive: too many objects");
  WriteTag(kBigIndexTag);
  *this << (isClass ? (index | kBigClassBit) : index);
}

void CArchive::WriteObject(CObject* obj) {
  CheckStoring();
  if (!obj) {
    WriteTag(kNullTag);
    return;
  }
  // Objects are recognised by address, so a stored object must stay alive until storing ends;
  // another object at a reused address would be written as a reference to the first.
  if (auto it = m_mapStoredObjects.find(obj); it != m_mapStoredObjects.end()) {
    WriteIndex(it->second, false);
    return;
  }
  const CRuntimeClass* cls = obj->GetRuntimeClass();
  const std::string_view name = cls->GetName();
  if (!cls->IsSerializable() || name.empty() || name.size() > kMaxClassNameLength) {
    Fail(CArchiveException::badClass, "archive: the object's class is not serialisable");
  }
  if (m_nDepth >= kMaxObjectDepth)
    Fail(CArchiveException::generic, "archive: objects nest too deep");
  if (auto it = m_mapStoredClasses.find(cls); it != m_mapStoredClasses.end()) {
    WriteIndex(it->second, true);
  } else {
    WriteTag(kNewClassTag);
    *this << static_cast<uint16_t>(cls->GetSchema()) << static_cast<uint16_t>(name.size());
    Write(name.data(), name.size());
    m_mapStoredClasses.emplace(cls, static_cast<uint32_t>(m_mapStoredClasses.size() + 1));
  }
  // The number is assigned before Serialize runs, so an object that reaches itself through its
  // members is written as a reference instead of recursing. ReadObject adds to its table at the
  // same point, which keeps both numberings equal.
  m_mapStoredObjects.emplace(obj, static_cast<uint32_t>(m_mapStoredObjects.size() + 1));
  // Storing only needs the depth count, so the current schema is passed back in unchanged.
  NestingLevel level(m_nDepth, m_nLoadSchema, m_nLoadSchema);
  obj->Serialize(*this);
}

const CRuntimeClass* CArchive::ReadNewClass() {
  uint16_t schema = 0;
  uint16_t length = 0;
  *this >> schema >> length;
  // The length must be checked before the read, because name has room for just kMaxClassNameLength
  // bytes.
  if (length == 0 || length > kMaxClassNameLength)
    Fail(CArchiveException::badClass, "archive: bad class name");
  char name[kMaxClassNameLength];
  Read(name, length);
  const CRuntimeClass* cls = CRuntimeClass::FromName(std::string_view(name, length));
  if (!cls) Fail(CArchiveException::badClass, "archive: unknown class");
  // The stored schema must equal the present one, so changing a class's schema makes its earlier
  // data unloadable.
  if (cls->GetSchema() != schema) Fail(CArchiveException::badSchema, "archive: schema mismatch");
  m_aLoadedClasses.push_back(cls);
  return cls;
}

// A first occurrence returns a new object that the caller owns; a reference returns the same
// pointer again, so it must not be deleted twice. Null is a valid result and is not checked
// against expected.
CObject* CArchive::ReadObject(const CRuntimeClass* expected) {
  CheckLoading();
  uint16_t tag = 0;
  *this >> tag;
  if (tag == kNullTag) return nullptr;

  uint32_t objectIndex = 0;  // a reference when non-zero
  const CRuntimeClass* cls = nullptr;
  uint32_t classIndex = 0;
  // The two special tags are tested first: 0xFFFF also has the class bit set, and 0x7FFF would
  // otherwise pass for an object number.
  if (tag == kNewClassTag) {
    cls = ReadNewClass();
  } else if (tag == kBigIndexTag) {
    uint32_t big = 0;
    *this >> big;
    if (big & kBigClassBit) {
      classIndex = big & ~kBigClassBit;
    } else {
      objectIndex = big;
    }
    if (classIndex == 0 && objectIndex == 0) Fail(CArchiveException::badIndex, "archive: bad tag");
  } else if (tag & kClassTag) {
    classIndex = tag & ~uint32_t{kClassTag};
    if (classIndex == 0) Fail(CArchiveException::badIndex, "archive: bad tag");
  } else {
    objectIndex = tag;
  }
  if (classIndex != 0) {
    if (classIndex > m_aLoadedClasses.size())
      Fail(CArchiveException::badIndex, "archive: unknown class number");
    cls = m_aLoadedClasses[classIndex - 1];
  }
  if (objectIndex != 0) {
    if (objectIndex > m_aLoadedObjects.size())
      Fail(CArchiveException::badIndex, "archive: unknown object number");
    CObject* obj = m_aLoadedObjects[objectIndex - 1];
    if (expected && !obj->IsKindOf(expected))
      Fail(CArchiveException::badClass, "archive: object of another class");
    return obj;
  }

  // The class is checked before creation, so an object of an unwanted class is never constructed.
  if (expected && !cls->IsDerivedFrom(expected))
    Fail(CArchiveException::badClass, "archive: object of another class");
  if (m_nDepth >= kMaxObjectDepth)
    Fail(CArchiveException::generic, "archive: objects nest too deep");
  std::unique_ptr<CObject> obj(cls->CreateObject());
  if (!obj) Fail(CArchiveException::badClass, "archive: cannot create the object");
  // The table holds a plain pointer while obj still owns the object; ownership passes to the
  // caller only after Serialize succeeds.
  m_aLoadedObjects.push_back(obj.get());

  try {
    NestingLevel level(m_nDepth, m_nLoadSchema, cls->GetSchema());
    obj->Serialize(*this);
  } catch (...) {
    // The object goes; no later reference may reach it.
    m_bBroken = true;
    m_aLoadedObjects.clear();
    throw;
  }
  return obj.release();
}

}  // namespace kovard

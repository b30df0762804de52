// The common base of the library's framework-style objects.
#pragma once

#include <iosfwd>
#include "kovard/export.h"

KOVARD_API_BEGIN
namespace kovard {

class CArchive;
struct CRuntimeClass;

// An object that is deleted through a pointer to its base. Objects of this kind
// are owned by exactly one holder and are not copied.
//
// Every object knows its run-time class (kovard/runtime_class.h): a class that
// declares one of its own (KOVARD_DECLARE_DYNAMIC / KOVARD_DECLARE_SERIAL) answers
// with it, any other with that of its nearest such base. A serialisable class
// stores and loads its data in Serialize; CArchive::WriteObject and ReadObject
// store it together with its class name and schema.
class KOVARD_API CObject {
 public:
  static const CRuntimeClass* GetThisClass();
  virtual const CRuntimeClass* GetRuntimeClass() const;
  virtual ~CObject() = default;
  // Stores into or loads from ar (ar.IsStoring()); the base has no data.
  virtual void Serialize(CArchive& ar);
  // Diagnostics: checks the object's invariants (the base has none) and writes a
  // one-line description (the class name) to out.
  virtual void AssertValid() const;
  virtual void Dump(std::ostream& out) const;

  // True when the object's run-time class is cls or derives from it.
  bool IsKindOf(const CRuntimeClass* cls) const;

  CObject(const CObject&) = delete;
  CObject& operator=(const CObject&) = delete;

 protected:
  CObject() = default;
};

}  // namespace kovard
KOVARD_API_END

// The common base of the library's framework-style objects.
#pragma once

namespace kovard {

// An object that is deleted through a pointer to its base. Objects of this kind
// are owned by exactly one holder and are not copied.
class CObject {
 public:
  virtual ~CObject() = default;
  CObject(const CObject&) = delete;
  CObject& operator=(const CObject&) = delete;

 protected:
  CObject() = default;
};

}  // namespace kovard

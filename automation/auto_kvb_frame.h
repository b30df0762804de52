// The frame every dispatch method of CAutoKVBAccess runs in.
#pragma once

#include <exception>

#include "kovard/auto_kvb_access.h"
#include "module/resources.h"
#include "outside/resource_module.h"

namespace kovard {

// Makes the library's own resources current for the life of the scope (what a call
// from a client into the library starts with).
class CAutoModuleStateScope {
 public:
  CAutoModuleStateScope() : m_pPrevious(SetCurrentResourceModule(&OwnResourceModule())) {}
  ~CAutoModuleStateScope() { SetCurrentResourceModule(m_pPrevious); }
  CAutoModuleStateScope(const CAutoModuleStateScope&) = delete;
  CAutoModuleStateScope& operator=(const CAutoModuleStateScope&) = delete;

 private:
  const CResourceModule* m_pPrevious;
};

// The body reports its own outcome in the error text; whatever it throws ends the
// call with the failure value and the text fatalText.
template <class R, class F>
R CAutoKVBAccess::Frame(R failure, uint32_t fatalText, F&& body) {
  CAutoModuleStateScope state;
  try {
    return body();
  } catch (...) {
    try {
      SetError(fatalText);
    } catch (...) {
      m_strLastError.clear();
    }
    return failure;
  }
}

}  // namespace kovard

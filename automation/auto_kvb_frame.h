// The frame every dispatch method of CAutoKVBAccess runs in.
#pragma once

#include <exception>

#include "kovard/auto_kvb_access.h"
#include "module/resources.h"
#include "outside/resource_module.h"

namespace kovard {


// The body reports its own outcome in the error text; whatever it throws ends the
// call with the failure value and the text fatalText.
template <class R, class F>
R CAutoKVBAccess::Frame(R failure, uint32_t fatalText, F&& body) {
  CModuleStateScope state;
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

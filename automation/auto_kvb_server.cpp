// The class factory of CAutoKVBAccess, the in-process server entry points and the
// creation of an object by ProgID.
#include <dlfcn.h>

#include "automation/auto_kvb_frame.h"
#include "kovard/auto_kvb_access.h"
#include "module/resources.h"
#include "platform/automation/registration.h"

namespace kovard {

namespace {

COleObjectFactory g_factoryAutoKVBAccess(CLSID_AutoKVBAccess, CAutoKVBAccess::kRuntimeClassName,
                                         false, kAutoKVBAccessProgID,
                                         []() -> IUnknown* { return new CAutoKVBAccess(); });

// Starts the module once: the application object and its class factories.
void StartModule() {
  static const bool started = [] {
    KovardApp();
    COleObjectFactory::RegisterAll();
    return true;
  }();
  (void)started;
}

using DllGetClassObjectFn = HRESULT (*)(const CLSID&, const IID&, void**);

// Asks the factory of clsid in the library at path for a new object.
HRESULT CreateFromLibrary(const std::string& path, const CLSID& clsid, IDispatch** out) {
  // The library stays loaded: objects it made may live as long as the process.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return REGDB_E_CLASSNOTREG;
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(library, "DllGetClassObject"));
  if (!getClassObject) return REGDB_E_CLASSNOTREG;
  void* factory = nullptr;
  HRESULT hr = getClassObject(clsid, IID_IClassFactory, &factory);
  if (FAILED(hr)) return hr;
  auto* classFactory = static_cast<IClassFactory*>(factory);
  void* object = nullptr;
  hr = classFactory->CreateInstance(nullptr, IID_IDispatch, &object);
  classFactory->Release();
  if (FAILED(hr)) return hr;
  *out = static_cast<IDispatch*>(object);
  return S_OK;
}

}  // namespace

HRESULT CreateObjectByProgID(const std::string& progId, IDispatch** out) try {
  if (!out) return E_POINTER;
  *out = nullptr;
  ServerEntry entry;
  if (SUCCEEDED(FindServerEntry(progId, &entry)))
    return CreateFromLibrary(entry.libraryPath, entry.clsid, out);
  // Nothing registered: a class of this library itself.
  StartModule();
  for (COleObjectFactory* factory : COleObjectFactory::Factories()) {
    if (factory->GetProgID() != progId || !factory->IsRegistered()) continue;
    void* object = nullptr;
    const HRESULT hr = factory->CreateInstance(nullptr, IID_IDispatch, &object);
    if (FAILED(hr)) return hr;
    *out = static_cast<IDispatch*>(object);
    return S_OK;
  }
  return REGDB_E_CLASSNOTREG;
} catch (...) {
  return E_OUTOFMEMORY;
}

}  // namespace kovard

using kovard::HRESULT;

extern "C" HRESULT DllGetClassObject(const kovard::CLSID& clsid, const kovard::IID& iid,
                                     void** out) {
  kovard::ModuleStateScope state;
  try {
    kovard::StartModule();
    return kovard::DllGetClassObject(clsid, iid, out);
  } catch (...) {
    return kovard::E_OUTOFMEMORY;
  }
}

extern "C" HRESULT DllCanUnloadNow() {
  kovard::ModuleStateScope state;
  return kovard::DllCanUnloadNow();
}

extern "C" HRESULT DllRegisterServer() {
  kovard::ModuleStateScope state;
  try {
    kovard::StartModule();
    kovard::UpdateFactoryRegistration(true, kovard::ModulePath());
  } catch (...) {
  }
  return kovard::S_OK;
}

#ifndef KOVARD_EARLIER_RELEASE
extern "C" HRESULT DllUnregisterServer() {
  kovard::ModuleStateScope state;
  try {
    kovard::StartModule();
    const HRESULT hr = kovard::UpdateFactoryRegistration(false, kovard::ModulePath());
    return kovard::SUCCEEDED(hr) ? kovard::S_OK : kovard::SELFREG_E_CLASS;
  } catch (...) {
    return kovard::SELFREG_E_CLASS;
  }
}
#endif

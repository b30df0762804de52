/*
 * Keeps a process-wide list of class factories and serves class requests from it. A factory enters
 * the list when constructed and leaves it when destroyed, but Find returns it only between
 * Register and Revoke. DllGetClassObject finds the factory, and CreateInstance on it then builds
 * the objects. References to factories and server locks are counted for the module as a whole, and
 * DllCanUnloadNow reads those counts together with the number of live objects.
 */
#include <algorithm>
#include <mutex>
#include <new>

#include "kovard/dispatch.h"
#include "platform/automation/module_counts.h"

namespace kovard {
namespace {

struct FactoryList {
  std::mutex mutex;
  std::vector<COleObjectFactory*> factories;
};

FactoryList& List() {
  // Built on first use, so factories that are global objects can enter the list whatever the
  // initialisation order. It is finished before the first factory's constructor ends, and so
  // outlives a static factory at exit.
  static FactoryList list;
  return list;
}

// Decrements count unless it is already 0 (an unbalanced call from a client).
void DecrementFloor(std::atomic<uint32_t>& count) {
  uint32_t v = count.load();
  // A failed exchange reloads v, so the zero test is repeated on the current value.
  while (v != 0 && !count.compare_exchange_weak(v, v - 1)) {
  }
}

}  // namespace

COleObjectFactory::COleObjectFactory(const CLSID& clsid, std::string runtimeClassName,
                                     bool multipleInstance, std::string progId,
                                     std::function<IUnknown*()> create)
    : clsid_(clsid),
      runtimeClass_(std::move(runtimeClassName)),
      multipleInstance_(multipleInstance),
      progId_(std::move(progId)),
      create_(std::move(create)) {
  FactoryList& list = List();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.factories.push_back(this);
}

COleObjectFactory::~COleObjectFactory() {
  FactoryList& list = List();
  std::lock_guard<std::mutex> lock(list.mutex);
  std::erase(list.factories, this);
}

HRESULT COleObjectFactory::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IClassFactory) {
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// The count is shared by the factories, so the result is not the number of references to this one.
// The added 1 stands for the factory's own reference, and Release does not delete the factory.
uint32_t COleObjectFactory::AddRef() { return ++ModuleCounts::FactoryRefs() + 1; }

uint32_t COleObjectFactory::Release() {
  DecrementFloor(ModuleCounts::FactoryRefs());
  return ModuleCounts::FactoryRefs().load() + 1;  // the factory's own reference stays
}

HRESULT COleObjectFactory::CreateInstance(IUnknown* outer, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  IUnknown* object = nullptr;
  try {
    object = create_ ? create_() : nullptr;
  } catch (...) {
    // Exceptions must not cross the interface boundary, so whatever the creator throws becomes a
    // result code.
    return E_OUTOFMEMORY;
  }
  if (object == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = object->QueryInterface(iid, out);
  object->Release();  // the creator's reference; *out holds its own on success
  return hr;
}

HRESULT COleObjectFactory::LockServer(bool lock) {
  if (lock) {
    ++ModuleCounts::Locks();
  } else {
    DecrementFloor(ModuleCounts::Locks());
  }
  return S_OK;
}

bool COleObjectFactory::Register() {
  FactoryList& list = List();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (const COleObjectFactory* f : list.factories) {
    // Two registered factories may not share a CLSID; registering the same one again succeeds.
    if (f != this && f->registered_ && f->clsid_ == clsid_) return false;
  }
  registered_ = true;
  return true;
}

void COleObjectFactory::Revoke() { registered_ = false; }

bool COleObjectFactory::RegisterAll() {
  bool all = true;
  // Register comes before && so that a failure does not keep the remaining factories from being
  // tried. The loop runs over a copy because Register takes the list mutex, which is not
  // recursive.
  for (COleObjectFactory* f : Factories()) all = f->Register() && all;
  return all;
}

void COleObjectFactory::RevokeAll() {
  for (COleObjectFactory* f : Factories()) f->Revoke();
}

COleObjectFactory* COleObjectFactory::Find(const CLSID& clsid) {
  FactoryList& list = List();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (COleObjectFactory* f : list.factories) {
    if (f->registered_ && f->clsid_ == clsid) return f;
  }
  return nullptr;
}

std::vector<COleObjectFactory*> COleObjectFactory::Factories() {
  FactoryList& list = List();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.factories;
}

HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  COleObjectFactory* factory = COleObjectFactory::Find(clsid);
  if (factory == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  // Adds a factory reference on success, which keeps DllCanUnloadNow at S_FALSE until the client
  // releases it.
  return factory->QueryInterface(iid, out);
}

HRESULT DllCanUnloadNow() {
  const bool idle = ModuleCounts::Objects().load() == 0 && ModuleCounts::Locks().load() == 0 &&
                    ModuleCounts::FactoryRefs().load() == 0;
  return idle ? S_OK : S_FALSE;
}

}  // namespace kovard

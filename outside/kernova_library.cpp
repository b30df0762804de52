/*
 * Loads a component library at run time and creates components from it. Load looks up the two
 * entry points by name and succeeds only with both, so the other methods can call them without a
 * test.
 */
#include <dlfcn.h>

#include <cstring>

#include "kovard/kernova.h"

namespace kovard {
namespace {

// Whether cls is the class "CCom" or derives from it. Classes are compared by name:
// the library may carry a kernel interface of its own.
bool IsComponentClass(const CRuntimeClass* cls) {
  for (; cls; cls = cls->GetBaseClass()) {
    if (std::strcmp(cls->GetName(), "CCom") == 0) return true;
  }
  return false;
}

}  // namespace

ComLibrary::ComLibrary(void* handle, GetRuntimeClassFn cls, ExtSerializeFn serialize)
    : m_hLibrary(handle), m_pfnGetRuntimeClass(cls), m_pfnExtSerialize(serialize) {}

// Components made by this library must be gone by now, since their code is unmapped with it.
ComLibrary::~ComLibrary() { dlclose(m_hLibrary); }

std::unique_ptr<ComLibrary> ComLibrary::Load(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return nullptr;
  };
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols from serving others loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return fail(why ? why : "cannot be loaded");
  }
  void* cls = dlsym(handle, "GetRuntimeClass");
  void* serialize = dlsym(handle, "Ext_Serialize");
  if (!cls || !serialize) {
    dlclose(handle);
    return fail("no GetRuntimeClass or Ext_Serialize");
  }
  // dlsym hands out functions as object pointers.
  return std::unique_ptr<ComLibrary>(new ComLibrary(handle,
                                                    reinterpret_cast<GetRuntimeClassFn>(cls),
                                                    reinterpret_cast<ExtSerializeFn>(serialize)));
}

const CRuntimeClass* ComLibrary::GetComponentClass() const { return m_pfnGetRuntimeClass(); }

std::unique_ptr<CCom> ComLibrary::CreateComponent() const {
  const CRuntimeClass* cls = GetComponentClass();
  // A null class also ends here, before the cast that relies on CCom.
  if (!IsComponentClass(cls)) return nullptr;
  return std::unique_ptr<CCom>(static_cast<CCom*>(cls->CreateObject()));
}

int ComLibrary::Serialize(CArchive& ar, CCom** component) const {
  return m_pfnExtSerialize(ar, component);
}

}  // namespace kovard

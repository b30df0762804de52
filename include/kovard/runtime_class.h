// Run-time classes: a class's name, the schema of its stored form, how to create
// an object of it and its base class. Classes that an archive may recreate by name
// register themselves in the process-wide registry while their run-time class
// object lives (a namespace-scope object made by KOVARD_IMPLEMENT_SERIAL, so that
// loading a library registers its classes and unloading it removes them).
#pragma once

#include <cstdint>
#include <string_view>

#include "kovard/export.h"
#include "kovard/object.h"

KOVARD_API_BEGIN
namespace kovard {

struct KOVARD_API CRuntimeClass {
  using Factory = CObject* (*)();

  // The schema of a class that is not stored by archives.
  static constexpr uint32_t kNoSchema = 0xFFFF;

  // name must outlive the class object (a literal). A class with a factory and a
  // schema below kNoSchema is serialisable and is entered in the registry; when a
  // class of the same name is registered already, the earlier one stays the one
  // found by name.
  CRuntimeClass(const char* name, uint32_t schema, Factory factory, const CRuntimeClass* base);
  ~CRuntimeClass();
  CRuntimeClass(const CRuntimeClass&) = delete;
  CRuntimeClass& operator=(const CRuntimeClass&) = delete;

  const char* GetName() const { return m_pszName; }
  uint32_t GetSchema() const { return m_nSchema; }
  const CRuntimeClass* GetBaseClass() const { return m_pBase; }
  bool IsSerializable() const { return m_pfnCreate != nullptr && m_nSchema < kNoSchema; }
  // A new object of the class (owned by the caller), or null for a class without a
  // factory or when the factory fails.
  CObject* CreateObject() const;
  // True when this class is base or derives from it.
  bool IsDerivedFrom(const CRuntimeClass* base) const;

  // The registered serialisable class of that name, or null.
  static const CRuntimeClass* FromName(std::string_view name);

 private:
  const char* m_pszName;
  uint32_t m_nSchema;
  Factory m_pfnCreate;
  const CRuntimeClass* m_pBase;
};

}  // namespace kovard

// In the class body: the class's own run-time class (not creatable by name).
#define KOVARD_DECLARE_DYNAMIC(class_name)              \
 public:                                                \
  static const ::kovard::CRuntimeClass* GetThisClass(); \
  const ::kovard::CRuntimeClass* GetRuntimeClass() const override;

// In the class body: a run-time class with a factory, so that archives recreate
// objects of the class by name. The class needs a default constructor.
#define KOVARD_DECLARE_SERIAL(class_name) \
  KOVARD_DECLARE_DYNAMIC(class_name)      \
  static ::kovard::CObject* CreateObject();

// In one source file, in the namespace of the class.
#define KOVARD_IMPLEMENT_RUNTIME_CLASS_(class_name, base_name, schema, factory)           \
  namespace {                                                                             \
  const ::kovard::CRuntimeClass g_runtimeClass_##class_name(#class_name, schema, factory, \
                                                            base_name::GetThisClass());   \
  }                                                                                       \
  const ::kovard::CRuntimeClass* class_name::GetThisClass() {                             \
    return &g_runtimeClass_##class_name;                                                  \
  }                                                                                       \
  const ::kovard::CRuntimeClass* class_name::GetRuntimeClass() const {                    \
    return &g_runtimeClass_##class_name;                                                  \
  }

#define KOVARD_IMPLEMENT_DYNAMIC(class_name, base_name)                                      \
  KOVARD_IMPLEMENT_RUNTIME_CLASS_(class_name, base_name, ::kovard::CRuntimeClass::kNoSchema, \
                                  nullptr)

#define KOVARD_IMPLEMENT_SERIAL(class_name, base_name, schema)             \
  ::kovard::CObject* class_name::CreateObject() { return new class_name; } \
  KOVARD_IMPLEMENT_RUNTIME_CLASS_(class_name, base_name, schema, &class_name::CreateObject)
KOVARD_API_END

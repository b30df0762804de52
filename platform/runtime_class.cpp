/*
 * Keeps a process-wide list of serializable runtime classes for lookup by name, and supplies the
 * default CObject behaviour. Descriptors enter the list in their constructor and leave it in their
 * destructor, with one mutex guarding changes and lookups. Type tests need neither list nor lock:
 * they follow the base pointers.
 */
#include "kovard/runtime_class.h"

#include <algorithm>
#include <mutex>
#include <ostream>
#include <vector>

namespace kovard {
namespace {

struct Registry {
  std::mutex mutex;
  // Not owned: these are the addresses of the descriptors themselves, which is why the destructor
  // must remove its own.
  std::vector<const CRuntimeClass*> classes;  // in order of registration
};

// Made by the first class that registers, so it outlives every registered class.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

const CRuntimeClass g_classCObject("CObject", CRuntimeClass::kNoSchema, nullptr, nullptr);

}  // namespace

CRuntimeClass::CRuntimeClass(const char* name, uint32_t schema, Factory factory,
                             const CRuntimeClass* base)
    : m_pszName(name ? name : ""), m_nSchema(schema), m_pfnCreate(factory), m_pBase(base) {
  if (!IsSerializable()) return;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.classes.push_back(this);
}

CRuntimeClass::~CRuntimeClass() {
  if (!IsSerializable()) return;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.classes.erase(std::remove(r.classes.begin(), r.classes.end(), this), r.classes.end());
}

CObject* CRuntimeClass::CreateObject() const {
  if (!m_pfnCreate) return nullptr;
  // Only running out of memory becomes null, the same result as having no factory; other
  // exceptions reach the caller.
  try {
    return m_pfnCreate();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
  if (!base) return false;
  // The chain is short and ends at CObject; the bound guards a careless cycle.
  int steps = 0;
  // Starts at this, so a class counts as derived from itself. Classes are compared by address, not
  // by name.
  for (const CRuntimeClass* c = this; c && steps < 1000; c = c->m_pBase, ++steps) {
    if (c == base) return true;
  }
  return false;
}

const CRuntimeClass* CRuntimeClass::FromName(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // When two classes share a name, the one registered first is found.
  for (const CRuntimeClass* c : r.classes) {
    if (name == c->GetName()) return c;
  }
  return nullptr;
}

// ---- CObject ----

const CRuntimeClass* CObject::GetThisClass() { return &g_classCObject; }

const CRuntimeClass* CObject::GetRuntimeClass() const { return &g_classCObject; }

void CObject::Serialize(CArchive&) {}

void CObject::AssertValid() const {}

void CObject::Dump(std::ostream& out) const { out << GetRuntimeClass()->GetName() << '\n'; }

bool CObject::IsKindOf(const CRuntimeClass* cls) const {
  return GetRuntimeClass()->IsDerivedFrom(cls);
}

}  // namespace kovard

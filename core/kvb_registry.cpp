// The stream registry (one object per table) and the table names.
#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <type_traits>

#include "core/kvb_kept_stream.h"
#include "core/kvb_storage.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "platform/storage/names.h"
#include "platform/text/codepage.h"

namespace kovard {

bool IsKVBTableName(const char* name) {
  if (!name || !*name) return false;
  const std::u16string wide = text::AnsiToUtf16(name);
  std::u16string checked;
  return SUCCEEDED(storage::CheckElementName(wide.c_str(), &checked));
}

// Upper-cases unit by unit, so the key keeps the length of the converted name; "run_a" and "RUN_A"
// both give "RUN_A".
std::u16string KVBTableKey(std::string_view name) {
  std::u16string key = text::AnsiToUtf16(name);
  for (char16_t& unit : key) unit = storage::UpperUnit(unit);
  return key;
}

namespace {

constexpr uint32_t Code(eKVBTableKind kind, eKVBTableStep step) {
  return KVBTableError(kind, step);
}

// Left undefined, so asking for the kind of a stream type that has no KVB_KIND line fails to
// compile.
template <class T>
struct KvbKind;
#define KVB_KIND(T, K)                       \
  template <>                                \
  struct KvbKind<T> {                        \
    static constexpr eKVBTableKind kind = K; \
  }
KVB_KIND(CKVBStreamExp, kKVBKindExp);
KVB_KIND(CKVBStreamRun, kKVBKindRun);
KVB_KIND(CKVBStreamAnalysis, kKVBKindAnalysis);
KVB_KIND(CKVBStreamChannel, kKVBKindChannel);
KVB_KIND(CKVBStreamDataSet, kKVBKindDataSet);
KVB_KIND(CKVBStreamExpData, kKVBKindExpData);
KVB_KIND(CKVBStreamTaskData, kKVBKindTaskData);
#undef KVB_KIND

}  // namespace

// Works on list when it is not null and on slot otherwise. It looks for an object already
// registered for the table, then reuses it, replaces it (read mode) or makes one. A failed step
// sets one of codes and returns null; the pointer returned stays owned by the registry, so callers
// must not delete it.
template <class T, class Make>
T* CKVBase::iRegister(std::vector<T*>* list, T** slot, const char* name, int create,
                      const KvbRegistryCodes& codes, Make make) {
  T* found = nullptr;
  typename std::vector<T*>::iterator at;
  KvbListIndex* index = nullptr;
  if (list) {
    index = &m_listIndex[list];
    // Objects of one name share an entry, so the map may be smaller than the list: three objects,
    // two of them with one key, give size 3 and two entries, which is in step. A different length
    // means the list was changed elsewhere.
    if (index->size != list->size() || index->at.size() > list->size()) {
      index->at.clear();
      // The first of two objects of one name is the one found.
      for (T* s : *list) index->at.emplace(KVBTableKey(s->GetStreamName()), s);
      index->size = list->size();
    }
    // A name finds the object of the table the file finds by it: names that differ
    // only in letter case are one table there, and so one object here.
    at = list->end();
    if (auto hit = index->at.find(KVBTableKey(name)); hit != index->at.end()) {
      // A walk over the pointers of the list finds its place.
      const auto known = std::find(list->begin(), list->end(), static_cast<const T*>(hit->second));
      // The indexed pointer may belong to an object that has left the list, so it is matched by
      // address first and its name is read only once the list is known to hold it. The name is
      // compared too, because the same address can hold another object by now.
      if (known != list->end() && IsSameKVBTable((*known)->GetStreamName(), name)) {
        at = known;
      } else {
        at = std::find_if(list->begin(), list->end(),
                          [&](T* s) { return IsSameKVBTable(s->GetStreamName(), name); });
        index->size = SIZE_MAX;  // out of step: made anew next time
      }
    }
    if (at != list->end()) found = *at;
  } else {
    found = *slot;
  }

  // A complete object goes into its slot or list (and the list's index) and is handed
  // out; the slot or list owns it from then on.
  auto handOut = [&](std::unique_ptr<T> obj) -> T* {
    if (!list) {
      *slot = obj.get();
      return obj.release();
    }
    // The list grows while obj still owns the object, so if push_back throws, the object is freed
    // and the list is unchanged.
    list->push_back(obj.get());
    T* const made = obj.release();
    // True only if the index matched the list before the push: four indexed objects become five,
    // and 4 == 5 - 1. An index out of step is left for the next call to rebuild.
    if (index->size == list->size() - 1) {
      // If the emplace throws, the object stays in the list, and SIZE_MAX, which no list length
      // equals, forces a rebuild.
      index->size = SIZE_MAX;  // until the entry is in
      index->at.emplace(KVBTableKey(made->GetStreamName()), made);
      index->size = list->size();
    }
    return made;
  };

  if (found) {
    if (IsModeWrite()) {
      // The caller gets the same object as before, with just its mode set again.
      found->SetMode(create ? KVB_STREAM_WRITE_CREATE : KVB_STREAM_WRITE_APPEND);
      return found;
    }
    // Outside write and read mode the object is handed back untouched.
    if (!IsModeRead()) return found;
    // A read-only database replaces the object: the next Load reads the table anew.
    std::erase_if(m_aUncommitted, [&](const KvbUncommitted& u) { return u.stream == found; });
    if (list) {
      const bool inStep = index->size == list->size();
      list->erase(at);
      if (inStep) {
        // The index forgets the name until the new object is appended.
        index->at.erase(KVBTableKey(found->GetStreamName()));
        // Lets handOut add the entry without a rebuild: five objects drop to four here and return
        // to five there. The key above is read from found, so this must come before the delete.
        index->size = list->size();
      }
    } else {
      *slot = nullptr;
    }
    // The list or slot and m_aUncommitted no longer refer to the object. A pointer from an earlier
    // open of this table is invalid from here on, and a failure below does not bring the object
    // back.
    delete found;
    std::unique_ptr<T> fresh(make(KVB_STREAM_READ));
    if (!fresh) {
      SetLastKVBError(codes.noObject);
      return nullptr;
    }
    // Unlike a first open, this path calls neither OpenREx nor OpenStream, so a missing table is
    // not reported here.
    if (IsModeBuffered() && !fresh->Init()) {
      SetLastKVBError(codes.buffer);
      return nullptr;
    }
    return handOut(std::move(fresh));
  }

  std::unique_ptr<T> obj;
  // Delete mode gets a write-mode object as well. With none of the three modes obj stays empty and
  // the call ends in codes.noObject.
  if (IsModeWrite() || IsModeDelete()) {
    obj.reset(make(create ? KVB_STREAM_WRITE_CREATE : KVB_STREAM_WRITE_APPEND));
  } else if (IsModeRead()) {
    obj.reset(make(KVB_STREAM_READ));
  }
  if (!obj) {
    SetLastKVBError(codes.noObject);
    return nullptr;
  }
  // Nothing is registered yet, so returning is enough: obj frees the object.
  auto fail = [&](uint32_t code) -> T* {
    SetLastKVBError(code);
    return nullptr;
  };
  if (IsModeRead() && IsModeBuffered()) {
    // Only check that the table exists; the first Load reads it. The file is given
    // back however this ends.
    AtScopeExit closing([this] { CloseEx(); });
    if (!OpenREx(1)) return fail(codes.openFile);
    if constexpr (std::is_same_v<T, CKVBStreamDataSet>) {
      // A sample table is opened by each block read: here its directory entry and
      // sector chain are checked as that open checks them, and nothing is opened.
      if (!obj->FindStream()) return fail(codes.noTable);
    } else {
      if (!obj->OpenStream()) return fail(codes.noTable);
      obj->Close();
    }
  }
  // Init comes after the check, so a missing table is reported as codes.noTable before any buffer
  // is set up.
  if (IsModeBuffered() && !obj->Init()) return fail(codes.buffer);
  // Unbuffered reading leaves the stream open in the object handed out.
  if (IsModeRead() && !IsModeBuffered() && !obj->OpenStream()) return fail(codes.noTable);
  return handOut(std::move(obj));
}

namespace {

// Codes of a table kind in the registry.
template <class T>
constexpr auto KindCodes() {
  // The callers pass these on by position, so their order must match the fields of
  // KvbRegistryCodes; entry 0 also serves as the out-of-memory code.
  constexpr eKVBTableKind k = KvbKind<T>::kind;
  return std::array<uint32_t, 4>{Code(k, kKVBStepNoObject), Code(k, kKVBStepOpenFile),
                                 Code(k, kKVBStepNoTable), Code(k, kKVBStepBuffer)};
}

}  // namespace

// The name is checked before iRegister can touch the list or its index. The lambda captures by
// reference, which is enough because iRegister calls it only before returning.
#define KVB_LIST_KIND(Kind, T, member)                                             \
  T* CKVBase::OpenStream##Kind(const char* tableName, int create) try {            \
    KOVARD_EDGE;                                                                   \
    constexpr auto c = KindCodes<T>();                                             \
    const KvbRegistryCodes codes{c[0], c[1], c[2], c[3]};                          \
    if (!IsKVBTableName(tableName)) {                                              \
      SetLastKVBError(codes.noObject);                                             \
      return nullptr;                                                              \
    }                                                                              \
    return iRegister(&member, static_cast<T**>(nullptr), tableName, create, codes, \
                     [&](eKVBStreamModeType mode) -> T* {                          \
                       return new KvbKeptStream<T>(this, tableName, mode);         \
                     });                                                           \
  }                                                                                \
  KOVARD_KVB_OUT_OF_MEMORY(FailWith<T*>(KindCodes<T>()[0], nullptr))               \
  T* CKVBase::CreateStream##Kind(const char* tableName) { return OpenStream##Kind(tableName, 1); }

KVB_LIST_KIND(Run, CKVBStreamRun, m_aRun)
KVB_LIST_KIND(Analysis, CKVBStreamAnalysis, m_aAnalysis)
KVB_LIST_KIND(Channel, CKVBStreamChannel, m_aChannel)
KVB_LIST_KIND(ExpData, CKVBStreamExpData, m_aExpData)
KVB_LIST_KIND(TaskData, CKVBStreamTaskData, m_aTaskData)
#undef KVB_LIST_KIND

CKVBStreamDataSet* CKVBase::OpenStreamDataSet(const char* tableName, int32_t dataType,
                                              int32_t valueSize, int create) try {
  KOVARD_EDGE;
  constexpr auto c = KindCodes<CKVBStreamDataSet>();
  const KvbRegistryCodes codes{c[0], c[1], c[2], c[3]};
  if (!IsKVBTableName(tableName)) {
    SetLastKVBError(codes.noObject);
    return nullptr;
  }
  // dataType and valueSize reach only a newly made object: in write or delete mode a table already
  // registered keeps the object it has, whatever is passed here.
  return iRegister(&m_aDataSet, static_cast<CKVBStreamDataSet**>(nullptr), tableName, create, codes,
                   [&](eKVBStreamModeType mode) -> CKVBStreamDataSet* {
                     return new KvbKeptStream<CKVBStreamDataSet>(this, tableName, mode, dataType,
                                                                 valueSize);
                   });
}
KOVARD_KVB_OUT_OF_MEMORY(FailWith<CKVBStreamDataSet*>(KindCodes<CKVBStreamDataSet>()[0], nullptr))

CKVBStreamDataSet* CKVBase::CreateStreamDataSet(const char* tableName, int32_t dataType,
                                                int32_t valueSize) try {
  KOVARD_EDGE;
  return OpenStreamDataSet(tableName, dataType, valueSize, 1);
}
KOVARD_KVB_OUT_OF_MEMORY(nullptr)

CKVBStreamExp* CKVBase::OpenStreamExp(const char*, int create) try {
  KOVARD_EDGE;
  constexpr auto c = KindCodes<CKVBStreamExp>();
  // The name argument is ignored: the table is "Main" in each call, so no name check is needed,
  // and the null list selects the single slot.
  return iRegister(static_cast<std::vector<CKVBStreamExp*>*>(nullptr), &m_pStreamExp, "Main",
                   create, KvbRegistryCodes{c[0], c[1], c[2], c[3]},
                   [&](eKVBStreamModeType mode) -> CKVBStreamExp* {
                     return new KvbKeptStream<CKVBStreamExp>(this, "Main", mode);
                   });
}
KOVARD_KVB_OUT_OF_MEMORY(FailWith<CKVBStreamExp*>(KindCodes<CKVBStreamExp>()[0], nullptr))

CKVBStreamVersion* CKVBase::OpenStreamVersion(const char*, int create) try {
  KOVARD_EDGE;
  // The codes are spelled out because CKVBStreamVersion has no KvbKind. The caller's name is
  // ignored here too.
  return iRegister(static_cast<std::vector<CKVBStreamVersion*>*>(nullptr), &m_pStreamVersion,
                   "Version", create,
                   KvbRegistryCodes{kKVBErrVersionNoObject, kKVBErrLoadOpenFile,
                                    kKVBErrLoadOpenStream, kKVBErrVersionBuffer},
                   [&](eKVBStreamModeType mode) -> CKVBStreamVersion* {
                     return new KvbKeptStream<CKVBStreamVersion>(this, "Version", mode);
                   });
}
KOVARD_KVB_OUT_OF_MEMORY(FailWith<CKVBStreamVersion*>(kKVBErrVersionNoObject, nullptr))

CKVBStreamExp* CKVBase::CreateStreamExp(const char* name) { return OpenStreamExp(name, 1); }

CKVBStreamVersion* CKVBase::CreateStreamVersion(const char* name) try {
  KOVARD_EDGE;
  return OpenStreamVersion(name, 1);
}
KOVARD_KVB_OUT_OF_MEMORY(nullptr)

// ---- table names ----
// Out of memory, out stays as it was.

void GenerateRunTableName(std::string& out, const std::string& typeName,
                          const std::string& taskName) try {
  KOVARD_EDGE;
  // The whole name is built in a temporary before out changes, so out may be the same string as
  // typeName or taskName.
  out = typeName + "_" + taskName;
}
KOVARD_OUT_OF_MEMORY()

void GenerateAnalysisTableName(std::string& out, const std::string& typeName,
                               const std::string& taskName, const int32_t& run) try {
  KOVARD_EDGE;
  // The cast prints run as unsigned, so it adds no minus sign: "T", "K" and 3 give "T_K_3", while
  // a run of -1 gives "T_K_4294967295".
  out = typeName + "_" + taskName + "_" + std::to_string(static_cast<uint32_t>(run));
}
KOVARD_OUT_OF_MEMORY()

void GenerateExpDataTableName(std::string& out, const std::string& typeName,
                              const std::string& taskName, int32_t run) try {
  KOVARD_EDGE;
  // The suffix keeps this apart from the analysis name of the same run: "T_K_3_ED" against
  // "T_K_3".
  out = typeName + "_" + taskName + "_" + std::to_string(static_cast<uint32_t>(run)) + "_ED";
}
KOVARD_OUT_OF_MEMORY()

void GenerateTaskDataTableName(std::string& out, const std::string& typeName,
                               const std::string& taskName) try {
  KOVARD_EDGE;
  out = typeName + "_" + taskName + "_TD";
}
KOVARD_OUT_OF_MEMORY()

}  // namespace kovard

// Loads an object from an archive made of the input bytes: any class the process
// has registered (the library's stored components among them), and two classes of
// this program that nest, repeat and refer back to objects. Whatever the bytes,
// loading must end in an object or in CArchiveException, never in a crash, a hang,
// a leak or an allocation out of proportion to the input; an object of this
// program's classes that loaded must store and load again to the same bytes.
//
// A recording component that loads initialises itself and opens its database file
// (in the temporary directory, as it has no model): the files of this program live
// in memory, so that no input writes to the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "kovard/archive.h"
#include "kovard/memfile.h"
#include "kovard/runtime_class.h"
#include "kovard/storage.h"
#include "platform/fs/mem_vfs.h"

namespace kovard {

static void Check(bool ok) {
  if (!ok) std::abort();
}

// Every part alive, so that one pass deletes them however they refer to each other
// (a part may list itself, an ancestor or another part twice).
static std::set<CObject*>& Alive() {
  static std::set<CObject*> parts;
  return parts;
}

class CFuzzPart : public CObject {
  KOVARD_DECLARE_DYNAMIC(CFuzzPart)
 public:
  CFuzzPart() { Alive().insert(this); }
  ~CFuzzPart() override { Alive().erase(this); }
};
KOVARD_IMPLEMENT_DYNAMIC(CFuzzPart, CObject)

// Values of every width and a text; schema 3.
class CFuzzLeaf : public CFuzzPart {
  KOVARD_DECLARE_SERIAL(CFuzzLeaf)
 public:
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring()) {
      ar << m_n << m_h << m_b << m_d << std::string_view(m_s);
    } else {
      Check(ar.GetObjectSchema() == 3);
      ar >> m_n >> m_h >> m_b >> m_d >> m_s;
    }
  }

 private:
  int32_t m_n = 0;
  int16_t m_h = 0;
  uint8_t m_b = 0;
  double m_d = 0;
  std::string m_s;
};
KOVARD_IMPLEMENT_SERIAL(CFuzzLeaf, CFuzzPart, 3)

// A list of parts (null allowed); schema 0.
class CFuzzNode : public CFuzzPart {
  KOVARD_DECLARE_SERIAL(CFuzzNode)
 public:
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring()) {
      ar << static_cast<uint32_t>(m_items.size());
      for (CObject* o : m_items) ar.WriteObject(o);
    } else {
      uint32_t n = 0;
      ar >> n;
      for (uint32_t i = 0; i < n; ++i) m_items.push_back(ar.ReadObject(CFuzzPart::GetThisClass()));
    }
  }

 private:
  std::vector<CObject*> m_items;  // not owned
};
KOVARD_IMPLEMENT_SERIAL(CFuzzNode, CFuzzPart, 0)

static std::vector<uint8_t> Stored(CObject* obj) {
  CMemFile f;
  {
    CArchive ar(f, CArchive::store);
    ar.WriteObject(obj);
  }
  return {f.GetBuffer(), f.GetBuffer() + f.GetLength()};
}

static void DeleteAll(CObject* root) {
  if (root && !Alive().count(root)) delete root;  // a class of the library
  while (!Alive().empty()) delete *Alive().begin();
}

}  // namespace kovard

namespace {
constexpr const char* kTempDir = "/kovard-fuzz";
kovard::fs::MemVfs g_files;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TMPDIR", kTempDir, 1);
  kovard::SetDefaultStorageVfs(&g_files);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovard;
  if (size > (1u << 20)) return 0;
  static const int ready = LLVMFuzzerInitialize(nullptr, nullptr);  // also without libFuzzer
  (void)ready;
  CMemFile in;
  in.Write(data, static_cast<uint32_t>(size));
  in.SeekToBegin();
  CObject* root = nullptr;
  try {
    CArchive ar(in, CArchive::load);
    root = ar.ReadObject(nullptr);
    Check(in.GetPosition() <= size);
  } catch (const CArchiveException& e) {
    Check(e.GetCause() >= CArchiveException::generic &&
          e.GetCause() <= CArchiveException::badSchema);
  }
  if (root && Alive().count(root)) {
    // What loaded stores as it was stored (references and all).
    const std::vector<uint8_t> once = Stored(root);
    DeleteAll(root);
    CMemFile again;
    again.Write(once.data(), static_cast<uint32_t>(once.size()));
    again.SeekToBegin();
    CArchive ar(again, CArchive::load);
    root = ar.ReadObject(nullptr);
    Check(root && Stored(root) == once);
  }
  DeleteAll(root);
  for (const std::string& f : g_files.List()) g_files.Remove(f);
  return 0;
}

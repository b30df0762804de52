// Loads the recording component from its stored form as the kernel does: the input
// is the archive that the kernel hands to the exported Ext_Serialize, either with
// no model around the component (first byte even) or into a component that a
// kernel has placed in a model file with two recorded quantities (first byte odd),
// which then records a short simulation. Whatever the bytes, loading ends in a
// component or in 0, never in a crash, a hang or a leak; the database file goes
// next to the model (or into the temporary directory), never elsewhere; and a
// component that loaded stores and loads again to the same bytes.
//
// The files of this program live in memory, so that no input writes to the disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kovard/archive.h"
#include "kovard/com_database.h"
#include "kovard/kernova.h"
#include "kovard/memfile.h"
#include "kovard/storage.h"
#include "platform/fs/mem_vfs.h"

namespace {

using namespace kovard;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kMaxInput = 1u << 20;
constexpr const char* kTempDir = "/kovard-fuzz-tmp";
constexpr const char* kModelDir = "/kovard-fuzz-model";

fs::MemVfs g_files;

// The directory that the component's database file must lie in directly.
bool InDirectory(const std::string& file, const std::string& dir) {
  return file.size() > dir.size() + 1 && file.compare(0, dir.size(), dir) == 0 &&
         file[dir.size()] == '/' && file.find('/', dir.size() + 1) == std::string::npos;
}

std::vector<uint8_t> Store(CCom_Database* c) {
  CMemFile f;
  {
    CArchive ar(f, CArchive::store);
    Check(Ext_Serialize(ar, &c) == 1);
  }
  return {f.GetBuffer(), f.GetBuffer() + f.GetLength()};
}

// A kernel with the model file, the component's own model and two quantities.
struct Model {
  Kernova kernel;
  CMod* own = nullptr;
  std::vector<CMod*> probes;
  Model() {
    own = kernel.AddRecorderModel("rec");
    kernel.SetModelPath(kModelDir, "model");
    TaskDescription task;
    task.nTaskType = 8;
    task.nRunNumber = 1;
    task.strTypeName = "TrSi";
    task.strTaskName = "fuzz";
    task.strFileStem = "stem";
    kernel.ExchCtrl().SetTaskDescription(task);
    kernel.ExchCtrl().SetxEnd(1.0);
    for (const char* name : {"u", "i"}) {
      CVar* v = kernel.AddVariable(CVar::Real(name, 1.0));
      probes.push_back(kernel.AddProbe(std::string("probe_") + name, v));
      probes.back()->GetNode_nc(0)->SetName(name);
    }
  }
  // Loads a component into the model; null when loading failed.
  std::unique_ptr<CCom_Database> Load(const std::vector<uint8_t>& bytes) {
    auto c = std::make_unique<CCom_Database>();
    kernel.Attach(*c, own, probes);
    CMemFile in;
    in.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    in.SeekToBegin();
    try {
      CArchive ar(in, CArchive::load);
      c->Serialize(ar);
    } catch (const CArchiveException&) {
      return nullptr;
    }
    return c;
  }
};

void WithoutModel(const std::vector<uint8_t>& bytes) {
  CMemFile in;
  in.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  in.SeekToBegin();
  CCom_Database* loaded = nullptr;
  int ok = 0;
  {
    CArchive ar(in, CArchive::load);
    ok = Ext_Serialize(ar, &loaded);
  }
  Check((ok == 1) == (loaded != nullptr));
  if (!loaded) return;
  std::unique_ptr<CCom_Database> c(loaded);
  Check(c->m_strFileName.empty() || InDirectory(c->m_strFileName, kTempDir));
  const std::vector<uint8_t> once = Store(c.get());
  c.reset();
  CMemFile again;
  again.Write(once.data(), static_cast<uint32_t>(once.size()));
  again.SeekToBegin();
  CArchive ar(again, CArchive::load);
  Check(Ext_Serialize(ar, &loaded) == 1 && loaded);
  c.reset(loaded);
  Check(Store(c.get()) == once);
}

void InModel(const std::vector<uint8_t>& bytes) {
  Model m;
  std::unique_ptr<CCom_Database> c = m.Load(bytes);
  if (!c) return;
  Check(c->m_strFileName.empty() || InDirectory(c->m_strFileName, kModelDir));
  const std::vector<uint8_t> once = Store(c.get());
  std::unique_ptr<CCom_Database> again = m.Load(once);
  Check(again && Store(again.get()) == once);
  again.reset();
  m.kernel.Simulate(*c, {0.0, 0.5, 1.0});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TMPDIR", kTempDir, 1);
  SetDefaultStorageVfs(&g_files);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  static const int ready = LLVMFuzzerInitialize(nullptr, nullptr);  // also without libFuzzer
  (void)ready;
  const std::vector<uint8_t> bytes(data + 1, data + size);
  if (data[0] % 2) InModel(bytes);
  else WithoutModel(bytes);
  for (const std::string& f : g_files.List()) g_files.Remove(f);
  return 0;
}

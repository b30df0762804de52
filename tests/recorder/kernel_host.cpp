// A kernel program as the product has one: it loads the component library by path,
// creates the recording component by its class, stores and reloads it with the
// model, records a simulation and checks what a reader of the file finds.
//   kovard_kernel_host LIBRARY DIRECTORY
// Exit code 0 when everything recorded reads back as the kernel produced it.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kovard/archive.h"
#include "kovard/com_database.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "test_task.h"

using namespace kovard;

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "kovard_kernel_host: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: kovard_kernel_host LIBRARY DIRECTORY");
  const std::filesystem::path dir = argv[2];
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "tmp");
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);

  std::string error;
  std::unique_ptr<ComLibrary> library = ComLibrary::Load(argv[1], &error);
  if (!library) return Fail(error);
  if (std::string(library->GetComponentClass()->GetName()) != "CCom_Database")
    return Fail("unexpected class");

  // The model file stores a fresh component; loading the model recreates it.
  CMemFile model;
  {
    std::unique_ptr<CCom> fresh = library->CreateComponent();
    if (!fresh) return Fail("the component cannot be created");
    CCom* p = fresh.get();
    CArchive ar(model, CArchive::store);
    if (!library->Serialize(ar, &p)) return Fail("storing failed");
  }
  model.SeekToBegin();
  CCom* loaded = nullptr;
  {
    CArchive ar(model, CArchive::load);
    if (!library->Serialize(ar, &loaded) || !loaded) return Fail("loading failed");
  }
  std::unique_ptr<CCom> component(loaded);

  Kernova kernel;
  kernel.SetModelPath(dir.string(), "circuit");
  kernel.ExchCtrl().SetTaskDescription(rectest::TestTask("host"));
  kernel.ExchCtrl().SetxEnd(1.0);
  CVar* u = kernel.AddVariable(CVar::Real("u", 0.0, "V"));
  kernel.Attach(*component, kernel.AddRecorderModel("rec"), {kernel.AddProbe("probe", u)});

  std::vector<double> xs;
  for (int i = 0; i <= 100; ++i) xs.push_back(i * 0.01);
  std::vector<double> produced;
  std::string table;
  auto* recorder = dynamic_cast<CCom_Database*>(component.get());
  if (!recorder) return Fail("the component is no CCom_Database");
  const int ok = kernel.Simulate(*component, xs, [&](double x) {
    if (table.empty() && recorder->m_aDataSets.size() == 2 && recorder->m_aDataSets[1])
      table = recorder->m_aDataSets[1]->GetStreamName();
    u->SetVal(1.0 - std::exp(-5.0 * x));
    produced.push_back(1.0 - std::exp(-5.0 * x));
  });
  if (!ok) return Fail("the simulation failed");
  component.reset();

  const std::string path = (dir / "circuit.kvb").string();
  CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
  std::vector<double> read;
  if (CKVBStreamDataSet* s = db->OpenStreamDataSet(table.c_str(), 1, 0, 0)) {
    s->SeekToBegin();
    while (s->Load()) read.push_back(s->GetRealVal());
  }
  CloseVorandelDataBase(db);
  if (read != produced) return Fail("the samples of " + path + " differ from the simulation");
  std::printf("recorded %zu samples to %s\n", read.size(), path.c_str());
  std::filesystem::remove_all(dir);
  return 0;
}

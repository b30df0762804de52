// kvb export of databases that the export reads in many batches:
// - long channels (batches of a few channels, and more samples than may wait to be
//   written at once) come out whole and in order;
// - while another process records into a database of many channels, every flush
//   of the recording process succeeds (a writer gives up after its 21 attempts),
//   and so does the export.
//
// export_pipeline KVB DIR
#include <hdf5.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kovard/kovard.h"

extern char** environ;

namespace {

using namespace kovard;

constexpr int kLongChannels = 30;
constexpr int32_t kLongSteps = 250000;  // 2 MB of samples per channel
constexpr int kChannels = 6000;
constexpr int32_t kSteps = 50;
constexpr int kFlushes = 4;

int Failure(const std::string& text) {
  std::fprintf(stderr, "export_pipeline: %s\n", text.c_str());
  return 1;
}

double LongSample(int c, int32_t k) { return c + 1e-6 * k; }

// Real channels, and every fifth one complex; after the first one (the base of the
// steps), changes only every third step.
bool MakeLongDatabase(const std::string& path) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  if (!db) return false;
  db->SetProgressDialogMode(0);
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "long", 1, 0, "c0");
  bool ok = table != nullptr;
  for (int c = 0; c < kLongChannels && ok; ++c) {
    const bool complex = c % 5 == 4;
    CKVBStreamDataSet* set =
        db->USER_AddChannel(table, "c" + std::to_string(c), "V", "", complex ? 2 : 1);
    ok = set != nullptr;
    for (int32_t k = 0; k < kLongSteps && ok; k += c == 0 ? 1 : 3) {
      const double v = LongSample(c, k);
      ok = (complex ? set->Store(v, -v, k + 1) : set->Store(v, k + 1)) == 1;
    }
    ok = ok && db->Flush(1) == 1;
  }
  CloseVorandelDataBase(db);
  return ok;
}

// The export of the long channels holds every sample of each.
bool CheckLongExport(const std::string& h5, std::string& why) {
  const hid_t file = H5Fopen(h5.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) {
    why = "cannot open " + h5;
    return false;
  }
  bool ok = true;
  std::vector<double> values(static_cast<size_t>(kLongSteps) * 2);
  for (int c = 0; c < kLongChannels && ok; ++c) {
    const bool complex = c % 5 == 4;
    const std::string name = "/long/run_0/TR/c" + std::to_string(c);
    const hid_t ds = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    const hid_t type = ds >= 0 ? H5Dget_type(ds) : -1;
    ok = ds >= 0 && type >= 0 && H5Tget_size(type) == (complex ? 16u : 8u) &&
         H5Dget_storage_size(ds) == static_cast<hsize_t>(kLongSteps) * (complex ? 16 : 8) &&
         H5Dread(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0;
    for (int32_t k = 0; k < kLongSteps && ok; ++k) {
      const double v = LongSample(c, c == 0 ? k : k - k % 3);
      const size_t at = static_cast<size_t>(k) * (complex ? 2 : 1);
      ok = values[at] == v && (!complex || values[at + 1] == -v);
      if (!ok) why = name + ": sample " + std::to_string(k) + " differs";
    }
    if (!ok && why.empty()) why = name + ": missing or of the wrong size";
    if (type >= 0) H5Tclose(type);
    if (ds >= 0) H5Dclose(ds);
  }
  H5Fclose(file);
  return ok;
}

// Runs kvb with args; its exit status (-1 when it did not run).
int RunKvb(const std::string& kvb, std::vector<std::string> args, pid_t* started = nullptr) {
  args.insert(args.begin(), kvb);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, kvb.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  if (started) {
    *started = child;
    return 0;
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool MakeDatabase(const std::string& path) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  if (!db) return false;
  db->SetProgressDialogMode(0);
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "many", 1, 0, "t");
  bool ok = table != nullptr;
  for (int c = 0; c < kChannels && ok; ++c) {
    CKVBStreamDataSet* set = db->USER_AddChannel(table, "c" + std::to_string(c), "V", "", 1);
    ok = set != nullptr;
    for (int32_t k = 0; k < kSteps && ok; ++k) ok = set->Store(c + 0.001 * k, k + 1) == 1;
  }
  ok = ok && db->Flush(1) == 1;
  CloseVorandelDataBase(db);
  return ok;
}

// One recording: a new task with one channel, flushed; false when the flush failed.
bool Record(const std::string& path, int i) {
  CKVBase* db = OpenVorandelDataBase(path.c_str());
  if (!db) return false;
  db->SetProgressDialogMode(0);
  CKVBStreamChannel* table =
      db->USER_AddAndOpenNewSimulation(1, "", "recorded " + std::to_string(i), 1, 0, "x");
  CKVBStreamDataSet* set = table ? db->USER_AddChannel(table, "x", "s", "", 1) : nullptr;
  bool ok = set != nullptr;
  for (int32_t k = 0; k < kSteps && ok; ++k) ok = set->Store(k * 0.5, k + 1) == 1;
  ok = ok && db->Flush(1) == 1;
  CloseVorandelDataBase(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Failure("usage: export_pipeline KVB DIR");
  const std::string kvb = argv[1];
  const std::filesystem::path dir = argv[2];
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);

  const std::string longDb = (dir / "long.kvb").string();
  const std::string longOut = (dir / "long.h5").string();
  if (!MakeLongDatabase(longDb)) return Failure("cannot make the database of long channels");
  if (RunKvb(kvb, {"export", longDb, longOut}) != 0)
    return Failure("the export of long channels failed");
  if (std::string why; !CheckLongExport(longOut, why)) return Failure(why);

  const std::string db = (dir / "many.kvb").string();
  const std::string out = (dir / "many.h5").string();
  if (!MakeDatabase(db)) return Failure("cannot make the database");
  pid_t child = 0;
  if (RunKvb(kvb, {"export", db, out}, &child) != 0) return Failure("cannot start " + kvb);

  // The recordings start while the export reads, and go on while it runs.
  int failed = 0, done = 0;
  int status = 0;
  bool exited = false;
  while (done < kFlushes) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!Record(db, done)) ++failed;
    ++done;
    if (!exited && ::waitpid(child, &status, WNOHANG) == child) exited = true;
  }
  if (!exited && ::waitpid(child, &status, 0) != child) return Failure("lost the export");
  if (failed) return Failure(std::to_string(failed) + " of the flushes failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Failure("the export failed");
  if (!std::filesystem::exists(out)) return Failure("the export wrote nothing");

  // Every recording reached the file.
  CKVBase* reader = OpenVorandelDataBaseRO(db.c_str());
  if (!reader) return Failure("cannot read the database afterwards");
  CKVBStreamExp* tasks = reader->OpenStreamExp("Main", 0);
  int recorded = 0;
  while (tasks && tasks->Load()) recorded += tasks->GetTaskName().rfind("recorded ", 0) == 0;
  CloseVorandelDataBase(reader);
  if (recorded != kFlushes)
    return Failure("the file holds " + std::to_string(recorded) + " recordings");
  std::filesystem::remove_all(dir);
  return 0;
}

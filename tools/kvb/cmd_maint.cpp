// kvb compress, kvb defrag and kvb convert: maintenance of a database in place.
#include <sys/stat.h>

#include <cstdio>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/progress.h"

namespace kovard::kvb {
namespace {

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// What a maintenance command says when it is done: nothing with --quiet, the line
// "FILE: DONE", and with --verbose the file size before and after.
void Report(const Args& args, const std::string& path, const char* done, uint64_t before) {
  if (args.Get("quiet")) return;
  std::printf("%s: %s\n", path.c_str(), done);
  if (args.Get("verbose")) {
    std::printf("%s: %llu bytes before, %llu bytes after\n", path.c_str(),
                static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(FileSize(path)));
  }
}

// Runs work on the database at the only positional argument, opened for writing,
// with a progress bar fed by the library.
template <class F>
int Maintain(const Args& args, const char* command, const char* done, F work) {
  if (args.positional.size() != 1)
    return UsageError(command, std::string(command) + " needs one FILE");
  const std::string& path = args.positional[0];
  const uint64_t before = FileSize(path);
  OpenedDb db(path, true);
  if (!db.get()) return 1;
  // The bar below is the command's only progress display: the library's own, which
  // its close would draw on the terminal, stays hidden (also with --quiet).
  db.get()->SetProgressDialogMode(0);
  {
    Progress progress(command, 1, !args.Get("quiet"));
    db.get()->SetMaintenanceProgress(
        [&progress](uint64_t part, uint64_t total) { progress.Update(part, total); });
    const int worked = work(*db.get());
    db.get()->SetMaintenanceProgress(nullptr);
    if (!worked) {
      return Fail(path + ": " + command + " failed (error " +
                  std::to_string(GetLastKVBError()) + ")");
    }
  }
  if (!db.Close()) return 1;
  Report(args, path, done, before);
  return 0;
}

}  // namespace

int RunCompress(const Args& args) {
  return Maintain(args, "compress", "compressed", [](CKVBase& db) { return db.Compress(); });
}

int RunDefrag(const Args& args) {
  return Maintain(args, "defrag", "defragmented", [](CKVBase& db) { return db.Defrag(); });
}

int RunConvert(const Args& args) {
  if (args.positional.size() != 1) return UsageError("convert", "convert needs one FILE");
  const std::string& path = args.positional[0];
  const uint64_t before = FileSize(path);
  int32_t version = 0;
  {
    OpenedDb ro(path, false);
    if (!ro.get()) return 1;
    version = ro.get()->GetVersion();
  }
  if (version == 4) {
    if (!args.Get("quiet")) std::printf("%s: already version 4\n", path.c_str());
    return 0;
  }
  // The conversion is whole or not at all, as when an open for writing does it; called
  // here directly, it tells its progress.
  Progress progress("convert", 1, !args.Get("quiet"));
  CKVBase converter(path.c_str(), KVB_MODE_DB_WRITE);
  converter.SetMaintenanceProgress(
      [&progress](uint64_t part, uint64_t total) { progress.Update(part, total); });
  if (!converter.ConvertKVBFrom3()) {
    // The code an open for writing gives a file it could not convert.
    return Fail(path + ": cannot be converted to version 4 (error " +
                std::to_string(kKVBErrOpenVersion) + "); the file is left as it was");
  }
  Report(args, path, "converted to version 4", before);
  return 0;
}

}  // namespace kovard::kvb

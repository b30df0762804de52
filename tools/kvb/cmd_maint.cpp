// kvb compress, kvb defrag and kvb convert: maintenance of a database in place.
#include <cstdio>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/progress.h"

namespace kovard::kvb {
namespace {

// Runs work on the database at the only positional argument, opened for writing.
template <class F>
int Maintain(const Args& args, const char* command, const char* done, F work) {
  if (args.positional.size() != 1)
    return UsageError(command, std::string(command) + " needs one FILE");
  const std::string& path = args.positional[0];
  OpenedDb db(path, true);
  if (!db.get()) return 1;
  Progress progress(command, 1);
  if (!work(*db.get())) {
    return Fail(path + ": " + command + " failed (error " + std::to_string(GetLastKVBError()) +
                ")");
  }
  if (!db.Close()) return 1;
  progress.Step();
  std::printf("%s: %s\n", path.c_str(), done);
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
  int32_t before = 0;
  {
    OpenedDb ro(path, false);
    if (!ro.get()) return 1;
    before = ro.get()->GetVersion();
  }
  if (before == 4) {
    std::printf("%s: already version 4\n", path.c_str());
    return 0;
  }
  // Opening a version-3 file for writing converts it, whole or not at all.
  Progress progress("convert", 1);
  CKVBase* db = OpenVorandelDataBase(path.c_str());
  if (!db) {
    return Fail(path + ": cannot be converted to version 4 (error " +
                std::to_string(GetLastKVBError()) + "); the file is left as it was");
  }
  CloseVorandelDataBase(db);
  progress.Step();
  std::printf("%s: converted to version 4\n", path.c_str());
  return 0;
}

}  // namespace kovard::kvb

// Experiment, run, analysis, channel and parameter records. Each class already
// knows its table's storage; the record fields, their encoding (Store, iLoad) and
// the setters and getters are still to be written, so Store fails without writing
// and the base iLoad decodes nothing.
#include "kovard/kvb_streams.h"

namespace kovard {

#define KOVARD_RECORD_TABLE(Class, Kind)                                                  \
  Class::Class(CKVBase* database, const char* name, eKVBStreamModeType mode)             \
      : CKVBStreamBase(database, name, mode) {}                                          \
  int Class::Store() { return 0; }                                                       \
  int Class::CreateStream() { return CreateStreamFile(DbStorage(StorageKind::Kind)); }   \
  int Class::OpenStream() { return OpenStreamFile(DbStorage(StorageKind::Kind)); }

KOVARD_RECORD_TABLE(CKVBStreamExp, Exp)
KOVARD_RECORD_TABLE(CKVBStreamRun, Run)
KOVARD_RECORD_TABLE(CKVBStreamAnalysis, Analysis)
KOVARD_RECORD_TABLE(CKVBStreamChannel, Channel)
KOVARD_RECORD_TABLE(CKVBStreamExpData, ExpData)
KOVARD_RECORD_TABLE(CKVBStreamTaskData, TaskData)

#undef KOVARD_RECORD_TABLE

}  // namespace kovard

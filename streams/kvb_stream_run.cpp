// CKVBStreamRun: the record fields and their encoding are still to come; Store fails
// without writing and the base iLoad decodes nothing.
#include "kovard/kvb_stream_run.h"

namespace kovard {

CKVBStreamRun::CKVBStreamRun(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {}

int CKVBStreamRun::Store() { return 0; }

int CKVBStreamRun::CreateStream() { return CreateStreamFile(DbStorage(StorageKind::Run)); }

int CKVBStreamRun::OpenStream() { return OpenStreamFile(DbStorage(StorageKind::Run)); }

}  // namespace kovard

// CKVBStreamExp: the record fields and their encoding are still to come; Store fails
// without writing and the base iLoad decodes nothing.
#include "kovard/kvb_stream_exp.h"

namespace kovard {

CKVBStreamExp::CKVBStreamExp(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {}

int CKVBStreamExp::Store() { return 0; }

int CKVBStreamExp::CreateStream() { return CreateStreamFile(DbStorage(StorageKind::Exp)); }

int CKVBStreamExp::OpenStream() { return OpenStreamFile(DbStorage(StorageKind::Exp)); }

}  // namespace kovard

// CKVBStreamAnalysis: the record fields and their encoding are still to come; Store fails
// without writing and the base iLoad decodes nothing.
#include "kovard/kvb_stream_analysis.h"

namespace kovard {

CKVBStreamAnalysis::CKVBStreamAnalysis(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {}

int CKVBStreamAnalysis::Store() { return 0; }

int CKVBStreamAnalysis::CreateStream() { return CreateStreamFile(DbStorage(StorageKind::Analysis)); }

int CKVBStreamAnalysis::OpenStream() { return OpenStreamFile(DbStorage(StorageKind::Analysis)); }

}  // namespace kovard

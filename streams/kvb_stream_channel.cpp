// CKVBStreamChannel: the record fields and their encoding are still to come; Store fails
// without writing and the base iLoad decodes nothing.
#include "kovard/kvb_stream_channel.h"

namespace kovard {

CKVBStreamChannel::CKVBStreamChannel(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {}

int CKVBStreamChannel::Store() { return 0; }

int CKVBStreamChannel::CreateStream() { return CreateStreamFile(DbStorage(StorageKind::Channel)); }

int CKVBStreamChannel::OpenStream() { return OpenStreamFile(DbStorage(StorageKind::Channel)); }

}  // namespace kovard

// CKVBStreamExpData and CKVBStreamTaskData: the record fields and their encoding are
// still to come; Store fails without writing and the base iLoad decodes nothing.
#include "kovard/kvb_stream_params.h"

namespace kovard {

CKVBStreamExpData::CKVBStreamExpData(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {}

int CKVBStreamExpData::Store() { return 0; }

int CKVBStreamExpData::CreateStream() { return CreateStreamFile(DbStorage(StorageKind::ExpData)); }

int CKVBStreamExpData::OpenStream() { return OpenStreamFile(DbStorage(StorageKind::ExpData)); }

CKVBStreamTaskData::CKVBStreamTaskData(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {}

int CKVBStreamTaskData::Store() { return 0; }

int CKVBStreamTaskData::CreateStream() { return CreateStreamFile(DbStorage(StorageKind::TaskData)); }

int CKVBStreamTaskData::OpenStream() { return OpenStreamFile(DbStorage(StorageKind::TaskData)); }

}  // namespace kovard

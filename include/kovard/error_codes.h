// Codes of the last-error value (GetLastKVBError).
//
// Codes of the tables follow one scheme: the hundreds digit names the kind of table,
// the last two digits the step that failed, so 306 is "a run table does not exist".
// KVBTableError(kKVBKindRun, kKVBStepNoTable) builds that code; the single codes
// (the version table, file opens, entry functions, the full medium) have names of
// their own.
#pragma once

#include <cstdint>
#include "kovard/export.h"

KOVARD_API_BEGIN
namespace kovard {

// Hundreds digit: the kind of table.
enum eKVBTableKind : uint32_t {
  kKVBKindExp = 2,       // experiment table "Main" in the storage "Exp"
  kKVBKindRun = 3,       // run tables
  kKVBKindAnalysis = 4,  // analysis tables
  kKVBKindChannel = 5,   // channel tables
  kKVBKindDataSet = 6,   // data-set (sample) tables
  kKVBKindExpData = 7,   // experiment-data tables
  kKVBKindTaskData = 8,  // task-data tables
};

// Last two digits: what failed.
enum eKVBTableStep : uint32_t {
  kKVBStepNoObject = 0,        // no table object could be made
  kKVBStepCreateStorage = 1,   // the sub-storage of the kind could not be created, or a
                               // table of the kind not (the recording API: the file
                               // would take it for another task's table)
  kKVBStepOpenStorage = 2,     // the sub-storage of the kind could not be opened
  kKVBStepOpenOneStorage = 4,  // set by the single-storage open operation of the kind
  kKVBStepFlushOpen = 5,       // a flush could neither open nor create the table
  kKVBStepNoTable = 6,         // the table does not exist or its stream cannot be opened
  kKVBStepStore = 7,           // storing a record (or a sample) failed
  kKVBStepLoad = 8,            // reading a record (or samples) failed
  kKVBStepBuffer = 9,          // the memory buffer could not be initialised
  kKVBStepReadBlock = 10,      // reading the next block of samples failed (samples only)
  kKVBStepOpenFile = 11,       // the file could not be opened for reading
};

constexpr uint32_t KVBTableError(eKVBTableKind kind, eKVBTableStep step) {
  return static_cast<uint32_t>(kind) * 100u + static_cast<uint32_t>(step);
}

// The version table and loading in general.
inline constexpr uint32_t kKVBErrVersionLoad = 1;       // reading the version record failed
inline constexpr uint32_t kKVBErrVersionStore = 2;      // storing the version record failed
inline constexpr uint32_t kKVBErrVersionNoObject = 3;   // opening "Version": no table object
inline constexpr uint32_t kKVBErrVersionBuffer = 4;     // "Version" buffer not initialised
inline constexpr uint32_t kKVBErrLoadOpenFile = 5;      // file not opened for reading
inline constexpr uint32_t kKVBErrLoadFill = 6;          // buffer not filled (also an empty table)
inline constexpr uint32_t kKVBErrVersionFlushOpen = 7;  // flush: "Version" not opened or created
inline constexpr uint32_t kKVBErrLoadOpenStream = 8;    // the table's stream could not be opened

// Objects.
inline constexpr uint32_t kKVBErrNoDatabaseObject = 100;  // the database object could not be made
inline constexpr uint32_t kKVBErrNoStorageObject = 200;   // a storage wrapper could not be made
inline constexpr uint32_t kKVBErrNamedStorage = 201;      // a named sub-storage not opened/created

// File opens.
inline constexpr uint32_t kKVBErrOpenWArgs = 902;        // empty file name or Write bit clear
inline constexpr uint32_t kKVBErrOpenWMode = 903;        // neither Transacted nor Direct bit
inline constexpr uint32_t kKVBErrOpenWFailed = 904;      // open/create failed, not for a lock
inline constexpr uint32_t kKVBErrOpenWLocked = 905;      // locked through all retries
inline constexpr uint32_t kKVBErrOpenRExArgs = 907;      // empty file name or Read bit clear
inline constexpr uint32_t kKVBErrOpenRExFailed = 908;    // open failed, not for a lock
inline constexpr uint32_t kKVBErrOpenRExLocked = 909;    // locked through all retries
inline constexpr uint32_t kKVBErrOpenRExStorages = 910;  // sub-storages could not be opened
inline constexpr uint32_t kKVBErrOpenRArgs = 912;        // empty file name or a mode other than 6
inline constexpr uint32_t kKVBErrOpenRFailed = 913;      // the open failed

// Flushing and the entry functions.
inline constexpr uint32_t kKVBErrFlushNoStream = 1001;  // a table has no buffer or no stream
inline constexpr uint32_t kKVBErrMediumFull = 1101;     // the medium is full
inline constexpr uint32_t kKVBErrOpenVersion = 1102;    // missing, unreadable or unconvertible file
inline constexpr uint32_t kKVBErrEmptyPath = 1103;      // create or open with an empty file name

// True for every code that the library sets (0 is "no failure yet" and not a code).
constexpr bool IsKVBErrorCode(uint32_t code) {
  if (code >= 1 && code <= 8) return true;
  if (code == kKVBErrNoDatabaseObject) return true;
  if (code >= 200 && code <= 899) {
    const uint32_t step = code % 100;
    if (step == 3 || step > 11) return false;
    if (step == kKVBStepReadBlock) return code / 100 == kKVBKindDataSet;
    return true;
  }
  switch (code) {
    case 902:
    case 903:
    case 904:
    case 905:
    case 907:
    case 908:
    case 909:
    case 910:
    case 912:
    case 913:
    case 1001:
    case 1101:
    case 1102:
    case 1103: return true;
    default: return false;
  }
}

}  // namespace kovard
KOVARD_API_END

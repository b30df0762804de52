// Per-user registration of in-process automation classes.
//
// The registration file is $XDG_CONFIG_HOME/kovard/classes.conf (XDG_CONFIG_HOME
// when it is an absolute path, else ~/.config). It maps each class id to its ProgID
// and to the absolute path of the library that serves it:
//
//   # ...
//   [{01234567-89AB-CDEF-0123-456789ABCDEF}]
//   ProgID=Vendor.Class
//   InprocServer=/usr/lib/libexample.so
//
// Every change rewrites the whole file under a lock and replaces it atomically
// (temporary file in the same folder, synced, renamed), so a reader sees either the
// old or the new file. Lines the reader does not understand are skipped; a file
// larger than kMaxRegistrationFileSize is not read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovard/dispatch.h"

namespace kovard {

inline constexpr uint64_t kMaxRegistrationFileSize = 1u << 20;

struct ServerEntry {
  std::string progId;
  CLSID clsid;
  std::string libraryPath;

  bool operator==(const ServerEntry& other) const = default;
};

// The file's path; "" when no configuration folder can be determined.
std::string RegistrationFilePath();

// The entries of the file in file order (none when the file does not exist).
// E_FAIL when it exists but cannot be read or is too large.
HRESULT ReadServerEntries(std::vector<ServerEntry>* entries);

// Adds the entries, replacing any entry with the same class id or ProgID.
// E_INVALIDARG for a ProgID that is empty, longer than 39 characters or not made of
// letters, digits, '.', '_' and '-', or a library path that is not absolute or holds
// control characters; E_FAIL when the file cannot be written (it is then unchanged).
HRESULT WriteServerEntries(const std::vector<ServerEntry>& entries);

// Removes the entries of these class ids (S_OK also when there were none); the file
// is deleted when no entry remains. E_FAIL when it cannot be rewritten.
HRESULT RemoveServerEntries(const std::vector<CLSID>& clsids);

// The entry registered under progId; REGDB_E_CLASSNOTREG when there is none.
HRESULT FindServerEntry(std::string_view progId, ServerEntry* entry);

// Registers (or removes) every listed class factory (COleObjectFactory) that has a
// ProgID, served by libraryPath.
HRESULT UpdateFactoryRegistration(bool bRegister, const std::string& libraryPath);

// The absolute path of the loaded file (library or program) that holds this code;
// "" when it cannot be determined.
std::string ModulePath();

}  // namespace kovard

/*
 * Keeps a per-user list of automation classes in a small text file, one section per class id with
 * its ProgID and library path. Readers parse the whole file without a lock. Changes go through
 * Modify, which holds a lock while it reads the entries, applies a callback and replaces the file
 * by a rename. The file is always rewritten from the parsed entries, so comments, unknown keys and
 * invalid sections vanish at the next change.
 */
#include "platform/automation/registration.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>

#include "platform/env/settings.h"
#include "platform/fs/vfs.h"

namespace kovard {
namespace {

constexpr const char* kFileName = "classes.conf";
// The lock has a file of its own because classes.conf is replaced by each change; a lock on it
// would stay with the old file.
constexpr const char* kLockName = ".classes.lock";
constexpr size_t kMaxProgIdLength = 39;
constexpr size_t kMaxPathLength = 4096;

bool IsAbsolute(const char* p) { return p != nullptr && p[0] == '/'; }

std::string HomeFolder() {
  const std::string home = env::HomeVariable();
  // A relative or unset variable is ignored, and the password database is asked instead.
  if (IsAbsolute(home.c_str())) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      IsAbsolute(found->pw_dir)) {
    // pw_dir points into buf, so it has to be copied into the returned string before the function
    // ends.
    return found->pw_dir;
  }
  return std::string();
}

// An absolute configuration variable wins; otherwise a home of /home/u gives
// /home/u/.config/kovard. An empty result means that no folder could be determined, and callers
// treat it as failure.
std::string ConfigFolder() {
  const std::string xdg = env::ConfigHomeVariable();
  if (IsAbsolute(xdg.c_str())) return xdg + "/kovard";
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.config/kovard";
}

bool MakeFolders(const std::string& path) {
  // The search starts after the leading slash, so "/a/b" creates "/a" and then "/a/b". The path
  // must be absolute.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
    const fs::Err err = fs::PosixVfs().CreateDirectory(part);
    if (err != 0 && err != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  fs::PathInfo info;
  // EEXIST is also returned for a plain file of that name, so the end result has to be checked.
  return fs::PosixVfs().Stat(path, &info) == 0 && info.kind == fs::PathKind::Directory;
}

// The allowed characters exclude line breaks, so a ProgID always fits on its line of the file.
bool ValidProgId(const std::string& id) {
  if (id.empty() || id.size() > kMaxProgIdLength) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ValidLibraryPath(const std::string& path) {
  if (!IsAbsolute(path.c_str()) || path.size() > kMaxPathLength) return false;
  for (const char c : path) {
    // A line break in a path would split the entry when the file is read back. Bytes from 0x80 up
    // are allowed, so UTF-8 paths pass.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::vector<ServerEntry> Parse(const std::string& text) {
  std::vector<ServerEntry> entries;
  ServerEntry current;
  bool inSection = false;
  // Closes the section being read and keeps it only if both values are valid. It runs at every new
  // header and once more after the loop, since no header follows the last section.
  auto finish = [&] {
    if (inSection && ValidProgId(current.progId) && ValidLibraryPath(current.libraryPath))
      entries.push_back(current);
    inSection = false;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      finish();
      GUID id;
      // A header is "[", the 38 characters of a GUID and "]". After a malformed one inSection
      // stays false, so its keys are skipped and not added to the section before.
      if (line.size() == 40 && line.back() == ']' &&
          GuidFromString(std::string_view(line).substr(1, 38), &id)) {
        current = ServerEntry{std::string(), id, std::string()};
        inSection = true;
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (!inSection || eq == std::string::npos) continue;
    // Keys must match exactly, without surrounding spaces. The value runs from the first "=" to
    // the end of the line and may contain further "=" signs.
    const std::string key = line.substr(0, eq);
    if (key == "ProgID") current.progId = line.substr(eq + 1);
    if (key == "InprocServer") current.libraryPath = line.substr(eq + 1);
  }
  finish();
  return entries;
}

std::string Format(const std::vector<ServerEntry>& entries) {
  std::string text =
      "# In-process automation classes of this user, kept by the libraries that serve them.\n";
  for (const ServerEntry& e : entries) {
    text += "\n[" + GuidToString(e.clsid) + "]\n";
    text += "ProgID=" + e.progId + "\n";
    text += "InprocServer=" + e.libraryPath + "\n";
  }
  return text;
}

HRESULT ReadFile(const std::string& path, std::vector<ServerEntry>* entries) {
  fs::Vfs& vfs = fs::PosixVfs();
  std::unique_ptr<fs::File> file;
  const fs::Err err = vfs.Open(path, fs::kOpenRead, &file);
  // A missing file is an empty list, not an error, so the first registration needs no special
  // case.
  if (err == ENOENT) {
    entries->clear();
    return S_OK;
  }
  uint64_t size = 0;
  // err is tested first because file may be used only after a successful open. The size limit
  // applies before the text is allocated.
  if (err != 0 || file->Size(&size) != 0 || size > kMaxRegistrationFileSize) return E_FAIL;
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  if (file->Read(0, text.data(), text.size(), &got) != 0) return E_FAIL;
  text.resize(got);
  *entries = Parse(text);
  return S_OK;
}

// Writes the entries to path through a temporary file in the same folder; no file
// at all when entries is empty.
HRESULT ReplaceFile(const std::string& path, const std::vector<ServerEntry>& entries) {
  fs::Vfs& vfs = fs::PosixVfs();
  if (entries.empty()) {
    const fs::Err err = vfs.Remove(path);
    return err == 0 || err == ENOENT ? S_OK : E_FAIL;
  }
  static std::atomic<uint32_t> serial{0};
  const std::string text = Format(entries);
  std::string temp;
  std::unique_ptr<fs::File> file;
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    // The process id separates processes and the serial separates calls within one. A leftover
    // file of the same name only leads to the next of eight attempts; other errors end the loop.
    temp = path + "." + std::to_string(::getpid()) + "." + std::to_string(++serial) + ".tmp";
    const fs::Err err = vfs.Open(temp, fs::kOpenWrite | fs::kOpenExclusiveCreate, &file);
    if (err != 0 && err != EEXIST) return E_FAIL;
  }
  if (!file) return E_FAIL;
  // The data is synced before the rename, so that after a crash the final name does not stand for
  // contents that never reached the disk.
  const bool written = file->Write(0, text.data(), text.size()) == 0 && file->Sync() == 0;
  file.reset();
  if (!written || vfs.Rename(temp, path) != 0) {
    vfs.Remove(temp);
    return E_FAIL;
  }
  vfs.SyncDirectory(path);
  return S_OK;
}

// Holds the folder's lock file while the file is read, changed and replaced, so
// that two processes registering at once do not lose each other's entries.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    if (fs::PosixVfs().Open(folder + "/" + kLockName,
                            fs::kOpenRead | fs::kOpenWrite | fs::kOpenCreate, &file_) != 0 ||
        file_->Lock(0, 1, fs::LockKind::Exclusive) != 0) {
      // Dropping the file on either failure makes Held() false and leaves the destructor nothing
      // to unlock.
      file_.reset();
    }
  }
  ~FolderLock() {
    if (file_) file_->Unlock(0, 1);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return file_ != nullptr; }

 private:
  std::unique_ptr<fs::File> file_;
};

template <typename Change>
HRESULT Modify(Change change) {
  const std::string folder = ConfigFolder();
  // The folder is created even for a removal, because the lock file lives in it.
  if (folder.empty() || !MakeFolders(folder)) return E_FAIL;
  const std::string path = folder + "/" + kFileName;
  try {
    FolderLock lock(folder);
    if (!lock.Held()) return E_FAIL;
    std::vector<ServerEntry> entries;
    // A file that cannot be read must stop the change; going on with an empty list would overwrite
    // everyone else's entries.
    if (FAILED(ReadFile(path, &entries))) return E_FAIL;
    change(&entries);
    return ReplaceFile(path, entries);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace

std::string RegistrationFilePath() {
  const std::string folder = ConfigFolder();
  return folder.empty() ? std::string() : folder + "/" + kFileName;
}

HRESULT ReadServerEntries(std::vector<ServerEntry>* entries) {
  if (entries == nullptr) return E_POINTER;
  const std::string path = RegistrationFilePath();
  if (path.empty()) return E_FAIL;
  try {
    return ReadFile(path, entries);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT WriteServerEntries(const std::vector<ServerEntry>& add) {
  // All entries are checked before the file is touched, so one bad entry refuses the whole batch.
  // Parse would drop it on the next read anyway.
  for (const ServerEntry& e : add) {
    if (!ValidProgId(e.progId) || !ValidLibraryPath(e.libraryPath)) return E_INVALIDARG;
  }
  return Modify([&](std::vector<ServerEntry>* entries) {
    for (const ServerEntry& e : add) {
      std::erase_if(*entries, [&](const ServerEntry& old) {
        // Both the class id and the ProgID stay unique. A new entry can therefore displace two old
        // ones, one sharing its id and another sharing its ProgID; within add, the later entry
        // wins.
        return old.clsid == e.clsid || old.progId == e.progId;
      });
      entries->push_back(e);
    }
  });
}

HRESULT RemoveServerEntries(const std::vector<CLSID>& clsids) {
  return Modify([&](std::vector<ServerEntry>* entries) {
    for (const CLSID& id : clsids) {
      // An id that is not registered is passed over without error. When no entries remain,
      // ReplaceFile deletes the file.
      std::erase_if(*entries, [&](const ServerEntry& old) { return old.clsid == id; });
    }
  });
}

HRESULT FindServerEntry(std::string_view progId, ServerEntry* entry) {
  if (entry == nullptr) return E_POINTER;
  std::vector<ServerEntry> entries;
  const HRESULT hr = ReadServerEntries(&entries);
  if (FAILED(hr)) return hr;
  for (const ServerEntry& e : entries) {
    // The comparison is case-sensitive, and *entry is written only on a match.
    if (e.progId == progId) {
      *entry = e;
      return S_OK;
    }
  }
  return REGDB_E_CLASSNOTREG;
}

HRESULT UpdateFactoryRegistration(bool bRegister, const std::string& libraryPath) {
  std::vector<ServerEntry> entries;
  std::vector<CLSID> ids;
  for (const COleObjectFactory* f : COleObjectFactory::Factories()) {
    // A factory without a ProgID cannot be listed, and WriteServerEntries would refuse the whole
    // batch because of it.
    if (f->GetProgID().empty()) continue;
    entries.push_back(ServerEntry{f->GetProgID(), f->GetClassID(), libraryPath});
    ids.push_back(f->GetClassID());
  }
  // Removal goes by class id alone, so libraryPath plays no part in it.
  return bRegister ? WriteServerEntries(entries) : RemoveServerEntries(ids);
}

std::string ModulePath() {
  Dl_info info{};
  // Looking up the function's own address finds the binary that contains this code, which may be a
  // shared library rather than the program. An empty result means failure.
  if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) == 0 || info.dli_fname == nullptr)
    return std::string();
  std::string resolved;
  if (fs::PosixVfs().RealPath(info.dli_fname, &resolved) != 0) return std::string();
  return resolved;
}

}  // namespace kovard

// Structured storage on Linux: compound files (the published Compound File Binary
// format) with storages, streams, share modes and commits, and growable memory
// streams with the same stream interface.
//
// The interface follows the classic structured-storage model: objects are reference
// counted (AddRef/Release), every call returns an HRESULT-style code, names are
// UTF-16. A root storage is a file; sub-storages and streams live inside it.
//
// Guarantees beyond the classic model:
// - A commit is atomic. New data, tables and directory go to sectors the committed
//   header does not reach; the header is written last. A process killed at any
//   instant leaves a file that opens with the state of its last completed commit
//   (bytes a direct-mode writer overwrote inside existing stream data are the one
//   exception, and only those bytes).
// - With durability on (SetStorageDurability or KOVARD_DURABLE=1) every commit
//   syncs the file before and after the header write, so the same holds across a
//   power loss.
// - A write that does not fit on the medium reports STG_E_MEDIUMFULL and leaves the
//   file as it was at the last commit.
// - A damaged or hostile file gives an error code; it never crashes, hangs or makes
//   the reader allocate more than the file's size justifies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "kovard/export.h"

KOVARD_API_BEGIN
namespace kovard::fs {
class Vfs;
}
namespace kovard {
class Env;
}

namespace kovard {

using HRESULT = int32_t;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT MakeHr(uint32_t v) { return static_cast<HRESULT>(v); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHr(0x80004001u);
inline constexpr HRESULT E_POINTER = MakeHr(0x80004003u);
inline constexpr HRESULT E_ABORT = MakeHr(0x80004004u);  // stopped at the caller's request
inline constexpr HRESULT E_FAIL = MakeHr(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHr(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHr(0x80070057u);

inline constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHr(0x80030001u);
inline constexpr HRESULT STG_E_FILENOTFOUND = MakeHr(0x80030002u);
inline constexpr HRESULT STG_E_PATHNOTFOUND = MakeHr(0x80030003u);
inline constexpr HRESULT STG_E_TOOMANYOPENFILES = MakeHr(0x80030004u);
inline constexpr HRESULT STG_E_ACCESSDENIED = MakeHr(0x80030005u);
inline constexpr HRESULT STG_E_INVALIDHANDLE = MakeHr(0x80030006u);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = MakeHr(0x80030008u);
inline constexpr HRESULT STG_E_INVALIDPOINTER = MakeHr(0x80030009u);
inline constexpr HRESULT STG_E_WRITEFAULT = MakeHr(0x8003001Du);
inline constexpr HRESULT STG_E_READFAULT = MakeHr(0x8003001Eu);
inline constexpr HRESULT STG_E_SHAREVIOLATION = MakeHr(0x80030020u);
inline constexpr HRESULT STG_E_LOCKVIOLATION = MakeHr(0x80030021u);
inline constexpr HRESULT STG_E_FILEALREADYEXISTS = MakeHr(0x80030050u);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = MakeHr(0x80030057u);
inline constexpr HRESULT STG_E_MEDIUMFULL = MakeHr(0x80030070u);
inline constexpr HRESULT STG_E_INVALIDHEADER = MakeHr(0x800300FBu);  // not a compound file
inline constexpr HRESULT STG_E_INVALIDNAME = MakeHr(0x800300FCu);
inline constexpr HRESULT STG_E_UNKNOWN = MakeHr(0x800300FDu);
inline constexpr HRESULT STG_E_INVALIDFLAG = MakeHr(0x800300FFu);
inline constexpr HRESULT STG_E_REVERTED = MakeHr(0x80030102u);        // parent released
inline constexpr HRESULT STG_E_DOCFILECORRUPT = MakeHr(0x80030109u);  // corrupt file

// Open and create modes (bit values as in the classic interface).
enum : uint32_t {
  STGM_READ = 0x00000000,
  STGM_WRITE = 0x00000001,
  STGM_READWRITE = 0x00000002,
  STGM_SHARE_DENY_NONE = 0x00000040,
  STGM_SHARE_DENY_READ = 0x00000030,
  STGM_SHARE_DENY_WRITE = 0x00000020,
  STGM_SHARE_EXCLUSIVE = 0x00000010,
  STGM_DIRECT = 0x00000000,
  STGM_TRANSACTED = 0x00010000,
  STGM_FAILIFTHERE = 0x00000000,
  STGM_CREATE = 0x00001000,
  STGM_DELETEONRELEASE = 0x04000000,
};

enum : uint32_t { STGC_DEFAULT = 0, STGC_OVERWRITE = 1 };
enum : uint32_t { STGTY_STORAGE = 1, STGTY_STREAM = 2, STGTY_ROOT = 5 };
enum : uint32_t { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
enum : uint32_t { STATFLAG_DEFAULT = 0, STATFLAG_NONAME = 1 };

// What Stat and EnumElements report of one element.
struct KOVARD_API STATSTG {
  std::u16string name;  // empty with STATFLAG_NONAME; a root reports its file path
  uint32_t type = 0;    // STGTY_STORAGE or STGTY_STREAM (a root reports STGTY_STORAGE)
  uint64_t size = 0;    // stream length in bytes; 0 for storages
  uint32_t mode = 0;    // the mode the object was opened with (Stat only)
  // A root's Stat only: the state of the file as this open found it. Every commit
  // changes it (the commit counter of the header, the file's length and, where the
  // file system keeps them, its identity and change stamps).
  uint32_t commitCount = 0;
  uint64_t fileSize = 0;
  uint64_t fileInode = 0;
  uint64_t fileModified = 0;
  uint64_t fileChanged = 0;
};

class KOVARD_API IStream {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

  // Reads up to cb bytes at the seek position; fewer only at the end of the stream.
  virtual HRESULT Read(void* buf, uint32_t cb, uint32_t* read) = 0;
  // Writes cb bytes at the seek position, growing the stream as needed.
  virtual HRESULT Write(const void* buf, uint32_t cb, uint32_t* written) = 0;
  virtual HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPos) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
  // Copies cb bytes (or fewer, up to the end) from the seek position of this stream
  // to the seek position of dst; both positions advance.
  virtual HRESULT CopyTo(IStream* dst, uint64_t cb, uint64_t* read, uint64_t* written) = 0;
  virtual HRESULT Commit(uint32_t flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT Stat(STATSTG* st, uint32_t flag) = 0;

 protected:
  virtual ~IStream() = default;
};

// Told how far a storage copy has come (IStorage::CopyTo): bytes of stream data.
// Returning false stops the copy, which then returns E_ABORT.
using StgCopyProgress = std::function<bool(uint64_t done, uint64_t total)>;

class KOVARD_API IStorage {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

  virtual HRESULT CreateStream(const char16_t* name, uint32_t mode, IStream** out) = 0;
  virtual HRESULT OpenStream(const char16_t* name, uint32_t mode, IStream** out) = 0;
  virtual HRESULT CreateStorage(const char16_t* name, uint32_t mode, IStorage** out) = 0;
  virtual HRESULT OpenStorage(const char16_t* name, uint32_t mode, IStorage** out) = 0;
  // Copies every element of this storage, recursively, into dest. A progress
  // function, when given, is told the bytes of stream data copied of the total,
  // first with 0, then after each stream and each MiB of a long one, and with
  // done == total only when the copy went through; it may stop the copy before
  // that (what was copied stays in dest).
  virtual HRESULT CopyTo(IStorage* dest, const StgCopyProgress& progress) = 0;
  HRESULT CopyTo(IStorage* dest) { return CopyTo(dest, nullptr); }
  virtual HRESULT DestroyElement(const char16_t* name) = 0;
  // Children in directory order (the format's sibling order).
  virtual HRESULT EnumElements(std::vector<STATSTG>* out) = 0;
  virtual HRESULT Commit(uint32_t flags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT Stat(STATSTG* st, uint32_t flag) = 0;

 protected:
  virtual ~IStorage() = default;
};

// Options beyond the classic interface, with their defaults.
struct KOVARD_API StgOptions {
  Env* env = nullptr;         // null: the process's environment (DefaultEnv)
  fs::Vfs* vfs = nullptr;     // null: the environment's file system
  uint16_t majorVersion = 4;  // of files that are created: 3 (512-byte sectors) or 4
  int durable = -1;           // -1: the environment's setting; 0 or 1 overrides it
  // Stream data written between commits may wait in memory and go to the file in
  // fewer, larger writes. A stream Write then reports only what it could check; a
  // failure to write its data shows at a later call and at the latest fails the
  // next Commit (the data stays, so that a Commit tried again writes it).
  bool gatherWrites = false;
};

// A path of the system as StgCreateDocfile and StgOpenStorage take it, and back:
// each byte of the path one UTF-16 unit (by the code page, which maps every byte to
// a unit of its own), which the two functions turn into the same bytes again. A path
// is the system's name of a file, never text: a UTF-8 name stays that UTF-8 name,
// and bytes that are no UTF-8 stay as they are.
std::u16string StgPathName(std::string_view path);
std::string StgNamePath(std::u16string_view name);

// Creates a root file. name null: a new file with a unique name in the temporary
// directory (Stat tells its path). STGM_CREATE replaces an existing file; without
// it an existing file gives STG_E_FILEALREADYEXISTS.
HRESULT StgCreateDocfile(const char16_t* name, uint32_t mode, uint32_t reserved, IStorage** out);
HRESULT StgOpenStorage(const char16_t* name, IStorage* priority, uint32_t mode, void* snbExclude,
                       uint32_t reserved, IStorage** out);
HRESULT StgCreateDocfileEx(const char16_t* name, uint32_t mode, const StgOptions& options,
                           IStorage** out);
HRESULT StgOpenStorageEx(const char16_t* name, uint32_t mode, const StgOptions& options,
                         IStorage** out);

// A growable memory stream. The memory argument must be null (no initial memory);
// the memory is always freed on the last Release.
HRESULT CreateStreamOnHGlobal(void* memory, int deleteOnRelease, IStream** out);

// The file system of the process's environment, which storage opens without an
// environment or file system of their own use; null restores the real one. Meant
// for tests that inject faults below the database object.
void SetDefaultStorageVfs(fs::Vfs* vfs);
// The file system that such opens use now.
fs::Vfs& GetDefaultStorageVfs();

// The durability setting of the process's environment (initially from the
// environment variable KOVARD_DURABLE: "1" turns it on).
void SetStorageDurability(bool on);
bool GetStorageDurability();

// Owning smart pointer for the reference-counted interfaces.
template <class T>
class KOVARD_API ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~ComPtr() { Reset(); }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  // Takes over a reference the caller already owns.
  static ComPtr Adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** Out() {
    Reset();
    return &p_;
  }
  void Reset() {
    if (p_) {
      T* p = p_;
      p_ = nullptr;
      p->Release();
    }
  }
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace kovard
KOVARD_API_END

// The entry functions of the compound-file layer and its process-wide settings.
//
// File names arrive in UTF-16 made by StgPathName and go back to the same bytes, so
// that a path names the same file here as in the rest of the library.
#include <cstring>

#include "kovard/storage.h"
#include "platform/env/env.h"
#include "platform/fs/vfs.h"
#include "platform/out_of_memory.h"
#include "platform/storage/compound_file.h"
#include "platform/storage/names.h"
#include "platform/storage/storage_object.h"
#include "platform/text/codepage.h"

namespace kovard {
namespace {

Env& ChooseEnv(const StgOptions& o) { return o.env != nullptr ? *o.env : DefaultEnv(); }

// A vfs in the options wins over the environment's own files, so a caller can swap the file system
// alone and keep env for the rest.
fs::Vfs& ChooseVfs(const StgOptions& o) { return o.vfs != nullptr ? *o.vfs : ChooseEnv(o).Files(); }

// Three states: a negative value follows the chosen environment, 0 is off, anything else is on. So
// -1 without an env gives whatever SetStorageDurability last set there.
bool ChooseDurable(const StgOptions& o) {
  return o.durable < 0 ? ChooseEnv(o).Durable() : o.durable != 0;
}

// Stores into *out only on success, so callers must clear it beforehand. Allocation may throw
// here; the entry point's handler turns that into a failure code.
HRESULT OpenRoot(storage::CompoundFile::OpenArgs& args, IStorage** out) {
  std::shared_ptr<storage::CompoundFile> cf;
  HRESULT hr = storage::CompoundFile::Open(args, &cf);
  if (FAILED(hr)) return hr;
  *out = new storage::StorageObject(std::move(cf), 0, args.mode, true);
  return S_OK;
}

}  // namespace

std::u16string StgPathName(std::string_view path) { return text::AnsiToUtf16(path); }

std::string StgNamePath(std::u16string_view name) { return text::Utf16ToAnsi(name); }

void SetDefaultStorageVfs(fs::Vfs* vfs) { SetDefaultFiles(vfs); }

fs::Vfs& GetDefaultStorageVfs() { return DefaultEnv().Files(); }

void SetStorageDurability(bool on) { DefaultEnv().SetDurable(on); }

bool GetStorageDurability() { return DefaultEnv().Durable(); }

HRESULT StgCreateDocfileEx(const char16_t* name, uint32_t mode, const StgOptions& options,
                           IStorage** out) try {
  // Has to precede everything that can throw. Locals of the body die before the handler runs, so
  // the depth there is 0 for an outermost call and above 0 for a nested one, which rethrows.
  KOVARD_EDGE;
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (options.majorVersion != 3 && options.majorVersion != 4) return STG_E_INVALIDPARAMETER;
  storage::CompoundFile::OpenArgs args;
  args.env = &ChooseEnv(options);
  args.vfs = &ChooseVfs(options);
  args.mode = mode;
  args.create = true;
  args.majorVersion = options.majorVersion;
  args.durable = ChooseDurable(options);
  args.gatherWrites = options.gatherWrites;
  // A null name asks for a temporary file, whereas an empty one is an error.
  if (name == nullptr) {
    fs::Err e = args.vfs->MakeTempPath("kvb", &args.path);
    if (e != 0) return storage::HrFromErr(e, true);
    args.mode |= STGM_CREATE;  // the name is reserved by an empty file
    // The name goes again unless the file is made (memory running out too).
    bool made = false;
    // Captures made by reference and reads it at scope end: a failed HRESULT or an exception
    // leaves it false, and the reserved file is removed.
    const AtScopeExit removing([&] {
      if (!made) args.vfs->Remove(args.path);
    });
    const HRESULT hr = OpenRoot(args, out);
    made = SUCCEEDED(hr);
    return hr;
  }
  if (*name == u'\0') return STG_E_INVALIDNAME;
  args.path = StgNamePath(name);
  return OpenRoot(args, out);
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StgOpenStorageEx(const char16_t* name, uint32_t mode, const StgOptions& options,
                         IStorage** out) try {
  KOVARD_EDGE;
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (name == nullptr || *name == u'\0') return STG_E_INVALIDNAME;
  storage::CompoundFile::OpenArgs args;
  args.env = &ChooseEnv(options);
  args.vfs = &ChooseVfs(options);
  args.path = StgNamePath(name);
  // Opening must not replace a file, so STGM_CREATE | STGM_READWRITE goes on as STGM_READWRITE.
  // The options' majorVersion is not consulted here.
  args.mode = mode & ~static_cast<uint32_t>(STGM_CREATE);
  args.durable = ChooseDurable(options);
  args.gatherWrites = options.gatherWrites;
  return OpenRoot(args, out);
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StgCreateDocfile(const char16_t* name, uint32_t mode, uint32_t, IStorage** out) {
  return StgCreateDocfileEx(name, mode, StgOptions{}, out);
}

// The unnamed arguments are ignored whatever they hold. Memory failure is already handled inside
// StgOpenStorageEx.
HRESULT StgOpenStorage(const char16_t* name, IStorage*, uint32_t mode, void*, uint32_t,
                       IStorage** out) {
  return StgOpenStorageEx(name, mode, StgOptions{}, out);
}

}  // namespace kovard

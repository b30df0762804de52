// The entry functions of the compound-file layer and its process-wide settings.
//
// File names arrive in UTF-16 made from 8-bit names in the ANSI code page and go
// back to the same bytes (the conversion is lossless both ways), so that a path
// names the same file here as in the rest of the library.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kovard/storage.h"
#include "platform/fs/vfs.h"
#include "platform/storage/compound_file.h"
#include "platform/storage/env_flag.h"
#include "platform/storage/names.h"
#include "platform/storage/storage_object.h"
#include "platform/text/codepage.h"

namespace kovard {
namespace {

std::atomic<fs::Vfs*> g_defaultVfs{nullptr};
std::atomic<int> g_durable{-1};

fs::Vfs& ChooseVfs(const StgOptions& o) {
  if (o.vfs != nullptr) return *o.vfs;
  fs::Vfs* v = g_defaultVfs.load();
  return v != nullptr ? *v : fs::PosixVfs();
}

bool ChooseDurable(const StgOptions& o) {
  return o.durable < 0 ? GetStorageDurability() : o.durable != 0;
}

HRESULT OpenRoot(storage::CompoundFile::OpenArgs& args, IStorage** out) {
  std::shared_ptr<storage::CompoundFile> cf;
  HRESULT hr = storage::CompoundFile::Open(args, &cf);
  if (FAILED(hr)) return hr;
  *out = new storage::StorageObject(std::move(cf), 0, args.mode, true);
  return S_OK;
}

}  // namespace

void SetDefaultStorageVfs(fs::Vfs* vfs) { g_defaultVfs.store(vfs); }

fs::Vfs& GetDefaultStorageVfs() { return ChooseVfs(StgOptions{}); }

void SetStorageDurability(bool on) { g_durable.store(on ? 1 : 0); }

bool GetStorageDurability() { return storage::EnvFlag(g_durable, "KOVARD_DURABLE"); }

HRESULT StgCreateDocfileEx(const char16_t* name, uint32_t mode, const StgOptions& options,
                           IStorage** out) {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (options.majorVersion != 3 && options.majorVersion != 4) return STG_E_INVALIDPARAMETER;
  storage::CompoundFile::OpenArgs args;
  args.vfs = &ChooseVfs(options);
  args.mode = mode;
  args.create = true;
  args.majorVersion = options.majorVersion;
  args.durable = ChooseDurable(options);
  if (name == nullptr) {
    fs::Err e = args.vfs->MakeTempPath("kvb", &args.path);
    if (e != 0) return storage::HrFromErr(e, true);
    args.mode |= STGM_CREATE;  // the name is reserved by an empty file
    HRESULT hr = OpenRoot(args, out);
    if (FAILED(hr)) args.vfs->Remove(args.path);
    return hr;
  }
  if (*name == u'\0') return STG_E_INVALIDNAME;
  args.path = text::Utf16ToAnsi(name);
  return OpenRoot(args, out);
}

HRESULT StgOpenStorageEx(const char16_t* name, uint32_t mode, const StgOptions& options,
                         IStorage** out) {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (name == nullptr || *name == u'\0') return STG_E_INVALIDNAME;
  storage::CompoundFile::OpenArgs args;
  args.vfs = &ChooseVfs(options);
  args.path = text::Utf16ToAnsi(name);
  args.mode = mode & ~static_cast<uint32_t>(STGM_CREATE);
  args.durable = ChooseDurable(options);
  return OpenRoot(args, out);
}

HRESULT StgCreateDocfile(const char16_t* name, uint32_t mode, uint32_t, IStorage** out) {
  return StgCreateDocfileEx(name, mode, StgOptions{}, out);
}

HRESULT StgOpenStorage(const char16_t* name, IStorage*, uint32_t mode, void*, uint32_t,
                       IStorage** out) {
  return StgOpenStorageEx(name, mode, StgOptions{}, out);
}

}  // namespace kovard

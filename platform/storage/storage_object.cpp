/*
 * Hands out reference-counted handles onto the storages of one shared CompoundFile, each handle
 * naming its element by a sid. Opening or creating a child goes through Prepare, which checks
 * handle, name and mode, then through a lookup or creation in the file; the caller then marks the
 * sid open and wraps it in a new handle, whose last Release clears the mark. The file's generation
 * number ties child handles to the state they were opened in, while the root handle outlives a
 * change of generation and closes the file when it goes. Reads, writes and directory changes
 * happen in CompoundFile; no data is kept here.
 */
#include "platform/storage/storage_object.h"

#include <algorithm>
#include <utility>

#include "platform/out_of_memory.h"
#include "platform/storage/names.h"
#include "platform/storage/stream_object.h"
#include "platform/text/codepage.h"

namespace kovard::storage {

// generation_ is read through the member file_, because the parameter has been moved from by then.
// This relies on file_ being declared before generation_ in the class.
StorageObject::StorageObject(std::shared_ptr<CompoundFile> file, uint32_t sid, uint32_t mode,
                             bool root)
    : file_(std::move(file)),
      sid_(sid),
      mode_(mode),
      root_(root),
      generation_(file_->generation()) {}

uint32_t StorageObject::AddRef() { return ++refs_; }

uint32_t StorageObject::Release() {
  uint32_t r = --refs_;
  if (r == 0) {
    // Closing through the root makes Alive fail in every other handle that still shares the file,
    // so those may be released later in any order. A child clears its open mark only while alive:
    // after a change of generation its sid may no longer mean the element it was opened on.
    if (root_) file_->Close();
    else if (Alive() == S_OK) file_->SetOpen(sid_, false);
    delete this;
  }
  return r;
}

// The root skips the generation comparison, so it stays usable where handles opened below it
// before the change answer STG_E_REVERTED. Closed and suspended count for the root too.
HRESULT StorageObject::Alive() const {
  if (file_->closed() || file_->suspended()) return STG_E_REVERTED;
  return root_ || file_->generation() == generation_ ? S_OK : STG_E_REVERTED;
}

// Both the file and this handle's own access must permit writing; the low two bits of mode_ are
// the access.
bool StorageObject::CanWrite() const { return file_->writable() && (mode_ & 3u) != STGM_READ; }

// The order of the checks decides which error a caller sees when several apply: a dead handle
// first, then the name, the flags, and last the access rights.
HRESULT StorageObject::Prepare(const char16_t* name, uint32_t mode, bool create,
                               std::u16string* n) {
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  if (HRESULT hr = CheckElementName(name, n); FAILED(hr)) return hr;
  uint32_t access = mode & 3u;
  // Access 3 is no valid STGM access, and 0x70 masks the share bits: a child must be opened
  // share-exclusive. Mode 0x12 (read-write, exclusive) passes; 0x42 (read-write, deny none) is
  // refused.
  if (access == 3 || (mode & 0x70u) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
  if ((mode & STGM_DELETEONRELEASE) != 0) return STG_E_INVALIDFUNCTION;
  if ((create || access != STGM_READ) && !CanWrite()) return STG_E_ACCESSDENIED;
  // Creating needs write access in the requested mode as well, even where the parent could write.
  if (create && access == STGM_READ) return STG_E_ACCESSDENIED;
  return S_OK;
}

// Only checks and finds the element; it does not mark it open. That is left to OpenStream and
// OpenStorage, which lets FindStream ask the same question without leaving a trace.
HRESULT StorageObject::OpenChild(const char16_t* name, uint32_t mode, uint8_t type, uint32_t* sid) {
  std::u16string n;
  if (HRESULT hr = Prepare(name, mode, false, &n); FAILED(hr)) return hr;
  uint32_t s = file_->Find(sid_, n);
  // An element of the other kind is reported just like a missing one.
  if (s == kNoStream || file_->Entry(s).type != type) return STG_E_FILENOTFOUND;
  // Children are exclusive, so an element with a live handle cannot be opened a second time.
  if (file_->IsOpen(s)) return STG_E_ACCESSDENIED;
  if (type == kTypeStream) {
    if (HRESULT hr = file_->CheckStream(s); FAILED(hr)) return hr;
  }
  *sid = s;
  return S_OK;
}

HRESULT StorageObject::CreateChild(const char16_t* name, uint32_t mode, uint8_t type,
                                   uint32_t* sid) {
  std::u16string n;
  if (HRESULT hr = Prepare(name, mode, true, &n); FAILED(hr)) return hr;
  return file_->CreateElement(sid_, n, type, (mode & STGM_CREATE) != 0, sid);
}

// The new handle starts with one reference, which passes to the caller. *out is nulled before the
// other checks, so a failure code never comes with a stale pointer.
HRESULT StorageObject::CreateStream(const char16_t* name, uint32_t mode, IStream** out) try {
  KOVARD_EDGE;
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  uint32_t sid;
  if (HRESULT hr = CreateChild(name, mode, kTypeStream, &sid); FAILED(hr)) return hr;
  file_->SetOpen(sid, true);
  *out = new StreamObject(file_, sid, mode);
  return S_OK;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StorageObject::OpenStream(const char16_t* name, uint32_t mode, IStream** out) try {
  KOVARD_EDGE;
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  uint32_t sid;
  if (HRESULT hr = OpenChild(name, mode, kTypeStream, &sid); FAILED(hr)) return hr;
  file_->SetOpen(sid, true);
  *out = new StreamObject(file_, sid, mode);
  return S_OK;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT FindStream(IStorage* parent, const char16_t* name, uint32_t mode) try {
  KOVARD_EDGE;
  if (parent == nullptr) return STG_E_INVALIDPOINTER;
  // For our own storages no handle is made and no open mark set, so there is nothing to undo
  // afterwards.
  if (auto* storage = dynamic_cast<StorageObject*>(parent)) {
    uint32_t sid;
    return storage->OpenChild(name, mode, kTypeStream, &sid);
  }
  IStream* s = nullptr;
  const HRESULT hr = parent->OpenStream(name, mode, &s);
  if (s) s->Release();
  // A foreign storage that reports success but gives no stream is turned into a failure.
  return SUCCEEDED(hr) && !s ? E_FAIL : hr;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StorageObject::CreateStorage(const char16_t* name, uint32_t mode, IStorage** out) try {
  KOVARD_EDGE;
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  uint32_t sid;
  if (HRESULT hr = CreateChild(name, mode, kTypeStorage, &sid); FAILED(hr)) return hr;
  file_->SetOpen(sid, true);
  *out = new StorageObject(file_, sid, mode, false);
  return S_OK;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StorageObject::OpenStorage(const char16_t* name, uint32_t mode, IStorage** out) try {
  KOVARD_EDGE;
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  uint32_t sid;
  if (HRESULT hr = OpenChild(name, mode, kTypeStorage, &sid); FAILED(hr)) return hr;
  file_->SetOpen(sid, true);
  *out = new StorageObject(file_, sid, mode, false);
  return S_OK;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StorageObject::CopyTo(IStorage* dest, const StgCopyProgress& progress) try {
  KOVARD_EDGE;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  if (dest == nullptr) return STG_E_INVALIDPOINTER;
  // Sids mean something only within one file, so they are compared only when both handles share
  // the same CompoundFile.
  if (auto* d = dynamic_cast<StorageObject*>(dest);
      d != nullptr && d->file_ == file_ && file_->InSubtree(sid_, d->sid_))
    return STG_E_ACCESSDENIED;  // would copy into itself
  constexpr uint32_t kChild = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  constexpr uint32_t kChunk = 1u << 20;
  std::vector<uint32_t> kids;
  // The bytes to copy, from the directory alone, for the progress function.
  uint64_t total = 0;
  // The extra walk over the tree is made only when someone wants progress. It uses a stack of
  // storages still to visit instead of recursion, so deep nesting costs heap, not call stack.
  if (progress) {
    std::vector<uint32_t> walk{sid_};
    while (!walk.empty()) {
      const uint32_t s = walk.back();
      walk.pop_back();
      if (HRESULT hr = file_->Children(s, &kids); FAILED(hr)) return hr;
      for (uint32_t k : kids) {
        if (file_->Entry(k).type == kTypeStream) total += file_->Entry(k).size;
        else walk.push_back(k);
      }
    }
    // This first call comes before anything is written, so refusing here leaves dest untouched. A
    // later abort or failure leaves in dest what was copied up to then.
    if (!progress(0, total)) return E_ABORT;
  }
  uint64_t copied = 0;
  std::vector<uint8_t> buf;
  // The work list releases the storages it holds, so dest needs a reference of its own before
  // Adopt takes it over.
  dest->AddRef();
  std::vector<std::pair<uint32_t, ComPtr<IStorage>>> todo;
  todo.emplace_back(sid_, ComPtr<IStorage>::Adopt(dest));
  while (!todo.empty()) {
    // The pair is moved out before pop_back destroys its slot; dst then keeps the target storage
    // alive while its children are copied.
    auto [src, dst] = std::move(todo.back());
    todo.pop_back();
    if (HRESULT hr = file_->Children(src, &kids); FAILED(hr)) return hr;
    std::vector<uint32_t> list(kids);
    for (uint32_t k : list) {
      std::u16string name = file_->Entry(k).name;
      if (file_->Entry(k).type == kTypeStream) {
        ComPtr<IStream> out;
        HRESULT hr = dst->CreateStream(name.c_str(), kChild | STGM_CREATE, out.Out());
        if (FAILED(hr)) return hr;
        uint64_t size = file_->Entry(k).size;
        // The buffer is at most 1 MiB: a stream of 2.5 MiB goes over in pieces of 1, 1 and 0.5
        // MiB. For an empty stream the loop does not run, but the stream has already been created.
        buf.resize(static_cast<size_t>(std::min<uint64_t>(size, kChunk)));
        for (uint64_t pos = 0; pos < size;) {
          uint32_t got = 0;
          hr = file_->ReadAt(k, pos, buf.data(), static_cast<uint32_t>(buf.size()), &got);
          if (FAILED(hr)) return hr;
          if (got == 0) break;
          hr = out->Write(buf.data(), got, nullptr);
          if (FAILED(hr)) return hr;
          pos += got;
          copied += got;
          // (never the total before the copy is whole)
          if (progress && copied < total && !progress(copied, total)) return E_ABORT;
        }
      } else {
        ComPtr<IStorage> sub;
        // An existing storage in the target is opened and merged into, keeping elements the source
        // does not have; only if that fails is one created.
        HRESULT hr = dst->OpenStorage(name.c_str(), kChild, sub.Out());
        if (FAILED(hr)) hr = dst->CreateStorage(name.c_str(), kChild | STGM_CREATE, sub.Out());
        if (FAILED(hr)) return hr;
        todo.emplace_back(k, std::move(sub));
      }
    }
  }
  // The copy is whole by now, so the answer to this last call is ignored.
  if (progress) progress(total, total);
  return S_OK;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StorageObject::DestroyElement(const char16_t* name) try {
  KOVARD_EDGE;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  std::u16string n;
  if (HRESULT hr = CheckElementName(name, &n); FAILED(hr)) return hr;
  if (!CanWrite()) return STG_E_ACCESSDENIED;
  return file_->DestroyElement(sid_, n);
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StorageObject::EnumElements(std::vector<STATSTG>* out) try {
  KOVARD_EDGE;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  out->clear();
  std::vector<uint32_t> kids;
  if (HRESULT hr = file_->Children(sid_, &kids); FAILED(hr)) return hr;
  out->reserve(kids.size());
  // Lists direct children only, and a storage's size is given as 0 rather than the sum of what
  // lies below it.
  for (uint32_t k : kids) {
    const DirEntry& e = file_->Entry(k);
    STATSTG st;
    st.name = e.name;
    st.type = e.type == kTypeStream ? STGTY_STREAM : STGTY_STORAGE;
    st.size = e.type == kTypeStream ? e.size : 0;
    out->push_back(std::move(st));
  }
  return S_OK;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StorageObject::Commit(uint32_t) try {
  KOVARD_EDGE;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  // Child storages work directly on the shared file and hold no changes of their own, so only the
  // root has something to commit; on a child this succeeds without effect.
  return root_ ? file_->Commit() : S_OK;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StorageObject::Revert() try {
  KOVARD_EDGE;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  return root_ ? file_->Revert() : S_OK;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StorageObject::Stat(STATSTG* st, uint32_t flag) try {
  KOVARD_EDGE;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  if (st == nullptr) return STG_E_INVALIDPOINTER;
  st->name.clear();
  if ((flag & STATFLAG_NONAME) == 0)
    st->name = root_ ? StgPathName(file_->path()) : file_->Entry(sid_).name;
  st->type = STGTY_STORAGE;
  st->size = 0;
  st->mode = mode_;
  // These values describe the whole file, so they are filled in for the root only.
  if (root_) {
    st->commitCount = file_->commitCount();
    st->fileSize = file_->fileSize();
    st->fileInode = file_->identity().inode;
    st->fileModified = file_->identity().modified;
    st->fileChanged = file_->identity().changed;
  }
  return S_OK;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

bool SuspendRoot(IStorage* root) {
  auto* object = dynamic_cast<StorageObject*>(root);
  return object && object->root_ && object->file_->Suspend();
}

// Does not ask Alive, which answers STG_E_REVERTED for as long as the file is suspended.
HRESULT ResumeRoot(IStorage* root) {
  auto* object = dynamic_cast<StorageObject*>(root);
  if (!object || !object->root_) return E_INVALIDARG;
  return object->file_->Resume();
}

}  // namespace kovard::storage

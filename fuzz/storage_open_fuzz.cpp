// Opens a compound file made of the input bytes (in memory), walks every storage and
// reads every stream to its end; then opens it for writing, changes it, commits and
// walks it again. Whatever the bytes, this must end in error codes, never in a
// crash, a hang or an allocation out of proportion to the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kovard/storage.h"
#include "platform/fs/mem_vfs.h"

namespace {

using namespace kovard;

constexpr int kMaxDepth = 64;

void Walk(IStorage* stg, int depth) {
  std::vector<STATSTG> list;
  if (depth > kMaxDepth || FAILED(stg->EnumElements(&list))) return;
  STATSTG self;
  stg->Stat(&self, STATFLAG_NONAME);
  for (const STATSTG& st : list) {
    if (st.type == STGTY_STORAGE) {
      ComPtr<IStorage> sub;
      if (SUCCEEDED(stg->OpenStorage(st.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, sub.Out())))
        Walk(sub.get(), depth + 1);
      continue;
    }
    ComPtr<IStream> s;
    if (FAILED(stg->OpenStream(st.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out())))
      continue;
    STATSTG ss;
    if (FAILED(s->Stat(&ss, STATFLAG_NONAME))) continue;
    uint8_t buf[4096];
    uint64_t total = 0;
    for (;;) {
      uint32_t got = 0;
      if (FAILED(s->Read(buf, sizeof buf, &got)) || got == 0) break;
      total += got;
      if (total > ss.size) __builtin_trap();  // more bytes than the stream's size
    }
  }
}

void Change(IStorage* root) {
  ComPtr<IStream> s;
  if (SUCCEEDED(root->CreateStream(u"fuzz", STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                   s.Out()))) {
    static const uint8_t data[5000] = {1, 2, 3};
    uint32_t written = 0;
    s->Write(data, sizeof data, &written);
    s->SetSize(100);
  }
  std::vector<STATSTG> list;
  if (SUCCEEDED(root->EnumElements(&list)) && !list.empty())
    root->DestroyElement(list.front().name.c_str());
  root->Commit(STGC_DEFAULT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs::MemVfs vfs;
  const char16_t* path = u"/in.cfb";
  vfs.SetFile("/in.cfb", std::vector<uint8_t>(data, data + size));
  StgOptions opt;
  opt.vfs = &vfs;
  {
    ComPtr<IStorage> root;
    if (FAILED(StgOpenStorageEx(path, STGM_READ | STGM_SHARE_DENY_WRITE, opt, root.Out())))
      return 0;
    Walk(root.get(), 0);
  }
  {
    ComPtr<IStorage> root;
    if (SUCCEEDED(StgOpenStorageEx(path, STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED,
                                   opt, root.Out())))
      Change(root.get());
  }
  ComPtr<IStorage> root;
  if (SUCCEEDED(StgOpenStorageEx(path, STGM_READ | STGM_SHARE_EXCLUSIVE, opt, root.Out())))
    Walk(root.get(), 0);
  return 0;
}

// A program outside the project that uses the installed library.
#include <cstdio>
#include <string>

#include "kovard/kovard.h"

// Creates a compound file at the path in argv[1], commits its root and reports the result as the
// exit status.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::u16string path;
  // Going through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (const char* p = argv[1]; *p != '\0'; ++p) path.push_back(static_cast<unsigned char>(*p));
  kovard::ComPtr<kovard::IStorage> root;
  kovard::HRESULT hr = kovard::StgCreateDocfile(
      path.c_str(), kovard::STGM_CREATE | kovard::STGM_SHARE_EXCLUSIVE | kovard::STGM_READWRITE, 0,
      root.Out());
  if (kovard::FAILED(hr)) {
    std::printf("create failed: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  return kovard::SUCCEEDED(root->Commit(kovard::STGC_OVERWRITE)) ? 0 : 1;
}

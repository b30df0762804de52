// Builds, changes and reads compound files through the storage interface, for the
// interoperability checks that compare them with other readers and writers.
//
//   cfb_tool create FILE 3|4 < script     new file, then the script
//   cfb_tool open FILE < script           existing file, read-write
//   cfb_tool edit FILE < script           existing file, read-write, transacted
//   cfb_tool read FILE < script           existing file, read-only, denying everything
//   cfb_tool hold FILE < script           existing file, read-only, denying writes: the
//                                         snapshot of the last commit, for as long as
//                                         the script runs (while writers go on); prints
//                                         "held" once the snapshot is taken
//
// Script lines (paths use '/'; stream bytes follow testkit::Pattern):
//   mkstg PATH                    create (or replace) a storage
//   put PATH SIZE SEED            create or replace a stream with SIZE pattern bytes
//   write PATH OFFSET SIZE SEED   write pattern bytes into an existing stream
//   resize PATH SIZE              SetSize (new bytes read as zero)
//   rm PATH                       destroy a stream or a storage
//   commit                        commit the root
//   revert                        revert the root (transacted: back to the last commit)
//   list                          print "d PATH" / "f PATH SIZE" for every element
//   cat PATH OUTFILE              copy a stream's bytes to OUTFILE
// Exit status 0 on success; on failure the line and the code go to stderr.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "storage_kit.h"
#include "tree_ops.h"

using namespace kovard;
using kovard::testkit::A;
using kovard::testkit::Hex;
using kovard::testkit::U;

namespace {

std::vector<std::u16string> Split(const std::string& path) {
  std::vector<std::u16string> parts;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/'))
    if (!part.empty()) parts.push_back(U(part));
  return parts;
}

// Opens the storage that holds the last element of path.
HRESULT Parent(IStorage* root, const std::vector<std::u16string>& parts, uint32_t access,
               ComPtr<IStorage>* out) {
  ComPtr<IStorage> cur;
  root->AddRef();
  cur = ComPtr<IStorage>::Adopt(root);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    ComPtr<IStorage> next;
    HRESULT hr = cur->OpenStorage(parts[i].c_str(), access | STGM_SHARE_EXCLUSIVE, next.Out());
    if (FAILED(hr)) return hr;
    cur = next;
  }
  *out = cur;
  return S_OK;
}

HRESULT List(IStorage* stg, const std::string& at) {
  std::vector<STATSTG> list;
  HRESULT hr = stg->EnumElements(&list);
  for (size_t i = 0; SUCCEEDED(hr) && i < list.size(); ++i) {
    const STATSTG& st = list[i];
    std::string path = at.empty() ? A(st.name) : at + "/" + A(st.name);
    if (st.type == STGTY_STORAGE) {
      std::printf("d %s\n", path.c_str());
      ComPtr<IStorage> sub;
      hr = stg->OpenStorage(st.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, sub.Out());
      if (SUCCEEDED(hr)) hr = List(sub.get(), path);
    } else {
      std::printf("f %s %llu\n", path.c_str(), static_cast<unsigned long long>(st.size));
    }
  }
  return hr;
}

HRESULT Run(IStorage* root, const std::string& line, bool writable) {
  std::istringstream in(line);
  std::string op, path;
  in >> op;
  if (op.empty() || op[0] == '#') return S_OK;
  if (op == "commit") return root->Commit(STGC_DEFAULT);
  if (op == "revert") return root->Revert();
  if (op == "list") {
    HRESULT hr = List(root, "");
    std::fflush(stdout);
    return hr;
  }
  in >> path;
  auto parts = Split(path);
  if (parts.empty()) return E_INVALIDARG;
  uint64_t a = 0, b = 0, c = 0;
  testkit::TreeOp change{testkit::TreeOp::MakeStorage, parts, 0, 0, 0};
  bool known = true;
  if (op == "mkstg") {
    change.kind = testkit::TreeOp::MakeStorage;
  } else if (op == "rm") {
    change.kind = testkit::TreeOp::Destroy;
  } else if (op == "put" && (in >> a >> b)) {
    change = {testkit::TreeOp::PutStream, parts, 0, a, static_cast<uint32_t>(b)};
  } else if (op == "write" && (in >> a >> b >> c)) {
    change = {testkit::TreeOp::WriteStream, parts, a, b, static_cast<uint32_t>(c)};
  } else if (op == "resize" && (in >> a)) {
    change = {testkit::TreeOp::Resize, parts, 0, a, 0};
  } else {
    known = false;
  }
  if (known) return writable ? testkit::ApplyToStorage(root, change) : STG_E_ACCESSDENIED;
  std::string outFile;
  if (op == "cat" && (in >> outFile)) {
    ComPtr<IStorage> parent;
    HRESULT hr = Parent(root, parts, STGM_READ, &parent);
    if (FAILED(hr)) return hr;
    ComPtr<IStream> s;
    hr = parent->OpenStream(parts.back().c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out());
    if (FAILED(hr)) return hr;
    std::ofstream out(outFile, std::ios::binary);
    std::vector<char> buf(1u << 16);
    for (;;) {
      uint32_t got = 0;
      hr = s->Read(buf.data(), static_cast<uint32_t>(buf.size()), &got);
      if (FAILED(hr)) return hr;
      if (got == 0) break;
      out.write(buf.data(), got);
    }
    return out ? S_OK : STG_E_WRITEFAULT;
  }
  return E_INVALIDARG;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cfb_tool create FILE 3|4 | open|edit|read|hold FILE < script\n");
    return 2;
  }
  const std::string cmd = argv[1];
  const std::u16string file = U(argv[2]);
  ComPtr<IStorage> root;
  HRESULT hr;
  bool writable = cmd != "read" && cmd != "hold";
  if (cmd == "create" && argc >= 4) {
    StgOptions opt;
    opt.majorVersion = static_cast<uint16_t>(std::stoi(argv[3]));
    hr = StgCreateDocfileEx(file.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, opt,
                            root.Out());
  } else if (cmd == "hold") {
    hr =
        StgOpenStorageEx(file.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, StgOptions{}, root.Out());
  } else if (cmd == "open" || cmd == "read" || cmd == "edit") {
    uint32_t mode = (writable ? STGM_READWRITE : STGM_READ) | STGM_SHARE_EXCLUSIVE |
                    (cmd == "edit" ? uint32_t{STGM_TRANSACTED} : 0u);
    hr = StgOpenStorageEx(file.c_str(), mode, StgOptions{}, root.Out());
  } else {
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
  }
  if (FAILED(hr)) {
    std::fprintf(stderr, "cfb_tool: %s %s: %s\n", cmd.c_str(), argv[2], Hex(hr).c_str());
    return 1;
  }
  // A holder says when its snapshot is taken, so that the test commits only after it.
  if (cmd == "hold") {
    std::printf("held\n");
    std::fflush(stdout);
  }
  std::string line;
  int lineNo = 0;
  while (std::getline(std::cin, line)) {
    ++lineNo;
    hr = Run(root.get(), line, writable);
    if (FAILED(hr)) {
      std::fprintf(stderr, "cfb_tool: line %d \"%s\": %s\n", lineNo, line.c_str(), Hex(hr).c_str());
      return 1;
    }
  }
  return 0;
}

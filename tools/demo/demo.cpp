// kovard-demo FILE: creates a results database, adds a sampled curve to it, opens it
// again read-only and prints what it holds.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kovard/kovard.h"

using namespace kovard;

namespace {

// Each byte becomes one UTF-16 unit of the same value, with no decoding of multi-byte characters.
// The cast through unsigned char keeps bytes from 0x80 up positive: 0xE9 gives 0x00E9, where a
// signed char would give 0xFFE9.
std::u16string Wide(const char* s) {
  std::u16string w;
  while (*s != '\0') w.push_back(static_cast<unsigned char>(*s++));
  return w;
}

// The way back from Wide for units below 0x100. A larger unit becomes '?', so the result has as
// many characters as the name has units.
std::string Narrow(const std::u16string& w) {
  std::string s;
  for (char16_t c : w) s.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  return s;
}

// Returns exit status 1, so that main can report and leave in one statement.
int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "kovard-demo: %s failed (0x%08X)\n", what, static_cast<unsigned>(hr));
  return 1;
}

// Walks the storage depth first. prefix is empty for the root and otherwise ends in "/", so that a
// name can be appended as it is. A storage whose elements cannot be enumerated adds no lines.
void List(IStorage* stg, const std::string& prefix) {
  std::vector<STATSTG> items;
  if (FAILED(stg->EnumElements(&items))) return;
  for (const auto& it : items) {
    std::string path = prefix + Narrow(it.name);
    if (it.type == STGTY_STORAGE) {
      std::printf("  %-28s storage\n", (path + "/").c_str());
      ComPtr<IStorage> sub;
      // sub lives for one turn of the loop, so each nested storage is released before the next
      // element is looked at. One that cannot be opened still has its own line, without its
      // contents.
      if (SUCCEEDED(stg->OpenStorage(it.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, sub.Out())))
        List(sub.get(), path + "/");
    } else {
      std::printf("  %-28s stream, %llu bytes\n", path.c_str(),
                  static_cast<unsigned long long>(it.size));
    }
  }
}

constexpr const char* kUsage =
    "usage: kovard-demo FILE\n"
    "\n"
    "Creates the results database FILE (replacing it), records a sampled RC step\n"
    "response into it, opens it again read-only and prints what it holds.\n"
    "\n"
    "options:\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "exit status: 0 success, 1 the database cannot be written or read back, 2 a\n"
    "usage error\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "kovard-demo: %s\nusage: kovard-demo FILE\nTry 'kovard-demo --help'.\n",
               message.c_str());
  return 2;
}

}  // namespace

// The file is opened three times, one after the other: the library creates it, the storage
// functions write the curve, then both read it back. Each stage lets go of the file before the
// next one starts.
int main(int argc, char** argv) {
  const char* file = nullptr;
  bool options = true;  // "--" ends them: a file name starting with '-' follows it
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help and version act as soon as the scan meets them, so "FILE --help" shows the help, while
    // an unknown option before them is reported first.
    if (options && (arg == "--help" || arg == "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (options && arg == "--version") {
      std::printf("kovard-demo %s\n", KOVARD_VERSION);
      return 0;
    }
    // A lone "-" is shorter than the option test asks for and counts as a file name.
    if (options && arg == "--") {
      options = false;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option '" + arg + "'");
    } else if (file != nullptr) {
      return UsageError("only one database file, please");
    } else {
      file = argv[i];
    }
  }
  if (file == nullptr) return UsageError("no database file given");
  const std::u16string path = Wide(file);
  // Shared by the writing loop and the read-back; the last line printed uses index 999, so it must
  // stay at 1000 or more.
  const int steps = 1000;
  CKVBase* db = CreateVorandelDataBase(file);
  if (db == nullptr) {
    // The library says why in words (with the system's reason where it has one).
    const std::string text = GetLastKVBErrorText();
    std::fprintf(stderr, "kovard-demo: %s: cannot create the database: %s%s%s\n", file,
                 DescribeKVBError(GetLastKVBError()).c_str(), text.empty() ? "" : ": ",
                 text.c_str());
    return 1;
  }
  // Closed at once, because the block below opens the same file with exclusive sharing.
  CloseVorandelDataBase(db);
  {
    // One curve: the step response of an RC low-pass, tau = 1 ms, 1000 steps of 10 us.
    ComPtr<IStorage> root;
    // The pointers of this block end with it, which releases the exclusive root before the file is
    // opened for reading.
    ComPtr<IStorage> ds;
    ComPtr<IStream> samples;
    HRESULT hr = StgOpenStorage(path.c_str(), nullptr, STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                                nullptr, 0, root.Out());
    if (FAILED(hr)) return Fail("open for writing", hr);
    // The chain stops at the first call that fails, and hr then holds the code of that call.
    if (FAILED(
            hr = root->OpenStorage(u"DataSet", STGM_SHARE_EXCLUSIVE | STGM_READWRITE, ds.Out())) ||
        FAILED(hr = ds->CreateStream(u"demo_rc_1_TR_1",
                                     STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                                     samples.Out())))
      return Fail("create samples", hr);
    for (int i = 0; i < steps; ++i) {
      // The exponent is -i / 100: i = 0 gives 0, i = 100 (1 ms) gives 1 - 1/e = 0.6321.
      double v = 1.0 - std::exp(-i * 10e-6 / 1e-3);
      if (FAILED(hr = samples->Write(&v, sizeof v, nullptr))) return Fail("write", hr);
    }
    // Released from the inside out, stream before storage, so that no child is open when the root
    // commits.
    samples.Reset();
    ds.Reset();
    if (FAILED(hr = root->Commit(STGC_OVERWRITE))) return Fail("commit", hr);
  }
  CKVBase* ro = OpenVorandelDataBaseRO(file);
  // A failed open shows as version 0 and does not end the program; the storage open below decides
  // the exit status.
  std::printf("%s: results database version %d\n", file, ro != nullptr ? ro->GetVersion() : 0);
  CloseVorandelDataBase(ro);
  ComPtr<IStorage> root;
  HRESULT hr = StgOpenStorage(path.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0,
                              root.Out());
  if (FAILED(hr)) return Fail("open", hr);
  List(root.get(), "");
  ComPtr<IStorage> ds;
  ComPtr<IStream> samples;
  if (FAILED(hr = root->OpenStorage(u"DataSet", STGM_READ | STGM_SHARE_EXCLUSIVE, ds.Out())) ||
      FAILED(
          hr = ds->OpenStream(u"demo_rc_1_TR_1", STGM_READ | STGM_SHARE_EXCLUSIVE, samples.Out())))
    return Fail("open samples", hr);
  std::vector<double> v(steps);
  // Starts at 0, so a read that delivers nothing fails the length check below, as a short one
  // does; 1000 doubles make 8000 bytes.
  uint32_t got = 0;
  samples->Read(v.data(), static_cast<uint32_t>(v.size() * sizeof(double)), &got);
  if (got != v.size() * sizeof(double)) return Fail("read samples", E_FAIL);
  std::printf("RC step response read back: v(0) = %.4f, v(1 ms) = %.4f, v(9.99 ms) = %.4f\n", v[0],
              v[100], v[999]);
  return 0;
}

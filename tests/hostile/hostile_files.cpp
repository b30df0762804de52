/*
 * Records a small results database through the library's own writer and turns copies of its bytes
 * into damaged files. Damages at table level read a stream out of the image, edit its bytes and
 * put it back through the compound file interface, which keeps the container well formed. Damages
 * to the container go through Layout, which finds FAT and directory entries in the raw bytes and
 * overwrites them in place. The order in which the channels are recorded matters, because the
 * edits find a record by counting from the start of the table.
 */
#include "hostile/hostile_files.h"

#include <fstream>
#include <iterator>
#include <string>

#include "kovard/chanvia.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/storage.h"
#include "platform/fs/mem_vfs.h"
#include "platform/storage/format.h"
#include "platform/text/codepage.h"

namespace kovard::hostile {
namespace {

using storage::Get16;
using storage::Get32;

Bytes Record(const std::string& path) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  if (!db) return {};
  if (CKVBStreamChannel* amp = db->USER_AddAndOpenNewSimulation(1, "", "amp", 1, 0, "t")) {
    // The order of these channels is fixed by the damages: UnknownDataType takes the second record
    // as "out", HugeValueSize the fifth as "free".
    CKVBStreamDataSet* t = db->USER_AddChannel(amp, "t", "s", "time", 1);
    CKVBStreamDataSet* out = db->USER_AddChannel(amp, "out", "V", "", 1);
    CKVBStreamDataSet* z = db->USER_AddChannel(amp, "z", "A", "", 2);
    CQXChannel array(eQXArray);
    array.SetArrayDims({2});
    array.SetElementChannel(new CQXChannel(eQXReal));
    array.AddChannel(new CQXChannel(eQXReal));
    array.AddChannel(new CQXChannel(eQXReal));
    CKVBStreamDataSet* arr = db->USER_AddChannel(amp, "arr", "", "", 4, &array);
    // "t" and "out" long enough to need sectors of their own, the rest in the mini stream.
    for (int32_t i = 1; t && out && i <= 600; ++i) {
      t->Store(0.5 * i, i);
      out->Store(i * 1.25, i);
    }
    CKVBStreamDataSet* free = db->USER_AddChannel(amp, "free", "", "", 0, 6);
    for (int32_t i = 1; z && arr && free && i <= 4; ++i) {
      free->Set(6, reinterpret_cast<const unsigned char*>("abcdef"), i);
      free->Store();
      z->Store(i, -i, i);
      array.SetRealPartValueAt(0, i);
      array.SetRealPartValueAt(1, -i);
      arr->Set(&array, i);
      arr->Store();
    }
  }
  for (int32_t run = 1; run <= 2; ++run) {
    CKVBStreamChannel* sweep = db->USER_AddAndOpenNewSimulation(2, "", "sweep", 1, run, "x");
    if (!sweep) continue;
    std::string parameters;
    GenerateExpDataTableName(parameters, "MuSi", "sweep", run);
    if (CKVBStreamExpData* p = db->OpenStreamExpData(parameters.c_str(), 1)) {
      p->SetName("R");
      p->SetVal(100.0 * run);
      p->SetType(1);
      p->SetID(1);
      p->Store();
    }
    if (CKVBStreamDataSet* x = db->USER_AddChannel(sweep, "x", "", "", 1)) {
      for (int32_t i = 1; i <= 3; ++i) x->Store(run * 10.0 + i, i);
    }
  }
  // The file is read back after the close, so the bytes are those the writer finally left.
  CloseVorandelDataBase(db);
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// WithRoot spells the same path again as a UTF-16 literal; the two must agree or the image is not
// found.
constexpr const char* kImage = "/image.kvb";

// Runs body on the root of a file image kept in memory; the image afterwards.
template <class Body>
Bytes WithRoot(const Bytes& file, uint32_t mode, Body body) {
  // When the image does not open as a compound file, body is not run and the bytes come back
  // unchanged.
  fs::MemVfs vfs;
  vfs.SetFile(kImage, file);
  StgOptions opt;
  opt.vfs = &vfs;
  {
    // The inner block releases the root before the image is read back below.
    ComPtr<IStorage> root;
    if (SUCCEEDED(StgOpenStorageEx(u"/image.kvb", mode | STGM_SHARE_EXCLUSIVE, opt, root.Out())))
      body(root.get());
  }
  Bytes out;
  vfs.GetFile(kImage, &out);
  return out;
}

// The storage that element names and the stream's own name.
IStorage* Parent(IStorage* root, const std::string& element, uint32_t mode, ComPtr<IStorage>& sub,
                 std::u16string* name) {
  // "Channel/x" splits into storage "Channel" and stream "x"; without a slash the element lies in
  // the root and sub stays empty. The returned pointer is borrowed from root or sub, so the caller
  // must keep both alive while using it.
  const size_t slash = element.find('/');
  *name = text::AnsiToUtf16(slash == std::string::npos ? element : element.substr(slash + 1));
  if (slash == std::string::npos) return root;
  const std::u16string storage = text::AnsiToUtf16(element.substr(0, slash));
  if (FAILED(root->OpenStorage(storage.c_str(), mode | STGM_SHARE_EXCLUSIVE, sub.Out())))
    return nullptr;
  return sub.get();
}

// The end of the record-encoded string at pos (1-, 3- or 7-byte length prefix);
// npos past the bytes.
size_t SkipString(const std::string& b, size_t pos) {
  auto u8 = [&](size_t at) { return static_cast<uint8_t>(b[at]); };
  if (pos + 1 > b.size()) return std::string::npos;
  size_t len = u8(pos);
  size_t head = 1;
  // 0xFF announces a 16-bit length, and 0xFFFF there a 32-bit one, low byte first. The bytes FF F0
  // FF give 0xFFF0, so 65520 characters follow a 3-byte head.
  if (len == 0xFF) {
    if (pos + 3 > b.size()) return std::string::npos;
    len = u8(pos + 1) | (u8(pos + 2) << 8);
    head = 3;
    if (len == 0xFFFF) {
      if (pos + 7 > b.size()) return std::string::npos;
      len = storage::Get32(reinterpret_cast<const uint8_t*>(b.data() + pos + 3));
      head = 7;
    }
  }
  return pos + head + len <= b.size() ? pos + head + len : std::string::npos;
}

// Offsets in a channel record (version 4) at pos: its data type, its block size and
// its end.
struct ChannelFields {
  size_t dataType = 0, blockSize = 0, end = 0;
};
ChannelFields Channel(const std::string& b, size_t pos) {
  ChannelFields f;
  // Four strings come before the data type, and a fifth string and eight more bytes lie between it
  // and the block size. With the block size at offset 60 holding 12, the block starts at 64 and
  // the record ends at 76. Nothing is checked here, so pos must be the start of a whole record.
  for (int i = 0; i < 4; ++i) pos = SkipString(b, pos);
  f.dataType = pos;
  pos = SkipString(b, pos + 4);
  f.blockSize = pos + 8;
  f.end =
      f.blockSize + 4 + storage::Get32(reinterpret_cast<const uint8_t*>(b.data() + f.blockSize));
  return f;
}

void Put32At(std::string& b, size_t at, uint32_t v) {
  // Overwrites four bytes in place, so the offsets of the following records stay as they were.
  storage::Put32(reinterpret_cast<uint8_t*>(b.data() + at), v);
}

// The channel table of task "amp" changed by edit.
Bytes EditChannels(const Bytes& f, const std::function<void(std::string&)>& edit) {
  // The edit works on a copy of the whole table and may change its length, since PutStream writes
  // the stream anew.
  const std::string table = "Channel/" + FindStream(f, "Channel", "StSi_amp");
  std::string bytes = GetStream(f, table);
  edit(bytes);
  return PutStream(f, table, &bytes);
}

Bytes TruncatedFile(const Bytes& f) {
  return Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(f.size() / 2));
}

Bytes NotCompound(const Bytes&) {
  // 21 characters repeated 100 times make 2100 bytes, more than a 512-byte header, so the content
  // is what is wrong and not the length.
  const std::string text = "t,out\n0.5,1.25\n1,2.5\n";
  Bytes b;
  for (int i = 0; i < 100; ++i) b.insert(b.end(), text.begin(), text.end());
  return b;
}

Bytes TruncatedRecord(const Bytes& f) {
  // The cut falls in the last record, "free"; the ones before it stay whole.
  return EditChannels(f, [](std::string& b) { b.resize(b.size() - 5); });
}

Bytes StringPastTable(const Bytes& f) {
  return EditChannels(f, [](std::string& b) {
    // The table begins with the length prefix of the first record's first string, so no record of
    // "amp" can be reached past it.
    b[0] = '\xFF';
    b[1] = '\xF0';  // 65520 bytes
    b[2] = '\xFF';
  });
}

Bytes HugeChannelInitSize(const Bytes& f) {
  // 0x7FFFFFF0 is still positive as a signed 32-bit number, so a test for negative sizes does not
  // catch it.
  return EditChannels(f, [](std::string& b) { Put32At(b, Channel(b, 0).blockSize, 0x7FFFFFF0u); });
}

Bytes UnknownDataType(const Bytes& f) {  // of the second channel, "out"
  return EditChannels(
      f, [](std::string& b) { Put32At(b, Channel(b, Channel(b, 0).end).dataType, 77); });
}

// The value size of the fifth channel, "free" (its description block), 1.75 GiB.
Bytes HugeValueSize(const Bytes& f) {
  return EditChannels(f, [](std::string& b) {
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) pos = Channel(b, pos).end;
    // The first four bytes of the block hold the value size. The block size before them is left
    // alone, so the record itself still decodes.
    Put32At(b, Channel(b, pos).blockSize + 4, 0x70000000u);
  });
}

Bytes MissingRunTable(const Bytes& f) {
  // A null pointer for the bytes removes the stream; the tables that name it are not touched.
  return PutStream(f, "Run/" + FindStream(f, "Run", "StSi_amp"), nullptr);
}

// Without a slash the name is an element of the root, so the whole sub-storage goes with its
// sample tables.
Bytes MissingStorage(const Bytes& f) { return PutStream(f, "DataSet", nullptr); }

// The sector chain of the samples of "t" (two sectors) leads from its first sector
// back to itself.
Bytes CyclicFat(const Bytes& f) {
  Bytes b = f;
  Layout l(&b);
  const std::string name = FindStream(f, "DataSet", "StSi_amp_0_TR_1");
  // The start sector is at 0x74 of a directory entry. It is a FAT index only for streams of at
  // least 4096 bytes, smaller ones being chained in the mini FAT, which is why "t" has 600
  // samples.
  const uint32_t first = storage::Get32(l.Entry(std::u16string(name.begin(), name.end())) + 0x74);
  l.SetFat(first, first);
  return b;
}

// The storage "Channel" lists itself as its child.
Bytes DirectoryLoop(const Bytes& f) {
  Bytes b = f;
  Layout l(&b);
  // 0x4C is the child field of a directory entry.
  storage::Put32(l.Entry(u"Channel") + 0x4C, l.Sid(u"Channel"));
  return b;
}

// The channel table of "amp" claims 16 MiB.
Bytes SizePastEnd(const Bytes& f) {
  Bytes b = f;
  Layout l(&b);
  const std::string name = FindStream(f, "Channel", "StSi_amp");
  std::u16string wide(name.begin(), name.end());
  // 0x78 is the low half of the stream size. The sector chain is not extended, so it ends long
  // before the claimed size.
  storage::Put32(l.Entry(wide) + 0x78, 16u << 20);
  return b;
}

}  // namespace

const std::map<std::string, Damage>& Damages() {
  // The keys also serve as file names and as gtest parameter names, so they keep to letters and
  // digits. Each needs a row in the table of cases.
  static const std::map<std::string, Damage> damages = {
      {"Sound", [](const Bytes& f) { return f; }},
      {"Empty", [](const Bytes&) { return Bytes(); }},
      {"NotACompoundFile", NotCompound},
      {"TruncatedFile", TruncatedFile},
      {"TruncatedRecord", TruncatedRecord},
      {"StringLengthPastTable", StringPastTable},
      {"HugeChannelInitSize", HugeChannelInitSize},
      {"UnknownDataType", UnknownDataType},
      {"HugeValueSize", HugeValueSize},
      {"MissingRunTable", MissingRunTable},
      {"MissingStorage", MissingStorage},
      {"CyclicFatChain", CyclicFat},
      {"DirectoryLoop", DirectoryLoop},
      {"StreamSizePastEnd", SizePastEnd},
  };
  return damages;
}

const Bytes& SoundFile(const std::string& dir) {
  // The directory counts only on the first call, and a failed recording stays empty for the rest
  // of the process.
  static const Bytes sound = Record(dir + "/sound.kvb");
  return sound;
}

std::string GetStream(const Bytes& file, const std::string& element) {
  std::string bytes;
  WithRoot(file, STGM_READ, [&](IStorage* root) {
    ComPtr<IStorage> sub;
    std::u16string name;
    IStorage* parent = Parent(root, element, STGM_READ, sub, &name);
    ComPtr<IStream> s;
    if (!parent ||
        FAILED(parent->OpenStream(name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out())))
      return;
    char buf[4096];
    uint32_t got = 0;
    while (SUCCEEDED(s->Read(buf, sizeof buf, &got)) && got > 0) bytes.append(buf, got);
  });
  return bytes;
}

Bytes PutStream(const Bytes& file, const std::string& element, const std::string* bytes) {
  return WithRoot(file, STGM_READWRITE, [&](IStorage* root) {
    ComPtr<IStorage> sub;
    std::u16string name;
    IStorage* parent = Parent(root, element, STGM_READWRITE, sub, &name);
    if (!parent) return;
    // STGM_CREATE below replaces an existing stream, so shorter bytes leave no tail of the old
    // ones.
    if (!bytes) {
      parent->DestroyElement(name.c_str());
    } else {
      ComPtr<IStream> s;
      if (SUCCEEDED(parent->CreateStream(
              name.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, s.Out())))
        s->Write(bytes->data(), static_cast<uint32_t>(bytes->size()), nullptr);
    }
    // Commits go from the inside out, so that the root's commit comes after the sub-storage has
    // handed up its changes.
    if (sub) sub->Commit(STGC_DEFAULT);
    root->Commit(STGC_DEFAULT);
  });
}

std::string FindStream(const Bytes& file, const std::string& storage, const std::string& prefix) {
  std::string found;
  WithRoot(file, STGM_READ, [&](IStorage* root) {
    ComPtr<IStorage> sub;
    const std::u16string name = text::AnsiToUtf16(storage);
    std::vector<STATSTG> list;
    if (FAILED(root->OpenStorage(name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, sub.Out())) ||
        FAILED(sub->EnumElements(&list)))
      return;
    for (const STATSTG& st : list) {
      const std::string n = text::Utf16ToAnsi(st.name);
      // The first match in enumeration order wins, and the name comes back without its storage;
      // callers put "Channel/" in front again.
      if (found.empty() && n.compare(0, prefix.size(), prefix) == 0) found = n;
    }
  });
  return found;
}

Layout::Layout(Bytes* file) : f(file) {
  storage::Header h;
  // After a bad header the lists stay empty: Entry then finds nothing and SetFat does nothing.
  if (f->size() < 512 || storage::ParseHeader(f->data(), &h) != storage::HeaderCheck::Ok) return;
  sectorSize = 1u << h.sectorShift;
  firstDirSector = h.firstDirSector;
  for (uint32_t i = 0; i < h.numFatSectors && i < storage::kHeaderDifatSlots; ++i) {
    fatSectors.push_back(h.difat[i]);
    const uint8_t* s = Sector(h.difat[i]);
    for (uint32_t j = 0; s && j < sectorSize / 4; ++j) fat.push_back(Get32(s + 4 * j));
  }
  // The end-of-chain mark is larger than any index into the FAT and ends the loop; the limit of
  // 1000 ends a chain that runs in a circle.
  for (uint32_t s = firstDirSector; s < fat.size() && dirChain.size() < 1000; s = fat[s])
    dirChain.push_back(s);
}

uint8_t* Layout::Sector(uint32_t s) {
  // The header takes the place of one sector, so with 512-byte sectors sector 2 starts at 1536.
  // The 64-bit product keeps a large sector number from wrapping around.
  const uint64_t at = (static_cast<uint64_t>(s) + 1) * sectorSize;
  return at + sectorSize <= f->size() ? f->data() + at : nullptr;
}

void Layout::SetFat(uint32_t s, uint32_t next) {
  const uint32_t perSector = sectorSize / 4;
  if (s / perSector >= fatSectors.size()) return;
  // With 128 entries a sector, entry 130 is number 2 of the second FAT sector. The copy in fat is
  // changed along with the file so that both agree.
  if (uint8_t* p = Sector(fatSectors[s / perSector])) storage::Put32(p + 4 * (s % perSector), next);
  fat[s] = next;
}

uint8_t* Layout::Entry(const std::u16string& name) {
  for (uint32_t s : dirChain) {
    uint8_t* sector = Sector(s);
    for (uint32_t k = 0; sector && k < sectorSize / 128; ++k) {
      uint8_t* e = sector + 128 * k;
      // The name length at 0x40 is in bytes and includes the terminating zero: "Channel" gives (7
      // + 1) * 2 = 16.
      if (Get16(e + 0x40) != (name.size() + 1) * 2) continue;
      std::u16string n;
      for (size_t i = 0; i < name.size(); ++i) n += static_cast<char16_t>(Get16(e + 2 * i));
      if (n == name) return e;
    }
  }
  return nullptr;
}

uint32_t Layout::Sid(const std::u16string& name) {
  const uint8_t* e = Entry(name);
  for (uint32_t i = 0; e && i < dirChain.size(); ++i) {
    const uint8_t* s = Sector(dirChain[i]);
    // The index counts entries along the directory chain, not by place in the file: offset 256 in
    // the chain's second 512-byte sector is 1 * 4 + 2 = 6.
    if (e >= s && e < s + sectorSize)
      return i * (sectorSize / 128) + static_cast<uint32_t>(e - s) / 128;
  }
  return 0xFFFFFFFFu;
}

}  // namespace kovard::hostile

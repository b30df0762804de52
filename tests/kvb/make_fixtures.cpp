// Writes the files that the kvb tests look at into DIR: sound databases recorded
// with the recording API, a version-3 file and a set of damaged files, each damaged
// in one way.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kovard/kovard.h"
#include "platform/storage/names.h"
#include "platform/text/codepage.h"

using namespace kovard;

namespace {

// Cleared by the first failed Expect and never set again. A failed step does not stop the run: the
// remaining fixtures are still attempted, and main turns this flag into the exit status at the
// end.
bool g_ok = true;

// Records and reports a failure but returns normally, so callers still have to test their own
// pointers before using them.
void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "make_fixtures: %s failed\n", what);
    g_ok = false;
  }
}

// Goes by way of UTF-16, so a literal written in UTF-8 here reaches the recording API in the ANSI
// code page.
std::string Ansi(const char* utf8) { return text::Utf16ToAnsi(storage::Utf8ToUtf16(utf8)); }

// Task "amp" (one transient) and task "filter" with two AC runs; every kind of
// plain channel value.
void RecordGood(const std::string& path) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  Expect(db != nullptr, "create");
  if (!db) return;
  CKVBStreamChannel* tr = db->USER_AddAndOpenNewSimulation(1, "", "amp", 1, 0, "t");
  Expect(tr != nullptr, "simulation amp");
  if (tr) {
    CKVBStreamDataSet* t = db->USER_AddChannel(tr, "t", "s", "time", 1);
    CKVBStreamDataSet* out = db->USER_AddChannel(tr, "out", "V", "output", 1);
    CKVBStreamDataSet* n = db->USER_AddChannel(tr, "n", "", "count", 6);
    CKVBStreamDataSet* c = db->USER_AddChannel(tr, "c", "", "state", 7);
    CKVBStreamDataSet* u = db->USER_AddChannel(tr, Ansi("Ü,\"q\""), "A", "odd name", 1);
    Expect(t && out && n && c && u, "channels amp");
    // The pointers are tested again in the loop condition because Expect does not leave the
    // function. Step indices start at 1, here 1 to 6.
    for (int32_t i = 1; t && out && n && c && u && i <= 6; ++i) {
      t->Store(0.5 * (i - 1), i);
      // Gives 0 for steps 1 to 3 and 1.25 for steps 4 to 6. The entries main writes for
      // v3_gaps.kvb repeat these values at steps 1, 3 and 5, so keep the two in agreement.
      out->Store(i < 4 ? 0.0 : 1.25, i);
      // Integer division gives 0, 1, 1, 2, 2, 3, so some steps repeat the value before them.
      n->Set(i / 2, i);
      n->Store();
      c->Set(static_cast<char>('a' + i % 2), i);
      c->Store();
      u->Store(-1.0 / i, i);
    }
  }
  // The run number becomes part of the element names: main later addresses the channel tables as
  // MuSi_filter_1_AC and MuSi_filter_2_AC, and the parameters of run 2 as MuSi_filter_2_ED.
  // Renaming the task or changing the run numbers breaks those paths.
  for (int32_t run = 1; run <= 2; ++run) {
    CKVBStreamChannel* ac = db->USER_AddAndOpenNewSimulation(2, "", "filter", 3, run, "f");
    Expect(ac != nullptr, "simulation filter");
    if (!ac) continue;
    std::string parameters;
    GenerateExpDataTableName(parameters, "MuSi", "filter", run);
    CKVBStreamExpData* p = db->OpenStreamExpData(parameters.c_str(), 1);
    Expect(p != nullptr, "parameters");
    // R differs between the runs (1000 and 2000) while C is the same in both.
    for (const auto& [name, value] : {std::pair{"R", 1000.0 * run}, std::pair{"C", 1e-6}}) {
      if (!p) break;
      p->SetName(name);
      p->SetVal(value);
      p->SetType(1);
      p->SetID(1);
      Expect(p->Store() != 0, "store parameter");
    }
    CKVBStreamDataSet* f = db->USER_AddChannel(ac, "f", "Hz", "", 1);
    CKVBStreamDataSet* h = db->USER_AddChannel(ac, "H", "", "transfer", 2);
    Expect(f && h, "channels filter");
    for (int32_t i = 1; f && h && i <= 4; ++i) {
      // Frequencies are 10, 100, 1000 and 10000. In run 1 at 100 the sample of H is 0.5 - 1i; in
      // run 2 the imaginary part doubles to -2.
      const double freq = std::pow(10.0, i);
      f->Store(freq, i);
      h->Store(1.0 / (1.0 + freq * freq / 1e4), -run * freq / 100.0, i);
    }
  }
  Expect(db->Flush(1) == 1, "flush");
  CloseVorandelDataBase(db);
}

// Task "bus": an array of two reals and a record of a real, an integer and a
// complex value.
void RecordComposite(const std::string& path) {
  CKVBase* db = OpenVorandelDataBase(path.c_str());
  Expect(db != nullptr, "open");
  if (!db) return;
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "bus", 1, 0, "t");
  Expect(table != nullptr, "simulation bus");
  CQXChannel array(eQXArray);
  array.SetElementChannel(new CQXChannel(eQXReal));
  array.SetArrayDims({2});
  for (int i = 0; i < 2; ++i) array.AddChannel(new CQXChannel(eQXReal));
  CQXChannel record(eQXRecord);
  for (const auto& [name, type] :
       {std::pair{"x", eQXReal}, std::pair{"k", eQXInteger}, std::pair{"z", eQXComplex}}) {
    auto* field = new CQXChannel(type);
    field->SetName(name);
    record.AddChannel(field);
  }
  if (table) {
    CKVBStreamDataSet* t = db->USER_AddChannel(table, "t", "s", "", 1);
    CKVBStreamDataSet* a = db->USER_AddChannel(table, "a", "V", "", 4, &array);
    CKVBStreamDataSet* r = db->USER_AddChannel(table, "r", "", "", 8, &record);
    Expect(t && a && r, "channels bus");
    for (int32_t i = 1; t && a && r && i <= 3; ++i) {
      t->Store(i * 0.25, i);
      array.SetRealPartValueAt(0, i);
      array.SetRealPartValueAt(1, -i);
      a->Set(&array, i);
      a->Store();
      record.SetRealPartValueAt(0, i / 8.0);
      record.SetIntegerValueAt(1, 10 * i);
      record.SetRealPartValueAt(2, 1);
      record.SetImaginaryPartValueAt(2, i);
      r->Set(&record, i);
      r->Store();
    }
  }
  Expect(db->Flush(1) == 1, "flush");
  CloseVorandelDataBase(db);
}

// Task "names": names that are not names of HDF5 members ("x/y", ".", a repeated
// name), a free channel, an enumeration and an array of arrays.
void RecordNames(const std::string& path) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  Expect(db != nullptr, "create names");
  if (!db) return;
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "names", 1, 0, "t");
  Expect(table != nullptr, "simulation names");
  // Built as an outer array of two row arrays, each with two real elements, rather than as one
  // flat array of four.
  CQXChannel matrix(eQXArray);
  matrix.SetArrayDims({2, 2});
  for (int i = 0; i < 2; ++i) {
    auto* row = new CQXChannel(eQXArray);
    row->SetArrayDims({2});
    for (int j = 0; j < 2; ++j) row->AddChannel(new CQXChannel(eQXReal));
    matrix.AddChannel(row);
  }
  CQXChannel zone(eQXEnum);
  zone.AddEnumMeaning(new CQXEnumMeaning(0, "low"));
  zone.AddEnumMeaning(new CQXEnumMeaning(1, "high"));
  if (table) {
    CKVBStreamDataSet* t = db->USER_AddChannel(table, "t", "s", "", 1);
    CKVBStreamDataSet* xy = db->USER_AddChannel(table, "x/y", "V", "slash", 1);
    CKVBStreamDataSet* again = db->USER_AddChannel(table, "x/y", "", "repeated", 6);
    CKVBStreamDataSet* dot = db->USER_AddChannel(table, ".", "", "dot", 7);
    // No sample is ever stored in this channel; the loop below only tests its pointer.
    CKVBStreamDataSet* blob = db->USER_AddChannel(table, "blob", "", "free", 0, 8);
    CKVBStreamDataSet* m = db->USER_AddChannel(table, "m", "A", "", 4, &matrix);
    CKVBStreamDataSet* e = db->USER_AddChannel(table, "e", "", "", 5, &zone);
    Expect(t && xy && again && dot && blob && m && e, "channels names");
    for (int32_t i = 1; t && xy && again && dot && blob && m && e && i <= 3; ++i) {
      t->Store(i - 1.0, i);
      xy->Store(i * 1.5, i);
      // Negative integers keep the second "x/y" distinguishable from the first: -1, -2, -3 against
      // 1.5, 3, 4.5.
      again->Set(-i, i);
      again->Store();
      dot->Set(static_cast<char>('0' + i), i);
      dot->Store();
      // The position counts the real elements across both rows, so it runs from 0 to 3. Step 2
      // stores 20, 21, 22 and 23.
      for (int32_t k = 0; k < 4; ++k) matrix.SetRealPartValueAt(k, 10 * i + k);
      m->Set(&matrix, i);
      m->Store();
      // Steps 1, 2 and 3 store 1, 0 and 1, which the enumeration calls high, low and high.
      e->Set(i % 2, i);
      e->Store();
    }
  }
  Expect(db->Flush(1) == 1, "flush names");
  CloseVorandelDataBase(db);
}

// Task "wide": samples that HDF5 cannot describe as one dataset: a record of 5000
// fields (its type is larger than an HDF5 object header holds) and arrays nested 32
// deep (one dimension more than HDF5 allows, with the steps).
void RecordWide(const std::string& path) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  Expect(db != nullptr, "create wide");
  if (!db) return;
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "wide", 1, 0, "t");
  Expect(table != nullptr, "simulation wide");
  CQXChannel wide(eQXRecord);
  for (int i = 0; i < 5000; ++i) wide.AddChannel(new CQXChannel(eQXReal));
  CQXChannel deep(eQXReal);
  // Each pass wraps the current channel in one more array: inner takes over deep, outer holds
  // inner, and deep is set up again from outer. It starts as a plain real, so it ends with
  // kMaxNesting arrays around that real. The last step must stay inside the loop because outer
  // lives for one pass only.
  for (int level = 0; level < CQXChannel::kMaxNesting; ++level) {
    CQXChannel outer(eQXArray);
    auto* inner = new CQXChannel();
    inner->InitFromChannel(&deep);
    outer.AddChannel(inner);
    deep.InitFromChannel(&outer);
  }
  if (table) {
    CKVBStreamDataSet* t = db->USER_AddChannel(table, "t", "s", "", 1);
    CKVBStreamDataSet* w = db->USER_AddChannel(table, "wide", "", "", 8, &wide);
    CKVBStreamDataSet* d = db->USER_AddChannel(table, "deep", "", "", 4, &deep);
    Expect(t && w && d, "channels wide");
    for (int32_t i = 1; t && w && d && i <= 2; ++i) {
      t->Store(i, i);
      w->Set(&wide, i);
      w->Store();
      d->Set(&deep, i);
      d->Store();
    }
  }
  Expect(db->Flush(1) == 1, "flush wide");
  CloseVorandelDataBase(db);
}

// Stream "element" ("Storage/name", or "name" in the root) of the file: bytes
// replaced (put), removed (bytes null) or read (get).
bool WithElement(const std::string& path, const std::string& element, const std::string* put,
                 std::string* get) {
  const std::u16string wpath = text::AnsiToUtf16(path);
  ComPtr<IStorage> root;
  // The presence of get alone selects read access. The open is exclusive, so the recording
  // functions must have closed the database before this is called.
  const uint32_t mode = (get ? STGM_READ : STGM_READWRITE) | STGM_SHARE_EXCLUSIVE;
  if (FAILED(StgOpenStorage(wpath.c_str(), nullptr, mode, nullptr, 0, root.Out()))) return false;
  ComPtr<IStorage> sub;
  // An element without a slash, such as "Version", stays with the root. "DataSet/left_over" opens
  // the storage DataSet and leaves left_over as the stream name.
  IStorage* parent = root.get();
  std::string name = element;
  if (const auto slash = element.find('/'); slash != std::string::npos) {
    const std::u16string ws = text::AnsiToUtf16(element.substr(0, slash));
    if (FAILED(root->OpenStorage(ws.c_str(), mode, sub.Out()))) return false;
    parent = sub.get();
    name = element.substr(slash + 1);
  }
  const std::u16string wn = text::AnsiToUtf16(name);
  bool ok = true;
  if (get) {
    ComPtr<IStream> s;
    ok = SUCCEEDED(parent->OpenStream(wn.c_str(), mode, s.Out()));
    get->clear();
    char buf[4096];
    uint32_t got = 0;
    while (ok && SUCCEEDED(s->Read(buf, sizeof buf, &got)) && got > 0) get->append(buf, got);
    return ok;
  }
  // With neither get nor put the element is destroyed.
  if (!put) {
    ok = SUCCEEDED(parent->DestroyElement(wn.c_str()));
  } else {
    ComPtr<IStream> s;
    uint32_t written = 0;
    // STGM_CREATE replaces an existing stream, so no tail of a longer old content remains behind
    // the new bytes.
    ok = SUCCEEDED(parent->CreateStream(wn.c_str(), STGM_CREATE | mode, s.Out())) &&
         SUCCEEDED(s->Write(put->data(), static_cast<uint32_t>(put->size()), &written));
  }
  // Commits go from the inside out: the substorage first, then the root. The stream has already
  // been released at the end of its block.
  if (sub) ok = ok && SUCCEEDED(sub->Commit(STGC_DEFAULT));
  sub.Reset();
  return ok && SUCCEEDED(root->Commit(STGC_DEFAULT));
}

// Returns an empty string when the element cannot be opened; the failure is kept in g_ok.
std::string Get(const std::string& path, const std::string& element) {
  std::string bytes;
  Expect(WithElement(path, element, nullptr, &bytes), ("read " + element).c_str());
  return bytes;
}
void Put(const std::string& path, const std::string& element, const std::string& bytes) {
  Expect(WithElement(path, element, &bytes, nullptr), ("write " + element).c_str());
}
void Remove(const std::string& path, const std::string& element) {
  Expect(WithElement(path, element, nullptr, nullptr), ("remove " + element).c_str());
}

// Copies the bytes in the order of the host; on a little-endian machine 3 becomes 03 00 00 00.
std::string I32(int32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}
// One length byte followed by the characters, with no terminator: "real" takes five bytes. The
// length has to fit in that byte, so at most 255 characters.
std::string Str(const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; }
// One data set entry of 12 bytes: the 8-byte value, then the 4-byte step index it belongs to.
std::string Real(double v, int32_t index) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s + I32(index);
}

// Copies good.kvb as it is at the moment of the call, so copies made before RecordComposite lack
// the task "bus". Returns the new path for direct use in Put, Get or Remove.
std::string Copy(const std::string& dir, const std::string& name) {
  const std::string to = dir + "/" + name;
  std::filesystem::copy_file(dir + "/good.kvb", to,
                             std::filesystem::copy_options::overwrite_existing);
  return to;
}

void WriteRaw(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

constexpr const char* kTrTable = "Channel/StSi_amp_0_TR";
// The trailing number is the position of the channel in its table, and out is added second in
// RecordGood. Adding a channel before it would point the damaged files at another data set.
constexpr const char* kOutSet = "DataSet/StSi_amp_0_TR_2";  // channel "out"

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fixtures DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  const std::string good = dir + "/good.kvb";
  std::filesystem::remove(good);
  RecordGood(good);

  // Sound files that the maintenance commands change: a version-3 file (version
  // record 3, channel records without a description block) and a file to compress.
  {
    const std::string v3 = Copy(dir, "v3.kvb");
    Put(v3, "Version", I32(3) + std::string(1, '\0'));
    // Channel records without the description block; the real samples keep their
    // entries (every step stored), the amp task keeps t and out only.
    auto channel = [](const std::string& name, const std::string& unit, const char* typeName,
                      int32_t type, const std::string& table, int32_t id) {
      return Str(name) + Str(unit) + Str("") + Str(typeName) + I32(type) + Str(table) + I32(id) +
             I32(0);
    };
    Put(v3, kTrTable,
        channel("t", "s", "real", 1, "StSi_amp_0_TR_1", 1) +
            channel("out", "V", "real", 1, "StSi_amp_0_TR_2", 2));
    for (const char* run : {"1", "2"}) {
      const std::string table = std::string("MuSi_filter_") + run + "_AC";
      Put(v3, "Channel/" + table,
          channel("f", "Hz", "real", 1, table + "_1", 1) +
              channel("H", "", "cplx", 2, table + "_2", 2));
    }
    for (const char* n : {"3", "4", "5"}) Remove(v3, std::string("DataSet/StSi_amp_0_TR_") + n);
    // Version tables that cannot be converted: a second record of another version,
    // and a second record cut short.
    const std::string v3Record = I32(3) + std::string(1, '\0');
    for (const auto& [name, table] :
         {std::pair<std::string, std::string>{"v3_mixed_versions.kvb",
                                              v3Record + I32(5) + std::string(1, '\0')},
          {"v3_cut_version.kvb", v3Record + std::string("\x03\x00", 2)}}) {
      const std::string path = dir + "/" + name;
      std::filesystem::copy_file(v3, path, std::filesystem::copy_options::overwrite_existing);
      Put(path, "Version", table);
    }
    // The same with steps 2, 4 and 6 of out never stored.
    const std::string gaps = dir + "/v3_gaps.kvb";
    std::filesystem::copy_file(v3, gaps, std::filesystem::copy_options::overwrite_existing);
    Put(gaps, kOutSet, Real(0, 1) + Real(0, 3) + Real(1.25, 5));
  }

  RecordComposite(good);  // after the version-3 copy, which cannot describe composites
  const std::string names = dir + "/names.kvb";
  std::filesystem::remove(names);
  RecordNames(names);
  const std::string wide = dir + "/wide.kvb";
  std::filesystem::remove(wide);
  RecordWide(wide);

  // Damaged files, one fault each.
  std::string bytes(static_cast<size_t>(std::filesystem::file_size(good)), '\0');
  std::ifstream(good, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  WriteRaw(dir + "/empty.kvb", "");
  WriteRaw(dir + "/text.kvb", "this is not a results database\n");
  WriteRaw(dir + "/truncated.kvb", bytes.substr(0, bytes.size() / 2));
  // A sound file followed by part of a sector: what a writer killed in the middle of
  // an append leaves past its last commit.
  WriteRaw(dir + "/cut_tail.kvb", bytes + std::string(1000, '\x5A'));
  {
    std::string header = bytes;
    for (size_t i = 0x4C; i < 0x4C + 16 && i < header.size(); ++i) header[i] = '\x7F';
    WriteRaw(dir + "/bad_fat.kvb", header);
  }
  Remove(Copy(dir, "no_dataset.kvb"), kOutSet);
  Remove(Copy(dir, "no_run_table.kvb"), "Run/StSi_amp");
  {
    const std::string path = Copy(dir, "short_record.kvb");
    const std::string table = Get(path, kTrTable);
    Put(path, kTrTable, table.substr(0, table.size() - 7));
  }
  {
    const std::string path = Copy(dir, "bad_index.kvb");
    Put(path, kOutSet, Real(0, 1) + Real(2, 4) + Real(3, 3));
  }
  {
    const std::string path = Copy(dir, "first_index.kvb");
    Put(path, kOutSet, Real(0, 2));
  }
  {
    const std::string path = Copy(dir, "beyond.kvb");
    Put(path, kOutSet, Real(0, 1) + Real(2, 9));
  }
  {
    const std::string path = Copy(dir, "partial_entry.kvb");
    Put(path, kOutSet, Real(0, 1) + "\x01\x02\x03");
  }
  Put(Copy(dir, "orphan.kvb"), "DataSet/left_over", Real(1, 1));
  {
    const std::string path = Copy(dir, "short_parameters.kvb");
    const std::string table = Get(path, "ExpData/MuSi_filter_2_ED");
    Put(path, "ExpData/MuSi_filter_2_ED", table.substr(0, table.size() - 3));
  }
  {
    // Channel "a" of task "bus" with a description block that does not decode.
    const std::string path = Copy(dir, "bad_description.kvb");
    auto record = [](const std::string& name, const char* typeName, int32_t type, int32_t n,
                     const std::string& block) {
      return Str(name) + Str("") + Str("") + Str(typeName) + I32(type) +
             Str("StSi_bus_0_TR_" + std::to_string(n)) + I32(n) + I32(0) +
             I32(static_cast<int32_t>(block.size())) + block;
    };
    Put(path, "Channel/StSi_bus_0_TR",
        record("t", "real", 1, 1, "") + record("a", "array", 4, 2, "\xFF\xFF\xFF\x7F"));
  }
  {
    // A second task "AMP" whose run table is, in the file, that of the task "amp"
    // (as files were left where two tasks differing only in case were recorded).
    const std::string path = Copy(dir, "shared_tables.kvb");
    Put(path, "Exp/Main",
        Get(path, "Exp/Main") + Str("StSi") + Str("StSi_AMP") + I32(1) + Str("AMP") + Str("") +
            I32(1));
  }
  {
    const std::string path = Copy(dir, "bad_version.kvb");
    Put(path, "Version", I32(7) + std::string(1, '\0'));
  }
  return g_ok ? 0 : 1;
}

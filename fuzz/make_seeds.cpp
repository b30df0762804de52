// Writes the seed inputs of the fuzzing targets below the folder given:
//   database/  whole results database files (version 4 and 3) with a channel of
//              every data type and their samples;
//   records/   each table of those files as the records target takes it: a byte
//              for the record kind (and for sample tables the data type and the
//              size of one value), then the table's bytes;
//   archive/   archives of nested objects, references and the library's stored
//              component classes;
//   chanvia_read/ the channel descriptions that the channel records of those files
//              carry;
//   auto_reader/  the database files again, for the automation reader, and states
//              of one file as a recording changes it (changing.kvb);
//   component/ stored forms of the recording component as Ext_Serialize takes
//              them, after a byte that chooses loading with or without a model.
// Usage: kovard_make_seeds <fuzz/corpus>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kovard/archive.h"
#include "kovard/chanvia.h"
#include "kovard/com_database.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/memfile.h"
#include "kovard/storage.h"
#include "platform/text/codepage.h"

namespace {

using namespace kovard;
namespace stdfs = std::filesystem;

void Save(const stdfs::path& file, const std::string& bytes) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Le32(int32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

// Data type and value size of each sample table made.
using SampleTables = std::map<std::string, std::pair<int32_t, int32_t>>;

CQXChannel* Leaf(EQXDataTypes type, const char* name) {
  auto* c = new CQXChannel(type);
  c->SetName(name);
  return c;
}

// A database with one channel of each data type, a few samples each (some steps
// left out, as data reduction stores them), and parameter tables.
void Build(const std::string& path, SampleTables& tables) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  CKVBStreamChannel* channels =
      db ? db->USER_AddAndOpenNewSimulation(2, "", "seed", 1, 1, "t") : nullptr;
  if (!channels) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    std::exit(1);
  }
  const auto note = [&](CKVBStreamDataSet* d) {
    if (d) tables[d->GetStreamName()] = {d->GetDataType(), d->GetChannelValSize()};
    return d;
  };
  CKVBStreamDataSet* d = note(db->USER_AddChannel(channels, "real", "V", "", 1));
  for (int32_t i = 1; i <= 6; i += 2) d->Store(0.5 * i, i);
  d = note(db->USER_AddChannel(channels, "cplx", "A", "", 2));
  d->Store(1.0, -1.0, 1);
  d->Store(2.0, 0.5, 4);
  d = note(db->USER_AddChannel(channels, "integ", "", "", 6));
  d->Set(7, 1);
  d->Store();
  d->Set(-3, 3);
  d->Store();
  d = note(db->USER_AddChannel(channels, "char", "", "", 7));
  d->Set('a', 1);
  d->Store();
  d = note(db->USER_AddChannel(channels, "free", "", "", 0, 6));
  d->Set(6, reinterpret_cast<const unsigned char*>("abcdef"), 2);
  d->Store();

  CQXChannel array(eQXArray);
  array.SetArrayDims({2});
  array.SetElementChannel(Leaf(eQXReal, "e"));
  array.AddChannel(Leaf(eQXReal, "x0"));
  array.AddChannel(Leaf(eQXReal, "x1"));
  d = note(db->USER_AddChannel(channels, "array", "", "", 4, &array));
  array.SetRealPartValueAt(1, 2.5);
  d->Set(&array, 1);
  d->Store();

  CQXChannel record(eQXRecord);
  record.AddChannel(Leaf(eQXComplex, "z"));
  record.AddChannel(Leaf(eQXChar, "c"));
  CQXChannel* e = Leaf(eQXEnum, "mode");
  e->AddEnumMeaning(new CQXEnumMeaning(1, "on"));
  e->AddEnumMeaning(new CQXEnumMeaning(0, "off"));
  record.AddChannel(e);
  d = note(db->USER_AddChannel(channels, "record", "", "", 8, &record));
  d->Set(&record, 2);
  d->Store();

  CQXChannel enumeration(eQXEnum);
  enumeration.AddEnumMeaning(new CQXEnumMeaning(2, "two"));
  d = note(db->USER_AddChannel(channels, "enum", "", "", 5, &enumeration));
  d->Set(2, 1);
  d->Store();
  CloseVorandelDataBase(db);

  // Parameter tables under the names that the experiment and run records give.
  std::string expData, taskData;
  db = OpenVorandelDataBaseRO(path.c_str());
  if (CKVBStreamExp* exp = db->OpenStreamExp("Main", 0); exp && exp->Load()) {
    taskData = exp->GetTaskData();
    if (CKVBStreamRun* run = db->OpenStreamRun(exp->GetTableName().c_str(), 0); run && run->Load())
      expData = run->GetExpData();
  }
  CloseVorandelDataBase(db);
  db = OpenVorandelDataBase(path.c_str());
  if (CKVBStreamExpData* p =
          db && !expData.empty() ? db->OpenStreamExpData(expData.c_str(), 1) : nullptr) {
    p->SetName("R1");
    p->SetVal(1000.0);
    p->SetType(1);
    p->Store();
  }
  if (CKVBStreamTaskData* p =
          db && !taskData.empty() ? db->OpenStreamTaskData(taskData.c_str(), 1) : nullptr) {
    p->SetName("Tend");
    p->SetVal("1e-3");
    p->Store();
  }
  CloseVorandelDataBase(db);
}

// Every stream of the file, by "<storage>/<name>" ("Version" for the root's).
std::map<std::string, std::string> Tables(const std::string& path) {
  std::map<std::string, std::string> out;
  ComPtr<IStorage> root;
  if (FAILED(StgOpenStorage(StgPathName(path).c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE,
                            nullptr, 0, root.Out())))
    return out;
  const auto read = [&](IStorage* stg, const std::string& prefix) {
    std::vector<STATSTG> list;
    stg->EnumElements(&list);
    for (const STATSTG& st : list) {
      if (st.type != STGTY_STREAM) continue;
      ComPtr<IStream> s;
      if (FAILED(stg->OpenStream(st.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out())))
        continue;
      std::string bytes(static_cast<size_t>(st.size), '\0');
      uint32_t got = 0;
      s->Read(bytes.data(), static_cast<uint32_t>(bytes.size()), &got);
      bytes.resize(got);
      out[prefix + text::Utf16ToAnsi(st.name)] = bytes;
    }
  };
  read(root.get(), "");
  std::vector<STATSTG> list;
  root->EnumElements(&list);
  for (const STATSTG& st : list) {
    ComPtr<IStorage> sub;
    if (st.type == STGTY_STORAGE &&
        SUCCEEDED(root->OpenStorage(st.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, sub.Out())))
      read(sub.get(), text::Utf16ToAnsi(st.name) + "/");
  }
  return out;
}

// The version record of a file rewritten (an older file's layout otherwise).
void SetVersion(const std::string& path, int32_t version) {
  ComPtr<IStorage> root;
  ComPtr<IStream> s;
  if (FAILED(StgOpenStorage(StgPathName(path).c_str(), nullptr,
                            STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, root.Out())) ||
      FAILED(root->CreateStream(u"Version", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                s.Out())))
    return;
  const std::string bytes = Le32(version) + std::string(1, '\0');
  s->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
  s.Reset();
  root->Commit(0);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void RecordSeeds(const stdfs::path& out, const std::string& path, const SampleTables& samples) {
  const std::map<std::string, char> kinds = {{"Exp", 0},     {"Run", 1},     {"Analysis", 2},
                                             {"Channel", 3}, {"ExpData", 4}, {"TaskData", 5}};
  for (const auto& [name, bytes] : Tables(path)) {
    const std::string storage = name.substr(0, name.find('/'));
    std::string seed;
    if (name == "Version") {
      seed = std::string(1, 6);
    } else if (storage == "DataSet") {
      const auto it = samples.find(name.substr(name.find('/') + 1));
      if (it == samples.end()) continue;
      seed = std::string(1, 7) + static_cast<char>(it->second.first) + Le32(it->second.second);
    } else if (kinds.count(storage)) {
      seed = std::string(1, kinds.at(storage));
    } else {
      continue;
    }
    std::string file = name;
    for (char& c : file) {
      if (c == '/') c = '-';
    }
    Save(out / file, seed + bytes);
  }
}

// Archive seeds, stored field by field: a leaf, a node that lists a leaf, itself,
// the null object and the leaf again, and the library's component classes.
void ArchiveSeeds(const stdfs::path& out) {
  const auto save = [&](const char* name, auto fill) {
    CMemFile f;
    {
      CArchive ar(f, CArchive::store);
      fill(ar);
    }
    Save(out / name, std::string(reinterpret_cast<const char*>(f.GetBuffer()), f.GetLength()));
  };
  const auto newClass = [](CArchive& ar, uint16_t schema, std::string_view name) {
    ar << uint16_t{0xFFFF} << schema << static_cast<uint16_t>(name.size());
    ar.Write(name.data(), name.size());
  };
  const auto leaf = [&](CArchive& ar) {
    newClass(ar, 3, "CFuzzLeaf");
    ar << int32_t{42} << int16_t{-2} << uint8_t{7} << 1.5 << std::string_view("leaf");
  };
  save("leaf", leaf);
  save("node", [&](CArchive& ar) {
    newClass(ar, 0, "CFuzzNode");  // class 1, object 1
    ar << uint32_t{5};
    leaf(ar);           // class 2, object 2
    ar << uint16_t{1};  // object 1 (the node itself)
    ar << uint16_t{0};  // null
    ar << uint16_t{2};  // object 2 again
    ar << uint16_t{0x8002} << int32_t{1} << int16_t{0} << uint8_t{0} << 0.0
       << std::string_view("");  // a new leaf of class 2
  });
  save("component", [&](CArchive& ar) { newClass(ar, 0, "CCom_Database"); });
  save("component-data", [&](CArchive& ar) { newClass(ar, 0, "CFreeData_CComDatabase"); });
}

// The description blocks of the channel records of the file's first analysis.
void DescriptionSeeds(const stdfs::path& out, const std::string& path) {
  CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
  std::string channels;
  if (CKVBStreamExp* exp = db ? db->OpenStreamExp("Main", 0) : nullptr; exp && exp->Load()) {
    CKVBStreamRun* run = db->OpenStreamRun(exp->GetTableName().c_str(), 0);
    CKVBStreamAnalysis* an =
        run && run->Load() ? db->OpenStreamAnalysis(run->GetTableName().c_str(), 0) : nullptr;
    if (an && an->Load()) channels = an->GetTableName();
  }
  CKVBStreamChannel* c = channels.empty() ? nullptr : db->OpenStreamChannel(channels.c_str(), 0);
  while (c && c->Load()) {
    if (c->GetChannelInitSize() > 0) {
      Save(out / c->GetName(), std::string(reinterpret_cast<const char*>(c->GetChannelInit()),
                                           static_cast<size_t>(c->GetChannelInitSize())));
    }
  }
  CloseVorandelDataBase(db);
}

// The component's stored form: the stored-data version and the task record (or
// the null object), each after the byte for either way of loading.
void ComponentSeeds(const stdfs::path& out) {
  const auto save = [&](const std::string& name, CFreeData_CComDatabase* task) {
    CMemFile f;
    {
      CArchive ar(f, CArchive::store);
      ar << int32_t{1};
      ar.WriteObject(task);
    }
    const std::string bytes(reinterpret_cast<const char*>(f.GetBuffer()), f.GetLength());
    Save(out / (name + "-alone"), std::string(1, '\0') + bytes);
    Save(out / (name + "-model"), std::string(1, '\1') + bytes);
  };
  CFreeData_CComDatabase task;
  task.m_nTaskType = 8;
  task.m_nRunNumber = 2;
  task.m_strTypeName = "TrSi";
  task.m_strTaskName = "seed";
  task.m_strFileStem = "stem";
  task.m_strDbFile = "stored.kvb";
  save("task", &task);
  task.m_nTaskType = 1;
  task.m_strDbFile.clear();
  save("task-nofile", &task);
  save("null", nullptr);
}

// States of one file as a recording changes it, for the automation reader, which
// reads them one after the other under one handle: a base channel and a record
// channel with 2 samples, after a later flush with 7, then recorded again with 2.
void ChangingSeed(const stdfs::path& seed, const stdfs::path& work) {
  const std::string path = (work / "changing.kvb").string();
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  CKVBStreamChannel* channels =
      db ? db->USER_AddAndOpenNewSimulation(1, "", "poll", 1, 0, "t") : nullptr;
  CQXChannel record(eQXRecord);
  record.AddChannel(Leaf(eQXReal, "x"));
  record.AddChannel(Leaf(eQXComplex, "z"));
  CKVBStreamDataSet* t = channels ? db->USER_AddChannel(channels, "t", "s", "", 1) : nullptr;
  CKVBStreamDataSet* r =
      channels ? db->USER_AddChannel(channels, "rec", "", "", 8, &record) : nullptr;
  if (!t || !r) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    std::exit(1);
  }
  std::string states;
  const std::string next = "\n--next state of the file--\n";
  int32_t step = 0;
  for (int32_t samples : {2, 5}) {
    for (int32_t i = 0; i < samples; ++i) {
      ++step;
      t->Store(0.5 * step, step);
      record.SetRealPartValueAt(0, step);
      record.SetImaginaryPartValueAt(1, -step);
      r->Set(&record, step);
      r->Store();
    }
    db->Flush(0);
    states += ReadFile(path) + next;
  }
  CloseVorandelDataBase(db);
  db = OpenVorandelDataBase(path.c_str());
  channels = db ? db->USER_AddAndOpenNewSimulation(1, "", "poll", 1, 0, "t") : nullptr;
  t = channels ? db->USER_AddChannel(channels, "t", "s", "", 1) : nullptr;
  r = channels ? db->USER_AddChannel(channels, "rec", "", "", 8, &record) : nullptr;
  for (int32_t i = 1; t && r && i <= 2; ++i) {
    t->Store(10.0 * i, i);
    r->Set(&record, i);
    r->Store();
  }
  CloseVorandelDataBase(db);
  Save(seed, states + ReadFile(path));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const stdfs::path out = argv[1];
  const stdfs::path work =
      stdfs::temp_directory_path() / ("kovard_seeds_" + std::to_string(::getpid()));
  stdfs::create_directories(work);
  const std::string v4 = (work / "v4.kvb").string();
  SampleTables samples;
  Build(v4, samples);
  Save(out / "database" / "v4.kvb", ReadFile(v4));
  Save(out / "auto_reader" / "v4.kvb", ReadFile(v4));
  DescriptionSeeds(out / "chanvia_read", v4);
  RecordSeeds(out / "records", v4, samples);
  // A task with a second run, for the run selectors of the automation reader.
  const std::string runs = (work / "runs.kvb").string();
  stdfs::copy_file(v4, runs);
  if (CKVBase* db = OpenVorandelDataBase(runs.c_str())) {
    if (CKVBStreamChannel* c = db->USER_AddAndOpenNewSimulation(2, "", "seed", 1, 2, "t")) {
      if (CKVBStreamDataSet* d = db->USER_AddChannel(c, "real", "V", "", 1)) {
        for (int32_t i = 1; i <= 3; ++i) d->Store(-0.5 * i, i);
      }
    }
    CloseVorandelDataBase(db);
    Save(out / "auto_reader" / "runs.kvb", ReadFile(runs));
  }
  ChangingSeed(out / "auto_reader" / "changing.kvb", work);
  SetVersion(v4, 3);
  Save(out / "database" / "v3.kvb", ReadFile(v4));
  Save(out / "auto_reader" / "v3.kvb", ReadFile(v4));
  ArchiveSeeds(out / "archive");
  ComponentSeeds(out / "component");
  stdfs::remove_all(work);
  return 0;
}

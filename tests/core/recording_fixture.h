// Pieces shared by the tests of the recording API and of deletion: records of a
// table as a reader sees them, every record with its identifier, and the check of a
// file with outside tools.
#pragma once

#include <gmock/gmock.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "kovard/error_codes.h"

namespace kovard::coretest {

// Text of a record, as the tests compare it.
template <class T>
std::string Describe(T& r);
template <>
inline std::string Describe(CKVBStreamExp& r) {
  return r.GetTableName() + "/" + r.GetTaskData();
}
template <>
inline std::string Describe(CKVBStreamRun& r) {
  return std::to_string(r.GetRunNumber()) + ":" + r.GetTableName() + "/" + r.GetExpData();
}
template <>
inline std::string Describe(CKVBStreamAnalysis& r) {
  return std::string(r.GetAnalysisName()) + ":" + r.GetTableName() + "/" + r.GetBaseChannelName();
}
template <>
inline std::string Describe(CKVBStreamChannel& r) {
  return r.GetName() + ":" + r.GetTableName() + "/" + r.GetDataTypeName();
}

template <class T>
using OpenTable = std::function<T*(CKVBase&)>;

// The live records of a table, as a reader of the file sees them.
template <class T>
std::vector<std::string> Live(const std::string& path, const OpenTable<T>& open) {
  std::vector<std::string> out;
  CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
  if (!db) return {"<no database>"};
  if (T* s = open(*db)) {
    s->SeekToBegin();
    while (s->Load()) out.push_back(Describe(*s));
  }
  CloseVorandelDataBase(db);
  return out;
}

// The identifiers of every record of a table, deleted ones included, in file order.
template <class T>
std::vector<int32_t> AllIDs(const std::string& path, const OpenTable<T>& open) {
  std::vector<int32_t> ids;
  Db d(path.c_str(), KVB_MODE_DB_WRITE);
  if (!d.OpenWEx(nullptr)) return {-1};
  d.SetMode(KVB_MODE_DB_MAINTENANCE);
  if (T* s = open(d); s && s->OpenStream()) {
    s->SeekToBegin();
    while (s->Load()) ids.push_back(s->GetID());
    s->GetStream()->Close();
  }
  d.SetMode(KVB_MODE_DB_WRITE);
  d.CloseEx();
  return ids;
}

inline OpenTable<CKVBStreamExp> ExpTable() {
  return [](CKVBase& d) { return d.OpenStreamExp("Main", 0); };
}
inline OpenTable<CKVBStreamRun> RunTable(std::string name) {
  return [name](CKVBase& d) { return d.OpenStreamRun(name.c_str(), 0); };
}
inline OpenTable<CKVBStreamAnalysis> AnalysisTable(std::string name) {
  return [name](CKVBase& d) { return d.OpenStreamAnalysis(name.c_str(), 0); };
}
inline OpenTable<CKVBStreamChannel> ChannelTable(std::string name) {
  return [name](CKVBase& d) { return d.OpenStreamChannel(name.c_str(), 0); };
}

// The real samples of a data set as the reader sees them.
inline std::vector<double> RealSamples(const std::string& path, const std::string& table) {
  std::vector<double> out;
  CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
  if (CKVBStreamDataSet* s = db->OpenStreamDataSet(table.c_str(), 1, 0, 0)) {
    s->SeekToBegin();
    while (s->Load()) out.push_back(s->GetRealVal());
  }
  CloseVorandelDataBase(db);
  return out;
}

// The names of the streams of a file ("Run/MuSi_filt", ...), storages left out.
inline std::vector<std::string> StreamNames(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : Contents(path)) {
    if (name.back() != '/') out.push_back(name);
  }
  return out;
}

// Empty when the file passes the strict compound-file reader of python3-olefile
// (every stream read) and "7z t"; otherwise what failed. tools receives whether
// both tools are there.
inline std::string OutsideToolsVerdict(const std::string& path, bool* tools) {
  *tools = std::system("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") == 0 &&
           std::system("command -v 7z >/dev/null 2>&1") == 0;
  if (!*tools) return {};
  std::string verdict;
  const std::string quoted = "'" + path + "'";
  const std::string python =
      "/usr/bin/python3 -c 'import sys, olefile\n"
      "f = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)\n"
      "[f.openstream(e).read() for e in f.listdir(streams=True, storages=False)]\n"
      "' " +
      quoted + " >/dev/null 2>&1";
  if (std::system(python.c_str()) != 0) verdict += "olefile ";
  if (std::system(("7z t " + quoted + " >/dev/null 2>&1").c_str()) != 0) verdict += "7z";
  return verdict;
}

}  // namespace kovard::coretest

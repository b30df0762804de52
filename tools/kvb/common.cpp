#include <sys/stat.h>

#include <cstdio>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"

namespace kovard::kvb {

bool IsFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Fail(path + ": no such file");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Fail(path + ": not a file");
    return false;
  }
  return true;
}

OpenedDb::OpenedDb(const std::string& path, bool write) : m_path(path) {
  if (!IsFile(path)) return;
  m_db = write ? OpenVorandelDataBase(path.c_str()) : OpenVorandelDataBaseRO(path.c_str());
  if (!m_db) {
    Fail(path + ": cannot open the results database (error " +
         std::to_string(GetLastKVBError()) + ")");
    return;
  }
  // A read-only open succeeds on any file; what it can read is told by the version.
  if (const int32_t version = m_db->GetVersion(); version != 3 && version != 4) {
    Fail(path + ": not a results database of format version 3 or 4 (found " +
         std::to_string(version) + ")");
    CloseVorandelDataBase(m_db);
  }
}

OpenedDb::~OpenedDb() { Close(); }

bool OpenedDb::Close() {
  if (!m_db || CloseVorandelDataBase(m_db)) return true;
  Fail(m_path + ": the last changes could not be saved: " + DescribeKVBError(GetLastKVBError()));
  return false;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "kvb: %s\n", text.c_str());
  return 1;
}

std::string TaskTypeText(int32_t type) {
  const char* name = CKVBStreamExp::GetTaskTypeName(type);
  return name && *name ? name : "type " + std::to_string(type);
}

std::string AnalysisTypeText(int32_t type) {
  const char* name = CKVBStreamAnalysis::GetAnalysisTypeName(type);
  return name && *name ? name : "type " + std::to_string(type);
}

std::string RunText(int64_t number) { return std::to_string(static_cast<uint32_t>(number)); }

}  // namespace kovard::kvb

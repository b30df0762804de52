/*
 * Helpers shared by the kvb commands for opening databases, explaining failures and turning
 * numbers into names. Opening a database goes from IsFile through the library's open call to a
 * test of the format version. When one of the last two fails, FileProblem looks at the raw header
 * and the file size for a more exact reason than the library gives. The message has then already
 * been printed through Fail, so a caller only needs to test get() for null.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"

namespace kovard::kvb {

namespace {

// What the library's open failures mean.
std::string ErrorText(uint32_t code) {
  // Codes without a text of their own share the general sentence; the constructor prints the
  // number as well, which keeps them apart.
  switch (code) {
    case kKVBErrOpenWLocked:
    case kKVBErrOpenRExLocked: return "the file is locked by another program";
    case kKVBErrOpenRExStorages: return "its tables cannot be opened";
    case kKVBErrOpenVersion: return "its version table is missing or unreadable";
    case kKVBErrMediumFull: return "the disk is full";
    default: break;
  }
  return "the compound file cannot be opened";
}

}  // namespace

std::optional<std::string> FileProblem(const std::string& path, bool* tailOnly) {
  if (tailOnly) *tailOnly = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  unsigned char header[512] = {};
  const ssize_t got = ::read(fd, header, sizeof header);
  // Saved at once, because fstat and close may overwrite errno before the message is built.
  const int readErrno = errno;
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (got < 0) return std::string("cannot be read: ") + std::strerror(readErrno);
  static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (got == 0) return std::string("the file is empty, not a results database");
  if (got < 8 || std::memcmp(header, kSignature, 8) != 0)
    return std::string("not a results database (not a compound file)");
  if (got < 512)
    return "truncated: " + std::to_string(got) + " bytes, less than a compound-file header";
  // The header stores the sector size as a power of two, low byte first: 9 means 512 bytes, 12
  // means 4096. A shift outside 7 to 16 falls back to 512, which also keeps the shift operation
  // below within its defined range.
  const unsigned shift = header[30] | (header[31] << 8);
  const uint64_t sector = shift >= 7 && shift <= 16 ? uint64_t{1} << shift : 512;
  const uint64_t size = sized ? static_cast<uint64_t>(st.st_size) : 0;
  // The header takes up a whole sector when sectors are larger than 512 bytes, so the first 4096
  // bytes are set aside for a shift of 12.
  const uint64_t lead = std::max<uint64_t>(512, sector);
  // With 512-byte sectors a file of 1300 bytes leaves 788 after the header, which is 276 more than
  // one sector, so it is reported and tailOnly is set. A file shorter than the header area is
  // reported with tailOnly false. If fstat failed, the size is not judged.
  if (sized && (size < lead || (size - lead) % sector != 0)) {
    if (tailOnly) *tailOnly = size > lead;
    return "truncated: " + std::to_string(size) + " bytes are not whole sectors of " +
           std::to_string(sector) + " bytes";
  }
  return std::nullopt;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) != 0) {
    Fail(path + ": " + std::strerror(errno));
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
    const uint32_t code = GetLastKVBError();
    // A finding in the file itself is preferred to the library's code, which is printed only when
    // the file looks intact.
    const std::optional<std::string> problem = FileProblem(path);
    Fail(path + ": " +
         (problem ? *problem
                  : "cannot open the results database: " + ErrorText(code) + " (error " +
                        std::to_string(code) + ")"));
    return;
  }
  // A read-only open succeeds on any compound file; what it can read is told by the
  // version.
  if (const int32_t version = m_db->GetVersion(); version != 3 && version != 4) {
    // Only version 0 leads to a look at the raw file; with another number the version itself is
    // the reason to report.
    const std::optional<std::string> problem = version == 0 ? FileProblem(path) : std::nullopt;
    Fail(path + (problem ? ": " + *problem
                 : version == 0
                     ? ": a compound file, but not a results database (it has no version table)"
                     : ": a results database of format version " + std::to_string(version) +
                           "; kvb reads versions 3 and 4"));
    CloseVorandelDataBase(m_db);
    // Null tells callers that the open failed, and makes the Close in the destructor do nothing.
    m_db = nullptr;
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
  // A null and an empty name both fall back to the number, so a type 99 without a name reads "type
  // 99".
  const char* name = CKVBStreamExp::GetTaskTypeName(type);
  return name && *name ? name : "type " + std::to_string(type);
}

std::string AnalysisTypeText(int32_t type) {
  const char* name = CKVBStreamAnalysis::GetAnalysisTypeName(type);
  return name && *name ? name : "type " + std::to_string(type);
}

// Keeps the low 32 bits: 4294967301 is written as 5.
std::string RunText(int64_t number) { return std::to_string(static_cast<uint32_t>(number)); }

}  // namespace kovard::kvb

/*
 * Writes an output so that readers of its final path see either the old state or the finished
 * file. Begin refuses unsuitable targets and creates the temporary file, the writer fills the path
 * that TempPathToCreate hands out, and Commit moves it into place; without Commit the destructor
 * removes it. One process-wide buffer tells the signal handler what to delete, so it can follow
 * only one pending output at a time.
 */
#include "tools/kvb/export_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/kvb/commands.h"

namespace kovard::kvb {
namespace {

std::string Reason() { return std::strerror(errno); }

// The temporary file of the output being written, removed when the user interrupts
// the program (a signal handler may only use what is already there).
char g_pending[4096];

extern "C" void RemovePending(int signal) {
  // _exit skips exit handlers and stdio flushing, which must not run inside a signal handler.
  // SIGINT, number 2, gives status 130.
  if (g_pending[0]) ::unlink(g_pending);
  ::_exit(128 + signal);
}

void WatchPending(const std::string& temp) {
  if (temp.size() >= sizeof g_pending) return;
  std::memcpy(g_pending, temp.c_str(), temp.size() + 1);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // Only where the signal would end the program anyway.
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction sa {};
      sa.sa_handler = RemovePending;
      ::sigaction(s, &sa, nullptr);
    }
  }
}

void ForgetPending() { g_pending[0] = '\0'; }

}  // namespace

OutputFile::~OutputFile() {
  ForgetPending();
  if (!m_temp.empty()) ::unlink(m_temp.c_str());
}

bool OutputFile::Begin(const std::string& out, const std::string& input, bool force) {
  if (out == "-") return true;  // standard output: nothing to replace
  if (out.empty()) {
    Fail("the output path is empty");
    return false;
  }
  struct stat st {};
  if (::stat(out.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      Fail(out + ": exists and is not a file");
      return false;
    }
    struct stat in {};
    // Equal device and inode mean the same file even when the paths differ, as through a link.
    // Checked before force, because force must not replace the database either.
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
      Fail(out + ": is the database itself");
      return false;
    }
    if (!force) {
      Fail(out + ": exists and is not replaced (--force replaces it)");
      return false;
    }
  }
  const size_t slash = out.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : out.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
  std::string pattern = dir + "." + base + ".tmpXXXXXX";
  // mkstemp writes the chosen letters into its argument, so it needs a writable, terminated
  // buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    Fail(out + ": cannot create a file beside it (" + Reason() + ")");
    return false;
  }
  // mkstemp makes the file private; the output gets the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, static_cast<mode_t>(0666 & ~mask));
  ::close(fd);
  m_out = out;
  // Set only after success, so a failed Begin leaves the destructor nothing to remove.
  m_temp = name.data();
  m_force = force;
  WatchPending(m_temp);
  return true;
}

const std::string& OutputFile::TempPathToCreate() {
  if (!m_temp.empty()) ::unlink(m_temp.c_str());
  return m_temp;
}

bool OutputFile::Commit() {
  if (m_temp.empty()) return false;
  if (m_force) {
    if (::rename(m_temp.c_str(), m_out.c_str()) != 0) {
      Fail(m_out + ": cannot be written (" + Reason() + ")");
      return false;
    }
  } else {
    // A link never replaces a file that appeared meanwhile.
    if (::link(m_temp.c_str(), m_out.c_str()) != 0) {
      Fail(m_out + (errno == EEXIST ? ": exists and is not replaced (--force replaces it)"
                                    : ": cannot be written (" + Reason() + ")"));
      return false;
    }
    ::unlink(m_temp.c_str());
  }
  ForgetPending();
  // An empty m_temp marks the output as done: the destructor removes nothing and a second Commit
  // returns false.
  m_temp.clear();
  return true;
}

}  // namespace kovard::kvb

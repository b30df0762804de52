// The subcommands of kvb; each returns the exit status (0 success, 1 failure or a
// problem found, 2 usage).
#pragma once

#include <optional>
#include <string>

#include "tools/kvb/args.h"

namespace kovard {
class CKVBase;
}

namespace kovard::kvb {

int RunInfo(const Args& args);
int RunTree(const Args& args);
int RunCat(const Args& args);
int RunCheck(const Args& args);
int RunCompress(const Args& args);
int RunDefrag(const Args& args);
int RunConvert(const Args& args);
int RunExport(const Args& args);
int RunPlot(const Args& args);
int RunView(const Args& args);

// A database opened read-only (write false) or for writing, closed on scope exit;
// null (with the message printed) when it cannot be opened.
class OpenedDb {
 public:
  OpenedDb(const std::string& path, bool write);
  ~OpenedDb();
  OpenedDb(const OpenedDb&) = delete;
  OpenedDb& operator=(const OpenedDb&) = delete;
  CKVBase* get() const { return m_db; }
  // Closes the database (a writing one flushes what it still holds); false, with
  // the reason printed, when that did not reach the file.
  bool Close();

 private:
  CKVBase* m_db = nullptr;
  std::string m_path;
};

// What is wrong with a file as a compound file: the system's reason it cannot be
// read, not a compound file, or cut short; nothing when it looks like one. With
// tailOnly, *tailOnly tells whether the only finding is a last sector cut short, which
// a writer that stopped in the middle of an append leaves past its last commit.
std::optional<std::string> FileProblem(const std::string& path, bool* tailOnly = nullptr);

// True for an existing regular file; otherwise prints why not.
bool IsFile(const std::string& path);

// Prints "kvb: text" to stderr; returns 1.
int Fail(const std::string& text);

// The task type's name ("StSi", ...) or "type N".
std::string TaskTypeText(int32_t type);
std::string AnalysisTypeText(int32_t type);

// A run number as the table names write it (unsigned: run -1 is 4294967295).
std::string RunText(int64_t number);

}  // namespace kovard::kvb

/*
 * Makes scratch folders on demand and ties their removal to the end events of GoogleTest. Dir
 * picks the owner from what is running, creates the folder on first request and remembers it in
 * state shared under a lock. Its first call also registers the listener, whose events lead to
 * Finish, which clears the remembered path and then deletes or keeps the folder. Subdir and Folder
 * work inside Dir's folder, so whatever they leave shares its fate.
 */
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace kovard::scratch {
namespace {

namespace stdfs = std::filesystem;

// The three owners a scratch folder can have, innermost first.
enum Scope { kTest, kSuite, kProgram, kScopes };

// The lock guards both other fields. An empty path means that the scope has no folder at the
// moment.
struct Folders {
  std::mutex lock;
  stdfs::path path[kScopes];
  bool listening = false;
};

Folders& State() {
  static Folders* folders = new Folders;  // outlives the static objects that use it
  return *folders;
}

stdfs::path MakeUnique(const stdfs::path& parent, std::string name) {
  // A parameterized name such as "A/B.C/0" becomes "A_B.C_0", since its slashes would otherwise be
  // taken as directory separators.
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) c = '_';
  }
  stdfs::create_directories(parent);
  // mkdtemp writes the chosen suffix over the X characters in this buffer, so templ holds the real
  // path afterwards. The parent has to exist before the call.
  std::string templ = (parent / (name + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a scratch folder %s\n", templ.c_str());
    std::abort();
  }
  return templ;
}

// Removes the folder of a scope that passed; keeps and names the folder of one that
// failed.
void Finish(Scope scope, bool failed) {
  stdfs::path path;
  {
    std::lock_guard<std::mutex> hold(State().lock);
    // Swapping leaves the slot empty, so the next test of this scope gets a new folder. The slow
    // removal then runs without the lock.
    path.swap(State().path[scope]);
  }
  if (path.empty()) return;
  if (failed) {
    std::fprintf(stderr, "scratch files kept in %s\n", path.c_str());
    return;
  }
  // With an error code, a removal that fails does not throw into the test runner.
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

class ScratchListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& info) override {
    Finish(kTest, info.result()->Failed());
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    Finish(kSuite, suite.Failed());
  }
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    Finish(kProgram, unit.Failed());
  }
};

}  // namespace

stdfs::path Root() {
  const char* base = std::getenv("KOVARD_TEST_TMP");
  stdfs::path root =
      base != nullptr && *base != '\0' ? stdfs::path(base) : stdfs::temp_directory_path();
  stdfs::create_directories(root);
  return root;
}

const stdfs::path& Dir() {
  ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
  const ::testing::TestInfo* info = unit->current_test_info();
  const ::testing::TestSuite* suite = unit->current_test_suite();
  // In SetUpTestSuite, for example, there is a current suite but no current test, which selects
  // kSuite.
  const Scope scope = info != nullptr ? kTest : suite != nullptr ? kSuite : kProgram;
  Folders& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (!state.listening) {
    unit->listeners().Append(new ScratchListener);  // the listener list owns it
    state.listening = true;
  }
  // Callers receive a reference to this slot, which Finish empties and a later test refills. Copy
  // the path to keep it beyond the test.
  stdfs::path& path = state.path[scope];
  if (path.empty()) {
    std::string name = scope == kTest    ? std::string(info->test_suite_name()) + "." + info->name()
                       : scope == kSuite ? std::string(suite->name())
                                         : std::string("program");
    path = MakeUnique(Root(), name);
  }
  return path;
}

std::string Path(std::string_view name) { return (Dir() / stdfs::path(name)).string(); }

stdfs::path Subdir(std::string_view tag) { return MakeUnique(Dir(), std::string(tag)); }

Folder::Folder(std::string_view tag) : path_(Subdir(tag).string()) {}

Folder::~Folder() {
  // A folder kept here survives the end of the test too, because Finish keeps the surrounding
  // folder of a failed test.
  if (::testing::Test::HasFailure()) return;
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

}  // namespace kovard::scratch

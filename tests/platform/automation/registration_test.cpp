/*
 * Checks the per-user text file that maps ProgIDs and class ids to server libraries: writing,
 * replacing, finding and removing entries, tolerance for foreign content, and where the file
 * lives. The fixture points XDG_CONFIG_HOME and HOME into a scratch folder before a test body
 * runs, so the real configuration is not touched. Tests then compare the parsed entries with the
 * raw file, and the last one drives the same file from class factories.
 */
#include "platform/automation/registration.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kovard {
namespace {

namespace stdfs = std::filesystem;

constexpr CLSID kOne = {0x5A1E0D01, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr CLSID kTwo = {0x5A1E0D02, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr CLSID kThree = {0x5A1E0D03, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the name pointer without copying the text, so the name must outlive the object; the
  // callers here pass literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may become
    // invalid once the environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty optional means the variable was not set at all, which differs from being set to an
    // empty text, so it is removed again.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string ScratchFolder() { return kovard::scratch::Dir().string(); }

class Registration : public ::testing::Test {
 protected:
  // Must stay declared before xdg_ and home_: members are initialised in declaration order, and
  // both build their value from root_.
  std::string root_ = ScratchFolder();
  ScopedEnv xdg_{"XDG_CONFIG_HOME", root_ + "/config"};
  ScopedEnv home_{"HOME", root_ + "/home"};

  std::string File() const { return root_ + "/config/kovard/classes.conf"; }

  std::string Contents() const {
    std::ifstream in(File(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void Overwrite(const std::string& text) const {
    stdfs::create_directories(root_ + "/config/kovard");
    // Binary mode keeps \r\n exactly as given. The temporary stream closes at the end of the
    // statement, so the text is on disk before the next read.
    std::ofstream(File(), std::ios::binary) << text;
  }

  static std::vector<ServerEntry> Entries() {
    std::vector<ServerEntry> entries;
    EXPECT_EQ(ReadServerEntries(&entries), S_OK);
    return entries;
  }

  // Everything in the folder except the lock file.
  std::vector<std::string> FolderFiles() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(root_ + "/config/kovard")) {
      const std::string name = e.path().filename().string();
      // The lock file may stay behind after a write, so it does not count as a leftover.
      if (name != ".classes.lock") names.push_back(name);
    }
    return names;
  }
};

TEST_F(Registration, WritesReplacesAndRemovesEntries) {
  // With an empty root the paths would start at the file system root, as in
  // /config/kovard/classes.conf.
  ASSERT_FALSE(root_.empty());
  EXPECT_EQ(RegistrationFilePath(), File());
  EXPECT_TRUE(Entries().empty());  // no file yet

  const ServerEntry one{"Test.One", kOne, "/opt/lib/libone.so"};
  const ServerEntry two{"Test.Two", kTwo, "/opt/lib/lib two.so"};
  ASSERT_EQ(WriteServerEntries({one, two}), S_OK);
  EXPECT_EQ(Entries(), (std::vector<ServerEntry>{one, two}));
  EXPECT_EQ(FolderFiles(), std::vector<std::string>{"classes.conf"});  // no temporary left
  // Pins the layout on disk, which a round trip through the reader alone would not notice
  // changing.
  EXPECT_NE(Contents().find("[" + GuidToString(kOne) + "]\nProgID=Test.One\n"), std::string::npos);

  // Same class id: the entry is replaced. Same ProgID under a new class id: too.
  const ServerEntry oneMoved{"Test.One", kOne, "/usr/lib/libone.so"};
  const ServerEntry twoRenumbered{"Test.Two", kThree, "/opt/lib/libtwo.so"};
  ASSERT_EQ(WriteServerEntries({oneMoved, twoRenumbered}), S_OK);
  // Still two entries: Test.Two moved from kTwo to kThree, and its old section is gone instead of
  // leaving the ProgID listed twice.
  EXPECT_EQ(Entries(), (std::vector<ServerEntry>{oneMoved, twoRenumbered}));

  ServerEntry found;
  EXPECT_EQ(FindServerEntry("Test.Two", &found), S_OK);
  EXPECT_EQ(found, twoRenumbered);
  // ProgIDs are matched by exact case, unlike method names in late-bound calls.
  EXPECT_EQ(FindServerEntry("test.two", &found), REGDB_E_CLASSNOTREG);

  EXPECT_EQ(RemoveServerEntries({kOne, kTwo}), S_OK);  // kTwo is no longer there
  EXPECT_EQ(Entries(), std::vector<ServerEntry>{twoRenumbered});
  EXPECT_EQ(RemoveServerEntries({kThree}), S_OK);
  // Removing the last entry deletes the file, and removing from a missing file still succeeds.
  EXPECT_FALSE(stdfs::exists(File()));
  EXPECT_EQ(RemoveServerEntries({kThree}), S_OK);
}

TEST_F(Registration, RejectsEntriesThatWouldBreakTheFile) {
  const ServerEntry kept{"Test.One", kOne, "/opt/lib/libone.so"};
  ASSERT_EQ(WriteServerEntries({kept}), S_OK);
  const std::string before = Contents();
  // Spaces, "=" and brackets would be confused with the file's own syntax, and a line break in a
  // path could start a forged section. Relative paths and a 40-character ProgID are refused too.
  for (const ServerEntry& bad : {
           ServerEntry{"", kTwo, "/lib.so"},
           ServerEntry{"Has Space", kTwo, "/lib.so"},
           ServerEntry{"A=B", kTwo, "/lib.so"},
           ServerEntry{"[X]", kTwo, "/lib.so"},
           ServerEntry{std::string(40, 'p'), kTwo, "/lib.so"},
           ServerEntry{"Test.Two", kTwo, "relative/lib.so"},
           ServerEntry{"Test.Two", kTwo, "/lib.so\n[{00000000-0000-0000-0000-000000000000}]"},
           ServerEntry{"Test.Two", kTwo, "/lib\r.so"},
       }) {
    SCOPED_TRACE(bad.progId + " " + bad.libraryPath);
    // The valid entry comes first in the batch, so unchanged contents show that one bad entry
    // stops the whole write.
    EXPECT_EQ(WriteServerEntries({ServerEntry{"Test.Three", kThree, "/ok.so"}, bad}), E_INVALIDARG);
    EXPECT_EQ(Contents(), before);
  }
}

TEST_F(Registration, SkipsWhatItDoesNotUnderstand) {
  // Only kOne has both a ProgID and an absolute path, and its \r\n line ends must not become part
  // of the values. kTwo lacks a path and kThree has a relative one. Keys before the first section,
  // or under a header that is not a GUID, belong to no entry.
  Overwrite(
      "garbage line\n"
      "ProgID=Orphan.Before.Section\n"
      "[{not-a-guid}]\nProgID=Bad.Section\nInprocServer=/bad.so\n"
      "[" +
      GuidToString(kOne) +
      "]\r\nProgID=Test.One\r\nInprocServer=/one.so\r\n"
      "[" +
      GuidToString(kTwo) +
      "]\nProgID=Test.NoPath\n"
      "[" +
      GuidToString(kThree) + "]\nInprocServer=relative.so\nProgID=Test.Three\n");
  EXPECT_EQ(Entries(), (std::vector<ServerEntry>{{"Test.One", kOne, "/one.so"}}));
  // A later write keeps the readable entry and drops the rest.
  ASSERT_EQ(WriteServerEntries({{"Test.Two", kTwo, "/two.so"}}), S_OK);
  EXPECT_EQ(Entries(), (std::vector<ServerEntry>{{"Test.One", kOne, "/one.so"},
                                                 {"Test.Two", kTwo, "/two.so"}}));
}

TEST_F(Registration, RefusesAnOversizedFileAndLeavesIt) {
  // One byte over the limit, the smallest size that must be refused.
  Overwrite(std::string(kMaxRegistrationFileSize + 1, '#'));
  std::vector<ServerEntry> entries;
  EXPECT_EQ(ReadServerEntries(&entries), E_FAIL);
  // A write merges with the entries already there, so a file that cannot be read must stop it;
  // otherwise the old content would be lost.
  EXPECT_EQ(WriteServerEntries({{"Test.One", kOne, "/one.so"}}), E_FAIL);
  EXPECT_EQ(stdfs::file_size(File()), kMaxRegistrationFileSize + 1);
}

TEST_F(Registration, RelativeConfigHomeFallsBackToHome) {
  // Nested over the fixture's xdg_. It is destroyed first and puts back the fixture's value before
  // the fixture restores the original.
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(RegistrationFilePath(), root_ + "/home/.config/kovard/classes.conf");
  ASSERT_EQ(WriteServerEntries({{"Test.One", kOne, "/one.so"}}), S_OK);
  EXPECT_TRUE(stdfs::exists(root_ + "/home/.config/kovard/classes.conf"));
  // A relative value taken literally would have created this folder under the working directory.
  EXPECT_FALSE(stdfs::exists("relative"));
}

TEST_F(Registration, FactoriesRegisterTheirProgIds) {
  // The creators may return null because registration only records class data and no object is
  // requested.
  COleObjectFactory named(kOne, "CNamed", false, "Test.Named", [] { return nullptr; });
  COleObjectFactory unnamed(kTwo, "CUnnamed", false, "", [] { return nullptr; });
  const std::string library = ModulePath();
  ASSERT_FALSE(library.empty());
  EXPECT_TRUE(stdfs::exists(library));
  // Neither factory was registered with Register; the update works from the list of constructed
  // factories.
  ASSERT_EQ(UpdateFactoryRegistration(true, library), S_OK);
  EXPECT_EQ(Entries(), (std::vector<ServerEntry>{{"Test.Named", kOne, library}}));
  ASSERT_EQ(UpdateFactoryRegistration(false, library), S_OK);
  EXPECT_FALSE(stdfs::exists(File()));
}

}  // namespace
}  // namespace kovard

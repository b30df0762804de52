/*
 * Checks the scratch folders from inside a running test and from outside. Removal happens only
 * after a test has ended, so no test can watch its own folder go. The last test therefore starts
 * this same program again as a child, runs one disabled test in it, and inspects the files and
 * output left behind.
 */
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kovard::scratch {
namespace {

namespace stdfs = std::filesystem;

TEST(ScratchFolders, AreFreshEmptyAndNamedAfterTheTest) {
  const stdfs::path& dir = Dir();
  ASSERT_TRUE(stdfs::is_directory(dir));
  EXPECT_TRUE(stdfs::is_empty(dir));
  EXPECT_EQ(dir.parent_path(), Root());
  // rfind with position 0 matches only at the start, which makes this a prefix check that ignores
  // the random suffix.
  EXPECT_EQ(dir.filename().string().rfind("ScratchFolders.AreFreshEmptyAndNamedAfterTheTest-", 0),
            0u)
      << dir;
  EXPECT_EQ(&Dir(), &dir) << "one folder for the whole test";
  EXPECT_EQ(Path("a.kvb"), (dir / "a.kvb").string());
  const stdfs::path one = Subdir("x");
  const stdfs::path two = Subdir("x");
  EXPECT_NE(one, two);
  EXPECT_EQ(one.parent_path(), dir);
  EXPECT_TRUE(stdfs::is_empty(two));
}

// Run in a child by the test below: each leaves a file in its folder.
TEST(ScratchFoldersChild, DISABLED_Passes) { std::ofstream(Path("left.txt")) << "x"; }
TEST(ScratchFoldersChild, DISABLED_Fails) {
  std::ofstream(Path("left.txt")) << "x";
  // This failure does not end the test early, but it makes the child exit with a nonzero status.
  ADD_FAILURE() << "failing on purpose";
}

std::string SelfPath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A folder goes with its passing test and stays, named in the output, after a
// failing one.
TEST(ScratchFolders, GoWhenTheTestPassesAndStayWhenItFails) {
  const struct {
    const char* test;
    bool kept;
  } cases[] = {{"DISABLED_Passes", false}, {"DISABLED_Fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    // The child's root lies in this test's own folder, so even what the failing child keeps is
    // removed once this test passes.
    const stdfs::path root = Subdir("root");
    const std::string out = (root / "output.txt").string();
    // Both output streams go to the file because the message about kept folders is printed to
    // stderr.
    const std::string cmd =
        "KOVARD_TEST_TMP='" + root.string() + "' '" + SelfPath() +
        "' --gtest_also_run_disabled_tests --gtest_filter=ScratchFoldersChild." + c.test + " > '" +
        out + "' 2>&1";
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(status != 0, c.kept);
    std::vector<stdfs::path> left;
    for (const auto& e : stdfs::directory_iterator(root)) {
      // The shell puts output.txt into the same root, so it must not count as a leftover scratch
      // folder.
      if (e.path().filename() != "output.txt") left.push_back(e.path());
    }
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!c.kept) {
      EXPECT_TRUE(left.empty()) << text;
      continue;
    }
    ASSERT_EQ(left.size(), 1u) << text;
    EXPECT_TRUE(stdfs::exists(left[0] / "left.txt"));
    EXPECT_NE(text.find("scratch files kept in " + left[0].string()), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kovard::scratch

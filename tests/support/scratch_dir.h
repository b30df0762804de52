// Scratch folders of the tests. Every test gets a folder of its own, made empty on
// first use below the folder CTest hands the test program (KOVARD_TEST_TMP; the
// system's temporary folder when run by hand). The folder is removed when the test
// passes and kept when it fails, with its path printed, so that the files of a
// failure can be looked at.
//
// Used outside a test body (a suite's SetUpTestSuite, a static object), the folder
// belongs to the test suite or to the whole program and goes when they end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kovard::scratch {

// The folder that holds the scratch folders of the tests (made when missing).
std::filesystem::path Root();

// The running test's own folder, empty when first asked for; its name starts with
// the suite's and the test's name.
const std::filesystem::path& Dir();

// A path in the running test's folder.
std::string Path(std::string_view name);

// A further fresh folder <tag>-XXXXXX in the running test's folder, for tests that
// need several.
std::filesystem::path Subdir(std::string_view tag);

// A fresh folder <tag>-XXXXXX in the running test's folder, removed with everything
// in it when the object goes unless the test has failed by then.
class Folder {
 public:
  explicit Folder(std::string_view tag);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace kovard::scratch

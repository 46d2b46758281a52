// The main function of every test executable: GoogleTest's and GoogleMock's, run with a scratch folder
// of the process's own as TMPDIR. Whatever a test, the code under test or the processes it starts
// leave in the temporary folder goes away with the process, so runs never pile files up in the
// shared one (CI fails when anything is left there), and tests running side by side never meet in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace {

class ScratchTemporaryFolder {
 public:
  ScratchTemporaryFolder() {
    const char* outerVariable = std::getenv("TMPDIR");
    const std::string outer = outerVariable && *outerVariable == '/' ? outerVariable : "/tmp";
    // What a failing screenshot comparison leaves for a person to open outlives the process.
    setenv("PANDREL_UI_ARTIFACTS", (outer + "/pandrel-ui").c_str(), 0);
    std::string pattern = outer + "/pandrel-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;  // the tests then use TMPDIR itself
    // As /tmp is: tests that act as another account make their own folders in it.
    chmod(pattern.c_str(), 01777);
    path_ = pattern;
    setenv("TMPDIR", path_.c_str(), 1);
    // The per-user folders of the freedesktop layout go there too: what the code under test keeps
    // in Application Support, caches (Qt's compiled QML among them), settings and the login item
    // never lands in the home folder of the account running the tests. Tests that need other
    // folders set their own. A test process started by another test keeps the folders its parent
    // chose, which the mark it inherits says.
    if (std::getenv("PANDREL_TEST_PRIVATE_FOLDERS") == nullptr) {
      for (const auto& [variable, folder] :
           {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CONFIG_HOME", "config"},
            std::pair{"XDG_CACHE_HOME", "cache"}, std::pair{"XDG_STATE_HOME", "state"}}) {
        setenv(variable, (path_ / "home" / folder).c_str(), 1);
      }
      setenv("PANDREL_TEST_PRIVATE_FOLDERS", "1", 1);
    }
  }
  // Runs when main returns, not on exit() in a forked child, whose parent still uses the folder.
  ~ScratchTemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchTemporaryFolder(const ScratchTemporaryFolder&) = delete;
  ScratchTemporaryFolder& operator=(const ScratchTemporaryFolder&) = delete;

 private:
  std::filesystem::path path_;
};

// CTest gives a UI test one desktop of its resource spec file ("id:<id>,slots:1" in
// CTEST_RESOURCE_GROUP_0_DESKTOP). A numeric id is the number of a private X display started for the
// run; "current" is the display the run itself has. Set before anything connects to X, and inherited
// by every process the test starts.
void useAllocatedDesktop() {
  const char* count = std::getenv("CTEST_RESOURCE_GROUP_COUNT");
  const char* allocation = std::getenv("CTEST_RESOURCE_GROUP_0_DESKTOP");
  if (count == nullptr || allocation == nullptr) return;
  const std::string text = allocation;
  const std::string prefix = "id:";
  if (text.rfind(prefix, 0) != 0) return;
  const std::string id = text.substr(prefix.size(), text.find(',') - prefix.size());
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) return;
  setenv("DISPLAY", (":" + id).c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  useAllocatedDesktop();
  ScratchTemporaryFolder scratch;
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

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

}  // namespace

int main(int argc, char** argv) {
  ScratchTemporaryFolder scratch;
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

// Test support for the deck store's tests: a private home for one test (HOME, Application Support
// and the temporary folder inside one temporary folder, removed at the end), an executor the test
// runs by hand, and a few deck texts.
#pragma once

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "onboarding/onboarding_tunnel_deck_file.h"
#include "runtime/queue.h"
#include "sync/sync_test_support.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::onboarding::testing {

// HOME is "<folder>/home", Application Support "<folder>/data/Pandrel", the temporary folder
// "<folder>/tmp/Pandrel" for the life of the object.
class PrivateHome {
 public:
  PrivateHome()
      : environment_({{"HOME", (folder_ / "home").string()},
                      {"XDG_DATA_HOME", (folder_ / "data").string()},
                      {"TMPDIR", (folder_ / "tmp").string()}}) {
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(folder_ / "tmp");
  }

  std::filesystem::path path(const std::string& relative) const { return folder_ / relative; }
  std::filesystem::path home() const { return folder_ / "home"; }
  // Where the deck file is expected while Application Support can be made.
  std::filesystem::path deckFile() const { return folder_ / "data" / "Pandrel" / std::string(kTunnelDeckFileName); }

  void writeDeckFile(const std::string& text) const {
    std::filesystem::create_directories(deckFile().parent_path());
    std::ofstream(deckFile(), std::ios::binary) << text;
  }

 private:
  fixtures::TempDir folder_{"pandrel-tunnel-deck"};
  syncrun::testing::ScopedEnvironment environment_;
};

// Work posted to it waits until the test runs it: an engine call "takes" as long as the test lets
// virtual time pass before.
class HeldExecutor final : public runtime::Executor {
 public:
  void post(runtime::Work work) override { held_.push_back(std::move(work)); }
  std::size_t runAll() {
    std::size_t ran = 0;
    while (!held_.empty()) {
      runtime::Work work = std::move(held_.front());
      held_.pop_front();
      work();
      ++ran;
    }
    return ran;
  }
  std::size_t size() const { return held_.size(); }

 private:
  std::deque<runtime::Work> held_;
};

inline std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The permission bits of `path` (0 when it is missing).
inline unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
}

}  // namespace pandrel::onboarding::testing

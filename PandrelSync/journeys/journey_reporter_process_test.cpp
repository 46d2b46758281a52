// The journey reporter across process runs: this test binary runs itself twice as a child, both
// runs sharing one data folder and one private Secret Service (gnome-keyring in a private D-Bus
// session). Each run signs in through the real keychain if nobody is, and records one event from a
// pool task bound to an operation id. The journal file must then hold both runs.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/keychain_error.h"
#include "core/keychain_helper.h"
#include "journeys/journey_reporter.h"
#include "runtime/main_queue.h"
#include "runtime/task.h"

extern char** environ;

namespace pandrel::journeys {
namespace {

constexpr const char* kChildVariable = "PANDREL_JOURNEY_CHILD_OPERATION";
constexpr const char* kUser = "user-e2e";
constexpr const char* kDevice = "device-e2e";

// One run of the program: what the shell and a sync run do with the shared reporter. Run only by
// JourneyReporterAcrossRuns (disabled: never registered as a test of its own, where it could only
// report itself skipped).
TEST(JourneyReporterChild, DISABLED_RecordsOneRun) {
  const char* operation = std::getenv(kChildVariable);
  ASSERT_NE(operation, nullptr) << "runs only as the child of JourneyReporterAcrossRuns";

  try {
    (void)KeychainHelper::loadUserId();
  } catch (const KeychainError& error) {
    ASSERT_EQ(error.kind(), KeychainError::Kind::noData) << error.what();
    ASSERT_NO_THROW(KeychainHelper::saveUserId(kUser));
    ASSERT_NO_THROW(KeychainHelper::saveDeviceId(kDevice));
  }

  runtime::mainQueue().sync([] { OnboardingJourneyReporter::shared().start(); });
  runtime::spawn([&] {
    JourneyOperationContext::withOperationId(std::string(operation), [] {
      runtime::spawn([] { OnboardingJourneyReporter::record("process_run"); }).get();
    });
  }).get();
  // The recording was posted before this: once this has run, so has the recording.
  const std::string lastEvent =
      runtime::mainQueue().sync([] { return OnboardingJourneyReporter::shared().buffer().events.back().name; });
  EXPECT_EQ(lastEvent, "process_run");
}

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

TEST(JourneyReporterAcrossRuns, TwoRunsShareOneJournal) {
  if (std::getenv(kChildVariable) != nullptr) GTEST_SKIP() << "inside a child run";
  if (!executable("/usr/bin/dbus-run-session") || !executable("/usr/bin/gnome-keyring-daemon")) {
    GTEST_SKIP() << "no private Secret Service here (scripts/install-deps installs gnome-keyring and dbus)";
  }
  char pattern[] = "/tmp/pandrel-journey-runs.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path home = pattern;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");

  // A private session bus and keyring, unlocked with a password on standard input; then two runs.
  const std::string script =
      "printf 'pandrel-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90\n"
      "PANDREL_JOURNEY_CHILD_OPERATION=RUN-1 \"$0\" --gtest_also_run_disabled_tests --gtest_filter=JourneyReporterChild.DISABLED_RecordsOneRun || exit 91\n"
      "PANDREL_JOURNEY_CHILD_OPERATION=RUN-2 \"$0\" --gtest_also_run_disabled_tests --gtest_filter=JourneyReporterChild.DISABLED_RecordsOneRun || exit 92\n";
  std::vector<std::string> arguments = {"timeout", "120", "dbus-run-session", "--", "/bin/sh", "-c", script,
                                        self.string()};
  std::vector<std::string> environment;
  auto inherited = [](const std::string& variable) {
    for (const char* dropped : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_STATE_HOME=",
                                "XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=", "XCTestConfigurationFilePath=",
                                "GTEST_"}) {
      if (variable.rfind(dropped, 0) == 0) return false;
    }
    return true;
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (inherited(*entry)) environment.push_back(*entry);
  }
  environment.push_back("HOME=" + home.string());
  environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
  environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());

  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
  };
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawnp(&child, "timeout", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::filesystem::path file = home / "data" / "Pandrel" / "JourneyHistory" / "pending.json";
  const auto journal = readJourneyJournal(file);
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->events.size(), 4u);
  EXPECT_EQ(journal->sessions.size(), 2u);
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"session_started", std::nullopt}, {"process_run", "RUN-1"}, {"session_started", std::nullopt},
      {"process_run", "RUN-2"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(journal->events[i].name, expected[i].first) << i;
    EXPECT_EQ(journal->events[i].operationId, expected[i].second) << i;
  }
  EXPECT_NE(journal->events[0].sessionId, journal->events[2].sessionId);
  EXPECT_EQ(journal->ownerUserId, kUser);
  EXPECT_EQ(journal->ownerDeviceId, kDevice);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace pandrel::journeys

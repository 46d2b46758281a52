// The relaunch for Full Disk Access across two real processes of onboarding_coordinator_driver over a
// temporary HOME and settings file, with the real monitor, store and engine. Run 1 finds nothing
// readable, walks to the permission step, confirms in vain, lays the demo home and relaunches; run 2
// must start only after run 1 ended (this test is the subreaper of what run 1 leaves, so run 2's parent
// is this process exactly then), find the flags run 1 left, resolve the statistics step from them and
// publish the demo home's statistics.
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/operations.h"
#include "onboarding/onboarding_completion_store.h"
#include "runtime/settings_store.h"
#include "sync/sync_test_support.h"
#include "testing/child_output.h"
#include "testing/messages_db_test_support.h"

extern char** environ;

namespace pandrel::onboarding {
namespace {

using Store = OnboardingCompletionStore;

// Waits for `pid` (or, with -1, any child); the exit status, -1 when it did not exit normally.
std::pair<pid_t, int> waitFor(pid_t pid) {
  int status = 0;
  pid_t ended;
  while ((ended = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return {ended, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ",") + part;
  return text;
}

TEST(OnboardingCoordinatorEndToEnd, ARelaunchForFullDiskAccessOpensTheStatisticsStep) {
  fixtures::TempDir folder("pandrel-onboarding-relaunch");
  const std::filesystem::path home = folder.path() / "home";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(folder.path() / "tmp");
  const syncrun::testing::ScopedEnvironment environment({{"HOME", home.string()},
                                                         {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                                         {"XDG_DATA_HOME", (folder.path() / "data").string()},
                                                         {"TMPDIR", (folder.path() / "tmp").string()},
                                                         {"PANDREL_LOG", "off"},
                                                         {"PANDREL_ENGINE_LOG", "off"}});
  const std::string result = (folder.path() / "result").string();

  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string program = PANDREL_ONBOARDING_DRIVER;
  std::string resultArgument = result;
  char* const argv[] = {program.data(), resultArgument.data(), nullptr};
  pid_t first = 0;
  ASSERT_EQ(::posix_spawn(&first, program.c_str(), nullptr, nullptr, argv, environ), 0);
  const auto [firstPid, firstStatus] = waitFor(first);
  EXPECT_EQ(firstStatus, 0);
  const auto [secondPid, secondStatus] = waitFor(-1);  // run 2, ours once run 1 ended
  ASSERT_GT(secondPid, 0) << syncrun::testing::readFile(result);
  EXPECT_EQ(secondStatus, 0);
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);

  const auto values = testing::keyValueLines(syncrun::testing::readFile(result));
  const std::string output = syncrun::testing::readFile(result);
  ASSERT_EQ(values.count("run1_failure") + values.count("run2_failure"), 0u) << output;
  EXPECT_EQ(values.at("run1_pid"), std::to_string(first));
  EXPECT_EQ(values.at("run1_status"), "missing");
  EXPECT_EQ(values.at("run1_steps"), "welcome,howItWorks,whyAccess,whyAccess,restartForFullDiskAccess");
  EXPECT_EQ(values.at("run1_opened_settings"), "1");
  EXPECT_EQ(values.at("run1_quit"), "1");

  EXPECT_EQ(values.at("run2_parent"), std::to_string(::getpid())) << "run 2 started before run 1 ended";
  EXPECT_EQ(values.at("run2_found_intro"), "true");
  EXPECT_EQ(values.at("run2_found_relaunch_flag"), "true");
  EXPECT_EQ(values.at("run2_status"), "granted");
  EXPECT_EQ(values.at("run2_resolved"),
            "debug onboarding_checkpoints_resolved intro=true fda=true stats=false done=false current_step=messageStats");
  EXPECT_EQ(values.at("run2_steps"), "messageStats");
  const runtime::SettingsStore settings(folder.path() / "config/Pandrel/settings.json");
  EXPECT_FALSE(settings.boolValue(std::string(Store::kShouldOpenMessageStatsAfterRestart)));
  EXPECT_TRUE(settings.contains(std::string(Store::kShouldOpenMessageStatsAfterRestart)));
  EXPECT_TRUE(settings.boolValue(std::string(Store::kHasCompletedIntroFlow)));

  // The fixture's statistics, as the engine computes them here.
  const engine::LightweightMessageStats expected = engine::getLightweightMessageStats(
      (home / "Library/Messages/chat.db").string(), (home / "Library/Application Support/AddressBook").string(), 5u);
  ASSERT_TRUE(expected.success);
  EXPECT_EQ(values.at("run2_stats_success"), "true");
  EXPECT_EQ(values.at("run2_stats_total_sent"), std::to_string(expected.totalSentMessages));
  EXPECT_EQ(values.at("run2_stats_scanned"), std::to_string(expected.scannedMessages));
  std::vector<std::string> words;
  for (const auto& word : expected.topWords) words.push_back(word.word + ":" + std::to_string(word.count));
  EXPECT_EQ(values.at("run2_stats_top_words"), joined(words));
  EXPECT_EQ(words.size(), 5u);
  std::vector<std::string> years;
  for (const auto& year : expected.messagesPerYear) years.push_back(std::to_string(year.year) + ":" + std::to_string(year.messageCount));
  EXPECT_EQ(values.at("run2_stats_years"), joined(years));
  EXPECT_NE(values.at("run2_deck_count"), "0");
}

}  // namespace
}  // namespace pandrel::onboarding

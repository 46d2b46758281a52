// The deck across a relaunch: the real engine harvests the demo home on the shared pool and the deck
// file appears; then this test binary runs itself as a fresh process over the same home, which loads
// the file and must not ask the engine again.
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "onboarding/onboarding_tunnel_deck_store.h"
#include "onboarding/onboarding_tunnel_deck_test_support.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "sync/protected_data_access.h"
#include "testing/child_output.h"
#include "testing/demo_home.h"

extern char** environ;

namespace pandrel::onboarding {
namespace {

// Set in the fresh process only: where it writes what it saw, as "key=value" lines.
constexpr const char* kChildResultVariable = "PANDREL_TUNNEL_DECK_CHILD_RESULT";

// A store on a manual main queue whose engine calls are counted on their way to the real engine.
struct CountedStore {
  std::shared_ptr<runtime::ManualQueue> main =
      std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>());
  runtime::ScopedMainQueue scopedMain{main};
  std::shared_ptr<std::atomic<int>> engineCalls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<OnboardingTunnelDeckStore> store;

  CountedStore() {
    OnboardingTunnelDeckStore::Dependencies dependencies;
    dependencies.harvestOnboardingTunnelDeck = [calls = engineCalls](const std::string& chat, const std::string& book,
                                                                     std::uint32_t count, std::uint32_t perConversation) {
      ++*calls;
      return syncrun::ProtectedDataAccessService::shared().harvestOnboardingTunnelDeck(chat, book, count,
                                                                                       perConversation);
    };
    store = OnboardingTunnelDeckStore::create(std::move(dependencies));
  }

  // Starts a harvest if the store wants one and waits (real time, bounded) for its end.
  void harvestIfNeeded() {
    store->harvestIfNeeded();
    while (store->isHarvesting()) {
      ASSERT_TRUE(main->waitAndRun(std::chrono::seconds(120))) << "the harvest never came back";
    }
  }
};

// The fresh process's part, run only by OnboardingTunnelDeckEndToEnd (disabled: never registered
// as a test of its own, where it could only report itself skipped).
TEST(OnboardingTunnelDeckFreshProcess, DISABLED_LoadsTheDeckAndHarvestsNothing) {
  const char* result = std::getenv(kChildResultVariable);
  ASSERT_NE(result, nullptr) << "runs only as the fresh process of OnboardingTunnelDeckEndToEnd";
  const syncrun::testing::LogLines log;
  CountedStore counted;
  const auto loaded = log.lines("onboarding");
  counted.harvestIfNeeded();
  std::ofstream out(result);
  out << "count=" << counted.store->deck().get().size() << "\n";
  out << "engine_calls=" << counted.engineCalls->load() << "\n";
  out << "lines=" << loaded.size() << "\n";
  if (!loaded.empty()) out << "line=" << loaded.front() << "\n";
  out << "lines_after_harvest=" << log.lines("onboarding").size() << "\n";
}

TEST(OnboardingTunnelDeckEndToEnd, TheEngineHarvestsOnceAcrossARelaunch) {
  if (std::getenv(kChildResultVariable) != nullptr) GTEST_SKIP() << "inside the fresh process";
  const testing::PrivateHome home;
  fixtures::write_demo_home(home.home());

  std::size_t harvested = 0;
  {
    const syncrun::testing::LogLines log;
    CountedStore counted;
    ASSERT_TRUE(counted.store->deck().get().empty());
    counted.harvestIfNeeded();
    harvested = counted.store->deck().get().size();
    ASSERT_GT(harvested, 0u) << "the demo home gave no deck";
    EXPECT_EQ(counted.engineCalls->load(), 1);
    const auto completed = log.linesStartingWith("onboarding", "tunnel_deck_harvest_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_TRUE(completed[0].starts_with("notice tunnel_deck_harvest_completed count=" + std::to_string(harvested) +
                                         " elapsed_ms="))
        << completed[0];
    ASSERT_TRUE(std::filesystem::is_regular_file(home.deckFile()));
    EXPECT_EQ(testing::modeOf(home.deckFile()), 0600u);
    for (const auto& message : counted.store->deck().get()) EXPECT_FALSE(message.chat) << message.id;
  }

  // The same home in a fresh process.
  const auto result = home.path("child-result");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> arguments = {
      "timeout", "300", self, "--gtest_also_run_disabled_tests",
      "--gtest_filter=OnboardingTunnelDeckFreshProcess.DISABLED_LoadsTheDeckAndHarvestsNothing"};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("GTEST_", 0) != 0) environment.emplace_back(*entry);
  }
  environment.push_back(std::string(kChildResultVariable) + "=" + result.string());
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawnp(&child, "timeout", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const auto seen = ::pandrel::testing::keyValueLines(testing::readAll(result));
  EXPECT_EQ(seen.count("count") ? seen.at("count") : "none", std::to_string(harvested));
  EXPECT_EQ(seen.count("engine_calls") ? seen.at("engine_calls") : "none", "0");
  EXPECT_EQ(seen.count("lines") ? seen.at("lines") : "none", "1");
  EXPECT_EQ(seen.count("line") ? seen.at("line") : "none",
            "debug tunnel_deck_loaded_from_disk count=" + std::to_string(harvested));
  EXPECT_EQ(seen.count("lines_after_harvest") ? seen.at("lines_after_harvest") : "none", "1");
}

}  // namespace
}  // namespace pandrel::onboarding

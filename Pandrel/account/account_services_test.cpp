// The standard local clean-up of a sign-out over a test Application Support, temporary folder and
// settings store: exactly one user's keys, bundles, sessions and staging go; unfit user ids reach
// nothing outside their folders.
#include "account/account_services.h"

#include <gtest/gtest.h>

#include <fstream>

#include "onboarding/onboarding_tunnel_deck_file.h"
#include "onboarding/onboarding_tunnel_deck_store.h"
#include "onboarding/onboarding_tunnel_deck_test_support.h"
#include "runtime/app_folders.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "sync/sync_test_support.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::app {
namespace {

namespace fs = std::filesystem;

// plant() sets these five and both checks below read them, so a prefix added to the standard
// clean-up is tested only once it is listed here too.
const char* const kPrefixes[] = {"embedding.lastEmbeddedRowId.", "embedding.version.", "embedding.syncKeyFingerprint.",
                                 "embedding.generation.telemetry.", "embedding.upload.telemetry."};

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

class AccountServicesTest : public ::testing::Test {
 protected:
  AccountServicesTest()
      : dir_("pandrel-account-services"),
        environment_({{"XDG_DATA_HOME", (dir_ / "data").string()}, {"TMPDIR", (dir_ / "tmp").string()}}),
        settings_(dir_ / "settings.json") {
    // std::filesystem::temp_directory_path reports an error when TMPDIR names no directory, so the
    // folder is made before a test body runs.
    fs::create_directories(dir_ / "tmp");
  }

  // Keys, a bundle, an upload session and a staging folder of `user`; an unrelated key too.
  void plant(const std::string& user) {
    for (const char* prefix : kPrefixes) settings_.set(prefix + user, runtime::SettingsValue(std::int64_t{7}));
    touch(embeddingPreparedBundlesDirectory() / user / "bundle.bin");
    touch(store_->userDirectory(user) / "BATCH" / "parts" / "part-1");
    touch(syncrun::makeBootstrapStagingDirectory(user) / "part-1.tmp");
  }
  // The staging folder is judged by its root not being empty, because plant() doesn't keep the
  // path that makeBootstrapStagingDirectory returned.
  bool hasEverything(const std::string& user) {
    for (const char* prefix : kPrefixes) {
      if (!settings_.contains(prefix + user)) return false;
    }
    return fs::exists(embeddingPreparedBundlesDirectory() / user / "bundle.bin") &&
           fs::exists(runtime::AppFolders::applicationSupport() / "SyncBootstrapUploads" / user / "BATCH") &&
           !fs::is_empty(syncrun::bootstrapStagingRoot(user));
  }
  // This is stricter than the negation of hasEverything(): with one of the five keys left behind,
  // both return false, so a half-done clean-up passes neither check.
  bool hasNothing(const std::string& user) {
    for (const char* prefix : kPrefixes) {
      if (settings_.contains(prefix + user)) return false;
    }
    return !fs::exists(embeddingPreparedBundlesDirectory() / user) &&
           !fs::exists(runtime::AppFolders::applicationSupport() / "SyncBootstrapUploads" / user) &&
           !fs::exists(syncrun::bootstrapStagingRoot(user));
  }

  // Members are built in this order. The folder comes first because the others take paths in it,
  // and the environment is set before the store is created, so paths looked up from then on fall
  // inside the test folder.
  fixtures::TempDir dir_;
  syncrun::testing::ScopedEnvironment environment_;
  syncrun::testing::LogLines log_;
  runtime::SettingsStore settings_;
  std::shared_ptr<syncrun::SyncBootstrapSessionStore> store_ = syncrun::SyncBootstrapSessionStore::create();
};

TEST_F(AccountServicesTest, TheStandardCleanUpRemovesOneUsersDataAndNothingElse) {
  // "u1" is the beginning of "u10", so a clean-up that matched keys or folders by their beginning
  // would take the second user's data as well and fail below.
  plant("u1");
  plant("u10");
  plant("v");
  settings_.set("onboarding.hasCompletedOnboarding", runtime::SettingsValue(true));
  ASSERT_TRUE(hasEverything("u1"));

  standardLocalAccountDataCleaner(store_, settings_).clean("u1");
  EXPECT_TRUE(hasNothing("u1"));
  EXPECT_TRUE(hasEverything("u10"));
  EXPECT_TRUE(hasEverything("v"));
  EXPECT_TRUE(settings_.boolValue("onboarding.hasCompletedOnboarding"));
  // Comparing the whole list also proves that no step logged an error for a well-formed user id.
  EXPECT_EQ(log_.lines("auth"), std::vector<std::string>{"notice logout_background_work_stopped action=clean_local_account_data"});

  // Already gone, or never there: silent and complete.
  log_.clear();
  standardLocalAccountDataCleaner(store_, settings_).clean("u1");
  standardLocalAccountDataCleaner(store_, settings_).clean("nobody");
  // One notice for each of the two calls, and no error for data that isn't there.
  EXPECT_EQ(log_.lines("auth").size(), 2u);
  EXPECT_TRUE(hasEverything("v"));
}

TEST_F(AccountServicesTest, AUserIdThatIsNoPlainFolderNameRemovesNoFolder) {
  plant("v");
  touch(runtime::AppFolders::applicationSupport() / "keep.txt");
  // Appended to the bundles folder, ".." would name Application Support itself, where keep.txt
  // lies, while "." and "" would name the whole bundles folder with v's bundle in it. The last id
  // is built with its length of 3 to keep the NUL inside; without the length it would end at "v",
  // a valid id whose data would rightly go.
  for (const std::string& user : std::vector<std::string>{"..", ".", "../v", "v/..", "", std::string("v\0x", 3)}) {
    SCOPED_TRACE(user);
    log_.clear();
    standardLocalAccountDataCleaner(store_, settings_).clean(user);
    // The sign-out carries on past the refused id, and the bundle step is the one that reports it.
    EXPECT_EQ(log_.lines("auth"), (std::vector<std::string>{
                                      "notice logout_background_work_stopped action=clean_local_account_data",
                                      "error logout_embedding_bundles_skipped reason=invalid_user_id"}));
    EXPECT_TRUE(hasEverything("v"));
    EXPECT_TRUE(fs::exists(runtime::AppFolders::applicationSupport() / "keep.txt"));
  }
}

// The onboarding deck holds the user's own message texts, names and numbers: every sign-out removes
// it, with a user id or without one, and a harvest still running then never writes it back.
TEST_F(AccountServicesTest, EverySignOutRemovesTheOnboardingDeck) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto main = std::make_shared<runtime::ManualQueue>(clock);
  runtime::ScopedMainQueue scopedMain{main};
  onboarding::testing::HeldExecutor pool;
  onboarding::OnboardingTunnelDeckStore::Dependencies dependencies;
  dependencies.locateMessagesDatabase = [] { return std::optional<fs::path>("/located/chat.db"); };
  // The harvest yields "m2" while the file written below holds "m1", so the store has something
  // new to write if a cancelled harvest is still allowed to finish.
  dependencies.harvestOnboardingTunnelDeck = [](const std::string&, const std::string&, std::uint32_t, std::uint32_t) {
    return std::vector<engine::OnboardingTunnelDeckMessage>{{"m2", "the door code is 4471", false, "Ann", "+15550001"}};
  };
  dependencies.harvestExecutor = &pool;
  dependencies.queue = main;
  for (const std::optional<std::string>& user : {std::optional<std::string>("u1"), std::optional<std::string>()}) {
    SCOPED_TRACE(user.value_or("no user id"));
    const fs::path file = onboarding::tunnelDeckFileURL();
    ASSERT_TRUE(onboarding::writeTunnelDeckFile(
        file, onboarding::encodeTunnelDeck({{"m1", "see you at 6", false, "Ann", "+15550001", std::nullopt}})));
    const auto deckStore = onboarding::OnboardingTunnelDeckStore::create(dependencies);
    // The store has only just been created, so this one message came from the file. Without this
    // check the empty deck after the clean-up would prove nothing.
    ASSERT_EQ(deckStore->deck().get().size(), 1u);
    const auto cleaner = standardLocalAccountDataCleaner(store_, settings_, std::nullopt, deckStore.get());

    cleaner.clean(user);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(deckStore->deck().get().empty());

    // Second half: the harvest has started but its work waits in the pool. The clean-up comes
    // first, then the work and the main queue are drained, so a late result gets its chance to
    // bring the file or the deck back before the checks.
    deckStore->harvestIfNeeded();
    ASSERT_TRUE(deckStore->isHarvesting());
    cleaner.clean(user);
    pool.runAll();
    main->runUntilIdle();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(deckStore->deck().get().empty());
  }
}

TEST_F(AccountServicesTest, TheSyncStopOfAControllerThatIsGoneDoesNothing) {
  // A default-made weak pointer locks to null just as an expired one does, so no controller has to
  // be built and destroyed.
  std::weak_ptr<syncrun::SyncRunController> gone;
  syncRunStop(gone)();
  SUCCEED();
}

}  // namespace
}  // namespace pandrel::app

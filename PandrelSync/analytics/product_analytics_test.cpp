// The analytics facade over a recording client, its queue a manual one in virtual time: start,
// identity, captures, flags, the foreground clock, and work that passed the started check while the
// set-up still ran.
#include "analytics/product_analytics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "analytics/recording_analytics_client.h"
#include "core/log_hash.h"
#include "runtime/manual_queue.h"

namespace pandrel::analytics {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Event = ProductAnalyticsEvent;

class ProductAnalyticsTest : public ::testing::Test {
 public:
  ProductAnalyticsTest()
      : clock_(std::make_shared<runtime::VirtualClock>()),
        queue_(std::make_shared<runtime::ManualQueue>(clock_, "analytics")),
        client_(std::make_shared<RecordingAnalyticsClient>(queue_.get())),
        facade_(std::make_unique<ProductAnalyticsFacade>(client_, queue_, AnalyticsSettings{"key-1", "https://a.example"})) {}

  // Runs the queued client work and returns what the client saw since the last call.
  Lines seen() {
    queue_->runUntilIdle();
    Lines lines = client_->lines();
    client_->clear();
    return lines;
  }
  // Started, with the set-up line already taken.
  ProductAnalyticsFacade& started() {
    facade_->start();
    seen();
    return *facade_;
  }
  static std::string deviceHashLine(const std::string& device) {
    return "register {\"device_id_hash\":\"" + LogHash::hash(device) + "\"}";
  }
  static std::string mergeLine(const std::string& account) {
    return "capture $merge_dangerously {\"alias\":\"" + LogHash::hash(account) + "\"}";
  }
  runtime::Date at(double seconds) { return runtime::VirtualClock::defaultStartDate() + runtime::durationFromSeconds(seconds); }

  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> queue_;
  std::shared_ptr<RecordingAnalyticsClient> client_;
  std::unique_ptr<ProductAnalyticsFacade> facade_;
};

TEST_F(ProductAnalyticsTest, OnlyWorkAfterStartReachesTheClientAndStartSetsUpOnceWithItsOptions) {
  facade_->track(Event::AppOpened{});
  facade_->identify("u-0", "d-0");
  EXPECT_EQ(facade_->variant(ProductFeatureFlag::onboardingRatingQuestion), std::nullopt);
  EXPECT_EQ(seen(), Lines{});

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { facade_->start([](auto&, auto&) { return "token"; }); });
  for (auto& thread : threads) thread.join();
  facade_->start();
  facade_->track(Event::AppOpened{});

  EXPECT_EQ(seen(), (Lines{"setup", "capture app:open {\"platform\":\"macos\"} set=- once=-"}));
  ASSERT_EQ(client_->configurations.size(), 1u);
  const AnalyticsConfiguration& configuration = client_->configurations[0];
  EXPECT_EQ(configuration.projectKey, "key-1");
  EXPECT_EQ(configuration.host, "https://a.example");
  EXPECT_FALSE(configuration.captureApplicationLifecycleEvents);
  EXPECT_FALSE(configuration.captureScreenViews);
  EXPECT_FALSE(configuration.interceptPlatformMethods);
  EXPECT_FALSE(configuration.sendFeatureFlagEvent);
  EXPECT_EQ(configuration.personProfiles, AnalyticsConfiguration::PersonProfiles::identifiedOnly);
  ASSERT_TRUE(configuration.pushIdentity);

  // The hook runs the provider in a task of its own and always completes.
  std::promise<std::optional<std::string>> token;
  configuration.pushIdentity("app", "person", [&](std::optional<std::string> value) { token.set_value(value); });
  EXPECT_EQ(token.get_future().get(), "token");
  EXPECT_EQ(client_->offQueueCalls.load(), 0);
}

TEST_F(ProductAnalyticsTest, StartWithoutProviderInstallsNoHookAndAThrowingProviderStillCompletes) {
  ProductAnalyticsFacade plain(client_, queue_, {});
  plain.start();
  ASSERT_EQ(client_->configurations.size(), 1u);
  EXPECT_FALSE(client_->configurations[0].pushIdentity);

  ProductAnalyticsFacade throwing(client_, queue_, {});
  throwing.start([](auto&, auto&) -> std::optional<std::string> { throw std::runtime_error("no token"); });
  std::promise<std::optional<std::string>> token;
  client_->configurations.at(1).pushIdentity("a", "b", [&](std::optional<std::string> value) { token.set_value(value); });
  EXPECT_EQ(token.get_future().get(), std::nullopt);
}

TEST_F(ProductAnalyticsTest, IdentifyFollowsTheAccountAndTheDevice) {
  auto& analytics = started();

  analytics.identify(" u-1\n", "dev-1");
  EXPECT_EQ(seen(), (Lines{"identify u-1", mergeLine("u-1"), deviceHashLine("dev-1")}));

  // The same account again: the device hash only.
  analytics.identify("u-1", "dev-1");
  EXPECT_EQ(seen(), Lines{deviceHashLine("dev-1")});

  // Another account while one is identified: reset first; a blank device id unregisters the hash.
  analytics.identify("u-2", "   ");
  EXPECT_EQ(seen(), (Lines{"reset", "identify u-2", mergeLine("u-2"), "unregister device_id_hash"}));

  // No account while identified: reset; while anonymous: nothing but the device hash.
  analytics.identify(std::nullopt, std::nullopt);
  EXPECT_EQ(seen(), (Lines{"reset", "unregister device_id_hash"}));
  analytics.identify("  \t", "dev-2");
  EXPECT_EQ(seen(), Lines{deviceHashLine("dev-2")});
  EXPECT_EQ(client_->offQueueCalls.load(), 0);
}

TEST_F(ProductAnalyticsTest, CapturesCarryTheEventsMapsWithPersonPropertiesMergedAndEmptyMapsAbsent) {
  auto& analytics = started();
  ProductPersonProperties person;
  person.syncSource = ProductPersonProperties::SyncSource::none;

  analytics.track(Event::LibrarySizeUpdated{12, 3}, person);
  analytics.enqueueCapture(Event::AppRunFailed{});
  analytics.track(Event::AppForegroundEnded{5}, ProductPersonProperties{});
  EXPECT_EQ(seen(), (Lines{
                        "capture library:update {\"conversations\":3,\"messages\":12} "
                        "set={\"library_conversations\":3,\"library_messages\":12,\"sync_source\":\"none\"} once=-",
                        "capture app_run:fail {\"platform\":\"macos\"} set=- once=-",
                        "capture app:foreground_end {\"foreground_duration_ms\":5} set=- once=-",
                    }));

  analytics.setPersonProperties(ProductPersonProperties{});
  person.phoneSyncEnabled = false;
  analytics.setPersonProperties(person);
  EXPECT_EQ(seen(), Lines{"set {\"is_phone_sync_enabled\":false,\"sync_source\":\"none\"}"});
}

TEST_F(ProductAnalyticsTest, AFlagReadsAsItsTextOnlyAndReportsTheRead) {
  auto& analytics = started();
  client_->flags.insert_or_assign("onboarding-rating-question", AnalyticsValue(true));
  EXPECT_EQ(analytics.variant(ProductFeatureFlag::onboardingRatingQuestion), std::nullopt);
  client_->flags.insert_or_assign("onboarding-rating-question", AnalyticsValue("stars"));
  EXPECT_EQ(analytics.variant(ProductFeatureFlag::onboardingRatingQuestion), "stars");
  client_->flags.clear();
  EXPECT_EQ(analytics.variant(ProductFeatureFlag::onboardingRatingQuestion), std::nullopt);
  EXPECT_EQ(client_->lines(), Lines(3, "flag onboarding-rating-question send=true"));
}

TEST_F(ProductAnalyticsTest, TheForegroundClockTimesSpansAndStartsSessions) {
  auto& analytics = started();
  const std::string ended = "capture app:foreground_end {\"foreground_duration_ms\":";

  analytics.appDidEnterBackground(at(0));  // never in the foreground yet
  EXPECT_EQ(seen(), Lines{});

  analytics.appWillEnterForeground(at(0));  // the first foreground starts a session
  analytics.appWillEnterForeground(at(1));  // a second one in a row changes nothing
  analytics.appDidEnterBackground(at(12.3456));
  EXPECT_EQ(seen(), (Lines{"session", ended + "12345} set=- once=-"}));

  analytics.appWillEnterForeground(at(12.3456 + 299));
  analytics.appDidEnterBackground(at(400));
  EXPECT_EQ(seen(), Lines{ended + "88654} set=- once=-"});  // 299 s away: the same session

  analytics.appWillEnterForeground(at(700));  // 300 s away: a new one
  analytics.appDidEnterBackground(at(650));   // a date before the foreground's: 0 ms
  EXPECT_EQ(seen(), (Lines{"session", ended + "0} set=- once=-"}));
}

// The started flag is set before the set-up: whatever passes the check meanwhile waits for it.
TEST_F(ProductAnalyticsTest, WorkThatPassedTheStartedCheckDuringSetUpRunsAfterIt) {
  client_->holdSetup();
  client_->flags.insert_or_assign("onboarding-rating-question", AnalyticsValue("a"));
  std::thread starter([&] { facade_->start(); });
  client_->waitForSetupStarted();

  facade_->identify("u-1", std::nullopt);
  facade_->track(Event::AppOpened{});
  auto variant = std::async(std::launch::async,
                            [&] { return facade_->variant(ProductFeatureFlag::onboardingRatingQuestion); });
  queue_->runUntilIdle();
  EXPECT_EQ(client_->lines(), Lines{});  // nothing reached the client while it was set up

  client_->releaseSetup();
  starter.join();
  EXPECT_EQ(variant.get(), "a");
  facade_->track(Event::AppRunFailed{});
  EXPECT_EQ(seen(), (Lines{"setup", "flag onboarding-rating-question send=true", "identify u-1", mergeLine("u-1"),
                           "unregister device_id_hash", "capture app:open {\"platform\":\"macos\"} set=- once=-",
                           "capture app_run:fail {\"platform\":\"macos\"} set=- once=-"}));
}

}  // namespace
}  // namespace pandrel::analytics

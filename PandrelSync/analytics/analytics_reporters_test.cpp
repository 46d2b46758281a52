// The reporters that record to journeys and analytics at once, and product activity: a journey
// reporter over a temporary journal, a manual main queue in virtual time (also the analytics
// queue), an in-memory keychain and the facade over a recording client.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "analytics/onboarding_stage_reporter.h"
#include "analytics/product_activity.h"
#include "analytics/product_analytics.h"
#include "analytics/recording_analytics_client.h"
#include "analytics/screenshot_reporter.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "journeys/journey_reporter.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/settings_store.h"

namespace pandrel::analytics {
namespace {

using namespace std::chrono_literals;
using journeys::JourneyEventDetails;
using journeys::ScreenshotPage;
using journeys::ScreenshotQualifier;
using Lines = std::vector<std::string>;

const journeys::JourneyDeviceMetadata kMetadata{"1.4.0", "812", "12.0.0", "Standard-PC", "x86_64", "release", false};

// One manual queue serves as both the main queue and the analytics queue, and it runs on the
// shared virtual clock. Nothing posted to it runs until a test drains it, which `events()` and
// `captures()` do before they look, so the tests need no sleeping or real threads.
class AnalyticsReportersTest : public ::testing::Test {
 public:
  // Later steps use earlier ones: the queue needs the clock, the keychain is configured with the
  // settings store, and the facade needs the client and the queue. The facade is built but not
  // started, so each test decides when analytics begins. The new in-memory keychain means every
  // test opens signed out.
  void SetUp() override {
    // `mkdtemp` overwrites the X's in place, so the pattern has to be a writable array rather than
    // a pointer to a literal.
    char pattern[] = "/tmp/pandrel-analytics-reporters.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    clock_ = std::make_shared<runtime::VirtualClock>();
    queue_ = std::make_shared<runtime::ManualQueue>(clock_);
    mainQueue_ = std::make_unique<runtime::ScopedMainQueue>(queue_);
    settings_ = std::make_unique<runtime::SettingsStore>(dir_ / "settings.json");
    KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), *settings_);
    journeys_ = journeys::OnboardingJourneyReporter::create(dir_ / "JourneyHistory" / "pending.json", kMetadata);
    client_ = std::make_shared<RecordingAnalyticsClient>();
    analytics_ = std::make_unique<ProductAnalyticsFacade>(client_, queue_, AnalyticsSettings{});
  }
  // The facade and the journal reporter go before the main queue they were built under, and the
  // directory goes last. Left to the members' own destructors, they would still be alive when the
  // directory is deleted.
  void TearDown() override {
    analytics_.reset();
    journeys_.reset();
    mainQueue_.reset();
    std::filesystem::remove_all(dir_);
  }

  void signIn() {
    KeychainHelper::saveUserId("user-1");
    KeychainHelper::saveDeviceId("device-1");
  }
  // Runs queued work; then the journal's events and what the analytics client saw.
  const std::vector<journeys::OnboardingJourneyEvent>& events() {
    queue_->runUntilIdle();
    return journeys_->buffer().events;
  }
  // Returns copies, so a result a test keeps stays as it was when more events are recorded later.
  std::vector<journeys::OnboardingJourneyEvent> eventsNamed(const std::string& name) {
    std::vector<journeys::OnboardingJourneyEvent> named;
    for (const auto& event : events()) {
      if (event.name == name) named.push_back(event);
    }
    return named;
  }
  Lines captures() {
    queue_->runUntilIdle();
    Lines lines;
    for (const std::string& line : client_->lines()) {
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test that drops the client's other kinds of line. Lines are not cleared between calls, so
      // each result covers the whole test so far.
      if (line.rfind("capture ", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  std::filesystem::path dir_;
  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> queue_;
  std::unique_ptr<runtime::ScopedMainQueue> mainQueue_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<journeys::OnboardingJourneyReporter> journeys_;
  std::shared_ptr<RecordingAnalyticsClient> client_;
  std::unique_ptr<ProductAnalyticsFacade> analytics_;
};

TEST_F(AnalyticsReportersTest, AStageGoesToTheJourneyAndToAnalyticsOnceStarted) {
  OnboardingStageReporter reporter(*journeys_, *analytics_);
  reporter.report(OnboardingStage::macDiskAccess);  // before start: the journey event only
  analytics_->start();
  reporter.report(OnboardingStage::macDiskAccess);

  // Both reports reach the journal, while the single capture expected below shows that the stage
  // reported before `start()` is neither sent nor kept for sending later.
  const auto recorded = eventsNamed("mac_disk_access");
  ASSERT_EQ(recorded.size(), 2u);
  for (const auto& event : recorded) {
    EXPECT_EQ(event.details, std::nullopt);
    EXPECT_EQ(event.operationId, std::nullopt);
    EXPECT_EQ(event.sentryTraceId, std::nullopt);
  }
  EXPECT_EQ(captures(), Lines{"capture mac_onboarding:stage_view {\"stage\":\"mac_disk_access\"} set=- once=-"});
}

TEST_F(AnalyticsReportersTest, ActivityWhileSignedOutRecordsNothingButStillGivesAFreshOperation) {
  // No `signIn()` has run here, so all four recording calls, including the follow-up on `first`,
  // must leave the journal empty.
  ProductActivity::record(ProductActivityEvent::shareTapped, JourneyEventDetails(), *journeys_);
  const ProductActivityOperation first =
      ProductActivity::begin(ProductActivityEvent::shareTapped, JourneyEventDetails(), *journeys_);
  const ProductActivityOperation second =
      ProductActivity::begin(ProductActivityEvent::shareTapped, JourneyEventDetails(), *journeys_);
  first.record(ProductActivityEvent::shareCompleted, *journeys_);

  EXPECT_EQ(first.context, std::nullopt);
  // 36 characters is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens. The
  // loop below also requires its letters to be lower case.
  EXPECT_EQ(first.operationId.size(), 36u);
  for (const char c : first.operationId) EXPECT_FALSE(c >= 'A' && c <= 'Z') << first.operationId;
  EXPECT_NE(first.operationId, second.operationId);
  EXPECT_EQ(ProductActivity::requestSession(*journeys_), std::nullopt);
  EXPECT_TRUE(events().empty());
}

TEST_F(AnalyticsReportersTest, AFollowUpIsFiledUnderTheSessionCapturedAtTheStart) {
  signIn();
  const JourneyEventDetails details(std::nullopt, std::nullopt, std::nullopt, ScreenshotPage::shareCards,
                                    ScreenshotQualifier::group);
  const ProductActivityOperation operation =
      ProductActivity::begin(ProductActivityEvent::shareTapped, details, *journeys_);
  ASSERT_TRUE(operation.context);
  EXPECT_EQ(ProductActivity::requestSession(*journeys_), operation.context->sessionId);

  // An hour later the journal has moved on to a new session.
  clock_->advance(3600s);
  ProductActivity::record(ProductActivityEvent::insightsViewed, JourneyEventDetails(), *journeys_);
  const auto later = eventsNamed("insights_viewed");
  ASSERT_EQ(later.size(), 1u);
  // Guards the rest of the test: if the hour had not opened a new session, the follow-up would
  // land in the right session whether or not the captured one was used.
  ASSERT_NE(later[0].sessionId, operation.context->sessionId);

  // No details are passed here, yet the completed event must carry those given to `begin`, along
  // with its session and operation id.
  operation.record(ProductActivityEvent::shareCompleted, *journeys_);
  for (const char* name : {"share_tapped", "share_completed"}) {
    const auto recorded = eventsNamed(name);
    ASSERT_EQ(recorded.size(), 1u) << name;
    EXPECT_EQ(recorded[0].sessionId, operation.context->sessionId) << name;
    EXPECT_EQ(recorded[0].operationId, operation.operationId) << name;
    EXPECT_EQ(recorded[0].details, details) << name;
  }
}

TEST_F(AnalyticsReportersTest, AScreenshotIsAnActivityThenAnAnalyticsEvent) {
  signIn();
  analytics_->start();
  ScreenshotReporter reporter(*journeys_, *analytics_);
  reporter.report(ScreenshotPage::contacts, ScreenshotQualifier::individual);
  // The third argument appears only in analytics, as `card_type`. The qualifier `none` goes the
  // other way: the journal keeps it as a value, while the analytics event leaves the key out.
  reporter.report(ScreenshotPage::home, ScreenshotQualifier::none, "weekly");

  const auto recorded = eventsNamed("screenshot_taken");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].details, JourneyEventDetails(std::nullopt, std::nullopt, std::nullopt,
                                                     ScreenshotPage::contacts, ScreenshotQualifier::individual));
  ASSERT_TRUE(recorded[1].details);
  EXPECT_EQ(recorded[1].details->qualifier(), ScreenshotQualifier::none);  // present, not absent
  EXPECT_EQ(captures(),
            (Lines{"capture screenshot:create {\"page\":\"contacts\",\"qualifier\":\"individual\"} set=- once=-",
                   "capture screenshot:create {\"card_type\":\"weekly\",\"page\":\"home\"} set=- once=-"}));

  // Signed out: the analytics event still goes, the activity does not.
  KeychainHelper::deleteItem("user-id");
  reporter.report(ScreenshotPage::profile, ScreenshotQualifier::group);
  // Both counts cover the whole test: the journal stays at 2, and the captures grow from 2 to 3.
  EXPECT_EQ(eventsNamed("screenshot_taken").size(), 2u);
  EXPECT_EQ(captures().size(), 3u);
}

}  // namespace
}  // namespace pandrel::analytics

// The rolling-hour throttle of the sync reporters: the pure admission rule, the stored lists and
// what unreadable ones read as, and both reporters' caps against the stand-in service, in virtual
// time.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "journeys/sync_report_senders.h"
#include "journeys/sync_report_test_support.h"
#include "runtime/clock.h"

namespace pandrel::journeys {
namespace {

using namespace std::chrono_literals;
using runtime::Date;
using runtime::SettingsValue;
using Throttle = SyncFailureReportThrottle;

const Date kNow = runtime::VirtualClock::defaultStartDate() + 24h;

std::vector<Date> minutesAgo(std::initializer_list<int> minutes) {
  std::vector<Date> dates;
  for (int m : minutes) dates.push_back(kNow - std::chrono::minutes(m));
  return dates;
}

TEST(SyncReportThrottle, AdmitsUpToTheCapInARollingHour) {
  std::vector<Date> recent;
  for (int i = 0; i < 10; ++i) {
    const auto admission = Throttle::admit(kNow + std::chrono::seconds(i), recent, 10, Throttle::window);
    ASSERT_TRUE(admission.allowed) << i;
    recent = admission.recent;
  }
  const auto eleventh = Throttle::admit(kNow + 59min, recent, 10, 3600);
  EXPECT_FALSE(eleventh.allowed);
  EXPECT_EQ(eleventh.recent, recent);

  // 3600 s after the first, the first has left the window: exactly one place frees up.
  const auto later = Throttle::admit(kNow + 3600s, recent, 10, 3600);
  EXPECT_TRUE(later.allowed);
  ASSERT_EQ(later.recent.size(), 10u);
  EXPECT_EQ(later.recent.back(), kNow + 3600s);
  EXPECT_EQ(later.recent.front(), kNow + 1s);
}

TEST(SyncReportThrottle, KeepsOnlyDatesInsideTheWindow) {
  struct Case {
    const char* name;
    std::vector<Date> recent;
    std::vector<Date> kept;
  };
  const std::vector<Case> cases = {
      {"exactly at the cutoff", {kNow - 3600s}, {}},
      {"one second inside", {kNow - 3599s}, {kNow - 3599s}},
      {"in the future (the clock moved back)", {kNow + 1s}, {}},
      {"now itself", {kNow}, {kNow}},
      {"order kept", minutesAgo({50, 70, 10, -5, 30}), minutesAgo({50, 10, 30})},
  };
  for (const Case& c : cases) {
    const auto admission = Throttle::admit(kNow, c.recent, 10, 3600);
    std::vector<Date> expected = c.kept;
    expected.push_back(kNow);
    EXPECT_TRUE(admission.allowed) << c.name;
    EXPECT_EQ(admission.recent, expected) << c.name;
  }
}

TEST(SyncReportThrottle, StoredListsAreRewrittenEvenWhenRefused) {
  devserver::TemporaryFolder folder;
  runtime::SettingsStore settings(folder.path() / "settings.json");
  const std::string key = "syncFailureReporter.recentTimestamps";

  // Ten recent dates and two expired ones: refused, and the expired ones are gone from the store.
  SettingsValue::Array stored{SettingsValue(kNow - 2h), SettingsValue(kNow - 3600s)};
  for (int i = 1; i <= 10; ++i) stored.emplace_back(kNow - std::chrono::minutes(i));
  settings.set(key, stored);
  EXPECT_FALSE(Throttle::admitStored(key, settings, kNow, 10));
  EXPECT_EQ(Throttle::storedDates(key, settings).size(), 10u);

  // A new store on the same file (a later run of the program) reads the same list.
  runtime::SettingsStore reopened(folder.path() / "settings.json");
  EXPECT_EQ(Throttle::storedDates(key, reopened), Throttle::storedDates(key, settings));
}

TEST(SyncReportThrottle, UnreadableStoredValuesReadAsEmptyAndAreReplaced) {
  devserver::TemporaryFolder folder;
  runtime::SettingsStore settings(folder.path() / "settings.json");
  const std::string key = "syncRunReporter.recentTimestamps";
  const std::vector<std::pair<const char*, SettingsValue>> cases = {
      {"numbers", SettingsValue(SettingsValue::Array{SettingsValue(1.5e9), SettingsValue(std::int64_t{1700000000})})},
      {"text", SettingsValue("2026-01-01T00:00:00Z")},
      {"dictionary", SettingsValue(SettingsValue::Dictionary{{"date", SettingsValue(kNow)}})},
      {"mixed array", SettingsValue(SettingsValue::Array{SettingsValue(kNow - 1min), SettingsValue("later")})},
  };
  for (const auto& [name, value] : cases) {
    settings.set(key, value);
    EXPECT_TRUE(Throttle::storedDates(key, settings).empty()) << name;
    EXPECT_TRUE(Throttle::admitStored(key, settings, kNow, 1)) << name;  // even a cap of one admits
    EXPECT_EQ(settings.object(key), SettingsValue(SettingsValue::Array{SettingsValue(kNow)})) << name;
  }
}

// The reporters' caps, against the stand-in: every admitted report reaches it, a refused one never.
class SyncReportThrottleService : public ReportServiceTest {
 protected:
  ReportDateSource virtualDate() {
    return [this] { return clock_.date(); };
  }
  SyncFailureReport failureReport() {
    SyncFailureReport::Input input;
    input.appBuild = "45";
    input.osVersion = "14.5.0";
    input.trigger = "manual";
    input.stage = SyncFailureStage::upload;
    input.errorClass = SyncFailureErrorClass::networkOffline;
    return SyncFailureReport(input);
  }
  SyncRunReport runReport() {
    SyncRunReport::Input input;
    input.appBuild = "45";
    input.osVersion = "14.5.0";
    input.trigger = "manual";
    input.outcome = SyncRunReport::Outcome::failure;
    input.totalMs = 1200;
    return SyncRunReport(input);
  }

  runtime::VirtualClock clock_;
};

TEST_F(SyncReportThrottleService, TheEleventhFailureReportInAnHourIsDropped) {
  SyncFailureReporter reporter(server_->baseURL(), session_, *settings_, virtualDate());
  const Date first = clock_.date();
  for (int i = 0; i < 10; ++i) {
    reporter.report(failureReport());
    clock_.advance(5min);
  }
  ASSERT_TRUE(log_.waitFor("sync_failure_report_sent stage=upload error_class=network_offline", 10));

  reporter.report(failureReport());
  EXPECT_EQ(log_.count("sync_failure_report_dropped reason=throttled stage=upload error_class=network_offline"), 1u);
  EXPECT_EQ(storedFailures().size(), 10u);
  EXPECT_EQ(reportRequests(), 10u);
  // The refused report took no place: at 3600 s after the first, one place is free again.
  clock_.advanceTo(clock_.now() + (first + 3600s - clock_.date()));
  reporter.report(failureReport());
  ASSERT_TRUE(log_.waitFor("sync_failure_report_sent stage=upload error_class=network_offline", 11));
  EXPECT_EQ(storedFailures().size(), 11u);
  reporter.report(failureReport());
  EXPECT_EQ(log_.count("sync_failure_report_dropped reason=throttled stage=upload error_class=network_offline"), 2u);

  // The run reporter's list is its own.
  EXPECT_FALSE(settings_->contains(std::string(SyncRunReporter::recentTimestampsKey)));
  EXPECT_EQ(Throttle::storedDates(std::string(SyncFailureReporter::recentTimestampsKey), *settings_).size(), 10u);
}

TEST_F(SyncReportThrottleService, TheSixtyFirstRunReportInAnHourIsDropped) {
  SyncFailureReporter failures(server_->baseURL(), session_, *settings_, virtualDate());
  SyncRunReporter runs(server_->baseURL(), session_, *settings_, virtualDate());
  // A full failure list does not hold back run reports, nor the other way round.
  for (int i = 0; i < 10; ++i) failures.report(failureReport());
  ASSERT_TRUE(log_.waitFor("sync_failure_report_sent stage=upload error_class=network_offline", 10));
  for (int i = 0; i < 60; ++i) {
    runs.report(runReport());
    clock_.advance(30s);
  }
  ASSERT_TRUE(log_.waitFor("sync_run_report_sent outcome=failure mode=full total_ms=1200", 60));
  runs.report(runReport());
  EXPECT_EQ(log_.count("sync_run_report_dropped reason=throttled outcome=failure mode=full"), 1u);
  EXPECT_EQ(storedRuns().size(), 60u);
  failures.report(failureReport());
  EXPECT_EQ(log_.count("sync_failure_report_dropped reason=throttled stage=upload error_class=network_offline"), 1u);
  EXPECT_EQ(storedFailures().size(), 10u);
}

}  // namespace
}  // namespace pandrel::journeys

// The crash-reporting set-up: release name and base tags, the update channel, the before-send and
// before-breadcrumb hooks, identity tags, and the sync run's breadcrumbs with their journey events.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/log.h"
#include "core/log_hash.h"
#include "crash_reporting.h"
#include "journeys/journey_reporter.h"
#include "runtime/clock.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/settings_store.h"

namespace pandrel::shell {
namespace {

using crash::CrashBreadcrumb;
using crash::CrashEvent;
using crash::CrashScope;
using nlohmann::json;

// Exercises crash-reporting set-up at two levels. The plain tests pass values to single functions
// and compare whole results: release name, base tags, update channel, the two scrubbing hooks, the
// identity tags on a scope and the reporter options. The fixture further down starts the shared
// crash and journey reporters, steps the main queue by hand and reads back the scope, the journey
// buffer and the captured log lines. Those reporters are process-wide and keep their first start,
// so the fixture's tests rely on a fresh process. The helper here wraps key entries in a minimal
// property list to make an AppInfo.
AppInfo plist(const std::string& entries) {
  return AppInfo::fromPropertyList(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>");
}

TEST(CrashReportingSetUp, ReleaseNameAndBaseTagsFromTheBundle) {
  // The identifier comes first, the short version follows the @ and the bundle version follows the
  // +.
  const AppInfo full = plist(
      "<key>CFBundleIdentifier</key><string>com.pandrel.Pandrel</string>"
      "<key>CFBundleShortVersionString</key><string>1.4.0</string>"
      "<key>CFBundleVersion</key><string>812</string>");
  EXPECT_EQ(crashReleaseName(full), "com.pandrel.Pandrel@1.4.0+812");
  // Without a feed address the update_channel tag is left out altogether, not filled with a
  // placeholder.
  EXPECT_EQ(crashBaseTags(full, "12.4.0", std::nullopt),
            (CrashBaseTags{{"app_build", "812"}, {"os_version", "12.4.0"}}));

  const AppInfo bare = plist("<key>CFBundleIdentifier</key><string>com.pandrel.Pandrel</string>");
  // Each missing version part becomes "unknown" by itself, so the name keeps its shape; the
  // app_build tag uses the same word.
  EXPECT_EQ(crashReleaseName(bare), "com.pandrel.Pandrel@unknown+unknown");
  EXPECT_EQ(crashBaseTags(bare, "12.4.0", "https://example.org/beta/appcast.xml"),
            (CrashBaseTags{{"app_build", "unknown"}, {"os_version", "12.4.0"}, {"update_channel", "beta"}}));

  // A version that is not a text counts as missing; no identifier: the built-in one.
  const AppInfo odd = plist("<key>CFBundleShortVersionString</key><integer>3</integer>");
  EXPECT_EQ(crashReleaseName(odd), "com.pandrel.Pandrel@unknown+unknown");
}

TEST(CrashReportingSetUp, UpdateChannelFromTheFeedAddress) {
  // A path component that is exactly a channel name in lower case decides, and with two of them
  // the earlier one wins: nightly/beta gives nightly. Without such a component, an address on the
  // application's own update host whose path ends in appcast.xml means stable. Another file name,
  // a trailing slash or a foreign host gives no channel, and so does a placeholder that was not
  // expanded, even with beta after it.
  const struct {
    std::optional<std::string> feed;
    std::optional<std::string> channel;
  } cases[] = {
      {"https://cdn.example.net/macos/beta/appcast.xml", "beta"},
      {"https://cdn.example.net/stable/x.xml", "stable"},
      {"https://cdn.example.net/alpha/appcast.xml", "alpha"},
      {"https://updates.pandrel.example/nightly/appcast.xml", "nightly"},
      {"https://cdn.example.net/nightly/beta/appcast.xml", "nightly"},  // the first component wins
      {"https://updates.pandrel.example/macos/appcast.xml", "stable"},
      {"https://updates.pandrel.example/macos/feed.xml", std::nullopt},
      {"https://updates.pandrel.example/macos/appcast.xml/", std::nullopt},
      {"https://other.example.net/macos/appcast.xml", std::nullopt},
      {"https://cdn.example.net/Beta/appcast.xml", std::nullopt},
      {"${PANDREL_UPDATE_FEED_URL}", std::nullopt},
      {"${PANDREL_UPDATE_FEED_URL}/beta/appcast.xml", std::nullopt},
      {"not a url at all", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The feed is printed on failure because the rows of the table have no names.
    EXPECT_EQ(detectUpdateChannel(c.feed), c.channel) << c.feed.value_or("(none)");
  }
}

// Shared by the scrubbing tests and the options test. The values differ from those in the events,
// so a tag in the result can be traced to its source.
const CrashBaseTags kBaseTags = {{"app_build", "812"}, {"os_version", "12.4.0"}, {"update_channel", "beta"}};

TEST(CrashReportingSetUp, BeforeSendKeepsOnlyBaseAndIdentityTags) {
  CrashEvent event;
  // Each entry meets a different rule: the account id is trimmed, a journey session that is not a
  // log hash goes, a tag outside the known set goes, and the event's own app_build loses to the
  // base tag.
  event.tags = {{"account_id", "  user-42 \n"},
                {"device_id", ""},
                {"journey_session", "NOT-A-HASH"},
                {"screen", "pairing"},
                {"app_build", "forged"}};
  // The hook does not clean this user but replaces it with one made from the account_id tag, so
  // "someone", the e-mail address and the user name all disappear.
  event.user = crash::CrashUser::withId("someone");
  event.user->email = "a@b.example";
  event.user->username = "alice";
  // From here on each field that must be emptied gets a value first; otherwise the checks below
  // would pass without the hook doing anything.
  event.extra = {{"path", "/home/alice"}};
  event.request = json{{"url", "https://x.example/?q=1"}};
  event.error = json{{"domain", "NSURLErrorDomain"}};
  event.serverName = "alice-laptop";
  event.transaction = "sync.bootstrap";
  event.fingerprint = {"a"};
  event.contexts["os"] = {{"name", "Linux"}};

  const CrashEvent scrubbed = scrubCrashEvent(event, kBaseTags);
  // The whole map is compared, so a tag that slips through fails the test as surely as one that is
  // missing.
  EXPECT_EQ(scrubbed.tags, (std::map<std::string, std::string>{{"app_build", "812"},
                                                                {"os_version", "12.4.0"},
                                                                {"update_channel", "beta"},
                                                                {"account_id", "user-42"}}));
  EXPECT_EQ(scrubbed.user, (crash::CrashUser::withId("user-42")));
  EXPECT_TRUE(scrubbed.extra.empty());
  EXPECT_FALSE(scrubbed.request);
  EXPECT_FALSE(scrubbed.error);
  EXPECT_FALSE(scrubbed.serverName);
  EXPECT_FALSE(scrubbed.transaction);
  EXPECT_TRUE(scrubbed.fingerprint.empty());
  EXPECT_TRUE(scrubbed.contexts.empty());  // "os" goes; no device context was there

  // A well-formed journey session and a device id stay; no account: no user.
  CrashEvent identified;
  identified.tags = {{"device_id", " 0123456789abcdef "}, {"journey_session", "fedcba9876543210"}};
  identified.user = crash::CrashUser::withId("stale");
  // With no base tags the result holds the identity tags alone, here the trimmed device id and the
  // session hash.
  const CrashEvent kept = scrubCrashEvent(identified, {});
  EXPECT_EQ(kept.tags, (std::map<std::string, std::string>{{"device_id", "0123456789abcdef"},
                                                           {"journey_session", "fedcba9876543210"}}));
  // No account_id tag means no user, even though the event arrived with one.
  EXPECT_FALSE(kept.user);
  // The device context is created from the device_id tag although the event had no contexts.
  EXPECT_EQ(kept.contexts.at("device"), (crash::CrashData{{"id", "0123456789abcdef"}}));
}

TEST(CrashReportingSetUp, BeforeSendFiltersTheDeviceContext) {
  CrashEvent event;
  event.tags = {{"device_id", "0123456789abcdef"}};
  // Two of these keys are allowed and two are not: the name and the boot time go. The memory size
  // is above the 32-bit range, so it also shows that large integers come through whole.
  event.contexts["device"] = {{"model", "ThinkPad X1"}, {"name", "alice-laptop"}, {"memory_size", 17179869184},
                              {"boot_time", "2026-12-16T08:00:00Z"}};
  const CrashEvent scrubbed = scrubCrashEvent(event, kBaseTags);
  EXPECT_EQ(scrubbed.contexts.size(), 1u);
  // The id was not in the event's context; the hook adds it from the device_id tag.
  EXPECT_EQ(scrubbed.contexts.at("device"), (crash::CrashData{{"model", "ThinkPad X1"},
                                                               {"memory_size", 17179869184},
                                                               {"id", "0123456789abcdef"}}));

  // When filtering leaves nothing and there is no device_id tag to add an id from, the context is
  // removed instead of being sent empty.
  CrashEvent nothingAllowed;
  nothingAllowed.contexts["device"] = {{"name", "alice-laptop"}};
  EXPECT_TRUE(scrubCrashEvent(nothingAllowed, kBaseTags).contexts.empty());

  // Pins the size of the allow-list, so letting another device key out requires a change here too.
  EXPECT_EQ(allowedCrashDeviceContextKeys().size(), 15u);
}

TEST(CrashReportingSetUp, BeforeSendSanitisesMessageAndExceptionValues) {
  CrashEvent event;
  event.message = "upload of /home/alice/Library/Messages/chat.db failed for alice@example.org";
  event.exceptions.resize(2);
  event.exceptions[0].type = "std::runtime_error";
  // A blank exception value becomes an empty text and its exception stays in the list, whereas the
  // blank message further down becomes absent.
  event.exceptions[0].value = "   \n  ";
  event.exceptions[1].type = "SIGSEGV";
  event.exceptions[1].value = "Segmentation fault";
  CrashEvent scrubbed = scrubCrashEvent(event, kBaseTags);
  EXPECT_EQ(scrubbed.message, "upload of <path> failed for <email>");
  EXPECT_EQ(scrubbed.exceptions[0].value, "");
  EXPECT_EQ(scrubbed.exceptions[1].value, "Segmentation fault");
  // Only the value is rewritten; the type passes through, as reports are told apart by it.
  EXPECT_EQ(scrubbed.exceptions[0].type, "std::runtime_error");

  event.message = " \t\n";
  EXPECT_FALSE(scrubCrashEvent(event, kBaseTags).message);
  // The limit is 240 characters before the ellipsis: 300 in gives 241 out, which is 243 bytes in
  // UTF-8.
  event.message = std::string(300, 'x');
  EXPECT_EQ(scrubCrashEvent(event, kBaseTags).message, std::string(240, 'x') + "\u2026");
}

TEST(CrashReportingSetUp, BeforeBreadcrumbFiltersAndRewrites) {
  // Two kinds of filtering meet here. A category outside the known ones, or a message with a URL
  // or a long digit run, drops the whole breadcrumb. A bad data entry drops only itself: the row
  // with a path as route and a boolean as status is kept with empty data, and an import_id that is
  // not a UUID goes while the valid run_id beside it stays.
  const struct {
    std::string category;
    std::optional<std::string> message;
    crash::CrashData data;
    bool kept;
    crash::CrashData keptData;
  } cases[] = {
      {"api", std::nullopt, {{"route", "start"}, {"status", 200}, {"ms", 41}}, true,
       {{"route", "start"}, {"status", 200}, {"ms", 41}}},
      {"sync", std::nullopt, {{"stage", "upload_parts"}, {"state", "start"}, {"secret", "x"}}, true,
       {{"stage", "upload_parts"}, {"state", "start"}}},
      {"api", std::nullopt, {{"route", "/v1/snapshot"}, {"status", true}}, true, {}},
      {"navigation", "opened pairing", {{"to", "pairing"}}, true, {{"to", "pairing"}}},
      {"network", std::nullopt, {}, false, {}},
      {"api", "GET https://x.example/p/ABC", {}, false, {}},
      {"ui.lifecycle", "call 5551234567", {}, false, {}},
      {"sync", std::nullopt, {{"run_id", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}, {"import_id", "nope"}}, true,
       {{"run_id", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}}},
  };
  for (const auto& c : cases) {
    CrashBreadcrumb breadcrumb;
    breadcrumb.category = c.category;
    breadcrumb.message = c.message;
    // A fixed level for every row, to show below that the hook hands it on unchanged.
    breadcrumb.level = crash::CrashLevel::warning;
    breadcrumb.data = c.data;
    const auto filtered = filterCrashBreadcrumb(breadcrumb);
    // Fatal on a mismatch, because the lines below dereference the result whenever it is present.
    ASSERT_EQ(filtered.has_value(), c.kept) << c.category << " " << c.message.value_or("");
    if (!filtered) continue;
    EXPECT_EQ(filtered->data, c.keptData);
    EXPECT_EQ(filtered->category, c.category);
    // A message is never rewritten here: the breadcrumb either keeps it word for word or is
    // dropped.
    EXPECT_EQ(filtered->message, c.message);
    EXPECT_EQ(filtered->level, crash::CrashLevel::warning);
  }
}

// The source id is the same for every session; the tag is the hash of the session id alone.
journeys::JourneySessionContext session(std::string id) {
  journeys::JourneySessionContext context;
  context.sourceId = "source";
  context.sessionId = std::move(id);
  return context;
}

TEST(CrashReportingSetUp, IdentityAndJourneySessionTags) {
  CrashScope scope;
  applyJourneySessionTag(scope, session("SESSION-1"));
  EXPECT_EQ(scope.tags().at("journey_session"), LogHash::hash("SESSION-1"));

  // The comparison covers all tags, so it also shows that binding an identity removes the journey
  // session tag set just before. A session tag has to be applied after the binding to last.
  bindCrashReportingIdentity(scope, std::string("user-42"), std::string("0123456789abcdef"));
  EXPECT_EQ(scope.tags(), (std::map<std::string, std::string>{{"account_id", "user-42"},
                                                              {"device_id", "0123456789abcdef"}}));
  EXPECT_EQ(scope.user(), (crash::CrashUser::withId("user-42")));

  applyJourneySessionTag(scope, session("SESSION-2"));
  // Binding nothing acts as a sign-out: account, device, session tag and user are all gone.
  bindCrashReportingIdentity(scope, std::nullopt, std::nullopt);
  EXPECT_TRUE(scope.tags().empty());
  EXPECT_FALSE(scope.user());

  applyJourneySessionTag(scope, session("SESSION-3"));
  // An absent session removes the tag instead of leaving that of the previous session.
  applyJourneySessionTag(scope, std::nullopt);
  EXPECT_TRUE(scope.tags().empty());

  // The no-break space is trimmed as well, so trimming is not limited to ASCII white space. A text
  // of nothing but white space counts as missing.
  EXPECT_EQ(nonEmptyTrimmed(" \u00a0 id \n"), "id");
  EXPECT_EQ(nonEmptyTrimmed(" \n\t"), std::nullopt);
  EXPECT_EQ(nonEmptyTrimmed(std::nullopt), std::nullopt);
}

TEST(CrashReportingSetUp, OptionsFollowTheTable) {
  const auto options = crashReporterOptions("", "com.pandrel.Pandrel@1+2", kBaseTags);
  EXPECT_EQ(options.environment, "release");
  EXPECT_EQ(options.releaseName, "com.pandrel.Pandrel@1+2");
  EXPECT_FALSE(options.sendDefaultPii);
  EXPECT_TRUE(options.enableAutoBreadcrumbTracking);
  EXPECT_FALSE(options.enableNetworkBreadcrumbs);
  EXPECT_FALSE(options.enableCaptureFailedRequests);
  // The same limit is reached in practice by the ring test at the end.
  EXPECT_EQ(options.maxBreadcrumbs, 30u);
  EXPECT_FALSE(options.enableAutoPerformanceTracing);
  EXPECT_EQ(options.tracesSampleRate, 1.0);
  EXPECT_FALSE(options.enableAppHangTracking);
  EXPECT_TRUE(options.enableUncaughtExceptionReporting);
  EXPECT_TRUE(options.asyncStacktraces);
  CrashScope scope;
  // The base tags reach the scope through this callback. The scope starts empty, so the comparison
  // shows that it adds these tags and no others.
  options.initialScope(scope);
  EXPECT_EQ(scope.tags(), (std::map<std::string, std::string>(kBaseTags.begin(), kBaseTags.end())));
}

// The process's reporter and journey reporter, as the application starts them (each test runs in a
// process of its own): no DSN, Application Support and the settings under a temporary folder, an
// in-memory keychain with a signed-in user and the main queue in virtual time.
class CrashReportingProcessTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/pandrel-crash-setup.XXXXXX";
    // The folder must exist before the environment points to it, and the environment must be set
    // before a test starts reporting.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::unsetenv(kCrashDSNSetting);
    clock_ = std::make_shared<runtime::VirtualClock>();
    // Work on the main queue waits until a test calls runUntilIdle(), which is why the tests do so
    // after starting.
    queue_ = std::make_shared<runtime::ManualQueue>(clock_);
    mainQueue_ = std::make_unique<runtime::ScopedMainQueue>(queue_);
    // Kept for the life of the process (each test runs in its own): the journey reporter's upload
    // work on the pool may read the keychain after the test.
    auto* settings = new runtime::SettingsStore(dir_ / "settings.json");
    // The backend has to be in place before the two ids are saved, or they would not go to the
    // in-memory keychain.
    KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), *settings);
    KeychainHelper::saveUserId("user-42");
    KeychainHelper::saveDeviceId("DEVICE-1");
    // Log lines may come from pool threads, so the writer takes the lock before it touches lines_.
    LogBackend::shared().setWriter([this](std::string_view line) {
      std::lock_guard lock(linesMutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The writer holds a pointer to this fixture and must be removed before the fixture is
    // destroyed.
    LogBackend::shared().setWriter(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Returns copies made under the lock, so the caller can use them while other threads go on
  // logging.
  std::vector<std::string> linesWith(std::string_view text) {
    std::lock_guard lock(linesMutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  std::vector<journeys::OnboardingJourneyEvent> journeyEvents(std::string_view name) {
    // Events may still be waiting on the main queue, so it is drained before the buffer is read.
    queue_->runUntilIdle();
    std::vector<journeys::OnboardingJourneyEvent> found;
    for (const auto& event : journeys::OnboardingJourneyReporter::shared().buffer().events) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }

  std::filesystem::path dir_;
  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> queue_;
  std::unique_ptr<runtime::ScopedMainQueue> mainQueue_;
  // Guards lines_, which the log writer fills and linesWith() reads.
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

TEST_F(CrashReportingProcessTest, StartsOnceAndSaysOnceThatNothingIsSent) {
  EXPECT_TRUE(startCrashReporting());
  queue_->runUntilIdle();
  EXPECT_TRUE(crash::CrashReporter::shared().isStarted());
  EXPECT_FALSE(crash::CrashReporter::shared().isEnabled());
  EXPECT_TRUE(journeys::OnboardingJourneyReporter::shared().started());
  const CrashScope first = crash::CrashReporter::shared().scope();
  // Only the presence of these tags is checked, since their values depend on the machine and the
  // build.
  EXPECT_EQ(first.tags().count("app_build"), 1u);
  EXPECT_EQ(first.tags().count("os_version"), 1u);

  ::setenv(kCrashDSNSetting, "http://key@127.0.0.1:9/1", 1);
  // The DSN is now set, but the first start stands: the call still returns true and the reporter
  // stays disabled.
  EXPECT_TRUE(startCrashReporting());
  EXPECT_FALSE(crash::CrashReporter::shared().isEnabled());
  // One line for two starts; the next check finds the same line by its reason.
  EXPECT_EQ(linesWith("crash_reporting_disabled").size(), 1u);
  EXPECT_EQ(linesWith("crash_reporting_disabled reason=no_dsn").size(), 1u);
  // Nothing was captured or written without a DSN.
  EXPECT_FALSE(crash::CrashReporter::shared().captureMessage("hello"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "Pandrel" / "CrashReports"));
}

TEST_F(CrashReportingProcessTest, APIBreadcrumbsFeedTheJourneyAndTheRing) {
  ASSERT_TRUE(startCrashReporting());
  queue_->runUntilIdle();

  // Three calls are of category "api" and one is "sync": all four go into the ring, but only the
  // "api" ones become journey events.
  addAPIResponseBreadcrumb("api", {{"route", "presign"}, {"status", 200}, {"ms", 37}});
  addAPIResponseBreadcrumb("api", {{"route", "finalize"}, {"status", "teapot"}, {"ms", 12}});
  addAPIResponseBreadcrumb("sync", {{"stage", "upload_parts"}, {"state", "start"}});
  addAPIResponseBreadcrumb("api", {{"route", "https://storage.example/p?sig=1"}, {"status", 503}, {"ms", -4}});

  const auto events = journeyEvents("api_response");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].details, journeys::JourneyEventDetails(std::nullopt, 200, 37));
  // The journey takes a status only as a number, so "teapot" becomes absent while the duration
  // stays.
  EXPECT_EQ(events[1].details, journeys::JourneyEventDetails(std::nullopt, std::nullopt, 12));
  // A negative duration is raised to 0 for the journey; the breadcrumb below keeps its -4.
  EXPECT_EQ(events[2].details, journeys::JourneyEventDetails(std::nullopt, 503, 0));
  for (const auto& event : events) EXPECT_FALSE(event.sentryTraceId);

  const auto breadcrumbs = crash::CrashReporter::shared().scope().breadcrumbs();
  ASSERT_EQ(breadcrumbs.size(), 4u);
  EXPECT_EQ(breadcrumbs[0].data, (crash::CrashData{{"route", "presign"}, {"status", 200}, {"ms", 37}}));
  EXPECT_EQ(breadcrumbs[0].level, crash::CrashLevel::info);
  // Unlike the journey event, the breadcrumb keeps the status as text.
  EXPECT_EQ(breadcrumbs[1].data, (crash::CrashData{{"route", "finalize"}, {"status", "teapot"}, {"ms", 12}}));
  EXPECT_EQ(breadcrumbs[2].category, "sync");
  EXPECT_EQ(breadcrumbs[3].data, (crash::CrashData{{"status", 503}, {"ms", -4}}));  // the URL route went

  // With the 4 already there, 44 breadcrumbs meet a limit of 30, so the oldest 14 fall out: those
  // 4 and the ones with ms 0 to 9. What remains runs from 10 to 39.
  for (int i = 0; i < 40; ++i) addAPIResponseBreadcrumb("sync", {{"stage", "finalize"}, {"ms", i}});
  const auto ring = crash::CrashReporter::shared().scope().breadcrumbs();
  ASSERT_EQ(ring.size(), 30u);
  EXPECT_EQ(ring.front().data.at("ms"), 10);
  EXPECT_EQ(ring.back().data.at("ms"), 39);
  EXPECT_EQ(journeyEvents("api_response").size(), 3u);  // "sync" recorded none
}

}  // namespace
}  // namespace pandrel::shell

/*
 * Configures the process's crash reporter and limits what its events and breadcrumbs may carry.
 * startCrashReporting() builds the release name and base tags, starts the reporter with the hooks
 * from crashReporterOptions(), and then connects the journey reporter so that session changes
 * reach the crash scope. Identity and session tags are put on that scope as they change; when an
 * event is sent, scrubCrashEvent() reads them back from the event's tags and rebuilds the rest
 * from an allowlist. Breadcrumbs pass through filterCrashBreadcrumb() on their way in.
 */
#include "crash_reporting.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>

#include "core/device_facts.h"
#include "core/log.h"
#include "core/log_hash.h"
#include "core/url.h"
#include "journeys/journey_event_details.h"
#include "journeys/journey_reporter.h"
#include "runtime/main_queue.h"

namespace pandrel::shell {

namespace {

using crash::CrashBreadcrumb;
using crash::CrashEvent;
using crash::CrashScope;

// The update feed's address, the same setting the software-update wrapper reads.
constexpr const char* kFeedAddressSetting = "PANDREL_UPDATE_FEED_URL";

// Keeps an unset variable (none) apart from one set to an empty string.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The byte range of `text` without Unicode white space (line breaks included) at either end.
std::string_view trimmedWhiteSpace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // ICU gives a negative code point for malformed UTF-8, so trimming stops there and leaves
    // those bytes in the result. begin moves only after a character has proved to be white space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    // Steps back one whole code point, never past begin, so a multi-byte space is removed
    // entirely. For " ab\n" begin ends at 1 and end at 3, which leaves "ab".
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<std::int64_t> integerValue(const CrashBreadcrumbFilter::Data& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->second.is_number_integer()) return std::nullopt;
  if (it->second.is_number_unsigned()) {
    const auto value = it->second.get<std::uint64_t>();
    // Unsigned values above the signed range are capped, since the cast below would make them
    // negative.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(value);
  }
  return it->second.get<std::int64_t>();
}

}  // namespace

std::string crashReleaseName(const AppInfo& app) {
  const std::string identifier = app.bundleIdentifier.value_or(std::string(kBundleIdentifier));
  return identifier + "@" + app.shortVersion.value_or("unknown") + "+" + app.buildVersion.value_or("unknown");
}

CrashBaseTags crashBaseTags(const AppInfo& app, const std::string& osVersion,
                            std::optional<std::string_view> feedAddress) {
  CrashBaseTags tags;
  tags["app_build"] = app.buildVersion.value_or("unknown");
  tags["os_version"] = osVersion;
  // With no channel detected the tag is left out altogether, not sent as "unknown".
  if (auto channel = detectUpdateChannel(feedAddress)) tags[std::string(kUpdateChannelTagKey)] = *channel;
  return tags;
}

std::optional<std::string> detectUpdateChannel(std::optional<std::string_view> feedAddress) {
  if (!feedAddress) return std::nullopt;
  // Tested before parsing, so that path components behind an unfilled placeholder cannot name a
  // channel.
  if (feedAddress->starts_with(kUnexpandedFeedPlaceholderPrefix)) return std::nullopt;
  const auto url = core::URL::parse(*feedAddress);
  if (!url) return std::nullopt;
  // The path's order decides, not the order of kUpdateChannels: "/beta/stable/appcast.xml" gives
  // "beta". Components are compared whole and by case, so "beta2" and "Beta" do not match.
  for (const std::string& component : url->pathComponents()) {
    for (std::string_view channel : kUpdateChannels) {
      if (component == channel) return std::string(channel);
    }
  }
  if (url->host() && *url->host() == kUpdateDownloadHost && url->path() == kUpdateDownloadAppcastPath) {
    return std::string("stable");
  }
  return std::nullopt;
}

std::optional<std::string> detectUpdateChannel() { return detectUpdateChannel(setting(kFeedAddressSetting)); }

const std::set<std::string, std::less<>>& allowedCrashDeviceContextKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "app_memory", "arch", "family", "free_memory", "ios_app_on_macos", "ios_app_on_visionos",
      "locale", "mac_catalyst_app", "memory_size", "model", "model_id", "screen_height_pixels",
      "screen_width_pixels", "simulator", "usable_memory"};
  return keys;
}

std::optional<std::string> nonEmptyTrimmed(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trimmedWhiteSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<CrashBreadcrumb> filterCrashBreadcrumb(CrashBreadcrumb breadcrumb) {
  // An empty data map goes to the filter as none. The message view below borrows
  // breadcrumb.message, so the breadcrumb must stay unchanged until filter() has returned.
  const std::optional<CrashBreadcrumbFilter::Data> data =
      breadcrumb.data.empty() ? std::nullopt : std::optional(breadcrumb.data);
  const std::optional<std::string_view> message =
      breadcrumb.message ? std::optional<std::string_view>(*breadcrumb.message) : std::nullopt;
  auto filtered = CrashBreadcrumbFilter::filter(breadcrumb.category, message, data);
  if (!filtered) return std::nullopt;
  breadcrumb.data = std::move(filtered->data);
  breadcrumb.message = std::move(filtered->message);
  return breadcrumb;
}

CrashEvent scrubCrashEvent(CrashEvent event, const CrashBaseTags& baseTags) {
  // Starting from the base tags instead of the event's own makes this an allowlist: a tag that is
  // not copied over below is dropped when event.tags is replaced.
  std::map<std::string, std::string> tags = baseTags;
  for (const char* key : {"account_id", "device_id"}) {
    const auto it = event.tags.find(key);
    if (it == event.tags.end()) continue;
    // An id that is blank after trimming adds no tag, and so no user or device id further down
    // either.
    if (auto trimmed = nonEmptyTrimmed(it->second)) tags[key] = *trimmed;
  }
  // A value that does not have the form of a log hash is dropped, which keeps a raw session id out
  // of the event.
  if (const auto it = event.tags.find("journey_session"); it != event.tags.end() && LogHash::isHash(it->second)) {
    tags["journey_session"] = it->second;
  }

  crash::CrashData device;
  if (const auto it = event.contexts.find("device"); it != event.contexts.end()) {
    const auto& allowed = allowedCrashDeviceContextKeys();
    for (const auto& [key, value] : it->second) {
      if (allowed.contains(key)) device[key] = value;
    }
  }
  // "id" is not among the allowed keys, so an id the event brought in its device context is
  // already gone; the one sent comes from the "device_id" tag.
  if (const auto it = tags.find("device_id"); it != tags.end()) device["id"] = it->second;

  event.message = CrashTextSanitizer::sanitize(
      event.message ? std::optional<std::string_view>(*event.message) : std::nullopt,
      CrashTextSanitizer::defaultMaxLength);
  event.error.reset();
  event.extra.clear();
  event.request.reset();
  event.contexts.clear();
  if (!device.empty()) event.contexts["device"] = std::move(device);
  // The user is derived from the trimmed tag, not from event.user, so the two cannot disagree.
  // This has to come before tags is moved into the event.
  if (const auto it = tags.find("account_id"); it != tags.end()) {
    event.user = crash::CrashUser::withId(it->second);
  } else {
    event.user.reset();
  }
  event.serverName.reset();
  event.transaction.reset();
  event.fingerprint.clear();
  event.tags = std::move(tags);
  for (crash::CrashException& exception : event.exceptions) {
    // An exception's value is a plain string, so a sanitiser result of none becomes empty text and
    // the exception itself stays.
    exception.value = CrashTextSanitizer::sanitize(exception.value, CrashTextSanitizer::defaultMaxLength).value_or("");
  }
  return event;
}

void applyJourneySessionTag(CrashScope& scope, const std::optional<journeys::JourneySessionContext>& context) {
  if (context) {
    scope.setTag("journey_session", LogHash::hash(context->sessionId));
  } else {
    scope.removeTag("journey_session");
  }
}

void bindCrashReportingIdentity(CrashScope& scope, const std::optional<std::string>& accountId,
                                const std::optional<std::string>& deviceIdHash) {
  // Removed even when the identity is unchanged, so that a session tag from before the call is not
  // tied to the account set here. The tag returns with the next session change.
  scope.removeTag("journey_session");
  if (accountId) {
    scope.setUser(crash::CrashUser::withId(*accountId));
    scope.setTag("account_id", *accountId);
  } else {
    scope.setUser(std::nullopt);
    scope.removeTag("account_id");
  }
  if (deviceIdHash) {
    scope.setTag("device_id", *deviceIdHash);
  } else {
    scope.removeTag("device_id");
  }
}

void bindCrashReportingIdentity(const std::optional<std::string>& userId, const std::optional<std::string>& deviceId) {
  // The account id is only trimmed, while the device id is hashed before it reaches the scope. A
  // missing or blank user id gives none, which clears the user and the tag.
  const auto accountId = nonEmptyTrimmed(userId ? std::optional<std::string_view>(*userId) : std::nullopt);
  const auto deviceIdHash = LogHash::hashNonempty(deviceId ? std::optional<std::string_view>(*deviceId) : std::nullopt);
  crash::CrashReporter::shared().configureScope(
      [&](CrashScope& scope) { bindCrashReportingIdentity(scope, accountId, deviceIdHash); });
}

crash::CrashReporterOptions crashReporterOptions(std::string dsn, std::string releaseName, CrashBaseTags baseTags) {
  crash::CrashReporterOptions options;
  options.dsn = std::move(dsn);
  options.environment = "release";
  options.releaseName = std::move(releaseName);
  options.sendDefaultPii = false;
  options.enableAutoBreadcrumbTracking = true;
  options.enableNetworkBreadcrumbs = false;
  options.enableCaptureFailedRequests = false;
  options.maxBreadcrumbs = kCrashMaximumBreadcrumbs;
  options.enableAutoPerformanceTracing = false;
  options.tracesSampleRate = 1.0;
  options.enableAppHangTracking = false;
  options.enableUncaughtExceptionReporting = true;
  options.asyncStacktraces = true;
  // The base tags are built once and only read afterwards: both hooks share one immutable copy.
  auto tags = std::make_shared<const CrashBaseTags>(std::move(baseTags));
  // The base tags are set on the scope here and again in beforeSend, which starts from the same
  // copy, so later changes to the scope cannot alter them in a sent event.
  options.initialScope = [tags](CrashScope& scope) {
    for (const auto& [key, value] : *tags) scope.setTag(key, value);
  };
  options.beforeBreadcrumb = [](CrashBreadcrumb breadcrumb) { return filterCrashBreadcrumb(std::move(breadcrumb)); };
  options.beforeSend = [tags](CrashEvent event) { return std::optional(scrubCrashEvent(std::move(event), *tags)); };
  return options;
}

bool startCrashReporting() {
  static std::atomic<bool> started{false};
  // exchange() lets exactly one caller through, even when several threads arrive together. The
  // others return at once, possibly before the first has finished.
  if (started.exchange(true)) return true;

  const AppInfo& app = AppInfo::main();
  const std::string release = crashReleaseName(app);
  CrashBaseTags tags = crashBaseTags(app, device::operatingSystemVersion(), setting(kFeedAddressSetting));
  crash::CrashReporter::shared().start(
      crashReporterOptions(setting(kCrashDSNSetting).value_or(""), release, std::move(tags)));

  // The hook goes in before the journey reporter starts, so its first session reaches the scope.
  auto startJourneys = [] {
    auto& journeys = journeys::OnboardingJourneyReporter::shared();
    journeys.setOnSessionChanged([](const std::optional<journeys::JourneySessionContext>& context) {
      crash::CrashReporter::shared().configureScope([&](CrashScope& scope) { applyJourneySessionTag(scope, context); });
    });
    journeys.start();
  };
  // The journey reporter is set up on the main queue. Called from elsewhere, this function returns
  // without waiting, so journeys may not have started yet.
  if (runtime::isOnMainQueue()) {
    startJourneys();
  } else {
    runtime::mainQueue().async(startJourneys);
  }
  return true;
}

void addAPIResponseBreadcrumb(std::string_view category, const CrashBreadcrumbFilter::Data& data) {
  // The journey event is recorded before the breadcrumb is handed over and does not depend on the
  // filter: it remains even if the breadcrumb is dropped. Other categories add only a breadcrumb.
  if (category == "api") {
    const journeys::JourneyEventDetails details(std::nullopt, integerValue(data, "status"), integerValue(data, "ms"));
    journeys::OnboardingJourneyReporter::record("api_response", details, std::nullopt);
  }
  CrashBreadcrumb breadcrumb;
  breadcrumb.category = std::string(category);
  breadcrumb.level = crash::CrashLevel::info;
  for (const auto& [key, value] : data) breadcrumb.data[key] = value;
  crash::CrashReporter::shared().addBreadcrumb(std::move(breadcrumb));
}

}  // namespace pandrel::shell

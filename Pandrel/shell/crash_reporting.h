// The application's crash-reporting set-up: when the reporter (core/crash/crash_reporter.h) is
// started and with what, the release name and the base tags every event carries, the hooks every
// breadcrumb and event pass before they leave the machine, the identity and journey-session tags,
// and the one call through which the sync run adds breadcrumbs.
//
// Qt-free, so that the sync run and the command-line tool link it as well as the application.
//
// Settings (read from the environment, empty by default):
//   "PANDREL_CRASH_DSN"        the crash-reporting service (crash_dsn.h); empty: nothing is sent.
//   "PANDREL_UPDATE_FEED_URL"  the update feed, whose address names the update channel.
//
// Update channel: the first path component of the feed address that is "stable", "beta", "alpha"
// or "nightly"; else "stable" for the download host "updates.pandrel.example" with exactly the path
// "/macos/appcast.xml"; else none. An address still beginning with the build's unexpanded
// placeholder "${PANDREL_UPDATE_" (the feed setting not filled in at build time) names no channel.
// The channel goes out under the tag "update_channel".
//
// Threads: startCrashReporting() runs once, first thing in the program. The hooks and
// addAPIResponseBreadcrumb() may run on any thread; they read only constants built once.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/app_info.h"
#include "core/crash/crash_event.h"
#include "core/crash/crash_reporter.h"
#include "core/crash_report_redaction.h"
#include "journeys/journey_correlation.h"

namespace pandrel::shell {

inline constexpr const char* kCrashDSNSetting = "PANDREL_CRASH_DSN";
inline constexpr std::string_view kUpdateChannelTagKey = "update_channel";
inline constexpr std::string_view kUnexpandedFeedPlaceholderPrefix = "${PANDREL_UPDATE_";
inline constexpr std::string_view kUpdateDownloadHost = "updates.pandrel.example";
inline constexpr std::string_view kUpdateDownloadAppcastPath = "/macos/appcast.xml";
inline constexpr std::array<std::string_view, 4> kUpdateChannels = {"stable", "beta", "alpha", "nightly"};
inline constexpr std::size_t kCrashMaximumBreadcrumbs = 30;

// Base tags: "app_build", "os_version" and, when one is detected, the update channel.
using CrashBaseTags = std::map<std::string, std::string>;

// bundle identifier "@" short version "+" build; the built-in identifier "com.pandrel.Pandrel" for
// a missing one, "unknown" for a missing version or build.
std::string crashReleaseName(const AppInfo& app);
CrashBaseTags crashBaseTags(const AppInfo& app, const std::string& osVersion,
                            std::optional<std::string_view> feedAddress);

// The update channel of a feed address (see above); none for none.
std::optional<std::string> detectUpdateChannel(std::optional<std::string_view> feedAddress);
// The same for the running program's feed setting.
std::optional<std::string> detectUpdateChannel();

// The 15 device-context keys an event may keep.
const std::set<std::string, std::less<>>& allowedCrashDeviceContextKeys();

// The text without white space and line breaks at either end; none for none or nothing left.
std::optional<std::string> nonEmptyTrimmed(std::optional<std::string_view> text);

// ---- The reporter's hooks ----

// Before-breadcrumb: none to drop the breadcrumb (CrashBreadcrumbFilter); else the breadcrumb with
// the filter's message and data, its category and level unchanged.
std::optional<crash::CrashBreadcrumb> filterCrashBreadcrumb(crash::CrashBreadcrumb breadcrumb);

// Before-send: the event rebuilt from the base tags, the identity tags it carries ("account_id" and
// "device_id" trimmed, "journey_session" only as a log hash), the allowed device-context keys (with
// "id" = "device_id") and its message and exception values sanitised; error, extra data, request,
// server name, transaction, fingerprint, other contexts and other tags removed; the user only the
// "account_id". Never drops an event.
crash::CrashEvent scrubCrashEvent(crash::CrashEvent event, const CrashBaseTags& baseTags);

// The scope's "journey_session" tag: the log hash of the context's session id, or removed.
void applyJourneySessionTag(crash::CrashScope& scope, const std::optional<journeys::JourneySessionContext>& context);

// The signed-in identity on a scope: "journey_session" removed; the user and "account_id" set to the
// account id or cleared; "device_id" set to the device-id hash or removed.
void bindCrashReportingIdentity(crash::CrashScope& scope, const std::optional<std::string>& accountId,
                                const std::optional<std::string>& deviceIdHash);
// The same on the process's reporter, from the signed-in user id and device id as they are stored
// (trimmed and hashed here).
void bindCrashReportingIdentity(const std::optional<std::string>& userId, const std::optional<std::string>& deviceId);

// The reporter's options for a DSN, release name and base tags, with the three hooks installed.
crash::CrashReporterOptions crashReporterOptions(std::string dsn, std::string releaseName, CrashBaseTags baseTags);

// Starts the process's reporter and the journey reporter, once; later calls configure nothing.
// Always true.
bool startCrashReporting();

// One info-level breadcrumb of `category` with `data` on the process's reporter (it then passes the
// before-breadcrumb hook); for "api" also one "api_response" journey event with the data's "status"
// and "ms" when they are integers. Fire and forget, from any thread.
void addAPIResponseBreadcrumb(std::string_view category, const CrashBreadcrumbFilter::Data& data);

}  // namespace pandrel::shell

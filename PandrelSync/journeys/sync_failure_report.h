// What a failed sync run tells the service: SyncFailureReport, a small cleaned and bounded value
// (platform, journey session, app build, OS version, trigger, stage, error class with its domain and
// code, host class, elapsed time, run id), its four enumerations, and SyncFailureClassifier, which
// turns an error into the report's error class, domain, code and host class. The cleaning rules
// every sync report applies to its values are sync_report_values.h.
//
// Sending a report (throttle, RPC, log lines) is sync_report_senders.h; the run report that every
// run sends is sync_run_report.h.
//
// Plain values and pure functions, safe from any thread. The one shared read is the journey
// session id (JourneyCorrelation::reportSessionId), so a report must be built on the task that
// runs the sync run to carry that run's session.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/raw_value_enum.h"
#include "journeys/sync_report_values.h"

namespace pandrel::journeys {

enum class SyncFailurePlatform { ios, macos };

// Wire value: the case's position plus one.
enum class SyncFailureStage { prepare, upload, finalize, persist, waiting, liveEvent, download, keyExchange, unknown };

// Wire value: the case's position plus one.
enum class SyncFailureErrorClass {
  tls,
  networkTimeout,
  networkOffline,
  networkOther,
  http4xx,
  http5xx,
  auth,
  sequenceGap,
  uploadInProgress,
  fullSyncRequired,
  watchdogStalled,
  watchdogReleased,
  keychainLocked,
  exportError,
  cancelled,
  unknown,
};

// Wire value: the case's position plus one; an absent host class leaves the wire field at 0.
enum class SyncFailureHostClass { api, storage, unknown };

}  // namespace pandrel::journeys

namespace pandrel {
PANDREL_RAW_VALUES(journeys::SyncFailurePlatform, "SyncFailurePlatform", "ios", "macos");
PANDREL_RAW_VALUES(journeys::SyncFailureStage, "SyncFailureStage", "prepare", "upload", "finalize", "persist",
                   "waiting", "live_event", "download", "key_exchange", "unknown");
PANDREL_RAW_VALUES(journeys::SyncFailureErrorClass, "SyncFailureErrorClass", "tls", "network_timeout",
                   "network_offline", "network_other", "http_4xx", "http_5xx", "auth", "sequence_gap",
                   "upload_in_progress", "full_sync_required", "watchdog_stalled", "watchdog_released",
                   "keychain_locked", "export_error", "cancelled", "unknown");
PANDREL_RAW_VALUES(journeys::SyncFailureHostClass, "SyncFailureHostClass", "api", "storage", "unknown");
}  // namespace pandrel

namespace pandrel::journeys {

class SyncFailureReport {
 public:
  static constexpr std::size_t maxTriggerLength = 48;
  static constexpr std::size_t maxErrorDomainLength = 64;
  static constexpr std::size_t maxRunIdLength = 64;
  static constexpr std::size_t maxAppBuildLength = 32;
  static constexpr std::size_t maxOSVersionLength = 64;
  // Error codes of a larger magnitude are dropped; elapsed times are clamped to one day.
  static constexpr std::int64_t maxErrorCodeMagnitude = 1'000'000;
  static constexpr std::int64_t maxElapsedMs = 86'400'000;

  // What the caller gives, in the report's order (the journey session id is not given: it comes
  // from the calling task, see the file comment).
  struct Input {
    SyncFailurePlatform platform = SyncFailurePlatform::macos;
    std::string appBuild;
    std::string osVersion;
    std::string trigger;
    SyncFailureStage stage = SyncFailureStage::unknown;
    SyncFailureErrorClass errorClass = SyncFailureErrorClass::unknown;
    std::optional<std::string> errorDomain;
    std::optional<std::int64_t> errorCode;
    std::optional<SyncFailureHostClass> hostClass;
    std::optional<std::int64_t> elapsedMs;
    std::optional<std::string> runId;
  };

  // Cleans and bounds every field: app build (text rule, 32), OS version (text rule, 64), trigger
  // (token rule, 48), error domain and run id (text rule, 64, absent stays absent), error code kept
  // only within +-1,000,000, elapsed time clamped to 0 ... one day. The journey session id is
  // JourneyCorrelation::reportSessionId(runId as given). Never fails.
  explicit SyncFailureReport(Input input);

  SyncFailurePlatform platform() const { return platform_; }
  const std::optional<std::string>& journeySessionId() const { return journeySessionId_; }
  const std::string& appBuild() const { return appBuild_; }
  const std::string& osVersion() const { return osVersion_; }
  const std::string& trigger() const { return trigger_; }
  SyncFailureStage stage() const { return stage_; }
  SyncFailureErrorClass errorClass() const { return errorClass_; }
  const std::optional<std::string>& errorDomain() const { return errorDomain_; }
  std::optional<std::int64_t> errorCode() const { return errorCode_; }
  std::optional<SyncFailureHostClass> hostClass() const { return hostClass_; }
  std::optional<std::int64_t> elapsedMs() const { return elapsedMs_; }
  const std::optional<std::string>& runId() const { return runId_; }

  friend bool operator==(const SyncFailureReport&, const SyncFailureReport&) = default;

 private:
  SyncFailurePlatform platform_;
  std::optional<std::string> journeySessionId_;
  std::string appBuild_;
  std::string osVersion_;
  std::string trigger_;
  SyncFailureStage stage_;
  SyncFailureErrorClass errorClass_;
  std::optional<std::string> errorDomain_;
  std::optional<std::int64_t> errorCode_;
  std::optional<SyncFailureHostClass> hostClass_;
  std::optional<std::int64_t> elapsedMs_;
  std::optional<std::string> runId_;
};

class SyncFailureClassifier {
 public:
  SyncFailureClassifier() = delete;

  struct Classification {
    SyncFailureErrorClass errorClass = SyncFailureErrorClass::unknown;
    std::optional<std::string> errorDomain;
    std::optional<std::int64_t> errorCode;
    std::optional<SyncFailureHostClass> hostClass;
    friend bool operator==(const Classification&, const Classification&) = default;
  };

  // The error's class, in this order:
  //   - the task-cancellation error (runtime::CancellationError): cancelled, nothing else;
  //   - an error of the URL loading domain (the transport's HTTPError): its code's class (cancelled
  //     -999; TLS -1200 ... -1206; timed out -1001; offline -1009, -1005, -1020, -1018, -1003, -1004,
  //     -1006; any other networkOther), domain "NSURLErrorDomain", the code, and the host class of
  //     its failing URL against `apiBaseURL`;
  //   - anything else: unknown with the domain and code of the error's platform form.
  // Never fails; an empty error is "anything else".
  static Classification classify(const std::exception_ptr& error, std::string_view apiBaseURL);

  // 400-499 http4xx, 500-599 http5xx, any other status unknown; domain "HTTP" and the status as
  // code; the host class only for 400-599.
  static Classification classify(std::int64_t httpStatus, SyncFailureHostClass hostClass);

  // The host class of a failing URL: unknown without one (or without a host); storage when the API
  // base URL has no host; else api when both hosts are equal ignoring ASCII case, storage when not.
  static SyncFailureHostClass hostClass(const std::optional<std::string>& failingURL, std::string_view apiBaseURL);
};

}  // namespace pandrel::journeys

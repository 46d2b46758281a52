/*
 * Sends failure and run reports to the service in the background, without telling the caller of
 * report() how it went. There, a throttle first checks and updates the list of recent admissions
 * kept in the settings store. An admitted report is copied into a detached task, which fetches an
 * access token, builds the wire message, makes one RPC and turns its result into a
 * ReportSendOutcome that is then logged. A slot is spent on admission, so a report that later
 * fails to send still counts against the limit.
 */
#include "journeys/sync_report_senders.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "core/access_token_provider.h"
#include "core/bearer_header.h"
#include "core/connect/connect_client.h"
#include "core/connect_unary_http_client.h"
#include "core/error_bridge.h"
#include "core/log.h"
#include "core/server_error_model.h"
#include "runtime/task.h"
#include "sync/v1/report.pandrel.h"

namespace pandrel::journeys {
namespace {

namespace wire = pandrel::sync::v1;

Logger sessionLogger() { return PandrelLog::logger(PandrelLogCategory::syncSession); }

// Wire counters are unsigned; a plain cast would turn -1 into 18,446,744,073,709,551,615, so
// negatives become 0.
std::uint64_t unsignedOf(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// Schema enumerations number the cases from 1 in declaration order (0 is "unspecified").
template <typename Wire, typename E>
Wire wireValue(E value) {
  // SyncFailureStage::upload is at position 1 and goes out as 2. Reordering the cases of an
  // enumeration therefore changes what the service reads.
  return static_cast<Wire>(static_cast<int>(value) + 1);
}

// Copies an already cleaned report field by field; an absent optional leaves its wire field unset.
wire::ReportFailureRequest failureRequest(const SyncFailureReport& report) {
  wire::ReportFailureRequest request;
  request.set_platform(wireValue<wire::ClientPlatform>(report.platform()));
  if (report.journeySessionId()) request.set_journey_session_id(*report.journeySessionId());
  request.set_app_build(report.appBuild());
  request.set_os_version(report.osVersion());
  request.set_trigger(report.trigger());
  request.set_stage(wireValue<wire::FailureStage>(report.stage()));
  request.set_error_class(wireValue<wire::FailureErrorClass>(report.errorClass()));
  if (report.errorDomain()) request.set_error_domain(*report.errorDomain());
  if (report.errorCode()) {
    // The wire field has 32 bits. Codes from a report lie within a million either way and pass
    // unchanged; the clamp keeps the narrowing from wrapping if that limit is ever raised.
    request.set_error_code(static_cast<std::int32_t>(std::clamp<std::int64_t>(
        *report.errorCode(), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
  }
  if (report.hostClass()) request.set_host_class(wireValue<wire::FailureHostClass>(*report.hostClass()));
  if (report.elapsedMs()) request.set_elapsed_ms(unsignedOf(*report.elapsedMs()));
  if (report.runId()) request.set_run_id(*report.runId());
  return request;
}

wire::ReportRunRequest runRequest(const SyncRunReport& report) {
  wire::ReportRunRequest request;
  request.set_platform(wireValue<wire::ClientPlatform>(report.platform()));
  if (report.journeySessionId()) request.set_journey_session_id(*report.journeySessionId());
  request.set_app_build(report.appBuild());
  request.set_os_version(report.osVersion());
  request.set_trigger(report.trigger());
  request.set_outcome(wireValue<wire::RunOutcome>(report.outcome()));
  request.set_mode(wireValue<wire::RunMode>(report.mode()));
  if (report.traceId()) request.set_trace_id(*report.traceId());
  request.set_conversations(unsignedOf(report.conversations()));
  request.set_messages(unsignedOf(report.messages()));
  request.set_payload_bytes(unsignedOf(report.payloadBytes()));
  request.set_total_ms(unsignedOf(report.totalMs()));
  const SyncRunReport::Timings& timings = report.timings();
  // A reference into the request, so the setters below fill the message in place.
  wire::RunTimings& out = *request.mutable_timings();
  out.set_addressbook_ms(unsignedOf(timings.addressbookMs()));
  out.set_conversations_ms(unsignedOf(timings.conversationsMs()));
  out.set_messages_ms(unsignedOf(timings.messagesMs()));
  out.set_serialization_ms(unsignedOf(timings.serializationMs()));
  out.set_upload_ms(unsignedOf(timings.uploadMs()));
  // The bundle build and persist timings are optional, unlike the five above, and are set only
  // when the run has them.
  if (timings.bundleBuildMs()) out.set_bundle_build_ms(unsignedOf(*timings.bundleBuildMs()));
  if (timings.persistMs()) out.set_persist_ms(unsignedOf(*timings.persistMs()));
  if (report.recordCount()) request.set_record_count(unsignedOf(*report.recordCount()));
  if (report.partCount()) request.set_part_count(unsignedOf(*report.partCount()));
  return request;
}

// The shared steps of a send: the token, a new RPC client over the session, one call made by
// `call`, and the reading of its result.
template <typename Call>
ReportSendOutcome sendWith(const std::string& baseURL, const ReportSession& session, std::chrono::milliseconds timeout,
                           Call&& call) {
  // Declared outside the try block because the header below needs it after the block ends.
  crypto::SecretBytes token;
  try {
    token = core::AccessTokenProvider::requireAccessToken(baseURL, session);
  } catch (...) {
    return ReportSendOutcome::noAccessToken();
  }

  connect::ConnectClientOptions options;
  options.baseURL = baseURL;
  options.defaultTimeout = timeout;
  options.compressRequestsFromBytes = std::nullopt;
  const wire::ReportServiceClient client(std::make_shared<connect::ConnectClient>(
      std::make_shared<core::ConnectUnaryHTTPClient>(session), std::move(options)));
  rpc::CallOptions callOptions;
  core::setBearerToken(callOptions.headers, "authorization", token);

  const auto response = call(client, callOptions);
  const rpc::ConnectError* error = response.error();
  if (!error) return ReportSendOutcome::sent();
  // Must come before the final return: without it, a lost connection would be logged as a
  // rejection by the service. The test uses the bridged domain, so it does not depend on the C++
  // type of the underlying error.
  if (error->underlyingError && core::bridgeError(error->underlyingError).domain == core::kURLErrorDomain) {
    return ReportSendOutcome::transport();
  }
  // A timeout counts as transport even when no URL loading error lies beneath it.
  if (error->code == rpc::Code::deadlineExceeded) return ReportSendOutcome::transport();
  // The status is derived from the RPC code and not read from the response.
  return ReportSendOutcome::rejected(core::httpStatus(error->code));
}

// The dropped lines common to both reporters ("sync_failure_report" or "sync_run_report").
void logDropped(const ReportSendOutcome& outcome, bool failureReporter) {
  const Logger log = sessionLogger();
  switch (outcome.kind) {
    case ReportSendOutcome::Kind::noAccessToken:
      if (failureReporter) log.debug("sync_failure_report_dropped reason=no_access_token");
      else log.debug("sync_run_report_dropped reason=no_access_token");
      break;
    case ReportSendOutcome::Kind::transport:
      if (failureReporter) log.debug("sync_failure_report_dropped reason=transport");
      else log.debug("sync_run_report_dropped reason=transport");
      break;
    case ReportSendOutcome::Kind::rejected:
      if (failureReporter) {
        log.debug("sync_failure_report_dropped reason=rejected status=%{public}ld", std::int64_t{outcome.status});
      } else {
        log.debug("sync_run_report_dropped reason=rejected status=%{public}ld", std::int64_t{outcome.status});
      }
      break;
    // Nothing to log here, since each reporter writes its own success line with its own fields.
    case ReportSendOutcome::Kind::sent:
      break;
  }
}

}  // namespace

// Works only on its arguments and returns the new list, leaving storage to the caller. With a cap
// of 3 and two entries inside the window, the report is admitted and the list grows to three; the
// next one is refused until an entry ages out.
SyncFailureReportThrottle::Admission SyncFailureReportThrottle::admit(runtime::Date now,
                                                                      const std::vector<runtime::Date>& recent,
                                                                      std::size_t cap, double windowSeconds) {
  const runtime::Date cutoff =
      now - std::chrono::duration_cast<runtime::Date::duration>(runtime::durationFromSeconds(windowSeconds));
  Admission result;
  // Keeps times after the cutoff up to and including now. With a window of 60 seconds and now at
  // 100, an entry at 40 is dropped and one at 41 stays. Times later than now go too; otherwise,
  // after the clock is set back, they could fill the cap until it caught up.
  std::copy_if(recent.begin(), recent.end(), std::back_inserter(result.recent),
               [&](runtime::Date date) { return date > cutoff && date <= now; });
  // A refused attempt is not added to the list, so repeated attempts do not prolong the block.
  if (result.recent.size() >= cap) return result;
  result.recent.push_back(now);
  result.allowed = true;
  return result;
}

std::vector<runtime::Date> SyncFailureReportThrottle::storedDates(const std::string& key,
                                                                  const runtime::SettingsStore& defaults) {
  const auto stored = defaults.array(key);
  if (!stored) return {};
  std::vector<runtime::Date> dates;
  dates.reserve(stored->size());
  for (const runtime::SettingsValue& value : *stored) {
    const runtime::Date* date = value.as<runtime::Date>();
    // One entry of another type discards the whole list, and the throttle then starts again from
    // an empty history.
    if (!date) return {};
    dates.push_back(*date);
  }
  return dates;
}

// Reads, decides and writes in separate steps without a lock of its own, so callers that share a
// key must serialise their calls, as ThrottledReporter::admit does.
bool SyncFailureReportThrottle::admitStored(const std::string& key, runtime::SettingsStore& defaults,
                                            runtime::Date now, std::size_t cap) {
  const Admission admission = admit(now, storedDates(key, defaults), cap, window);
  runtime::SettingsValue::Array list(admission.recent.begin(), admission.recent.end());
  // Written back after a refusal as well, which removes expired entries from the store.
  defaults.set(key, std::move(list));
  return admission.allowed;
}

ThrottledReporter::ThrottledReporter(std::string baseURL, ReportSession session, runtime::SettingsStore& defaults,
                                     ReportDateSource clock)
    : environment_{std::move(baseURL)}, session_(std::move(session)), defaults_(defaults), clock_(std::move(clock)) {}

bool ThrottledReporter::admit(std::string_view key, std::size_t cap) {
  // Covers the read, the decision and the write; without it two threads could see the same list
  // and both take the last slot. The clock is also read under the lock: a time taken before
  // waiting could be earlier than an entry stored meanwhile, which admit would then discard as
  // lying in the future.
  std::lock_guard lock(admission_);
  return SyncFailureReportThrottle::admitStored(std::string(key), defaults_, clock_(), cap);
}

SyncFailureReporter& SyncFailureReporter::shared() {
  // Created on first use and never deleted, so a call made while the program is shutting down
  // still finds a live object.
  static auto* reporter = new SyncFailureReporter(core::ServerConfiguration::baseURL(), core::sharedURLSession(),
                                                  runtime::SettingsStore::standard(),
                                                  [] { return runtime::Clock::system()->date(); });
  return *reporter;
}

void SyncFailureReporter::report(const SyncFailureReport& report) {
  // Runs on the caller's thread before any network work, so only the sending itself is deferred.
  if (!admit(recentTimestampsKey, SyncFailureReportThrottle::maxReportsPerWindow)) {
    sessionLogger().debug("sync_failure_report_dropped reason=throttled stage=%{public}s error_class=%{public}s",
                          rawValue(report.stage()), rawValue(report.errorClass()));
    return;
  }
  // Captures copies and not the reporter, because the caller's report may be gone by the time the
  // task runs.
  runtime::detached([report, baseURL = environment().baseURL, session = session()] {
    const ReportSendOutcome outcome = send(report, baseURL, session);
    if (outcome.kind == ReportSendOutcome::Kind::sent) {
      sessionLogger().debug("sync_failure_report_sent stage=%{public}s error_class=%{public}s",
                            rawValue(report.stage()), rawValue(report.errorClass()));
    } else {
      logDropped(outcome, true);
    }
  });
}

// Makes one attempt and returns the outcome, with no throttling or logging. The request is built
// inside the callback, so only once a token has been obtained; the callback may borrow the report
// because sendWith calls it before returning.
ReportSendOutcome SyncFailureReporter::send(const SyncFailureReport& report, const std::string& baseURL,
                                            const ReportSession& session, std::chrono::milliseconds timeout) {
  return sendWith(baseURL, session, timeout, [&](const wire::ReportServiceClient& client, const rpc::CallOptions& options) {
    return client.reportFailure(failureRequest(report), options);
  });
}

SyncRunReporter& SyncRunReporter::shared() {
  static auto* reporter = new SyncRunReporter(core::ServerConfiguration::baseURL(), core::sharedURLSession(),
                                              runtime::SettingsStore::standard(),
                                              [] { return runtime::Clock::system()->date(); });
  return *reporter;
}

// Follows the same path as a failure report, but with this class's own key and cap.
void SyncRunReporter::report(const SyncRunReport& report) {
  if (!admit(recentTimestampsKey, maxReportsPerWindow)) {
    sessionLogger().debug("sync_run_report_dropped reason=throttled outcome=%{public}s mode=%{public}s",
                          rawValue(report.outcome()), rawValue(report.mode()));
    return;
  }
  runtime::detached([report, baseURL = environment().baseURL, session = session()] {
    const ReportSendOutcome outcome = send(report, baseURL, session);
    if (outcome.kind == ReportSendOutcome::Kind::sent) {
      sessionLogger().debug("sync_run_report_sent outcome=%{public}s mode=%{public}s total_ms=%{public}ld",
                            rawValue(report.outcome()), rawValue(report.mode()), report.totalMs());
    } else {
      // The false argument selects the run report's wording of the dropped lines.
      logDropped(outcome, false);
    }
  });
}

ReportSendOutcome SyncRunReporter::send(const SyncRunReport& report, const std::string& baseURL,
                                        const ReportSession& session, std::chrono::milliseconds timeout) {
  // Differs from the failure sender only in the message built and the RPC called; token, timeout
  // and result handling are shared.
  return sendWith(baseURL, session, timeout, [&](const wire::ReportServiceClient& client, const rpc::CallOptions& options) {
    return client.reportRun(runRequest(report), options);
  });
}

}  // namespace pandrel::journeys

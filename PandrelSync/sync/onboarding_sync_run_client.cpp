/*
 * Talks to the onboarding run service and turns its protobuf answers into OnboardingSyncRun values
 * or thrown OnboardingSyncRunClientErrors. A call fills a request, sends it through one of two
 * service clients built in the constructor, and passes the response through replyOf, which throws
 * on a refusal, and runOf, which checks the run field by field. Two constant tables tie
 * enumerators to their text and wire values, and requests, answers and the JSON form all look up
 * there. The two service clients share one sender and differ in their transient retry policy, so
 * startRun must stay on startRuns_.
 */
#include "sync/onboarding_sync_run_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/authorized_connect_http_client.h"
#include "core/connect/connect_client.h"
#include "core/iso8601_instant.h"
#include "core/log.h"
#include "sync/v1/key.pandrel.h"

namespace pandrel::sync {
namespace {

namespace runs = pandrel::sync::v1;
using Error = OnboardingSyncRunClientError;
using Kind = OnboardingSyncRunClientError::Kind;
using Sender = core::AuthorizedHTTPClient<Error>;

struct StatusRow {
  OnboardingSyncRunStatus status;
  std::string_view raw;
  runs::RunStatus wire;
};
// Lookups search by value, so row order is free, but a new enumerator needs a row here: without
// one, rawValue gives empty text, fromJSON refuses its name and updateProgress sends it as
// unspecified. RUN_STATUS_UNSPECIFIED has no row on purpose of the lookup in runOf, which then
// rejects it.
constexpr std::array<StatusRow, 8> kStatuses{{
    {OnboardingSyncRunStatus::created, "created", runs::RUN_STATUS_CREATED},
    {OnboardingSyncRunStatus::uploading, "uploading", runs::RUN_STATUS_UPLOADING},
    {OnboardingSyncRunStatus::waitingForIphone, "waiting_for_iphone", runs::RUN_STATUS_WAITING_FOR_IPHONE},
    {OnboardingSyncRunStatus::receivingOnIphone, "receiving_on_iphone", runs::RUN_STATUS_RECEIVING_ON_IPHONE},
    {OnboardingSyncRunStatus::completed, "completed", runs::RUN_STATUS_COMPLETED},
    {OnboardingSyncRunStatus::failed, "failed", runs::RUN_STATUS_FAILED},
    {OnboardingSyncRunStatus::cancelled, "cancelled", runs::RUN_STATUS_CANCELLED},
    {OnboardingSyncRunStatus::expired, "expired", runs::RUN_STATUS_EXPIRED},
}};

struct PhaseRow {
  OnboardingSyncRunPhase phase;
  std::string_view raw;
  runs::RunPhase wire;
};
// The same rules as for kStatuses. The texts "waiting_for_iphone", "receiving_on_iphone" and
// "failed" occur in both tables, so a text has a meaning only together with the table it is looked
// up in.
constexpr std::array<PhaseRow, 7> kPhases{{
    {OnboardingSyncRunPhase::preparingMessages, "preparing_messages", runs::RUN_PHASE_PREPARING_MESSAGES},
    {OnboardingSyncRunPhase::uploadingSecurely, "uploading_securely", runs::RUN_PHASE_UPLOADING_SECURELY},
    {OnboardingSyncRunPhase::waitingForIphone, "waiting_for_iphone", runs::RUN_PHASE_WAITING_FOR_IPHONE},
    {OnboardingSyncRunPhase::receivingOnIphone, "receiving_on_iphone", runs::RUN_PHASE_RECEIVING_ON_IPHONE},
    {OnboardingSyncRunPhase::applyingOnIphone, "applying_on_iphone", runs::RUN_PHASE_APPLYING_ON_IPHONE},
    {OnboardingSyncRunPhase::complete, "complete", runs::RUN_PHASE_COMPLETE},
    {OnboardingSyncRunPhase::failed, "failed", runs::RUN_PHASE_FAILED},
}};

// Clamps in 64 bits before narrowing: -5 becomes 0 and 5000000000 becomes 4294967295. The cast
// alone would wrap the latter to 705032704.
std::uint32_t clampedUInt32(std::int64_t value) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Joins the two parts before converting, so the fraction survives: 1714555800 s and 250000000 ns
// give 1714555800.25 s. Anything finer than a Date tick is cut off by the duration_cast.
runtime::Date dateOf(const google::protobuf::Timestamp& timestamp) {
  const auto sinceEpoch = std::chrono::seconds(timestamp.seconds()) + std::chrono::nanoseconds(timestamp.nanos());
  return runtime::Date(std::chrono::duration_cast<runtime::Date::duration>(sinceEpoch));
}

// Must not return: runOf dereferences its table iterators right after the check that calls this.
// Callers pass fixed field names, so the public log line carries nothing out of the answer itself.
[[noreturn]] void decodeFailed(std::string_view field) {
  PandrelLog::logger(PandrelLogCategory::onboarding)
      .error("onboarding_sync_response_decode_failed field=%{public}s", std::string(field));
  throw Error::of(Kind::invalidResponse);
}

// Checks run in the order status, display_phase, updated_at, expires_at, and the first failure
// throws, so an answer with several bad fields logs one line naming the first.
OnboardingSyncRun runOf(const runs::OnboardingRun& run) {
  OnboardingSyncRun out;
  out.runId = run.run_id();
  out.userId = run.user_id();
  const auto status = std::find_if(kStatuses.begin(), kStatuses.end(),
                                   [&](const StatusRow& row) { return row.wire == run.status(); });
  // Catches the unspecified value as well as a number this table does not know, such as 99.
  if (status == kStatuses.end()) decodeFailed("status");
  out.status = status->status;
  const auto phase = std::find_if(kPhases.begin(), kPhases.end(),
                                  [&](const PhaseRow& row) { return row.wire == run.display_phase(); });
  if (phase == kPhases.end()) decodeFailed("display_phase");
  out.displayPhase = phase->phase;
  out.displayProgress = run.display_progress();
  // Presence is copied, not just the text, so an empty message stays different from none.
  if (run.has_error_message()) out.errorMessage = run.error_message();
  if (!run.has_updated_at()) decodeFailed("updated_at");
  out.updatedAt = core::ISO8601Instant::string(dateOf(run.updated_at()));
  if (!run.has_expires_at()) decodeFailed("expires_at");
  out.expiresAt = core::ISO8601Instant::string(dateOf(run.expires_at()));
  return out;
}

// The result refers into `response`, which the caller must keep alive while using it. The error is
// tested first because the message is dereferenced without a check of its own.
template <class Response>
const Response& replyOf(const rpc::ResponseMessage<Response>& response) {
  if (const rpc::ConnectError* error = response.error()) throw OnboardingSyncRunClient::errorFor(*error);
  return *response.message();
}

// For calls whose answer must hold a run. A temporary response may be passed directly: it lives
// until the full expression ends, and runOf has copied the fields by then.
template <class Response>
OnboardingSyncRun requiredRun(const rpc::ResponseMessage<Response>& response) {
  const Response& reply = replyOf(response);
  if (!reply.has_run()) decodeFailed("run");
  return runOf(reply.run());
}

rpc::CallOptions callOptions(std::stop_token stop) {
  rpc::CallOptions options;
  options.stopToken = std::move(stop);
  return options;
}

std::shared_ptr<runs::OnboardingRunServiceClient> serviceOver(const Sender& sender,
                                                              std::optional<core::TransientRequestRetryPolicy> policy,
                                                              const std::string& baseURL) {
  auto transport = std::make_shared<core::AuthorizedConnectHTTPClient<Error>>(sender, std::move(policy));
  connect::ConnectClientOptions options;
  options.baseURL = baseURL;
  return std::make_shared<runs::OnboardingRunServiceClient>(
      std::make_shared<connect::ConnectClient>(std::move(transport), std::move(options)));
}

// Refuses a missing key, null and any other JSON type; an empty string passes.
std::string requiredString(const nlohmann::json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string()) throw core::DecodingError(std::string("\"") + key + "\" is missing or not text");
  return it->get<std::string>();
}

}  // namespace

// The view points at a string literal in the table, so it stays valid for the whole program. A
// value without a row gives an empty view.
std::string_view rawValue(OnboardingSyncRunStatus status) {
  for (const StatusRow& row : kStatuses) {
    if (row.status == status) return row.raw;
  }
  return {};
}

std::string_view rawValue(OnboardingSyncRunPhase phase) {
  for (const PhaseRow& row : kPhases) {
    if (row.phase == phase) return row.raw;
  }
  return {};
}

// Compares exactly, with case: "completed" is found, "Completed" gives nothing.
std::optional<OnboardingSyncRunStatus> onboardingSyncRunStatus(std::string_view raw) {
  for (const StatusRow& row : kStatuses) {
    if (row.raw == raw) return row.status;
  }
  return std::nullopt;
}

std::optional<OnboardingSyncRunPhase> onboardingSyncRunPhase(std::string_view raw) {
  for (const PhaseRow& row : kPhases) {
    if (row.raw == raw) return row.phase;
  }
  return std::nullopt;
}

nlohmann::json OnboardingSyncRun::toJSON() const {
  nlohmann::json json = {{"run_id", runId},
                         {"user_id", userId},
                         {"status", std::string(rawValue(status))},
                         {"display_phase", std::string(rawValue(displayPhase))},
                         {"display_progress", displayProgress}};
  if (errorMessage) json["error_message"] = *errorMessage;
  json["updated_at"] = updatedAt;
  json["expires_at"] = expiresAt;
  return json;
}

// Throws at the first unusable key, so no half-filled run reaches the caller.
OnboardingSyncRun OnboardingSyncRun::fromJSON(const nlohmann::json& json) {
  if (!json.is_object()) throw core::DecodingError("an onboarding sync run is not a JSON object");
  OnboardingSyncRun run;
  run.runId = requiredString(json, "run_id");
  run.userId = requiredString(json, "user_id");
  const auto status = onboardingSyncRunStatus(requiredString(json, "status"));
  if (!status) throw core::DecodingError("\"status\" is not a run status");
  run.status = *status;
  const auto phase = onboardingSyncRunPhase(requiredString(json, "display_phase"));
  if (!phase) throw core::DecodingError("\"display_phase\" is not a run phase");
  run.displayPhase = *phase;
  const auto progress = json.find("display_progress");
  // Accepts integers of either sign but not 42.0, which JSON parsing stores as a float. The range
  // is not checked here.
  if (progress == json.end() || !progress->is_number_integer()) {
    throw core::DecodingError("\"display_progress\" is missing or not an integer");
  }
  run.displayProgress = progress->get<std::int64_t>();
  // An explicit null reads like a missing key; any other value that is not text is an error.
  if (const auto message = json.find("error_message"); message != json.end() && !message->is_null()) {
    if (!message->is_string()) throw core::DecodingError("\"error_message\" is not text");
    run.errorMessage = message->get<std::string>();
  }
  // Both times are kept as the text given; their format is not checked here.
  run.updatedAt = requiredString(json, "updated_at");
  run.expiresAt = requiredString(json, "expires_at");
  return run;
}

std::string OnboardingSyncRunClientError::errorDescription() const {
  switch (kind) {
    case Kind::httpStatus:
      // errorFor produces 410 for an expired run, which is why this status has a text of its own.
      if (status == 410) return "This sync session expired. Start a fresh sync from your Mac and try again.";
      return "The onboarding sync request failed with HTTP " + std::to_string(status) + ".";
    case Kind::network:
      // The text comes from the wrapped error, so a locked keychain, for example, reads as the
      // keychain's own message.
      return core::bridgeError(underlying).description;
    case Kind::api:
      return payload ? payload->message : std::string();
    case Kind::notAuthenticated:
      return "This Mac is not signed in. Sign in again, then retry onboarding sync.";
    case Kind::refreshFailed:
      return "Your session expired. Sign in again, then retry onboarding sync.";
    case Kind::invalidResponse:
      return "The server returned an invalid onboarding sync response.";
  }
  return {};
}

core::BridgedError OnboardingSyncRunClientError::bridged() const {
  core::BridgedError out;
  out.domain = "pandrel.sync.OnboardingSyncRunClientError";
  // The code is the position in Kind, from httpStatus = 0 to invalidResponse = 5, so reordering or
  // inserting cases changes the codes that receivers see.
  out.code = static_cast<std::int64_t>(kind);
  out.description = errorDescription();
  if (kind == Kind::httpStatus) out.integerInfo["httpStatusCode"] = status;
  if (kind == Kind::network) out.underlyingError = underlying;
  return out;
}

OnboardingSyncRunClientError OnboardingSyncRunClient::errorFor(const rpc::ConnectError& error) {
  const auto refusals = error.unpackedDetails<runs::Refusal>();
  // Must come before the general mapping: an expired-run refusal can arrive together with the
  // service's error detail, and clientError would then make it an api error instead of 410. The
  // first Refusal alone is looked at.
  if (!refusals.empty() && refusals.front().reason() == runs::REFUSAL_REASON_RUN_EXPIRED) return Error::httpStatus(410);
  return core::clientError<Error>(
      error, [](core::SharedErrorPayload payload) { return Error::api(std::move(payload)); },
      Error::of(Kind::notAuthenticated), [](int status) { return Error::httpStatus(status); });
}

OnboardingSyncRunClient::OnboardingSyncRunClient(std::string baseURL, std::shared_ptr<connect::HTTPClient> session,
                                                 std::optional<TokenProvider> tokenProvider,
                                                 std::optional<TokenInvalidator> tokenInvalidator,
                                                 std::optional<core::TransientRequestRetryPolicy> transientRetryPolicy,
                                                 RetryTiming timing) {
  // With no provider given, the default one is told which of this client's errors to throw for its
  // own failures, so token trouble reaches callers as the same error type as the rest.
  TokenProvider provider = tokenProvider
                               ? std::move(*tokenProvider)
                               : Sender::makeDefaultTokenProvider(
                                     baseURL, Error::of(Kind::notAuthenticated), Error::of(Kind::refreshFailed),
                                     Error::of(Kind::invalidResponse),
                                     [](std::exception_ptr error) { return Error::network(std::move(error)); });
  TokenInvalidator invalidator = tokenInvalidator ? std::move(*tokenInvalidator) : Sender::defaultTokenInvalidator();
  // Decides whether a failure may be repeated. This client's own errors are looked at first: a
  // failed refresh counts as transient, a network error is judged by the error it wraps, and the
  // rest, such as notAuthenticated, are final. Without this unwrapping the policy would be asked
  // about the wrapper instead of the transport error inside.
  const auto isTransient = [](const std::exception_ptr& error, const core::TransientRequestRetryPolicy& policy) {
    if (const auto own = core::errorAs<Error>(error)) {
      if (own->kind == Kind::refreshFailed) return true;
      if (own->kind == Kind::network) return policy.isTransientTransportError(own->underlying);
      return false;
    }
    return policy.isTransientTransportError(error);
  };
  // transientRetryPolicy is passed by copy, not moved, because both service clients below still
  // read it.
  const Sender sender(std::move(session), std::move(provider), std::move(invalidator),
                      Sender::RetryPolicy::retryOnceOnUnauthorizedAcceptingRetriedResponse(), transientRetryPolicy,
                      isTransient, Error::of(Kind::invalidResponse),
                      [](const std::exception_ptr& error) { return std::make_exception_ptr(Error::network(error)); },
                      Sender::Hooks{}, std::move(timing));
  runs_ = serviceOver(sender, transientRetryPolicy, baseURL);
  // A caller's policy is replaced by the narrower one, so a StartRun that may have reached the
  // service is not sent again. No policy stays no policy.
  startRuns_ = serviceOver(
      sender,
      transientRetryPolicy ? std::optional(core::TransientRequestRetryPolicy::unsentRequestsOnly()) : std::nullopt,
      baseURL);
}

OnboardingSyncRun OnboardingSyncRunClient::startRun(const std::optional<std::string>& targetDeviceId,
                                                    std::stop_token stop) const {
  runs::StartRunRequest request;
  if (targetDeviceId) request.set_target_device_id(*targetDeviceId);
  return requiredRun(startRuns_->startRun(request, callOptions(stop)));
}

std::optional<OnboardingSyncRun> OnboardingSyncRunClient::fetchActiveRun(std::stop_token stop) const {
  // Kept in a local because replyOf returns a reference into it.
  const auto response = runs_->getActiveRun(runs::GetActiveRunRequest(), callOptions(stop));
  const runs::GetActiveRunResponse& reply = replyOf(response);
  // Here a missing run is a normal answer, unlike in requiredRun, and it is not logged.
  if (!reply.has_run()) return std::nullopt;
  return runOf(reply.run());
}

OnboardingSyncRun OnboardingSyncRunClient::fetchRun(const std::string& runId, std::stop_token stop) const {
  runs::GetRunRequest request;
  request.set_run_id(runId);
  return requiredRun(runs_->getRun(request, callOptions(stop)));
}

OnboardingSyncRun OnboardingSyncRunClient::updateProgress(const std::string& runId,
                                                          std::optional<OnboardingSyncRunStatus> status,
                                                          std::optional<OnboardingSyncRunPhase> phase,
                                                          std::optional<std::int64_t> progress,
                                                          const std::optional<std::string>& snapshotId,
                                                          const std::optional<std::string>& errorMessage,
                                                          std::stop_token stop) const {
  runs::UpdateRunProgressRequest request;
  request.set_run_id(runId);
  // Set first and overwritten when a table row matches, so an absent status goes out as
  // unspecified. The phase below works the same way.
  request.set_status(runs::RUN_STATUS_UNSPECIFIED);
  if (status) {
    for (const StatusRow& row : kStatuses) {
      if (row.status == *status) request.set_status(row.wire);
    }
  }
  request.set_display_phase(runs::RUN_PHASE_UNSPECIFIED);
  if (phase) {
    for (const PhaseRow& row : kPhases) {
      if (row.phase == *phase) request.set_display_phase(row.wire);
    }
  }
  if (progress) request.set_display_progress(clampedUInt32(*progress));
  if (snapshotId) request.set_snapshot_id(*snapshotId);
  if (errorMessage) request.set_error_message(*errorMessage);
  return requiredRun(runs_->updateRunProgress(request, callOptions(stop)));
}

OnboardingSyncRun OnboardingSyncRunClient::completeRun(const std::string& runId, std::int64_t appliedSeq,
                                                       std::optional<std::int64_t> snapshotBaseSeq,
                                                       std::int64_t recordCount, std::stop_token stop) const {
  runs::CompleteRunRequest request;
  request.set_run_id(runId);
  // Set even when 0, so the service can tell a count of zero from a missing one; snapshot_base_seq
  // below is left out when absent.
  request.set_applied_seq(clampedUInt32(appliedSeq));
  if (snapshotBaseSeq) request.set_snapshot_base_seq(clampedUInt32(*snapshotBaseSeq));
  request.set_record_count(clampedUInt32(recordCount));
  return requiredRun(runs_->completeRun(request, callOptions(stop)));
}

}  // namespace pandrel::sync

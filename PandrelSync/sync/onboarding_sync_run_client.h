// OnboardingSyncRunClient: the typed client of the service's onboarding runs
// (pandrel.sync.v1.OnboardingRunService). The Mac starts a run and pushes its status, display
// phase and progress; both devices read it; the phone completes it.
//
// Every call goes through the authorised transport (AuthorizedConnectHTTPClient): a bearer token
// from the token provider, one resend with a fresh token after a 401 (whose answer is taken as it
// is), and the caller's transient retries. StartRun is repeated only when its request never left
// (TransientRequestRetryPolicy::unsentRequestsOnly); the other calls use the caller's policy.
//
// Every failure is one OnboardingSyncRunClientError, thrown. Every answer is checked; a run that
// cannot be read is invalidResponse, and the "onboarding" log gets
// "onboarding_sync_response_decode_failed field=<field>" at error level.
//
// The client is an immutable value; copies may be used from any number of threads at once. Each
// call blocks its caller's thread; a stop request on `stop` ends it as network over the
// transport's cancelled error.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/authorized_http_client.h"
#include "core/connect/http_client.h"
#include "core/error_bridge.h"
#include "core/server_error_model.h"
#include "core/transient_request_retry.h"
#include "sync/v1/onboarding_run.pandrel.h"

namespace pandrel::sync {

enum class OnboardingSyncRunStatus {
  created,
  uploading,
  waitingForIphone,
  receivingOnIphone,
  completed,
  failed,
  cancelled,
  expired,
};

enum class OnboardingSyncRunPhase {
  preparingMessages,
  uploadingSecurely,
  waitingForIphone,
  receivingOnIphone,
  applyingOnIphone,
  complete,
  failed,
};

// "waiting_for_iphone" and so on; the reverse gives nothing for any other text.
std::string_view rawValue(OnboardingSyncRunStatus status);
std::string_view rawValue(OnboardingSyncRunPhase phase);
std::optional<OnboardingSyncRunStatus> onboardingSyncRunStatus(std::string_view raw);
std::optional<OnboardingSyncRunPhase> onboardingSyncRunPhase(std::string_view raw);

struct OnboardingSyncRun {
  std::string runId;
  std::string userId;
  OnboardingSyncRunStatus status = OnboardingSyncRunStatus::created;
  OnboardingSyncRunPhase displayPhase = OnboardingSyncRunPhase::preparingMessages;
  std::int64_t displayProgress = 0;
  std::optional<std::string> errorMessage;
  std::string updatedAt;  // ISO 8601, UTC, milliseconds, "Z"
  std::string expiresAt;

  // JSON object with snake_case keys; "error_message" only when present. Decoding is strict for the
  // required keys (core::DecodingError naming the key) and ignores members it does not know.
  nlohmann::json toJSON() const;
  static OnboardingSyncRun fromJSON(const nlohmann::json& json);

  friend bool operator==(const OnboardingSyncRun&, const OnboardingSyncRun&) = default;
};

// Cases in this order:
//   httpStatus        a refusal without the service's error detail (410 for an expired run)
//   network           the exchange failed (transport, cancellation, a locked keychain)
//   api               a refusal carrying the service's error detail
//   notAuthenticated  no signed-in account, or the service refused the token twice
//   refreshFailed     the token could not be refreshed
//   invalidResponse   an answer that is not HTTP, or not a usable run
struct OnboardingSyncRunClientError final : core::BridgeableError {
  enum class Kind { httpStatus, network, api, notAuthenticated, refreshFailed, invalidResponse };

  static OnboardingSyncRunClientError httpStatus(int status) { return {Kind::httpStatus, status, {}, {}}; }
  static OnboardingSyncRunClientError network(std::exception_ptr error) { return {Kind::network, 0, error, {}}; }
  static OnboardingSyncRunClientError api(core::SharedErrorPayload payload) { return {Kind::api, 0, {}, payload}; }
  static OnboardingSyncRunClientError of(Kind kind) { return {kind, 0, {}, {}}; }

  OnboardingSyncRunClientError(Kind kind, int status, std::exception_ptr underlying,
                               std::optional<core::SharedErrorPayload> payload)
      : kind(kind), status(status), underlying(std::move(underlying)), payload(std::move(payload)) {}

  Kind kind;
  int status = 0;                                   // httpStatus
  std::exception_ptr underlying;                    // network
  std::optional<core::SharedErrorPayload> payload;  // api

  // The text shown to the user.
  std::string errorDescription() const;
  // Domain "pandrel.sync.OnboardingSyncRunClientError", the case's position as code, the text as
  // description, "httpStatusCode" for httpStatus, the underlying error for network.
  core::BridgedError bridged() const override;
};

class OnboardingSyncRunClient {
 public:
  using TokenProvider = std::function<crypto::SecretBytes(std::stop_token)>;
  using TokenInvalidator = std::function<void()>;
  using RetryTiming = core::AuthorizedHTTPClient<OnboardingSyncRunClientError>::RetryTiming;

  // `session` must not be null. Without a token provider the signed-in account's token is used
  // (AccessTokenProvider, refreshing through the shared URL session); without an invalidator the
  // cached token is marked rejected; without a transient policy nothing is repeated. `timing`: the
  // retry waits and clock (virtual in tests).
  OnboardingSyncRunClient(std::string baseURL, std::shared_ptr<connect::HTTPClient> session,
                          std::optional<TokenProvider> tokenProvider = std::nullopt,
                          std::optional<TokenInvalidator> tokenInvalidator = std::nullopt,
                          std::optional<core::TransientRequestRetryPolicy> transientRetryPolicy = std::nullopt,
                          RetryTiming timing = {});

  OnboardingSyncRun startRun(const std::optional<std::string>& targetDeviceId, std::stop_token stop = {}) const;
  // The caller's active run, or none.
  std::optional<OnboardingSyncRun> fetchActiveRun(std::stop_token stop = {}) const;
  OnboardingSyncRun fetchRun(const std::string& runId, std::stop_token stop = {}) const;
  // Status and phase absent are sent as unspecified (0); progress is clamped to 0 ... 2^32 - 1 and
  // sent only when given; snapshot id and error message only when given.
  OnboardingSyncRun updateProgress(const std::string& runId, std::optional<OnboardingSyncRunStatus> status,
                                   std::optional<OnboardingSyncRunPhase> phase, std::optional<std::int64_t> progress,
                                   const std::optional<std::string>& snapshotId,
                                   const std::optional<std::string>& errorMessage, std::stop_token stop = {}) const;
  // applied_seq and record_count always sent, snapshot_base_seq when given; each clamped.
  OnboardingSyncRun completeRun(const std::string& runId, std::int64_t appliedSeq,
                                std::optional<std::int64_t> snapshotBaseSeq, std::int64_t recordCount,
                                std::stop_token stop = {}) const;

  // The error a failed call becomes (exposed for tests of the mapping).
  static OnboardingSyncRunClientError errorFor(const rpc::ConnectError& error);

 private:
  std::shared_ptr<v1::OnboardingRunServiceClient> runs_;
  std::shared_ptr<v1::OnboardingRunServiceClient> startRuns_;
};

}  // namespace pandrel::sync

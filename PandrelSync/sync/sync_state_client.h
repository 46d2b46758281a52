// SyncStateClient: the client of the catch-up service and the push-token service
// (pandrel.sync.v1.CatchUpService, pandrel.sync.v1.PushTokenService): the catch-up answer after an
// applied sequence number, the acknowledgement of what was applied, the latest sequence number, and
// the registration of a push token.
//
// Every call carries "x-pandrel-sync-delivery: ordered-v1" as a call header and goes through the
// transport given at construction, an authorised one in the program (bearer token, one resend
// after a 401, transient retries), and ends in a record or in one SyncStateClientError:
//   - an error the transport raised as a SyncStateClientError, unchanged;
//   - a failure below HTTP that the transport did not convert: network with that failure;
//   - a service error with the common ErrorInfo detail: api;
//   - unauthenticated: notAuthenticated;
//   - any other code: httpStatus with the code's HTTP status (not the reply's own);
//   - an answer no record can hold: the "sync-session" error line
//     "sync_response_decode_failed response_type=<record> field=<schema field>", then invalidResponse.
//
// Instances are immutable; calls block the calling thread, honour its stop token, and may run
// concurrently from any threads.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/authorized_connect_http_client.h"
#include "core/authorized_http_client.h"
#include "core/connect/http_client.h"
#include "core/transient_request_retry.h"
#include "core/error_bridge.h"
#include "core/server_error_model.h"
#include "sync/catch_up_records.h"
#include "sync/v1/catchup.pandrel.h"

namespace pandrel::sync {

class SyncStateClientError final : public std::exception, public core::BridgeableError {
 public:
  // The cases, in this order.
  enum class Kind { httpStatus, network, api, notAuthenticated, refreshFailed, invalidResponse };
  // The platform error code of each case.
  enum class Code : int { notAuthenticated = 1, refreshFailed = 2, invalidResponse = 3, httpStatus = 4, network = 5, api = 6 };

  static constexpr std::string_view errorDomain = "com.pandrel.sync-state-client";
  static constexpr std::string_view httpStatusCodeKey = "httpStatusCode";

  static SyncStateClientError httpStatus(int status) { return SyncStateClientError(Kind::httpStatus, status); }
  static SyncStateClientError network(std::exception_ptr underlying) {
    return SyncStateClientError(Kind::network, std::move(underlying));
  }
  static SyncStateClientError api(core::SharedErrorPayload payload) {
    return SyncStateClientError(Kind::api, std::move(payload));
  }
  static SyncStateClientError notAuthenticated() { return SyncStateClientError(Kind::notAuthenticated, std::monostate{}); }
  static SyncStateClientError refreshFailed() { return SyncStateClientError(Kind::refreshFailed, std::monostate{}); }
  static SyncStateClientError invalidResponse() { return SyncStateClientError(Kind::invalidResponse, std::monostate{}); }

  // The code for a raw value: 1 to 6, none for anything else.
  static std::optional<Code> code(int rawValue);

  Kind kind() const { return kind_; }
  Code code() const;
  // The payload of httpStatus, network and api; null or none for the other cases.
  std::optional<int> status() const;
  const std::exception_ptr* underlying() const { return std::get_if<std::exception_ptr>(&payload_); }
  const core::SharedErrorPayload* apiPayload() const { return std::get_if<core::SharedErrorPayload>(&payload_); }

  const char* what() const noexcept override;
  // Domain errorDomain, code(), and the user information: httpStatusCodeKey for httpStatus, the
  // underlying error for network, nothing otherwise.
  core::BridgedError bridged() const override;

 private:
  using Payload = std::variant<std::monostate, int, std::exception_ptr, core::SharedErrorPayload>;
  SyncStateClientError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

class SyncStateClient {
 public:
  using Authorized = core::AuthorizedHTTPClient<SyncStateClientError>;

  // The client over the authorised transport (AuthorizedConnectHTTPClient) for `session`:
  //   - tokens from `tokenProvider`, or AccessTokenProvider for `baseURL` (its failures as
  //     notAuthenticated, refreshFailed, invalidResponse, network; a locked keychain as network);
  //   - a rejected token marked by `tokenInvalidator`, or AccessTokenProvider's invalidation;
  //   - a 401 invalidates the token and the call is sent once more, its second reply taken as it is;
  //   - with `transientRetryPolicy` (the program passes TransientRequestRetryPolicy::syncAPI())
  //     transient statuses and transport failures are retried, refreshFailed too, and network when
  //     the policy counts its underlying error as transient; without one, a single attempt;
  //   - any other failure below HTTP becomes network with it.
  // `timing` sets the retry's waits and time line (virtual in tests).
  SyncStateClient(std::string baseURL, std::shared_ptr<connect::HTTPClient> session,
                  std::optional<Authorized::TokenProvider> tokenProvider,
                  std::optional<Authorized::TokenInvalidator> tokenInvalidator,
                  std::optional<core::TransientRequestRetryPolicy> transientRetryPolicy,
                  Authorized::RetryTiming timing = {});
  // `baseURL` is the service's address, used unchanged; `transport` (not null) sends every call.
  SyncStateClient(std::string baseURL, std::shared_ptr<connect::HTTPClient> transport);

  // The URL session of the authorised constructor (null for the other).
  const std::shared_ptr<connect::HTTPClient>& urlSession() const { return session_; }

  // GetCurrent: no `applied_seq` without a value, a negative value sent as 0.
  SyncV5CurrentResponse fetchCurrentSyncV5(std::optional<std::int64_t> appliedSeq, std::stop_token stop = {}) const;
  // Ack; the answer's content is ignored.
  void ackSyncV5(const SyncV5AckRequest& request, std::stop_token stop = {}) const;
  // GetStatus.
  SyncV5StatusResponse fetchSyncV5Status(std::stop_token stop = {}) const;
  // RegisterPushToken; the answer's content is ignored.
  void registerSyncV5PushToken(const SyncV5PushTokenRegisterRequest& request, std::stop_token stop = {}) const;

  // The call headers of every call, made once per process.
  static const rpc::Headers& deliveryHeaders();

 private:
  std::shared_ptr<connect::HTTPClient> session_;
  std::shared_ptr<v1::CatchUpServiceClient> catchUp_;
  std::shared_ptr<v1::PushTokenServiceClient> pushTokens_;
};

}  // namespace pandrel::sync

/*
 * Sends each sync call as a blocking RPC and turns its reply into a record, a plain return or a
 * thrown SyncStateClientError. A call builds its proto message and options and goes out through a
 * service client; stateAnswer then throws the translated error or yields the message, which record
 * converts for the fetch calls. Both service clients share one ConnectClient and so one transport.
 * The longer constructor wraps a plain session in an authorising transport and delegates to the
 * shorter one, which keeps tokens and retries below the RPC layer. Errors raised down there in
 * this client's own type travel up inside a ConnectError and are unwrapped here.
 */
#include "sync/sync_state_client.h"

#include <utility>

#include "core/connect/connect_client.h"
#include "core/log.h"
#include "sync/sync_v5_proto_mapping.h"

namespace pandrel::sync {
namespace {

// The order of the steps decides the case. An own error is looked for first, so a refreshFailed
// raised by the token provider is not wrapped again as network. What is left is judged as a
// service reply: not_found alone ends as httpStatus(404), the same code with an ErrorInfo detail
// as api.
SyncStateClientError translated(const rpc::ConnectError& error) {
  if (auto own = core::errorAs<SyncStateClientError>(error.underlyingError)) return std::move(*own);
  // A transport that left a failure below HTTP as it was: the call never reached the service.
  if (auto failure = core::transportFailure(error)) return SyncStateClientError::network(std::move(failure));
  return core::clientError<SyncStateClientError>(
      error, [](core::SharedErrorPayload payload) { return SyncStateClientError::api(std::move(payload)); },
      SyncStateClientError::notAuthenticated(), [](int status) { return SyncStateClientError::httpStatus(status); });
}

// The result refers to the message the reply hands out, so the fetch methods keep the reply in a
// local until the record is made. The calls without a record drop it within the same statement.
template <class Message>
const Message& stateAnswer(const rpc::ResponseMessage<Message>& reply) {
  if (const auto* error = reply.error()) throw translated(*error);
  return *reply.message();
}

// The record of an answer; an answer no record can hold is logged and becomes invalidResponse.
template <class Record, class Convert, class Message>
Record record(std::string_view recordType, Convert convert, const Message& message) {
  // Just the mapping's own mismatch is turned into invalidResponse; another exception from the
  // conversion passes through unchanged.
  try {
    return convert(message);
  } catch (const SyncV5ProtoMismatch& mismatch) {
    // Logged before the throw because invalidResponse has no payload: the field name would be lost
    // otherwise.
    PandrelLog::logger(PandrelLogCategory::syncSession)
        .error("sync_response_decode_failed response_type=%{public}s field=%{public}s", std::string(recordType),
               mismatch.field);
    throw SyncStateClientError::invalidResponse();
  }
}

// Made anew for each call, since the stop token belongs to a single call while the headers are the
// same for all of them.
rpc::CallOptions stateCallOptions(std::stop_token stop) {
  rpc::CallOptions options;
  options.headers = SyncStateClient::deliveryHeaders();
  options.stopToken = std::move(stop);
  return options;
}

}  // namespace

// The range check has to come before the cast: an enum with a fixed underlying type takes any int,
// so 7 would otherwise become a Code without a name. A new code needs the upper bound raised too.
std::optional<SyncStateClientError::Code> SyncStateClientError::code(int rawValue) {
  if (rawValue < 1 || rawValue > 6) return std::nullopt;
  return static_cast<Code>(rawValue);
}

// Kind and Code number the cases differently, so a cast between them would be wrong: httpStatus is
// 0 as a Kind but 4 as a Code.
SyncStateClientError::Code SyncStateClientError::code() const {
  switch (kind_) {
    case Kind::httpStatus: return Code::httpStatus;
    case Kind::network: return Code::network;
    case Kind::api: return Code::api;
    case Kind::notAuthenticated: return Code::notAuthenticated;
    case Kind::refreshFailed: return Code::refreshFailed;
    case Kind::invalidResponse: return Code::invalidResponse;
  }
  return Code::invalidResponse;
}

// Needs no look at kind_, because httpStatus() is the one factory that stores an int in the
// payload.
std::optional<int> SyncStateClientError::status() const {
  if (const int* status = std::get_if<int>(&payload_)) return *status;
  return std::nullopt;
}

// Returns string literals, so nothing is allocated in a noexcept function and the pointer outlives
// the error.
const char* SyncStateClientError::what() const noexcept {
  switch (kind_) {
    case Kind::httpStatus: return "The sync service refused the request.";
    case Kind::network: return "The sync service could not be reached.";
    case Kind::api: return "The sync service refused the request with an error.";
    case Kind::notAuthenticated: return "Not signed in to the sync service.";
    case Kind::refreshFailed: return "The sign-in could not be renewed.";
    case Kind::invalidResponse: return "The sync service's answer could not be used.";
  }
  return "The sync request failed.";
}

core::BridgedError SyncStateClientError::bridged() const {
  core::BridgedError error;
  error.domain = std::string(errorDomain);
  error.code = static_cast<std::int64_t>(code());
  error.description = what();
  // this-> is needed: the new local hides the method of the same name from its own initialiser on.
  if (const auto status = this->status()) error.integerInfo[std::string(httpStatusCodeKey)] = *status;
  if (const auto* underlying = this->underlying()) error.underlyingError = *underlying;
  return error;
}

// The language initialises a local static once even when first calls race, which concurrent calls
// on a client rely on.
const rpc::Headers& SyncStateClient::deliveryHeaders() {
  static const rpc::Headers headers{{"x-pandrel-sync-delivery", {"ordered-v1"}}};
  return headers;
}

namespace {

std::shared_ptr<connect::HTTPClient> authorizedTransport(
    const std::string& baseURL, std::shared_ptr<connect::HTTPClient> session,
    std::optional<SyncStateClient::Authorized::TokenProvider> tokenProvider,
    std::optional<SyncStateClient::Authorized::TokenInvalidator> tokenInvalidator,
    std::optional<core::TransientRequestRetryPolicy> transientRetryPolicy, SyncStateClient::Authorized::RetryTiming timing) {
  using Authorized = SyncStateClient::Authorized;
  auto network = [](std::exception_ptr error) { return SyncStateClientError::network(std::move(error)); };
  Authorized::TokenProvider provider =
      tokenProvider ? std::move(*tokenProvider)
                    : Authorized::makeDefaultTokenProvider(baseURL, SyncStateClientError::notAuthenticated(),
                                                           SyncStateClientError::refreshFailed(),
                                                           SyncStateClientError::invalidResponse(), network);
  // refreshFailed is worth another attempt; network when its cause is a transient transport failure;
  // any other error when it is one itself.
  Authorized::TransientErrorTest isTransient = [](const std::exception_ptr& error,
                                                  const core::TransientRequestRetryPolicy& policy) {
    // An own error is settled inside this block. The policy sees the cause of a network error, not
    // the wrapper, and notAuthenticated or invalidResponse end the attempts at once.
    if (auto own = core::errorAs<SyncStateClientError>(error)) {
      if (own->kind() == SyncStateClientError::Kind::refreshFailed) return true;
      // The dereference holds because network() always stores an exception_ptr, so underlying() is
      // not null for this kind.
      if (own->kind() == SyncStateClientError::Kind::network) return policy.isTransientTransportError(*own->underlying());
      return false;
    }
    return policy.isTransientTransportError(error);
  };
  // Own errors pass as they are, so a failed refresh keeps its case; translated() later finds
  // either result inside the ConnectError.
  Authorized::TransportErrorMapping mapTransportError = [](const std::exception_ptr& error) {
    if (core::errorAs<SyncStateClientError>(error)) return error;
    return std::make_exception_ptr(SyncStateClientError::network(error));
  };
  // The retry policy is copied here and moved just below. Moving it here already would hand the
  // outer transport a moved-from policy.
  Authorized client(std::move(session), std::move(provider),
                    tokenInvalidator ? std::move(*tokenInvalidator) : Authorized::defaultTokenInvalidator(),
                    Authorized::RetryPolicy::retryOnceOnUnauthorizedAcceptingRetriedResponse(), transientRetryPolicy,
                    std::move(isTransient), SyncStateClientError::invalidResponse(), std::move(mapTransportError), {},
                    std::move(timing));
  return std::make_shared<core::AuthorizedConnectHTTPClient<SyncStateClientError>>(std::move(client),
                                                                                  std::move(transientRetryPolicy));
}

}  // namespace

// baseURL and session are passed on without a move: the order in which the arguments are evaluated
// is unspecified, so a moved baseURL could be empty when authorizedTransport reads it, and session
// is still needed in the body.
SyncStateClient::SyncStateClient(std::string baseURL, std::shared_ptr<connect::HTTPClient> session,
                                 std::optional<Authorized::TokenProvider> tokenProvider,
                                 std::optional<Authorized::TokenInvalidator> tokenInvalidator,
                                 std::optional<core::TransientRequestRetryPolicy> transientRetryPolicy,
                                 Authorized::RetryTiming timing)
    : SyncStateClient(baseURL, authorizedTransport(baseURL, session, std::move(tokenProvider), std::move(tokenInvalidator),
                                                   std::move(transientRetryPolicy), std::move(timing))) {
  // Set in the body because a delegating constructor cannot initialise members itself.
  session_ = std::move(session);
}

SyncStateClient::SyncStateClient(std::string baseURL, std::shared_ptr<connect::HTTPClient> transport) {
  connect::ConnectClientOptions options;
  options.baseURL = std::move(baseURL);
  // No request compression and no time-out of the client's own: the transport's 60 s applies.
  options.compressRequestsFromBytes = std::nullopt;
  options.defaultTimeout = std::nullopt;
  // One RPC client serves both services, so they share the base URL, the options and the
  // transport.
  auto rpc = std::make_shared<connect::ConnectClient>(std::move(transport), std::move(options));
  catchUp_ = std::make_shared<v1::CatchUpServiceClient>(rpc);
  pushTokens_ = std::make_shared<v1::PushTokenServiceClient>(rpc);
}

SyncV5CurrentResponse SyncStateClient::fetchCurrentSyncV5(std::optional<std::int64_t> appliedSeq,
                                                          std::stop_token stop) const {
  const auto reply = catchUp_->getCurrent(currentRequest(appliedSeq), stateCallOptions(std::move(stop)));
  return record<SyncV5CurrentResponse>(
      "SyncV5CurrentResponse", [](const auto& m) { return currentResponseFromProto(m); }, stateAnswer(reply));
}

// The answer is still checked: stateAnswer throws on an error reply, so a normal return means the
// service accepted the acknowledgement.
void SyncStateClient::ackSyncV5(const SyncV5AckRequest& request, std::stop_token stop) const {
  (void)stateAnswer(catchUp_->ack(protoMessage(request), stateCallOptions(std::move(stop))));
}

SyncV5StatusResponse SyncStateClient::fetchSyncV5Status(std::stop_token stop) const {
  const auto reply = catchUp_->getStatus(v1::GetStatusRequest(), stateCallOptions(std::move(stop)));
  return record<SyncV5StatusResponse>(
      "SyncV5StatusResponse", [](const auto& m) { return statusResponseFromProto(m); }, stateAnswer(reply));
}

// Fails like ackSyncV5 but goes through the push-token service.
void SyncStateClient::registerSyncV5PushToken(const SyncV5PushTokenRegisterRequest& request,
                                              std::stop_token stop) const {
  (void)stateAnswer(pushTokens_->registerPushToken(protoMessage(request), stateCallOptions(std::move(stop))));
}

}  // namespace pandrel::sync

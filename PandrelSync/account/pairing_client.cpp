#include "account/pairing_client.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "core/access_token_provider.h"
#include "core/authorized_connect_http_client.h"
#include "core/authorized_http_client.h"
#include "core/connect/connect_client.h"
#include "devices/v1/pairing.pandrel.h"

namespace pandrel::account {
namespace {

namespace devices = pandrel::devices::v1;

// The pairing client's own cache of plain transports, one per URL session, kept for the process.
core::TransportCache& pairingTransports() {
  static auto* cache = new core::TransportCache();
  return *cache;
}

std::shared_ptr<connect::ConnectClient> rpcClient(std::shared_ptr<connect::HTTPClient> transport,
                                                  const std::string& baseURL) {
  connect::ConnectClientOptions options;
  options.baseURL = baseURL;
  return std::make_shared<connect::ConnectClient>(std::move(transport), std::move(options));
}

// The first access token of an authenticated call goes to exactly one request; every later
// request asks for a fresh one. The token stays in wiped storage: `first` is shared with the
// invalidation of a refused first token.
class SingleUseToken {
 public:
  explicit SingleUseToken(std::shared_ptr<const crypto::SecretBytes> first) : first_(std::move(first)) {}
  std::optional<crypto::SecretBytes> take() {
    std::lock_guard lock(mutex_);
    if (taken_) return std::nullopt;
    taken_ = true;
    return first_->clone();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const crypto::SecretBytes> first_;
  bool taken_ = false;
};

// What an authenticated call makes of the status of its retried request: none accepts the reply.
using RetriedStatusCheck = std::function<std::optional<PairingClientError>(int status)>;

// Which error a call's auth refusal becomes.
enum class AuthError { badResponse, notAuthenticated };

[[noreturn]] void throwAuthError(AuthError authError) {
  if (authError == AuthError::notAuthenticated) throw PairingClientError::notAuthenticated();
  throw PairingClientError::badResponse();
}

// A failed call as the caller sees it: the transport's failure itself, else the call's auth error
// for an auth refusal, badResponse without the service's detail, api with it.
[[noreturn]] void throwFailure(const rpc::ConnectError& error, AuthError authError) {
  if (const std::exception_ptr failure = core::transportFailure(error)) std::rethrow_exception(failure);
  const auto payload = core::SharedErrorPayload::from(error);
  if (error.code == rpc::Code::permissionDenied || error.code == rpc::Code::unauthenticated) {
    throwAuthError(authError);
  }
  if (!payload) throw PairingClientError::badResponse();
  if (core::isAuthRejection(payload->code)) throwAuthError(authError);
  throw PairingClientError::api(*payload);
}

template <class Response>
const Response& replyOf(const rpc::ResponseMessage<Response>& response, AuthError authError) {
  if (const rpc::ConnectError* error = response.error()) throwFailure(*error, authError);
  return *response.message();
}

rpc::CallOptions callOptions(std::stop_token stop) {
  rpc::CallOptions options;
  options.stopToken = std::move(stop);
  return options;
}

runtime::Date dateOf(const google::protobuf::Timestamp& timestamp) {
  const auto sinceEpoch = std::chrono::seconds(timestamp.seconds()) + std::chrono::nanoseconds(timestamp.nanos());
  return runtime::Date(std::chrono::duration_cast<runtime::Date::duration>(sinceEpoch));
}

}  // namespace

core::BridgedError PairingClientError::bridged() const {
  return core::DomainError("pandrel.account.PairingClientError", static_cast<std::int64_t>(kind), "").bridged();
}

PairingClient::PairingClient(std::string baseURL, std::shared_ptr<connect::HTTPClient> session,
                             std::optional<TokenProvider> tokenProvider)
    : baseURL_(std::move(baseURL)), session_(std::move(session)), tokenProvider_(std::move(tokenProvider)) {}

std::shared_ptr<core::ConnectUnaryHTTPClient> PairingClient::unauthenticatedTransport(
    const std::shared_ptr<connect::HTTPClient>& session) {
  return pairingTransports().transport(session);
}

namespace {

// The service client of an unauthenticated call.
devices::PairingServiceClient plainService(const PairingClient& client) {
  return devices::PairingServiceClient(
      rpcClient(PairingClient::unauthenticatedTransport(client.session()), client.baseURL()));
}

// The service client of an authenticated call. Its first token is `accessToken` when given and
// not empty, else the client's provider's, else the shared access-token provider's (the signed-in
// account's token for `baseURL`, through the shared URL session); it goes to the first request
// only. A 401 or 403 marks it refused, and the request goes once more with a token from the same
// sources (the first token aside), its status judged by `checkRetried`. Requests go through the
// authorised transport over the client's session, which also watches every reply for the update
// and revocation signals.
devices::PairingServiceClient authorizedService(const PairingClient& client,
                                                const std::optional<PairingClient::TokenProvider>& provider,
                                                const std::optional<crypto::SecretBytes>& accessToken,
                                                RetriedStatusCheck checkRetried, std::stop_token stop) {
  PairingClient::TokenProvider nextToken = [provider, baseURL = client.baseURL()](std::stop_token stop) {
    if (provider) return (*provider)(std::move(stop));
    return core::AccessTokenProvider::requireAccessToken(baseURL, core::sharedURLSession());
  };
  const auto first = std::make_shared<const crypto::SecretBytes>(
      accessToken && !accessToken->empty() ? accessToken->clone() : nextToken(stop));
  auto single = std::make_shared<SingleUseToken>(first);

  using Sender = core::AuthorizedHTTPClient<PairingClientError>;
  Sender::RetryPolicy policy{[](std::int64_t status, std::string_view) { return status == 401 || status == 403; },
                             Sender::RetryPolicy::RetryOnce{std::move(checkRetried)}};
  Sender sender(
      client.session(),
      [single, nextToken = std::move(nextToken)](std::stop_token stop) {
        if (auto token = single->take()) return std::move(*token);
        return nextToken(std::move(stop));
      },
      [first] { core::AccessTokenProvider::invalidateAccessToken(first->view()); }, std::move(policy), std::nullopt,
      nullptr, PairingClientError::badResponse(), nullptr, {});
  auto transport =
      std::make_shared<core::AuthorizedConnectHTTPClient<PairingClientError>>(std::move(sender), std::nullopt);
  return devices::PairingServiceClient(rpcClient(std::move(transport), client.baseURL()));
}

}  // namespace

MacStartPairingDTO PairingClient::startMacPairing(const std::string& deviceId, const std::string& deviceName,
                                                  const std::string& publicKeyBase64, std::stop_token stop) const {
  devices::StartMacPairingRequest request;
  request.set_device_id(deviceId);
  request.set_device_name(deviceName);
  request.set_public_key(publicKeyBase64);
  const auto response = plainService(*this).startMacPairing(request, callOptions(stop));
  const auto& reply = replyOf(response, AuthError::badResponse);
  return MacStartPairingDTO{reply.session_id(), reply.short_code(), reply.confirmation_token()};
}

ClaimPairingDTO PairingClient::claimPairing(const std::string& shortCode, const std::string& confirmationToken,
                                            const std::string& deviceId, const std::string& deviceName,
                                            const std::string& publicKeyBase64,
                                            const std::optional<crypto::SecretBytes>& accessToken,
                                            std::stop_token stop) const {
  // The retried request's answer goes through the usual mapping, whatever its status.
  const auto service = authorizedService(
      *this, tokenProvider_, accessToken, [](int) -> std::optional<PairingClientError> { return std::nullopt; }, stop);
  devices::ClaimPairingRequest request;
  request.set_short_code(shortCode);
  request.set_confirmation_token(confirmationToken);
  request.set_device_id(deviceId);
  request.set_device_name(deviceName);
  request.set_public_key(publicKeyBase64);
  const auto response = service.claimPairing(request, callOptions(stop));
  const auto& reply = replyOf(response, AuthError::notAuthenticated);
  ClaimPairingDTO dto{reply.session_id(), reply.mac_device_id(), std::nullopt, std::nullopt};
  if (reply.has_mac_device_name()) dto.macDeviceName = reply.mac_device_name();
  if (reply.has_claimed_at()) dto.claimedAt = dateOf(reply.claimed_at());
  return dto;
}

PairingStatusDTO PairingClient::status(const std::string& sessionId, bool authenticated,
                                       const std::optional<crypto::SecretBytes>& accessToken,
                                       std::stop_token stop) const {
  devices::GetPairingStatusRequest request;
  request.set_session_id(sessionId);
  const auto response = [&] {
    if (!authenticated) return plainService(*this).getPairingStatus(request, callOptions(stop));
    const auto checkRetried = [](int status) -> std::optional<PairingClientError> {
      if (status == 200) return std::nullopt;
      if (status == 401 || status == 403) return PairingClientError::notAuthenticated();
      return PairingClientError::badResponse();
    };
    return authorizedService(*this, tokenProvider_, accessToken, checkRetried, stop)
        .getPairingStatus(request, callOptions(stop));
  }();
  const auto& reply = replyOf(response, AuthError::notAuthenticated);
  PairingStatusDTO dto;
  switch (static_cast<int>(reply.status())) {
    case devices::PAIRING_STATUS_PENDING: dto.status = PairingStatusDTO::Status::pending; break;
    case devices::PAIRING_STATUS_CLAIMED: dto.status = PairingStatusDTO::Status::claimed; break;
    case devices::PAIRING_STATUS_EXPIRED: dto.status = PairingStatusDTO::Status::expired; break;
    case devices::PAIRING_STATUS_NOT_FOUND: dto.status = PairingStatusDTO::Status::notFound; break;
    default: throw PairingClientError::cannotParse();  // unspecified, or a number the schema lacks
  }
  if (reply.has_claimed_by()) dto.claimedBy = reply.claimed_by();
  return dto;
}

PairingSessionMetadataDTO PairingClient::sessionMetadata(const std::string& sessionId,
                                                         const std::string& confirmationToken,
                                                         std::stop_token stop) const {
  devices::GetPairingSessionRequest request;
  request.set_session_id(sessionId);
  request.set_confirmation_token(confirmationToken);
  const auto response = plainService(*this).getPairingSession(request, callOptions(stop));
  const auto& reply = replyOf(response, AuthError::badResponse);
  PairingSessionMetadataDTO dto;
  if (reply.has_device_name()) dto.deviceName = reply.device_name();
  if (reply.has_apple_id_email()) dto.appleIdEmail = reply.apple_id_email();
  return dto;
}

PairingConfirmDTO PairingClient::confirmPairing(const std::string& sessionId, const std::string& deviceId,
                                                const std::string& publicKeyBase64,
                                                const std::string& confirmationToken, std::stop_token stop) const {
  devices::ConfirmPairingRequest request;
  request.set_session_id(sessionId);
  request.set_device_id(deviceId);
  request.set_confirmation_token(confirmationToken);
  request.set_public_key(publicKeyBase64);
  const auto response = plainService(*this).confirmPairing(request, callOptions(stop));
  if (const rpc::ConnectError* error = response.error()) {
    // A stale confirmation (already confirmed, or refused for this session) needs a new code,
    // whatever the Connect code says.
    if (const auto payload = core::SharedErrorPayload::from(*error)) {
      if (payload->code == core::AppErrorCode::commonConflict || payload->code == core::AppErrorCode::commonForbidden) {
        throw PairingClientError::confirmationExpired();
      }
    }
  }
  const auto& reply = replyOf(response, AuthError::badResponse);
  if (!reply.has_session()) throw PairingClientError::cannotParse();
  PairingConfirmDTO dto{reply.session().user_id(), reply.session().access_token(), reply.session().refresh_token(),
                        std::nullopt};
  if (reply.has_ios_device_id()) dto.iosDeviceId = reply.ios_device_id();
  return dto;
}

}  // namespace pandrel::account

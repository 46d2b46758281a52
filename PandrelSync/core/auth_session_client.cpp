/*
 * Wraps the AuthService client so that callers see small results in place of Connect replies. A
 * call fills a request, sends it and blocks for the reply; a refresh then sorts the reply into a
 * RefreshOutcome, a sign-in returns a session or throws SignInError, and a sign-out keeps only
 * success or failure. Errors are tested for a transport failure before the service's code is read,
 * since a call that got no answer says nothing about the credentials.
 */
#include "core/auth_session_client.h"

#include <string.h>

#include <variant>

#include "core/connect/connect_client.h"
#include "core/server_error_model.h"

namespace pandrel::core {
namespace {

namespace authv1 = pandrel::auth::v1;

// Overwrites a message's text field (a token) before the message frees it.
void wipe(std::string* text) { ::explicit_bzero(text->data(), text->size()); }
using common::v1::ErrorInfo;
using common::v1::ErrorReason;

// A reason that rejects the credentials: one the schema knows, among the four auth rejections.
bool isRejectionReason(int reason) {
  // The first check drops numbers the enum does not define. The second relies on the four auth
  // rejections being consecutive, 7 to 10 inclusive: reason 6 fails the lower bound and 99 fails
  // the upper one.
  if (!common::v1::ErrorReason_IsValid(reason)) return false;
  return reason >= common::v1::ERROR_REASON_AUTH_UNAUTHORIZED && reason <= common::v1::ERROR_REASON_AUTH_DEVICE_REVOKED;
}

bool rejectsCredentials(const rpc::ConnectError& error) {
  // The code alone is not enough: a bare unauthenticated error ends as Failed, and only a matching
  // ErrorInfo makes it Rejected. One match among several details suffices.
  if (error.code != rpc::Code::unauthenticated) return false;
  for (const ErrorInfo& info : error.unpackedDetails<ErrorInfo>()) {
    if (isRejectionReason(info.reason())) return true;
  }
  return false;
}

AuthSessionClient::SignInError signInError(const rpc::ConnectError& error) {
  using Kind = AuthSessionClient::SignInError::Kind;
  // Tested before the code, so an error that came from the transport or from decoding is network
  // whatever code it carries.
  if (error.underlyingError) return AuthSessionClient::SignInError(Kind::network);
  switch (error.code) {
    case rpc::Code::alreadyExists: return AuthSessionClient::SignInError(Kind::deviceRegisteredToAnotherAccount);
    case rpc::Code::permissionDenied:
    case rpc::Code::unauthenticated: return AuthSessionClient::SignInError(Kind::notAuthenticated);
    default: return AuthSessionClient::SignInError(Kind::invalidResponse);
  }
}

// The reply's session, which must carry both tokens.
AuthSessionClient::Session sessionOf(bool present, const authv1::Session& session) {
  // Only the tokens are required. The user and device ids are not checked, so a session with both
  // tokens and empty ids is returned as it is.
  if (!present || session.access_token().empty() || session.refresh_token().empty()) {
    throw AuthSessionClient::SignInError(AuthSessionClient::SignInError::Kind::invalidResponse);
  }
  return {session.access_token(), session.refresh_token(), session.user_id(), session.device_id()};
}

}  // namespace

const char* AuthSessionClient::SignInError::what() const noexcept {
  switch (kind_) {
    case Kind::notAuthenticated: return "The service did not accept the sign-in.";
    case Kind::deviceRegisteredToAnotherAccount: return "This device is registered to another account.";
    case Kind::network: return "The sign-in could not reach the service.";
    case Kind::invalidResponse: return "The service's sign-in reply could not be used.";
  }
  // Reached only when kind_ holds a value outside the enum.
  return "The sign-in failed.";
}

AuthSessionClient::AuthSessionClient(std::string_view baseURL, const std::shared_ptr<connect::HTTPClient>& session) {
  connect::ConnectClientOptions options;
  options.baseURL = std::string(baseURL);
  // No request compression and no time-out of the client's own: the transport's 60 s applies.
  options.compressRequestsFromBytes = std::nullopt;
  options.defaultTimeout = std::nullopt;
  // The options belong to this client alone, while the transport beneath it is shared with the
  // other clients of the same URL session.
  service_ = std::make_shared<authv1::AuthServiceClient>(
      std::make_shared<connect::ConnectClient>(transport(session), std::move(options)));
}

std::shared_ptr<ConnectUnaryHTTPClient> AuthSessionClient::transport(const std::shared_ptr<connect::HTTPClient>& session) {
  return TransportCache::shared().transport(session);
}

AuthSessionClient::RefreshOutcome AuthSessionClient::refresh(std::string_view refreshToken) const {
  authv1::RefreshSessionRequest request;
  request.set_refresh_token(std::string(refreshToken));
  // With rotation the service can replace the token and end the old one, so a caller must keep the
  // refreshToken of a Refreshed outcome when there is one.
  request.set_rotate_refresh_token(true);
  auto reply = service_->refreshSession(request, rpc::CallOptions{});
  // Placed after the call, which needs the token, and before the first return, so one line covers
  // every outcome below.
  wipe(request.mutable_refresh_token());
  if (auto* message = std::get_if<authv1::RefreshSessionResponse>(&reply.result)) {
    RefreshOutcome::Refreshed refreshed{message->access_token(), std::nullopt};
    // Presence decides, not content: a reply without the field leaves none, which tells the caller
    // that no new token was issued.
    if (message->has_refresh_token()) refreshed.refreshToken = message->refresh_token();
    // By now the outcome holds its own copies; wiping the message any earlier would hand zero
    // bytes to the caller.
    wipe(message->mutable_access_token());
    if (message->has_refresh_token()) wipe(message->mutable_refresh_token());
    return {std::move(refreshed)};
  }
  // A result that is not a response holds an error, so the pointer can be followed here.
  const rpc::ConnectError& error = *reply.error();
  // Must come before the credential check, so that a lost connection is never taken for a rejected
  // token.
  if (auto failure = transportFailure(error)) return {RefreshOutcome::Unreachable{std::move(failure)}};
  if (rejectsCredentials(error)) return {RefreshOutcome::Rejected{}};
  return {RefreshOutcome::Failed{error.code}};
}

AuthSessionClient::AppleSignIn AuthSessionClient::signInWithApple(std::string_view identityToken,
                                                                  std::string_view authorizationCode,
                                                                  std::string_view nonce, std::string_view deviceID,
                                                                  std::string_view deviceName,
                                                                  common::v1::DevicePlatform platform) const {
  authv1::SignInWithAppleRequest request;
  request.set_identity_token(std::string(identityToken));
  request.set_authorization_code(std::string(authorizationCode));
  request.set_nonce(std::string(nonce));
  request.set_device_id(std::string(deviceID));
  request.set_device_name(std::string(deviceName));
  request.set_platform(platform);
  const auto reply = service_->signInWithApple(request, rpc::CallOptions{});
  // Must stay ahead of the message() below, which is followed without a check.
  if (const auto* error = reply.error()) throw signInError(*error);
  const auto& message = *reply.message();
  AppleSignIn result{sessionOf(message.has_session(), message.session()), std::nullopt};
  // A reply without an address leaves email as none rather than as an empty string.
  if (message.has_email()) result.email = message.email();
  return result;
}

AuthSessionClient::DeveloperSignIn AuthSessionClient::signInAsDeveloper(std::string_view account,
                                                                        std::string_view deviceID,
                                                                        std::string_view deviceName,
                                                                        common::v1::DevicePlatform platform) const {
  authv1::SignInAsDeveloperRequest request;
  request.set_device_id(std::string(deviceID));
  request.set_platform(platform);
  request.set_device_name(std::string(deviceName));
  request.set_account(std::string(account));
  const auto reply = service_->signInAsDeveloper(request, rpc::CallOptions{});
  if (const auto* error = reply.error()) throw signInError(*error);
  const auto& message = *reply.message();
  // sessionOf() may throw here, so a reply with an account but no usable session gives no result
  // at all.
  return {sessionOf(message.has_session(), message.session()), message.apple_sub()};
}

bool AuthSessionClient::signOut(std::string_view refreshToken) const {
  authv1::SignOutRequest request;
  request.set_refresh_token(std::string(refreshToken));
  // Reduced to a bool first, so the wipe runs whether or not the service accepted the sign-out.
  const bool done = service_->signOut(request, rpc::CallOptions{}).ok();
  wipe(request.mutable_refresh_token());
  return done;
}

}  // namespace pandrel::core

/*
 * Fetches a push identity token for an app and a distinct id over an authorized Connect call. The
 * constructor builds the whole chain once: a sender that adds authorization and retries, an HTTP
 * client wrapping it, and the service client on top. Each token request then goes through that
 * stored service, and its failures come back as an empty optional. The error type can also be
 * turned into a bridged error with a domain, code and description.
 */
#include "analytics/push_identity_client.h"

#include <utility>

#include "core/authorized_connect_http_client.h"
#include "core/connect/connect_client.h"
#include "core/transient_request_retry.h"
#include "productanalytics/v1/productanalytics.pandrel.h"

namespace pandrel::analytics {
namespace {

namespace wire = pandrel::productanalytics::v1;
using Error = PushIdentityClient::ClientError;
using Kind = PushIdentityClient::ClientError::Kind;
using Sender = core::AuthorizedHTTPClient<Error>;

}  // namespace

core::BridgedError PushIdentityClient::ClientError::bridged() const {
  core::BridgedError out;
  out.domain = "pandrel.analytics.PushIdentityClient.ClientError";
  // The code is the enumerator's numeric value, so reordering Kind changes the codes reported
  // under this domain.
  out.code = static_cast<std::int64_t>(kind);
  switch (kind) {
    case Kind::network:
      // Only a network failure carries a cause: its text comes from the wrapped exception, which
      // is also kept as the underlying error.
      out.description = core::bridgeError(underlying).description;
      out.underlyingError = underlying;
      break;
    case Kind::notAuthenticated:
      out.description = "Authentication required.";
      break;
    case Kind::refreshFailed:
      out.description = "The session could not be refreshed.";
      break;
    case Kind::invalidResponse:
      out.description = "Invalid push identity response.";
      break;
  }
  return out;
}

PushIdentityClient::PushIdentityClient(std::string baseURL, std::shared_ptr<connect::HTTPClient> session,
                                       RetryTiming timing) {
  // Captured by value in the sender's error mapper below, because the sender outlives this
  // constructor.
  const auto network = [](std::exception_ptr error) { return Error::network(std::move(error)); };
  Sender sender(std::move(session),
                Sender::makeDefaultTokenProvider(baseURL, Error::of(Kind::notAuthenticated), Error::of(Kind::refreshFailed),
                                                 Error::of(Kind::invalidResponse), network),
                Sender::defaultTokenInvalidator(),
                Sender::RetryPolicy::retryOnceOnUnauthorized(Error::of(Kind::notAuthenticated)),
                core::TransientRequestRetryPolicy::syncAPI(), nullptr, Error::of(Kind::invalidResponse),
                [network](const std::exception_ptr& error) { return std::make_exception_ptr(network(error)); },
                Sender::Hooks{}, std::move(timing));
  connect::ConnectClientOptions options;
  // Moved only now, since the token provider above still needed the URL.
  options.baseURL = std::move(baseURL);
  options.defaultTimeout = kRequestTimeout;
  options.compressRequestsFromBytes = std::nullopt;
  options.maxResponseBytes = kMaxReplyBytes;
  service_ = std::make_shared<wire::PushIdentityServiceClient>(std::make_shared<connect::ConnectClient>(
      std::make_shared<core::AuthorizedConnectHTTPClient<Error>>(std::move(sender),
                                                                 core::TransientRequestRetryPolicy::syncAPI()),
      std::move(options)));
}

// Both ids are plain strings, so swapped arguments would compile; the distinct id comes first.
std::optional<std::string> PushIdentityClient::token(const std::string& distinctId, const std::string& appId,
                                                     std::stop_token stop) const {
  wire::GetPushIdentityTokenRequest request;
  request.set_app_id(appId);
  request.set_distinct_id(distinctId);
  rpc::CallOptions call;
  call.stopToken = std::move(stop);
  const auto response = service_->getPushIdentityToken(request, call);
  const wire::GetPushIdentityTokenResponse* reply = response.message();
  // An error, an absent message and an empty token all give nullopt, so callers cannot tell them
  // apart.
  if (response.error() || reply == nullptr || reply->token().empty()) return std::nullopt;
  return reply->token();
}

}  // namespace pandrel::analytics

// PushIdentityClient: asks the service, for the signed-in user, for the push-identity token of an
// analytics distinct id and an application id
// ("/pandrel.productanalytics.v1.PushIdentityService/GetPushIdentityToken").
//
// token() has the shape of the push-identity provider the analytics facade accepts: two texts in,
// an optional text out. It never fails: no signed-in session (no request is made then), a refused
// refresh, a transport failure after the retries, an error answer, a reply that does not decode and
// a reply with an empty token all give none. Nothing is logged.
//
// The stack: the authorised transport with the signed-in account's access token; a 401 marks the
// token rejected and the request goes once more with a fresh one (a second 401 is notAuthenticated);
// transient failures (408, 429, 502, 503, 504 and transport failures) are retried under the sync
// preset (at most 5 attempts within 20 s); each attempt is bounded by 8 s; requests are binary,
// POST, not compressed.
//
// Immutable; copies share the stack; concurrent token() calls are independent. Blocking: run it on a
// worker, never on the main queue.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/authorized_http_client.h"
#include "core/connect/http_client.h"
#include "core/error_bridge.h"

namespace pandrel::productanalytics::v1 {
class PushIdentityServiceClient;
}

namespace pandrel::analytics {

class PushIdentityClient {
 public:
  // The failures of the client's transport, in this order. They never reach token()'s caller.
  struct ClientError final : core::BridgeableError {
    enum class Kind { network, notAuthenticated, refreshFailed, invalidResponse };

    static ClientError network(std::exception_ptr underlying) { return ClientError(Kind::network, std::move(underlying)); }
    static ClientError of(Kind kind) { return ClientError(kind, nullptr); }
    ClientError(Kind kind, std::exception_ptr underlying) : kind(kind), underlying(std::move(underlying)) {}

    Kind kind;
    std::exception_ptr underlying;  // network

    // Domain "pandrel.analytics.PushIdentityClient.ClientError", the case's position as code, the
    // underlying error for network.
    core::BridgedError bridged() const override;
  };

  using RetryTiming = core::AuthorizedHTTPClient<ClientError>::RetryTiming;

  static constexpr std::chrono::milliseconds kRequestTimeout{8000};
  static constexpr std::size_t kMaxReplyBytes = 64 * 1024;

  // Sends on `session` (not null) to `baseURL` (ServerConfiguration's in the program). `timing` is the
  // transient retry's sleep and clock (the real ones by default). Does no input or output.
  PushIdentityClient(std::string baseURL, std::shared_ptr<connect::HTTPClient> session, RetryTiming timing = {});

  // The token for `distinctId` (sent as given, also when empty) and `appId`, or none.
  std::optional<std::string> token(const std::string& distinctId, const std::string& appId,
                                   std::stop_token stop = {}) const;

 private:
  std::shared_ptr<productanalytics::v1::PushIdentityServiceClient> service_;
};

}  // namespace pandrel::analytics

// AuthSessionClient: the program's only way to the service's AuthService. It renews an access
// token with the refresh token (always asking for a rotated refresh token), signs the device out,
// and signs a device in (with an Apple identity token, or as a developer).
//
// Calls go over the plain transport of their URL session (TransportCache; no bearer token) through
// a Connect client with the binary codec, no per-call time-out (the transport's 60 s applies) and
// gzip accepted for replies. Each reply becomes a small result of this class: RefreshOutcome for a
// refresh, Session or SignInError for a sign-in, true or false for a sign-out.
//
// Instances are immutable; calls are blocking and may run concurrently on any threads. Nothing is
// logged here.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "auth/v1/auth.pandrel.h"
#include "common/v1/common.pandrel.h"
#include "core/connect/http_client.h"
#include "core/connect_unary_http_client.h"
#include "runtime/rpc.h"

namespace pandrel::core {

class AuthSessionClient {
 public:
  // The credentials the service hands to a signed-in device.
  struct Session {
    std::string accessToken;
    std::string refreshToken;
    std::string userID;
    std::string deviceID;
    friend bool operator==(const Session&, const Session&) = default;
  };

  // How a refresh ended. Cases in this order.
  struct RefreshOutcome {
    // The service issued a new access token, and a new refresh token when the reply carried one.
    struct Refreshed {
      std::string accessToken;
      std::optional<std::string> refreshToken;
    };
    // The service answered with an error that does not reject the credentials.
    struct Failed {
      rpc::Code code = rpc::Code::unknown;
    };
    // No answer from the service (network, TLS, time-out, cancellation): the transport's error.
    struct Unreachable {
      std::exception_ptr error;
    };
    // The service rejected the refresh token or the device.
    struct Rejected {};

    std::variant<Refreshed, Failed, Unreachable, Rejected> value;

    bool isRefreshed() const { return std::holds_alternative<Refreshed>(value); }
    bool isRejected() const { return std::holds_alternative<Rejected>(value); }
    const Refreshed* refreshed() const { return std::get_if<Refreshed>(&value); }
    const Failed* failed() const { return std::get_if<Failed>(&value); }
    const Unreachable* unreachable() const { return std::get_if<Unreachable>(&value); }
  };

  // Why a sign-in failed. Cases in this order.
  class SignInError final : public std::exception {
   public:
    enum class Kind { notAuthenticated, deviceRegisteredToAnotherAccount, network, invalidResponse };
    explicit SignInError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;
    friend bool operator==(const SignInError& a, const SignInError& b) { return a.kind_ == b.kind_; }

   private:
    Kind kind_;
  };

  struct AppleSignIn {
    Session session;
    std::optional<std::string> email;
  };
  struct DeveloperSignIn {
    Session session;
    std::string appleSub;
  };

  // `baseURL` is the service's address, used unchanged; `session` the URL session (not null),
  // whose shared plain transport the client sends through. Never fails.
  AuthSessionClient(std::string_view baseURL, const std::shared_ptr<connect::HTTPClient>& session);

  // The shared plain transport of `session`, from TransportCache (under the cache's lock).
  static std::shared_ptr<ConnectUnaryHTTPClient> transport(const std::shared_ptr<connect::HTTPClient>& session);

  // RefreshSession with the token and rotation asked for. Never throws: a transport failure is
  // unreachable; unauthenticated (16) with an ErrorInfo whose reason is one of the four auth
  // rejections (7 to 10) is rejected; anything else is failed with the reply's code. The access
  // token is passed on as received, even when empty (the token provider judges it).
  RefreshOutcome refresh(std::string_view refreshToken) const;

  // Sign-ins throw SignInError and nothing else: any underlying error (transport or decoding) is
  // network, already_exists (6) deviceRegisteredToAnotherAccount, permission_denied (7) and
  // unauthenticated (16) notAuthenticated, any other code invalidResponse; a reply without a
  // session, or whose session lacks an access or refresh token, invalidResponse.
  AppleSignIn signInWithApple(std::string_view identityToken, std::string_view authorizationCode,
                              std::string_view nonce, std::string_view deviceID, std::string_view deviceName,
                              common::v1::DevicePlatform platform) const;
  DeveloperSignIn signInAsDeveloper(std::string_view account, std::string_view deviceID,
                                    std::string_view deviceName, common::v1::DevicePlatform platform) const;

  // SignOut: true when the service accepted it, false on any failure (the reason is dropped).
  bool signOut(std::string_view refreshToken) const;

 private:
  std::shared_ptr<auth::v1::AuthServiceClient> service_;
};

}  // namespace pandrel::core

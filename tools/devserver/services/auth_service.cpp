// pandrel.auth.v1.AuthService: developer sign-in, session refresh with rotation, sign-out. Sign in
// with Apple is refused: the stand-in cannot verify Apple identity tokens.

#include "auth/v1/auth.pandrel.h"
#include "services/services.h"

namespace pandrel::devserver {

using rpc::Code;
namespace auth = pandrel::auth::v1;

// Registers four handlers on the router, each keeping a reference to `env`, which must therefore
// outlive the router's use of them. Developer sign-in ties an account, a device and a session
// together in one transaction; refresh and sign-out then work from the refresh token alone, so
// none of the handlers here asks for a bearer token.
void addAuthService(ServiceEnvironment& env) {
  using Methods = auth::AuthServiceClient::Metadata::Methods;

  // The lambda has no return statement because `fail` does not come back, so the response type has
  // to be spelled out; it would otherwise be deduced as void.
  env.router.addUnary<auth::SignInWithAppleRequest, auth::SignInWithAppleResponse>(
      Methods::signInWithApple, [](const auth::SignInWithAppleRequest&, const CallContext&) -> auth::SignInWithAppleResponse {
        fail(Code::unauthenticated,
             "the stand-in service cannot verify Apple identity tokens; sign in as a developer instead",
             common::v1::ERROR_REASON_AUTH_INVALID_TOKEN);
      });

  env.router.addUnary<auth::SignInAsDeveloperRequest, auth::SignInAsDeveloperResponse>(
      Methods::signInAsDeveloper, [&env](const auth::SignInAsDeveloperRequest& request, const CallContext&) {
        if (request.device_id().empty()) {
          fail(Code::invalidArgument, "device_id is required", common::v1::ERROR_REASON_COMMON_VALIDATION);
        }
        // An absent account and an empty one both fall back to "developer". With account "alice"
        // the subject becomes "developer.alice", and the same name gives the same subject on every
        // sign-in.
        const std::string account = request.has_account() && !request.account().empty() ? request.account() : "developer";
        const std::string appleSub = "developer." + account;
        return env.database.transaction([&](Connection& db) {
          const std::string userID = env.accounts.ensureAccount(db, appleSub, account + "@developer.pandrel.example");
          const auto existing = env.accounts.device(db, request.device_id());
          // A device id may be reused by the same account, or taken over once its record is
          // revoked. Only an unrevoked device of a different account is a conflict, so this check
          // has to come before registerDevice writes the new owner.
          if (existing && existing->userID != userID && !existing->revokedAtMs) {
            fail(Code::alreadyExists, "the device belongs to another account", common::v1::ERROR_REASON_COMMON_CONFLICT);
          }
          DeviceRecord device;
          device.deviceID = request.device_id();
          device.userID = userID;
          device.platform = request.platform();
          // The name is copied only when the client sent one, which keeps "not given" distinct
          // from an empty name in the record.
          if (request.has_device_name()) device.deviceName = request.device_name();
          device.pairedAtMs = env.clock.nowMs();
          env.accounts.registerDevice(db, device);
          // The session names the device, so it is issued after the device is registered and
          // inside the same transaction.
          const IssuedSession session = env.accounts.issueSession(db, userID, request.device_id());
          auth::SignInAsDeveloperResponse reply;
          reply.mutable_session()->set_access_token(session.accessToken);
          reply.mutable_session()->set_refresh_token(session.refreshToken);
          reply.mutable_session()->set_user_id(session.userID);
          reply.mutable_session()->set_device_id(session.deviceID);
          reply.set_apple_sub(appleSub);
          return reply;
        });
      });

  env.router.addUnary<auth::RefreshSessionRequest, auth::RefreshSessionResponse>(
      Methods::refreshSession, [&env](const auth::RefreshSessionRequest& request, const CallContext&) {
        const auto refreshed = env.accounts.refresh(request.refresh_token(), request.rotate_refresh_token());
        auth::RefreshSessionResponse reply;
        reply.set_access_token(refreshed.accessToken);
        // The refresh token is set only when `refresh` hands one back; a client that finds the
        // field absent has received no replacement.
        if (refreshed.refreshToken) reply.set_refresh_token(*refreshed.refreshToken);
        return reply;
      });

  env.router.addUnary<auth::SignOutRequest, auth::SignOutResponse>(
      Methods::signOut, [&env](const auth::SignOutRequest& request, const CallContext&) {
        env.accounts.signOut(request.refresh_token());
        return auth::SignOutResponse();
      });
}

}  // namespace pandrel::devserver

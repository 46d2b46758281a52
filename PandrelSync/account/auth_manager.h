#pragma once

// AuthManager: the Mac's one signed-in identity. It publishes whether the Mac is signed in and, when
// it is, the account's user id, this Mac's device id and the account e-mail. The credentials
// themselves live only in the keychain (KeychainHelper); AuthManager holds the published copies.
//
// The identity is restored from the keychain when the object is made (restoreSession()), signed in
// with the tokens pairing returns (signIn()), and ended by logout(), which also ends the service's
// session when asked, stops the sync run, removes the user's local data and empties the keychain.
// It is the device list's auth provider (DeviceAuthProviding).
//
// Threads. The published state belongs to the main queue: every assignment happens there and
// observers receive it there. create(), restoreSession(), signIn(), resolveAccessTokenFailure() and
// reauthenticationMessage() are main-queue calls. logout(), confirmSessionVerdict(), accessToken()
// and logoutRevokedDevice() are the awaited operations: they block the calling task (a worker
// thread, never the main queue), hop to the main queue for every read and change of the published
// state, and make their service calls and the sync stop off it. The observables' getters are safe
// anywhere. Every log line goes to the "auth" logger; no credential is ever logged.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/device_management_view_model.h"
#include "account/local_account_data_cleaner.h"
#include "core/connect/http_client.h"
#include "core/error_bridge.h"
#include "core/log.h"
#include "runtime/observable.h"
#include "runtime/queue.h"

namespace pandrel::account {

// Why no access token reaches a device-list call. Cases in this order.
class AuthError final : public std::exception, public core::BridgeableError {
 public:
  enum class Kind { notAuthenticated, refreshFailed, keychainLocked, networkError };

  explicit AuthError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }

  // "Authentication required.", "Token refresh failed.", "Keychain locked. Unlock your Mac to
  // continue.", "Network error while refreshing your session. Please try again."
  std::string_view errorDescription() const;
  const char* what() const noexcept override;
  // Domain "pandrel.account.AuthError", code the case's position, the description.
  core::BridgedError bridged() const override;

  friend bool operator==(const AuthError& a, const AuthError& b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// What restoreSession() found.
enum class SessionRestoreOutcome { restored, noStoredSession, unavailable };

class AuthManager final : public DeviceAuthProviding, public std::enable_shared_from_this<AuthManager> {
 public:
  // The identity as the keychain holds it.
  struct StoredSession {
    std::string userId;
    std::string deviceId;
    std::optional<std::string> email;
    friend bool operator==(const StoredSession&, const StoredSession&) = default;
  };

  // Reads the stored identity; throws KeychainError (noData: nothing stored) or any other error.
  using StoredSessionLoader = std::function<StoredSession()>;
  // Returns a usable access token; throws why there is none. Runs on the caller's thread.
  using AccessTokenLoader = std::function<crypto::SecretBytes(std::stop_token)>;

  struct Dependencies {
    // The per-user clean-up of a sign-out. The application passes the standard one.
    LocalAccountDataCleaner localAccountDataCleaner;
    // Stops the sync run and returns when none is left and the run controller has forgotten the
    // user (the application passes the controller's stopAndWait()). Empty: nothing to stop.
    std::function<void()> stopSyncRun;
    // Default: the keychain loader (access token, user id, device id, e-mail; the first read that
    // throws ends the load).
    StoredSessionLoader loadStoredSession;
    // Default: AccessTokenProvider::requireAccessToken with baseURL and session.
    AccessTokenLoader loadAccessToken;
    // The API base URL. Default: ServerConfiguration::baseURL().
    std::optional<std::string> baseURL;
    // The URL session of the session verdict and the server sign-out. Default: the shared one.
    std::shared_ptr<connect::HTTPClient> session;
    // The journey reporter's hooks. Default: OnboardingJourneyReporter::authenticationChanged()
    // and resetForLogout().
    std::function<void()> authenticationChanged;
    std::function<void()> resetForLogout;
    // Default: the process's main queue.
    std::shared_ptr<runtime::Queue> mainQueue;
  };

  // The pause the session verdict's refresh waits before its confirming attempt (1 s).
  static constexpr std::uint64_t kSessionVerdictConfirmationDelayNanoseconds = 1'000'000'000;

  // Main queue: a signed-out manager with the dependencies filled in, which then calls
  // restoreSession() once, discarding its outcome.
  static std::shared_ptr<AuthManager> create(Dependencies dependencies);

  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // ---- Published state ----
  const runtime::Observable<bool>& isAuthenticated() const { return isAuthenticated_; }
  const runtime::Observable<std::optional<std::string>>& userId() const { return userId_; }
  const runtime::Observable<std::optional<std::string>>& deviceId() const { return deviceId_; }
  const runtime::Observable<std::optional<std::string>>& email() const { return email_; }
  const std::string& baseURL() const { return baseURL_; }

  // ---- Main queue ----
  // Loads the stored identity. Found: publishes user id, device id, e-mail and signed in, tells the
  // journey reporter; restored. KeychainError::noData: only isAuthenticated is cleared;
  // noStoredSession. Any other failure (a locked keychain): nothing changes; unavailable.
  SessionRestoreOutcome restoreSession();

  // Stores access token, refresh token, user id, device id and e-mail (absent: the stored one is
  // removed) in this order, stopping at the first failure; then publishes the identity and tells
  // the journey reporter. Returns whether the identity was stored and published. A failed save logs
  // "auth_tokens_save_failed error=..." and publishes nothing (items saved before it stay). Never
  // throws. A Mac that was not signed in logs "auth_state_changed state=signed_in source=pairing".
  bool signIn(std::string_view accessToken, std::string_view refreshToken, const std::string& userId,
              const std::string& deviceId, const std::optional<std::string>& email);

  // Maps a failure of the access-token loader to the AuthError the device list sees;
  // notAuthenticated also clears the published identity (the keychain is left alone).
  AuthError resolveAccessTokenFailure(const std::exception_ptr& error);

  // "Authentication required." or "Unlock your Mac to continue." where the error means the user must
  // sign in again or unlock the Mac; none otherwise. Any thread.
  std::optional<std::string> reauthenticationMessage(const std::exception_ptr& error) override;

  // ---- Awaited (a task or worker thread, never the main queue) ----
  // Signs out: resets the journey reporter, logs "logout_started remote_revoke=...", reads the stored
  // user id and device id, ends the service's session with the stored refresh token (remoteRevoke
  // only, and only when one can be read), stops the sync run, runs the local clean-up for the stored
  // user id, deletes the tokens, the device key, the user's sync key and pending sync key, clears the
  // published identity and logs "logout_completed". Never throws. Deletions that fail are logged by
  // the item names left behind and do not stop the sign-out.
  void logout(bool remoteRevoke);

  // Asks the service, through a refresh, whether the session has ended; signs out (without a
  // remote revoke) only when it has and the identity did not change while the answer was awaited.
  // Nothing when signed out.
  void confirmSessionVerdict();

  // DeviceAuthProviding: the loader's token; a failure becomes resolveAccessTokenFailure()'s
  // AuthError (a cancellation passes through unchanged).
  crypto::SecretBytes accessToken(std::stop_token stop) override;
  // DeviceAuthProviding: logout(true).
  void logoutRevokedDevice() override;

 private:
  explicit AuthManager(Dependencies dependencies);

  // Main queue.
  void publishIdentity(const std::string& userId, const std::string& deviceId, const std::optional<std::string>& email);
  void clearPublishedIdentity();
  // Off the main queue: the keychain part of a sign-out.
  void deleteTokensGoingOnPastFailures();

  const Logger logger_;
  const std::string baseURL_;
  const std::shared_ptr<connect::HTTPClient> session_;
  const std::shared_ptr<runtime::Queue> main_;
  const LocalAccountDataCleaner localAccountDataCleaner_;
  const std::function<void()> stopSyncRun_;
  const StoredSessionLoader loadStoredSession_;
  const AccessTokenLoader loadAccessToken_;
  const std::function<void()> authenticationChanged_;
  const std::function<void()> resetForLogout_;

  runtime::Observable<bool> isAuthenticated_{false};
  runtime::Observable<std::optional<std::string>> userId_;
  runtime::Observable<std::optional<std::string>> deviceId_;
  runtime::Observable<std::optional<std::string>> email_;
};

}  // namespace pandrel::account

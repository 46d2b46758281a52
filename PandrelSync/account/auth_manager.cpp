/*
 * Keeps the Mac's signed-in identity in step with the keychain and turns token failures into
 * errors a user can act on. Creation restores a stored session, and a sign-in saves the
 * credentials first and publishes the identity afterwards. Token requests run through a
 * replaceable loader; of their failures, only a definite "not authenticated" clears the published
 * identity. Logout works in a fixed order: remote sign-out, stopping the sync run, cleaning local
 * data, deleting keychain items, and finally clearing the identity on the main queue.
 */
#include "account/auth_manager.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "core/access_token_provider.h"
#include "core/auth_session_client.h"
#include "core/connect_unary_http_client.h"
#include "core/keychain_helper.h"
#include "core/server_configuration.h"
#include "journeys/journey_reporter.h"
#include "runtime/clock.h"
#include "runtime/main_queue.h"

namespace pandrel::account {
namespace {

using core::AccessTokenProvider;
using core::AccessTokenProviderError;
using ProviderKind = AccessTokenProviderError::Kind;

constexpr std::string_view kAuthenticationRequired = "Authentication required.";
constexpr std::string_view kUnlockYourMac = "Unlock your Mac to continue.";

// The items KeychainHelper::deleteTokens() removes, in its order.
constexpr std::array<std::string_view, 5> kTokenAccounts = {"access-token", "refresh-token", "user-id", "apple-user-id",
                                                            "apple-email"};

// Any exception counts as absent, so logout() goes on the same way whether the item is missing or
// the keychain cannot be read.
std::optional<std::string> readOrAbsent(std::string (*read)()) {
  try {
    return read();
  } catch (...) {
    return std::nullopt;
  }
}

std::string descriptionOf(const std::exception_ptr& error) { return core::bridgeError(error).description; }

// An exception from any of these loads reaches restoreSession(), which tells KeychainError's
// noData apart from every other failure.
AuthManager::StoredSession loadStoredSessionFromKeychain() {
  (void)KeychainHelper::loadAccessTokenSecret();  // a Mac without an access token has no stored session
  AuthManager::StoredSession stored;
  stored.userId = KeychainHelper::loadUserId();
  stored.deviceId = KeychainHelper::loadDeviceId();
  stored.email = KeychainHelper::loadEmail();
  return stored;
}

}  // namespace

std::string_view AuthError::errorDescription() const {
  switch (kind_) {
    case Kind::notAuthenticated: return kAuthenticationRequired;
    case Kind::refreshFailed: return "Token refresh failed.";
    case Kind::keychainLocked: return "Keychain locked. Unlock your Mac to continue.";
    case Kind::networkError: return "Network error while refreshing your session. Please try again.";
  }
  // Reached only if kind_ holds a value outside the enumeration; the switch returns for each named
  // kind.
  return "Token refresh failed.";
}

// data() can serve as a C string here because errorDescription() returns only views of whole
// string literals, which end in a null character and live as long as the program.
const char* AuthError::what() const noexcept { return errorDescription().data(); }

// The enumerator's numeric value becomes the error code, so reordering AuthError::Kind changes the
// codes seen by whoever reads the bridged error.
core::BridgedError AuthError::bridged() const {
  return core::DomainError("pandrel.account.AuthError", static_cast<std::int64_t>(kind_), std::string(errorDescription()))
      .bridged();
}

// The restore runs before the caller gets the manager. Its outcome is dropped, so a keychain that
// cannot be read does not make creation fail.
std::shared_ptr<AuthManager> AuthManager::create(Dependencies dependencies) {
  std::shared_ptr<AuthManager> manager(new AuthManager(std::move(dependencies)));
  (void)manager->restoreSession();
  return manager;
}

// Dependencies left empty fall back to the real ones, except the cleaner and stopSyncRun_, which
// are taken as given; logout() checks stopSyncRun_ before calling it. The default token loader
// copies baseURL_ and session_ rather than capturing the manager, so both members must be
// initialised before loadAccessToken_.
AuthManager::AuthManager(Dependencies d)
    : logger_(PandrelLog::logger(PandrelLogCategory::auth)),
      baseURL_(d.baseURL ? std::move(*d.baseURL) : core::ServerConfiguration::baseURL()),
      session_(d.session ? std::move(d.session) : core::sharedURLSession()),
      main_(d.mainQueue ? std::move(d.mainQueue) : runtime::mainQueuePtr()),
      localAccountDataCleaner_(std::move(d.localAccountDataCleaner)),
      stopSyncRun_(std::move(d.stopSyncRun)),
      loadStoredSession_(d.loadStoredSession ? std::move(d.loadStoredSession) : StoredSessionLoader(&loadStoredSessionFromKeychain)),
      loadAccessToken_(d.loadAccessToken ? std::move(d.loadAccessToken)
                                         : AccessTokenLoader([baseURL = baseURL_, session = session_](std::stop_token) {
                                             return AccessTokenProvider::requireAccessToken(baseURL, session);
                                           })),
      authenticationChanged_(d.authenticationChanged ? std::move(d.authenticationChanged)
                                                     : std::function<void()>(&journeys::OnboardingJourneyReporter::authenticationChanged)),
      resetForLogout_(d.resetForLogout ? std::move(d.resetForLogout)
                                       : std::function<void()>(&journeys::OnboardingJourneyReporter::resetForLogout)) {}

// The flag is raised last, so whoever reacts to it finds the ids already in place.
// clearPublishedIdentity() lowers it first for the same reason.
void AuthManager::publishIdentity(const std::string& userId, const std::string& deviceId,
                                  const std::optional<std::string>& email) {
  userId_ = std::optional<std::string>(userId);
  deviceId_ = std::optional<std::string>(deviceId);
  email_ = email;
  isAuthenticated_ = true;
}

void AuthManager::clearPublishedIdentity() {
  isAuthenticated_ = false;
  userId_ = std::nullopt;
  deviceId_ = std::nullopt;
  email_ = std::nullopt;
}

SessionRestoreOutcome AuthManager::restoreSession() {
  StoredSession stored;
  try {
    stored = loadStoredSession_();
  } catch (const KeychainError& error) {
    // Only noData proves that there is no session. Other failures, such as an unreadable keychain,
    // leave the published state as it was and report unavailable.
    if (error.kind() != KeychainError::Kind::noData) return SessionRestoreOutcome::unavailable;
    isAuthenticated_ = false;
    return SessionRestoreOutcome::noStoredSession;
  } catch (...) {
    return SessionRestoreOutcome::unavailable;
  }
  publishIdentity(stored.userId, stored.deviceId, stored.email);
  authenticationChanged_();
  return SessionRestoreOutcome::restored;
}

bool AuthManager::signIn(std::string_view accessToken, std::string_view refreshToken, const std::string& userId,
                         const std::string& deviceId, const std::optional<std::string>& email) {
  // Read before publishIdentity() raises the flag; otherwise the sign-in notice below could never
  // be logged.
  const bool wasAuthenticated = isAuthenticated_.get();
  // Everything is saved before anything is published, so a failed save returns false with the
  // published identity unchanged and no change notification.
  try {
    KeychainHelper::saveAccessToken(accessToken);
    KeychainHelper::saveRefreshToken(refreshToken);
    KeychainHelper::saveUserId(userId);
    KeychainHelper::saveDeviceId(deviceId);
    KeychainHelper::saveEmail(email ? std::optional<std::string_view>(*email) : std::nullopt);
  } catch (...) {
    logger_.error("auth_tokens_save_failed error=%{private}s", descriptionOf(std::current_exception()));
    return false;
  }
  publishIdentity(userId, deviceId, email);
  authenticationChanged_();
  if (!wasAuthenticated) logger_.notice("auth_state_changed state=signed_in source=pairing");
  return true;
}

// Returns the error instead of throwing it, so accessToken() can run this on the main queue and
// throw in its own context. A locked keychain, a network failure or a failed refresh keeps the
// user signed in.
AuthError AuthManager::resolveAccessTokenFailure(const std::exception_ptr& error) {
  if (const auto failure = core::errorAs<AccessTokenProviderError>(error)) {
    switch (failure->kind()) {
      case ProviderKind::notAuthenticated:
        clearPublishedIdentity();
        return AuthError(AuthError::Kind::notAuthenticated);
      case ProviderKind::refreshFailed:
      case ProviderKind::invalidResponse: return AuthError(AuthError::Kind::refreshFailed);
      case ProviderKind::locked: return AuthError(AuthError::Kind::keychainLocked);
      case ProviderKind::network: return AuthError(AuthError::Kind::networkError);
    }
  }
  logger_.error("auth_token_load_failed error_code=unexpected_provider_error error=%{private}s", descriptionOf(error));
  return AuthError(AuthError::Kind::refreshFailed);
}

// Gives a message only when the user has to act: sign in again or unlock the Mac. For example, a
// provider error of kind locked gives "Unlock your Mac to continue.", while kind network gives no
// message.
std::optional<std::string> AuthManager::reauthenticationMessage(const std::exception_ptr& error) {
  if (const auto failure = core::errorAs<AuthError>(error)) {
    if (failure->kind() == AuthError::Kind::notAuthenticated) return std::string(kAuthenticationRequired);
    if (failure->kind() == AuthError::Kind::keychainLocked) return std::string(kUnlockYourMac);
    return std::nullopt;
  }
  if (const auto failure = core::errorAs<AccessTokenProviderError>(error)) {
    if (failure->kind() == ProviderKind::notAuthenticated) return std::string(kAuthenticationRequired);
    if (failure->kind() == ProviderKind::locked) return std::string(kUnlockYourMac);
  }
  return std::nullopt;
}

crypto::SecretBytes AuthManager::accessToken(std::stop_token stop) {
  try {
    return loadAccessToken_(stop);
  } catch (const runtime::CancellationError&) {
    // Cancellation is not an authentication failure, so it passes through unchanged and never
    // reaches the mapping below.
    throw;
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // The mapping may clear the published identity, which is why it runs on the main queue.
    throw main_->sync([&] { return resolveAccessTokenFailure(error); });
  }
}

void AuthManager::logoutRevokedDevice() { logout(true); }

void AuthManager::confirmSessionVerdict() {
  struct Identity {
    bool authenticated = false;
    std::optional<std::string> userId;
  };
  // Takes the flag and the user id in one main queue call, so the two belong together.
  const auto read = [this] { return main_->sync([this] { return Identity{isAuthenticated_.get(), userId_.get()}; }); };
  const Identity before = read();
  if (!before.authenticated) return;
  // This check runs between the two reads and outside the main queue, so a sign-in or logout can
  // happen meanwhile. If user A was read before and user B after, the verdict concerned A and B
  // stays signed in.
  const core::SessionVerdict verdict =
      AccessTokenProvider::confirmSessionVerdict(baseURL_, session_, kSessionVerdictConfirmationDelayNanoseconds);
  if (verdict != core::SessionVerdict::ended) return;
  const Identity after = read();
  if (!after.authenticated || after.userId != before.userId) return;  // the identity changed meanwhile
  logger_.notice("session_verdict_ended action=logout");
  // The verdict already says the session has ended, so no remote sign-out is attempted.
  logout(false);
}

void AuthManager::logout(bool remoteRevoke) {
  resetForLogout_();
  logger_.notice("logout_started remote_revoke=%{bool,public}d", remoteRevoke);
  // Both ids are read up front because the token deletion below removes the user-id item, while
  // the cleaner and the key deletions still need them.
  const std::optional<std::string> userId = readOrAbsent(&KeychainHelper::loadUserId);
  const std::optional<std::string> deviceId = readOrAbsent(&KeychainHelper::loadDeviceId);

  if (remoteRevoke) {
    std::optional<crypto::SecretBytes> refreshToken;
    try {
      refreshToken = KeychainHelper::loadRefreshTokenSecret();
    } catch (...) {
    }
    // Must come before the tokens are deleted, since it needs the refresh token. Without one the
    // call is skipped, and its result is ignored so that the local logout continues.
    if (refreshToken) (void)core::AuthSessionClient(baseURL_, session_).signOut(refreshToken->view());
  }

  // Local folders go only once no run can write into them any more.
  if (stopSyncRun_) stopSyncRun_();
  localAccountDataCleaner_.clean(userId);

  deleteTokensGoingOnPastFailures();
  // Each key deletion has its own try block, so one failure does not keep the later ones from
  // running. Without an id, the keys stored under it are left alone.
  if (deviceId) {
    try {
      KeychainHelper::deleteDeviceKey(*deviceId);
    } catch (...) {
    }
  }
  if (userId) {
    try {
      KeychainHelper::deleteSyncKey(*userId);
    } catch (...) {
    }
    try {
      KeychainHelper::deletePendingSyncKey(*userId);
    } catch (...) {
    }
  }

  // Observers see the sign-out only once everything above is done.
  main_->sync([this] { clearPublishedIdentity(); });
  logger_.notice("logout_completed");
}

// KeychainHelper::deleteTokens() stops at its first failure, which would leave the later credentials
// behind to sign the Mac in again at the next launch. After such a failure every item is tried once
// more; only the ones that still cannot be deleted are named in the log (never their values).
void AuthManager::deleteTokensGoingOnPastFailures() {
  // Held across both passes and the flag reset, so other holders of this lock cannot touch the
  // credentials halfway through.
  std::lock_guard lock(KeychainHelper::credentialLock());
  std::string firstFailure;
  try {
    KeychainHelper::deleteTokens();
    return;
  } catch (...) {
    firstFailure = descriptionOf(std::current_exception());
  }
  std::string remaining;
  // Goes through all five items, including those the first pass may have deleted. If user-id and
  // apple-email fail here, remaining becomes "user-id,apple-email".
  for (std::string_view account : kTokenAccounts) {
    try {
      KeychainHelper::deleteItem(account);
    } catch (...) {
      remaining += std::string(remaining.empty() ? "" : ",") + std::string(account);
    }
  }
  // The second pass removed everything, so the first failure no longer matters and is not logged.
  // The rejected flag is cleared here because deleteTokens() ended early on this path.
  if (remaining.empty()) {
    KeychainHelper::clearRefreshCredentialRejectedFlag();
    return;
  }
  logger_.error("logout_tokens_delete_failed remaining=%{public}s error=%{private}s", remaining, firstFailure);
}

}  // namespace pandrel::account

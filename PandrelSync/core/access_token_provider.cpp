#include "core/access_token_provider.h"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/auth_session_client.h"
#include "crypto/secret_bytes.h"
#include "crypto/sha256.h"
#include "core/device_revocation.h"
#include "core/json_coding.h"
#include "core/keychain_helper.h"
#include "core/log.h"
#include "runtime/continuation.h"
#include "runtime/task.h"

namespace pandrel::core {
namespace {

using Kind = AccessTokenProviderError::Kind;

const Logger& authLog() {
  static const Logger logger = PandrelLog::logger(PandrelLogCategory::auth);
  return logger;
}

// The description of any error, for private log values.
std::string describe(const std::exception_ptr& error) { return bridgeError(error).description; }

// ---- Reading the expiry claim ----

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" padding, characters outside the alphabet skipped. What remains must be
// whole groups of four with padding only at the end.
std::optional<std::string> decodeBase64SkippingUnknown(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    if (base64Value(static_cast<unsigned char>(c)) >= 0 || c == '=') kept.push_back(c);
  }
  if (kept.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < kept.size() && kept[kept.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::nullopt;
  const std::size_t dataChars = kept.size() - padding;
  if (std::find(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(dataChars), '=') !=
      kept.begin() + static_cast<std::ptrdiff_t>(dataChars)) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(dataChars * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataChars; ++i) {
    buffer = (buffer << 6) | static_cast<std::uint32_t>(base64Value(static_cast<unsigned char>(kept[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Characters, not bytes: UTF-8 continuation bytes do not count.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A decimal floating-point number filling the whole text; no leading or trailing blanks.
std::optional<double> parseDecimal(const std::string& text) {
  double value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;  // "+1.5" reads as a number, as a decimal reader takes it
  const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

// Seconds since 1970 as a date. Dates beyond about 146 years either side are held at that bound,
// so the nanosecond count never overflows; a value that is not a number has no date.
std::optional<runtime::Date> dateFromSeconds(double seconds) {
  if (std::isnan(seconds)) return std::nullopt;
  constexpr double kBound = 4.6e9;
  seconds = std::clamp(seconds, -kBound, kBound);
  const auto nanoseconds = static_cast<std::int64_t>(std::llround(seconds * 1e9));
  return runtime::Date(std::chrono::duration_cast<runtime::Date::duration>(std::chrono::nanoseconds(nanoseconds)));
}

// The expiry claim of a token within the bounds, or none. The payload is bounded in size and (by the
// JSON reader) in depth, so no token costs more than a few kilobytes of decoding.
std::optional<runtime::Date> readExpiryClaim(std::string_view token) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= token.size() && pieces.size() < 2) {
    const std::size_t dot = token.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? token.size() : dot;
    if (end > start) pieces.push_back(token.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() < 2) return std::nullopt;

  std::string payload(pieces[1]);
  std::replace(payload.begin(), payload.end(), '-', '+');
  std::replace(payload.begin(), payload.end(), '_', '/');
  switch (characterCount(payload) % 4) {
    case 2: payload += "=="; break;
    case 3: payload += "="; break;
    case 1: return std::nullopt;
    default: break;
  }
  const auto bytes = decodeBase64SkippingUnknown(payload);
  if (!bytes || bytes->size() > AccessTokenProvider::kMaxPayloadBytes) return std::nullopt;

  const auto json = coding::parseJSON(*bytes);
  if (!json || !json->is_object()) return std::nullopt;
  const auto exp = json->find("exp");
  if (exp == json->end()) return std::nullopt;
  if (exp->is_number_integer()) {
    if (exp->is_number_unsigned()) return dateFromSeconds(static_cast<double>(exp->get<std::uint64_t>()));
    return dateFromSeconds(static_cast<double>(exp->get<std::int64_t>()));
  }
  if (exp->is_number_float()) return dateFromSeconds(exp->get<double>());
  if (exp->is_string()) {
    if (const auto seconds = parseDecimal(exp->get<std::string>())) return dateFromSeconds(*seconds);
  }
  return std::nullopt;
}

// ---- Process-wide state ----

// The verdict on the last token whose payload was read, by the token's length and a 64-bit hash of
// it: the stored token is judged on every call, and its payload is decoded once. The hash is only
// told tokens apart, which the service issues, so no cryptographic digest is needed; it also keeps
// the check free of the crypto library, which a worker still judging a token while the process
// exits must not reach once the library's own clean-up at exit has run.
class ExpiryMemo {
 public:
  static ExpiryMemo& shared() {
    static auto* memo = new ExpiryMemo();
    return *memo;
  }
  std::optional<runtime::Date> expiry(std::string_view token) {
    const Key key{token.size(), std::hash<std::string_view>{}(token)};
    {
      std::lock_guard lock(mutex_);
      if (key_ == key) return expiry_;
    }
    const std::optional<runtime::Date> expiry = readExpiryClaim(token);
    std::lock_guard lock(mutex_);
    key_ = key;
    expiry_ = expiry;
    ++reads_;
    return expiry;
  }
  std::size_t reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  struct Key {
    std::size_t length;
    std::size_t hash;
    bool operator==(const Key&) const = default;
  };
  mutable std::mutex mutex_;
  std::optional<Key> key_;
  std::optional<runtime::Date> expiry_;
  std::size_t reads_ = 0;
};

struct ClockCell {
  std::mutex mutex;
  std::shared_ptr<runtime::Clock> clock;
};
ClockCell& clockCell() {
  static auto* cell = new ClockCell();
  return *cell;
}

// Access tokens the service refused, in memory only, and only as their SHA-256 digests: a refused
// token is still a credential, and this set lives as long as the process.
class RejectedAccessTokenState {
 public:
  static RejectedAccessTokenState& shared() {
    static auto* state = new RejectedAccessTokenState();
    return *state;
  }
  void insert(std::string_view token) {
    const crypto::Sha256Digest digest = crypto::sha256(token);
    std::lock_guard lock(mutex_);
    tokens_.insert(digest);
  }
  bool contains(std::string_view token) const {
    // Nearly always empty: then no digest is made for every token read.
    {
      std::lock_guard lock(mutex_);
      if (tokens_.empty()) return false;
    }
    const crypto::Sha256Digest digest = crypto::sha256(token);
    std::lock_guard lock(mutex_);
    return tokens_.count(digest) != 0;
  }
  void removeAll() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return tokens_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::set<crypto::Sha256Digest> tokens_;
};

// The one refresh in flight. It runs on a detached task of the shared pool, so no caller's stop
// reaches it; its result is published to every caller that joined it.
class AccessTokenRefreshCoordinator {
 public:
  // The error is kept as a value: every caller throws a copy of its own, so no exception object
  // is shared between threads. The token stays in wiped storage; every caller gets a copy of its own.
  using Result = std::variant<std::shared_ptr<const crypto::SecretBytes>, AccessTokenProviderError>;
  using Operation = std::function<crypto::SecretBytes()>;

  static AccessTokenRefreshCoordinator& shared() {
    static auto* coordinator = new AccessTokenRefreshCoordinator();
    return *coordinator;
  }

  // Joins the refresh in flight, or starts `operation` as the new one; returns its token or
  // rethrows its error.
  crypto::SecretBytes run(Operation operation) {
    std::shared_ptr<Flight> flight;
    bool starts = false;
    {
      std::lock_guard lock(mutex_);
      if (inFlight_) {
        flight = inFlight_;
      } else {
        flight = std::make_shared<Flight>();
        inFlight_ = flight;
        starts = true;
      }
      ++flight->waiters;
    }
    if (starts) {
      runtime::detached([this, flight, operation = std::move(operation)] {
        Result result = AccessTokenProviderError::refreshFailed();
        try {
          result = std::make_shared<const crypto::SecretBytes>(operation());
        } catch (const AccessTokenProviderError& error) {
          result = error;
        } catch (...) {
          result = AccessTokenProviderError::network(std::current_exception());
        }
        {
          // Forgotten before its result is out: a caller that comes after sees no refresh in
          // flight and starts a new one.
          std::lock_guard lock(mutex_);
          if (inFlight_ == flight) inFlight_.reset();
        }
        flight->result.set(std::move(result));
      });
    }
    Result result = flight->result.wait();
    {
      std::lock_guard lock(mutex_);
      --flight->waiters;
    }
    if (auto* error = std::get_if<AccessTokenProviderError>(&result)) throw AccessTokenProviderError(*error);
    return std::get<std::shared_ptr<const crypto::SecretBytes>>(result)->clone();
  }

  bool isRefreshing() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(inFlight_);
  }
  std::size_t waiterCount() const {
    std::lock_guard lock(mutex_);
    return inFlight_ ? inFlight_->waiters : 0;
  }

 private:
  struct Flight {
    runtime::OneShot<Result> result;
    std::size_t waiters = 0;  // guarded by the coordinator's mutex
  };
  mutable std::mutex mutex_;
  std::shared_ptr<Flight> inFlight_;
};

// ---- The refresh ----

enum class AttemptResult { refreshed, rejected, failed };
struct Attempt {
  AttemptResult result = AttemptResult::failed;
  crypto::SecretBytes accessToken;  // for refreshed
};

// Writes the refreshed tokens: a rotated refresh token first (which clears the rejected flag), then
// the access token. Throws the KeychainError of the first write that fails.
void storeRefreshedTokens(const std::string& accessToken, const std::optional<std::string>& refreshToken) {
  if (refreshToken) {
    KeychainHelper::saveRefreshToken(*refreshToken);
    authLog().notice("refresh_token_rotated");
  }
  KeychainHelper::saveAccessToken(accessToken);
}

// Whether the refresh token stored now is still `used` (and the rejected flag is not set). Call
// under the credential lock.
bool storedRefreshTokenIs(const crypto::SecretBytes& used) {
  try {
    return KeychainHelper::loadRefreshTokenSecret() == used;
  } catch (const KeychainError&) {
    return false;
  }
}

Attempt attemptRefresh(std::string_view baseURL, const AccessTokenProvider::Session& session,
                       const crypto::SecretBytes& refreshToken) {
  const AuthSessionClient client(baseURL, session);
  AuthSessionClient::RefreshOutcome outcome = client.refresh(refreshToken.view());
  // The reply's tokens go to wiped storage at once; the texts they came in are wiped when done with.
  struct WipeReply {
    AuthSessionClient::RefreshOutcome& outcome;
    ~WipeReply() {
      if (auto* refreshed = std::get_if<AuthSessionClient::RefreshOutcome::Refreshed>(&outcome.value)) {
        ::explicit_bzero(refreshed->accessToken.data(), refreshed->accessToken.size());
        if (refreshed->refreshToken) ::explicit_bzero(refreshed->refreshToken->data(), refreshed->refreshToken->size());
      }
    }
  } wipeReply{outcome};
  if (const auto* failed = outcome.failed()) {
    authLog().debug("access_token_refresh_failed error_code=%{public}s", rpc::codeName(failed->code));
    return {AttemptResult::failed, {}};
  }
  if (const auto* unreachable = outcome.unreachable()) {
    authLog().debug("access_token_refresh_failed error_code=network");
    throw AccessTokenProviderError::network(unreachable->error);
  }
  if (outcome.isRejected()) {
    authLog().debug("access_token_refresh_failed error_code=credentials_rejected");
    return {AttemptResult::rejected, {}};
  }
  const auto& refreshed = *outcome.refreshed();
  if (refreshed.accessToken.empty()) {
    // A reply without an access token renews nothing; storing it would send "Bearer " alone.
    authLog().debug("access_token_refresh_failed error_code=%{public}s", "empty_access_token");
    return {AttemptResult::failed, {}};
  }
  {
    std::unique_lock lock(KeychainHelper::credentialLock());
    if (storedRefreshTokenIs(refreshToken)) {
      try {
        storeRefreshedTokens(refreshed.accessToken, refreshed.refreshToken);
      } catch (...) {
        lock.unlock();
        authLog().debug("access_token_refresh_failed error_code=keychain_write");
        throw AccessTokenProviderError::network(std::current_exception());
      }
      lock.unlock();
      authLog().notice("access_token_refresh_completed");
      return {AttemptResult::refreshed, crypto::SecretBytes::fromText(refreshed.accessToken)};
    }
  }
  authLog().notice("access_token_refresh_discarded reason=credentials_replaced");
  return {AttemptResult::failed, {}};
}

// After a confirmed rejection, under the credential lock.
void eraseCredentials() {
  authLog().error("access_token_refresh_failed error_code=credentials_rejected attempts=2");
  KeychainHelper::setRefreshCredentialRejectedFlag();
  try {
    KeychainHelper::deleteAccessToken();
  } catch (...) {
    authLog().error("access_token_delete_failed reason=keychain_error");
  }
  try {
    KeychainHelper::deleteRefreshToken();
  } catch (...) {
    authLog().error("refresh_token_delete_failed error=%{private}s", describe(std::current_exception()));
  }
}

crypto::SecretBytes readRefreshToken() {
  try {
    crypto::SecretBytes token = KeychainHelper::loadRefreshTokenSecret();
    if (token.empty()) {
      authLog().debug("access_token_refresh_unavailable reason=refresh_token_missing");
      throw AccessTokenProviderError::notAuthenticated();
    }
    return token;
  } catch (const KeychainError& error) {
    if (error.kind() == KeychainError::Kind::interactionNotAllowed) {
      authLog().error("access_token_refresh_deferred reason=keychain_locked");
      throw AccessTokenProviderError::locked();
    }
    if (error.kind() == KeychainError::Kind::noData) {
      authLog().debug("access_token_refresh_unavailable reason=refresh_token_missing");
      throw AccessTokenProviderError::notAuthenticated();
    }
    authLog().error("access_token_refresh_deferred reason=refresh_token_read_failed error=%{private}s",
                    error.errorDescription());
    throw AccessTokenProviderError::refreshFailed();
  }
}

crypto::SecretBytes refreshOperation(const std::string& baseURL, const AccessTokenProvider::Session& session,
                                     std::uint64_t confirmationDelayNanoseconds) {
  const crypto::SecretBytes refreshToken = readRefreshToken();
  Attempt first = attemptRefresh(baseURL, session, refreshToken);
  if (first.result == AttemptResult::refreshed) {
    RejectedAccessTokenState::shared().removeAll();
    return std::move(first.accessToken);
  }
  if (first.result == AttemptResult::failed) throw AccessTokenProviderError::refreshFailed();

  authLog().error("access_token_refresh_rejected action=confirm");
  const auto delay = std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(confirmationDelayNanoseconds, INT64_MAX)));
  (void)AccessTokenProvider::clock()->waitFor(delay);

  Attempt second = attemptRefresh(baseURL, session, refreshToken);
  if (second.result == AttemptResult::refreshed) {
    RejectedAccessTokenState::shared().removeAll();
    authLog().notice("access_token_refresh_recovered attempt=confirmation");
    return std::move(second.accessToken);
  }
  if (second.result == AttemptResult::failed) throw AccessTokenProviderError::refreshFailed();

  bool erased = false;
  {
    std::lock_guard lock(KeychainHelper::credentialLock());
    if (storedRefreshTokenIs(refreshToken)) {
      eraseCredentials();
      erased = true;
    }
  }
  if (!erased) {
    authLog().notice("access_token_refresh_rejected action=keep_replacement_credentials");
    throw AccessTokenProviderError::refreshFailed();
  }
  RejectedAccessTokenState::shared().removeAll();
  DeviceRevocation::shared().observeErasedCredentials();
  throw AccessTokenProviderError::notAuthenticated();
}

crypto::SecretBytes refreshThroughCoordinator(std::string_view baseURL, const AccessTokenProvider::Session& session,
                                              std::uint64_t confirmationDelayNanoseconds) {
  return AccessTokenRefreshCoordinator::shared().run(
      [baseURL = std::string(baseURL), session, confirmationDelayNanoseconds] {
        return refreshOperation(baseURL, session, confirmationDelayNanoseconds);
      });
}

// Anything but the provider's own error leaving a refresh is a fault of a layer below; callers
// only ever see AccessTokenProviderError.
template <class F>
auto providerErrorsOnly(F&& body) {
  try {
    return body();
  } catch (const AccessTokenProviderError&) {
    throw;
  } catch (...) {
    throw AccessTokenProviderError::network(std::current_exception());
  }
}

}  // namespace

// ---- AccessTokenProviderError ----

std::string_view AccessTokenProviderError::kindName(Kind kind) {
  switch (kind) {
    case Kind::network: return "network";
    case Kind::notAuthenticated: return "notAuthenticated";
    case Kind::refreshFailed: return "refreshFailed";
    case Kind::invalidResponse: return "invalidResponse";
    case Kind::locked: return "locked";
  }
  return "unknown";
}

const char* AccessTokenProviderError::what() const noexcept {
  switch (kind_) {
    case Kind::network: return "The access token could not be renewed: the service could not be reached or the keychain could not be written.";
    case Kind::notAuthenticated: return "There is no usable sign-in on this device.";
    case Kind::refreshFailed: return "The access token could not be renewed.";
    case Kind::invalidResponse: return "The service's reply could not be used.";
    case Kind::locked: return "Keychain locked; retry after unlock";
  }
  return "The access token is not available.";
}

BridgedError AccessTokenProviderError::bridged() const {
  BridgedError out;
  out.domain = "pandrel.core.AccessTokenProviderError";
  out.code = static_cast<std::int64_t>(kind_);
  out.description = what();
  if (kind_ == Kind::network && underlying_) {
    out.description = describe(underlying_);
    out.underlyingError = underlying_;
  }
  return out;
}

// ---- AccessTokenProvider ----

crypto::SecretBytes AccessTokenProvider::requireAccessToken(std::string_view baseURL, const Session& session) {
  return providerErrorsOnly([&] {
    try {
      crypto::SecretBytes token = KeychainHelper::loadAccessTokenSecret();
      if (!token.empty()) {
        if (!tokenHasExpired(token.view(), clock()->date()) &&
            !RejectedAccessTokenState::shared().contains(token.view())) {
          return token;
        }
        authLog().debug("access_token_refresh_required reason=expired_or_rejected");
      }
    } catch (const KeychainError& error) {
      if (error.kind() == KeychainError::Kind::interactionNotAllowed) {
        authLog().error("access_token_read_deferred reason=keychain_locked");
        throw AccessTokenProviderError::locked();
      }
      authLog().debug("access_token_read_failed error=%{private}s", error.errorDescription());
    }
    return refreshThroughCoordinator(baseURL, session, kDefaultConfirmationDelayNanoseconds);
  });
}

crypto::SecretBytes AccessTokenProvider::refreshAccessToken(std::string_view baseURL, const Session& session,
                                                            std::uint64_t confirmationDelayNanoseconds) {
  return providerErrorsOnly([&] { return refreshThroughCoordinator(baseURL, session, confirmationDelayNanoseconds); });
}

SessionVerdict AccessTokenProvider::confirmSessionVerdict(std::string_view baseURL, const Session& session,
                                                          std::uint64_t confirmationDelayNanoseconds) {
  try {
    (void)refreshAccessToken(baseURL, session, confirmationDelayNanoseconds);
    return SessionVerdict::alive;
  } catch (const AccessTokenProviderError& error) {
    if (error.kind() == Kind::notAuthenticated) return SessionVerdict::ended;
  } catch (...) {
  }
  authLog().notice("session_verdict_undetermined action=keep_session");
  return SessionVerdict::undetermined;
}

void AccessTokenProvider::invalidateCachedAccessToken() {
  try {
    if (KeychainHelper::refreshCredentialRejectedFlag()) return;
    const crypto::SecretBytes token = KeychainHelper::loadAccessTokenSecret();
    RejectedAccessTokenState::shared().insert(token.view());
  } catch (const KeychainError& error) {
    if (error.kind() == KeychainError::Kind::interactionNotAllowed) {
      authLog().error("access_token_invalidation_deferred reason=keychain_locked");
    } else if (error.kind() != KeychainError::Kind::noData) {
      authLog().error("access_token_invalidation_deferred reason=keychain_error");
    }
  } catch (...) {
    authLog().error("access_token_invalidation_deferred reason=keychain_error");
  }
}

void AccessTokenProvider::invalidateAccessToken(std::string_view token) {
  try {
    RejectedAccessTokenState::shared().insert(token);
  } catch (...) {
    // Out of memory: the token is simply used until the service refuses it again.
  }
}

std::optional<runtime::Date> AccessTokenProvider::tokenExpiryDate(std::string_view token) {
  // Past the bound the token is not looked into at all, not even hashed.
  if (token.size() > kMaxTokenBytes) return std::nullopt;
  return ExpiryMemo::shared().expiry(token);
}

bool AccessTokenProvider::tokenHasExpired(std::string_view token, runtime::Date now) {
  const auto expiry = tokenExpiryDate(token);
  if (!expiry) return true;
  if (*expiry <= now) return true;
  return *expiry - now <= kExpiryLeeway;
}

void AccessTokenProvider::setClock(std::shared_ptr<runtime::Clock> clock) {
  std::lock_guard lock(clockCell().mutex);
  clockCell().clock = std::move(clock);
}

std::shared_ptr<runtime::Clock> AccessTokenProvider::clock() {
  std::lock_guard lock(clockCell().mutex);
  return clockCell().clock ? clockCell().clock : runtime::Clock::system();
}

std::size_t AccessTokenProvider::payloadReadCount() { return ExpiryMemo::shared().reads(); }
std::size_t AccessTokenProvider::refusedTokenCount() { return RejectedAccessTokenState::shared().size(); }
bool AccessTokenProvider::isRefreshing() { return AccessTokenRefreshCoordinator::shared().isRefreshing(); }
std::size_t AccessTokenProvider::refreshWaiterCount() { return AccessTokenRefreshCoordinator::shared().waiterCount(); }

}  // namespace pandrel::core

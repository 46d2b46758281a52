/*
 * Builds upload errors and settles the sentence each one shows at construction. Both
 * fromServerAnswer() and the named factories end in the one private constructor, where describe()
 * picks the text from the case, status and message; errorDescription() and bridged() then hand out
 * the stored string. The storage origin is added after that step, so it has no effect on the
 * sentence.
 */
#include "sync/upload_error.h"

#include <utility>

namespace pandrel::syncrun {
namespace {

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string asciiTrimmed(std::string_view text) {
  while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string describe(UploadError::Kind kind, int status, const std::optional<std::string>& message) {
  using Kind = UploadError::Kind;
  switch (kind) {
    case Kind::fullSyncRequired:
    case Kind::uploadInProgress:
      return message.value_or("");
    case Kind::httpError: {
      // Tested before the message is read, so a server text such as "Gone for good" is dropped for
      // a 410.
      if (status == 410) return "A sync upload link expired. Try again to create fresh upload links.";
      const std::string fallback = "HTTP " + std::to_string(status);
      const std::string text = asciiTrimmed(message.value_or(""));
      // With status 503, "  http 503 \n" trims to "http 503", matches the fallback and comes back
      // spelled "HTTP 503".
      if (text.empty() || equalsIgnoringASCIICase(text, fallback)) return fallback;
      return text;
    }
    case Kind::keychainLocked:
      return message.value_or("Keychain locked. Unlock to continue syncing.");
    case Kind::authenticationRequired:
      return "Authentication required. Please re-pair this device.";
    case Kind::accessTokenRefreshFailed:
      return "Couldn't refresh this Mac's sign-in. Try syncing again in a moment.";
  }
  return "The sync upload failed.";
}

}  // namespace

// describe() gets the members, not the parameters, because message has already been moved from;
// description_ must stay declared after the other three for this to work.
UploadError::UploadError(Kind kind, int status, std::optional<std::string> message)
    : kind_(kind), status_(status), message_(std::move(message)), description_(describe(kind_, status_, message_)) {}

UploadError UploadError::storageHTTPError(int status, std::optional<std::string> message, std::string storageOrigin) {
  UploadError error(Kind::httpError, status, std::move(message));
  error.storageOrigin_ = std::move(storageOrigin);
  return error;
}

UploadError UploadError::fromServerAnswer(int status, std::optional<std::string> message,
                                          const std::optional<core::SharedErrorPayload>& payload) {
  using core::AppErrorCode;
  if (!payload) {
    if (status == 401) return authenticationRequired();
    return httpError(status, std::move(message));
  }
  std::string text = payload->detail ? *payload->detail : payload->message;
  // The code decides here, not the status: a revoked device sent with 403 returns here, while an
  // internal error sent with 401 goes on to the default below.
  if (core::isAuthRejection(payload->code)) return authenticationRequired();
  switch (payload->code) {
    case AppErrorCode::syncSnapshotUploadInProgress: return uploadInProgress(std::move(text));
    // 410 replaces the payload's own status, which makes describe() show the expired-link
    // sentence; the payload text survives in message().
    case AppErrorCode::syncSnapshotExpired: return httpError(410, std::move(text));
    case AppErrorCode::syncFullSyncRequired: return fullSyncRequired(std::move(text));
    default: return httpError(payload->status, std::move(text));
  }
}

std::string UploadError::errorDescription() const { return description_; }

core::BridgedError UploadError::bridged() const {
  core::BridgedError error;
  error.domain = std::string(errorDomain);
  // The number is the enumerator's position, so reordering Kind would change the bridged codes.
  error.code = static_cast<std::int64_t>(kind_);
  error.description = description_;
  if (kind_ == Kind::httpError) error.integerInfo["httpStatusCode"] = status_;
  if (storageOrigin_) error.failingURL = *storageOrigin_;
  return error;
}

}  // namespace pandrel::syncrun

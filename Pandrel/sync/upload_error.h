// UploadError: the one error of the snapshot upload path (the snapshot calls, the part uploads,
// the executor and the session upload service) and of the export. Its description is the sentence
// the sync state shows the user; the run's failure mapping reads its case.
//
// A refused or unsuccessful snapshot call is turned into a case by fromServerAnswer(); the other
// producers pick their case themselves. An httpError carries the HTTP status of the answer, or -1
// for a failure found on this side (a check, an unreadable answer), whose message then says what
// failed.
//
// An httpError answered by the storage host (a part PUT to its pre-signed URL) is marked as such:
// a 401 or 403 from storage says the link's signature was refused, not that this device is signed
// out, so nothing may read it as a sign-in failure.
//
// Plain values: copy freely, safe from any thread.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_bridge.h"
#include "core/server_error_model.h"

namespace pandrel::syncrun {

class UploadError final : public std::exception, public core::BridgeableError {
 public:
  // The cases, in this order.
  enum class Kind {
    fullSyncRequired,          // the server wants a new full snapshot, or the finished one is not active
    httpError,                 // a server or storage answer with that status; -1: found on this side
    keychainLocked,            // no access token can be read from the locked keychain
    uploadInProgress,          // the server reports an upload of this snapshot already in progress
    authenticationRequired,    // the device is no longer signed in; it must be paired again
    accessTokenRefreshFailed,  // no new access token could be had
  };

  static constexpr std::string_view errorDomain = "com.pandrel.sync-record-upload";

  static UploadError fullSyncRequired(std::string message) { return {Kind::fullSyncRequired, 0, std::move(message)}; }
  static UploadError httpError(int status, std::optional<std::string> message = std::nullopt) {
    return {Kind::httpError, status, std::move(message)};
  }
  // An httpError that the storage host answered (a part upload); `storageOrigin` is the scheme,
  // host and port of the pre-signed URL (never its signature).
  static UploadError storageHTTPError(int status, std::optional<std::string> message, std::string storageOrigin);
  static UploadError keychainLocked(std::optional<std::string> message = std::nullopt) {
    return {Kind::keychainLocked, 0, std::move(message)};
  }
  static UploadError uploadInProgress(std::string message) { return {Kind::uploadInProgress, 0, std::move(message)}; }
  static UploadError authenticationRequired() { return {Kind::authenticationRequired, 0, std::nullopt}; }
  static UploadError accessTokenRefreshFailed() { return {Kind::accessTokenRefreshFailed, 0, std::nullopt}; }

  // The error of a refused or unsuccessful snapshot call, first matching rule first:
  //   a payload whose code is an auth rejection (AUTH/UNAUTHORIZED, INVALID_TOKEN, DEVICE_NOT_FOUND,
  //   DEVICE_REVOKED)                         -> authenticationRequired
  //   SYNC/SNAPSHOT_UPLOAD_IN_PROGRESS        -> uploadInProgress(payload text)
  //   SYNC/SNAPSHOT_EXPIRED                   -> httpError(410, payload text)
  //   SYNC/FULL_SYNC_REQUIRED                 -> fullSyncRequired(payload text)
  //   any other payload                       -> httpError(payload's status, payload text)
  //   no payload, status 401                  -> authenticationRequired
  //   no payload                              -> httpError(status, message)
  // The payload text is its detail when present (an empty detail too), else its message. With a
  // payload, `status` and `message` play no part.
  static UploadError fromServerAnswer(int status, std::optional<std::string> message,
                                      const std::optional<core::SharedErrorPayload>& payload);

  Kind kind() const { return kind_; }
  // The status of an httpError; 0 for the other cases.
  int status() const { return status_; }
  // The message of the case (none for the cases without one).
  const std::optional<std::string>& message() const { return message_; }
  // True for an httpError answered by the storage host.
  bool isStorageAnswer() const { return storageOrigin_.has_value(); }
  const std::optional<std::string>& storageOrigin() const { return storageOrigin_; }

  // The user-facing sentence:
  //   fullSyncRequired, uploadInProgress: the message unchanged
  //   httpError 410: "A sync upload link expired. Try again to create fresh upload links."
  //   httpError: the message trimmed of white space and line breaks, unless that is empty or equals
  //     "HTTP <status>" (any case); then "HTTP <status>"
  //   keychainLocked: its message, else "Keychain locked. Unlock to continue syncing."
  //   authenticationRequired: "Authentication required. Please re-pair this device."
  //   accessTokenRefreshFailed: "Couldn't refresh this Mac's sign-in. Try syncing again in a moment."
  std::string errorDescription() const;

  // The description.
  const char* what() const noexcept override { return description_.c_str(); }
  // Domain errorDomain, code the case's position from 0, the description; an httpError carries
  // "httpStatusCode", and a storage answer its origin as the failing URL.
  core::BridgedError bridged() const override;

  friend bool operator==(const UploadError& a, const UploadError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.message_ == b.message_ &&
           a.storageOrigin_ == b.storageOrigin_;
  }

 private:
  UploadError(Kind kind, int status, std::optional<std::string> message);

  Kind kind_;
  int status_;
  std::optional<std::string> message_;
  std::optional<std::string> storageOrigin_;
  std::string description_;
};

// The stateless service type of the upload path; UploadError is declared inside it in the
// original's vocabulary.
struct SyncRecordUploadService {
  using UploadError = syncrun::UploadError;
};

}  // namespace pandrel::syncrun

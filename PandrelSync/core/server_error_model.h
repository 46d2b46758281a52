#pragma once

// The application's model of a failed service call: whether it ever reached the service (a
// transport failure), what the service said in its structured error detail (SharedErrorPayload
// with an AppErrorCode), and an HTTP-like status for the Connect code. Each service client turns a
// failed call into its own error type with clientError().
//
// Plain values and pure functions: nothing here fails, everything is safe from any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_bridge.h"
#include "core/raw_value_enum.h"
#include "runtime/clock.h"
#include "runtime/rpc.h"

namespace pandrel::core {

// A service reason as an application code; its raw value is a "DOMAIN/CODE" text. Declared in the
// order of the reasons, `commonUnknown` after the common ones.
enum class AppErrorCode {
  commonValidation,
  commonNotFound,
  commonConflict,
  commonForbidden,
  commonRateLimited,
  commonInternal,
  commonUnknown,
  authUnauthorized,
  authInvalidToken,
  authDeviceNotFound,
  authDeviceRevoked,
  emailAddressUnavailable,
  emailNotConfigured,
  syncFullSyncRequired,
  syncBacklogCapExceeded,
  syncChunkTooLarge,
  syncBatchTooLarge,
  syncChunkCountExceeded,
  syncReportedTotalMismatch,
  syncUnsupportedRecordSchema,
  syncUnsupportedKeyVersion,
  syncDeviceMismatch,
  syncSnapshotNotFound,
  syncSnapshotExpired,
  syncSnapshotFinalized,
  syncEventSequenceGap,
  syncSnapshotUploadInProgress,
  syncInvalidV5Request,
  syncMissingParts,
  pairingInvalidCode,
  pairingSessionExpired,
  pairingConfirmationInvalid,
  aiProviderError,
  aiConfigError,
  aiTimeout,
  aiInputError,
  aiRateLimited,
  supportAttachmentIncomplete,
};

// Every code, in declaration order.
inline constexpr AppErrorCode kAllAppErrorCodes[] = {
    AppErrorCode::commonValidation,        AppErrorCode::commonNotFound,
    AppErrorCode::commonConflict,          AppErrorCode::commonForbidden,
    AppErrorCode::commonRateLimited,       AppErrorCode::commonInternal,
    AppErrorCode::commonUnknown,           AppErrorCode::authUnauthorized,
    AppErrorCode::authInvalidToken,        AppErrorCode::authDeviceNotFound,
    AppErrorCode::authDeviceRevoked,       AppErrorCode::emailAddressUnavailable,
    AppErrorCode::emailNotConfigured,      AppErrorCode::syncFullSyncRequired,
    AppErrorCode::syncBacklogCapExceeded,  AppErrorCode::syncChunkTooLarge,
    AppErrorCode::syncBatchTooLarge,       AppErrorCode::syncChunkCountExceeded,
    AppErrorCode::syncReportedTotalMismatch, AppErrorCode::syncUnsupportedRecordSchema,
    AppErrorCode::syncUnsupportedKeyVersion, AppErrorCode::syncDeviceMismatch,
    AppErrorCode::syncSnapshotNotFound,    AppErrorCode::syncSnapshotExpired,
    AppErrorCode::syncSnapshotFinalized,   AppErrorCode::syncEventSequenceGap,
    AppErrorCode::syncSnapshotUploadInProgress, AppErrorCode::syncInvalidV5Request,
    AppErrorCode::syncMissingParts,        AppErrorCode::pairingInvalidCode,
    AppErrorCode::pairingSessionExpired,   AppErrorCode::pairingConfirmationInvalid,
    AppErrorCode::aiProviderError,         AppErrorCode::aiConfigError,
    AppErrorCode::aiTimeout,               AppErrorCode::aiInputError,
    AppErrorCode::aiRateLimited,           AppErrorCode::supportAttachmentIncomplete,
};

}  // namespace pandrel::core

// rawValue(AppErrorCode::authDeviceRevoked) is "AUTH/DEVICE_REVOKED";
// fromRawValue<AppErrorCode>(text) matches exactly (case-sensitive). Codes hash as their texts.
template <>
struct pandrel::RawValueTable<pandrel::core::AppErrorCode> {
  static constexpr std::string_view typeName = "AppErrorCode";
  static constexpr std::array<std::string_view, 38> values = {
      "COMMON/VALIDATION",
      "COMMON/NOT_FOUND",
      "COMMON/CONFLICT",
      "COMMON/FORBIDDEN",
      "COMMON/RATE_LIMITED",
      "COMMON/INTERNAL",
      "COMMON/UNKNOWN",
      "AUTH/UNAUTHORIZED",
      "AUTH/INVALID_TOKEN",
      "AUTH/DEVICE_NOT_FOUND",
      "AUTH/DEVICE_REVOKED",
      "EMAIL/ADDRESS_UNAVAILABLE",
      "EMAIL/NOT_CONFIGURED",
      "SYNC/FULL_SYNC_REQUIRED",
      "SYNC/BACKLOG_CAP_EXCEEDED",
      "SYNC/CHUNK_TOO_LARGE",
      "SYNC/BATCH_TOO_LARGE",
      "SYNC/CHUNK_COUNT_EXCEEDED",
      "SYNC/REPORTED_TOTAL_MISMATCH",
      "SYNC/UNSUPPORTED_RECORD_SCHEMA",
      "SYNC/UNSUPPORTED_KEY_VERSION",
      "SYNC/DEVICE_MISMATCH",
      "SYNC/SNAPSHOT_NOT_FOUND",
      "SYNC/SNAPSHOT_EXPIRED",
      "SYNC/SNAPSHOT_FINALIZED",
      "SYNC/EVENT_SEQUENCE_GAP",
      "SYNC/SNAPSHOT_UPLOAD_IN_PROGRESS",
      "SYNC/INVALID_V5_REQUEST",
      "SYNC/MISSING_PARTS",
      "PAIRING/INVALID_CODE",
      "PAIRING/SESSION_EXPIRED",
      "PAIRING/CONFIRMATION_INVALID",
      "AI/PROVIDER_ERROR",
      "AI/CONFIG_ERROR",
      "AI/TIMEOUT",
      "AI/INPUT_ERROR",
      "AI/RATE_LIMITED",
      "SUPPORT/ATTACHMENT_INCOMPLETE",
  };
};
template <>
struct std::hash<pandrel::core::AppErrorCode> : pandrel::RawValueHash<pandrel::core::AppErrorCode> {};

namespace pandrel::core {

// The code of a Pandrel_Common_V1_ErrorReason number; ERROR_REASON_UNSPECIFIED (0) and every number
// the schema does not know give commonUnknown.
AppErrorCode appErrorCodeFromReason(int reason);
// True for the four AUTH codes (unauthorized, invalid token, device not found, device revoked).
bool isAuthRejection(AppErrorCode code);

// The HTTP status of a Connect code (the Connect protocol's table); a number above 16 (or below 0)
// gives 500.
int httpStatus(rpc::Code code);
int httpStatusForConnectCode(int codeNumber);

// What the service said about a failed call, from its first ErrorInfo detail.
struct SharedErrorPayload {
  AppErrorCode code = AppErrorCode::commonUnknown;
  std::string message;               // the Connect error's message, "" when it had none
  int status = 500;                  // httpStatus of the Connect code
  std::optional<std::string> detail; // present when the ErrorInfo had the field (even empty)
  std::optional<runtime::Date> retryAt;

  // The payload of the first "pandrel.common.v1.ErrorInfo" detail that decodes (details that do not
  // decode are passed over, later ones ignored); nullopt when there is none.
  static std::optional<SharedErrorPayload> from(const rpc::ConnectError& error);

  friend bool operator==(const SharedErrorPayload&, const SharedErrorPayload&) = default;
};

// Whether the error is a decoding error (core::DecodingError or the JSON coding's
// JSONDecodingError): bytes that arrived but could not be read.
bool isDecodingError(const std::exception_ptr& error);

// The error's transport failure: its underlying error when it has one that is not a decoding
// error; empty otherwise. "The call never got an answer from the service" means exactly this.
std::exception_ptr transportFailure(const rpc::ConnectError& error);

// Turns a failed call into the caller's error type E, in this order:
//   1. the underlying error when it already is an E (raised by the caller's own layer inside the
//      transport), unchanged;
//   2. api(payload) when the error carries an ErrorInfo;
//   3. notAuthenticated for unauthenticated (16);
//   4. httpStatusError(status) with the status of the Connect code.
template <class E, class Api, class HTTPStatus>
E clientError(const rpc::ConnectError& error, Api&& api, E notAuthenticated, HTTPStatus&& httpStatusError) {
  if (auto own = errorAs<E>(error.underlyingError)) return std::move(*own);
  if (auto payload = SharedErrorPayload::from(error)) return api(std::move(*payload));
  if (error.code == rpc::Code::unauthenticated) return notAuthenticated;
  return httpStatusError(httpStatus(error.code));
}

}  // namespace pandrel::core

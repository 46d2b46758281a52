/*
 * Turns a failed Connect call into values the application can branch on. SharedErrorPayload::from
 * searches the error's details for a readable ErrorInfo, then maps its reason number to an
 * AppErrorCode and the Connect code to a status. transportFailure looks at the underlying error
 * instead and leaves out those that isDecodingError recognises. The functions keep no mutable
 * state and can be called in any order.
 */
#include "core/server_error_model.h"

#include <utility>

#include "common/v1/common.pandrel.h"
#include "core/json_coding.h"

namespace pandrel::core {

AppErrorCode appErrorCodeFromReason(int reason) {
  // Reasons 1 to 6 are the common codes in order; 7 to 36 follow commonUnknown in order; 40 is the
  // last code. Numbers 37 to 39 are not assigned.
  if (reason >= 1 && reason <= 6) return static_cast<AppErrorCode>(reason - 1);
  // commonUnknown holds position 6, so from 7 on the number and the enumerator's position agree:
  // 22 casts to syncSnapshotNotFound. Reordering or inserting enumerators would silently change
  // what both casts give.
  if (reason >= 7 && reason <= 36) return static_cast<AppErrorCode>(reason);
  if (reason == 40) return AppErrorCode::supportAttachmentIncomplete;
  return AppErrorCode::commonUnknown;
}

bool isAuthRejection(AppErrorCode code) {
  switch (code) {
    case AppErrorCode::authUnauthorized:
    case AppErrorCode::authInvalidToken:
    case AppErrorCode::authDeviceNotFound:
    case AppErrorCode::authDeviceRevoked:
      return true;
    default:
      return false;
  }
}

int httpStatusForConnectCode(int codeNumber) {
  static constexpr int kStatus[] = {200, 499, 500, 400, 504, 404, 409, 403, 429, 400, 409, 400, 501, 500, 503, 500, 401};
  // The range check has to precede the indexing, because the table ends at entry 16.
  if (codeNumber < 0 || codeNumber > 16) return 500;
  return kStatus[codeNumber];
}

int httpStatus(rpc::Code code) { return httpStatusForConnectCode(static_cast<int>(code)); }

std::optional<SharedErrorPayload> SharedErrorPayload::from(const rpc::ConnectError& error) {
  for (const rpc::ErrorDetail& entry : error.details) {
    if (entry.type != common::v1::ErrorInfo::descriptor()->full_name()) continue;
    common::v1::ErrorInfo info;
    if (!info.ParseFromString(entry.value)) continue;
    SharedErrorPayload payload;
    payload.code = appErrorCodeFromReason(static_cast<int>(info.reason()));
    payload.message = error.message.value_or("");
    payload.status = httpStatus(error.code);
    if (info.has_detail()) payload.detail = info.detail();
    if (info.has_retry_at()) {
      // Both parts are summed before duration_cast, which drops whatever is finer than Date's own
      // tick.
      payload.retryAt = runtime::Date(std::chrono::duration_cast<runtime::Date::duration>(
          std::chrono::seconds(info.retry_at().seconds()) + std::chrono::nanoseconds(info.retry_at().nanos())));
    }
    return payload;
  }
  return std::nullopt;
}

bool isDecodingError(const std::exception_ptr& error) {
  return errorIs<DecodingError>(error) || errorIs<coding::JSONDecodingError>(error);
}

std::exception_ptr transportFailure(const rpc::ConnectError& error) {
  if (!error.underlyingError || isDecodingError(error.underlyingError)) return nullptr;
  return error.underlyingError;
}

}  // namespace pandrel::core

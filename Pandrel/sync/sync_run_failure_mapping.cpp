/*
 * Turns the exception that ended a sync run into what the rest of the app needs to finish it: a
 * status word, a status code, a text, a follow-up and a classification. mapRunError() sorts the
 * error by trying types in a fixed order: cancellation, UploadError, ExportError, then the general
 * classifier, whose answer can still turn out to be a cancellation. Upload errors get their
 * classification from the same helper on both public paths, so the mapping and a direct
 * classifyRunError() call agree. Nothing is kept between calls.
 */
#include "sync/sync_run_failure_mapping.h"

#include <utility>

#include "core/app_info.h"
#include "core/device_facts.h"
#include "core/error_bridge.h"
#include "runtime/clock.h"
#include "sync/sync_export_coordinator.h"
#include "sync/upload_error.h"

namespace pandrel::syncrun {

namespace {

using journeys::SyncFailureClassifier;
using journeys::SyncFailureErrorClass;
using journeys::SyncFailureHostClass;
using Classification = SyncFailureClassifier::Classification;
using FollowUp = RunFailureMapping::FollowUp;

constexpr std::string_view kAuthenticationRequiredText = "Authentication required. Please re-pair this device.";
constexpr std::string_view kKeychainLockedText = "Keychain locked. Unlock to resume syncing.";

// An exception_ptr shows its type only when rethrown, so the error is thrown again and caught
// here. The result is a copy, which stays valid after the handler ends. Null is turned away first
// because rethrowing a null pointer is undefined; any other type is swallowed and gives an empty
// result.
std::optional<UploadError> asUploadError(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const UploadError& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<SyncExportCoordinator::ExportError> asExportError(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const SyncExportCoordinator::ExportError& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

// Recognises runtime::CancellationError alone. A cancelled HTTP request has another type and is
// found later, through its classification in mapRunError().
bool isCancellationError(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const runtime::CancellationError&) {
    return true;
  } catch (...) {
  }
  return false;
}

Classification fixed(SyncFailureErrorClass errorClass, std::optional<std::string> domain,
                     std::optional<std::int64_t> code, std::optional<SyncFailureHostClass> host) {
  return Classification{errorClass, std::move(domain), code, host};
}

// Only httpError goes through the status classifier; the other kinds have fixed rows. So an
// httpError with 401 comes out as http4xx with an unknown host, while authenticationRequired comes
// out as auth at the API, though both carry code 401.
Classification classifyUploadError(const UploadError& error) {
  switch (error.kind()) {
    case UploadError::Kind::httpError:
      return SyncFailureClassifier::classify(error.status(), SyncFailureHostClass::unknown);
    case UploadError::Kind::keychainLocked:
      return fixed(SyncFailureErrorClass::keychainLocked, std::nullopt, std::nullopt, std::nullopt);
    case UploadError::Kind::uploadInProgress:
      return fixed(SyncFailureErrorClass::uploadInProgress, "HTTP", 409, SyncFailureHostClass::api);
    case UploadError::Kind::authenticationRequired:
      return fixed(SyncFailureErrorClass::auth, "HTTP", 401, SyncFailureHostClass::api);
    case UploadError::Kind::accessTokenRefreshFailed:
      return fixed(SyncFailureErrorClass::auth, "AccessTokenProvider", std::nullopt, SyncFailureHostClass::api);
    case UploadError::Kind::fullSyncRequired:
      return fixed(SyncFailureErrorClass::fullSyncRequired, "HTTP", 422, SyncFailureHostClass::api);
  }
  // Reached only by a kind without a case. A new kind needs a row here and in mapUploadError(),
  // where it would otherwise leave the status word empty.
  return {};
}

// The message of a case, or "HTTP <status>" when it has none or an empty one.
std::string messageOrStatus(const UploadError& error) {
  if (error.message() && !error.message()->empty()) return *error.message();
  return "HTTP " + std::to_string(error.status());
}

RunFailureMapping mapUploadError(const UploadError& error) {
  RunFailureMapping out;
  out.classification = classifyUploadError(error);
  switch (error.kind()) {
    case UploadError::Kind::fullSyncRequired:
      out.status = "full-sync-required";
      out.statusCode = 422;
      out.text = error.message().value_or("");
      break;
    case UploadError::Kind::httpError:
      // Only a 401 that did not come from storage asks for a new sign-in. A 403 takes the other
      // branch whoever answered.
      if (error.status() == 401 && !error.isStorageAnswer()) {
        out.status = "auth-failure";
        out.followUp = FollowUp::reauthenticate;
        out.text = messageOrStatus(error);
      } else {
        out.status = "http-error";
        // The sentence the user reads: the trimmed message or "HTTP <status>", and for an expired
        // link (410) the advice to try again.
        out.text = error.errorDescription();
      }
      // Failures found locally carry a negative status such as -1. Cast to unsigned it would
      // become 4294967295, so the code stays unset instead.
      if (error.status() >= 0) out.statusCode = static_cast<std::uint32_t>(error.status());
      break;
    case UploadError::Kind::keychainLocked:
      out.status = "keychain-locked";
      // The thrower's own wording wins; the default stands in only for an absent message, not for
      // an empty one.
      out.text = error.message().value_or(std::string(kKeychainLockedText));
      break;
    case UploadError::Kind::uploadInProgress:
      out.status = "upload-in-progress";
      out.statusCode = 409;
      out.text = error.message().value_or("");
      break;
    case UploadError::Kind::authenticationRequired:
      out.status = "auth-failure";
      out.statusCode = 401;
      out.text = std::string(kAuthenticationRequiredText);
      out.followUp = FollowUp::reauthenticate;
      break;
    case UploadError::Kind::accessTokenRefreshFailed:
      out.status = "token-refresh-failed";
      // No follow-up is set, so the user stays signed in even though the classification is auth.
      out.text = error.errorDescription();
      break;
  }
  return out;
}

}  // namespace

Classification classifyRunError(const std::exception_ptr& error, std::string_view apiBaseURL) {
  if (const auto upload = asUploadError(error)) return classifyUploadError(*upload);
  if (asExportError(error)) return fixed(SyncFailureErrorClass::exportError, std::nullopt, std::nullopt, std::nullopt);
  return SyncFailureClassifier::classify(error, apiBaseURL);
}

RunFailureMapping mapRunError(const std::exception_ptr& error, std::string_view apiBaseURL) {
  RunFailureMapping out;
  // Tested first so that a cancellation returns before any classification or text is filled in.
  if (isCancellationError(error)) {
    out.cancelled = true;
    out.status = "cancelled";
    return out;
  }
  if (const auto upload = asUploadError(error)) return mapUploadError(*upload);
  if (const auto exported = asExportError(error)) {
    out.status = "export-error";
    out.text = exported->message();
    out.followUp = FollowUp::recheckFullDiskAccess;
    // Goes back through classifyRunError() so that the export row is written in one place only.
    out.classification = classifyRunError(error, apiBaseURL);
    return out;
  }
  out.classification = classifyRunError(error, apiBaseURL);
  // Second way to a cancellation: an HTTPError with the code cancelled passes every type test
  // above and is known only by its class. Without this check it would end as "error".
  if (out.classification.errorClass == SyncFailureErrorClass::cancelled) {
    out.cancelled = true;
    out.status = "cancelled";
    return out;
  }
  out.status = "error";
  out.text = core::bridgeError(error).description;
  return out;
}

engine::UploadSummary failureSummary(std::optional<std::uint32_t> statusCode, std::optional<std::string> message) {
  // Only three fields are set; the zero counts and times come from the summary's default
  // construction.
  engine::UploadSummary summary;
  summary.success = false;
  summary.statusCode = statusCode;
  summary.errorMessage = std::move(message);
  return summary;
}

std::string currentAppBuild() { return AppInfo::main().buildVersion.value_or("unknown"); }

std::string currentOSVersionString() { return device::operatingSystemVersion(); }

}  // namespace pandrel::syncrun

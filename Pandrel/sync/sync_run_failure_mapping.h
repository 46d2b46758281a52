// How a failed sync run ends: the one completion status word, the summary's status code, the text
// the sync state shows, the follow-up after the reports, and the classification its failure report
// carries. mapRunError() is the whole table; SyncRunController::handleRunError() applies it.
//
// One departure from reading every 401 as a sign-in failure: an UploadError that the storage host
// answered (a part PUT refused by its pre-signed link, 401 or 403) is "http-error". A storage answer
// says the link's signature was refused, never that this device is signed out, so it neither forgets
// the user nor asks for re-authentication.
//
// Pure functions of their arguments, safe from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "engine/records.h"
#include "journeys/sync_failure_report.h"

namespace pandrel::syncrun {

struct RunFailureMapping {
  // What runs after the run report.
  enum class FollowUp {
    none,
    reauthenticate,          // forget the user, the store asks to sign in again with `text`
    recheckFullDiskAccess,   // the Full Disk Access monitor's refresh()
  };

  // A cancellation: the run completes as "cancelled" with a cancelled run report and nothing else;
  // the other fields are unused.
  bool cancelled = false;
  std::string status;
  std::optional<std::uint32_t> statusCode;
  std::string text;
  FollowUp followUp = FollowUp::none;
  journeys::SyncFailureClassifier::Classification classification;
};

// The error's classification for its failure report: the upload error's and export error's own
// rows, else SyncFailureClassifier::classify() against `apiBaseURL`.
journeys::SyncFailureClassifier::Classification classifyRunError(const std::exception_ptr& error,
                                                                  std::string_view apiBaseURL);

// The error's row of the failure table.
RunFailureMapping mapRunError(const std::exception_ptr& error, std::string_view apiBaseURL);

// A failed run's summary: not successful, the status code given, every count and time zero, the text
// as its error message.
engine::UploadSummary failureSummary(std::optional<std::uint32_t> statusCode, std::optional<std::string> message);

// The program's build ("CFBundleVersion" of its property list), or "unknown".
std::string currentAppBuild();
// The operating system's version as major.minor.patch.
std::string currentOSVersionString();

}  // namespace pandrel::syncrun

// pandrel-cli upload-bundle: a bundle that `pandrel-cli bundle` built, uploaded as a snapshot with
// SyncV5SnapshotClient (start with the bundle's batch id as snapshot id, presign every part with its
// size and SHA-256, PUT each part file to its pre-signed URL with the headers asked for, finalize),
// as the Mac whose session `pandrel-cli pair --session-file` kept.
//
// The session file is a JSON object {"server_url", "user_id", "device_id", "access_token",
// "refresh_token"}, written once as a new file readable by its owner only; tokens are never printed.
#pragma once

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_options.h"

namespace pandrel::cli {

// The upload could not be completed; the message says which step failed and why.
class UploadFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StoredSession {
  std::string serverURL;
  std::string userID;
  std::string deviceID;
  std::string accessToken;
  std::string refreshToken;
};

// Writes the session as a new owner-only file; throws std::runtime_error when `path` exists or
// cannot be written.
void writeSessionFile(const std::filesystem::path& path, const StoredSession& session);
// Reads it back; throws std::runtime_error for a missing, unreadable or incomplete file.
StoredSession readSessionFile(const std::filesystem::path& path);

// Uploads the bundle in `bundleFolder` (its bundle.json and part files) to `serverURL` and returns
// {"snapshot_id", "status", "part_count", "total_bytes"}. One line per step goes to `log`. Throws
// UploadFailed.
nlohmann::ordered_json uploadBundle(const std::string& serverURL, const StoredSession& session,
                                    const std::filesystem::path& bundleFolder, std::ostream& log);

// The "upload-bundle" command: PANDREL_SERVER_URL must be set; the record printed as JSON on
// standard output, steps on standard error. Throws UsageError without the server URL, the folder or
// the session file.
int runUploadBundle(const Options& options);

}  // namespace pandrel::cli

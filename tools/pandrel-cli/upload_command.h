// pandrel-cli upload-bundle: a bundle that `pandrel-cli bundle` built, uploaded as a snapshot with
// SyncV5SnapshotClient (start with the bundle's batch id as snapshot id, presign every part with its
// size and SHA-256, PUT each part file to its pre-signed URL with the headers asked for, finalize),
// as the Mac whose session `pandrel-cli pair` kept in the keychain. Each call carries a usable access
// token from the access-token provider (an expired one is renewed with the stored refresh token);
// tokens are never printed.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_options.h"
#include "crypto/secret_bytes.h"

namespace pandrel::cli {

// The upload could not be completed; the message says which step failed and why.
class UploadFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the upload calls are made with: the paired user, and a usable access token for each call.
struct UploadIdentity {
  std::string userID;
  // In wiped storage; the request header is its only text copy.
  std::function<crypto::SecretBytes()> accessToken;
};

// The identity `pandrel-cli pair` kept in the keychain, tokens through the access-token provider at
// `serverURL`. Throws UploadFailed when nothing is kept or the keychain cannot be read.
UploadIdentity keychainIdentity(const std::string& serverURL);

// Uploads the bundle in `bundleFolder` (its bundle.json and part files) to `serverURL` and returns
// {"snapshot_id", "status", "part_count", "total_bytes"}. One line per step goes to `log`. Throws
// UploadFailed.
nlohmann::ordered_json uploadBundle(const std::string& serverURL, const UploadIdentity& identity,
                                    const std::filesystem::path& bundleFolder, std::ostream& log);

// The "upload-bundle" command: PANDREL_SERVER_URL must be set; the record printed as JSON on
// standard output, steps on standard error. Throws UsageError without the server URL or the folder.
int runUploadBundle(const Options& options);

}  // namespace pandrel::cli

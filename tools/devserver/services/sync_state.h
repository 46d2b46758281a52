// The sync state the snapshot, catch-up and push-token services share: snapshots and their parts,
// each account's latest sequence number, each device's acknowledgement and push token. Tables are
// created on first start (CREATE TABLE IF NOT EXISTS) and live in the stand-in's database.
//
// Snapshot parts are stored objects under "snapshots/<snapshot id>/part-<n>"; downloads of them go
// through signed GET URLs under kSnapshotDownloadPrefix (serveSnapshotDownload).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service_environment.h"
#include "sync/v1/records.pandrel.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pandrel::devserver {

class DevServer;

inline constexpr std::string_view kSnapshotDownloadPrefix = "/_downloads/";
// How long pre-signed upload and download URLs stay valid.
inline constexpr std::int64_t kSyncURLLifetimeSeconds = 900;

// Creates the sync tables when missing.
void createSyncTables(Database& database);

// The object key of a snapshot part.
std::string snapshotPartKey(const std::string& snapshotID, std::uint32_t partNumber);

// The account's active snapshot (status active), with download URLs on 127.0.0.1:`port` for its
// parts; none when the account has none.
std::optional<sync::v1::SnapshotManifest> activeSnapshotManifest(ServiceEnvironment& environment, Connection& db,
                                                                 const std::string& userID, int port);

// The latest sequence number of the account's stream: the account's own when set, else the one set
// for every account, else 0.
std::uint64_t latestSeq(Connection& db, const std::string& userID);
// Sets it for one account, or (no user) for every account without its own.
void setLatestSeq(Connection& db, const std::optional<std::string>& userID, std::uint64_t value);

// The status a test asked finalize to answer (POST /_control/sync/finalize-status); none when unset.
std::optional<std::int64_t> forcedFinalizeStatus(Connection& db);

// Serves a GET under kSnapshotDownloadPrefix: the stored object when the URL's signature and expiry
// hold (S3-style XML errors otherwise: 403 SignatureDoesNotMatch, 410 AccessDenied, 404 NoSuchKey).
void serveSnapshotDownload(ServiceEnvironment& environment, const httplib::Request& request,
                           httplib::Response& response);

// The sync control endpoints, under /_control/ (see control.h):
//   POST /_control/sync/latest-seq   {"latestSeq": 0 .. 2^64 - 1, "userId"?}: GetStatus and
//                                    GetCurrent answer it (for that account, or every account)
//   GET  /_control/sync/snapshots?userId=U   the account's snapshots with their status
//   POST /_control/sync/finalize-status  {"status": "uploading" | "active" | "superseded" | "deleted"
//                                    | a wire number, or null}: the status every later finalize
//                                    answers once its checks pass (null: the real outcome, active).
//                                    A status other than active leaves the snapshot as it was.
// Returns false for any other route (`route` is "METHOD path-after-prefix").
bool serveSyncControl(DevServer& server, const std::string& route, const httplib::Request& request,
                      httplib::Response& response);

}  // namespace pandrel::devserver

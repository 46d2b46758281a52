/*
 * Keeps the sync state in database tables and gives it out as a manifest of the active snapshot,
 * as signed downloads of its parts and through control routes for tests. The manifest builder
 * signs each part's key and expiry with a secret kept in the settings table; the download handler
 * computes the same signature from the request before it reads storage, so both use one signing
 * helper. The control routes write the sequence number and the forced finalize status as rows that
 * later calls read back. createSyncTables has to run before anything uses the sync tables.
 */
#include "services/sync_state.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "crypto/encoding.h"
#include "devserver.h"
#include "text_util.h"

namespace pandrel::devserver {
namespace {

namespace syncv1 = pandrel::sync::v1;

// An existing table is left as it is, so a column added here does not reach a database made
// earlier. In the two snapshot tables the nullable columns are values the client may leave out at
// start and those that finalize fills in.
constexpr std::string_view kSyncTables = R"sql(
  CREATE TABLE IF NOT EXISTS sync_snapshots (
    snapshot_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    pair_id TEXT NOT NULL,
    snapshot_kind INTEGER NOT NULL,
    base_seq INTEGER NOT NULL,
    covers_through_seq INTEGER NOT NULL,
    total_bytes INTEGER NOT NULL,
    payload_sha256 TEXT NOT NULL,
    part_size INTEGER,
    record_count INTEGER,
    message_count INTEGER,
    chunk_count INTEGER,
    status INTEGER NOT NULL,
    created_at_ms INTEGER NOT NULL,
    finalized_at_ms INTEGER
  );
  CREATE INDEX IF NOT EXISTS sync_snapshots_by_user ON sync_snapshots(user_id, status);
  CREATE TABLE IF NOT EXISTS sync_snapshot_parts (
    snapshot_id TEXT NOT NULL,
    part_number INTEGER NOT NULL,
    size_bytes INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    sequence INTEGER,
    chunk_id TEXT,
    iv_hex TEXT,
    auth_tag_hex TEXT,
    compressed_size INTEGER,
    original_size INTEGER,
    PRIMARY KEY (snapshot_id, part_number)
  );
  CREATE TABLE IF NOT EXISTS sync_streams (
    user_id TEXT PRIMARY KEY,
    latest_seq INTEGER NOT NULL
  );
  CREATE TABLE IF NOT EXISTS sync_device_state (
    device_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    acked_seq INTEGER NOT NULL,
    acked_snapshot_id TEXT,
    applied_at_ms INTEGER,
    updated_at_ms INTEGER NOT NULL
  );
  CREATE TABLE IF NOT EXISTS sync_push_tokens (
    device_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    token TEXT NOT NULL,
    environment INTEGER NOT NULL,
    bundle_id TEXT NOT NULL,
    updated_at_ms INTEGER NOT NULL
  );
)sql";

// The key of the row that holds the latest sequence number of every account without its own.
constexpr std::string_view kEveryAccount = "*";

// Made on first use and then kept, because a new secret would break the links already handed out.
// Call it inside a transaction, so that the lookup and the insert belong together.
std::string downloadSecret(Connection& db) {
  auto query = db.prepare("SELECT value FROM settings WHERE name = 'snapshot_download_secret'");
  if (query.step()) return query.text(0);
  const std::string value = hex(randomBytes(32));
  db.prepare("INSERT INTO settings (name, value) VALUES ('snapshot_download_secret', ?)").bind(1, value).run();
  return value;
}

std::string downloadSignature(const std::string& secret, const std::string& key, std::int64_t expiresAt) {
  // For part 1 of snapshot "ab" ending at 1900 the signed text is GET,
  // /_downloads/snapshots/ab/part-1 and 1900, each on its own line. As the expiry is signed, a
  // client cannot extend a link by editing it.
  return hex(hmacSha256(secret, "GET\n" + std::string(kSnapshotDownloadPrefix) + key + "\n" + std::to_string(expiresAt)));
}

std::string downloadURL(ServiceEnvironment& env, Connection& db, const std::string& key, int port) {
  const std::int64_t expiresAt = env.clock.nowSeconds() + kSyncURLLifetimeSeconds;
  // The key goes in without escaping, which works because snapshot ids hold just letters, digits,
  // "-" and "_".
  return "http://127.0.0.1:" + std::to_string(port) + std::string(kSnapshotDownloadPrefix) + key +
         "?X-Pandrel-Expires=" + std::to_string(expiresAt) +
         "&X-Pandrel-Signature=" + downloadSignature(downloadSecret(db), key, expiresAt);
}

// The texts go into the XML unescaped, so callers must pass none with "<" or "&"; those in this
// code are fixed literals without them.
void xmlError(httplib::Response& response, int status, std::string_view code, std::string_view message) {
  response.status = status;
  response.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
                           "</Code><Message>" + std::string(message) + "</Message></Error>",
                       "application/xml");
}

std::string bytesOfHex(const std::string& text) {
  // Text that is not hex gives an empty string, not an error.
  const auto bytes = crypto::from_hex(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Undoes the cast to signed made on writing: a stored -1 reads back as 18446744073709551615.
std::uint64_t unsignedColumn(const Statement& query, int column) {
  return static_cast<std::uint64_t>(query.integer(column));
}

}  // namespace

void createSyncTables(Database& database) {
  database.transaction([](Connection& db) { db.execute(kSyncTables); });
}

// The part rows do not hold this key; presign, finalize and the manifest each rebuild it here.
// With a changed format they would no longer find objects already stored.
std::string snapshotPartKey(const std::string& snapshotID, std::uint32_t partNumber) {
  return "snapshots/" + snapshotID + "/part-" + std::to_string(partNumber);
}

std::optional<syncv1::SnapshotManifest> activeSnapshotManifest(ServiceEnvironment& env, Connection& db,
                                                               const std::string& userID, int port) {
  auto query = db.prepare(
      "SELECT snapshot_id, pair_id, snapshot_kind, base_seq, covers_through_seq, source_device_id, status, "
      "record_count, message_count, chunk_count, total_bytes, payload_sha256, created_at_ms, finalized_at_ms "
      "FROM sync_snapshots WHERE user_id = ? AND status = ? ORDER BY finalized_at_ms DESC LIMIT 1");
  query.bind(1, userID).bind(2, std::int64_t{syncv1::SNAPSHOT_STATUS_ACTIVE});
  if (!query.step()) return std::nullopt;
  syncv1::SnapshotManifest manifest;
  manifest.set_snapshot_id(query.text(0));
  manifest.set_pair_id(query.text(1));
  manifest.set_snapshot_kind(static_cast<syncv1::SnapshotKind>(query.integer(2)));
  manifest.set_base_seq(unsignedColumn(query, 3));
  manifest.set_covers_through_seq(unsignedColumn(query, 4));
  manifest.set_source_device_id(query.text(5));
  manifest.set_status(static_cast<syncv1::SnapshotStatus>(query.integer(6)));
  // A count the client left out shows as 0, the same as a real zero.
  manifest.set_record_count(static_cast<std::uint64_t>(query.optionalInteger(7).value_or(0)));
  manifest.set_message_count(static_cast<std::uint64_t>(query.optionalInteger(8).value_or(0)));
  manifest.set_total_bytes(unsignedColumn(query, 10));
  manifest.set_payload_sha256(query.text(11));
  manifest.set_upload_verification(syncv1::UPLOAD_VERIFICATION_S3_SHA256_V1);
  *manifest.mutable_created_at() = timestampFromMs(query.integer(12));
  if (const auto finalized = query.optionalInteger(13)) *manifest.mutable_finalized_at() = timestampFromMs(*finalized);

  // A part that was presigned but not reported to finalize has a NULL chunk_id and stays out of
  // the manifest.
  auto parts = db.prepare(
      "SELECT part_number, chunk_id, iv_hex, auth_tag_hex, compressed_size, original_size, size_bytes, sha256 "
      "FROM sync_snapshot_parts WHERE snapshot_id = ? AND chunk_id IS NOT NULL ORDER BY part_number");
  parts.bind(1, manifest.snapshot_id());
  while (parts.step()) {
    auto* part = manifest.add_parts();
    part->set_part_number(static_cast<std::uint32_t>(parts.integer(0)));
    // The part number must be set first, since the key is built from it. Links are signed afresh
    // on each call, so their 900 seconds start with this manifest.
    part->set_download_url(downloadURL(env, db, snapshotPartKey(manifest.snapshot_id(), part->part_number()), port));
    part->set_chunk_id(parts.text(1));
    part->set_iv(bytesOfHex(parts.text(2)));
    part->set_auth_tag(bytesOfHex(parts.text(3)));
    part->set_compressed_size(static_cast<std::uint32_t>(parts.integer(4)));
    part->set_original_size(static_cast<std::uint32_t>(parts.integer(5)));
    part->set_ciphertext_bytes(static_cast<std::uint32_t>(parts.integer(6)));
    part->set_sha256(parts.text(7));
  }
  // Comes after the loop because the fallback is the number of parts added there.
  manifest.set_chunk_count(static_cast<std::uint64_t>(query.optionalInteger(9).value_or(manifest.parts_size())));
  return manifest;
}

std::uint64_t latestSeq(Connection& db, const std::string& userID) {
  // The comparison in ORDER BY gives 0 for the account's own row and 1 for the shared one, so its
  // own comes first: with 5 of its own and 9 shared, the answer is 5.
  auto query = db.prepare(
      "SELECT latest_seq FROM sync_streams WHERE user_id IN (?1, ?2) ORDER BY user_id = ?2 LIMIT 1");
  query.bind(1, userID).bind(2, kEveryAccount);
  return query.step() ? unsignedColumn(query, 0) : 0;
}

void setLatestSeq(Connection& db, const std::optional<std::string>& userID, std::uint64_t value) {
  db.prepare("INSERT INTO sync_streams (user_id, latest_seq) VALUES (?1, ?2) "
             "ON CONFLICT(user_id) DO UPDATE SET latest_seq = ?2")
      .bind(1, userID.value_or(std::string(kEveryAccount)))
      .bind(2, static_cast<std::int64_t>(value))
      .run();
}

// The checks run from method to signature to expiry to storage, so a caller without a valid
// signature does not learn whether the object exists.
void serveSnapshotDownload(ServiceEnvironment& env, const httplib::Request& request, httplib::Response& response) {
  if (request.method != "GET") {
    xmlError(response, 405, "MethodNotAllowed", "Snapshot parts are downloaded with GET.");
    return;
  }
  // Relies on the path starting with the prefix; substr throws std::out_of_range on a path shorter
  // than that.
  const std::string key = request.path.substr(kSnapshotDownloadPrefix.size());
  const std::string expires = request.get_param_value("X-Pandrel-Expires");
  std::int64_t expiresAt = 0;
  // 18 digits fit a signed 64-bit number, whose maximum has 19, so stoll below cannot overflow.
  // The digit loop also keeps out signs and leading spaces, which stoll would accept.
  bool readable = !expires.empty() && expires.size() < 19;
  for (const char c : expires) readable = readable && c >= '0' && c <= '9';
  if (readable) expiresAt = std::stoll(expires);
  const std::string secret = env.database.transaction([](Connection& db) { return downloadSecret(db); });
  // An unreadable expiry, a bad key and a wrong signature get the same answer. Past this point the
  // expiry is one that was signed here.
  if (!readable || !isValidObjectKey(key) ||
      !constantTimeEquals(asciiLower(request.get_param_value("X-Pandrel-Signature")),
                          downloadSignature(secret, key, expiresAt))) {
    xmlError(response, 403, "SignatureDoesNotMatch",
             "The request signature we calculated does not match the signature you provided.");
    return;
  }
  // The last second is excluded: a link ending at 1900 works at 1899 and is refused at 1900.
  if (env.clock.nowSeconds() >= expiresAt) {
    xmlError(response, 410, "AccessDenied", "Request has expired");
    return;
  }
  const auto contents = env.storage.contents(key);
  if (!contents) {
    xmlError(response, 404, "NoSuchKey", "The specified key does not exist.");
    return;
  }
  response.status = 200;
  response.set_content(*contents, "application/octet-stream");
}

namespace {
constexpr std::string_view kFinalizeStatusSetting = "snapshot_finalize_status";
}  // namespace

std::optional<std::int64_t> forcedFinalizeStatus(Connection& db) {
  auto query = db.prepare("SELECT value FROM settings WHERE name = ?");
  query.bind(1, std::string(kFinalizeStatusSetting));
  if (!query.step()) return std::nullopt;
  // Relies on the stored text being a number, as serveSyncControl writes it; stoll throws on other
  // text.
  return std::stoll(query.text(0));
}

bool serveSyncControl(DevServer& server, const std::string& route, const httplib::Request& request,
                      httplib::Response& response) {
  auto reply = [&](int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
  };
  if (route == "POST sync/latest-seq") {
    // An empty body counts as {}. The last argument stops parse from throwing, so broken JSON
    // becomes a value that is not an object and gets the 400 below.
    const auto body = nlohmann::json::parse(request.body.empty() ? std::string("{}") : request.body, nullptr, false);
    const auto value = body.is_object() ? body.find("latestSeq") : body.end();
    // The tests for an object and for the key must come before value is dereferenced. Negative
    // numbers, fractions and integers beyond 64 bits do not parse as unsigned and are refused.
    if (!body.is_object() || value == body.end() || !value->is_number_unsigned()) {
      reply(400, {{"error", "\"latestSeq\" (integer from 0 to 18446744073709551615) is required"}});
      return true;
    }
    std::optional<std::string> userID;
    // Without userId the optional stays empty and the value goes to the shared row; a null userId
    // is refused, not taken as absent.
    if (body.contains("userId")) {
      if (!body["userId"].is_string()) {
        reply(400, {{"error", "\"userId\" must be text"}});
        return true;
      }
      userID = body["userId"].get<std::string>();
    }
    const auto latest = value->get<std::uint64_t>();
    server.database().transaction([&](Connection& db) { setLatestSeq(db, userID, latest); });
    reply(200, {{"latestSeq", latest}});
    return true;
  }
  if (route == "POST sync/finalize-status") {
    const auto body = nlohmann::json::parse(request.body.empty() ? std::string("{}") : request.body, nullptr, false);
    const auto value = body.is_object() ? body.find("status") : body.end();
    std::optional<std::int64_t> status;
    // A missing "status" is an error, while an explicit null is valid and clears the setting.
    bool valid = value != body.end();
    if (valid && value->is_string()) {
      // "active" becomes "SNAPSHOT_STATUS_ACTIVE", so the short name is accepted in upper or lower
      // case.
      std::string name = "SNAPSHOT_STATUS_" + value->get<std::string>();
      for (char& c : name) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      syncv1::SnapshotStatus parsed{};
      valid = syncv1::SnapshotStatus_Parse(name, &parsed);
      status = parsed;
    } else if (valid && value->is_number_integer()) {
      status = value->get<std::int64_t>();
      // The number need not name a known status: 99 passes, and finalize then answers it.
      valid = *status >= std::numeric_limits<std::int32_t>::min() && *status <= std::numeric_limits<std::int32_t>::max();
    } else if (valid) {
      valid = value->is_null();
    }
    if (!valid) {
      reply(400, {{"error", "\"status\" must be a snapshot status name, a 32-bit wire number or null"}});
      return true;
    }
    // Deleting first lets one path set, replace and clear: with null nothing is inserted
    // afterwards. One transaction keeps finalize from seeing the moment between.
    server.database().transaction([&](Connection& db) {
      db.prepare("DELETE FROM settings WHERE name = ?").bind(1, std::string(kFinalizeStatusSetting)).run();
      if (status) {
        db.prepare("INSERT INTO settings (name, value) VALUES (?, ?)")
            .bind(1, std::string(kFinalizeStatusSetting))
            .bind(2, std::to_string(*status))
            .run();
      }
    });
    reply(200, {{"status", status ? nlohmann::json(*status) : nlohmann::json(nullptr)}});
    return true;
  }
  if (route == "GET sync/snapshots") {
    nlohmann::json list = nlohmann::json::array();
    server.database().transaction([&](Connection& db) {
      // Snapshots of every status are listed, oldest first; finalizedAtMs is left out until there
      // is one.
      auto query = db.prepare(
          "SELECT snapshot_id, status, created_at_ms, finalized_at_ms FROM sync_snapshots WHERE user_id = ? "
          "ORDER BY created_at_ms");
      query.bind(1, request.get_param_value("userId"));
      while (query.step()) {
        nlohmann::json entry{{"snapshotId", query.text(0)}, {"status", query.integer(1)}, {"createdAtMs", query.integer(2)}};
        if (const auto finalized = query.optionalInteger(3)) entry["finalizedAtMs"] = *finalized;
        list.push_back(std::move(entry));
      }
    });
    reply(200, {{"snapshots", list}});
    return true;
  }
  return false;
}

}  // namespace pandrel::devserver

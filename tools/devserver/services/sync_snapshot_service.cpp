// pandrel.sync.v1.SnapshotService: a signed-in device puts a snapshot of its account's sync data on
// the service in parts.
//
// Start records the snapshot (a known snapshot id of the caller's account resumes it and lists the
// parts already stored); presign mints pre-signed storage PUT URLs for parts named with their size
// and SHA-256 (hex); finalize checks every reported part against the stored object (present, same
// size, same SHA-256) and makes the snapshot the account's active one, superseding the one before.
// Refusals carry an ErrorInfo: SYNC_SNAPSHOT_NOT_FOUND, SYNC_SNAPSHOT_FINALIZED,
// SYNC_MISSING_PARTS, SYNC_REPORTED_TOTAL_MISMATCH, SYNC_INVALID_V5_REQUEST.

#include <set>

#include "crypto/encoding.h"
#include "services/services.h"
#include "services/sync_state.h"
#include "sync/v1/snapshot.pandrel.h"
#include "text_util.h"

namespace pandrel::devserver {

using rpc::Code;
namespace syncv1 = pandrel::sync::v1;

namespace {

constexpr std::string_view kPartContentType = "application/octet-stream";
// Start and presign spell out this limit and the next one as plain numbers in their refusal texts,
// so change them together.
constexpr std::size_t kMaxSnapshotIdLength = 128;
constexpr std::uint32_t kMaxParts = 10000;

// Throws instead of returning, so the code after a call may rely on the refused condition not
// holding.
[[noreturn]] void refuseSnapshot(Code code, std::string message, ErrorReason reason) {
  throw RpcError(code, std::move(message), reason, std::nullopt);
}

// The id becomes a piece of the object key and of the download path, so slashes, dots and spaces
// are refused: "ab_1" passes, "a/b" fails at the slash. Plain character ranges keep the result
// independent of the locale.
bool isSnapshotId(const std::string& id) {
  if (id.empty() || id.size() > kMaxSnapshotIdLength) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// The 32 bytes of a lower- or upper-case hex SHA-256 text; none for anything else.
std::optional<std::string> digestOfHex(const std::string& text) {
  const auto bytes = crypto::from_hex(text);
  // Valid hex of another length is refused too: 62 digits decode to 31 bytes and give none.
  // Presign relies on the exact length when it pads its base64 text.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// What presign and finalize check before they change anything. chunkCount stays empty when start
// was given no count.
struct SnapshotRow {
  std::string userID;
  std::int64_t status = 0;
  std::uint64_t totalBytes = 0;
  std::optional<std::int64_t> chunkCount;
};

// The caller's snapshot; not found for an unknown id or another account's.
SnapshotRow callerSnapshot(Connection& db, const Caller& caller, const std::string& snapshotID) {
  auto query = db.prepare("SELECT user_id, status, total_bytes, chunk_count FROM sync_snapshots WHERE snapshot_id = ?");
  query.bind(1, snapshotID);
  // The owner is read only once step has found a row. Both cases get the same answer, so the reply
  // does not reveal that another account has the id.
  if (!query.step() || query.text(0) != caller.userID) {
    refuseSnapshot(Code::notFound, "no snapshot " + snapshotID, common::v1::ERROR_REASON_SYNC_SNAPSHOT_NOT_FOUND);
  }
  return {query.text(0), query.integer(1), static_cast<std::uint64_t>(query.integer(2)), query.optionalInteger(3)};
}

void refuseFinalized(const SnapshotRow& row, const std::string& snapshotID) {
  // Any status but uploading is refused, superseded included. Presign and finalize call this
  // before their first write.
  if (row.status != syncv1::SNAPSHOT_STATUS_UPLOADING) {
    refuseSnapshot(Code::failedPrecondition, "snapshot " + snapshotID + " is already finalized",
           common::v1::ERROR_REASON_SYNC_SNAPSHOT_FINALIZED);
  }
}

// Part numbers whose object is stored under the snapshot (any content).
std::vector<std::uint32_t> storedPartNumbers(Connection& db, const std::string& snapshotID) {
  std::vector<std::uint32_t> numbers;
  auto query = db.prepare("SELECT part_number FROM sync_snapshot_parts WHERE snapshot_id = ? ORDER BY part_number");
  query.bind(1, snapshotID);
  std::vector<std::uint32_t> bound;
  while (query.step()) bound.push_back(static_cast<std::uint32_t>(query.integer(0)));
  // A row alone does not prove an upload, because presign writes it before the client has sent
  // anything. Numbers with a stored object go back in ascending order.
  for (const std::uint32_t number : bound) {
    auto object = db.prepare("SELECT 1 FROM objects WHERE object_key = ?");
    object.bind(1, snapshotPartKey(snapshotID, number));
    if (object.step()) numbers.push_back(number);
  }
  return numbers;
}

syncv1::StartSnapshotUploadResponse start(ServiceEnvironment& env, const Caller& caller,
                                          const syncv1::StartSnapshotUploadRequest& request) {
  if (request.has_snapshot_id() && !isSnapshotId(request.snapshot_id())) {
    refuseSnapshot(Code::invalidArgument, "the snapshot id must be 1 to 128 letters, digits, \"-\" or \"_\"",
           common::v1::ERROR_REASON_SYNC_INVALID_V5_REQUEST);
  }
  // The payload digest is checked for its form only. It is kept with the snapshot and handed on in
  // the manifest; finalize compares the digests of the parts, not this one.
  if (request.pair_id().empty() || !digestOfHex(request.payload_sha256())) {
    refuseSnapshot(Code::invalidArgument, "a snapshot needs its pair id and the payload's SHA-256 (hex)",
           common::v1::ERROR_REASON_SYNC_INVALID_V5_REQUEST);
  }
  if (request.snapshot_kind() != syncv1::SNAPSHOT_KIND_FULL && request.snapshot_kind() != syncv1::SNAPSHOT_KIND_COMPACT) {
    refuseSnapshot(Code::invalidArgument, "the snapshot kind must be full or compact", common::v1::ERROR_REASON_SYNC_INVALID_V5_REQUEST);
  }
  return env.database.transaction([&](Connection& db) {
    syncv1::StartSnapshotUploadResponse reply;
    reply.set_upload_verification(syncv1::UPLOAD_VERIFICATION_S3_SHA256_V1);
    if (request.has_snapshot_id()) {
      auto known = db.prepare("SELECT user_id FROM sync_snapshots WHERE snapshot_id = ?");
      known.bind(1, request.snapshot_id());
      // Resuming changes nothing: the row keeps the total, digest and counts of the first start,
      // whatever this request says. The status is not looked at, so a finalized snapshot lists its
      // parts too; presign and finalize are what refuse it.
      if (known.step()) {
        if (known.text(0) != caller.userID) {
          refuseSnapshot(Code::alreadyExists, "the snapshot id is taken", common::v1::ERROR_REASON_SYNC_INVALID_V5_REQUEST);
        }
        reply.set_snapshot_id(request.snapshot_id());
        for (const std::uint32_t number : storedPartNumbers(db, request.snapshot_id())) {
          reply.add_uploaded_part_numbers(number);
        }
        return reply;
      }
    }
    const std::string snapshotID = request.has_snapshot_id() ? request.snapshot_id() : newUUID();
    // Keeps "not given" apart from zero: an absent field becomes an empty optional, which
    // bindOptional stores as NULL.
    auto optionalUnsigned = [](bool present, std::uint64_t value) {
      return present ? std::optional<std::int64_t>(static_cast<std::int64_t>(value)) : std::nullopt;
    };
    auto insert = db.prepare(
        "INSERT INTO sync_snapshots (snapshot_id, user_id, source_device_id, pair_id, snapshot_kind, base_seq, "
        "covers_through_seq, total_bytes, payload_sha256, part_size, record_count, message_count, chunk_count, "
        "status, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    insert.bind(1, snapshotID)
        .bind(2, caller.userID)
        .bind(3, caller.deviceID)
        .bind(4, request.pair_id())
        .bind(5, std::int64_t{request.snapshot_kind()})
        .bind(6, static_cast<std::int64_t>(request.base_seq()))
        .bind(7, static_cast<std::int64_t>(request.covers_through_seq()))
        .bind(8, static_cast<std::int64_t>(request.total_bytes()))
        .bind(9, asciiLower(request.payload_sha256()));
    auto bindOptional = [&insert](int index, std::optional<std::int64_t> value) {
      if (value) {
        insert.bind(index, *value);
      } else {
        insert.bindNull(index);
      }
    };
    bindOptional(10, optionalUnsigned(request.has_preferred_part_size_bytes(), request.preferred_part_size_bytes()));
    bindOptional(11, optionalUnsigned(request.has_record_count(), request.record_count()));
    bindOptional(12, optionalUnsigned(request.has_message_count(), request.message_count()));
    // Finalize depends on the difference: a NULL count makes it go by the number of reported
    // parts, while a stored 4 makes it ask for parts 1 to 4.
    bindOptional(13, optionalUnsigned(request.has_chunk_count(), request.chunk_count()));
    insert.bind(14, std::int64_t{syncv1::SNAPSHOT_STATUS_UPLOADING}).bind(15, env.clock.nowMs());
    insert.run();
    reply.set_snapshot_id(snapshotID);
    return reply;
  });
}

syncv1::PresignSnapshotPartsResponse presign(ServiceEnvironment& env, const Caller& caller,
                                             const syncv1::PresignSnapshotPartsRequest& request) {
  std::map<std::uint32_t, const syncv1::PartBinding*> bindings;
  // The map points into the request, which outlives the transaction below. When a part number is
  // bound twice, the later binding wins.
  for (const auto& binding : request.parts()) bindings[binding.part_number()] = &binding;
  return env.database.transaction([&](Connection& db) {
    refuseFinalized(callerSnapshot(db, caller, request.snapshot_id()), request.snapshot_id());
    syncv1::PresignSnapshotPartsResponse reply;
    reply.set_snapshot_id(request.snapshot_id());
    // The requested numbers drive the loop, so a binding whose number is not requested is ignored.
    for (const std::uint32_t number : request.part_numbers()) {
      const auto binding = bindings.find(number);
      const auto digest = binding == bindings.end() ? std::nullopt : digestOfHex(binding->second->sha256());
      // A number without a binding has no digest and fails here, like a malformed digest. The
      // throw drops the reply, so one bad part refuses the whole call.
      if (number == 0 || number > kMaxParts || !digest) {
        refuseSnapshot(Code::invalidArgument,
               "part " + std::to_string(number) + " needs a number from 1 to 10000 and its size and SHA-256 (hex)",
               common::v1::ERROR_REASON_SYNC_INVALID_V5_REQUEST);
      }
      // 32 bytes take 43 base64 characters, and one "=" fills them up to 44, a multiple of four. A
      // single "=" is right because digestOfHex lets no other length through.
      const std::string checksum = base64Unpadded(*digest) + "=";
      // Presigning a part again, say after its URL ran out, replaces the size and digest instead
      // of failing on the key. On a new row the columns not named here stay NULL until finalize
      // fills them.
      db.prepare(
            "INSERT INTO sync_snapshot_parts (snapshot_id, part_number, size_bytes, sha256) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(snapshot_id, part_number) DO UPDATE SET size_bytes = ?3, sha256 = ?4")
          .bind(1, request.snapshot_id())
          .bind(2, std::int64_t{number})
          .bind(3, std::int64_t{binding->second->size_bytes()})
          .bind(4, asciiLower(binding->second->sha256()))
          .run();
      UploadGrant grant;
      grant.key = snapshotPartKey(request.snapshot_id(), number);
      grant.contentType = std::string(kPartContentType);
      grant.contentLength = binding->second->size_bytes();
      grant.sha256Base64 = checksum;
      grant.expiresAt = env.clock.nowSeconds() + kSyncURLLifetimeSeconds;
      auto* part = reply.add_parts();
      part->set_part_number(number);
      // The length, type and checksum in the grant also go back as the headers for the client's
      // PUT, so both must come from the same values.
      part->set_upload_url(env.storage.presignPut(grant));
      (*part->mutable_upload_headers())["Content-Length"] = std::to_string(grant.contentLength);
      (*part->mutable_upload_headers())["Content-Type"] = grant.contentType;
      (*part->mutable_upload_headers())["x-amz-checksum-sha256"] = checksum;
    }
    return reply;
  });
}

syncv1::FinalizeSnapshotUploadResponse finalize(ServiceEnvironment& env, const Caller& caller,
                                                const syncv1::FinalizeSnapshotUploadRequest& request) {
  // The checks, the part rows and both status changes share one transaction, so a reader does not
  // meet the account between its old and its new active snapshot.
  return env.database.transaction([&](Connection& db) {
    const SnapshotRow row = callerSnapshot(db, caller, request.snapshot_id());
    refuseFinalized(row, request.snapshot_id());

    std::set<std::uint32_t> numbers;
    std::uint64_t total = 0;
    std::string missing;
    for (const auto& part : request.parts()) {
      // insert reports false for a number already in the set, so parts 1, 2, 2 are refused at the
      // third.
      if (part.part_number() == 0 || !numbers.insert(part.part_number()).second) {
        refuseSnapshot(Code::invalidArgument, "part numbers must be distinct and start at 1",
               common::v1::ERROR_REASON_SYNC_INVALID_V5_REQUEST);
      }
      total += part.size_bytes();
      auto object = db.prepare("SELECT sha256_hex, size FROM objects WHERE object_key = ?");
      object.bind(1, snapshotPartKey(request.snapshot_id(), part.part_number()));
      // A part stored with other content counts as missing, so the client learns which parts to
      // send again. The comparison uses the size and digest reported now, not those given to
      // presign.
      const bool stored = object.step() && object.text(0) == asciiLower(part.sha256()) &&
                          static_cast<std::uint64_t>(object.integer(1)) == part.size_bytes();
      if (!stored) missing += (missing.empty() ? "" : ",") + std::to_string(part.part_number());
    }
    // Every part from 1 to the announced count must be there.
    const auto expected = static_cast<std::uint32_t>(row.chunkCount.value_or(static_cast<std::int64_t>(numbers.size())));
    // With 4 announced and 1, 2, 4 reported, 3 joins the list. With no announced count the limit
    // is the number of reported parts, here 3, so 3 is found missing as well.
    for (std::uint32_t number = 1; number <= expected; ++number) {
      if (!numbers.count(number)) missing += (missing.empty() ? "" : ",") + std::to_string(number);
    }
    if (!missing.empty()) {
      throw RpcError(Code::failedPrecondition, "parts not stored as reported: " + missing,
                     common::v1::ERROR_REASON_SYNC_MISSING_PARTS, "missing parts: " + missing);
    }
    // Distinct numbers from 1 up have no gap exactly when the largest equals their count. With 2
    // announced and 1, 2, 4 reported nothing is missing above, but 4 differs from 3. The empty
    // test comes first because an empty set has no last element to read.
    if (numbers.empty() || *numbers.rbegin() != numbers.size()) {
      refuseSnapshot(Code::invalidArgument, "part numbers must run from 1 without gaps",
             common::v1::ERROR_REASON_SYNC_INVALID_V5_REQUEST);
    }
    // Each reported size has matched its stored object by now, so this total is that of the stored
    // bytes.
    if (total != row.totalBytes) {
      refuseSnapshot(Code::invalidArgument,
             "the parts hold " + std::to_string(total) + " bytes, the snapshot " + std::to_string(row.totalBytes),
             common::v1::ERROR_REASON_SYNC_REPORTED_TOTAL_MISMATCH);
    }

    syncv1::FinalizeSnapshotUploadResponse reply;
    const auto forced = forcedFinalizeStatus(db);
    // Leaving before the first write keeps the snapshot uploading, so the same finalize can be
    // sent again once the setting is cleared. A forced active status takes the normal path.
    if (forced && *forced != syncv1::SNAPSHOT_STATUS_ACTIVE) {
      reply.set_status(static_cast<syncv1::SnapshotStatus>(*forced));
      return reply;
    }
    for (const auto& part : request.parts()) {
      // Adds the chunk data to the row presign made. A part needs its chunk_id to appear in the
      // manifest.
      db.prepare(
            "INSERT INTO sync_snapshot_parts (snapshot_id, part_number, size_bytes, sha256, sequence, chunk_id, iv_hex, "
            "auth_tag_hex, compressed_size, original_size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
            "ON CONFLICT(snapshot_id, part_number) DO UPDATE SET size_bytes = ?3, sha256 = ?4, sequence = ?5, "
            "chunk_id = ?6, iv_hex = ?7, auth_tag_hex = ?8, compressed_size = ?9, original_size = ?10")
          .bind(1, request.snapshot_id())
          .bind(2, std::int64_t{part.part_number()})
          .bind(3, std::int64_t{part.size_bytes()})
          .bind(4, asciiLower(part.sha256()))
          .bind(5, std::int64_t{part.sequence()})
          .bind(6, part.chunk_id())
          .bind(7, hex(part.iv()))
          .bind(8, hex(part.auth_tag()))
          .bind(9, std::int64_t{part.compressed_size()})
          .bind(10, std::int64_t{part.original_size()})
          .run();
    }
    // This must run before the new snapshot is made active. The update picks the account's rows by
    // status, so in the other order it would supersede the new snapshot too and leave the account
    // with none.
    db.prepare("UPDATE sync_snapshots SET status = ?1 WHERE user_id = ?2 AND status = ?3")
        .bind(1, std::int64_t{syncv1::SNAPSHOT_STATUS_SUPERSEDED})
        .bind(2, caller.userID)
        .bind(3, std::int64_t{syncv1::SNAPSHOT_STATUS_ACTIVE})
        .run();
    // The checked number of parts replaces the announced one, which may be absent or lower: 2
    // announced and 1 to 3 stored ends as 3. The manifest query sorts by the time set here.
    db.prepare("UPDATE sync_snapshots SET status = ?1, finalized_at_ms = ?2, chunk_count = ?3 WHERE snapshot_id = ?4")
        .bind(1, std::int64_t{syncv1::SNAPSHOT_STATUS_ACTIVE})
        .bind(2, env.clock.nowMs())
        .bind(3, static_cast<std::int64_t>(numbers.size()))
        .bind(4, request.snapshot_id())
        .run();
    reply.set_status(syncv1::SNAPSHOT_STATUS_ACTIVE);
    return reply;
  });
}

}  // namespace

void addSyncSnapshotService(ServiceEnvironment& env) {
  // The tables must exist before a request arrives, because the handlers query them. The handlers
  // hold env by reference, so it must outlive them.
  createSyncTables(env.database);
  using Methods = syncv1::SnapshotServiceClient::Metadata::Methods;
  env.router.addUnary<syncv1::StartSnapshotUploadRequest, syncv1::StartSnapshotUploadResponse>(
      Methods::startSnapshotUpload, [&env](const syncv1::StartSnapshotUploadRequest& request, const CallContext& context) {
        // The caller comes from the call context, not from the request message, so a request
        // cannot name the account it acts for. The other two methods do the same.
        return start(env, env.accounts.authenticate(context), request);
      });
  env.router.addUnary<syncv1::PresignSnapshotPartsRequest, syncv1::PresignSnapshotPartsResponse>(
      Methods::presignSnapshotParts,
      [&env](const syncv1::PresignSnapshotPartsRequest& request, const CallContext& context) {
        return presign(env, env.accounts.authenticate(context), request);
      });
  env.router.addUnary<syncv1::FinalizeSnapshotUploadRequest, syncv1::FinalizeSnapshotUploadResponse>(
      Methods::finalizeSnapshotUpload,
      [&env](const syncv1::FinalizeSnapshotUploadRequest& request, const CallContext& context) {
        return finalize(env, env.accounts.authenticate(context), request);
      });
}

}  // namespace pandrel::devserver

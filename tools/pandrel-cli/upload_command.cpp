/*
 * Uploads a finished bundle folder as a snapshot. The part list in bundle.json is turned into the
 * requests for start, presign and finalize, and the part files are sent between the last two; this
 * order is fixed, because the later calls need the snapshot id that start returns. Snapshot calls
 * and part uploads share one HTTP client, but only the snapshot calls get the bearer token.
 * Failures of the record, the service or a part become UploadFailed, which the command prints
 * before it returns 1.
 */
#include "upload_command.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "core/access_token_provider.h"
#include "core/bearer_header.h"
#include "core/connect/curl_http_client.h"
#include "core/connect_unary_http_client.h"
#include "core/keychain_helper.h"
#include "core/server_configuration.h"
#include "crypto/encoding.h"
#include "sync/sync_upload_transport.h"
#include "sync/sync_v5_snapshot_client.h"
#include "service_contact.h"
#include "terminal_text.h"

namespace pandrel::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Returns the whole file in memory, byte for byte; an empty file gives an empty string.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UploadFailed("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

// Changes the record's hex into the base64 that the finalize request is given: "000102" becomes
// "AAEC". `what` only names the field in the error text.
std::string base64OfHex(const std::string& hex, const std::string& what) {
  const auto bytes = crypto::from_hex(hex);
  if (!bytes) throw UploadFailed("the bundle record's " + what + " is not hex");
  return crypto::base64_encode(*bytes);
}

// Tries the kinds of failure in turn and takes whatever is left as a transport failure, so a new
// kind needs its own branch before the rethrow. The text can hold the service's own words
// unescaped; whoever prints it must escape it.
std::string describe(const sync::SyncV5SnapshotClient::Failure& failure) {
  if (const auto* payload = failure.refused()) {
    return std::string(rawValue(payload->code)) + " (" + std::to_string(payload->status) + ") " + payload->message;
  }
  if (const auto* status = failure.status()) return "status " + std::to_string(status->code) + " " + status->message.value_or("");
  if (const auto* mismatch = failure.invalidResponse()) return "unusable value in field " + mismatch->field;
  // The transport failure is held as an exception pointer, and rethrowing it is the way to reach
  // its message.
  try {
    std::rethrow_exception(*failure.transport());
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "the connection failed";
  }
}

}  // namespace

// The user id is read here, once, but a token is fetched only when the returned function is
// called. That function keeps its own copy of `serverURL`, so it can outlive the argument.
UploadIdentity keychainIdentity(const std::string& serverURL) {
  std::string userID;
  try {
    userID = KeychainHelper::loadUserId();
  } catch (const KeychainError& error) {
    // An empty keychain is told apart from an unreadable one because the user can cure it by
    // pairing.
    if (error.kind() == KeychainError::Kind::noData) {
      throw UploadFailed("not paired: the keychain holds no session (run pandrel-cli pair first)");
    }
    throw UploadFailed(std::string("cannot read the session from the keychain: ") + error.what());
  }
  return {userID, [serverURL] {
            try {
              return core::AccessTokenProvider::requireAccessToken(serverURL, core::sharedURLSession());
            } catch (const core::AccessTokenProviderError& error) {
              throw UploadFailed("no usable access token: " + error.bridged().description);
            }
          }};
}

// `identity` is captured by reference in the client's send function, which is sound because the
// client does not outlive this call.
ordered_json uploadBundle(const std::string& serverURL, const UploadIdentity& identity, const fs::path& bundleFolder,
                          std::ostream& log) {
  // With exceptions switched off, malformed JSON gives a discarded value that is not an object, so
  // it ends in the same error as a record without parts.
  const auto record = json::parse(readText(bundleFolder / "bundle.json"), nullptr, false);
  if (!record.is_object() || !record.contains("parts") || !record["parts"].is_array() || record["parts"].empty()) {
    throw UploadFailed("the bundle record in " + bundleFolder.string() + " lists no parts");
  }
  auto http = std::make_shared<connect::CurlHTTPClient>();
  // The token is asked for on each request, not once for the upload, so a token that expires while
  // large parts are being sent does not break the finalize call.
  const sync::SyncV5SnapshotClient snapshots(
      serverURL, [http, &identity](const connect::HTTPRequest& request, std::stop_token stop) {
        connect::HTTPRequest sent = request;
        core::setBearerToken(sent.headers, "Authorization", identity.accessToken());
        return http->perform(sent, stop);
      });

  try {
    std::int64_t totalBytes = 0;
    std::vector<std::int64_t> numbers;
    std::vector<sync::SyncV5SnapshotPresignPart> bindings;
    std::vector<sync::SyncV5SnapshotFinalizePart> finalized;
    // One pass fills the lists for presign and finalize, so both name the same parts in the same
    // order. The total counts `size_bytes`, not the compressed or original size: parts of 5 and 3
    // bytes give a total of 8 and a part count of 2.
    for (const auto& part : record["parts"]) {
      const auto number = part.at("part_number").get<std::int64_t>();
      const auto size = part.at("size_bytes").get<std::int64_t>();
      const auto sha256 = part.at("sha256").get<std::string>();
      totalBytes += size;
      numbers.push_back(number);
      bindings.emplace_back(number, size, sha256);
      finalized.emplace_back(number, part.at("sequence").get<std::int64_t>(), part.at("chunk_id").get<std::string>(),
                             base64OfHex(part.at("iv").get<std::string>(), "nonce"),
                             base64OfHex(part.at("auth_tag").get<std::string>(), "tag"),
                             part.at("compressed_size").get<std::int64_t>(), part.at("original_size").get<std::int64_t>(),
                             size, sha256, std::nullopt);
    }
    const std::string batchId = record.at("batch_id").get<std::string>();
    const sync::SyncV5SnapshotStartRequest start(
        batchId, "pair-" + identity.userID, sync::SyncV5SnapshotKind::full, 0, 0, totalBytes,
        record.at("payload_sha256").get<std::string>(), sync::SyncProtocolLimits::v5SnapshotDefaultPartBytes,
        record.at("snapshot_record_count").get<std::int64_t>(),
        record.at("upload_summary").at("messages_sent").get<std::int64_t>(), static_cast<std::int64_t>(numbers.size()));

    // Later calls use the snapshot id from this reply, not the batch id sent. The number of parts
    // already stored is only logged; what gets sent depends on the presign reply.
    const auto started = snapshots.start(start);
    log << "started snapshot " << terminalSafe(started.snapshotId()) << " (" << started.uploadedPartNumbers().size()
        << " parts already stored)\n";
    const auto presigned = snapshots.presignParts(started.snapshotId(),
                                                  sync::SyncV5SnapshotPresignPartsRequest(numbers, bindings));
    for (const auto& target : presigned.parts()) {
      // The reply need not follow the record's order, so each target is matched by part number.
      // The pointer stays valid because `record` is const and outlives the loop.
      const json* part = nullptr;
      for (const auto& candidate : record["parts"]) {
        if (candidate.at("part_number").get<std::int64_t>() == target.partNumber()) part = &candidate;
      }
      if (part == nullptr) throw UploadFailed("the service named part " + std::to_string(target.partNumber()));
      // The same checks as the application's part upload, before anything is read or sent.
      sync::SyncV5UploadHeaders signedHeaders;
      // UploadError is translated here, where the part number is known; the handlers at the end of
      // the function do not catch it.
      try {
        syncrun::SyncUploadTransport::checkPresignedURL(target.uploadURL(), serverURL, target.partNumber());
        signedHeaders = syncrun::SyncUploadTransport::validateSignedUploadHeaders(
            target.uploadHeaders(), part->at("size_bytes").get<std::int64_t>(), part->at("sha256").get<std::string>(),
            false);
      } catch (const syncrun::UploadError& refused) {
        throw UploadFailed("part " + std::to_string(target.partNumber()) + " was not sent: " + refused.errorDescription());
      }
      connect::HTTPRequest put;
      put.method = "PUT";
      put.url = target.uploadURL();
      // Only the file name of the recorded path counts: "parts/0001.bin" is read as 0001.bin
      // directly in the bundle folder.
      put.body = readText(bundleFolder / fs::path(part->at("file_path").get<std::string>()).filename());
      for (const auto& [name, value] : signedHeaders) put.headers[name] = {value};
      // Sent through `http` directly, not through `snapshots`, so the access token does not go to
      // the storage address; the request carries just the validated headers.
      const auto reply = http->perform(put, {});
      // Only status 200 counts as stored; even a 204 stops the upload.
      if (reply.error || reply.statusCode != 200) {
        throw UploadFailed("part " + std::to_string(target.partNumber()) + " was not stored (" +
                           (reply.error ? reply.error->message : "status " + std::to_string(reply.statusCode)) + ")");
      }
      log << "stored part " << target.partNumber() << '\n';
    }
    // Reached only when no part upload has failed, since each failure above throws and leaves the
    // snapshot without a finalize call.
    const auto done = snapshots.finalize(
        started.snapshotId(),
        sync::SyncV5SnapshotFinalizeRequest(finalized, std::string(sync::SyncV5UploadVerification::s3SHA256V1)));
    return {{"snapshot_id", started.snapshotId()},
            {"status", std::string(rawValue(done.status()))},
            {"part_count", numbers.size()},
            {"total_bytes", totalBytes}};
  } catch (const sync::SyncV5SnapshotClient::Failure& failure) {
    // Nothing answered: a refusal would need an answer.
    if (failure.transport() != nullptr) throw UploadFailed("no answer from the snapshot service: " + describe(failure));
    throw UploadFailed("the snapshot service refused the upload: " + describe(failure));
  } catch (const json::exception& error) {
    // A missing or wrongly typed field of the record, wherever it is read in the block above, ends
    // here.
    throw UploadFailed(std::string("the bundle record is incomplete: ") + error.what());
  }
}

int runUploadBundle(const Options& options) {
  const char* serverURL = std::getenv(std::string(core::ServerConfiguration::kServerURLEnvironmentVariable).c_str());
  // Usage errors are thrown before the try block, so they reach the caller instead of being
  // reported as a failed upload.
  if (serverURL == nullptr || *serverURL == '\0') throw UsageError("upload-bundle needs PANDREL_SERVER_URL");
  if (!options.out) throw UsageError("upload-bundle needs the bundle folder (as an argument or with --out)");
  try {
    const std::string baseURL = core::ServerConfiguration::baseURL();
    announceServiceContact(baseURL);
    // Step lines go to standard error so that standard output holds nothing but the JSON record.
    const auto record = uploadBundle(baseURL, keychainIdentity(baseURL), *options.out, std::cerr);
    std::cout << jsonForTerminal(record) << '\n';
    return 0;
  } catch (const std::runtime_error& error) {
    std::cerr << "pandrel-cli: upload-bundle failed: " << terminalSafe(error.what()) << '\n';
    return 1;
  }
}

}  // namespace pandrel::cli

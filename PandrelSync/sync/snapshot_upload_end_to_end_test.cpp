// A snapshot's way through the stand-in service over real sockets: the engine builds a bundle from
// the generated home, the Mac uploads it with SyncV5SnapshotClient (start, presign, PUT of every part,
// finalize), and the phone of the same account finds it with SyncStateClient, downloads every part
// from the manifest's URLs and opens it with the batch key from the keychain.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/upload/sync_bootstrap/build.h"
#include "core/connect/curl_http_client.h"
#include "core/connect_unary_http_client.h"
#include "core/keychain_helper.h"
#include "core/transient_request_retry.h"
#include "core/keychain_in_memory_backend.h"
#include "crypto/encoding.h"
#include "crypto/sha256.h"
#include "crypto/symmetric_key.h"
#include "devserver_test_support.h"
#include "runtime/settings_store.h"
#include "sync/chunked_sync_support.h"
#include "sync/sync_state_client.h"
#include "sync/sync_v5_snapshot_client.h"
#include "testing/demo_home.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::sync {
namespace {

namespace fs = std::filesystem;
namespace bootstrap = engine::api::upload::sync_bootstrap;
using Bytes = std::vector<std::uint8_t>;

// Used for the registered device, its session and the bundle, and expected back as the manifest's
// source device.
constexpr std::string_view kMacDeviceId = "mac-e2e";
// The service takes this over as the snapshot ID, which is how the phone can later derive the
// batch key from the manifest alone.
constexpr std::string_view kBatchId = "batch-e2e-1";

// Returns a string because the content is sent as an HTTP body; bytesOf turns it into bytes where
// hashing or opening needs them.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Bytes 0x51 to 0x70. The engine receives them directly and the keychain holds them for the
// opening side, so both derive from the same key.
Bytes syncKeyBytes() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x51 + i);
  return key;
}

class SnapshotUploadEndToEnd : public ::testing::Test {
 protected:
  // The server comes first because its phone session supplies the user ID under which the Mac is
  // registered and the sync key is saved. Saved under another ID, the key would not be found when
  // the batch key is derived for this user.
  void SetUp() override {
    server_ = devserver::startDevServer(folder_.path());
    phone_ = server_->phoneSession();
    // Registering the Mac and issuing its session share one transaction, and the device is
    // registered before the session refers to it. The session leaves the lambda as the
    // transaction's result.
    mac_ = server_->database().transaction([&](devserver::Connection& db) {
      devserver::DeviceRecord mac;
      mac.deviceID = std::string(kMacDeviceId);
      mac.userID = phone_.userID;
      mac.platform = common::v1::DEVICE_PLATFORM_MACOS;
      mac.deviceName = "Demo Mac";
      mac.pairedAtMs = server_->clock().nowMs();
      server_->accounts().registerDevice(db, mac);
      return server_->accounts().issueSession(db, phone_.userID, mac.deviceID);
    });

    home_ = fixtures::write_demo_home(dir_ / "home");
    setenv("PANDREL_CALL_HISTORY_DB_PATH", home_.store("call_history").c_str(), 1);
    settings_ = std::make_unique<runtime::SettingsStore>(dir_ / "settings.json");
    KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), *settings_);
    KeychainHelper::saveSyncKey(crypto::SymmetricKey::fromBytes(syncKeyBytes()).value(), phone_.userID);
  }
  void TearDown() override { unsetenv("PANDREL_CALL_HISTORY_DB_PATH"); }

  // A send step with the device's bearer token.
  core::ConnectUnaryHTTPClient::Perform bearer(const std::string& token) {
    // The client and the token are captured by value, so the returned function stays usable after
    // the argument is gone and keeps the HTTP client alive.
    return [session = http_, token](const connect::HTTPRequest& request, std::stop_token stop) {
      // The request arrives const, so the header goes onto a copy; the assignment replaces an
      // Authorization value that is already there.
      connect::HTTPRequest sent = request;
      sent.headers["Authorization"] = {"Bearer " + token};
      return session->perform(sent, stop);
    };
  }

  // Adds no bearer token: the presigned upload and download URLs have to work with nothing but the
  // headers passed in.
  connect::HTTPResponse send(const std::string& method, const std::string& url, std::string body = {},
                             const SyncV5UploadHeaders& headers = {}) {
    connect::HTTPRequest request;
    request.method = method;
    request.url = url;
    request.body = std::move(body);
    for (const auto& [name, value] : headers) request.headers[name] = {value};
    return http_->perform(request, {});
  }

  // Declared before the server that works in it, so that on destruction the server goes first and
  // its folder afterwards.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  devserver::IssuedSession phone_;
  devserver::IssuedSession mac_;
  std::shared_ptr<connect::HTTPClient> http_ = std::make_shared<connect::CurlHTTPClient>();
  fixtures::TempDir dir_{"pandrel-snapshot-upload"};
  fixtures::DemoHome home_;
  std::unique_ptr<runtime::SettingsStore> settings_;
};

// Follows one snapshot through its whole life: built, started, uploaded, finalized, found by the
// phone, downloaded, opened and acknowledged. The steps build on each other, so their order can't
// be changed.
TEST_F(SnapshotUploadEndToEnd, TheMacUploadsTheEngineBundleAndThePhoneOpensItFromTheService) {
  bootstrap::BundleLimits limits;
  limits.page_bound = 8 * 1024;
  limits.batch_bound = 24 * 1024;  // several parts
  const auto bundle = bootstrap::prepare_sync_bootstrap_bundle_with_progress(
      home_.store("messages").string(), (home_.home / "Library/Application Support/AddressBook").string(),
      phone_.userID, std::string(kMacDeviceId), syncKeyBytes(), std::string(kBatchId), 0, (dir_ / "bundle").string(),
      nullptr, limits);
  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  // More than one part is needed further down, where a download URL is altered to name the second
  // part.
  ASSERT_GT(bundle.parts.size(), 1u);

  // The latest sequence number before the upload.
  const SyncStateClient phoneState(server_->baseURL(), std::make_shared<core::ConnectUnaryHTTPClient>(bearer(phone_.accessToken)));
  // The Mac asks over the authorised transport, as the sync run does.
  const SyncStateClient macState(
      server_->baseURL(), http_, [token = mac_.accessToken](std::stop_token) { return crypto::SecretBytes::fromText(token); }, [] {},
      core::TransientRequestRetryPolicy::syncAPI());
  // The service starts fresh with each test, so its sequence begins at 0.
  EXPECT_EQ(macState.fetchSyncV5Status().latestSeq(), 0);

  std::int64_t totalBytes = 0;
  std::vector<SyncV5SnapshotPresignPart> bindings;
  std::vector<std::int64_t> numbers;
  std::vector<SyncV5SnapshotFinalizePart> finalized;
  // One pass describes the parts for three requests: the total for the start, number, size and
  // digest for the presigning, and the full record for the finalizing. The IV and tag become
  // base64 text here and are decoded again on the phone's side.
  for (const auto& part : bundle.parts) {
    totalBytes += static_cast<std::int64_t>(part.sizeBytes);
    numbers.push_back(part.partNumber);
    bindings.emplace_back(part.partNumber, static_cast<std::int64_t>(part.sizeBytes), part.sha256);
    finalized.emplace_back(part.partNumber, part.sequence, part.chunkId, crypto::base64_encode(part.iv),
                           crypto::base64_encode(part.authTag), part.compressedSize, part.originalSize,
                           static_cast<std::int64_t>(part.sizeBytes), part.sha256, std::nullopt);
  }
  const SyncV5SnapshotStartRequest start(
      std::string(kBatchId), "pair-" + phone_.userID, SyncV5SnapshotKind::full, 0, 0, totalBytes, bundle.payloadSha256,
      5242880, static_cast<std::int64_t>(bundle.snapshotRecordCount),
      static_cast<std::int64_t>(bundle.uploadSummary.messagesSent), static_cast<std::int64_t>(bundle.parts.size()));

  // Uses the Mac's token; the phone's client above has its own, so the two devices act under
  // separate sessions of one account.
  const SyncV5SnapshotClient snapshots(server_->baseURL(), bearer(mac_.accessToken));
  const auto started = snapshots.start(start);
  EXPECT_EQ(started.snapshotId(), kBatchId);
  EXPECT_TRUE(started.uploadedPartNumbers().empty());
  const auto presigned = snapshots.presignParts(started.snapshotId(), SyncV5SnapshotPresignPartsRequest(numbers, bindings));
  // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(presigned.parts().size(), bundle.parts.size());
  for (std::size_t i = 0; i < bundle.parts.size(); ++i) {
    const auto& target = presigned.parts()[i];
    EXPECT_EQ(target.partNumber(), bundle.parts[i].partNumber);
    // The upload headers the service returned with the URL are sent along with it; a target
    // without such headers gets an empty set.
    EXPECT_EQ(send("PUT", target.uploadURL(), readFile(bundle.parts[i].filePath), target.uploadHeaders().value_or(SyncV5UploadHeaders{}))
                  .statusCode,
              200);
  }
  // The verification name given here is what usesS3SHA256PartVerification reports from the
  // manifest later on.
  const SyncV5SnapshotFinalizeRequest finalize(finalized, std::string("s3_sha256_v1"));
  EXPECT_EQ(snapshots.finalize(started.snapshotId(), finalize).status(), SyncV5SnapshotStatus::active);
  // Repeating the identical start request is accepted even after finalizing. It returned no part
  // numbers the first time and now lists the uploaded ones in ascending bundle order.
  EXPECT_EQ(snapshots.start(start).uploadedPartNumbers(), numbers);
  // Finalizing, unlike starting, can't be repeated: the second call has to throw a Failure that
  // carries the service's refusal.
  try {
    (void)snapshots.finalize(started.snapshotId(), finalize);
    ADD_FAILURE() << "finalized twice";
  } catch (const SyncV5SnapshotClient::Failure& failure) {
    // Asserted before the next line dereferences it, as a Failure need not hold a refusal.
    ASSERT_TRUE(failure.refused());
    EXPECT_EQ(rawValue(failure.refused()->code), "SYNC/SNAPSHOT_FINALIZED");
  }

  // The phone: a snapshot is required, the one just uploaded.
  const auto current = phoneState.fetchCurrentSyncV5(std::nullopt);
  // The phone names no sequence number yet, and the answer is a snapshot to load instead of
  // caughtUp.
  ASSERT_EQ(current.status(), SyncV5CurrentStatus::snapshotRequired);
  ASSERT_TRUE(current.snapshot());
  const SyncV5SnapshotManifest& manifest = *current.snapshot();
  EXPECT_EQ(manifest.snapshotId(), kBatchId);
  EXPECT_EQ(manifest.status(), SyncV5SnapshotStatus::active);
  EXPECT_EQ(manifest.sourceDeviceId(), kMacDeviceId);
  EXPECT_EQ(manifest.payloadSha256(), bundle.payloadSha256);
  EXPECT_EQ(manifest.chunkCount(), static_cast<std::int64_t>(bundle.parts.size()));
  EXPECT_TRUE(manifest.usesS3SHA256PartVerification());
  EXPECT_TRUE(manifest.hasConsistentCiphertextByteCount());
  ASSERT_TRUE(manifest.finalizedAt());
  ASSERT_EQ(manifest.parts().size(), bundle.parts.size());

  // Derived from the ID in the manifest and not from the constant, so the phone relies on what the
  // service told it plus its own sync key.
  const crypto::SecretBytes batchKey = ChunkedSyncSupport::deriveBatchKey(phone_.userID, manifest.snapshotId());
  crypto::Sha256 allParts;
  for (std::size_t i = 0; i < manifest.parts().size(); ++i) {
    const SyncV5SnapshotPart& part = manifest.parts()[i];
    SCOPED_TRACE("part " + std::to_string(part.partNumber()));
    const auto download = send("GET", part.s3URL());
    ASSERT_EQ(download.statusCode, 200);
    const Bytes sealed = bytesOf(download.body);
    // The digest covers the parts joined together, so the manifest has to list them in the order
    // in which the engine wrote them.
    allParts.update(sealed);
    EXPECT_EQ(crypto::to_hex(crypto::sha256(sealed)), part.sha256());
    EXPECT_EQ(static_cast<std::int64_t>(sealed.size()), part.ciphertextBytes());
    const Bytes payload = ChunkedSyncSupport::decryptChunk(*crypto::base64_decode(part.ivB64()),
                                                           *crypto::base64_decode(part.authTagB64()), sealed,
                                                           batchKey.span(), {});
    EXPECT_EQ(static_cast<std::int64_t>(payload.size()), part.originalSize());
    // Opens the local file with the engine's own IV and tag as well, which shows that neither the
    // bytes nor the base64 values changed on the way through the service.
    EXPECT_EQ(payload, ChunkedSyncSupport::decryptChunk(bundle.parts[i].iv, bundle.parts[i].authTag,
                                                        bytesOf(readFile(bundle.parts[i].filePath)), batchKey.span(), {}));
  }
  EXPECT_EQ(crypto::to_hex(allParts.finish()), bundle.payloadSha256);

  // A download URL is bound to its object: another key under the same signature is refused.
  std::string forged = manifest.parts()[0].s3URL();
  // Swaps six characters for six and leaves the rest of the URL, signature included, as it was. If
  // "part-1" did not occur, find would return npos and replace would throw.
  forged.replace(forged.find("part-1"), 6, "part-2");
  EXPECT_EQ(send("GET", forged).statusCode, 403);

  // Once the phone acknowledges the snapshot it is caught up.
  phoneState.ackSyncV5(SyncV5AckRequest(manifest.coversThroughSeq(), manifest.snapshotId(), 1714555800250));
  // Asks again with the sequence number just acknowledged, in contrast to the first request that
  // passed none; now no snapshot may be offered.
  const auto after = phoneState.fetchCurrentSyncV5(manifest.coversThroughSeq());
  EXPECT_EQ(after.status(), SyncV5CurrentStatus::caughtUp);
  EXPECT_FALSE(after.snapshot());
}

}  // namespace
}  // namespace pandrel::sync

// The engine's bundle of the demo home sent through the upload transport to the stand-in: start,
// presign with verification, and every part PUT from its staged file, six at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "api/upload/sync_bootstrap/build.h"
#include "core/url.h"
#include "sync/sync_upload_transport_test_support.h"
#include "testing/demo_home.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::syncrun {
namespace {

namespace bootstrap = engine::api::upload::sync_bootstrap;

class SnapshotUploadTransportEndToEnd : public testing::UploadTransportFixture {};

TEST_F(SnapshotUploadTransportEndToEnd, EveryPartOfTheEngineBundleIsStoredOnceAsStaged) {
  fixtures::TempDir dir("pandrel-upload-transport");
  const auto home = fixtures::write_demo_home(dir / "home");
  setenv("PANDREL_CALL_HISTORY_DB_PATH", home.store("call_history").c_str(), 1);
  std::vector<std::uint8_t> syncKey(32);
  for (std::size_t i = 0; i < syncKey.size(); ++i) syncKey[i] = static_cast<std::uint8_t>(0x21 + i);
  bootstrap::BundleLimits limits;
  // Small bounds split the demo data into more parts than there are workers; the part count is
  // asserted below.
  limits.page_bound = 8 * 1024;
  limits.batch_bound = 24 * 1024;  // many parts
  const auto bundle = bootstrap::prepare_sync_bootstrap_bundle_with_progress(
      home.store("messages").string(), (home.home / "Library/Application Support/AddressBook").string(),
      session_.userID, session_.deviceID, syncKey, "batch-transport-1", 0, (dir / "bundle").string(), nullptr, limits);
  // The variable is process-wide. It is removed before the first ASSERT, which leaves the test on
  // failure, so an unsuccessful bundle does not pass it on to later tests.
  unsetenv("PANDREL_CALL_HISTORY_DB_PATH");
  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  ASSERT_GT(bundle.parts.size(), 6u);

  std::int64_t total = 0;
  std::vector<sync::SyncV5SnapshotPresignPart> wanted;
  std::vector<SyncUploadTransport::PartFile> files;
  // One pass builds the total for the start request, the presign list and the upload list from the
  // same parts, so the sizes agree and the part number links a file to its presigned entry.
  for (const auto& part : bundle.parts) {
    total += static_cast<std::int64_t>(part.sizeBytes);
    wanted.emplace_back(part.partNumber, static_cast<std::int64_t>(part.sizeBytes), part.sha256);
    files.push_back({part.filePath, static_cast<std::int64_t>(part.sizeBytes), static_cast<std::int64_t>(part.partNumber)});
  }
  const SyncUploadTransport transport = this->transport();
  // The nullopt stands where the preferred part size goes; base and covered sequence are both 0.
  const sync::SyncV5SnapshotStartRequest start(bundle.batchId, "pair-1", sync::SyncV5SnapshotKind::full, 0, 0, total,
                                               bundle.payloadSha256, std::nullopt,
                                               static_cast<std::int64_t>(bundle.snapshotRecordCount),
                                               static_cast<std::int64_t>(bundle.uploadSummary.messagesSent),
                                               static_cast<std::int64_t>(bundle.parts.size()));
  const auto started = transport.startSnapshot(start, crypto::SecretBytes::fromText(session_.accessToken));
  ASSERT_EQ(started.uploadVerification(), "s3_sha256_v1");
  const auto presigned =
      transport.presignParts(started.snapshotId(), wanted, started.uploadVerification(),
                             crypto::SecretBytes::fromText(session_.accessToken));
  ASSERT_EQ(presigned.size(), files.size());

  // Six workers share the parts, as the executor's window does.
  std::atomic<std::size_t> next{0};
  std::vector<std::future<void>> workers;
  for (int i = 0; i < 6; ++i) {
    // Without the async policy the work could be deferred and run one by one inside get().
    workers.push_back(std::async(std::launch::async, [&] {
      // Each atomic increment hands out an index once, so no part is taken twice. With 8 files the
      // workers claim 0 to 7, then each draws one more index, 8 to 13, and stops.
      for (std::size_t at = next++; at < files.size(); at = next++) {
        transport.uploadPart(files[at], presigned.at(files[at].partNumber));
      }
    }));
  }
  // Waits for the uploads before storage is inspected; get() also rethrows a worker's exception,
  // which fails the test.
  for (auto& worker : workers) worker.get();

  for (const auto& file : files) {
    SCOPED_TRACE("part " + std::to_string(file.partNumber));
    // The storage key is the presigned URL's path without the storage prefix.
    const std::string key =
        core::URL::parse(presigned.at(file.partNumber).uploadURL())->path().substr(devserver::kStoragePrefix.size());
    // A repeated PUT would make this 2 even if the bytes matched.
    EXPECT_EQ(server_->storage().putCount(key), 1u);
    const auto stored = server_->storage().find(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sha256Hex, LowercaseHex::sha256(fileContents(file.fileURL)));
    EXPECT_EQ(server_->storage().contents(key), fileContents(file.fileURL));
  }
  // An upper bound only: the test also passes if fewer uploads overlapped.
  EXPECT_LE(server_->storage().maxPutsInFlight(), 6u);
  EXPECT_EQ(log_.linesStartingWith("sync-upload", "sync_part_upload_completed").size(), files.size());
  EXPECT_TRUE(log_.linesStartingWith("sync-upload", "sync_part_upload_retry").empty());
}

}  // namespace
}  // namespace pandrel::syncrun

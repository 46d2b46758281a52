// One run's progress from end to end, in virtual time: the progress records of a real bundle build
// over the demo home, then an upload plan of 12 parts whose completions and byte reports arrive 20
// times a second, then the completion steps. A subscriber of the store sees it all in order.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "engine/operations.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "sync/sync_progress_store.h"
#include "testing/demo_home.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::syncrun {
namespace {

using namespace std::chrono_literals;

// Hands every report of the build to the publisher on the controller's queue, as the run does.
class ForwardingReporter final : public engine::SyncBootstrapBuildProgressReporter {
 public:
  ForwardingReporter(runtime::Queue& controller, SyncProgressStore& store) : controller_(controller), store_(store) {}
  void on_progress(const engine::SyncBootstrapBuildProgress& progress) override {
    reports.push_back(progress);
    controller_.async([&store = store_, progress] { store.uploadProgressPublisher().publishBuildProgress(progress); });
  }
  bool should_cancel() override { return false; }

  std::vector<engine::SyncBootstrapBuildProgress> reports;

 private:
  runtime::Queue& controller_;
  SyncProgressStore& store_;
};

struct Change {
  runtime::Duration at;  // since the upload began (negative during the build)
  std::string what;
};

TEST(SyncProgressEndToEndTest, BuildUploadAndCompletionAsTheStoreShowsThem) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto main = std::make_shared<runtime::ManualQueue>(clock, "main");
  auto controller = std::make_shared<runtime::ManualQueue>(clock, "sync-run");
  runtime::ScopedMainQueue scoped(main);
  const auto store = SyncProgressStore::create(controller);
  auto run = [&] { clock->advance(0ns); };

  runtime::Instant uploadBegan = clock->now() + 1h;
  std::vector<Change> changes;
  auto log = [&](std::string what) { changes.push_back({clock->now() - uploadBegan, std::move(what)}); };
  const auto stages = store->uploadStage().publisher().dropFirst().sink([&](const std::optional<SyncUploadStage>& s) {
    log(s ? "stage " + s->displayLabel() : "stage none");
  });
  const auto chunks = store->chunkProgress().publisher().dropFirst().sink([&](const std::optional<ChunkProgress>& c) {
    log(c ? "chunk " + std::to_string(c->uploaded) + "/" + std::to_string(c->total) : "chunk none");
  });
  const auto figures =
      store->uploadTelemetry().publisher().dropFirst().sink([&](const std::optional<SyncUploadTelemetrySnapshot>& t) {
        log(t ? "bytes " + std::to_string(t->uploadedBytes) + "/" + std::to_string(t->totalBytes) : "bytes none");
      });

  // The bundle build over the demo home.
  store->setBusyForUpdateRestart(true);
  store->markSyncStarted();
  fixtures::TempDir dir("pandrel-sync-progress");
  const fixtures::DemoHome demo = fixtures::write_demo_home(dir / "home");
  ::setenv("PANDREL_CALL_HISTORY_DB_PATH", demo.store("call_history").c_str(), 1);
  const auto reporter = std::make_shared<ForwardingReporter>(*controller, *store);
  const engine::BundleArguments arguments{demo.store("messages").string(),
                                          (dir / "home" / "Library/Application Support/AddressBook").string(),
                                          "user-1",
                                          "device-1",
                                          crypto::SecretBytes(std::vector<std::uint8_t>(32, 0x5a)),
                                          "batch-1",
                                          0,
                                          (dir / "staging").string()};
  const engine::PreparedSyncBootstrapBundle bundle = engine::prepareSyncBootstrapBundleWithProgress(arguments, reporter);
  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  ASSERT_GE(reporter->reports.size(), 5u);
  run();

  // Every build report shows at once: its count (when it has a total) and its stage label.
  std::vector<std::string> expectedBuild = {"stage none"};  // markSyncStarted() clears the last stage
  for (const auto& report : reporter->reports) {
    if (report.total != 0) {
      expectedBuild.push_back("chunk " + std::to_string(report.completed) + "/" + std::to_string(report.total));
    }
    expectedBuild.push_back("stage " + UploadProgressPublisher::stageLabel(report.phase));
    expectedBuild.push_back("bytes none");  // no upload yet: the figures are cleared
  }
  std::vector<std::string> seenBuild;
  for (const Change& c : changes) seenBuild.push_back(c.what);
  EXPECT_EQ(seenBuild, expectedBuild);
  EXPECT_EQ(expectedBuild[1], "stage Reading your messages");
  EXPECT_EQ(store->uploadStage().get()->displayLabel(), "Preparing upload");
  changes.clear();

  // The upload: 12 parts, a completion with its byte report every 50 ms.
  constexpr std::int64_t kParts = 12;
  constexpr std::int64_t kPartBytes = 4096;
  clock->advance(1s);
  uploadBegan = clock->now();
  controller->async([&] {
    auto& publisher = store->uploadProgressPublisher();
    publisher.publishStage({SyncUploadStageKind::presigning, 0, 1, "Preparing upload"});
    publisher.beginUpload(0, kParts, kParts * kPartBytes, 0);
    publisher.publishStage({SyncUploadStageKind::uploading, 0, kParts, std::nullopt});
  });
  run();
  for (std::int64_t part = 0; part < kParts; ++part) {
    clock->advance(50ms);
    controller->async([&, part] {
      auto& publisher = store->uploadProgressPublisher();
      publisher.recordByteProgress(part, kPartBytes, kPartBytes);
      publisher.recordChunkProgress(part + 1, kParts);
      if (part + 1 < kParts) publisher.publishStage({SyncUploadStageKind::uploading, part + 1, kParts, std::nullopt});
    });
    run();
  }
  const runtime::Duration lastReport = clock->now() - uploadBegan;

  // Finalizing, then the completion steps of a run.
  clock->advance(50ms);
  controller->async([&] {
    auto& publisher = store->uploadProgressPublisher();
    publisher.publishStage({SyncUploadStageKind::committing, 0, 1, std::nullopt});
  });
  run();
  clock->advance(50ms);
  store->setBusyForUpdateRestart(false);
  controller->async([&] {
    auto& publisher = store->uploadProgressPublisher();
    publisher.cancelPendingPublication();
    publisher.deliverPublication({UploadProgressValue<ChunkProgress>::clear(), {}, {}});
    publisher.clearStage();
    publisher.resetTelemetry();
  });
  store->markSyncFinished();
  run();
  clock->advance(1s);

  // The stages in order: the upload's parts, finalizing, and the final clear.
  std::vector<std::string> stageTexts;
  for (const Change& c : changes) {
    if (c.what.rfind("stage ", 0) == 0) stageTexts.push_back(c.what);
  }
  ASSERT_GE(stageTexts.size(), 5u);
  EXPECT_EQ(stageTexts.front(), "stage Preparing upload");
  EXPECT_EQ(stageTexts[1], "stage Uploading part 1/12");
  EXPECT_EQ(stageTexts[stageTexts.size() - 3], "stage Uploading part 12/12");
  EXPECT_EQ(stageTexts[stageTexts.size() - 2], "stage Finalizing sync");
  EXPECT_EQ(stageTexts.back(), "stage none");
  std::vector<int> parts;  // the part numbers shown, which only grow
  for (std::size_t i = 1; i + 2 < stageTexts.size(); ++i) {
    parts.push_back(std::stoi(stageTexts[i].substr(std::string("stage Uploading part ").size())));
  }
  EXPECT_TRUE(std::is_sorted(parts.begin(), parts.end()) &&
              std::adjacent_find(parts.begin(), parts.end()) == parts.end());

  // The last part's stage and the complete count go out when reported; the other publications of the
  // parts come at most once per 0.25 s.
  std::optional<runtime::Duration> lastStageAt;
  std::optional<runtime::Duration> completeAt;
  std::set<runtime::Duration> throttledTimes;
  std::set<runtime::Duration> immediateTimes;
  for (const Change& c : changes) {
    if (c.what == "stage Uploading part 12/12") lastStageAt = c.at;
    if (c.what == "chunk 12/12") completeAt = c.at;
  }
  ASSERT_TRUE(lastStageAt && completeAt);
  EXPECT_EQ(*lastStageAt, 550ms);  // reported with part 11's completion, at 0.55 s
  EXPECT_EQ(*completeAt, 600ms);   // reported with the last completion, at 0.6 s
  for (const Change& c : changes) {
    if (c.at <= 0ns || c.at > lastReport) continue;  // the start of the upload goes out at once
    (c.at == *lastStageAt || c.at == *completeAt ? immediateTimes : throttledTimes).insert(c.at);
  }
  ASSERT_FALSE(throttledTimes.empty());
  std::optional<runtime::Duration> previous;
  for (const runtime::Duration at : throttledTimes) {
    if (previous) {
      EXPECT_GE(at - *previous, 250ms);
    }
    previous = at;
  }
  EXPECT_LE(throttledTimes.size(), 3u);  // 0.55 s of reports

  // Byte figures only grow, and the last ones before the clear count every part.
  std::vector<std::string> bytes;
  for (const Change& c : changes) {
    if (c.what.rfind("bytes ", 0) == 0) bytes.push_back(c.what);
  }
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.back(), "bytes none");
  EXPECT_EQ(bytes[bytes.size() - 2], "bytes " + std::to_string(kParts * kPartBytes) + "/" +
                                         std::to_string(kParts * kPartBytes));

  // The store ends with no stage, no count and no figures, and no run in flight.
  EXPECT_EQ(store->uploadStage().get(), std::nullopt);
  EXPECT_EQ(store->chunkProgress().get(), std::nullopt);
  EXPECT_EQ(store->uploadTelemetry().get(), std::nullopt);
  EXPECT_FALSE(store->isSyncing().get());
  EXPECT_FALSE(store->isBusyForUpdateRestart().get());
  EXPECT_EQ(clock->pendingTimerCount(), 0u);
}

}  // namespace
}  // namespace pandrel::syncrun

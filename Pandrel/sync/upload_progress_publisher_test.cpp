// The upload progress publisher in virtual time: a ManualQueue as the controller's queue and another
// as the main queue, both on one VirtualClock.
#include "sync/upload_progress_publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"

namespace pandrel::syncrun {
namespace {

using namespace std::chrono_literals;
using Kind = SyncUploadStageKind;
using Chunk = UploadProgressValue<ChunkProgress>;
using Stage = UploadProgressValue<SyncUploadStage>;
using Telemetry = UploadProgressValue<SyncUploadTelemetrySnapshot>;

ChunkProgress count(std::int64_t uploaded, std::int64_t total) {
  return ChunkProgress{uploaded, total, ChunkProgress::Phase::downloading, std::nullopt, std::nullopt};
}
SyncUploadStage uploading(std::int64_t sequence, std::int64_t total) {
  return SyncUploadStage{Kind::uploading, sequence, total, std::nullopt};
}

struct Delivered {
  runtime::Duration at;  // since the test began
  UploadProgressPublication publication;
};

class UploadProgressPublisherTest : public ::testing::Test {
 protected:
  UploadProgressPublisherTest()
      : clock_(std::make_shared<runtime::VirtualClock>()),
        main_(std::make_shared<runtime::ManualQueue>(clock_, "main")),
        controller_(std::make_shared<runtime::ManualQueue>(clock_, "sync-run")),
        scoped_(main_),
        start_(clock_->now()),
        publisher_(UploadProgressPublisher::create(controller_, 0.25, [this](const UploadProgressPublication& p) {
          EXPECT_TRUE(main_->isCurrent());
          delivered_.push_back({clock_->now() - start_, p});
        })) {}

  // Moves virtual time; due flushes run on the controller's queue and deliveries on the main queue.
  void advance(runtime::Duration by) { clock_->advance(by); }
  // Runs what the last calls queued, without moving time.
  std::vector<Delivered> take() {
    clock_->advance(0ns);
    return std::exchange(delivered_, {});
  }
  runtime::Duration elapsed() const { return clock_->now() - start_; }

  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> main_;
  std::shared_ptr<runtime::ManualQueue> controller_;
  runtime::ScopedMainQueue scoped_;
  runtime::Instant start_;
  std::vector<Delivered> delivered_;
  std::shared_ptr<UploadProgressPublisher> publisher_;
};

TEST_F(UploadProgressPublisherTest, ChunkCountsAreThrottledToOnePublicationPerInterval) {
  publisher_->recordChunkProgress(1, 10);  // the first report: at once
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at, 0ns);
  EXPECT_EQ(out[0].publication, (UploadProgressPublication{Chunk::set(count(1, 10)), {}, {}}));

  advance(100ms);
  publisher_->recordChunkProgress(2, 10);  // waits for the rest of the interval
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(publisher_->hasScheduledFlush());
  EXPECT_EQ(clock_->pendingTimerCount(), 1u);
  advance(100ms);
  publisher_->recordChunkProgress(3, 10);  // joins the waiting flush: no second delayed item
  EXPECT_EQ(clock_->pendingTimerCount(), 1u);
  EXPECT_TRUE(take().empty());
  advance(49ms);
  EXPECT_TRUE(take().empty());
  advance(1ms);
  out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at, 250ms);  // 0.15 s after the second count
  EXPECT_EQ(out[0].publication.chunkProgress, Chunk::set(count(3, 10)));  // the latest
  EXPECT_FALSE(publisher_->hasScheduledFlush());

  // After cancelPendingPublication() the next report goes out at once, and what waited never does.
  advance(100ms);
  publisher_->recordChunkProgress(4, 10);
  publisher_->cancelPendingPublication();
  EXPECT_EQ(clock_->pendingTimerCount(), 0u);
  publisher_->recordChunkProgress(5, 10);
  out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].publication.chunkProgress, Chunk::set(count(5, 10)));
  advance(1s);
  EXPECT_TRUE(take().empty());
}

TEST_F(UploadProgressPublisherTest, WhatMustBeSeenGoesOutAtOnce) {
  struct Case {
    const char* what;
    std::function<void(UploadProgressPublisher&)> report;
    bool atOnce;
  } cases[] = {
      {"a complete count", [](auto& p) { p.recordChunkProgress(5, 5); }, true},
      {"more than complete", [](auto& p) { p.recordChunkProgress(6, 5); }, true},
      {"an incomplete count", [](auto& p) { p.recordChunkProgress(4, 5); }, false},
      {"a total of 0", [](auto& p) { p.recordChunkProgress(0, 0); }, false},
      {"the last part's stage", [](auto& p) { p.publishStage(uploading(9, 10)); }, true},
      {"an earlier part's stage", [](auto& p) { p.publishStage(uploading(8, 10)); }, false},
      {"a stage of no parts", [](auto& p) { p.publishStage(uploading(0, 0)); }, false},
      {"a byte report", [](auto& p) { p.recordByteProgress(0, 10, 10); }, false},
      {"presigning", [](auto& p) { p.publishStage({Kind::presigning, 0, 1, "x"}); }, true},
      {"committing", [](auto& p) { p.publishStage({Kind::committing, 0, 1, std::nullopt}); }, true},
  };
  for (const Case& c : cases) {
    publisher_->cancelPendingPublication();
    publisher_->recordChunkProgress(1, 100);  // starts an interval
    take();
    advance(10ms);
    c.report(*publisher_);
    const auto out = take();
    EXPECT_EQ(out.size(), c.atOnce ? 1u : 0u) << c.what;
    if (!c.atOnce) {
      advance(240ms);
      const auto later = take();
      ASSERT_EQ(later.size(), 1u) << c.what;
      EXPECT_EQ(later[0].at, elapsed()) << c.what;
    }
    advance(1s);
    take();
  }
}

TEST_F(UploadProgressPublisherTest, ByteReportsAddUpWithinOneFlush) {
  struct Case {
    std::int64_t totalBytes;
    std::int64_t uploadedAfter;
  } cases[] = {{1000, 600}, {500, 500}};  // never above the total
  for (const Case& c : cases) {
    publisher_->beginUpload(0, 3, c.totalBytes, 0);
    publisher_->recordChunkProgress(0, 3);  // starts an interval
    take();
    for (const std::int64_t bytes : {100, 200, 300}) {
      advance(50ms);
      publisher_->recordByteProgress(0, bytes, bytes);
    }
    EXPECT_TRUE(take().empty());
    advance(100ms);
    const auto out = take();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].publication.uploadTelemetry.isSet());
    EXPECT_EQ(out[0].publication.uploadTelemetry.value().uploadedBytes, c.uploadedAfter);
    EXPECT_EQ(out[0].publication.uploadTelemetry.value().totalBytes, c.totalBytes);
    EXPECT_EQ(publisher_->uploadUploadedBytes(), c.uploadedAfter);
    EXPECT_TRUE(out[0].publication.chunkProgress.isUnchanged());
    EXPECT_TRUE(out[0].publication.uploadStage.isUnchanged());
    advance(1s);
  }
}

TEST_F(UploadProgressPublisherTest, BuildProgress) {
  struct Case {
    engine::SyncBootstrapBuildProgress progress;
    std::optional<ChunkProgress> count;
    SyncUploadStage stage;
  } cases[] = {
      {{"collecting", 0, 0, 0, 0}, std::nullopt, {Kind::presigning, 0, 1, "Reading your messages"}},
      {{"building_parts", 7, 20, 400, 9000}, count(7, 20), {Kind::presigning, 6, 20, "Building encrypted sync"}},
      {{"bundle_ready", 0, 20, 0, 0}, count(0, 20), {Kind::presigning, 0, 20, "Preparing upload"}},
      {{"planning_pages", 20, 20, 0, 0}, count(20, 20), {Kind::presigning, 19, 20, "Planning sync pages"}},
      {{"something_new", UINT64_MAX, UINT64_MAX, 0, 0}, count(INT64_MAX, INT64_MAX),
       {Kind::presigning, INT64_MAX - 1, INT64_MAX, "Building full sync bundle"}},
  };
  for (const Case& c : cases) {
    advance(10ms);  // never throttled, however close together
    publisher_->publishBuildProgress(c.progress);
    const auto out = take();
    std::vector<UploadProgressPublication> expected;
    if (c.count) expected.push_back({Chunk::set(*c.count), {}, {}});
    expected.push_back({{}, Stage::set(c.stage), Telemetry::clear()});  // no upload: figures cleared
    ASSERT_EQ(out.size(), expected.size()) << c.progress.phase;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].publication, expected[i]) << c.progress.phase;
  }

  struct Label {
    const char* phase;
    const char* label;
  } labels[] = {{"collecting", "Reading your messages"},  {"collected", "Preparing encrypted sync"},
                {"sanitizing", "Preparing encrypted sync"}, {"planning_pages", "Planning sync pages"},
                {"serializing_pages", "Building sync pages"}, {"encrypting_pages", "Encrypting sync pages"},
                {"building_parts", "Building encrypted sync"}, {"bundle_ready", "Preparing upload"},
                {"Bundle_Ready", "Building full sync bundle"}, {"", "Building full sync bundle"}};
  for (const Label& l : labels) EXPECT_EQ(UploadProgressPublisher::stageLabel(l.phase), l.label) << l.phase;
}

TEST_F(UploadProgressPublisherTest, FiguresAndPartTiming) {
  // Sent bytes below zero are published as 0; the upload's start is the clock's date.
  publisher_->beginUpload(1, 4, 4000, -50);
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  const runtime::Date startedAt = clock_->date();
  EXPECT_EQ(out[0].publication, (UploadProgressPublication{Chunk::set(count(1, 4)), {},
                                                           Telemetry::set({4000, 0, startedAt, std::nullopt, 0})}));

  // A part timed from its stage to its byte report.
  publisher_->publishStage(uploading(1, 4));
  take();
  advance(1500ms);
  publisher_->recordByteProgress(1, 1000, 1000);
  out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].publication.uploadTelemetry, Telemetry::set({4000, 950, startedAt, 1.5, 1000}));

  // A byte report for another part ends the timing without a duration.
  advance(1s);
  publisher_->publishStage(uploading(2, 4));
  take();
  advance(1s);
  publisher_->recordByteProgress(3, 1000, 1000);
  out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].publication.uploadTelemetry, Telemetry::set({4000, 1950, startedAt, 1.5, 1000}));
  advance(1s);
  publisher_->recordByteProgress(2, 1000, 1000);  // the timing of part 2 has ended
  out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].publication.uploadTelemetry, Telemetry::set({4000, 2950, startedAt, 1.5, 1000}));

  // A stage and its byte report in one flush: the timing starts and ends at the same instant, which
  // is no duration, so the last one stays.
  advance(1s);
  publisher_->recordChunkProgress(3, 4);
  advance(100ms);
  publisher_->publishStage(uploading(3, 5));
  advance(100ms);
  publisher_->recordByteProgress(3, 500, 500);
  advance(50ms);
  out = take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].at, out[0].at + 250ms);
  EXPECT_EQ(out[1].publication, (UploadProgressPublication{{}, Stage::set(uploading(3, 5)),
                                                           Telemetry::set({4000, 3450, startedAt, 1.5, 1000})}));

  // The completion steps: the stage and the figures go, and the next upload times afresh.
  publisher_->clearStage();
  publisher_->resetTelemetry();
  out = take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].publication,
            (UploadProgressPublication{{}, Stage::clear(), Telemetry::set({4000, 3450, startedAt, 1.5, 1000})}));
  EXPECT_EQ(out[1].publication, (UploadProgressPublication{{}, {}, Telemetry::clear()}));
  EXPECT_EQ(publisher_->uploadTotalBytes(), 0);
  advance(1s);
  publisher_->beginUpload(0, 2, 200, 0);
  out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].publication.uploadTelemetry, Telemetry::set({200, 0, clock_->date(), std::nullopt, 0}));
}

TEST_F(UploadProgressPublisherTest, EmptyFlushesAndStagesLeaveTheIntervalAlone) {
  publisher_->recordChunkProgress(1, 10);
  take();
  advance(300ms);
  // Nothing is pending: the flush before the stage publishes nothing, and neither it nor the stage's
  // own publication starts an interval.
  publisher_->publishStage({Kind::committing, 0, 1, std::nullopt});
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].publication, (UploadProgressPublication{{}, Stage::set({Kind::committing, 0, 1, std::nullopt}),
                                                           Telemetry::clear()}));
  advance(10ms);
  publisher_->recordChunkProgress(2, 10);  // 0.31 s after the last throttled publication: at once
  EXPECT_EQ(take().size(), 1u);

  // A presigning stage publishes what was pending first, in a publication of its own.
  advance(100ms);
  publisher_->recordChunkProgress(3, 10);
  publisher_->publishStage({Kind::presigning, 0, 1, "Preparing"});
  out = take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].publication, (UploadProgressPublication{Chunk::set(count(3, 10)), {}, {}}));
  EXPECT_TRUE(out[1].publication.uploadStage.isSet());
  EXPECT_EQ(clock_->pendingTimerCount(), 0u);

  // An empty publication is never posted.
  publisher_->deliverPublication({});
  EXPECT_EQ(main_->readyCount(), 0u);
}

TEST_F(UploadProgressPublisherTest, AReleasedPublisherLeavesNoFlushBehind) {
  publisher_->recordChunkProgress(1, 10);
  advance(100ms);
  publisher_->recordChunkProgress(2, 10);
  take();
  std::weak_ptr<UploadProgressPublisher> weak = publisher_;
  publisher_.reset();
  EXPECT_TRUE(weak.expired());  // the delayed flush holds it weakly
  advance(1s);
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace pandrel::syncrun

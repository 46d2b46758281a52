// The sync progress store in virtual time: a ManualQueue as the main queue and another as the sync
// run controller's queue, both on one VirtualClock.
#include "sync/sync_progress_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"

namespace pandrel::syncrun {
namespace {

using namespace std::chrono_literals;
using Status = SyncHistoryEntry::Status;

// Every property of the store at one moment.
struct State {
  // stateOf() and the `full` value further down fill these fields by position, so a new field
  // needs the same place in all three.
  std::optional<runtime::Date> lastSyncedAt;
  bool isSyncing = false;
  std::optional<std::string> lastError;
  std::optional<ChunkProgress> chunkProgress;
  std::optional<SyncUploadStage> uploadStage;
  std::optional<SyncUploadTelemetrySnapshot> uploadTelemetry;
  // Only the number of rows is compared here; what a row contains is checked in HistoryRows.
  std::size_t historyRows = 0;
  bool requiresReauthentication = false;
  bool isBusyForUpdateRestart = false;
  std::optional<std::string> lastBootstrapSnapshotId;
  friend bool operator==(const State&, const State&) = default;
};

// Reads the properties directly, so it shows only changes whose blocks have run; call run() first
// to see the effect of a writer.
State stateOf(const SyncProgressStore& s) {
  return {s.lastSyncedAt().get(),       s.isSyncing().get(),       s.lastError().get(),
          s.chunkProgress().get(),      s.uploadStage().get(),     s.uploadTelemetry().get(),
          s.syncHistory().get().size(), s.requiresReauthentication().get(), s.isBusyForUpdateRestart().get(),
          s.lastBootstrapSnapshotId().get()};
}

// The phase and the two absent values match what the publisher delivers after beginUpload(), so
// the same helper serves hand-made publications and real ones.
ChunkProgress downloadingCount(std::int64_t uploaded, std::int64_t total) {
  return ChunkProgress{uploaded, total, ChunkProgress::Phase::downloading, std::nullopt, std::nullopt};
}

// The timings all differ, so two swapped fields would show up in a history row; the total of 15 is
// the sum of the five parts.
engine::UploadSummary summary(std::uint64_t conversations, std::uint64_t messages) {
  engine::UploadSummary s;
  s.success = true;
  s.statusCode = 200;
  s.conversationsSent = conversations;
  s.messagesSent = messages;
  s.callsSent = 7;
  s.payloadBytes = 123456;
  s.addressbookMs = 1;
  s.conversationsMs = 2;
  s.messagesMs = 3;
  s.serializationMs = 4;
  s.uploadMs = 5;
  s.totalMs = 15;
  return s;
}

// Sets up one store whose time moves only when a test advances the clock. Nothing a writer queues
// is applied until then, which lets a test look at the state both before and after.
class SyncProgressStoreTest : public ::testing::Test {
 protected:
  SyncProgressStoreTest()
      : clock_(std::make_shared<runtime::VirtualClock>()),
        main_(std::make_shared<runtime::ManualQueue>(clock_, "main")),
        controller_(std::make_shared<runtime::ManualQueue>(clock_, "sync-run")),
        scoped_(main_),
        store_(SyncProgressStore::create(controller_)) {}

  // Advancing by zero runs the blocks that are ready now without moving the time, so timestamps
  // taken before and after are equal.
  void run() { clock_->advance(0ns); }

  // The order of these members matters. The queues need the clock, and the main queue has to be
  // installed before the store is used; on the way out the store goes first, while that queue is
  // still in place.
  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> main_;
  std::shared_ptr<runtime::ManualQueue> controller_;
  runtime::ScopedMainQueue scoped_;
  std::shared_ptr<SyncProgressStore> store_;
};

TEST_F(SyncProgressStoreTest, Outcome) {
  const runtime::Date since = clock_->date();
  struct Case {
    const char* what;
    // Absent means that recordSuccess() is not called at all, so the store has no success time.
    std::optional<runtime::Duration> successAt;  // relative to `since`
    bool syncing;
    std::optional<std::string> error;
    bool withSince;
    SyncProgressOutcome outcome;
  } cases[] = {
      {"nothing yet", std::nullopt, false, std::nullopt, true, SyncProgressOutcome::none()},
      {"success 1.5 s before", -1500ms, false, std::nullopt, true, SyncProgressOutcome::succeeded()},
      {"success 2.0 s before", -2000ms, false, std::nullopt, true, SyncProgressOutcome::succeeded()},
      {"success 2.5 s before", -2500ms, false, std::nullopt, true, SyncProgressOutcome::none()},
      {"success after", 30s, false, std::nullopt, true, SyncProgressOutcome::succeeded()},
      {"success without a given time", 0s, false, std::nullopt, false, SyncProgressOutcome::none()},
      {"running with an error", 0s, true, "Upload failed.", true, SyncProgressOutcome::running()},
      {"error after a success", -1s, false, "Upload failed.", true, SyncProgressOutcome::failed("Upload failed.")},
      {"error without a given time", std::nullopt, false, "Upload failed.", false,
       SyncProgressOutcome::failed("Upload failed.")},
  };
  for (const Case& c : cases) {
    // A new store for each case, so no error or success time carries over from the case before.
    const auto store = SyncProgressStore::create(controller_);
    if (c.successAt) store->recordSuccess(since + *c.successAt);
    if (c.syncing) store->markSyncStarted();
    // The error has to be set last, because recordSuccess() and markSyncStarted() both clear it.
    // Set earlier, it would be gone and the case with a run and an error would not test which of
    // them wins.
    if (c.error) store->setLastError(c.error);
    run();
    EXPECT_EQ(store->outcome(c.withSince ? std::optional(since) : std::nullopt), c.outcome) << c.what;
  }
}

TEST_F(SyncProgressStoreTest, HistoryRows) {
  const SyncHistoryBootstrapDiagnostics diagnostics{100, 3, 90, 5000, 2000, 800, 1200};
  for (int i = 0; i < 16; ++i) {
    // Moves the time between rows so that each gets its own timestamp; the row for i = 0 is
    // stamped 1 s after the start and the last one 16 s after.
    clock_->advance(1s);
    store_->appendHistoryEntry(Status::success, SyncRunTrigger::manual, summary(i, 10 * i), diagnostics,
                               "trace-" + std::to_string(i));
    run();
  }
  const std::vector<SyncHistoryEntry> history = store_->syncHistory().get();
  ASSERT_EQ(history.size(), 15u);  // the 16th row dropped the oldest
  // Rows 0 to 15 were added, newest first, so trace-15 leads and trace-0 is the one that fell off.
  EXPECT_EQ(history.front().traceId, "trace-15");
  EXPECT_EQ(history.back().traceId, "trace-1");
  EXPECT_EQ(history.front().timestamp, clock_->date());

  // Both counts are above the 32-bit maximum of 4294967295. The second exceeds it by just one,
  // where a plain cast would give 0.
  engine::UploadSummary huge = summary(5'000'000'000ULL, 4'294'967'296ULL);
  huge.success = false;
  huge.errorMessage = "Upload failed.";
  store_->appendHistoryEntry(Status::failure, SyncRunTrigger::onboarding, huge, std::nullopt, std::nullopt);
  run();
  const SyncHistoryEntry row = store_->syncHistory().get().front();
  SyncHistoryEntry expected;
  expected.timestamp = clock_->date();
  expected.status = Status::failure;
  expected.trigger = SyncRunTrigger::onboarding;
  expected.conversations = 4294967295u;
  expected.messages = 4294967295u;
  expected.payloadBytes = 123456;
  // The same total of 15 ms appears twice in a row, here and as the last of the timing figures.
  expected.durationMs = 15;
  expected.errorMessage = "Upload failed.";
  expected.timingDiagnostics = SyncHistoryTimingDiagnostics{1, 2, 3, 4, 5, 15};
  EXPECT_EQ(row, expected);
  // The list was already full, so this 17th row pushed out another old one.
  EXPECT_EQ(store_->syncHistory().get().size(), 15u);
}

TEST_F(SyncProgressStoreTest, WritersTouchOnlyTheirFields) {
  const runtime::Date syncedAt = clock_->date() - 1h;
  const SyncUploadStage stage{SyncUploadStageKind::uploading, 2, 5, std::nullopt};
  const SyncUploadTelemetrySnapshot figures{1000, 400, syncedAt, 1.0, 200};
  // Every property away from its initial value.
  auto fill = [&](SyncProgressStore& s) {
    // The order of these calls matters. This one sets the sign-in flag but clears the success time
    // and the history, so it comes before the calls that fill them. markSyncStarted() then clears
    // the error, stage and snapshot id, and recordSuccess() clears the error again, so those
    // values are set afterwards.
    s.requireReauthentication("Please sign in again.");
    s.markSyncStarted();
    s.recordSuccess(syncedAt);
    s.setLastError("Keychain locked. Unlock to resume syncing.");
    s.appendHistoryEntry(Status::success, SyncRunTrigger::manual, summary(1, 2), std::nullopt, std::nullopt);
    s.setBusyForUpdateRestart(true);
    s.setLastBootstrapSnapshotId("snap-1");
    // applyUploadProgress() assigns at once and belongs on the main queue, so it is queued like
    // the writers. Being queued last, it runs after markSyncStarted() has cleared the stage. The
    // reference to the store stays valid because the caller holds the store and calls run() right
    // after.
    runtime::mainQueue().async([&s, stage, figures] {
      s.applyUploadProgress({UploadProgressValue<ChunkProgress>::set(downloadingCount(2, 5)),
                             UploadProgressValue<SyncUploadStage>::set(stage),
                             UploadProgressValue<SyncUploadTelemetrySnapshot>::set(figures)});
    });
  };
  const State full{syncedAt, true, "Keychain locked. Unlock to resume syncing.", downloadingCount(2, 5), stage, figures,
                   1, true, true, "snap-1"};

  struct Case {
    const char* what;
    // `write` calls the store, while `change` makes the same edit by hand on a copy of the full
    // state.
    std::function<void(SyncProgressStore&)> write;
    std::function<void(State&)> change;
  } cases[] = {
      {"markSyncStarted", [](auto& s) { s.markSyncStarted(); },
       [](State& e) {
         // Already true in the full state; the step from false to true is seen in
         // WritersApplyInCallOrderFromAnyThread.
         e.isSyncing = true;
         e.lastError.reset();
         e.uploadStage.reset();
         e.lastBootstrapSnapshotId.reset();
       }},
      {"markSyncFinished", [](auto& s) { s.markSyncFinished(); }, [](State& e) { e.isSyncing = false; }},
      {"setLastError", [](auto& s) { s.setLastError("Other."); }, [](State& e) { e.lastError = "Other."; }},
      {"setLastError none", [](auto& s) { s.setLastError(std::nullopt); }, [](State& e) { e.lastError.reset(); }},
      {"setLastBootstrapSnapshotId", [](auto& s) { s.setLastBootstrapSnapshotId("snap-2"); },
       [](State& e) { e.lastBootstrapSnapshotId = "snap-2"; }},
      {"setBusyForUpdateRestart", [](auto& s) { s.setBusyForUpdateRestart(false); },
       [](State& e) { e.isBusyForUpdateRestart = false; }},
      {"recordSuccess", [&](auto& s) { s.recordSuccess(syncedAt + 1h); },
       [&](State& e) {
         e.lastSyncedAt = syncedAt + 1h;
         // The success also removes the error that fill() left behind.
         e.lastError.reset();
       }},
      {"appendHistoryEntry",
       [](auto& s) { s.appendHistoryEntry(Status::failure, SyncRunTrigger::manual, summary(0, 0), std::nullopt, "t"); },
       [](State& e) { e.historyRows = 2; }},
      {"clearErrorState", [](auto& s) { s.clearErrorState(); },
       [](State& e) {
         e.lastError.reset();
         e.requiresReauthentication = false;
       }},
      {"resetForSignOut", [](auto& s) { s.resetForSignOut(); },
       [](State& e) {
         // The upload stage, the busy flag and the snapshot id are not listed, so the comparison
         // requires them to survive a sign-out.
         e.isSyncing = false;
         e.chunkProgress.reset();
         e.uploadTelemetry.reset();
         e.lastError.reset();
         e.lastSyncedAt.reset();
         e.historyRows = 0;
         e.requiresReauthentication = false;
       }},
      {"requireReauthentication", [](auto& s) { s.requireReauthentication("Sign in again."); },
       [](State& e) {
         // Unlike resetForSignOut(), this writer leaves the upload telemetry in place, so it is
         // not reset here.
         e.isSyncing = false;
         e.chunkProgress.reset();
         e.lastError = "Sign in again.";
         e.lastSyncedAt.reset();
         e.historyRows = 0;
         e.requiresReauthentication = true;
       }},
  };
  for (const Case& c : cases) {
    const auto store = SyncProgressStore::create(controller_);
    fill(*store);
    run();
    // Proves that fill() moved every field off its initial value. If one were still at its
    // default, a writer that wrongly reset it would go unnoticed.
    ASSERT_EQ(stateOf(*store), full) << c.what;
    c.write(*store);
    // The writer has only queued its block so far, so the state must still be the old one.
    EXPECT_EQ(stateOf(*store), full) << c.what << ": applied before the main queue ran";
    run();
    // Starting from the full state means that any field a writer touches beyond those in `change`
    // makes the comparison fail.
    State expected = full;
    c.change(expected);
    EXPECT_EQ(stateOf(*store), expected) << c.what;
  }
}

TEST_F(SyncProgressStoreTest, WritesApplyInCallOrderFromAnyThread) {
  std::vector<std::string> changes;
  // A property stream opens with its current value; dropping it leaves only the assignments made
  // by the thread.
  const auto errors = store_->lastError().publisher().dropFirst().sink(
      [&](const std::optional<std::string>& e) { changes.push_back("lastError=" + e.value_or("none")); });
  const auto syncing = store_->isSyncing().publisher().dropFirst().sink(
      [&](bool v) { changes.push_back(std::string("isSyncing=") + (v ? "true" : "false")); });
  // The thread is joined before the main queue runs, so the four blocks are all waiting in call
  // order and the vector is only touched by the test's own thread.
  std::thread([store = store_] {
    store->markSyncStarted();
    store->setLastError("Upload failed.");
    store->markSyncFinished();
    store->markSyncFinished();  // the same value again is a change too
  }).join();
  EXPECT_TRUE(changes.empty());
  run();
  // Four calls give five entries: markSyncStarted() accounts for the first two, and its other two
  // assignments go to properties that are not observed here.
  EXPECT_EQ(changes, (std::vector<std::string>{"isSyncing=true", "lastError=none", "lastError=Upload failed.",
                                               "isSyncing=false", "isSyncing=false"}));
  // The run has ended and no success was recorded, so the error decides the outcome.
  EXPECT_EQ(store_->outcome(clock_->date()), SyncProgressOutcome::failed("Upload failed."));
}

TEST_F(SyncProgressStoreTest, WillChangeFiresBeforeEachAssignment) {
  std::vector<bool> syncingWhenNotified;
  // Each notification samples isSyncing at that moment, which shows whether it came before or
  // after the assignment.
  const auto subscription = store_->objectWillChange().sink(
      [&](runtime::Unit) { syncingWhenNotified.push_back(store_->isSyncing().get()); });
  store_->markSyncStarted();  // four assignments, the first of them isSyncing
  run();
  // The first notification still sees false because isSyncing is not yet assigned; the other three
  // belong to the later assignments and see true.
  EXPECT_EQ(syncingWhenNotified, (std::vector<bool>{false, true, true, true}));
}

TEST_F(SyncProgressStoreTest, PublicationsReachTheStoreOnlyWhileItLives) {
  UploadProgressPublisher& publisher = store_->uploadProgressPublisher();
  // Compares addresses: a second call must hand back the publisher made by the first.
  EXPECT_EQ(&publisher, &store_->uploadProgressPublisher());  // one publisher per store
  publisher.beginUpload(0, 4, 1000, 0);
  run();
  EXPECT_EQ(store_->chunkProgress().get(), downloadingCount(0, 4));
  ASSERT_TRUE(store_->uploadTelemetry().get());
  EXPECT_EQ(store_->uploadTelemetry().get()->totalBytes, 1000);

  // A publication in flight when the store goes is dropped.
  std::vector<std::optional<ChunkProgress>> seen;
  const auto subscription = store_->chunkProgress().publisher().dropFirst().sink(
      [&](const std::optional<ChunkProgress>& v) { seen.push_back(v); });
  publisher.recordChunkProgress(4, 4);
  // The clock has not moved since the first publication, yet the final chunk is expected on the
  // main queue at once, without waiting out the 0.25 s interval. The block stays there unapplied,
  // which is the state this part needs.
  EXPECT_EQ(main_->readyCount(), 1u);
  const std::weak_ptr<SyncProgressStore> weak = store_;
  // Drops the test's only strong pointer. The store owned the publisher, so the `publisher`
  // reference must not be used from here on.
  store_.reset();
  EXPECT_TRUE(weak.expired());  // the publisher does not keep it
  // The waiting block now runs and finds no store, so the observer hears nothing.
  run();
  EXPECT_TRUE(seen.empty());
}

TEST_F(SyncProgressStoreTest, ActivitySignalIsThrottled) {
  std::vector<runtime::Duration> signals;
  // Signal times are kept relative to this instant, which makes the first one exactly zero.
  const runtime::Instant start = clock_->now();
  const auto subscription =
      store_->uploadActivityPublisher().sink([&](runtime::Unit) { signals.push_back(clock_->now() - start); });
  run();
  ASSERT_FALSE(signals.empty());  // a new subscriber gets a first signal
  EXPECT_EQ(signals.front(), 0ns);
  // Lets the throttle window opened by the first signal pass, so the burst starts with a free
  // throttle and its first change goes out at once.
  clock_->advance(1s);
  signals.clear();

  // A burst: a change every 10 ms for 0.6 s, from the writers and from the publisher.
  const runtime::Duration burstStart = clock_->now() - start;
  for (int i = 0; i < 60; ++i) {
    // Alternates between a writer and the publisher, so the signal is fed both by lastError and by
    // the upload stage.
    if (i % 2 == 0) {
      store_->setLastError("error " + std::to_string(i));
    } else {
      store_->uploadProgressPublisher().publishStage({SyncUploadStageKind::presigning, i, 60, std::nullopt});
    }
    // Delivers the change at the current instant, before the clock moves on to the next one.
    run();
    clock_->advance(10ms);
  }
  // Gives the throttle time to send the last held signal after the changes have stopped.
  clock_->advance(1s);
  ASSERT_GE(signals.size(), 5u);
  // Signals 120 ms apart fall at 0, 120, 240, 360 and 480 ms, and the one that closes the burst
  // can make a sixth.
  EXPECT_LE(signals.size(), 6u);  // 0.6 s at one signal per 120 ms
  EXPECT_EQ(signals.front(), burstStart);
  for (std::size_t i = 1; i < signals.size(); ++i) EXPECT_GE(signals[i] - signals[i - 1], 120ms) << i;
  // The last change is made at i = 59, which is 590 ms into the burst, so a signal at or after
  // that time covers it.
  EXPECT_GE(signals.back(), burstStart + 590ms);  // the end of the burst is not lost

  // A second subscriber gets its own first signal.
  int second = 0;
  // Each call builds a new stream with its own throttle, so this subscriber does not depend on
  // what the first has received. The opening values of the six properties reach it as a single
  // signal.
  const auto another = store_->uploadActivityPublisher().sink([&](runtime::Unit) { ++second; });
  run();
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace pandrel::syncrun

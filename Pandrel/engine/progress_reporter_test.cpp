/*
 * Tests the handle map on its own with plain integers, then the callback table in the way the
 * engine uses it. The table is taken from the fake engine, which recorded it at registration, and
 * the fake also makes the buffers and counts how often each is freed. The fixture puts one
 * recording reporter into the process-wide map and checks after each test that the map is back to
 * its earlier size. Two tests run in a child process: one ends the process, the other needs a map
 * that hasn't issued a handle yet.
 */
#include "engine/progress_reporter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/call_status.h"
#include "engine/contract.h"
#include "engine/record_codec.h"
#include "engine/testing/fake_engine.h"

namespace pandrel::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::fakeEngine;

// Keeps what it is told and answers as the test has set it. With a failure text set it throws
// before storing, so a failed report leaves no trace in the list.
class RecordingReporter : public SyncBootstrapBuildProgressReporter {
 public:
  void on_progress(const SyncBootstrapBuildProgress& progress) override {
    if (failure) throw std::runtime_error(*failure);
    reports.push_back(progress);
  }
  bool should_cancel() override { return cancel; }

  std::vector<SyncBootstrapBuildProgress> reports;
  bool cancel = false;
  std::optional<std::string> failure;
};

// Takes the bytes as they are, because callback failures carry bare text in the error buffer.
std::string takeMessage(EngineCallStatus& status) {
  auto bytes = bufferBytes(status.errorBuffer);
  return std::string(bytes.begin(), bytes.end());
}

// Inserts and clones draw on one counter: two inserts give 1 and 3, the clone gives 5, and the
// next handle would be 7.
TEST(CallbackHandleMap, HandsOutOddHandlesAndReportsStaleOnes) {
  CallbackHandleMap<int> map;
  auto first = std::make_shared<int>(1);
  EXPECT_EQ(map.insert(first), 1u);
  EXPECT_EQ(map.insert(std::make_shared<int>(2)), 3u);
  EXPECT_EQ(map.clone(1), 5u);
  EXPECT_EQ(map.get(5), first);
  EXPECT_EQ(map.count(), 3u);

  EXPECT_EQ(map.remove(1), first);
  EXPECT_EQ(map.get(5), first);  // the clone still holds it
  // Three ways to be missing: 1 was removed, 2 is even and never issued, 7 is the next number but
  // not handed out yet.
  for (std::uint64_t stale : {1u, 2u, 7u}) {
    // Caught by hand because the kind and the text are checked too; EXPECT_THROW below looks only
    // at the type.
    try {
      map.get(stale);
      ADD_FAILURE() << stale;
    } catch (const BridgeInternalError& error) {
      EXPECT_EQ(error.kind(), BridgeInternalError::Case::unexpectedStaleHandle);
      EXPECT_EQ(error.description(), "The object in the handle map has been dropped already");
    }
    EXPECT_THROW(map.remove(stale), BridgeInternalError);
    EXPECT_THROW(map.clone(stale), BridgeInternalError);
  }
  // The removed 1 doesn't come back, and the failed clones above used up no number, since clone
  // looks up its source before it advances the counter.
  EXPECT_EQ(map.insert(std::make_shared<int>(3)), 7u);  // never reused
}

class ProgressCallbackTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureEngineInitialized();
    // Taking the registered table, not asking for it directly, also proves that initialization
    // handed one to the engine.
    table_ = fakeEngine().registeredTable;
    ASSERT_NE(table_, nullptr);
    reporter_ = std::make_shared<RecordingReporter>();
    handle_ = lowerProgressReporter(reporter_);
    // Counted after the insert, hence the minus one: this is the size without the fixture's
    // reporter.
    mapSizeBefore_ = progressReporterHandleMap().count() - 1;
  }
  void TearDown() override {
    // A test may have freed the handle itself. The size shows that, and a second free would only
    // print a missing-handle line.
    if (progressReporterHandleMap().count() > mapSizeBefore_) table_->free(handle_);
    // Fails a test that leaves an extra handle of its own in the map.
    EXPECT_EQ(progressReporterHandleMap().count(), mapSizeBefore_);
    fakeEngine().reset();
  }

  // Made by the fake engine so that timesFreed can follow the buffer afterwards.
  EngineBuffer progressBuffer(const Bytes& bytes) { return fakeEngine().makeBuffer(bytes); }

  const SyncBootstrapBuildProgressReporterVTable* table_ = nullptr;
  std::shared_ptr<RecordingReporter> reporter_;
  std::uint64_t handle_ = 0;
  std::size_t mapSizeBefore_ = 0;
};

TEST_F(ProgressCallbackTable, HandlesAreOddAndStepByTwo) {
  EXPECT_EQ(handle_ % 2, 1u);
  std::uint64_t next = lowerProgressReporter(std::make_shared<RecordingReporter>());
  EXPECT_EQ(next, handle_ + 2);
  // The teardown frees only the fixture's handle, so this one has to go here.
  table_->free(next);
}

TEST_F(ProgressCallbackTable, OnProgressDeliversTheRecordAndReleasesItsBuffer) {
  SyncBootstrapBuildProgress report{"sanitizing", 0, 0, 0, 0};
  EngineBuffer buffer = progressBuffer(encodeValue(report));
  EngineCallStatus status = makeCallStatus();
  // Passed as the callback's third argument, which it must leave alone; the 7 has to survive the
  // call.
  int slot = 7;
  table_->on_progress(handle_, buffer, &slot, &status);
  EXPECT_EQ(status.code, ENGINE_CALL_SUCCESS);
  EXPECT_EQ(slot, 7);
  EXPECT_EQ(reporter_->reports, std::vector<SyncBootstrapBuildProgress>{report});
  // Zero would mean a leak and two a double free, so the count must be exactly one.
  EXPECT_EQ(fakeEngine().timesFreed(buffer), 1);
}

// Covers a failure at each stage: the handle lookup, the decoding of the record and the reporter
// itself. Each must give the panic code with its own text and still release the buffer once.
TEST_F(ProgressCallbackTable, OnProgressFailuresBecomeStatusTwo) {
  Bytes encoded = encodeValue(SyncBootstrapBuildProgress{"collecting", 0, 0, 0, 0});
  struct Case {
    const char* what;
    Bytes bytes;
    bool staleHandle;
    std::optional<std::string> reporterFailure;
    std::string message;
  } cases[] = {
      {"cut short by a byte", Bytes(encoded.begin(), encoded.end() - 1), false, std::nullopt,
       "Reading the requested value would read past the end of the buffer"},
      {"trailing byte", [&] { Bytes b = encoded; b.push_back(0); return b; }(), false, std::nullopt,
       "The buffer still has data after lifting its containing value"},
      {"stale handle", encoded, true, std::nullopt, "The object in the handle map has been dropped already"},
      {"reporter throws", encoded, false, "progress display is gone", "progress display is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reporter_->failure = c.reporterFailure;
    EngineBuffer buffer = progressBuffer(c.bytes);
    EngineCallStatus status = makeCallStatus();
    // Adding 1000 keeps the handle odd, so it is stale because it was never issued and not because
    // of its parity.
    table_->on_progress(c.staleHandle ? handle_ + 1000 : handle_, buffer, nullptr, &status);
    EXPECT_EQ(status.code, ENGINE_CALL_PANIC);
    EXPECT_EQ(takeMessage(status), c.message);
    EXPECT_EQ(fakeEngine().timesFreed(buffer), 1);
  }
  // Neither a malformed record nor a stale handle reaches the reporter, and the throwing case
  // throws before it stores.
  EXPECT_TRUE(reporter_->reports.empty());
}

TEST_F(ProgressCallbackTable, ShouldCancelWritesTheAnswerByte) {
  for (bool cancel : {true, false}) {
    reporter_->cancel = cancel;
    // 9 is neither possible answer, so a callback that wrote nothing would be noticed.
    std::int8_t answer = 9;
    EngineCallStatus status = makeCallStatus();
    table_->should_cancel(handle_, &answer, &status);
    EXPECT_EQ(status.code, ENGINE_CALL_SUCCESS);
    EXPECT_EQ(answer, cancel ? 1 : 0);
  }
  std::int8_t answer = 0;
  EngineCallStatus status = makeCallStatus();
  // With a stale handle there is nobody to ask, so the call must fail and not answer "don't
  // cancel".
  table_->should_cancel(handle_ + 1000, &answer, &status);
  EXPECT_EQ(status.code, ENGINE_CALL_PANIC);
  EXPECT_EQ(takeMessage(status), "The object in the handle map has been dropped already");
}

TEST_F(ProgressCallbackTable, FreeRemovesTheReporterAndReportsUnknownHandles) {
  std::size_t before = progressReporterHandleMap().count();
  ::testing::internal::CaptureStdout();
  // Issued handles are odd, so 2 can't belong to a reporter stored by another test.
  table_->free(2);  // never issued
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "SyncBootstrapBuildProgressReporter: handle 2 missing in free\n");
  EXPECT_EQ(progressReporterHandleMap().count(), before);

  // A weak pointer watches the reporter without keeping it alive. Once the fixture's own reference
  // is dropped, the map's is the last, and free must destroy the object.
  std::weak_ptr<RecordingReporter> watch = reporter_;
  reporter_.reset();
  table_->free(handle_);
  EXPECT_TRUE(watch.expired());  // the map held the last reference
  EXPECT_EQ(progressReporterHandleMap().count(), before - 1);
}

TEST_F(ProgressCallbackTable, CloneGivesASecondHandleForTheSameReporter) {
  std::uint64_t second = table_->clone(handle_);
  EXPECT_EQ(second % 2, 1u);
  EXPECT_NE(second, handle_);
  // Both handles lead to the same object, so a clone shares the reporter and doesn't copy it.
  EXPECT_EQ(progressReporterHandleMap().get(second), progressReporterHandleMap().get(handle_));
  // Frees the clone only; the original handle stays valid for the teardown.
  table_->free(second);
}

TEST(ProgressCallbackTableDeathTest, CloneOfAnUnknownHandleStops) {
  // This style starts the test binary anew for the child instead of continuing from a fork, which
  // suits a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(progressReporterCallbackTable().clone(4), "handle 4 missing in clone");
}

}  // namespace
}  // namespace pandrel::engine

namespace pandrel::engine {
namespace {

// Run in a fresh process, so that these are the first reporters the process hands out.
TEST(ProgressReporterHandlesDeathTest, FirstReportersOfAProcessGetOneThenThree) {
  // Starting the binary anew matters here: a forked child would inherit the counter as earlier
  // tests left it, while a new process begins at 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto firstTwo = [] {
    std::uint64_t first = lowerProgressReporter(std::make_shared<RecordingReporter>());
    std::uint64_t second = lowerProgressReporter(std::make_shared<RecordingReporter>());
    // The child can't report through test assertions, so its exit code carries the result: 0 only
    // for the handles 1 and 3.
    std::exit(first == 1 && second == 3 ? 0 : 1);
  };
  // The empty pattern puts no condition on the error output; the exit code decides.
  EXPECT_EXIT(firstTwo(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pandrel::engine

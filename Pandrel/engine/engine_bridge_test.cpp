// The application half against the real engine library: the contract, buffers, argument failures
// reported by the engine, and bundle builds with their progress callbacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "engine/bridge_error.h"
#include "engine/call_status.h"
#include "engine/contract.h"
#include "engine/progress_reporter.h"
#include "engine/record_codec.h"

namespace pandrel::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// A reporter the tests steer through its fields: `cancel` is the answer to each poll, and
// `failure`, when set, is the text of the exception thrown from a report.
class Reporter : public SyncBootstrapBuildProgressReporter {
 public:
  void on_progress(const SyncBootstrapBuildProgress& progress) override {
    // Stored before the throw, so a test can still inspect the report whose callback failed.
    reports.push_back(progress);
    if (failure) throw std::runtime_error(*failure);
  }
  bool should_cancel() override {
    ++polls;
    return cancel;
  }
  std::vector<SyncBootstrapBuildProgress> reports;
  int polls = 0;
  bool cancel = false;
  std::optional<std::string> failure;
};

// The message of the BridgeInternalError that `call` raises.
template <typename Call>
std::string bridgeFailure(Call&& call) {
  try {
    call();
  } catch (const BridgeInternalError& error) {
    // Each failure tested through this helper must arrive as status 2. An exception of another
    // type is not caught here and fails the test by itself.
    EXPECT_EQ(error.kind(), BridgeInternalError::Case::enginePanic);
    return error.description();
  }
  ADD_FAILURE() << "no BridgeInternalError";
  return "";
}

TEST(EngineBridge, ContractPassesAndBuffersRoundTrip) {
  ensureEngineInitialized();
  Bytes bytes = {0, 1, 2, 0xFF};
  EngineBuffer buffer = engineBufferFrom(bytes);
  EXPECT_EQ(buffer.length, 4u);
  EXPECT_EQ(buffer.capacity, 4u);
  EXPECT_EQ(Bytes(buffer.data, buffer.data + 4), bytes);
  deallocate(buffer);

  // An empty buffer goes through the same round trip and is handed back like a filled one.
  EngineBuffer empty = engineBufferFrom(Bytes{});
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(empty.capacity, 0u);
  deallocate(empty);
}

TEST(EngineBridge, EngineNamesArgumentsItCannotDecode) {
  EXPECT_EQ(bridgeFailure([] {
              // An optional starts with a tag byte that must be 0 or 1, so 2 cannot be decoded.
              // The caller does not deallocate buffers it has passed as arguments, here or in the
              // tests below.
              EngineBuffer region = engineBufferFrom(Bytes{2});
              bridgeCall([&](EngineCallStatus* s) { engine_export_set_default_phone_region(region, s); });
            }),
            "Failed to convert arg 'region':\nunexpected tag byte for Option");
  EXPECT_EQ(bridgeFailure([] {
              EngineBuffer chat = lowerText("/nonexistent/chat.db"), contacts = lowerText("");
              // Four bytes follow the tag, as many as a 32-bit value needs, so the tag is the only
              // thing wrong. The two arguments before it are well formed, and the message must
              // name the third.
              EngineBuffer limit = engineBufferFrom(Bytes{2, 0, 0, 0, 5});
              bridgeCall([&](EngineCallStatus* s) {
                return engine_export_get_lightweight_message_stats(chat, contacts, limit, s);
              });
            }),
            "Failed to convert arg 'top_words_limit':\nunexpected tag byte for Option");
  // A well-formed region passes.
  EngineBuffer region = lower(std::optional<std::string>("gb"));
  // The check is that nothing is thrown: bridgeCall turns a status other than 0 into an exception,
  // which would fail the test.
  bridgeCall([&](EngineCallStatus* s) { engine_export_set_default_phone_region(region, s); });
}

TEST(EngineBridge, CountsOfAnEmptyPathAreAbsent) {
  EngineBuffer path = lowerText("");
  // The call itself succeeds; the missing count arrives as an encoded nullopt, which stays
  // distinct from a count of 0.
  auto count = lift<std::optional<std::uint64_t>>(
      bridgeCall([&](EngineCallStatus* s) { return engine_export_get_total_conversations_for_path(path, s); }));
  EXPECT_EQ(count, std::nullopt);
}

TEST(EngineBridge, StatisticsOfAMissingDatabaseComeBackAsAFailureRecord) {
  EngineBuffer chat = lowerText("/nonexistent/chat.db"), contacts = lowerText("");
  // A limit that is present and 0, not an absent one.
  EngineBuffer limit = lower(std::optional<std::uint32_t>(0));
  auto stats = lift<LightweightMessageStats>(bridgeCall(
      [&](EngineCallStatus* s) { return engine_export_get_lightweight_message_stats(chat, contacts, limit, s); }));
  // The failure travels inside the record with status 0, so bridgeCall does not throw and the
  // caller has to look at `success`.
  EXPECT_FALSE(stats.success);
  EXPECT_EQ(stats.errorMessage, "Messages database not found");
  EXPECT_TRUE(stats.topWords.empty());
  EXPECT_TRUE(stats.messagesPerYear.empty());
  EXPECT_EQ(stats.firstMessageAtMs, std::nullopt);
}

// Gives each test its own directory with a chat.db that exists but is not a database, and checks
// afterwards that no reporter is left in the handle map. Tests go through build(), which makes the
// argument buffers, registers the reporter and lifts the result.
class EngineBridgeBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureEngineInitialized();
    // Process id and test name keep test processes that run side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("engine_bridge_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Created in advance so that the cancellation test can show that the build removes it.
    fs::create_directories(dir_ / "out");
    chat_db_ = (dir_ / "chat.db").string();
    std::ofstream(chat_db_) << "not a database";
    // Compared as a difference, so the tests do not depend on the map being empty at the start.
    mapBefore_ = progressReporterHandleMap().count();
  }
  void TearDown() override {
    EXPECT_EQ(progressReporterHandleMap().count(), mapBefore_);  // every build released its reporter
    fs::remove_all(dir_);
  }

  static Bytes key(std::size_t length) { return Bytes(length, 0x42); }

  // The bundle build as a bridge call, lowering the arguments in order; `rawKey` replaces the encoded
  // key when given.
  PreparedSyncBootstrapBundle build(std::shared_ptr<Reporter> reporter, const Bytes& syncKey,
                                    std::optional<Bytes> rawKey = std::nullopt) {
    EngineBuffer chat = lowerText(chat_db_), contacts = lowerText(""), user = lowerText("user-1"),
                 device = lowerText("device-1");
    // `lower` writes the count in front of the key bytes, while `rawKey` is sent exactly as given,
    // which lets a test make the two disagree.
    EngineBuffer keyBuffer = rawKey ? engineBufferFrom(*rawKey) : lower(syncKey);
    EngineBuffer batch = lowerText("batch-1"), output = lowerText(outputPath());
    // Registered after all the buffers exist: if making one of them threw, no handle would be left
    // behind in the map. The handle is stored before the call, so it is known even when the call
    // fails.
    lastHandle_ = lowerProgressReporter(std::move(reporter));
    return lift<PreparedSyncBootstrapBundle>(bridgeCall([&](EngineCallStatus* s) {
      return engine_export_prepare_sync_bootstrap_bundle_with_progress(chat, contacts, user, device, keyBuffer, batch,
                                                                       1700000000000, output, lastHandle_, s);
    }));
  }

  std::string outputPath() const { return (dir_ / "out").string(); }

  fs::path dir_;
  std::string chat_db_;
  std::size_t mapBefore_ = 0;
  std::uint64_t lastHandle_ = 0;
};

TEST_F(EngineBridgeBundle, CancelAtTheFirstPollReturnsTheCancelledBundle) {
  auto reporter = std::make_shared<Reporter>();
  reporter->cancel = true;
  PreparedSyncBootstrapBundle bundle = build(reporter, key(32));
  EXPECT_EQ(bundle.uploadSummary.errorMessage, "operation cancelled");
  EXPECT_FALSE(bundle.uploadSummary.success);
  EXPECT_EQ(bundle.batchId, "batch-1");
  EXPECT_EQ(bundle.stagingDirectoryPath, outputPath());
  EXPECT_TRUE(bundle.parts.empty());
  EXPECT_TRUE(reporter->reports.empty());
  // One poll and no report: the build asks whether to cancel before it reports progress.
  EXPECT_EQ(reporter->polls, 1);
  // SetUp created this directory, so its absence shows that the cancelled build removed it,
  // although the bundle still names its path.
  EXPECT_FALSE(fs::exists(outputPath()));
}

TEST_F(EngineBridgeBundle, HandlesStepByTwoBetweenBuilds) {
  auto reporter = std::make_shared<Reporter>();
  reporter->cancel = true;
  build(reporter, key(32));
  std::uint64_t first = lastHandle_;
  build(reporter, key(32));
  EXPECT_EQ(first % 2, 1u);
  // Handles are odd and are not reused: the first build's handle has been released by now, yet the
  // second build gets the next odd number, for example 3 after 1.
  EXPECT_EQ(lastHandle_, first + 2);
}

TEST_F(EngineBridgeBundle, FailingProgressCallbackEndsTheBuildWithStatusTwo) {
  auto reporter = std::make_shared<Reporter>();
  reporter->failure = "progress view closed";
  // The exception does not unwind through the engine. It comes back as a status-2 message, with
  // the callback's text after a fixed prefix.
  EXPECT_EQ(bridgeFailure([&] { build(reporter, key(32)); }), "Callback interface failure: progress view closed");
  // No second report follows the failed one; the assertion also guards the index on the next line.
  ASSERT_EQ(reporter->reports.size(), 1u);
  EXPECT_EQ(reporter->reports[0].phase, "collecting");
}

TEST_F(EngineBridgeBundle, BuildThatRunsToItsEndReleasesTheReporter) {
  auto reporter = std::make_shared<Reporter>();
  PreparedSyncBootstrapBundle bundle = build(reporter, key(32));
  ASSERT_FALSE(reporter->reports.empty());
  // The first report comes before anything has been counted, so its four numbers are 0. Success is
  // not asserted, since chat.db holds no database.
  EXPECT_EQ(reporter->reports[0], (SyncBootstrapBuildProgress{"collecting", 0, 0, 0, 0}));
  EXPECT_EQ(bundle.batchId, "batch-1");
  EXPECT_GE(reporter->polls, 1);
}

TEST_F(EngineBridgeBundle, KeyOfTheWrongLengthIsAnOrdinaryFailure) {
  // A 31-byte key with a matching count decodes correctly, so the call succeeds and the wrong
  // length is reported in the upload summary. Compare the next test, where the encoding itself is
  // broken.
  PreparedSyncBootstrapBundle bundle = build(std::make_shared<Reporter>(), key(31));
  EXPECT_EQ(bundle.uploadSummary.errorMessage, "crypto failure: sync key must be 32 bytes");
  EXPECT_EQ(bundle.payloadSha256, "");
  EXPECT_EQ(bundle.previewJson, std::nullopt);
}

TEST_F(EngineBridgeBundle, UndecodableKeyFailsTheCallAndStillReleasesTheReporter) {
  Bytes shortKey = {0, 0, 0, 32};
  // The count promises 32 bytes and 31 follow. Reading the last one finds 0 bytes where 1 is
  // needed, which gives "(0 < 1)".
  shortKey.resize(4 + 31, 0x42);
  EXPECT_EQ(bridgeFailure([&] { build(std::make_shared<Reporter>(), {}, shortKey); }),
            "Failed to convert arg 'sync_key':\nnot enough bytes remaining in buffer (0 < 1)");
  Bytes longKey = {0, 0, 0, 32};
  // Here 33 bytes follow a count of 32, so one is left over once the key has been read. In both
  // cases TearDown checks that the reporter was released although the arguments never decoded.
  longKey.resize(4 + 33, 0x42);
  EXPECT_EQ(bridgeFailure([&] { build(std::make_shared<Reporter>(), {}, longKey); }),
            "Failed to convert arg 'sync_key':\njunk data left in buffer after lifting (count: 1)");
}

}  // namespace
}  // namespace pandrel::engine

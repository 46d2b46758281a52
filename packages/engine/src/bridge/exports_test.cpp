// The engine's C interface driven as the application drives it: buffers, the fault guard, argument
// decoding, the contract constants and the bundle build's callbacks through a recording table.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/buffer.h"
#include "bridge/buffer_test_support.h"
#include "bridge/call.h"
#include "bridge/callback_proxy.h"
#include "bridge/codec.h"
#include "contacts/normalize.h"
#include "pandrel_engine.h"

namespace engine::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A new status is needed after every failure, because `failure_message` consumes the error buffer
// but leaves its old pointer in the struct.
EngineCallStatus fresh_status() { return EngineCallStatus{ENGINE_CALL_SUCCESS, EngineBuffer{0, 0, nullptr}}; }

std::string take_text(EngineBuffer buffer) {
  Bytes bytes = take(buffer);
  return std::string(bytes.begin(), bytes.end());
}

// The message of a status 2, releasing its buffer.
std::string failure_message(EngineCallStatus& status) {
  EXPECT_EQ(status.code, ENGINE_CALL_PANIC);
  return take_text(status.errorBuffer);
}

// Plain strings cross the interface as bare bytes, whereas optionals and byte sequences need the
// tag or count in front, which callers of `encoded_argument` write out themselves. Either way the
// export that receives the buffer takes it over, so a test must not release it again.
EngineBuffer text_argument(std::string_view text) { return buffer_from_text(text); }
EngineBuffer encoded_argument(const Bytes& bytes) { return buffer_from(bytes); }

TEST(BridgeExports, BufferFromBytesCopiesAndFreeAcceptsEmpty) {
  const std::uint8_t raw[] = {1, 2, 3};
  auto status = fresh_status();
  EngineBuffer copy = engine_export_buffer_from_bytes(BorrowedBytes{3, raw}, &status);
  ASSERT_EQ(status.code, ENGINE_CALL_SUCCESS);
  EXPECT_EQ(copy.capacity, 3u);
  EXPECT_EQ(copy.length, 3u);
  // A different address shows that the bytes were copied and not merely wrapped.
  EXPECT_NE(copy.data, raw);
  EXPECT_EQ(Bytes(copy.data, copy.data + 3), (Bytes{1, 2, 3}));
  engine_export_buffer_free(copy, &status);
  EXPECT_EQ(status.code, ENGINE_CALL_SUCCESS);

  // Zero length with a null pointer is a valid input and gives an empty buffer, which can be freed
  // like any other.
  EngineBuffer empty = engine_export_buffer_from_bytes(BorrowedBytes{0, nullptr}, &status);
  EXPECT_EQ(empty.capacity, 0u);
  EXPECT_EQ(empty.length, 0u);
  engine_export_buffer_free(empty, &status);
  EXPECT_EQ(status.code, ENGINE_CALL_SUCCESS);
}

TEST(BridgeExports, MalformedBuffersAreFaultsNotCrashes) {
  auto status = fresh_status();
  engine_export_buffer_from_bytes(BorrowedBytes{-1, nullptr}, &status);
  // `rfind(text, 0)` can match only at position 0, so this tests how the message starts and leaves
  // its remainder open.
  EXPECT_EQ(failure_message(status).rfind("bytes length negative or overflowed", 0), 0u);

  status = fresh_status();
  // A null pointer with a positive length gets the same message as a negative length.
  engine_export_buffer_from_bytes(BorrowedBytes{4, nullptr}, &status);
  EXPECT_EQ(failure_message(status).rfind("bytes length negative or overflowed", 0), 0u);

  status = fresh_status();
  engine_export_buffer_free(EngineBuffer{8, 0, nullptr}, &status);
  EXPECT_EQ(failure_message(status), "null buffer data with a non-zero capacity or length");

  // One malformed argument among good ones: the good ones are still released (ASan checks).
  status = fresh_status();
  // A local variable stands behind the malformed buffer, which claims two bytes in a capacity of
  // one. It must be rejected before anything tries to free it, since it was never allocated.
  std::uint8_t stray = 0;
  engine_export_get_lightweight_message_stats(text_argument("/tmp/a"), EngineBuffer{1, 2, &stray},
                                              encoded_argument({0}), &status);
  EXPECT_EQ(failure_message(status), "buffer length exceeds its capacity");
}

TEST(BridgeExports, FaultGuardTurnsEveryExceptionIntoStatusTwo) {
  auto status = fresh_status();
  // The return type is spelled out because a lambda that only throws would otherwise be deduced as
  // returning void, and there would be no result to check.
  EngineBuffer result = guarded_call(&status, []() -> EngineBuffer { throw std::runtime_error("index out of range"); });
  EXPECT_EQ(result.data, nullptr);
  EXPECT_EQ(failure_message(status), "index out of range");

  status = fresh_status();
  // An `int` is not a `std::exception` and carries no message, so the guard supplies a fixed one.
  // The result falls back to 0.0.
  double size = guarded_call(&status, []() -> double { throw 42; });
  EXPECT_EQ(size, 0.0);
  EXPECT_EQ(failure_message(status), "Unknown panic!");

  status = fresh_status();
  EXPECT_EQ(guarded_call(&status, [] { return 2.5; }), 2.5);
  EXPECT_EQ(status.code, ENGINE_CALL_SUCCESS);
  // Success leaves the error buffer empty, so the caller has nothing to release.
  EXPECT_EQ(status.errorBuffer.data, nullptr);
}

TEST(BridgeExports, UndecodableArgumentsNameTheParameterAndStopTheOperation) {
  auto status = fresh_status();
  // 2 is neither absent (0) nor present (1).
  engine_export_set_default_phone_region(encoded_argument({2}), &status);
  EXPECT_EQ(failure_message(status), "Failed to convert arg 'region':\nunexpected tag byte for Option");

  status = fresh_status();
  EngineBuffer stats = engine_export_get_lightweight_message_stats(
      text_argument("/tmp/a"), text_argument("/tmp/b"), encoded_argument({2, 0, 0, 0, 5}), &status);
  EXPECT_EQ(stats.data, nullptr);
  EXPECT_EQ(failure_message(status), "Failed to convert arg 'top_words_limit':\nunexpected tag byte for Option");

  // Repeats the failure with a hand-written operation: `ran` would become true if control went on
  // past `decode_argument`.
  bool ran = false;
  status = fresh_status();
  guarded_call(&status, [&] {
    auto limit = decode_argument("top_words_limit", [] { return decode_optional_u32(Bytes{2}); });
    ran = true;
    return limit;
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(failure_message(status), "Failed to convert arg 'top_words_limit':\nunexpected tag byte for Option");
}

TEST(BridgeExports, DecodedArgumentsReachTheOperation) {
  // The default region outlives a single test, so it is reset before and after to keep other tests
  // from influencing this one and the reverse.
  contacts::normalize::reset_default_phone_region_for_testing();
  auto status = fresh_status();
  // The length 4 includes both spaces, which are gone in the "GB" read back below.
  engine_export_set_default_phone_region(encoded_argument({1, 0, 0, 0, 4, ' ', 'g', 'b', ' '}), &status);
  EXPECT_EQ(status.code, ENGINE_CALL_SUCCESS);
  // The second call also succeeds but changes nothing: the region set first stays in force until
  // it is reset.
  engine_export_set_default_phone_region(encoded_argument({1, 0, 0, 0, 2, 'U', 'S'}), &status);
  EXPECT_EQ(status.code, ENGINE_CALL_SUCCESS);
  EXPECT_EQ(contacts::normalize::default_phone_region(), "GB");
  contacts::normalize::reset_default_phone_region_for_testing();

  EngineBuffer count = engine_export_get_total_conversations_for_path(text_argument(""), &status);
  ASSERT_EQ(status.code, ENGINE_CALL_SUCCESS);
  EXPECT_EQ(take(count), (Bytes{0}));  // the empty path: absent

  engine_export_init_engine_logging(&status);
  EXPECT_EQ(status.code, ENGINE_CALL_SUCCESS);
}

// Returns the first two digest bytes, the part from which a checksum is formed.
Bytes sha256_prefix(std::string_view text) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), digest);
  return {digest[0], digest[1]};
}

TEST(BridgeExports, ContractConstantsFollowTheSignatures) {
  EXPECT_EQ(engine_export_contract_version(), 30u);
  // Pairs each checksum export with the signature text it must follow. An export without a row
  // here is not checked, so a new one needs its own entry.
  struct Case {
    std::uint16_t (*checksum)();
    const char* signature;
  } cases[] = {
      {engine_export_checksum_get_anonymous_metric_message_count_for_path,
       PANDREL_ENGINE_SIGNATURE_GET_ANONYMOUS_METRIC_MESSAGE_COUNT_FOR_PATH},
      {engine_export_checksum_get_chat_db_size, PANDREL_ENGINE_SIGNATURE_GET_CHAT_DB_SIZE},
      {engine_export_checksum_get_effective_chat_db_path, PANDREL_ENGINE_SIGNATURE_GET_EFFECTIVE_CHAT_DB_PATH},
      {engine_export_checksum_get_lightweight_message_stats, PANDREL_ENGINE_SIGNATURE_GET_LIGHTWEIGHT_MESSAGE_STATS},
      {engine_export_checksum_get_total_conversations_for_path,
       PANDREL_ENGINE_SIGNATURE_GET_TOTAL_CONVERSATIONS_FOR_PATH},
      {engine_export_checksum_get_unique_contact_count_for_path,
       PANDREL_ENGINE_SIGNATURE_GET_UNIQUE_CONTACT_COUNT_FOR_PATH},
      {engine_export_checksum_harvest_onboarding_tunnel_deck, PANDREL_ENGINE_SIGNATURE_HARVEST_ONBOARDING_TUNNEL_DECK},
      {engine_export_checksum_init_engine_logging, PANDREL_ENGINE_SIGNATURE_INIT_ENGINE_LOGGING},
      {engine_export_checksum_prepare_sync_bootstrap_bundle_with_progress,
       PANDREL_ENGINE_SIGNATURE_PREPARE_SYNC_BOOTSTRAP_BUNDLE_WITH_PROGRESS},
      {engine_export_checksum_set_default_phone_region, PANDREL_ENGINE_SIGNATURE_SET_DEFAULT_PHONE_REGION},
      {engine_export_checksum_method_syncbootstrapbuildprogressreporter_on_progress,
       PANDREL_ENGINE_SIGNATURE_METHOD_SYNCBOOTSTRAPBUILDPROGRESSREPORTER_ON_PROGRESS},
      {engine_export_checksum_method_syncbootstrapbuildprogressreporter_should_cancel,
       PANDREL_ENGINE_SIGNATURE_METHOD_SYNCBOOTSTRAPBUILDPROGRESSREPORTER_SHOULD_CANCEL},
  };
  for (const Case& c : cases) {
    std::uint16_t value = c.checksum();
    Bytes prefix = sha256_prefix(c.signature);
    // The first digest byte is the high one: 0x12 and 0x34 would give 0x1234. The shift works on
    // an `int`, so no bits are lost.
    EXPECT_EQ(value, (prefix[0] << 8) | prefix[1]) << c.signature;
  }
}

// ---- The bundle build's callbacks, through a recording table ----

struct Recorder {
  // Handles in the order in which they were released; comparing the whole list catches a missing
  // release as well as a double one.
  std::vector<std::uint64_t> freed;
  // Kept in encoded form, so tests compare exactly what crossed the interface.
  std::vector<Bytes> progress;
  int polls = 0;
  // Written out as the answer to every cancel poll: 0 continues, 1 cancels.
  std::int8_t cancel_answer = 0;
  std::string progress_failure;  // non-empty: on_progress answers status 2 with this text
};
// The table holds plain function pointers, whose lambdas cannot capture, so they reach the current
// test's recorder through this global. It is set only between `SetUp` and `TearDown`.
Recorder* g_recorder = nullptr;

// The entries depend on their order: release a handle, derive a second handle, receive progress,
// answer a cancel poll. The second returns `handle + 100`, so a handle derived from 1 would show
// up as 101 in `freed`.
const SyncBootstrapBuildProgressReporterVTable kRecordingTable = {
    [](std::uint64_t handle) { g_recorder->freed.push_back(handle); },
    [](std::uint64_t handle) -> std::uint64_t { return handle + 100; },
    [](std::uint64_t, EngineBuffer progress, void*, EngineCallStatus* status) {
      // The receiver owns the progress buffer and has to consume it, even when it goes on to
      // report a failure.
      g_recorder->progress.push_back(take(progress));
      if (!g_recorder->progress_failure.empty()) {
        status->code = ENGINE_CALL_PANIC;
        status->errorBuffer = buffer_from_text(g_recorder->progress_failure);
      }
    },
    [](std::uint64_t, std::int8_t* answer, EngineCallStatus*) {
      ++g_recorder->polls;
      *answer = g_recorder->cancel_answer;
    },
};

// Gives each test its own recorder, a registered callback table and a temporary directory with an
// `out` folder. No test here expects a finished build; they end in a cancel, an error bundle or a
// fault.
class BridgeBundleExport : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recorder = &recorder_;
    engine_export_init_callback_vtable_syncbootstrapbuildprogressreporter(&kRecordingTable);
    // The test name is part of the path, so tests in this fixture do not share a directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("bridge_bundle_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "out");
    chat_db_ = (dir_ / "chat.db").string();
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // build can open the file.
    std::ofstream(chat_db_) << "not a database";
  }
  void TearDown() override {
    // The table goes first, so that no registered callback can run with a null `g_recorder`.
    engine_export_init_callback_vtable_syncbootstrapbuildprogressreporter(nullptr);
    g_recorder = nullptr;
    std::filesystem::remove_all(dir_);
  }

  // Runs the export with fixed arguments and leaves only key and handle to the test. The argument
  // buffers are created for this one call and given away with it; the result belongs to the test.
  EngineBuffer build(const Bytes& key, std::uint64_t handle, EngineCallStatus& status) {
    return engine_export_prepare_sync_bootstrap_bundle_with_progress(
        text_argument(chat_db_), text_argument(""), text_argument("user"), text_argument("device"),
        encoded_argument(key), text_argument("batch-1"), 1700000000000, text_argument((dir_ / "out").string()),
        handle, &status);
  }

  // Builds a byte sequence whose declared count and real length can disagree: `key(32, 31)`
  // announces 32 but holds 31 bytes. The count goes into the last prefix byte alone, so it must
  // stay below 256.
  static Bytes key(std::uint32_t count, std::size_t actual) {
    Bytes bytes = {0, 0, 0, static_cast<std::uint8_t>(count)};
    bytes.resize(4 + actual, 0x5A);
    return bytes;
  }

  Recorder recorder_;
  std::filesystem::path dir_;
  std::string chat_db_;
};

TEST_F(BridgeBundleExport, CancelAtTheFirstPollReturnsTheCancelledBundle) {
  recorder_.cancel_answer = 1;
  auto status = fresh_status();
  // Cancelling is an ordinary outcome: the status is success and the reason travels inside the
  // bundle.
  Bytes result = take(build(key(32, 32), 1, status));
  ASSERT_EQ(status.code, ENGINE_CALL_SUCCESS);

  // Only these three fields differ from their defaults, and comparing the encoded bytes checks
  // that all the others were left alone.
  api::PreparedSyncBootstrapBundle expected;
  expected.batchId = "batch-1";
  expected.stagingDirectoryPath = (dir_ / "out").string();
  expected.uploadSummary.errorMessage = "operation cancelled";
  EXPECT_EQ(result, take(encode(expected)));
  EXPECT_TRUE(recorder_.progress.empty());
  // `SetUp` created this folder, so its absence shows that the cancelled build removed it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
  EXPECT_EQ(recorder_.freed, (std::vector<std::uint64_t>{1}));
}

TEST_F(BridgeBundleExport, FailingProgressCallbackEndsTheCallWithStatusTwo) {
  recorder_.progress_failure = "reporter handle 3 is stale";
  auto status = fresh_status();
  EngineBuffer result = build(key(32, 32), 3, status);
  EXPECT_EQ(result.data, nullptr);
  // The text from the callback reaches the caller behind a fixed prefix, having passed through the
  // proxy as a fault.
  EXPECT_EQ(failure_message(status), "Callback interface failure: reporter handle 3 is stale");
  // A single record shows that the build stopped at the first failing report and sent no further
  // ones.
  ASSERT_EQ(recorder_.progress.size(), 1u);
  api::SyncBootstrapBuildProgress collecting{"collecting", 0, 0, 0, 0};
  EXPECT_EQ(recorder_.progress[0], take(encode(collecting)));
  // The handle is released even though the call ended in a fault.
  EXPECT_EQ(recorder_.freed, (std::vector<std::uint64_t>{3}));
}

TEST_F(BridgeBundleExport, BadKeyFailsToDecodeAndStillReleasesTheReporter) {
  struct Case {
    Bytes key;
    std::string message;
  } cases[] = {
      {key(32, 31), "Failed to convert arg 'sync_key':\nnot enough bytes remaining in buffer (0 < 1)"},
      {key(32, 33), "Failed to convert arg 'sync_key':\njunk data left in buffer after lifting (count: 1)"},
  };
  // Each case uses a different handle, 5 then 7, so the list at the end shows that each call
  // released its own.
  std::uint64_t handle = 5;
  for (const Case& c : cases) {
    auto status = fresh_status();
    build(c.key, handle, status);
    EXPECT_EQ(failure_message(status), c.message);
    handle += 2;
  }
  EXPECT_EQ(recorder_.polls, 0);  // the build never ran
  EXPECT_EQ(recorder_.freed, (std::vector<std::uint64_t>{5, 7}));
}

// Count and length agree at 31, so decoding succeeds and the build itself objects. Unlike a count
// that does not match its bytes, this gives a success status and an error message in the bundle.
TEST_F(BridgeBundleExport, WrongKeyLengthIsAnOrdinaryFailureBundle) {
  auto status = fresh_status();
  Bytes result = take(build(key(31, 31), 9, status));
  ASSERT_EQ(status.code, ENGINE_CALL_SUCCESS);
  api::PreparedSyncBootstrapBundle expected;
  expected.batchId = "batch-1";
  expected.stagingDirectoryPath = (dir_ / "out").string();
  expected.uploadSummary.errorMessage = "crypto failure: sync key must be 32 bytes";
  EXPECT_EQ(result, take(encode(expected)));
  EXPECT_EQ(recorder_.freed, (std::vector<std::uint64_t>{9}));
}

TEST_F(BridgeBundleExport, MissingCallbackTableIsAFault) {
  // `SetUp` has registered the table, so it must be removed again to reach this state.
  engine_export_init_callback_vtable_syncbootstrapbuildprogressreporter(nullptr);
  auto status = fresh_status();
  build(key(32, 32), 11, status);
  EXPECT_EQ(failure_message(status), "the SyncBootstrapBuildProgressReporter callback table is not set");
}

TEST(BridgeProgressProxy, CallbackStatusesBecomeFaults) {
  // These are static so that the lambdas in the table can use them without capturing, which a
  // function pointer would not allow.
  static EngineCallStatus next;  // what the table answers
  static std::int8_t next_answer;
  static int freed;
  static const SyncBootstrapBuildProgressReporterVTable table = {
      [](std::uint64_t) { ++freed; },
      [](std::uint64_t h) { return h; },
      [](std::uint64_t, EngineBuffer progress, void*, EngineCallStatus* status) {
        // The progress buffer belongs to the callback, so it is freed here although its content is
        // not looked at.
        free_buffer(progress);
        *status = next;
      },
      [](std::uint64_t, std::int8_t* answer, EngineCallStatus* status) {
        *status = next;
        *answer = next_answer;
      },
  };
  engine_export_init_callback_vtable_syncbootstrapbuildprogressreporter(&table);
  // Statics keep their value if the test is repeated in the same process, hence the explicit
  // reset.
  freed = 0;
  {
    // The inner block ends the proxy's life while the table is still registered, so its destructor
    // can release the handle before `freed` is checked.
    ProgressReporterProxy proxy(1);
    // Fails when the call returns normally, and otherwise compares the full text of the fault.
    auto fails_with = [&](auto call, const std::string& message) {
      try {
        call();
        ADD_FAILURE() << "no fault, expected: " << message;
      } catch (const Fault& f) {
        EXPECT_EQ(f.what(), message);
      }
    };
    next = fresh_status();
    next_answer = 1;
    EXPECT_TRUE(proxy.should_cancel());
    next_answer = 0;
    EXPECT_FALSE(proxy.should_cancel());
    // Only 0 and 1 are accepted as answers; another value is a fault and is not read as true.
    next_answer = 2;
    fails_with([&] { proxy.should_cancel(); }, "Callback interface failure: unexpected byte for Boolean");

    // For this status the fault has a fixed text, and the callback's own "declared" does not
    // appear in it.
    next = EngineCallStatus{ENGINE_CALL_ERROR, buffer_from_text("declared")};
    fails_with([&] { proxy.on_progress({}); }, "Callback interface method returned unexpected error");
    // With an empty error buffer only the prefix remains. `next_answer` is still 2, yet the
    // message is not the one about the Boolean, so the status is judged before the answer.
    next = EngineCallStatus{ENGINE_CALL_PANIC, EngineBuffer{0, 0, nullptr}};
    fails_with([&] { proxy.should_cancel(); }, "Callback interface failure: ");
    // An unknown code such as 9 is handled like status 2, including the text from its buffer.
    next = EngineCallStatus{9, buffer_from_text("odd")};
    fails_with([&] { proxy.on_progress({}); }, "Callback interface failure: odd");
  }
  EXPECT_EQ(freed, 1);
  engine_export_init_callback_vtable_syncbootstrapbuildprogressreporter(nullptr);
}

}  // namespace
}  // namespace engine::bridge

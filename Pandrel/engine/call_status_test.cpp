/*
 * Drives checkCallStatus with hand-made statuses, and bridgeCall through a fake engine whose
 * counters show how often each error buffer was handed back. A table covers the codes that return
 * or throw; separate tests cover a null message buffer, a declared-error handler and the code that
 * aborts. The fixture passes the contract check before each test and resets the fake afterwards,
 * so the counts of one test do not reach the next.
 */
#include "engine/call_status.h"

#include <gtest/gtest.h>

#include "engine/bridge_error.h"
#include "engine/contract.h"
#include "engine/testing/fake_engine.h"

namespace pandrel::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::fakeEngine;

class CallStatus : public ::testing::Test {
 protected:
  void SetUp() override { ensureEngineInitialized(); }
  void TearDown() override {
    fakeEngine().reset();
    // Cleared here as well as in the test body, so a test that stops early cannot leave its hook
    // to the next one.
    fakeEngine().onOperation = nullptr;
  }
};

TEST_F(CallStatus, InterpretsEachCodeAndReleasesErrorBuffersOnce) {
  using Case = BridgeInternalError::Case;
  struct Row {
    const char* what;
    std::int8_t code;
    std::optional<Bytes> message;  // the error buffer's bytes; nullopt: empty buffer
    std::optional<Case> raised;
    // For the invalid UTF-8 row, the single byte 0xFF becomes the three bytes EF BF BD. That
    // literal is split before "d", which would otherwise be read as one more hex digit.
    std::string description;
    // An empty panic buffer still counts as one release, while an unknown code leaves even a
    // filled buffer alone, hence 0 for code 5.
    int releases;  // of the error buffer
  } rows[] = {
      {"success", 0, std::nullopt, std::nullopt, "", 0},
      {"declared error without handler", 1, Bytes{1, 2}, Case::unexpectedEngineCallError,
       "CALL_ERROR but no errorClass specified", 1},
      {"panic without message", 2, std::nullopt, Case::enginePanic, kDefaultEnginePanicText, 1},
      {"panic with UTF-8 message", 2, Bytes{'d', 'i', 's', 'k', ' ', 0xE2, 0x9C, 0x97}, Case::enginePanic,
       "disk \xE2\x9C\x97", 1},
      {"panic with invalid UTF-8", 2, Bytes{'b', 'a', 0xFF, 'd'}, Case::enginePanic, "ba\xEF\xBF\xBD" "d", 1},
      {"unknown code", 5, Bytes{'x'}, Case::unexpectedEngineCallStatusCode, "Unexpected EngineCallStatus code", 0},
      {"negative code", -1, std::nullopt, Case::unexpectedEngineCallStatusCode, "Unexpected EngineCallStatus code",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The counters are compared with this row's releases alone, so they must start again for each
    // row.
    fakeEngine().reset();
    EngineCallStatus status = makeCallStatus();
    status.code = row.code;
    if (row.message) status.errorBuffer = fakeEngine().makeBuffer(*row.message);
    try {
      checkCallStatus(status);
      // Reached only when nothing was thrown, which is right just for a row that expects no error.
      EXPECT_FALSE(row.raised.has_value());
    } catch (const BridgeInternalError& error) {
      ASSERT_TRUE(row.raised.has_value()) << error.what();
      EXPECT_EQ(error.kind(), *row.raised);
      EXPECT_EQ(error.description(), row.description);
    }
    if (row.message) {
      // checkCallStatus does not clear the status it is given, so `errorBuffer` still identifies
      // the buffer after the release.
      EXPECT_EQ(fakeEngine().timesFreed(status.errorBuffer), row.releases);
      EXPECT_EQ(fakeEngine().freeCalls, row.releases);
    } else {
      EXPECT_EQ(fakeEngine().emptyFrees, row.releases);
      EXPECT_EQ(fakeEngine().freeCalls, row.releases);
    }
  }
}

TEST_F(CallStatus, PanicWithNullDataAndALengthHasAnEmptyMessage) {
  // Length 4 skips the default-text branch, which tests for length 0. The null data then reads as
  // no bytes, so the description is empty and not kDefaultEnginePanicText.
  EngineCallStatus status{ENGINE_CALL_PANIC, EngineBuffer{4, 4, nullptr}};
  try {
    checkCallStatus(status);
    ADD_FAILURE();
  } catch (const BridgeInternalError& error) {
    EXPECT_EQ(error.kind(), BridgeInternalError::Case::enginePanic);
    EXPECT_EQ(error.description(), "");
  }
  EXPECT_EQ(fakeEngine().freeCalls, 1);  // still handed back once
}

TEST_F(CallStatus, DeclaredErrorGoesToTheHandler) {
  EngineCallStatus status{ENGINE_CALL_ERROR, fakeEngine().makeBuffer(Bytes{9})};
  struct Declared {};
  // The handler's own exception must come through, ahead of the unexpectedEngineCallError that
  // follows a handler that returns. The buffer is the handler's on this path: checkCallStatus does
  // not release it.
  EXPECT_THROW(checkCallStatus(status, [](EngineBuffer) { throw Declared{}; }), Declared);
}

TEST_F(CallStatus, BridgeCallChecksTheStatusOfTheExport) {
  fakeEngine().onOperation = [](EngineCallStatus* status) {
    status->code = ENGINE_CALL_PANIC;
    status->errorBuffer = fakeEngine().makeBuffer(std::string_view("index out of bounds"));
  };
  try {
    bridgeCall([](EngineCallStatus* status) { return engine_export_get_chat_db_size(status); });
    ADD_FAILURE();
  } catch (const BridgeInternalError& error) {
    EXPECT_EQ(error.description(), "index out of bounds");
  }
  fakeEngine().onOperation = nullptr;
  // The same export now succeeds, because bridgeCall makes a fresh status for each call and the
  // earlier panic code does not carry over.
  EXPECT_EQ(bridgeCall([](EngineCallStatus* status) { return engine_export_get_chat_db_size(status); }), 0.0);
}

TEST(CallStatusDeathTest, CancelledStatusStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Kept outside the macro because the commas within the braces would split the arguments of
  // EXPECT_DEATH.
  auto cancelled = [] {
    EngineCallStatus status{ENGINE_CALL_CANCELLED, EngineBuffer{0, 0, nullptr}};
    checkCallStatus(status);
  };
  EXPECT_DEATH(cancelled(), "Cancellation not supported yet");
}

}  // namespace
}  // namespace pandrel::engine

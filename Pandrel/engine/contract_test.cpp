/*
 * Tests the contract check from both sides: a changed version or checksum must end the process
 * before an operation export runs, and a passing check must register the callback table once
 * however many threads ask. The failing cases run as death tests, because the outcome is stored
 * once per process and a mismatch aborts.
 */
#include "engine/contract.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/call_status.h"
#include "engine/progress_reporter.h"
#include "engine/testing/fake_engine.h"

namespace pandrel::engine {
namespace {

using testing::fakeEngine;

// An operation export reached after a failed check would announce itself before the process ends.
void callAnOperationAfterTheCheck() {
  fakeEngine().onOperation = [](EngineCallStatus*) {
    std::fprintf(stderr, "operation export was called\n");
    // Ends the child without the expected message, so EXPECT_DEATH fails if an operation gets
    // through.
    std::_Exit(3);
  };
  ensureEngineInitialized();
  bridgeCall([](EngineCallStatus* status) { engine_export_init_engine_logging(status); });
}

TEST(ContractDeathTest, VersionMismatchStopsBeforeAnyOperation) {
  // The "threadsafe" style starts the test binary afresh for the child, where no earlier check has
  // stored an outcome.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::uint32_t version : {29u, 31u}) {
    EXPECT_DEATH(
        {
          fakeEngine().contractVersion = version;
          callAnOperationAfterTheCheck();
        },
        "contract version does not match.*clean and rebuild the project");
  }
}

TEST(ContractDeathTest, ChecksumMismatchStopsBeforeAnyOperation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Flipping the lowest bit is enough to make a matching value differ.
  for (std::size_t changed : {0u, 8u, 11u}) {
    EXPECT_DEATH(
        {
          fakeEngine().checksums[changed] ^= 1;
          callAnOperationAfterTheCheck();
        },
        "interface checksum does not match.*clean and rebuild the project");
  }
}

TEST(Contract, PassesOnceAndRegistersTheCallbackTableOnce) {
  std::vector<std::thread> callers;
  // Eight threads compete for the first run; the call after the joins finds the outcome stored.
  for (int i = 0; i < 8; ++i) callers.emplace_back([] { ensureEngineInitialized(); });
  for (auto& caller : callers) caller.join();
  ensureEngineInitialized();
  EXPECT_EQ(fakeEngine().tableRegistrations, 1);
  EXPECT_EQ(fakeEngine().registeredTable, &progressReporterCallbackTable());
}

}  // namespace
}  // namespace pandrel::engine

// A stand-in engine for tests of the application half: it defines every engine_export_* function,
// answers the contract with values a test may change, counts every buffer it makes and releases, and
// keeps the callback table it is given. Link it instead of the engine library.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string_view>

#include "pandrel_engine.h"

namespace pandrel::engine::testing {

struct FakeEngine {
  std::uint32_t contractVersion = PANDREL_ENGINE_CONTRACT_VERSION;
  // In the order the contract check reads them; start as this build's values.
  std::array<std::uint16_t, 12> checksums;

  const SyncBootstrapBuildProgressReporterVTable* registeredTable = nullptr;
  int tableRegistrations = 0;

  // Called by every operation export with its status (script a failure here); counted in operationCalls.
  std::function<void(EngineCallStatus*)> onOperation;
  int operationCalls = 0;

  // Buffer accounting. Released memory is kept until reset() so that no address is reused within a test.
  int freeCalls = 0;
  int emptyFrees = 0;  // releases of buffers with null data
  std::map<const std::uint8_t*, int> freesByData;

  FakeEngine();
  // A buffer as the engine would make it (counted like the fake's own).
  EngineBuffer makeBuffer(std::span<const std::uint8_t> bytes);
  EngineBuffer makeBuffer(std::string_view text);
  // How often the buffer with this data pointer was released.
  int timesFreed(const EngineBuffer& buffer) const;
  // Forgets the buffer accounting and releases the memory kept for it.
  void reset();
  ~FakeEngine();
};

FakeEngine& fakeEngine();

}  // namespace pandrel::engine::testing

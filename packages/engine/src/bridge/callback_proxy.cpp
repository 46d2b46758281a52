/*
 * Forwards the reporter calls of a build through one process-wide table of C function pointers.
 * Each forwarded call loads the table, passes the handle with a fresh success status, and then
 * checks that status before using any answer. The atomic slot is the only state shared between
 * proxies.
 */
#include "bridge/callback_proxy.h"

#include <atomic>
#include <string>

#include "bridge/buffer.h"
#include "bridge/codec.h"
#include "bridge/fault.h"

namespace engine::bridge {
namespace {

std::atomic<const SyncBootstrapBuildProgressReporterVTable*> g_table{nullptr};

const SyncBootstrapBuildProgressReporterVTable& table_or_fault() {
  // Pairs with the release store in register_progress_callbacks, so a thread that sees the pointer
  // also sees the table contents written before it was registered.
  const auto* table = g_table.load(std::memory_order_acquire);
  if (table == nullptr) fault("the SyncBootstrapBuildProgressReporter callback table is not set");
  return *table;
}

// Turns a callback's non-zero status into the engine fault, consuming its error buffer.
void check_callback_status(EngineCallStatus& status) {
  if (status.code == ENGINE_CALL_SUCCESS) return;
  // Owned before either fault is raised, so the error buffer is released on both paths, even where
  // its text is not used.
  OwnedBuffer error(status.errorBuffer);
  if (status.code == ENGINE_CALL_ERROR) fault("Callback interface method returned unexpected error");
  fault("Callback interface failure: " + error.text());
}

}  // namespace

void register_progress_callbacks(const SyncBootstrapBuildProgressReporterVTable* table) {
  g_table.store(table, std::memory_order_release);
}

const SyncBootstrapBuildProgressReporterVTable* progress_callbacks() {
  return g_table.load(std::memory_order_acquire);
}

ProgressReporterProxy::~ProgressReporterProxy() {
  // Reads the slot directly instead of through table_or_fault, because an exception leaving a
  // destructor would end the process.
  const auto* table = g_table.load(std::memory_order_acquire);
  if (table != nullptr && table->free != nullptr) table->free(handle_);
}

void ProgressReporterProxy::on_progress(const api::SyncBootstrapBuildProgress& progress) {
  const auto& table = table_or_fault();
  EngineBuffer encoded = encode(progress);
  EngineCallStatus status{ENGINE_CALL_SUCCESS, empty_buffer()};
  char untouched = 0;
  table.on_progress(handle_, encoded, &untouched, &status);
  check_callback_status(status);
}

bool ProgressReporterProxy::should_cancel() {
  const auto& table = table_or_fault();
  EngineCallStatus status{ENGINE_CALL_SUCCESS, empty_buffer()};
  std::int8_t answer = 0;
  table.should_cancel(handle_, &answer, &status);
  check_callback_status(status);
  // The answer arrives as a raw byte, so a value such as 2 is refused rather than taken as true.
  switch (answer) {
    case 0: return false;
    case 1: return true;
    default: fault("Callback interface failure: unexpected byte for Boolean");
  }
}

}  // namespace engine::bridge

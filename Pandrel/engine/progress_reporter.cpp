/*
 * Connects reporter objects to the engine, which knows them only by number. lowerProgressReporter
 * stores a reporter in the process-wide map, and the callback table's functions look it up again
 * when the engine calls back during a build. The two reporter callbacks turn every exception they
 * catch into a failed call status, so that it doesn't unwind into the engine. Free and clone have
 * no status to fill: an unknown handle is printed by the one and ends the process in the other.
 */
#include "engine/progress_reporter.h"

#include <cstdio>
#include <exception>
#include <string>

#include "engine/engine_buffer.h"
#include "engine/fatal.h"
#include "engine/record_codec.h"

namespace pandrel::engine {
namespace {

// Reports a failed callback to the engine: status 2 with the description as raw UTF-8.
void reportCallbackFailure(EngineCallStatus* status, const std::string& description) noexcept {
  // Set before the text is built, so the failure is already marked if making the buffer throws.
  status->code = ENGINE_CALL_PANIC;
  try {
    status->errorBuffer = engineBufferFromText(description);
  } catch (...) {
    status->errorBuffer = emptyEngineBuffer();  // the failure still reaches the engine, without its text
  }
}

// Call only from inside a catch block: the bare throw rethrows the exception being handled, and
// without one it would end the process. Something thrown that isn't a std::exception has no text,
// so on_progress would yield "SyncBootstrapBuildProgressReporter.on_progress failed".
std::string describeCurrentFailure(const char* method) {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return std::string("SyncBootstrapBuildProgressReporter.") + method + " failed";
  }
}

void freeEntry(std::uint64_t handle) {
  std::shared_ptr<SyncBootstrapBuildProgressReporter> reporter;
  try {
    reporter = progressReporterHandleMap().remove(handle);
  } catch (const BridgeInternalError&) {
    std::printf("SyncBootstrapBuildProgressReporter: handle %llu missing in free\n",
                static_cast<unsigned long long>(handle));
    std::fflush(stdout);
  }
  // `reporter` is dropped here, after the map's lock was released.
}

std::uint64_t cloneEntry(std::uint64_t handle) {
  try {
    return progressReporterHandleMap().clone(handle);
  } catch (const BridgeInternalError&) {
    // Clone must return a handle and has no way to report an error, so there is no value it could
    // answer with.
    fatalError("SyncBootstrapBuildProgressReporter: handle " + std::to_string(handle) + " missing in clone");
  }
}

// The progress buffer is released once on either path: by the inner handler when the lookup fails,
// otherwise by lift, even if the record turns out malformed.
void onProgressEntry(std::uint64_t handle, EngineBuffer progress, void* /*untouched*/, EngineCallStatus* status) {
  try {
    std::shared_ptr<SyncBootstrapBuildProgressReporter> reporter;
    try {
      reporter = progressReporterHandleMap().get(handle);
    } catch (...) {
      releaseQuietly(progress);  // the record is ours to release even when nobody reads it
      throw;
    }
    SyncBootstrapBuildProgress record = lift<SyncBootstrapBuildProgress>(progress);
    reporter->on_progress(record);
  } catch (...) {
    reportCallbackFailure(status, describeCurrentFailure("on_progress"));
  }
}

// Writes *result only after the reporter has answered. On a failure the byte keeps its old value
// and the status alone tells the engine.
void shouldCancelEntry(std::uint64_t handle, std::int8_t* result, EngineCallStatus* status) {
  try {
    std::shared_ptr<SyncBootstrapBuildProgressReporter> reporter = progressReporterHandleMap().get(handle);
    *result = reporter->should_cancel() ? 1 : 0;
  } catch (...) {
    reportCallbackFailure(status, describeCurrentFailure("should_cancel"));
  }
}

}  // namespace

CallbackHandleMap<SyncBootstrapBuildProgressReporter>& progressReporterHandleMap() {
  // Never deleted, so handles still resolve while static objects are being destroyed at exit.
  static auto* map = new CallbackHandleMap<SyncBootstrapBuildProgressReporter>();  // lives for the process
  return *map;
}

std::uint64_t lowerProgressReporter(std::shared_ptr<SyncBootstrapBuildProgressReporter> reporter) {
  return progressReporterHandleMap().insert(std::move(reporter));
}

const SyncBootstrapBuildProgressReporterVTable& progressReporterCallbackTable() {
  // The order must match the fields of the table type: free, clone, on_progress, should_cancel.
  // Being static, the table keeps its address after the engine has been given it.
  static const SyncBootstrapBuildProgressReporterVTable table = {freeEntry, cloneEntry, onProgressEntry,
                                                                 shouldCancelEntry};
  return table;
}

}  // namespace pandrel::engine

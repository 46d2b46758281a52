// The engine's side of the progress callbacks: the process-wide slot holding the application's callback
// table, and the proxy that stands for one application reporter during one bundle build.
#pragma once

#include <cstdint>

#include "api/types.h"
#include "pandrel_engine.h"

namespace engine::bridge {

// Stores the application's table for the rest of the process (the table must outlive every build).
void register_progress_callbacks(const SyncBootstrapBuildProgressReporterVTable* table);
// The registered table, or null.
const SyncBootstrapBuildProgressReporterVTable* progress_callbacks();

// A reporter that forwards each call through the registered table to the application's reporter with
// `handle`. Its destructor frees the handle exactly once. A failing callback faults: the exception
// leaves on_progress / should_cancel and ends the bundle build at the export's fault guard.
class ProgressReporterProxy final : public api::SyncBootstrapBuildProgressReporter {
 public:
  explicit ProgressReporterProxy(std::uint64_t handle) : handle_(handle) {}
  ~ProgressReporterProxy() override;
  ProgressReporterProxy(const ProgressReporterProxy&) = delete;
  ProgressReporterProxy& operator=(const ProgressReporterProxy&) = delete;

  void on_progress(const api::SyncBootstrapBuildProgress& progress) override;
  bool should_cancel() override;

  std::uint64_t handle() const { return handle_; }

 private:
  std::uint64_t handle_;
};

}  // namespace engine::bridge

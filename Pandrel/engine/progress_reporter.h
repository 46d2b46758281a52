// The bundle build's progress callbacks on the application side: the reporter interface, the
// process-wide map from handles to reporters handed to the engine, and the callback table the engine
// calls through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/bridge_error.h"
#include "engine/records.h"
#include "pandrel_engine.h"

namespace pandrel::engine {

// What the application hands to a bundle build. Both operations are called on the thread that started
// the build, nested inside the build call; neither can report an error.
class SyncBootstrapBuildProgressReporter {
 public:
  virtual ~SyncBootstrapBuildProgressReporter() = default;
  virtual void on_progress(const SyncBootstrapBuildProgress& progress) = 0;
  // True asks the build to stop.
  virtual bool should_cancel() = 0;
};

// Objects handed to the engine, by handle. Handles are odd (1, 3, 5, ...) and never reused in the life
// of the map. Every operation takes the lock; none calls into a stored object, so the lock is never
// held while a reporter runs. Missing handles throw unexpectedStaleHandle.
template <typename T>
class CallbackHandleMap {
 public:
  std::uint64_t insert(std::shared_ptr<T> object) {
    std::lock_guard guard(lock_);
    std::uint64_t handle = currentHandle_;
    currentHandle_ += 2;
    map_.emplace(handle, std::move(object));
    return handle;
  }

  std::shared_ptr<T> get(std::uint64_t handle) const {
    std::lock_guard guard(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) throw BridgeInternalError::unexpectedStaleHandle();
    return it->second;
  }

  std::uint64_t clone(std::uint64_t handle) {
    std::lock_guard guard(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) throw BridgeInternalError::unexpectedStaleHandle();
    std::uint64_t fresh = currentHandle_;
    currentHandle_ += 2;
    map_.emplace(fresh, it->second);
    return fresh;
  }

  // The caller drops the returned reference after the lock is released.
  std::shared_ptr<T> remove(std::uint64_t handle) {
    std::lock_guard guard(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) throw BridgeInternalError::unexpectedStaleHandle();
    std::shared_ptr<T> object = std::move(it->second);
    map_.erase(it);
    return object;
  }

  std::size_t count() const {
    std::lock_guard guard(lock_);
    return map_.size();
  }

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<T>> map_;
  std::uint64_t currentHandle_ = 1;
};

// The one map of reporters in the process, created on first use.
CallbackHandleMap<SyncBootstrapBuildProgressReporter>& progressReporterHandleMap();

// Lowers a reporter as a bundle-build argument: stores it in the map and returns its handle. The engine
// frees the handle (removing the reporter) when the build returns.
std::uint64_t lowerProgressReporter(std::shared_ptr<SyncBootstrapBuildProgressReporter> reporter);

// The callback table registered with the engine by the contract check: free, clone, on_progress,
// should_cancel. Lives for the whole process.
const SyncBootstrapBuildProgressReporterVTable& progressReporterCallbackTable();

}  // namespace pandrel::engine

/*
 * Holds the process-wide platform state behind a mutex, creating a fixed one on first use, and
 * posts notifications when a fixed state's values change. The mutex guards the pointer, not the
 * object it points to.
 */
#include "core/platform_state.h"

#include <mutex>

#include "runtime/notification_center.h"

namespace pandrel {

namespace {

struct Cell {
  std::mutex mutex;
  std::shared_ptr<PlatformState> state;
};

Cell& cell() {
  static auto* cell = new Cell();  // never destroyed: read while the process exits
  return *cell;
}

}  // namespace

PlatformState& platformState() {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  if (!c.state) c.state = std::make_shared<FixedPlatformState>();
  return *c.state;
}

// Hands the previous owner back, or null if there was none. Keep it while references from
// `platformState()` are in use.
std::shared_ptr<PlatformState> setPlatformState(std::shared_ptr<PlatformState> state) {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  std::swap(c.state, state);
  return state;
}

void FixedPlatformState::setApplicationActive(bool active) {
  // The exchange stores the new value before posting, and setting the same value again posts
  // nothing.
  if (active_.exchange(active) == active) return;
  runtime::NotificationCenter::defaultCenter().post(active ? kApplicationDidBecomeActiveNotification
                                                           : kApplicationDidResignActiveNotification);
}

void FixedPlatformState::setReduceMotion(bool reduce) {
  if (reduceMotion_.exchange(reduce) == reduce) return;
  runtime::NotificationCenter::defaultCenter().post(kReduceMotionDidChangeNotification);
}

}  // namespace pandrel

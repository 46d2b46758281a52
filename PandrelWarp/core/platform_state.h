// What the desktop says about the application: whether it is the active application, whether one of
// its windows is shown and exposed, and whether the user asked for reduced motion. One provider per
// process; the application installs the Qt one at start-up, tests and headless runs install a
// FixedPlatformState. Changes of activity and of reduce motion are posted through
// NotificationCenter::defaultCenter() under the names of runtime/application_activity.h, on the main
// queue's thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "runtime/application_activity.h"

namespace pandrel {

class PlatformState {
 public:
  virtual ~PlatformState() = default;
  virtual bool isApplicationActive() const = 0;
  // `window` is the UI toolkit's window object as an identity (the Qt provider takes a QWindow*);
  // null is never exposed.
  virtual bool isWindowExposed(const void* window) const = 0;
  virtual bool reduceMotion() const = 0;
};

// The installed provider; a FixedPlatformState with its defaults until one is installed. Safe from
// any thread; the reference stays valid while the provider is installed.
PlatformState& platformState();
// Installs `state` (nullptr restores the default); returns the previous one.
std::shared_ptr<PlatformState> setPlatformState(std::shared_ptr<PlatformState> state);

// Fixed answers, changed only by its setters: active, every window exposed, motion not reduced by
// default. A change of activity posts the matching notification, a change of reduce motion
// kReduceMotionDidChangeNotification (setting the same value again posts nothing). Safe from any
// thread.
class FixedPlatformState final : public PlatformState {
 public:
  bool isApplicationActive() const override { return active_; }
  bool isWindowExposed(const void* window) const override { return window != nullptr && exposed_; }
  bool reduceMotion() const override { return reduceMotion_; }

  void setApplicationActive(bool active);
  void setWindowsExposed(bool exposed) { exposed_ = exposed; }
  void setReduceMotion(bool reduce);

 private:
  std::atomic<bool> active_{true};
  std::atomic<bool> exposed_{true};
  std::atomic<bool> reduceMotion_{false};
};

// Installs a provider for the lifetime of the object (tests).
class ScopedPlatformState {
 public:
  explicit ScopedPlatformState(std::shared_ptr<PlatformState> state) : previous_(setPlatformState(std::move(state))) {}
  ~ScopedPlatformState() { setPlatformState(std::move(previous_)); }
  ScopedPlatformState(const ScopedPlatformState&) = delete;
  ScopedPlatformState& operator=(const ScopedPlatformState&) = delete;

 private:
  std::shared_ptr<PlatformState> previous_;
};

}  // namespace pandrel

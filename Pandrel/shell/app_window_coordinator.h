// AppWindowCoordinator: decides what the program shows and when this Mac must start its setup again.
//
// There is one window for everything, the onboarding window: a new user walks through onboarding in
// it, and once onboarding is complete it offers the sync-again screens. The coordinator shows it at
// launch and on reopen, keeps the Mac signed in only while it still has a stored sign-in and a paired
// phone, and turns every loss of sign-in after a completed onboarding into a full reset to a new
// setup.
//
// Routing (route()):
//   onboarding completed | stored sign-in | effect
//   no                   | (not read)     | show the window
//   yes                  | none           | reset to a new setup (which shows the window at its end)
//   yes                  | restored       | show the window, start the pairing check
//   yes                  | read failed    | show the window, start the pairing check
//
// Pairing check: loads the account's devices once; it resets only when the list loaded, the Mac is
// still signed in, onboarding is completed and no device is a paired phone (active, platform "ios"
// in any case). A list that fails, times out or is cancelled changes nothing. When the service
// answers that this Mac itself was revoked, the device list signs out, and the signed-out observer
// resets.
//
// Observers (installed by start(), kept until the process ends):
// - the sync progress store's requiresReauthentication: each change to true (not the value found at
//   installation, and not a repeated true) signs out without a remote revoke;
// - the AuthManager's isAuthenticated: each change to false after a completed onboarding resets.
//
// Reset (resetSetup()): at most one at a time: the onboarding flags back to a fresh install, the
// sign-out with a remote revoke, the onboarding window's flow reset, the window shown.
//
// Threads: every operation is a main-queue call; the sign-outs and the device fetch run on tasks of
// the shared pool, and what they decide comes back to the main queue. The coordinator must be held
// by a shared_ptr (create()); its tasks hold it weakly, except a running reset, which holds it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/auth_manager.h"
#include "account/device_management_view_model.h"
#include "app_window_services.h"
#include "onboarding/onboarding_completion_store.h"
#include "runtime/queue.h"
#include "runtime/subscription.h"
#include "runtime/task.h"

namespace pandrel::shell {

// The onboarding window as the coordinator drives it. Main queue.
class OnboardingWindowPresenting {
 public:
  virtual ~OnboardingWindowPresenting() = default;
  // Shows the window (building it when needed) with the signed-in identity, without a paired phone.
  virtual void show(const std::shared_ptr<account::AuthManager>& authManager) = 0;
  // Returns the window's onboarding flow to a new setup (its first step chosen again).
  virtual void resetForNewSetup() = 0;
};

// Whether the list holds a paired phone: an active device whose platform, lower-cased, is "ios".
bool hasPairedPhone(const std::vector<account::Device>& activeDevices);

class AppWindowCoordinator : public std::enable_shared_from_this<AppWindowCoordinator> {
 public:
  using DeviceListFactory = std::function<std::shared_ptr<account::DeviceManagementViewModel>()>;

  struct Dependencies {
    // Default: OnboardingCompletionStore::shared().
    onboarding::OnboardingCompletionStore* completionStore = nullptr;
    // Default: the device list on ServerConfiguration::baseURL() with the revoked-device message,
    // its default session and fetch time-out, the "device-management" logger and this Mac's id from
    // the keychain.
    DeviceListFactory makeDeviceList;
    // Default: the process's main queue.
    std::shared_ptr<runtime::Queue> mainQueue;
  };

  static std::shared_ptr<AppWindowCoordinator> create(Dependencies dependencies);
  // The process's coordinator, with the default dependencies; made on first use, never destroyed.
  static AppWindowCoordinator& shared();

  AppWindowCoordinator(const AppWindowCoordinator&) = delete;
  AppWindowCoordinator& operator=(const AppWindowCoordinator&) = delete;

  // Main queue. Set once by start-up; every operation does nothing until it is.
  void setServices(std::shared_ptr<AppWindowServices> services) { services_ = std::move(services); }
  const std::shared_ptr<AppWindowServices>& services() const { return services_; }
  // Main queue. The window the coordinator shows; without one, showing does nothing.
  void setOnboardingWindow(std::shared_ptr<OnboardingWindowPresenting> window) { window_ = std::move(window); }

  // Starts the updater when it is configured, installs the observers and routes. Once, at launch.
  void start();
  void bind(const std::shared_ptr<AppWindowServices>& services);
  void route();
  void startPairingCheck(const std::shared_ptr<AppWindowServices>& services);
  void resetSetup();

  bool isResettingSetup() const { return isResettingSetup_; }
  // The running (or last) pairing check, for tests and diagnostics.
  const runtime::TaskHandle& pairingCheck() const { return pairingCheck_; }

 private:
  explicit AppWindowCoordinator(Dependencies dependencies);
  void showOnboardingWindow(const std::shared_ptr<AppWindowServices>& services);
  bool hasCompletedOnboarding() const;

  std::shared_ptr<AppWindowServices> services_;
  bool isResettingSetup_ = false;
  runtime::TaskHandle pairingCheck_;
  std::vector<runtime::Subscription> cancellables_;

  std::shared_ptr<OnboardingWindowPresenting> window_;
  onboarding::OnboardingCompletionStore& completionStore_;
  const DeviceListFactory makeDeviceList_;
  const std::shared_ptr<runtime::Queue> main_;
};

}  // namespace pandrel::shell

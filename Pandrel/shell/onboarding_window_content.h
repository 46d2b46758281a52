// The onboarding windows as the application shows them: the onboarding window controller over the Qt
// windows (qt_onboarding_windows.h), with OnboardingView (Pandrel.Screens.Root) as the main window's
// content. Each main window gets a view object of its own (onboarding_view_object.h), made with the
// window and deleted with it: its coordinator is the controller's, its shell the controller (held
// weakly), its screens are built by the makers given here, and its `backdropVisible` follows the
// tunnel backdrop window. Linking this brings in every QML module the three windows use.
//
// Main thread only; made after the QGuiApplication, with the main queue installed.
#pragma once

#include <functional>
#include <memory>

#include <QPointer>

#include "app_window_coordinator.h"
#include "onboarding_view_object.h"
#include "onboarding_window_controller.h"
#include "qt_onboarding_windows.h"

namespace pandrel::account {
class AuthManager;
}
namespace pandrel::connect {
class HTTPClient;
}

namespace pandrel::shell {

// What the screens are built with: a new pairing for each connect-iPhone screen, a new view model
// for each first-sync and each resync screen.
struct OnboardingScreenMakers {
  std::function<std::shared_ptr<onboarding::OnboardingSyncingViewModel>()> makeSyncingViewModel;
  std::function<std::shared_ptr<onboarding::OnboardingResyncViewModel>()> makeResyncViewModel;
  std::function<std::shared_ptr<screens::ConnectIPhonePairing>()> makeConnectIPhonePairing;
};

// The application's makers: the Mac's pairing view model signed in through `authManager`
// (screens::makeConnectIPhonePairing), and view models over `syncRunController`, the first sync's
// with the onboarding-run client on the server configuration's base URL through `http` and the sync
// service's retry policy. The makers keep the services alive.
OnboardingScreenMakers makeOnboardingScreenMakers(std::shared_ptr<account::AuthManager> authManager,
                                                  std::shared_ptr<syncrun::SyncRunController> syncRunController,
                                                  std::shared_ptr<connect::HTTPClient> http);

class OnboardingWindows {
 public:
  struct Dependencies {
    // Required: the onboarding state machine, kept for the windows' life.
    std::shared_ptr<onboarding::OnboardingCoordinator> coordinator;
    // The close rule reads its syncInFlight(); the makers usually share it.
    std::shared_ptr<syncrun::SyncRunController> syncRunController;
    OnboardingScreenMakers makers;
    // Closes the Full Disk Access guide panel. Default: FullDiskAccessFollowerPanelController::shared().
    std::function<void()> closeFollowerPanel;
    // Asks the application to quit. Default: QCoreApplication::quit().
    std::function<void()> quit;
    // Told of each new main window's content once its view object is set, for what the application
    // adds over it (its menu, a test's item). None: nothing is added.
    std::function<void(QQuickItem& content)> contentCreated;
  };

  // Makes the controller and its window system; no window is shown before controller().show().
  explicit OnboardingWindows(Dependencies dependencies);
  // Closes every window. The windows, their view objects and their QML engine are deleted on a later
  // turn of the event loop.
  ~OnboardingWindows();
  OnboardingWindows(const OnboardingWindows&) = delete;
  OnboardingWindows& operator=(const OnboardingWindows&) = delete;

  OnboardingWindowController& controller() const { return *controller_; }
  const std::shared_ptr<OnboardingWindowController>& sharedController() const { return controller_; }
  QtOnboardingWindowSystem& system() const { return *system_; }
  // The view object of the current main window; null without one.
  screens::OnboardingViewObject* view() const { return view_.data(); }

 private:
  void contentCreated(QQuickItem& content);
  void backdropVisibilityChanged(bool visible);

  Dependencies dependencies_;
  std::shared_ptr<QtOnboardingWindowSystem> system_;
  std::shared_ptr<OnboardingWindowController> controller_;
  QPointer<screens::OnboardingViewObject> view_;
  bool backdropVisible_ = false;
};

// The onboarding window as the application's window coordinator drives it. The onboarding coordinator
// is made at first use, over the Full Disk Access guide panel, the sync run controller, the system
// clipboard and the application's quit; the windows are made at the first show, their screens signed
// in through the AuthManager that show passes (the process has one). Main queue.
class ApplicationOnboardingWindow final : public OnboardingWindowPresenting {
 public:
  struct Dependencies {
    // Required.
    std::shared_ptr<syncrun::SyncRunController> syncRunController;
    // See OnboardingWindows::Dependencies::contentCreated.
    std::function<void(QQuickItem& content)> contentCreated;
  };

  explicit ApplicationOnboardingWindow(Dependencies dependencies);
  ~ApplicationOnboardingWindow() override;

  // Shows the onboarding window (OnboardingWindowController::show), making the windows first.
  void show(const std::shared_ptr<account::AuthManager>& authManager) override;
  // Returns the onboarding flow to a new setup; the window, if any, shows its first step.
  void resetForNewSetup() override;

  // Null before the first show.
  OnboardingWindows* windows() const { return windows_.get(); }
  // Whether the onboarding main window is on screen.
  bool isMainWindowVisible() const;

 private:
  const std::shared_ptr<onboarding::OnboardingCoordinator>& coordinator();

  Dependencies dependencies_;
  std::shared_ptr<onboarding::OnboardingCoordinator> coordinator_;
  std::unique_ptr<OnboardingWindows> windows_;
};

}  // namespace pandrel::shell

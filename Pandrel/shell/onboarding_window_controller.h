// OnboardingWindowController: the one host of every onboarding screen. It shows the frameless
// 720 × 488 onboarding window and keeps two auxiliary windows glued to it: the tunnel backdrop,
// which covers the whole screen above it (the window's place in it is the portal) while the first
// sync runs or its preview plays and while the sync finale animates; and the stamp accessory,
// 130 wider on each side and reaching 140 above its top edge, while the statistics step shows. It
// decides when each shows, fades them out through its `auxiliaryFade`, moves them with the window,
// applies the close rule and performs the quit that ends onboarding.
//
// When the auxiliary windows show:
//   - frontmost: the application is active and the main window is exposed and has the focus;
//     visible: the main window is exposed (the application may be inactive);
//   - the backdrop while (the step is syncing or warpPreview and frontmost) or (the finale runs and
//     visible); its entrance restarts (backdropEntranceTrigger + 1) at its first show after the flow
//     entered one of those steps from another, provided no finale runs; while the finale runs it keeps
//     its frame and content;
//   - the accessory on messageStats while frontmost; each appearance from hidden raises
//     stampEntranceTrigger and animates the stamps' entrance unless motion is reduced.
// A window no longer wanted goes to the fade with its hold date; one wanted again while fading goes
// back to full opacity.
//
// Close rule (Ctrl+W, the window manager's close request): the main window never closes this way.
// With a sync in flight every window is hidden with its state kept, and the next show() brings the
// same window back; otherwise the application quits.
//
// Geometry, in Qt's screen space (top left origin, y down), for a main window frame (x, y, w, h):
//   accessory (x − 130, y − 140, w + 260, 460); portal (x − backdrop.x, y − backdrop.y, w, h);
//   backdrop: the frame of the window's screen, else the primary screen's, else the first screen's,
//   else the window's frame grown by 320 left and right and 240 above and below.
//
// The controller implements the shell the onboarding screens call (onboarding_shell.h). Main queue
// only: create it there; the bindings and the finishing work run there and hold it weakly.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "onboarding/onboarding_coordinator.h"
#include "onboarding/onboarding_sync_finale.h"
#include "onboarding/onboarding_tunnel_deck_store.h"
#include "onboarding_auxiliary_window_fade.h"
#include "onboarding_shell.h"
#include "onboarding_windows.h"
#include "runtime/queue.h"
#include "runtime/subscription.h"

namespace pandrel::syncrun {
class SyncRunController;
}

namespace pandrel::shell {

// The frames the controller computes; pure.
Rect onboardingAccessoryFrame(const Rect& window);
Rect onboardingPortalFrame(const Rect& window, const Rect& backdrop);
// The backdrop's frame from the first of these that exists (see above).
Rect onboardingBackdropFrame(const Rect& window, const std::optional<Rect>& windowScreen,
                             const std::optional<Rect>& primaryScreen, const std::optional<Rect>& firstScreen);

class OnboardingWindowController final : public screens::OnboardingShell,
                                         public OnboardingMainWindowDelegate,
                                         public std::enable_shared_from_this<OnboardingWindowController> {
 public:
  static constexpr double kAccessoryOutset = 130;
  static constexpr double kAccessoryReach = 140;
  static constexpr double kAccessoryHeight = 460;
  static constexpr double kBackdropFallbackOutsetX = 320;
  static constexpr double kBackdropFallbackOutsetY = 240;

  struct Dependencies {
    // Required; kept for the controller's life.
    std::shared_ptr<onboarding::OnboardingCoordinator> coordinator;
    // Required.
    std::shared_ptr<OnboardingWindowSystem> windows;
    // The close rule reads its syncInFlight(). None: no sync is ever in flight.
    std::shared_ptr<syncrun::SyncRunController> syncRunController;
    // Default: OnboardingSyncFinale::shared().
    onboarding::OnboardingSyncFinale* finale = nullptr;
    // Cleared when the main window closes. Default: OnboardingTunnelDeckStore::shared().
    onboarding::OnboardingTunnelDeckStore* deckStore = nullptr;
    // Closes the Full Disk Access guide panel. Default: nothing.
    std::function<void()> closeFollowerPanel;
    // The queue of the bindings, the fade and the finishing work. Default: the main queue.
    runtime::Queue* queue = nullptr;
  };

  static std::shared_ptr<OnboardingWindowController> create(Dependencies dependencies);
  ~OnboardingWindowController() override;
  OnboardingWindowController(const OnboardingWindowController&) = delete;
  OnboardingWindowController& operator=(const OnboardingWindowController&) = delete;

  // Shows the onboarding window, building it (and starting the coordinator) when there is none, and
  // activates the application. Shown again over an existing window, the auxiliary windows are
  // re-decided and the nebula re-seeded ("VedArovizShouldReseed"). With a device id the windows are
  // torn down first and the new window begins the initial sync for that phone. What the window
  // system throws while it builds the main window reaches the caller.
  void show(std::optional<std::string> targetDeviceId = std::nullopt);
  // Ends onboarding: closes the guide panel at once; on the queue's next turn tears the windows down
  // and asks the application to quit. A second call before that turn is ignored.
  void finishAndQuit();

  onboarding::OnboardingCoordinator& coordinator() const { return *dependencies_.coordinator; }
  screens::OnboardingAuxiliaryWindowFade& auxiliaryFade() { return auxiliaryFade_; }

  // ---- State, for the windows' contents and tests ----
  OnboardingMainWindow* mainWindow() const { return window_.get(); }
  OnboardingBackdropWindow* backdropWindow() const { return backdropWindow_.get(); }
  OnboardingAccessoryWindow* accessoryWindow() const { return accessoryWindow_.get(); }
  int backdropEntranceTrigger() const { return backdropEntranceTrigger_; }
  int stampEntranceTrigger() const { return stampEntranceTrigger_; }
  bool shouldAnimateStampEntrance() const { return shouldAnimateStampEntrance_; }

  // ---- The onboarding shell ----
  void holdAuxiliaryFade(onboarding::OnboardingStep step, double seconds) override;
  // The teardown: closes the guide panel and every window (the main window without reporting its
  // closing). Re-entering it while it runs does nothing.
  void closeAllWindows() override;
  void terminateApplication() override;
  void closeFollowerPanel() override;

  // ---- The main window's reports ----
  void windowDidMove() override;
  void windowDidChangeState() override;
  bool windowShouldClose() override;
  void windowWillClose() override;

 private:
  explicit OnboardingWindowController(Dependencies dependencies);
  void installBindings();
  void buildWindows(const std::optional<std::string>& targetDeviceId);
  void ensureAccessoryWindow();
  void refreshAccessoryContent();
  void updateBackdropVisibility();
  void updateAccessoryVisibility();
  void updateAuxiliaryVisibility();
  void layoutBackdropWindow();
  void layoutAccessoryWindow();
  void hideAllWindows();
  void tearDownBackdrop();
  void tearDownAccessory();
  bool isBackdropStep() const;
  bool isFinaleRunning() const;
  bool isWindowVisible() const;
  bool isFrontmost() const;
  Rect backdropFrameForWindow() const;

  Dependencies dependencies_;
  runtime::Queue& queue_;
  std::unique_ptr<OnboardingMainWindow> window_;
  std::unique_ptr<OnboardingBackdropWindow> backdropWindow_;
  int backdropEntranceTrigger_ = 0;
  bool wasInBackdropStep_ = false;
  bool backdropEntranceNeedsRestart_ = false;
  screens::OnboardingAuxiliaryWindowFade auxiliaryFade_;
  std::unique_ptr<OnboardingAccessoryWindow> accessoryWindow_;
  std::optional<Rect> lastBackdropLayoutWindowFrame_;
  int stampEntranceTrigger_ = 0;
  bool shouldAnimateStampEntrance_ = false;
  bool isClosing_ = false;
  std::vector<runtime::Subscription> cancellables_;
};

}  // namespace pandrel::shell

// The onboarding windows in Qt Quick on the xcb platform (onboarding_windows.h):
//
//   - main: a frameless, transparent 720 × 488 window titled "Onboarding" that cannot be resized;
//     its content (a QML component the application names) is clipped to a rounded rectangle of
//     radius 26 and the window moves when its background is dragged (one window-manager move per
//     press, ended by the button's release).
//     Ctrl+W and the window manager's close request ask the delegate (the close rule).
//   - backdrop: OnboardingSyncTunnelBackdropView (Pandrel.Screens.Backdrop) in a transparent window
//     that clicks pass through (an empty X input shape the tunnel switches while the pointer is over
//     a tile, window_input_shape.h).
//   - accessory: OnboardingStampAccessoryView (Pandrel.Stamps) in a transparent window that takes
//     the mouse on the stamp cards alone (an X input shape that follows the cards; everywhere while a
//     card's share menu is open), its content scaled by the fade's accessory scale.
// Both auxiliary windows are override-redirect windows: the window manager neither decorates,
// focuses nor places them, so the accessory may reach above the screen's top edge where a window
// manager would push a managed window back on screen; they are raised above the main window each
// time they are ordered front. Without a compositing manager they would paint opaque: they are then
// not shown at all, and "onboarding_auxiliary_windows_hidden reason=no_compositing_manager" is
// logged once.
//
// Main thread only; made after the QGuiApplication.
#pragma once

#include <functional>
#include <memory>

#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>
#include <QVariantMap>

#include "onboarding_window_controller.h"
#include "onboarding_windows.h"

namespace pandrel::shell {

class QtOnboardingWindowSystem final : public OnboardingWindowSystem {
 public:
  static constexpr int kWidth = 720;
  static constexpr int kHeight = 488;
  static constexpr double kCornerRadius = 26;

  struct Options {
    // The main window's content: a QML component whose root is an Item; made anew for each window.
    QUrl content;
    QVariantMap contentProperties;
    // Called with each new content item before the window shows.
    std::function<void(QQuickItem&)> onContentCreated;
    // Asks the application to quit. Default: QCoreApplication::quit().
    std::function<void()> quit;
    // Told each time the backdrop window goes on or off the screen.
    std::function<void(bool visible)> onBackdropVisibilityChanged;
  };

  explicit QtOnboardingWindowSystem(Options options);
  ~QtOnboardingWindowSystem() override;

  // The application's controller over `system`: `dependencies.windows` is set to it, and its
  // accessory windows follow the controller's fade.
  static std::shared_ptr<OnboardingWindowController> makeController(
      const std::shared_ptr<QtOnboardingWindowSystem>& system, OnboardingWindowController::Dependencies dependencies);

  // Throws std::runtime_error with QML's errors when the content cannot be made.
  std::unique_ptr<OnboardingMainWindow> makeMainWindow() override;
  std::unique_ptr<OnboardingBackdropWindow> makeBackdropWindow(const Rect& frame, const Rect& portalFrame,
                                                               int entranceTrigger) override;
  std::unique_ptr<OnboardingAccessoryWindow> makeAccessoryWindow(
      const Rect& frame, const std::optional<onboarding::OnboardingMessageStatsSummary>& summary, int entranceTrigger,
      bool shouldAnimateEntrance) override;
  std::optional<Rect> primaryScreenFrame() const override;
  std::optional<Rect> firstScreenFrame() const override;
  void activateApplication() override;
  void terminateApplication() override;

  QQmlEngine& engine() { return *engine_; }
  // The main window last made, while it exists.
  QQuickWindow* mainQuickWindow() const { return mainWindow_; }

  // Whether auxiliary windows can be shown (a compositing manager runs); logs the first refusal.
  static bool auxiliaryWindowsCanShow();

 private:
  Options options_;
  // Deleted after the windows made with it, which are deleted later too.
  QQmlEngine* engine_;
  QPointer<QQuickWindow> mainWindow_;
  const screens::OnboardingAuxiliaryWindowFade* fade_ = nullptr;
};

// Qt's geometry as a frame, and back.
Rect frameOfRect(const QRect& rect);
QRect rectOfFrame(const Rect& frame);

}  // namespace pandrel::shell

/*
 * Runs the onboarding main window together with two auxiliary windows that follow it, a
 * full-screen backdrop and an accessory above it. Changes of step, finale phase, application
 * activity and window state all lead to the same update functions, which read the current state
 * afresh and decide whether each auxiliary window is shown, faded out or laid out again. show()
 * builds the windows or brings the existing ones forward, and the main window reports its moves
 * and closing back through the delegate calls at the end. The auxiliary windows depend on the main
 * window's frame, so they are made after it and torn down with it.
 */
#include "onboarding_window_controller.h"

#include <stdexcept>

#include "core/platform_state.h"
#include "runtime/application_activity.h"
#include "runtime/main_queue.h"
#include "runtime/notification_center.h"
#include "sync/sync_run_controller.h"

namespace pandrel::shell {

using onboarding::OnboardingStep;
using Phase = onboarding::OnboardingSyncFinale::Phase;

namespace {

// Makes the nebula behind the onboarding screens start afresh.
constexpr const char* kOnboardingNebulaReseedNotification = "VedArovizShouldReseed";

}  // namespace

// The height is fixed and does not follow the window's. With the outset at 130, the reach at 140
// and the height at 460, a window at (440, 256) sized 720 × 488 gives (310, 116) sized 980 × 460.
Rect onboardingAccessoryFrame(const Rect& window) {
  using C = OnboardingWindowController;
  return {window.x - C::kAccessoryOutset, window.y - C::kAccessoryReach, window.width + 2 * C::kAccessoryOutset,
          C::kAccessoryHeight};
}

// Turns the window's screen position into the backdrop's own coordinates. On a second screen
// starting at x = 1600, a window at x = 2040 has its portal at x = 440.
Rect onboardingPortalFrame(const Rect& window, const Rect& backdrop) {
  return {window.x - backdrop.x, window.y - backdrop.y, window.width, window.height};
}

// The first known frame wins: the window's own screen, then the primary, then the first. With no
// screen known, the window's frame is grown by the fallback outsets on both sides, which keeps the
// window centred in the backdrop.
Rect onboardingBackdropFrame(const Rect& window, const std::optional<Rect>& windowScreen,
                             const std::optional<Rect>& primaryScreen, const std::optional<Rect>& firstScreen) {
  if (windowScreen) return *windowScreen;
  if (primaryScreen) return *primaryScreen;
  if (firstScreen) return *firstScreen;
  using C = OnboardingWindowController;
  return {window.x - C::kBackdropFallbackOutsetX, window.y - C::kBackdropFallbackOutsetY,
          window.width + 2 * C::kBackdropFallbackOutsetX, window.height + 2 * C::kBackdropFallbackOutsetY};
}

// Creation takes two steps because the bindings need weak_from_this(), which yields nothing until
// a shared_ptr owns the controller. Throws before anything is made if the coordinator or the
// window system is null.
std::shared_ptr<OnboardingWindowController> OnboardingWindowController::create(Dependencies dependencies) {
  if (!dependencies.coordinator || !dependencies.windows) {
    throw std::invalid_argument("the onboarding window controller needs a coordinator and a window system");
  }
  std::shared_ptr<OnboardingWindowController> controller(new OnboardingWindowController(std::move(dependencies)));
  controller->installBindings();
  return controller;
}

// The later initialisers read dependencies_, since the parameter has already been moved from. The
// finale and the deck store fall back to the shared instances here, so the other methods use them
// without a null check.
OnboardingWindowController::OnboardingWindowController(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      queue_(dependencies_.queue ? *dependencies_.queue : runtime::mainQueue()),
      auxiliaryFade_({[] { return platformState().reduceMotion(); }, &queue_}) {
  if (!dependencies_.finale) dependencies_.finale = &onboarding::OnboardingSyncFinale::shared();
  if (!dependencies_.deckStore) dependencies_.deckStore = &onboarding::OnboardingTunnelDeckStore::shared();
}

OnboardingWindowController::~OnboardingWindowController() {
  cancellables_.clear();
  if (window_) window_->setDelegate(nullptr);
}

// The handlers hold the controller weakly, so a delivery still queued when it goes away does
// nothing. They ignore the delivered value and read the current state instead, which keeps a late
// delivery from applying an outdated step or phase.
void OnboardingWindowController::installBindings() {
  const std::weak_ptr<OnboardingWindowController> weak = weak_from_this();
  auto& coordinator = *dependencies_.coordinator;
  cancellables_.push_back(coordinator.currentStep().publisher().removeDuplicates().receiveOn(queue_).sink(
      [weak](const OnboardingStep&) {
        if (auto self = weak.lock()) self->updateAuxiliaryVisibility();
      }));
  cancellables_.push_back(coordinator.messageStatsSummary().publisher().removeDuplicates().receiveOn(queue_).sink(
      [weak](const std::optional<onboarding::OnboardingMessageStatsSummary>&) {
        if (auto self = weak.lock()) self->refreshAccessoryContent();
      }));
  cancellables_.push_back(
      dependencies_.finale->phase().publisher().removeDuplicates().receiveOn(queue_).sink([weak](const Phase&) {
        if (auto self = weak.lock()) self->updateBackdropVisibility();
      }));
  for (const char* name : {kApplicationDidBecomeActiveNotification, kApplicationDidResignActiveNotification}) {
    cancellables_.push_back(runtime::NotificationCenter::defaultCenter().addObserver(
        name,
        [weak](const runtime::Notification&) {
          if (auto self = weak.lock()) self->updateAuxiliaryVisibility();
        },
        &queue_));
  }
}

// ---- Show, build, tear down ----

void OnboardingWindowController::show(std::optional<std::string> targetDeviceId) {
  // A device id asks for a new initial sync, so existing windows are closed and built again.
  // Without one, existing windows, hidden ones included, are brought back as they were.
  if (targetDeviceId) closeAllWindows();
  if (window_) {
    updateAuxiliaryVisibility();
    runtime::NotificationCenter::defaultCenter().post(kOnboardingNebulaReseedNotification);
    window_->makeKeyAndOrderFront();
    dependencies_.windows->activateApplication();
    return;
  }
  buildWindows(targetDeviceId);
}

// The coordinator starts before the windows exist, so they are built over the step it has settled
// on, including an initial sync for the given device.
void OnboardingWindowController::buildWindows(const std::optional<std::string>& targetDeviceId) {
  auto& coordinator = *dependencies_.coordinator;
  coordinator.start();
  if (targetDeviceId) coordinator.beginInitialSync(targetDeviceId);

  window_ = dependencies_.windows->makeMainWindow();
  window_->setDelegate(this);

  // The portal is relative to the backdrop, so both frames must come from the same computed value.
  const Rect backdropFrame = backdropFrameForWindow();
  backdropWindow_ = dependencies_.windows->makeBackdropWindow(
      backdropFrame, onboardingPortalFrame(window_->frame(), backdropFrame), backdropEntranceTrigger_);
  ensureAccessoryWindow();

  // The main window is ordered front before the visibility update, because the auxiliary windows
  // depend on it being visible and, outside the finale, key.
  window_->makeKeyAndOrderFront();
  updateAuxiliaryVisibility();
  dependencies_.windows->activateApplication();
}

// Does nothing if the accessory exists or there is no main window to place it by, so it can be
// called before each showing.
void OnboardingWindowController::ensureAccessoryWindow() {
  if (accessoryWindow_ || !window_) return;
  accessoryWindow_ = dependencies_.windows->makeAccessoryWindow(
      onboardingAccessoryFrame(window_->frame()), dependencies_.coordinator->messageStatsSummary().get(),
      stampEntranceTrigger_, shouldAnimateStampEntrance_);
}

void OnboardingWindowController::refreshAccessoryContent() {
  if (!accessoryWindow_) return;
  accessoryWindow_->setContent(dependencies_.coordinator->messageStatsSummary().get(), stampEntranceTrigger_,
                               shouldAnimateStampEntrance_);
}

void OnboardingWindowController::closeAllWindows() {
  // Stops a nested call, for instance from the follower panel's callback, from starting a second
  // teardown.
  if (isClosing_) return;
  isClosing_ = true;
  closeFollowerPanel();
  tearDownBackdrop();
  tearDownAccessory();
  // Moving the pointer out first leaves window_ null, so code that runs during the close already
  // finds no main window.
  if (auto window = std::move(window_)) {
    window->setDelegate(nullptr);  // no closing report reaches the controller
    window->close();
  }
  isClosing_ = false;
}

// A page swap the finale still has pending is performed before its backdrop goes. Clearing the
// step flags makes the next backdrop treat a backdrop step as newly entered and play its entrance
// again.
void OnboardingWindowController::tearDownBackdrop() {
  dependencies_.finale->performPendingPageSwap();
  lastBackdropLayoutWindowFrame_.reset();
  wasInBackdropStep_ = false;
  backdropEntranceNeedsRestart_ = false;
  if (auto backdrop = std::move(backdropWindow_)) backdrop->close();
}

void OnboardingWindowController::tearDownAccessory() {
  if (auto accessory = std::move(accessoryWindow_)) accessory->close();
}

// Unlike closeAllWindows(), this keeps the window objects, so a later show() without a device id
// brings the same ones back.
void OnboardingWindowController::hideAllWindows() {
  closeFollowerPanel();
  dependencies_.finale->performPendingPageSwap();
  if (accessoryWindow_) accessoryWindow_->hide();
  if (backdropWindow_) backdropWindow_->hide();
  if (window_) window_->hide();
}

void OnboardingWindowController::finishAndQuit() { screens::finishOnboarding(weak_from_this(), queue_); }

void OnboardingWindowController::holdAuxiliaryFade(OnboardingStep step, double seconds) {
  auxiliaryFade_.hold(step, seconds);
}

void OnboardingWindowController::terminateApplication() { dependencies_.windows->terminateApplication(); }

void OnboardingWindowController::closeFollowerPanel() {
  if (dependencies_.closeFollowerPanel) dependencies_.closeFollowerPanel();
}

// ---- Visibility ----

bool OnboardingWindowController::isBackdropStep() const {
  const OnboardingStep step = dependencies_.coordinator->currentStep().get();
  return step == OnboardingStep::syncing || step == OnboardingStep::warpPreview;
}

bool OnboardingWindowController::isFinaleRunning() const {
  return dependencies_.finale->phase().get() != Phase::idle;
}

bool OnboardingWindowController::isWindowVisible() const {
  return window_ && window_->isVisible() && window_->isExposed();
}

bool OnboardingWindowController::isFrontmost() const {
  return platformState().isApplicationActive() && isWindowVisible() && window_->isKey();
}

Rect OnboardingWindowController::backdropFrameForWindow() const {
  const OnboardingWindowSystem& windows = *dependencies_.windows;
  return onboardingBackdropFrame(window_->frame(), window_->screenFrame(), windows.primaryScreenFrame(),
                                 windows.firstScreenFrame());
}

void OnboardingWindowController::updateAuxiliaryVisibility() {
  updateBackdropVisibility();
  updateAccessoryVisibility();
}

void OnboardingWindowController::updateBackdropVisibility() {
  if (!window_) return;
  const bool backdropStep = isBackdropStep();
  // The entry into a backdrop step is recorded even when the backdrop cannot be shown yet. If
  // syncing begins while another application is in front, the flag stays set and the entrance
  // plays once the window is frontmost.
  if (backdropStep && !wasInBackdropStep_) backdropEntranceNeedsRestart_ = true;
  wasInBackdropStep_ = backdropStep;
  if (!backdropWindow_) return;

  // A backdrop step needs the window frontmost, while a running finale needs it merely visible, so
  // losing focus does not cut the finale short.
  const bool wanted = (backdropStep && isFrontmost()) || (isFinaleRunning() && isWindowVisible());
  if (!wanted) {
    auxiliaryFade_.hide(backdropWindow_.get(), auxiliaryFade_.backdropHoldUntil(), false);
    return;
  }
  // The raised trigger marks a new entrance. A running finale postpones it, leaving the flag set,
  // so its content is not replaced midway.
  if (backdropEntranceNeedsRestart_ && !isFinaleRunning()) {
    backdropEntranceNeedsRestart_ = false;
    ++backdropEntranceTrigger_;
    const Rect frame = backdropFrameForWindow();
    backdropWindow_->setContent(onboardingPortalFrame(window_->frame(), frame), backdropEntranceTrigger_, true);
  }
  layoutBackdropWindow();
  backdropWindow_->setOpacity(1.0);
  backdropWindow_->orderFront();
}

void OnboardingWindowController::updateAccessoryVisibility() {
  if (!window_) return;
  if (dependencies_.coordinator->currentStep().get() != OnboardingStep::messageStats || !isFrontmost()) {
    auxiliaryFade_.hide(accessoryWindow_.get(), auxiliaryFade_.accessoryHoldUntil(), true);
    return;
  }
  // A new entrance is due only when the accessory is coming on screen. Updates while it is already
  // visible keep the trigger, so the stamps do not enter again on every change of focus.
  if (!accessoryWindow_ || !accessoryWindow_->isVisible()) {
    ++stampEntranceTrigger_;
    shouldAnimateStampEntrance_ = !platformState().reduceMotion();
  }
  ensureAccessoryWindow();
  if (!accessoryWindow_) return;
  layoutAccessoryWindow();
  refreshAccessoryContent();
  // Cleared once the content has been given its entrance, so a summary arriving later refreshes
  // the stamps without asking for the animation again. It must follow refreshAccessoryContent(),
  // which reads it.
  shouldAnimateStampEntrance_ = false;
  auxiliaryFade_.resetAccessoryScale();
  accessoryWindow_->setOpacity(1.0);
  accessoryWindow_->orderFront();
}

// ---- Layout ----

void OnboardingWindowController::layoutBackdropWindow() {
  if (!window_ || !backdropWindow_) return;
  // The finale plays in the frame it began in.
  if (isFinaleRunning()) return;
  const Rect target = backdropFrameForWindow();
  const Rect windowFrame = window_->frame();
  // Both frames are compared because a move within one screen leaves the target unchanged but
  // shifts the portal: from x = 440 to x = 500 on a screen at 0, the backdrop stays put and its
  // portal must still move by 60.
  if (backdropWindow_->frame() == target && lastBackdropLayoutWindowFrame_ == windowFrame) return;
  lastBackdropLayoutWindowFrame_ = windowFrame;
  backdropWindow_->setFrame(target);
  backdropWindow_->setContent(onboardingPortalFrame(windowFrame, target), backdropEntranceTrigger_, false);
}

void OnboardingWindowController::layoutAccessoryWindow() {
  if (!window_ || !accessoryWindow_) return;
  const Rect target = onboardingAccessoryFrame(window_->frame());
  if (accessoryWindow_->frame() != target) accessoryWindow_->setFrame(target);
}

// ---- The main window's reports ----

void OnboardingWindowController::windowDidMove() {
  layoutBackdropWindow();
  layoutAccessoryWindow();
}

void OnboardingWindowController::windowDidChangeState() { updateAuxiliaryVisibility(); }

// With a main window present the answer is false, as the request is handled here: a sync in flight
// only hides the windows, otherwise the application is asked to terminate. Without a sync run
// controller, no sync counts as in flight.
bool OnboardingWindowController::windowShouldClose() {
  if (!window_) return true;
  const bool syncInFlight = dependencies_.syncRunController && dependencies_.syncRunController->syncInFlight();
  if (syncInFlight) {
    hideAllWindows();
  } else {
    terminateApplication();
  }
  return false;
}

// Handles a close reported by the window itself; closeAllWindows() detaches the delegate first and
// so does not come through here. This path also clears the deck store, which closeAllWindows()
// leaves alone. With window_ reset, the next show() builds new windows.
void OnboardingWindowController::windowWillClose() {
  closeFollowerPanel();
  tearDownBackdrop();
  tearDownAccessory();
  dependencies_.deckStore->clear();
  if (window_) window_->setDelegate(nullptr);
  window_.reset();
  isClosing_ = false;
}

}  // namespace pandrel::shell

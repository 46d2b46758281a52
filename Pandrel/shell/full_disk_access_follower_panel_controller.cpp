/*
 * Decides when the guide panel shows and where, by polling the desktop. open() makes the panel
 * once, starts a chain of one-shot ticks and adds one delayed re-placement; each of these ends in
 * repositionPanel(), which reads the applications first and then the windows, and moves, shows or
 * hides the panel. The validity of trackingTimer_ is the "following" state, and isDraggingBundle_,
 * set by the panel's callback, suspends placement while the ticks go on.
 */
#include "full_disk_access_follower_panel_controller.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "sync/full_disk_access_monitor.h"
#include "runtime/main_queue.h"
#include "runtime/settings_store.h"

namespace pandrel::shell {

namespace {

const Logger& logger() {
  static const Logger instance = PandrelLog::logger(PandrelLogCategory::permissions);
  return instance;
}

}  // namespace

FullDiskAccessFollowerPanelController::Settings FullDiskAccessFollowerPanelController::Settings::fromStore(
    const runtime::SettingsStore& store) {
  Settings settings;
  // A key the store has no string for leaves the default in place, independently of the other key.
  if (auto identifier = store.string("fullDiskAccessFollower.settingsBundleIdentifier")) {
    settings.settingsBundleIdentifier = std::move(*identifier);
  }
  if (auto name = store.string("fullDiskAccessFollower.settingsOwnerName")) settings.settingsOwnerName = std::move(*name);
  return settings;
}

std::shared_ptr<FullDiskAccessFollowerPanelController> FullDiskAccessFollowerPanelController::create(
    Settings settings, std::shared_ptr<WindowListProvider> windows, std::shared_ptr<RunningAppsProvider> apps,
    FollowerPanelFactory makePanel) {
  // The constructor is private, which rules out make_shared. A shared_ptr must own the object,
  // because weak_from_this() would otherwise give an empty pointer and the queued work would do
  // nothing.
  return std::shared_ptr<FullDiskAccessFollowerPanelController>(new FullDiskAccessFollowerPanelController(
      std::move(settings), std::move(windows), std::move(apps), std::move(makePanel)));
}

FullDiskAccessFollowerPanelController::FullDiskAccessFollowerPanelController(Settings settings,
                                                                             std::shared_ptr<WindowListProvider> windows,
                                                                             std::shared_ptr<RunningAppsProvider> apps,
                                                                             FollowerPanelFactory makePanel)
    : settings_(std::move(settings)),
      windows_(std::move(windows)),
      apps_(std::move(apps)),
      makePanel_(std::move(makePanel)) {}

FullDiskAccessFollowerPanelController::~FullDiskAccessFollowerPanelController() { trackingTimer_.cancel(); }

void FullDiskAccessFollowerPanelController::open() {
  logger().debug("full_disk_access_follower_panel_opened");
  syncrun::FullDiskAccessMonitor::openFullDiskAccessSettings();
  makePanelIfNeeded();
  if (!trackingTimer_.valid()) scheduleTick();
  // Placed before it is shown, so that with the settings window already active the panel appears
  // in its final position.
  repositionPanel();
  // Shown at once, before the settings program has come forward; the next tick hides it again when
  // that program is not active by then.
  panel_->orderFront();
  runtime::mainQueue().after(kSettleDelay, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->repositionPanel();
  });
}

void FullDiskAccessFollowerPanelController::close() {
  trackingTimer_.cancel();
  // The empty handle is what isTracking(), the next open() and the tick itself test, so it has to
  // replace the cancelled one.
  trackingTimer_ = {};
  // A flag left set would make repositionPanel() return early after the next open().
  isDraggingBundle_ = false;
  if (panel_) panel_->orderOut();
}

void FullDiskAccessFollowerPanelController::makePanelIfNeeded() {
  if (panel_) return;
  // The controller owns the panel and the panel keeps this callback, so a strong pointer here
  // would be a cycle that keeps both alive.
  panel_ = makePanel_([weak = weak_from_this()](bool isDragging) {
    if (const auto self = weak.lock()) self->isDraggingBundle_ = isDragging;
  });
}

void FullDiskAccessFollowerPanelController::scheduleTick() {
  trackingTimer_ = runtime::mainQueue().after(kTrackingInterval, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || !self->trackingTimer_.valid()) return;
    // Queued before the placement, so trackingTimer_ already holds the next tick while
    // repositionPanel() runs, and a close() from there would cancel it.
    self->scheduleTick();
    self->repositionPanel();
  });
}

void FullDiskAccessFollowerPanelController::repositionPanel() {
  if (!panel_ || isDraggingBundle_) return;
  const std::vector<RunningApplication> running = apps_->runningApplications(settings_.settingsBundleIdentifier);
  const bool settingsActive = std::any_of(running.begin(), running.end(), [](const RunningApplication& app) {
    return !app.isTerminated && app.isActive;
  });
  if (!settingsActive) {
    panel_->orderOut();
    return;
  }
  const std::vector<Screen> screens = windows_->screens();
  const std::optional<Rect> settingsFrame = settingsWindowFrame(running, desktopFrame(screens));
  if (!settingsFrame) {
    panel_->orderOut();
    return;
  }
  const Rect frame = panelFrame(*settingsFrame, screens);
  // Exact comparison: it relies on frame() returning what was last set. A panel that answered
  // rounded values could be set again on every tick.
  if (panel_->frame() != frame) panel_->setFrame(frame);
  if (!panel_->isVisible()) panel_->orderFront();
}

std::optional<Rect> FullDiskAccessFollowerPanelController::settingsWindowFrame(
    const std::vector<RunningApplication>& running, const std::optional<Rect>& desktop) {
  SettingsOwner owner{std::nullopt, settings_.settingsOwnerName};
  const auto live = std::find_if(running.begin(), running.end(), [](const RunningApplication& app) {
    return !app.isTerminated;
  });
  // The caller has already found an active instance that is not terminated, so a pid is found here
  // too.
  if (live != running.end()) owner.pid = live->pid;
  const std::optional<std::vector<WindowDescription>> windows = windows_->onScreenWindows();
  if (!windows) return std::nullopt;
  // Qualified because the member of the same name hides the free function.
  return shell::settingsWindowFrame(*windows, owner, desktop);
}

}  // namespace pandrel::shell

/*
 * Joins the onboarding screens to the application's account, sync and window objects.
 * ApplicationOnboardingWindow creates its coordinator and its set of windows on first use and
 * keeps both for later calls. OnboardingWindows pairs a Qt window system with a controller; when
 * the system reports new content, it attaches a fresh view object built from the screen makers and
 * then runs the caller's hook. Backdrop visibility arrives through a separate callback and is
 * remembered, so that content made later starts with the current value.
 */
#include "onboarding_window_content.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include "account/auth_manager.h"
#include "connect_iphone_pairing.h"
#include "core/connect/curl_http_client.h"
#include "core/server_configuration.h"
#include "full_disk_access_follower_panel_controller.h"
#include "onboarding/onboarding_resync_view_model.h"
#include "onboarding/onboarding_syncing_view_model.h"

// The modules of the main window's content; the backdrop's and the stamp row's come with the Qt
// windows (qt_onboarding_windows.cpp).
Q_IMPORT_QML_PLUGIN(Pandrel_Screens_RootPlugin)
Q_IMPORT_QML_PLUGIN(Pandrel_Screens_SyncPlugin)
Q_IMPORT_QML_PLUGIN(Pandrel_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_GalleryPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_NebulaPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_StarsPlugin)

namespace pandrel::shell {

// The makers capture shared pointers by value, so the account, sync and HTTP objects live at least
// as long as any copy of the makers. Each call to a view model maker creates a new view model.
OnboardingScreenMakers makeOnboardingScreenMakers(std::shared_ptr<account::AuthManager> authManager,
                                                  std::shared_ptr<syncrun::SyncRunController> syncRunController,
                                                  std::shared_ptr<connect::HTTPClient> http) {
  OnboardingScreenMakers makers;
  makers.makeSyncingViewModel = [syncRunController, http] {
    onboarding::OnboardingSyncingViewModel::Dependencies dependencies;
    dependencies.syncRunController = syncRunController;
    // The base URL is read when a syncing view model is made, not when the makers are built; the
    // HTTP client is shared by all of them.
    dependencies.syncRunClient = onboarding::OnboardingSyncRunCalls::of(
        sync::OnboardingSyncRunClient(core::ServerConfiguration::baseURL(), http, std::nullopt, std::nullopt,
                                      core::TransientRequestRetryPolicy::syncAPI()));
    return onboarding::OnboardingSyncingViewModel::create(std::move(dependencies));
  };
  makers.makeResyncViewModel = [syncRunController] {
    onboarding::OnboardingResyncViewModel::Dependencies dependencies;
    dependencies.syncRunController = syncRunController;
    return onboarding::OnboardingResyncViewModel::create(std::move(dependencies));
  };
  makers.makeConnectIPhonePairing = [authManager]() -> std::shared_ptr<screens::ConnectIPhonePairing> {
    return screens::makeConnectIPhonePairing(authManager);
  };
  return makers;
}

OnboardingWindows::OnboardingWindows(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
  if (!dependencies_.closeFollowerPanel) {
    dependencies_.closeFollowerPanel = [] { FullDiskAccessFollowerPanelController::shared()->close(); };
  }
  QtOnboardingWindowSystem::Options options;
  options.content = QUrl(QStringLiteral("qrc:/qt/qml/Pandrel/Screens/Root/OnboardingView.qml"));
  // Both callbacks hold a plain this, so they must not run after this object is gone; the
  // destructor therefore closes the windows itself.
  options.onContentCreated = [this](QQuickItem& content) { contentCreated(content); };
  options.onBackdropVisibilityChanged = [this](bool visible) { backdropVisibilityChanged(visible); };
  options.quit = dependencies_.quit;
  system_ = std::make_shared<QtOnboardingWindowSystem>(std::move(options));

  OnboardingWindowController::Dependencies windows;
  // Copied, not moved: contentCreated reads the coordinator again for each new content item.
  windows.coordinator = dependencies_.coordinator;
  windows.syncRunController = dependencies_.syncRunController;
  windows.closeFollowerPanel = dependencies_.closeFollowerPanel;
  // The controller works on system_, so the system has to exist first.
  controller_ = QtOnboardingWindowSystem::makeController(system_, std::move(windows));
}

OnboardingWindows::~OnboardingWindows() {
  // Closing comes first, while the controller, the system and the members their callbacks use are
  // all still there. The controller is then released before the system it works on.
  controller_->closeAllWindows();
  controller_.reset();
  system_.reset();
}

// A view object for this window alone: a window that replaces another (a show with a device id)
// must not share one with the view that goes away later, which tells its object it disappeared.
// Owned by the window, it outlives the view, which tells it so as it goes.
void OnboardingWindows::contentCreated(QQuickItem& content) {
  screens::OnboardingViewObject::Dependencies view;
  view.coordinator = dependencies_.coordinator;
  // controller_ is set at the end of the constructor; content created before that would get an
  // empty shell.
  view.shell = controller_;
  view.makeSyncingViewModel = dependencies_.makers.makeSyncingViewModel;
  view.makeResyncViewModel = dependencies_.makers.makeResyncViewModel;
  view.makeConnectIPhonePairing = dependencies_.makers.makeConnectIPhonePairing;
  // Content that is not in a window yet owns the view object itself.
  QObject* owner = content.window() != nullptr ? static_cast<QObject*>(content.window()) : &content;
  // view_ follows the newest view object only. An earlier one is not deleted here; it goes with
  // its own owner.
  view_ = new screens::OnboardingViewObject(std::move(view), owner);
  // Set before the model is assigned, so the content's first look at the model already finds the
  // current backdrop state.
  view_->setProperty("backdropVisible", backdropVisible_);
  content.setProperty("model", QVariant::fromValue<QObject*>(view_.data()));
  // Runs last, so the hook finds the model in place.
  if (dependencies_.contentCreated) dependencies_.contentCreated(content);
}

void OnboardingWindows::backdropVisibilityChanged(bool visible) {
  // Stored even when there is no view object, because contentCreated passes the value to the next
  // one.
  backdropVisible_ = visible;
  if (view_) view_->setProperty("backdropVisible", visible);
}

ApplicationOnboardingWindow::ApplicationOnboardingWindow(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

ApplicationOnboardingWindow::~ApplicationOnboardingWindow() = default;

const std::shared_ptr<onboarding::OnboardingCoordinator>& ApplicationOnboardingWindow::coordinator() {
  // Whichever of show() and resetForNewSetup() comes first creates the coordinator. The test and
  // the assignment take no lock, so calls must not overlap.
  if (!coordinator_) {
    onboarding::OnboardingCoordinator::Dependencies flow;
    flow.guidePanel = FullDiskAccessFollowerPanelController::shared();
    flow.syncRunController = dependencies_.syncRunController;
    flow.quitApplication = [] { QCoreApplication::quit(); };
    flow.copyToClipboard = [](const std::string& text) {
      // Qt's clipboard belongs to the GUI thread, so this must be called there.
      QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    };
    coordinator_ = onboarding::OnboardingCoordinator::create(std::move(flow));
  }
  return coordinator_;
}

void ApplicationOnboardingWindow::show(const std::shared_ptr<account::AuthManager>& authManager) {
  // authManager matters only on the call that builds the windows: later calls show the same set,
  // whose makers keep the first one.
  if (!windows_) {
    OnboardingWindows::Dependencies dependencies;
    dependencies.coordinator = coordinator();
    dependencies.syncRunController = dependencies_.syncRunController;
    dependencies.makers = makeOnboardingScreenMakers(authManager, dependencies_.syncRunController,
                                                     std::make_shared<connect::CurlHTTPClient>());
    dependencies.contentCreated = dependencies_.contentCreated;
    windows_ = std::make_unique<OnboardingWindows>(std::move(dependencies));
  }
  windows_->controller().show();
}

// Works before the first show() as well, creating the coordinator if needed; the windows are not
// touched here.
void ApplicationOnboardingWindow::resetForNewSetup() { coordinator()->resetForNewSetup(); }

bool ApplicationOnboardingWindow::isMainWindowVisible() const {
  // Before the first show() there is no set of windows, and afterwards the system may have no main
  // window; both cases answer false, and asking creates nothing.
  const QQuickWindow* window = windows_ ? windows_->system().mainQuickWindow() : nullptr;
  return window != nullptr && window->isVisible();
}

}  // namespace pandrel::shell

// pandrel: the desktop application. main() takes the launch date, hands a second launch to the
// running instance (reopen_channel.h), and otherwise runs PandrelApp's start-up (pandrel_app.h): crash
// reporting, the services with the real sync run body, analytics, the install record, the identity
// observation, the revocation handler, the engine, and the window coordinator, which the delegate
// starts once the event loop runs. The window the coordinator shows is the onboarding window
// (onboarding_window_content.h); the application menu is each onboarding main window's context
// menu. When updating is configured the coordinator starts the updater, and a ready update is
// installed on quit.
//
// Test hook: with PANDREL_TEST_HOOK_DIR set, the program takes requests (grab, step, link, quit) from
// the user's own tests over a local socket (test_hook.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include "app_window_coordinator.h"
#include "appcast_updater_backend.h"
#include "application_menu.h"
#include "bundled_fonts.h"
#include "core/app_info.h"
#include "core/platform_state.h"
#include "core/process_dumps.h"
#include "journeys/journey_reporter.h"
#include "launch_facts.h"
#include "onboarding_window_content.h"
#include "pandrel_app.h"
#include "reopen_channel.h"
#include "software_updater.h"
#include "test_hook.h"
#include "update_dialog.h"
#include "qt_main_queue.h"
#include "qt_platform_state.h"
#include "runtime/main_queue.h"

namespace {

// The updater: its user-initiated checks answered by the update dialog, and a ready update installed
// when the application quits. The window coordinator starts it when it is configured.
struct SoftwareUpdates {
  std::weak_ptr<pandrel::shell::AppcastUpdaterBackend> backend;
  pandrel::shell::UpdateDialog dialog;
};

std::shared_ptr<pandrel::shell::SoftwareUpdater> makeSoftwareUpdater(
    SoftwareUpdates& updates, std::shared_ptr<pandrel::syncrun::SyncRunController> controller) {
  SoftwareUpdates* raw = &updates;
  const std::string version = pandrel::AppInfo::main().shortVersion.value_or("unknown");
  auto updater = pandrel::shell::SoftwareUpdater::create(
      pandrel::AppInfo::main(), std::move(controller),
      pandrel::shell::AppcastUpdaterBackend::factory(
          [raw, version](pandrel::shell::AppcastUpdaterOptions& options) {
            options.presenter = [raw, version](const pandrel::shell::UserUpdateCheckResult& result) {
              raw->dialog.present(result, version, [raw] {
                if (auto backend = raw->backend.lock()) backend->installAndRelaunch();
              });
            };
            options.quitApplication = [] { QGuiApplication::quit(); };
          },
          [raw](const std::shared_ptr<pandrel::shell::AppcastUpdaterBackend>& backend) { raw->backend = backend; }));
  if (updater->isConfigured()) {
    QObject::connect(QGuiApplication::instance(), &QCoreApplication::aboutToQuit, [raw] {
      if (auto backend = raw->backend.lock()) backend->installOnQuit();
    });
  }
  return updater;
}

// The desktop's activation of the application, as the delegate hears it.
void followApplicationState(pandrel::shell::AppDelegate& delegate) {
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, [&delegate](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) {
      delegate.applicationDidBecomeActive();
    } else {
      delegate.applicationDidResignActive();
    }
  });
  if (QGuiApplication::applicationState() == Qt::ApplicationActive) delegate.applicationDidBecomeActive();
}

// Without a display Qt's own start-up aborts with advice about reinstalling: say in one line what
// is missing instead. A platform chosen explicitly (QT_QPA_PLATFORM, -platform) is Qt's to check.
bool hasDisplay(int argc, char** argv) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return true;
  }
  std::fprintf(stderr,
               "pandrel: no display to open the window on: set DISPLAY (X11) or WAYLAND_DISPLAY (Wayland), "
               "or run it headless with xvfb-run -a %s\n",
               argv[0]);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Credentials live in this process's memory: no core file, no reading it from outside.
  pandrel::denyProcessDumps();
  pandrel::shell::recordLaunchDate();
  if (!hasDisplay(argc, argv)) return 1;
  // The onboarding windows are X11 windows (override-redirect auxiliary windows with an X input
  // shape): where an X server answers (XWayland too) the program runs as an X11 client, unless a
  // platform was chosen (QT_QPA_PLATFORM, or -platform, which Qt reads over this).
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    ::setenv("QT_QPA_PLATFORM", "xcb", /*overwrite=*/0);
  }
  // Qt Quick renders on the GUI thread, when something asks for a frame (the frame beat's clients,
  // a running animation), and only then.
  ::setenv("QSG_RENDER_LOOP", "basic", /*overwrite=*/0);
  QGuiApplication app(argc, argv);
  // The name the user sees, from the identity the build wrote beside the program.
  const QString name = QString::fromStdString(pandrel::AppInfo::main().displayName.value_or("Pandrel"));
  QGuiApplication::setApplicationName(name);
  QGuiApplication::setApplicationDisplayName(name);

  // A second launch hands itself to the running instance and ends.
  QString reopenChannelPath;
  try {
    reopenChannelPath = pandrel::shell::ReopenChannel::standardPath();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pandrel: %s\n", error.what());
    return 1;
  }
  switch (pandrel::shell::ReopenChannel::forwardReopen(reopenChannelPath)) {
    case pandrel::shell::ReopenChannel::Forwarded::delivered:
      std::fprintf(stderr, "pandrel: already running; its window was asked to come forward\n");
      return 0;
    case pandrel::shell::ReopenChannel::Forwarded::noAnswer:
      std::fprintf(stderr, "pandrel: another instance is running but did not answer\n");
      return 1;
    case pandrel::shell::ReopenChannel::Forwarded::noInstance:
      break;
  }
  pandrel::shell::installBundledFonts();

  pandrel::runtime::ScopedMainQueue mainQueue(std::make_shared<pandrel::shell::QtMainQueue>());
  pandrel::ScopedPlatformState platform(std::make_shared<pandrel::shell::QtPlatformState>());
  // The journey reporter's upload work on the pool reads the keychain and posts to the main queue:
  // it is ended while both are still there, however main ends.
  struct CloseJourneyReporter {
    ~CloseJourneyReporter() { pandrel::journeys::OnboardingJourneyReporter::closeShared(); }
  } closeJourneyReporter;

  try {
    SoftwareUpdates updates;
    pandrel::shell::PandrelApp::Environment environment = pandrel::shell::PandrelApp::Environment::standard();
    environment.makeSoftwareUpdater = [&updates](const std::shared_ptr<pandrel::syncrun::SyncRunController>& controller) {
      return makeSoftwareUpdater(updates, controller);
    };
    pandrel::shell::PandrelApp pandrelApp(std::move(environment));
    pandrel::shell::AppDelegate& delegate = pandrelApp.appDelegate();

    std::unique_ptr<pandrel::shell::TestHook> testHook;
    pandrel::shell::ApplicationOnboardingWindow::Dependencies windowDependencies;
    windowDependencies.syncRunController = pandrelApp.services()->syncRunController();
    // Over each new onboarding main window: the application menu, then a test's item.
    windowDependencies.contentCreated = [&pandrelApp, &testHook](QQuickItem& content) {
      QQmlEngine* engine = qmlEngine(&content);
      if (content.window() == nullptr || engine == nullptr) return;
      try {
        auto* menu = new pandrel::shell::ApplicationMenu(pandrelApp.softwareUpdater(), *content.window(), *engine);
        menu->setParent(content.window());
      } catch (const std::exception& error) {
        std::fprintf(stderr, "pandrel: %s\n", error.what());
        QCoreApplication::exit(1);
        return;
      }
      if (testHook) testHook->contentCreated(content);
    };
    const auto onboardingWindow =
        std::make_shared<pandrel::shell::ApplicationOnboardingWindow>(std::move(windowDependencies));
    pandrel::shell::AppWindowCoordinator::shared().setOnboardingWindow(onboardingWindow);
    // The windows go while the application and its services are still there.
    struct ReleaseOnboardingWindow {
      ~ReleaseOnboardingWindow() { pandrel::shell::AppWindowCoordinator::shared().setOnboardingWindow(nullptr); }
    } releaseOnboardingWindow;
    // Without its channel (a socket path longer than a Unix socket's name allows, a folder that
    // refuses it) the program still runs: a second launch then opens a second instance.
    std::unique_ptr<pandrel::shell::ReopenChannel> reopenChannel;
    try {
      reopenChannel = pandrel::shell::ReopenChannel::listen(reopenChannelPath, [&delegate, &onboardingWindow] {
        delegate.applicationShouldHandleReopen(onboardingWindow->isMainWindowVisible());
      });
    } catch (const std::exception& error) {
      std::fprintf(stderr, "pandrel: %s; a second launch will not find this one\n", error.what());
    }
    followApplicationState(delegate);
    // Launching has finished once the event loop runs.
    QTimer::singleShot(0, &app, [&delegate] { delegate.applicationDidFinishLaunching(); });
    pandrel::shell::TestHook::Target hookTarget;
    hookTarget.window = [&onboardingWindow]() -> QQuickWindow* {
      return onboardingWindow->windows() ? onboardingWindow->windows()->system().mainQuickWindow() : nullptr;
    };
    hookTarget.displayedStep = [&onboardingWindow] {
      const auto* windows = onboardingWindow->windows();
      const pandrel::screens::OnboardingViewObject* view = windows ? windows->view() : nullptr;
      if (view == nullptr) return QString();
      return view->displayedStep() + (view->isTransitioning() ? QStringLiteral(" moving") : QString());
    };
    testHook = pandrel::shell::TestHook::startIfRequested(std::move(hookTarget));
    return QGuiApplication::exec();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pandrel: %s\n", error.what());
    return 1;
  }
}

// pandrel: the desktop application. Today it opens the main window over the nebula and, when
// updating is configured, runs the software updater (installing a ready update on quit); the
// start-up flow grows here.
//
// Test hook: with PANDREL_TEST_HOOK_DIR set, the program takes grab and quit requests from the user's
// own tests over a local socket (test_hook.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include "appcast_updater_backend.h"
#include "bundled_fonts.h"
#include "core/app_info.h"
#include "core/platform_state.h"
#include "journeys/journey_reporter.h"
#include "main_window.h"
#include "software_updater.h"
#include "test_hook.h"
#include "update_dialog.h"
#include "qt_main_queue.h"
#include "qt_platform_state.h"
#include "runtime/main_queue.h"

Q_IMPORT_QML_PLUGIN(Pandrel_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_NebulaPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)

namespace {

// The process's sync run controller, as far as the shell uses it today: the source of the in-flight
// flag the updater's relaunch waits on. No screen triggers runs yet; one that were triggered would
// end at once as an error rather than stay in flight.
std::shared_ptr<pandrel::syncrun::SyncRunController> makeSyncRunController() {
  pandrel::syncrun::SyncRunController::Dependencies dependencies;
  dependencies.runSync = [](pandrel::syncrun::SyncRunController&, const pandrel::syncrun::SyncExecutionContext&) {
    throw std::runtime_error("sync runs are not started from the application yet");
  };
  return pandrel::syncrun::SyncRunController::create(std::move(dependencies));
}

// The updater when configured: started now, its user-initiated checks answered by the update
// dialog, and a ready update installed when the application quits.
struct SoftwareUpdates {
  std::shared_ptr<pandrel::shell::SoftwareUpdater> updater;
  std::weak_ptr<pandrel::shell::AppcastUpdaterBackend> backend;
  pandrel::shell::UpdateDialog dialog;
};

std::unique_ptr<SoftwareUpdates> startSoftwareUpdates(std::shared_ptr<pandrel::syncrun::SyncRunController> controller) {
  auto updates = std::make_unique<SoftwareUpdates>();
  SoftwareUpdates* raw = updates.get();
  const std::string version = pandrel::AppInfo::main().shortVersion.value_or("unknown");
  updates->updater = pandrel::shell::SoftwareUpdater::create(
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
  if (!updates->updater->isConfigured()) return nullptr;
  QObject::connect(QGuiApplication::instance(), &QCoreApplication::aboutToQuit, [raw] {
    if (auto backend = raw->backend.lock()) backend->installOnQuit();
  });
  updates->updater->start();
  return updates;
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
  if (!hasDisplay(argc, argv)) return 1;
  QGuiApplication app(argc, argv);
  // The name the user sees, from the identity the build wrote beside the program.
  const QString name = QString::fromStdString(pandrel::AppInfo::main().displayName.value_or("Pandrel"));
  QGuiApplication::setApplicationName(name);
  QGuiApplication::setApplicationDisplayName(name);
  pandrel::shell::installBundledFonts();

  pandrel::runtime::ScopedMainQueue mainQueue(std::make_shared<pandrel::shell::QtMainQueue>());
  pandrel::ScopedPlatformState platform(std::make_shared<pandrel::shell::QtPlatformState>());
  // The journey reporter's upload work on the pool reads the keychain and posts to the main queue:
  // it is ended while both are still there, however main ends.
  struct CloseJourneyReporter {
    ~CloseJourneyReporter() { pandrel::journeys::OnboardingJourneyReporter::closeShared(); }
  } closeJourneyReporter;

  try {
    const auto syncRunController = makeSyncRunController();
    const std::unique_ptr<SoftwareUpdates> updates = startSoftwareUpdates(syncRunController);
    pandrel::shell::MainWindow window;
    window.show();
    const std::unique_ptr<pandrel::shell::TestHook> testHook = pandrel::shell::TestHook::startIfRequested(window.window());
    return QGuiApplication::exec();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pandrel: %s\n", error.what());
    return 1;
  }
}

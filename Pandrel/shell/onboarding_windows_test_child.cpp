// A program of its own around the onboarding windows, for the window tests that watch a process end:
// the controller over the Qt windows with the test page as content, the real coordinator and sync run
// controller, the Qt main queue and platform state. It prints "window <id>" once the main window is
// active; with "--sync-in-flight" a sync run is in flight from the start, and with "--syncing" the flow
// is on the syncing step (the backdrop is wanted). Its exit status is the event loop's (0 when the
// controller quits the application).
#include <cstdio>
#include <memory>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include "journeys/journey_reporter.h"
#include "onboarding/onboarding_coordinator.h"
#include "qt_main_queue.h"
#include "qt_onboarding_windows.h"
#include "qt_platform_state.h"
#include "runtime/main_queue.h"
#include "sync/sync_run_controller.h"

Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_GalleryPlugin)

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const bool syncInFlight = QGuiApplication::arguments().contains(QStringLiteral("--sync-in-flight"));
  pandrel::runtime::ScopedMainQueue mainQueue(std::make_shared<pandrel::shell::QtMainQueue>());
  pandrel::ScopedPlatformState platform(std::make_shared<pandrel::shell::QtPlatformState>());
  struct CloseJourneyReporter {
    ~CloseJourneyReporter() { pandrel::journeys::OnboardingJourneyReporter::closeShared(); }
  } closeJourneyReporter;

  pandrel::syncrun::SyncRunController::Dependencies runs;
  runs.runSync = [](pandrel::syncrun::SyncRunController&, const pandrel::syncrun::SyncExecutionContext&) {};
  runs.captureJourneySession = [] { return std::nullopt; };
  const auto syncRuns = pandrel::syncrun::SyncRunController::create(std::move(runs));
  if (syncInFlight) syncRuns->queue().sync([&] { syncRuns->beginSync(pandrel::syncrun::SyncRunTrigger::manual); });

  pandrel::onboarding::OnboardingCoordinator::Dependencies flow;
  flow.relaunchApplication = [] {};
  auto system = std::make_shared<pandrel::shell::QtOnboardingWindowSystem>(pandrel::shell::QtOnboardingWindowSystem::Options{
      QUrl::fromLocalFile(QStringLiteral(PANDREL_SHELL_TESTDATA "/OnboardingWindowTestContent.qml")), {}, {}, {}, {}});
  const auto coordinator = pandrel::onboarding::OnboardingCoordinator::create(std::move(flow));
  pandrel::shell::OnboardingWindowController::Dependencies dependencies;
  dependencies.coordinator = coordinator;
  dependencies.syncRunController = syncRuns;
  auto controller = pandrel::shell::QtOnboardingWindowSystem::makeController(system, std::move(dependencies));
  controller->show();
  if (QGuiApplication::arguments().contains(QStringLiteral("--syncing"))) {
    coordinator->setCurrentStep(pandrel::onboarding::OnboardingStep::syncing);
  }

  QTimer announce;
  QObject::connect(&announce, &QTimer::timeout, [&] {
    QQuickWindow* window = system->mainQuickWindow();
    if (window == nullptr || !window->isActive()) return;
    std::printf("window %llu\n", static_cast<unsigned long long>(window->winId()));
    std::fflush(stdout);
    announce.stop();
  });
  announce.start(20);

  const int status = QGuiApplication::exec();
  controller->closeAllWindows();
  if (syncInFlight) syncRuns->queue().sync([&] { syncRuns->completeSync("success"); });
  return status;
}

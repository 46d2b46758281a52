// The onboarding windows on a real desktop (Xvfb, openbox, xcompmgr): the controller over the Qt
// windows with a stand-in page as content, the real coordinator, finale and sync run controller,
// driven in virtual time; the window manager, xdotool and root-window grabs judge what a user sees.
// The cases share one controller and run in order.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQuickItem>
#include <QScreen>
#include <QThread>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "onboarding/onboarding_completion_store.h"
#include "onboarding/onboarding_coordinator.h"
#include "onboarding/onboarding_tunnel_deck_file.h"
#include "onboarding/onboarding_tunnel_deck_test_support.h"
#include "onboarding_windows_test_support.h"
#include "qt_onboarding_windows.h"
#include "runtime/main_queue.h"
#include "runtime/settings_store.h"
#include "sync/sync_run_controller.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_desktop.h"
#include "testing/ui/ui_harness.h"

Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_GalleryPlugin)

namespace pandrel::shell {
namespace {

using namespace std::chrono_literals;
using onboarding::OnboardingStep;
using testing::ui::UiHarness;

xcb_atom_t onboardingTestAtom(const char* name) {
  xcb_connection_t* c = onboardingTestConnection();
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr),
      &std::free);
  return atom ? atom->atom : XCB_ATOM_NONE;
}

// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
void sendCloseRequest(const QWindow& window) {
  xcb_connection_t* c = onboardingTestConnection();
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = static_cast<xcb_window_t>(window.winId());
  event.type = onboardingTestAtom("WM_PROTOCOLS");
  event.data.data32[0] = onboardingTestAtom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(c);
}

// Waits in real time (bounded) for the desktop to catch up, running Qt's and the main queue's events.
bool waitForDesktop(const std::function<bool()>& done, int timeoutMs = 5000) {
  QElapsedTimer waited;
  waited.start();
  while (!done()) {
    if (waited.elapsed() > timeoutMs) return false;
    UiHarness::instance().processEvents();
    QThread::msleep(10);
  }
  UiHarness::instance().processEvents();
  return true;
}


// Everything the controller works with, made once for all cases.
struct OnboardingWindowsWorld {
  OnboardingWindowsWorld() {
    UiHarness& ui = UiHarness::instance();
    const std::shared_ptr<runtime::Queue> main = runtime::mainQueuePtr();
    // A deck on disk for the tunnel, read when the deck store is first used (by the controller).
    std::vector<warp::WarpTunnelMessage> deck;
    for (int i = 0; i < 40; ++i) {
      warp::WarpTunnelMessage message;
      message.id = "deck-" + std::to_string(i);
      message.text = "Message number " + std::to_string(i);
      message.isOutgoing = i % 3 == 0;
      deck.push_back(std::move(message));
    }
    home.writeDeckFile(onboarding::encodeTunnelDeck(deck));
    monitor = syncrun::FullDiskAccessMonitor::create(home.home(), probes);

    syncrun::SyncRunController::Dependencies runs;
    runs.runSync = [](syncrun::SyncRunController&, const syncrun::SyncExecutionContext&) {};
    runs.queue = syncQueue;
    runs.fullDiskAccessMonitor = monitor;
    runs.sessionStore = syncrun::SyncBootstrapSessionStore::create(home.path("uploads"));
    runs.captureJourneySession = [] { return std::nullopt; };
    syncRuns = syncrun::SyncRunController::create(std::move(runs));

    onboarding::OnboardingCoordinator::Dependencies flow;
    flow.completionStore = &store;
    flow.fullDiskAccessMonitor = monitor;
    flow.statisticsExecutor = &statistics;
    flow.relaunchApplication = [] { throw std::runtime_error("no relaunch in this test"); };
    flow.queue = main;
    coordinator = onboarding::OnboardingCoordinator::create(std::move(flow));

    QtOnboardingWindowSystem::Options options;
    options.content = QUrl::fromLocalFile(QStringLiteral(PANDREL_SHELL_TESTDATA "/OnboardingWindowTestContent.qml"));
    options.onContentCreated = [this](QQuickItem& content) { page = &content; };
    options.quit = [this] { ++quits; };
    OnboardingWindowController::Dependencies dependencies;
    dependencies.coordinator = coordinator;
    dependencies.syncRunController = syncRuns;
    system = std::make_shared<QtOnboardingWindowSystem>(std::move(options));
    controller = QtOnboardingWindowSystem::makeController(system, std::move(dependencies));
    ui.processEvents();
  }
  ~OnboardingWindowsWorld() {
    controller->closeAllWindows();
    controller.reset();
    system.reset();
    settle();
    // The windows, then their QML engine.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void settle() {
    for (int round = 0; round < 3; ++round) {
      probes->runUntilIdle();
      syncQueue->runUntilIdle();
      UiHarness::instance().processEvents();
    }
  }
  QWindow& mainWindow() { return *system->mainQuickWindow(); }
  // The Qt windows behind the controller's auxiliary windows, found by their titles.
  static QWindow* windowTitled(const QString& title) {
    for (QWindow* window : QGuiApplication::allWindows()) {
      if (window->title() == title) return window;
    }
    return nullptr;
  }

  onboarding::testing::PrivateHome home;
  runtime::SettingsStore settings{home.path("config/Pandrel/settings.json")};
  onboarding::OnboardingCompletionStore store{settings};
  std::shared_ptr<runtime::ManualQueue> probes =
      std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "fda");
  std::shared_ptr<runtime::ManualQueue> syncQueue =
      std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "sync-run");
  onboarding::testing::HeldExecutor statistics;
  std::shared_ptr<syncrun::FullDiskAccessMonitor> monitor;
  std::shared_ptr<syncrun::SyncRunController> syncRuns;
  std::shared_ptr<onboarding::OnboardingCoordinator> coordinator;
  std::shared_ptr<OnboardingWindowController> controller;
  std::shared_ptr<QtOnboardingWindowSystem> system;
  QQuickItem* page = nullptr;
  int quits = 0;
};

// The world of the running case.
OnboardingWindowsWorld* onboardingWindowsWorld = nullptr;
OnboardingWindowsWorld& world() { return *onboardingWindowsWorld; }

void enter(OnboardingStep step) {
  world().coordinator->setCurrentStep(step);
  world().settle();
}
QRect mainFrame() { return world().mainWindow().geometry(); }
// The desktop's own colour, read where no window ever goes.
QColor desktopColor() { return testing::ui::colorAt(UiHarness::instance().grabScreen(QRect(2, 990, 4, 4)), 1, 1); }

bool sameColor(const QColor& a, const QColor& b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

void theWindowMapsUndecoratedWithRoundedCorners() {
  world().controller->show();
  ASSERT_TRUE(waitForDesktop([] { return mappedGeometry(world().mainWindow()).has_value(); }));
  ASSERT_TRUE(waitForDesktop([] { return world().mainWindow().isActive(); }));
  const QRect mapped = *mappedGeometry(world().mainWindow());
  EXPECT_EQ(mapped.size(), QSize(720, 488));
  EXPECT_EQ(world().mainWindow().title(), QStringLiteral("Onboarding"));
  const auto extents = frameExtents(world().mainWindow());
  EXPECT_TRUE(extents.empty() || extents == std::vector<std::uint32_t>(4, 0)) << "decorated by the window manager";
  EXPECT_EQ(world().coordinator->currentStep().get(), OnboardingStep::welcome);

  // The desktop shows outside the rounded corners, the page just inside them.
  UiHarness::instance().advanceSeconds(0.5);
  const QImage screen = UiHarness::instance().grabScreen(mapped);
  const QColor desktop = desktopColor();
  const QColor page(0x2a, 0x4d, 0x8f);
  for (const QPoint corner : {QPoint(1, 1), QPoint(718, 1), QPoint(1, 486), QPoint(718, 486)}) {
    EXPECT_TRUE(sameColor(testing::ui::colorAt(screen, corner.x(), corner.y()), desktop))
        << "corner " << corner.x() << "," << corner.y();
  }
  for (const QPoint inside : {QPoint(13, 13), QPoint(706, 13), QPoint(360, 1), QPoint(1, 244)}) {
    EXPECT_TRUE(sameColor(testing::ui::colorAt(screen, inside.x(), inside.y()), page))
        << "inside " << inside.x() << "," << inside.y();
  }
}

void theWindowMovesWhenItsBackgroundIsDragged() {
  const QRect before = mainFrame();
  const QPoint grip = before.topLeft() + QPoint(60, 200);
  ASSERT_TRUE(runXdotool({QStringLiteral("mousemove"), QString::number(grip.x()), QString::number(grip.y()),
                          QStringLiteral("mousedown"), QStringLiteral("1")}));
  // The press reaches the page's background, which hands the drag to the window manager.
  waitForDesktop([] { return false; }, 300);
  for (int step = 1; step <= 4; ++step) {
    ASSERT_TRUE(runXdotool({QStringLiteral("mousemove"), QString::number(grip.x() + 20 * step),
                            QString::number(grip.y() + 10 * step)}));
  }
  // Released, the pointer goes where no window is, so that no stamp card lifts under it.
  ASSERT_TRUE(runXdotool({QStringLiteral("mouseup"), QStringLiteral("1"), QStringLiteral("mousemove"),
                          QStringLiteral("1590"), QStringLiteral("990")}));
  EXPECT_TRUE(waitForDesktop([&] { return mainFrame().topLeft() == before.topLeft() + QPoint(80, 40); }))
      << "the window is at " << mainFrame().x() << "," << mainFrame().y();
}

void theStampAccessoryShowsOnStatisticsAndFollowsTheWindowPastTheTop() {
  enter(OnboardingStep::messageStats);
  QWindow* accessory = OnboardingWindowsWorld::windowTitled(QStringLiteral("Onboarding Stamps"));
  ASSERT_NE(accessory, nullptr);
  ASSERT_TRUE(waitForDesktop([&] { return mappedGeometry(*accessory).has_value(); }));
  const QRect frame = mainFrame();
  EXPECT_EQ(*mappedGeometry(*accessory), QRect(frame.x() - 130, frame.y() - 140, frame.width() + 260, 460));
  // The stamps' entrance, then a look at the whole.
  UiHarness::instance().advanceSeconds(3);
  const QRect area(frame.x() - 140, frame.y() - 150, frame.width() + 280, frame.height() + 160);
  EXPECT_TRUE(testing::ui::matchesReference(UiHarness::instance().grabScreen(area),
                                            "references/onboarding_windows_statistics.png", {10, 0.02}));

  // Moved by the window manager near the top of the screen: the accessory follows, 80 above it.
  const QString id = QString::number(world().mainWindow().winId());
  ASSERT_TRUE(runXdotool({QStringLiteral("windowmove"), QStringLiteral("--sync"), id, QStringLiteral("300"),
                          QStringLiteral("60")}));
  ASSERT_TRUE(waitForDesktop([&] {
    const auto geometry = mappedGeometry(*accessory);
    return geometry && geometry->topLeft() == QPoint(170, -80);
  })) << "accessory at " << mappedGeometry(*accessory).value_or(QRect()).y();
  EXPECT_EQ(mappedGeometry(*accessory)->size(), QSize(980, 460));
}

void theBackdropCoversTheScreenWhileClicksReachTheWindow() {
  world().controller->holdAuxiliaryFade(OnboardingStep::messageStats, 0);
  enter(OnboardingStep::syncing);
  QWindow* backdrop = OnboardingWindowsWorld::windowTitled(QStringLiteral("Onboarding Backdrop"));
  QWindow* accessory = OnboardingWindowsWorld::windowTitled(QStringLiteral("Onboarding Stamps"));
  ASSERT_NE(backdrop, nullptr);
  ASSERT_TRUE(waitForDesktop([&] { return mappedGeometry(*backdrop).has_value(); }));
  EXPECT_EQ(*mappedGeometry(*backdrop), QGuiApplication::primaryScreen()->geometry());
  EXPECT_TRUE(waitForDesktop([&] { return !mappedGeometry(*accessory).has_value(); }));

  // A click on the page's button lands through the backdrop.
  const QPoint button = mainFrame().topLeft() + QPoint(360, 402);
  const int clicks = world().page->property("clicks").toInt();
  ASSERT_TRUE(runXdotool({QStringLiteral("mousemove"), QString::number(button.x()), QString::number(button.y()),
                          QStringLiteral("click"), QStringLiteral("1")}));
  EXPECT_TRUE(waitForDesktop([&] { return world().page->property("clicks").toInt() == clicks + 1; }));

  // As the backdrop comes up, before its tiles fly in: the window in the portal, the desktop through
  // the backdrop everywhere else.
  const QRect screenArea = QGuiApplication::primaryScreen()->geometry();
  EXPECT_TRUE(testing::ui::matchesReference(UiHarness::instance().grabScreen(screenArea),
                                            "references/onboarding_windows_syncing.png", {10, 0.02}));
  // Then the tunnel's tiles, where chance puts them (they start in the middle, over the window), with
  // the desktop showing through the backdrop around them.
  UiHarness::instance().advanceSeconds(2);
  const QImage screen = UiHarness::instance().grabScreen(screenArea);
  const QColor desktop = desktopColor();
  const QColor page(0x2a, 0x4d, 0x8f);
  const QRect buttonArea(mainFrame().topLeft() + QPoint(300, 380), QSize(120, 44));
  int outside = 0, showingDesktop = 0, inside = 0, showingPage = 0;
  for (int y = 0; y < screen.height(); y += 4) {
    for (int x = 0; x < screen.width(); x += 4) {
      const QColor color = testing::ui::colorAt(screen, x, y);
      if (!mainFrame().contains(x, y)) {
        ++outside;
        showingDesktop += sameColor(color, desktop) ? 1 : 0;
      } else if (mainFrame().adjusted(26, 26, -26, -26).contains(x, y) && !buttonArea.contains(x, y)) {
        ++inside;
        showingPage += sameColor(color, page) ? 1 : 0;
      }
    }
  }
  EXPECT_GT(showingDesktop, outside * 3 / 4) << "the backdrop hides the desktop";
  EXPECT_LT(showingPage, inside) << "no tile is drawn";
}

void activatingAnotherWindowRemovesTheBackdropAfterItsHold() {
  QWindow* backdrop = OnboardingWindowsWorld::windowTitled(QStringLiteral("Onboarding Backdrop"));
  ASSERT_NE(backdrop, nullptr);
  ASSERT_TRUE(mappedGeometry(*backdrop).has_value());
  world().controller->holdAuxiliaryFade(OnboardingStep::syncing, 0.4);
  QWindow other;
  other.setTitle(QStringLiteral("Another Window"));
  other.setGeometry(20, 20, 200, 120);
  other.show();
  ASSERT_TRUE(waitForDesktop([&] { return mappedGeometry(other).has_value(); }));
  ASSERT_TRUE(runXdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(other.winId())}));
  ASSERT_TRUE(waitForDesktop([] { return !world().mainWindow().isActive(); }));
  UiHarness::instance().advanceSeconds(0.2);
  EXPECT_TRUE(mappedGeometry(*backdrop).has_value());
  EXPECT_LT(backdrop->opacity(), 1.0);
  UiHarness::instance().advanceSeconds(0.3);
  EXPECT_TRUE(waitForDesktop([&] { return !mappedGeometry(*backdrop).has_value(); }));

  // Back to the window: the backdrop returns.
  world().controller->show();
  EXPECT_TRUE(waitForDesktop([&] { return mappedGeometry(*backdrop).has_value(); }));
  EXPECT_EQ(backdrop->opacity(), 1.0);
}

void ctrlWHidesEverythingDuringASyncAndQuitsOtherwise() {
  QWindow* backdrop = OnboardingWindowsWorld::windowTitled(QStringLiteral("Onboarding Backdrop"));
  ASSERT_TRUE(waitForDesktop([] { return world().mainWindow().isActive(); }));
  world().syncQueue->sync([] { world().syncRuns->beginSync(syncrun::SyncRunTrigger::manual); });
  ASSERT_TRUE(runXdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("ctrl+w")}));
  EXPECT_TRUE(waitForDesktop([&] {
    return !mappedGeometry(world().mainWindow()).has_value() && !mappedGeometry(*backdrop).has_value();
  }));
  EXPECT_EQ(world().quits, 0);

  // The same window comes back.
  QWindow* before = &world().mainWindow();
  world().controller->show();
  ASSERT_TRUE(waitForDesktop([] { return mappedGeometry(world().mainWindow()).has_value(); }));
  EXPECT_EQ(&world().mainWindow(), before);
  ASSERT_TRUE(waitForDesktop([] { return world().mainWindow().isActive(); }));

  // The window manager's close request follows the same rule.
  sendCloseRequest(world().mainWindow());
  EXPECT_TRUE(waitForDesktop([] { return !mappedGeometry(world().mainWindow()).has_value(); }));
  EXPECT_EQ(world().quits, 0);
  world().controller->show();
  ASSERT_TRUE(waitForDesktop([] { return world().mainWindow().isActive(); }));
  EXPECT_EQ(&world().mainWindow(), before);

  // Without a sync the application is asked to quit, and the window stays.
  world().syncQueue->sync([] { world().syncRuns->completeSync("success"); });
  world().settle();
  ASSERT_TRUE(runXdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("ctrl+w")}));
  EXPECT_TRUE(waitForDesktop([] { return world().quits == 1; }));
  EXPECT_TRUE(mappedGeometry(world().mainWindow()).has_value());
}

// One window through the flow; each stage starts where the one before it ended.
TEST(OnboardingWindowsEndToEnd, OneWindowThroughTheFlow) {
  UiHarness::instance();
  ASSERT_TRUE(testing::ui::requireDesktop());
  OnboardingWindowsWorld shared;
  onboardingWindowsWorld = &shared;
  const std::vector<std::pair<const char*, void (*)()>> stages = {
      {"TheWindowMapsUndecoratedWithRoundedCorners", theWindowMapsUndecoratedWithRoundedCorners},
      {"TheWindowMovesWhenItsBackgroundIsDragged", theWindowMovesWhenItsBackgroundIsDragged},
      {"TheStampAccessoryShowsOnStatisticsAndFollowsTheWindowPastTheTop", theStampAccessoryShowsOnStatisticsAndFollowsTheWindowPastTheTop},
      {"TheBackdropCoversTheScreenWhileClicksReachTheWindow", theBackdropCoversTheScreenWhileClicksReachTheWindow},
      {"ActivatingAnotherWindowRemovesTheBackdropAfterItsHold", activatingAnotherWindowRemovesTheBackdropAfterItsHold},
      {"CtrlWHidesEverythingDuringASyncAndQuitsOtherwise", ctrlWHidesEverythingDuringASyncAndQuitsOtherwise}};
  for (const auto& [name, stage] : stages) {
    SCOPED_TRACE(name);
    stage();
    if (::testing::Test::HasFatalFailure()) break;
  }
  onboardingWindowsWorld = nullptr;
}

// Asks a process the test started to end, and kills it when it does not.
void stopOnboardingTestProcess(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished(5000);
  }
}

// The windows in a process of their own, which Ctrl+W ends with status 0 unless a sync is in flight.
class OnboardingWindowsChild {
 public:
  // Starts the child with `arguments`, on `display` when one is given.
  OnboardingWindowsChild(const onboarding::testing::PrivateHome& home, const QStringList& arguments,
                         const QString& display = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!display.isEmpty()) environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(home.path("config").string()));
    // As in the harness: no session bus, and no attempt to autolaunch one.
    if (!environment.contains(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"))) {
      environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                         QStringLiteral("unix:path=/nonexistent/pandrel-ui-tests-have-no-session-bus"));
    }
    // ASan's leak check off: the child's few leak reports come from the GL driver, whose stacks end
    // at the allocator; the classes it runs are leak-checked in this process.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    process_.setProcessEnvironment(environment);
    process_.start(QStringLiteral(PANDREL_ONBOARDING_WINDOWS_CHILD), arguments);
    QElapsedTimer waited;
    waited.start();
    while (window == 0 && waited.elapsed() < 60000 && process_.state() != QProcess::NotRunning) {
      process_.waitForReadyRead(50);
      errors += process_.readAllStandardError();
      while (process_.canReadLine()) {
        const QByteArray line = process_.readLine().trimmed();
        if (line.startsWith("window ")) window = line.mid(7).toULong();
      }
    }
  }
  // Its standard error so far, after `milliseconds` more of it.
  QByteArray errorsAfter(int milliseconds) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < milliseconds) {
      process_.waitForReadyRead(50);
      errors += process_.readAllStandardError();
    }
    return errors;
  }
  ~OnboardingWindowsChild() { stopOnboardingTestProcess(process_); }
  OnboardingWindowsChild(const OnboardingWindowsChild&) = delete;
  OnboardingWindowsChild& operator=(const OnboardingWindowsChild&) = delete;

  bool isMapped() const {
    xcb_connection_t* c = onboardingTestConnection();
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(window)), nullptr),
        &std::free);
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  }
  // Activates the window and types Ctrl+W into it.
  bool pressCtrlW() const {
    return runXdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window),
                       QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("ctrl+w")});
  }

  QProcess process_;
  unsigned long window = 0;
  QByteArray errors;
};

// An X server of its own, without a window manager or a compositing manager.
class BareXServer {
 public:
  BareXServer() {
    server_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                           QStringLiteral("0"), QStringLiteral("1280x800x24"),
                                           QStringLiteral("+extension"), QStringLiteral("GLX"),
                                           QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QElapsedTimer waited;
    waited.start();
    while (display.isEmpty() && waited.elapsed() < 20000 && server_.state() != QProcess::NotRunning) {
      server_.waitForReadyRead(50);
      if (server_.canReadLine()) display = QLatin1Char(':') + QString::fromLatin1(server_.readLine().trimmed());
    }
  }
  ~BareXServer() { stopOnboardingTestProcess(server_); }
  BareXServer(const BareXServer&) = delete;
  BareXServer& operator=(const BareXServer&) = delete;

  QString display;

 private:
  QProcess server_;
};

TEST(OnboardingWindowsEndToEnd, CtrlWEndsTheProcessWithStatusZeroUnlessASyncIsInFlight) {
  UiHarness::instance();
  ASSERT_TRUE(testing::ui::requireDesktop());
  const onboarding::testing::PrivateHome home;
  {
    OnboardingWindowsChild child(home, {QStringLiteral("--sync-in-flight")});
    ASSERT_NE(child.window, 0u) << "the window did not come up";
    ASSERT_TRUE(child.pressCtrlW());
    EXPECT_TRUE(waitForDesktop([&] { return !child.isMapped(); }));
    EXPECT_FALSE(child.process_.waitForFinished(1000));  // the process lives on
  }
  OnboardingWindowsChild child(home, {});
  ASSERT_NE(child.window, 0u) << "the window did not come up";
  ASSERT_TRUE(child.pressCtrlW());
  ASSERT_TRUE(child.process_.waitForFinished(30000));
  EXPECT_EQ(child.process_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.process_.exitCode(), 0);
}

TEST(OnboardingWindowsEndToEnd, WithoutACompositingManagerTheAuxiliaryWindowsStayHiddenLoggedOnce) {
  UiHarness::instance();
  const onboarding::testing::PrivateHome home;
  const BareXServer server;
  ASSERT_FALSE(server.display.isEmpty()) << "Xvfb did not start";
  OnboardingWindowsChild child(home, {QStringLiteral("--syncing")}, server.display);
  ASSERT_NE(child.window, 0u) << "the window did not come up";
  // The window's changes ask for the backdrop again and again meanwhile.
  const QByteArray errors = child.errorsAfter(1500);
  EXPECT_EQ(errors.count("onboarding_auxiliary_windows_hidden reason=no_compositing_manager"), 1) << errors.toStdString();
  EXPECT_EQ(child.process_.state(), QProcess::Running);
}

}  // namespace
}  // namespace pandrel::shell

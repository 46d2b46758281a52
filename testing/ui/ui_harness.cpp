#include "testing/ui/ui_harness.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <QAnimationDriver>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QSurfaceFormat>
#include <QTest>
#include <QThread>

#include "bundled_fonts.h"

#include "runtime/main_queue.h"

namespace pandrel::testing::ui {

// Qt Quick's animations read their time from the installed driver; this one reports virtual time
// and advances only when the harness moves the clock. Qt stops the driver whenever no animation runs
// and, on a restart, adds what it reports to the time it had reached; so, like Qt's own driver, it
// counts from its latest start, and an animation that starts later begins at its own beginning.
class VirtualAnimationDriver final : public QAnimationDriver {
 public:
  explicit VirtualAnimationDriver(const UiHarness& harness) : harness_(harness) {}
  qint64 elapsed() const override { return static_cast<qint64>((harness_.elapsedSeconds() - startedAt_) * 1000.0 + 0.5); }
  // Only a running driver is advanced: advancing restarts the driver, and one restarted while no
  // animation runs would hand the next animation to start all the time since as its first step.
  void step() {
    if (isRunning()) advance();
  }

 protected:
  void start() override {
    startedAt_ = harness_.elapsedSeconds();
    QAnimationDriver::start();
  }

 private:
  const UiHarness& harness_;
  double startedAt_ = 0;
};

namespace {

constexpr auto kFrame = std::chrono::nanoseconds(1'000'000'000 / 60);

}  // namespace

UiHarness& UiHarness::instance() {
  static UiHarness* harness = new UiHarness();  // kept for the whole process, as the application is
  return *harness;
}

UiHarness::UiHarness()
    : clock_(std::make_shared<runtime::VirtualClock>()),
      mainQueue_(std::make_shared<runtime::ManualQueue>(clock_, "main")),
      platform_(std::make_shared<FixedPlatformState>()),
      start_(clock_->now()) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    std::fprintf(stderr, "UI tests need an X display: run them through scripts/test, which starts Xvfb\n");
    std::abort();
  }
  // Rendering on the test's own thread, when the test asks for it, at one device pixel per pixel.
  qputenv("QSG_RENDER_LOOP", "basic");
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  qputenv("QT_SCALE_FACTOR", "1");
  // UI tests use no session bus. Without an address, libdbus would try to autolaunch one through the
  // X server and keep the failed attempt's allocation; an address that fails at once avoids that.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pandrel-ui-tests-have-no-session-bus");
  }
  // libglvnd loads Mesa's GL library, and with it libXext and other X extension libraries, and
  // unloads them again at exit, before LeakSanitizer looks. What they keep per display for the
  // process's life would then be reported from code no longer mapped, which no suppression can name.
  // Held loaded, their frames keep their names.
  dlopen("libGLX_mesa.so.0", RTLD_NOW | RTLD_NODELETE);
  static int argc = 1;
  static char name[] = "pandrel-ui-test";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);  // lives as long as the process
  if (!shell::installBundledFonts()) {
    std::fprintf(stderr, "UI tests: the bundled font could not be installed\n");
    std::abort();
  }
  runtime::setMainQueue(mainQueue_);
  setPlatformState(platform_);
  animationDriver_ = new VirtualAnimationDriver(*this);
  animationDriver_->install();
}

double UiHarness::elapsedSeconds() const { return runtime::secondsOf(clock_->now() - start_); }

void UiHarness::processEvents() {
  for (int round = 0; round < 4; ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (mainQueue_->runUntilIdle() == 0) break;
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void UiHarness::advance(runtime::Duration by) {
  // Animations started since the last step begin now, not a frame late.
  processEvents();
  const runtime::Instant target = clock_->now() + by;
  while (clock_->now() < target) {
    const runtime::Duration step = std::min<runtime::Duration>(kFrame, target - clock_->now());
    clock_->advance(step);
    mainQueue_->runUntilIdle();
    animationDriver_->step();
    processEvents();
  }
}

bool UiHarness::showAndExpose(QQuickWindow& window) {
  window.show();
  // Mapping a window on the X server is asynchronous; real time passes here, virtual time does not.
  if (!QTest::qWaitForWindowExposed(&window, 20000)) return false;
  processEvents();
  return window.isExposed();
}

QImage UiHarness::grab(QQuickWindow& window) {
  mainQueue_->runUntilIdle();
  QImage image = window.grabWindow();
  if (image.devicePixelRatio() != 1.0) image.setDevicePixelRatio(1.0);
  return image.convertToFormat(QImage::Format_RGB32);
}

QImage UiHarness::grabWithAlpha(QQuickWindow& window) {
  mainQueue_->runUntilIdle();
  QImage image = window.grabWindow();
  if (image.devicePixelRatio() != 1.0) image.setDevicePixelRatio(1.0);
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void UiHarness::makeTranslucent(QQuickWindow& window) {
  QSurfaceFormat format = window.requestedFormat();
  format.setAlphaBufferSize(8);
  window.setFormat(format);
  window.setColor(Qt::transparent);
}

QImage UiHarness::grabScreen(QRect area) {
  processEvents();
  // The basic render loop draws a window when its update request comes back from the platform on a
  // real-time timer, which advance() outruns: a window may still show a frame from virtual seconds
  // ago. Each shown Qt Quick window draws its present state now, and the grab waits for the swap.
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    auto* quickWindow = qobject_cast<QQuickWindow*>(window);
    if (quickWindow == nullptr || !quickWindow->isExposed()) continue;
    bool swapped = false;
    const QMetaObject::Connection connection =
        QObject::connect(quickWindow, &QQuickWindow::frameSwapped, [&swapped] { swapped = true; });
    quickWindow->update();
    QElapsedTimer waited;
    waited.start();
    while (!swapped && waited.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QObject::disconnect(connection);
  }
  // The compositing manager repaints the screen from the windows' damage in its own time; with
  // virtual time standing still the screen settles, so two grabs in a row that agree are what it shows.
  QScreen* screen = QGuiApplication::primaryScreen();
  const auto grabArea = [&] {
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage().convertToFormat(QImage::Format_RGB32);
  };
  QImage previous = grabArea();
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 2000) {
    QThread::msleep(30);
    QImage next = grabArea();
    if (next == previous) break;
    previous = std::move(next);
  }
  return previous;
}

}  // namespace pandrel::testing::ui

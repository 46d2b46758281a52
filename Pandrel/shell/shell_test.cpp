// The shell: the main queue on the Qt event loop, and the pandrel executable end to end.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QProcess>
#include <gtest/gtest.h>

#include "qt_main_queue.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::shell {
namespace {

using namespace std::chrono_literals;
using testing::ui::UiHarness;

void processQtEvents() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

TEST(QtMainQueue, RunsWorkOnTheEventLoopInOrderAndOnTime) {
  UiHarness::instance();
  auto clock = std::make_shared<runtime::VirtualClock>();
  QtMainQueue queue(clock);
  std::vector<int> ran;
  bool currentInside = false;
  queue.async([&] { ran.push_back(1); currentInside = queue.isCurrent(); });
  queue.async([&] { ran.push_back(2); });
  queue.after(2s, [&] { ran.push_back(4); });
  auto cancelled = queue.after(1s, [&] { ran.push_back(99); });
  queue.async([&] { ran.push_back(98); }).cancel();
  EXPECT_TRUE(ran.empty());  // nothing runs before the loop does

  processQtEvents();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_TRUE(currentInside);

  cancelled.cancel();
  clock->advance(1500ms);
  processQtEvents();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  clock->advance(500ms);
  processQtEvents();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4}));
}

TEST(QtMainQueue, WorkFromOtherThreadsComesBackToTheGuiThread) {
  UiHarness::instance();
  QtMainQueue queue(runtime::Clock::system());
  const auto guiThread = std::this_thread::get_id();
  std::thread::id ranOn;
  bool currentOnWorker = true;
  std::atomic<int> synced{0};
  std::thread worker([&] {
    currentOnWorker = queue.isCurrent();
    queue.async([&] { ranOn = std::this_thread::get_id(); });
    synced = queue.sync([&] { return 42; });  // blocks until the loop runs it
  });
  QEventLoop loop;
  while (synced == 0) loop.processEvents(QEventLoop::AllEvents, 10);
  worker.join();
  EXPECT_FALSE(currentOnWorker);
  EXPECT_EQ(ranOn, guiThread);
  EXPECT_EQ(synced, 42);
  EXPECT_EQ(queue.sync([] { return 7; }), 7);  // on the GUI thread: at once
}

#ifdef PANDREL_EXECUTABLE
// pandrel shows its 720 × 488 window, saves a grab through its test hook and quits with status 0.
TEST(PandrelExecutable, ShowsTheMainWindowAndQuitsCleanly) {
  const auto grabPath = std::filesystem::temp_directory_path() / "pandrel-shell-test-grab.png";
  std::filesystem::remove(grabPath);
  QProcess process;
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert("PANDREL_TEST_GRAB_PATH", QString::fromStdString(grabPath.string()));
  // As in the harness: no session bus, and no attempt to autolaunch one.
  if (!environment.contains("DBUS_SESSION_BUS_ADDRESS")) {
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pandrel-ui-tests-have-no-session-bus");
  }
  // The child's few leak reports come from the GL driver, whose stacks end at the allocator (it is
  // built without frame pointers), so no suppression can name them; the classes the program runs
  // are leak-checked by the tests in this process.
  environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  process.start(QStringLiteral(PANDREL_EXECUTABLE), {});
  ASSERT_TRUE(process.waitForStarted(60000));
  ASSERT_TRUE(process.waitForFinished(120000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);
  const QImage grab(QString::fromStdString(grabPath.string()));
  ASSERT_FALSE(grab.isNull());
  EXPECT_EQ(grab.size(), QSize(720, 488));
  // The nebula fills it: coloured clouds, not a flat or black window.
  const auto stats = testing::ui::regionStats(grab);
  EXPECT_GT(stats.meanLuminance, 8.0);
  EXPECT_GT(stats.luminanceDeviation, 4.0);
  EXPECT_GT(stats.distinctColors, 500);
}
#endif

}  // namespace
}  // namespace pandrel::shell

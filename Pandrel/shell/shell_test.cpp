// The shell: the main queue on the Qt event loop, and the pandrel executable end to end under its
// test hook, with the identity the build gives it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QElapsedTimer>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include "core/app_info.h"
#include "qt_main_queue.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_desktop.h"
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
// The real program under its test hook, driven from outside as a user and a test would.
class PandrelProcess {
 public:
  // Starts pandrel with `extra` added to the environment (ASan's leak check off: the child's few leak
  // reports come from the GL driver, whose stacks end at the allocator, so no suppression can name
  // them; the classes the program runs are leak-checked by the tests in this process).
  explicit PandrelProcess(const QProcessEnvironment& extra) {
    auto environment = QProcessEnvironment::systemEnvironment();
    // As in the harness: no session bus, and no attempt to autolaunch one.
    if (!environment.contains("DBUS_SESSION_BUS_ADDRESS")) {
      environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pandrel-ui-tests-have-no-session-bus");
    }
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
    for (const QString& key : extra.keys()) environment.insert(key, extra.value(key));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(QStringLiteral(PANDREL_EXECUTABLE), {});
  }
  ~PandrelProcess() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(10000);
    }
  }
  // Everything the program wrote to stderr so far.
  QByteArray errors() {
    stderrText += process.readAllStandardError();
    return stderrText;
  }
  // Whether `text` appears on the program's stderr (waiting a bounded time for it).
  bool wroteError(const QByteArray& text) {
    process.setReadChannel(QProcess::StandardError);
    for (int round = 0; round < 100 && !errors().contains(text); ++round) process.waitForReadyRead(100);
    return errors().contains(text);
  }
  QProcess process;
  QByteArray stderrText;
};

// A connection to the hook's socket, waiting (bounded) until the program listens.
struct HookChannel {
  explicit HookChannel(const QString& socketPath) {
    for (int attempt = 0; attempt < 1200; ++attempt) {
      socket.connectToServer(socketPath);
      if (socket.waitForConnected(100)) return;
      QThread::msleep(50);
    }
  }
  // Sends one request line and returns the answer line (without its newline).
  QByteArray request(const QByteArray& line) {
    socket.write(line + "\n");
    socket.flush();
    for (int round = 0; round < 600 && !socket.canReadLine(); ++round) socket.waitForReadyRead(100);
    return socket.readLine().trimmed();
  }
  QLocalSocket socket;
};

// A folder only this user may enter, removed afterwards.
struct PrivateFolder {
  PrivateFolder() {
    char name[] = "/tmp/pandrel-hook-XXXXXX";
    path = ::mkdtemp(name);  // mode 0700
  }
  ~PrivateFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// The middle of the welcome's "Get Started" capsule in the window.
constexpr int kGetStartedCentreY = 349;

// Asks the hook for the step the window shows until it has settled on `step` (bounded): the window
// comes once the event loop runs, and a change of step animates before the new screen takes input.
bool showsStep(HookChannel& hook, const QByteArray& step) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (hook.request("step") == "ok " + step) return true;
    QThread::msleep(100);
  }
  return false;
}

// pandrel under its hook in a private folder, with the test-only item at `item` loaded over its
// window, and a channel to the hook (connected once the program listens).
struct HookedPandrel {
  explicit HookedPandrel(const QString& item)
      : pandrel(environment(folder, item)), hook(QString::fromStdString((folder.path / "hook").string())) {}
  static QProcessEnvironment environment(const PrivateFolder& folder, const QString& item) {
    QProcessEnvironment extra;
    extra.insert("PANDREL_TEST_HOOK_DIR", QString::fromStdString(folder.path.string()));
    if (!item.isEmpty()) extra.insert("PANDREL_TEST_HOOK_ITEM", item);
    return extra;
  }
  PrivateFolder folder;
  PandrelProcess pandrel;
  HookChannel hook;
};

// pandrel under its hook: the test-only item's button takes an xdotool click and puts a text on the
// clipboard, read back with xclip; two grabs seconds apart differ, the process alive between them;
// bad requests are refused with a line on stderr; a quit request ends it with status 0.
TEST(PandrelExecutable, TestHookDrivesTheRealWindow) {
  testing::ui::UiHarness::instance();
  ASSERT_TRUE(testing::ui::requireDesktop());
  HookedPandrel run(QStringLiteral(PANDREL_SHELL_TESTDATA "/HookProbe.qml"));
  PrivateFolder& folder = run.folder;
  PandrelProcess& pandrel = run.pandrel;
  HookChannel& hook = run.hook;
  ASSERT_TRUE(pandrel.process.waitForStarted(60000));
  ASSERT_EQ(hook.socket.state(), QLocalSocket::ConnectedState) << pandrel.errors().toStdString();
  // A fresh account starts at the welcome.
  ASSERT_TRUE(showsStep(hook, "welcome")) << pandrel.errors().toStdString();

  const std::string first = (folder.path / "first.png").string();
  ASSERT_EQ(hook.request("grab " + QByteArray::fromStdString(first)), "ok");
  QElapsedTimer sinceFirst;
  sinceFirst.start();
  const QImage firstGrab(QString::fromStdString(first));
  ASSERT_EQ(firstGrab.size(), QSize(720, 488));
  struct stat grabFile {};
  ASSERT_EQ(::lstat(first.c_str(), &grabFile), 0);
  EXPECT_EQ(grabFile.st_mode & 07777, 0600u) << "readable by this user alone, whatever the umask";
  // The nebula fills it: coloured clouds, not a flat or black window.
  const auto stats = testing::ui::regionStats(firstGrab);
  EXPECT_GT(stats.meanLuminance, 5.0);
  EXPECT_GT(stats.luminanceDeviation, 4.0);
  EXPECT_GT(stats.distinctColors, 500);
  // The test-only item is drawn over the window's content.
  EXPECT_EQ(testing::ui::colorAt(firstGrab, 80, 40), QColor(0x20, 0x60, 0xc0));

  // The onboarding window alone: the auxiliary windows are not wanted on the welcome.
  const auto windows = testing::ui::visibleWindowsOfProcess(pandrel.process.processId());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(testing::ui::windowName(windows[0]), QStringLiteral("Onboarding \u2014 Pandrel"));

  ASSERT_TRUE(testing::ui::clickInWindow(windows[0], QPoint(80, 40)));
  std::optional<QByteArray> copied;
  for (int attempt = 0; attempt < 100 && copied != QByteArray("pandrel test hook: clicked"); ++attempt) {
    copied = testing::ui::clipboardContent();
    if (copied != QByteArray("pandrel test hook: clicked")) QThread::msleep(50);
  }
  EXPECT_EQ(copied, QByteArray("pandrel test hook: clicked"));

  // A link planted where a grab would go, pointing at a file the grab must not replace.
  const std::filesystem::path victim = folder.path / "victim.txt";
  const std::filesystem::path planted = folder.path / "planted.png";
  { std::ofstream(victim) << "keep me"; }
  std::filesystem::create_symlink(victim, planted);

  // The channel takes only its two requests; the program goes on after each refusal.
  const struct {
    QByteArray request;
    const char* stderrLine;
  } refused[] = {
      {"hello", "refused an unknown request: hello"},
      {"GRAB /tmp/x.png", "refused an unknown request: GRAB /tmp/x.png"},
      {"grab relative.png", "refused a grab to a path that is not absolute: relative.png"},
      {"grab /nonexistent-folder/grab.png", "could not write the grab to /nonexistent-folder/grab.png"},
      {"grab " + QByteArray::fromStdString(folder.path.string()), "could not write the grab to"},
      // Never over a file that is there, nor through a link to one.
      {"grab " + QByteArray::fromStdString(first), "could not write the grab to"},
      {"grab " + QByteArray::fromStdString(planted.string()), "could not write the grab to"},
      {QByteArray("quit\0now", 8), "refused an unknown request: quit?now"},
      {"link", "refused a link request: no pairing link is shown"},
  };
  for (const auto& bad : refused) {
    SCOPED_TRACE(bad.request.toStdString());
    EXPECT_TRUE(hook.request(bad.request).startsWith("error "));
    EXPECT_TRUE(pandrel.wroteError(bad.stderrLine)) << pandrel.errors().toStdString();
  }
  // A line longer than the limit is refused and its connection closed; a new one works.
  {
    HookChannel flood(QString::fromStdString((folder.path / "hook").string()));
    EXPECT_EQ(flood.request(QByteArray(5000, 'x')), "error request too long");
  }
  EXPECT_EQ(pandrel.process.state(), QProcess::Running);
  EXPECT_EQ(QImage(QString::fromStdString(first)), firstGrab);
  std::ifstream victimText(victim);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(victimText), {}) == "keep me") << "the link's target was written";

  while (sinceFirst.elapsed() < 2000) QThread::msleep(50);
  const std::string second = (folder.path / "second.png").string();
  ASSERT_EQ(hook.request("grab " + QByteArray::fromStdString(second)), "ok");
  const QImage secondGrab(QString::fromStdString(second));
  ASSERT_EQ(secondGrab.size(), QSize(720, 488));
  EXPECT_GT(testing::ui::differingShare(firstGrab, secondGrab, 2), 0.05);

  EXPECT_EQ(hook.request("quit"), "ok");
  ASSERT_TRUE(pandrel.process.waitForFinished(60000));
  EXPECT_EQ(pandrel.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(pandrel.process.exitCode(), 0);
}

// Acts on the window through xdotool: activates it, moves the pointer to `position` in it and runs
// `then` (a click or key arguments).
bool xdotoolInWindow(testing::ui::WindowId window, QPoint position, const QStringList& then) {
  const QString id = QString::number(window);
  QStringList arguments = {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id, QStringLiteral("mousemove"),
                           QStringLiteral("--sync"), QStringLiteral("--window"), id, QString::number(position.x()),
                           QString::number(position.y())};
  arguments += then;
  const testing::ui::ToolRun run = testing::ui::runTool(QStringLiteral("xdotool"), arguments);
  return run.finished && run.exitCode == 0;
}

// The application menu opens on a right click as the window's context menu; a second launch hands
// itself to the running instance and ends with status 0 without a window; Ctrl+Q quits with status 0.
TEST(PandrelExecutable, ContextMenuSecondLaunchAndCtrlQ) {
  testing::ui::UiHarness::instance();
  ASSERT_TRUE(testing::ui::requireDesktop());
  HookedPandrel run(QStringLiteral(PANDREL_SHELL_TESTDATA "/HookProbe.qml"));
  PandrelProcess& pandrel = run.pandrel;
  ASSERT_TRUE(pandrel.process.waitForStarted(60000));
  ASSERT_EQ(run.hook.socket.state(), QLocalSocket::ConnectedState) << pandrel.errors().toStdString();
  const auto windows = testing::ui::visibleWindowsOfProcess(pandrel.process.processId());
  ASSERT_EQ(windows.size(), 1u);

  const QPoint at(400, 300);
  const std::string grab = (run.folder.path / "menu.png").string();
  QImage menu;
  // The menu's panel: dark and flat over the nebula, below and right of the pointer, one item high
  // (no updater is configured, so only "Quit Pandrel", its shortcut at the right). Sampled between
  // the two texts.
  const auto panelShown = [&] {
    std::filesystem::remove(grab);  // a grab goes to a new file only
    if (run.hook.request("grab " + QByteArray::fromStdString(grab)) != "ok") return false;
    menu = QImage(QString::fromStdString(grab));
    return testing::ui::regionStats(menu, QRect(at + QPoint(115, 8), QSize(55, 20))).luminanceDeviation < 3.0;
  };
  bool shown = false;
  // A click that reaches the window before its content takes input is tried again.
  for (int click = 0; click < 3 && !shown; ++click) {
    ASSERT_TRUE(xdotoolInWindow(windows[0], at, {QStringLiteral("click"), QStringLiteral("3")}));
    for (int attempt = 0; attempt < 20 && !(shown = panelShown()); ++attempt) QThread::msleep(100);
  }
  ASSERT_TRUE(shown);
  const QColor panel = testing::ui::colorAt(menu, at.x() + 140, at.y() + 18);
  EXPECT_LT(panel.lightness(), 70);
  EXPECT_GT(testing::ui::regionStats(menu, QRect(at + QPoint(0, 50), QSize(200, 60))).luminanceDeviation, 2.0)
      << "the panel is one item high";

  PandrelProcess second{QProcessEnvironment()};
  ASSERT_TRUE(second.process.waitForFinished(60000)) << second.errors().toStdString();
  EXPECT_EQ(second.process.exitCode(), 0) << second.errors().toStdString();
  EXPECT_EQ(pandrel.process.state(), QProcess::Running);
  EXPECT_EQ(testing::ui::visibleWindowsOfProcess(pandrel.process.processId()).size(), 1u);

  ASSERT_TRUE(xdotoolInWindow(windows[0], QPoint(60, 60), {QStringLiteral("key"), QStringLiteral("ctrl+q")}));
  ASSERT_TRUE(pandrel.process.waitForFinished(60000));
  EXPECT_EQ(pandrel.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(pandrel.process.exitCode(), 0);
}

// A fresh account's window: the welcome; a real click on its capsule shows how it works, over the
// nebula with the progress strip on its first phase; "Back" returns to the welcome and "Continue"
// moves on to why the program needs access, each through the real onboarding flow.
TEST(PandrelExecutable, TheWelcomeLeadsToHowItWorksAndItsButtonsMoveTheFlow) {
  testing::ui::UiHarness::instance();
  ASSERT_TRUE(testing::ui::requireDesktop());
  HookedPandrel run{QString()};
  PandrelProcess& pandrel = run.pandrel;
  HookChannel& hook = run.hook;
  ASSERT_TRUE(pandrel.process.waitForStarted(60000));
  ASSERT_EQ(hook.socket.state(), QLocalSocket::ConnectedState) << pandrel.errors().toStdString();
  ASSERT_TRUE(showsStep(hook, "welcome")) << pandrel.errors().toStdString();
  const auto windows = testing::ui::visibleWindowsOfProcess(pandrel.process.processId());
  ASSERT_EQ(windows.size(), 1u);

  // The capsule, centred under the claim; a click that reaches the window before its content takes
  // input is tried again.
  const QPoint getStarted(360, kGetStartedCentreY);
  bool moved = false;
  for (int click = 0; click < 3 && !moved; ++click) {
    ASSERT_TRUE(testing::ui::clickInWindow(windows[0], getStarted));
    moved = showsStep(hook, "howItWorks");
  }
  ASSERT_TRUE(moved) << pandrel.errors().toStdString();

  // The real program draws in real time: the screen is grabbed again until the change of screen has
  // settled and the band above the text shows the nebula.
  const std::string path = (run.folder.path / "screen.png").string();
  QImage grab;
  const auto near = [](QColor actual, QColor expected, int tolerance) {
    return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
  };
  const QColor accent(244, 19, 132);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::remove(path);  // a grab goes to a new file only
    ASSERT_EQ(hook.request("grab " + QByteArray::fromStdString(path)), "ok");
    grab = QImage(QString::fromStdString(path));
    ASSERT_EQ(grab.size(), QSize(720, 488));
    const auto band = testing::ui::regionStats(grab, QRect(0, 0, 720, 100));
    if (band.meanLuminance > 8.0 && band.distinctColors > 300 && near(testing::ui::colorAt(grab, 686 - 8, 428), accent, 8)) {
      break;
    }
    QThread::msleep(100);
  }
  // The strip along the bottom: the first of four 178.5-point segments in the accent, the others
  // white at 16 % over the faded-out bottom edge.
  const QColor toCome(41, 41, 41);
  for (int segment = 0; segment < 4; ++segment) {
    const int x = static_cast<int>(segment * 180.5 + 178.5 / 2);
    const QColor colour = testing::ui::colorAt(grab, x, 485);
    EXPECT_TRUE(near(colour, segment == 0 ? accent : toCome, 8))
        << "segment " << segment << ": " << colour.name().toStdString();
  }
  // The nebula shows in the band above the text; "Continue" sits on its accent surface.
  const auto band = testing::ui::regionStats(grab, QRect(0, 0, 720, 100));
  EXPECT_GT(band.meanLuminance, 8.0);
  EXPECT_GT(band.distinctColors, 300);
  EXPECT_TRUE(near(testing::ui::colorAt(grab, 686 - 8, 428), accent, 8));
  // The title's white text below the band.
  EXPECT_GT(testing::ui::regionStats(grab, QRect(34, 312, 200, 26)).maxLuminance, 240);

  const QPoint back(60, 428);
  const QPoint next(590, 428);
  ASSERT_TRUE(testing::ui::clickInWindow(windows[0], back));
  EXPECT_TRUE(showsStep(hook, "welcome"));
  ASSERT_TRUE(testing::ui::clickInWindow(windows[0], getStarted));
  ASSERT_TRUE(showsStep(hook, "howItWorks"));
  ASSERT_TRUE(testing::ui::clickInWindow(windows[0], next));
  EXPECT_TRUE(showsStep(hook, "whyAccess"));

  EXPECT_EQ(hook.request("quit"), "ok");
  ASSERT_TRUE(pandrel.process.waitForFinished(60000));
  EXPECT_EQ(pandrel.process.exitCode(), 0);
}

// The paths of the listening Unix sockets of process `pid` (its socket descriptors marked listening
// in /proc/net/unix).
std::vector<std::string> listeningSocketsOf(qint64 pid) {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // Num RefCount Protocol Flags Type St Inode Path
  std::vector<std::string> listening;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refCount, protocol, flags, type, state, inode, path;
    fields >> num >> refCount >> protocol >> flags >> type >> state >> inode >> path;
    if (inodes.count(inode) && (std::stoul(flags, nullptr, 16) & 0x10000u) != 0) listening.push_back(path);
  }
  return listening;
}

// Without the hook the only socket the program listens on is its single-instance channel.
TEST(PandrelExecutable, WithoutTheHookNothingListens) {
  testing::ui::UiHarness::instance();
  PandrelProcess pandrel{QProcessEnvironment()};
  ASSERT_TRUE(pandrel.process.waitForStarted(60000));
  ASSERT_FALSE(testing::ui::visibleWindowsOfProcess(pandrel.process.processId()).empty());
  const std::vector<std::string> listening = listeningSocketsOf(pandrel.process.processId());
  ASSERT_EQ(listening.size(), 1u);
  // Qt binds a user-only socket in a private folder beside the channel's name and renames it, so the
  // bound path is the program's temporary folder (no XDG_RUNTIME_DIR here) or the channel itself.
  const char* temporary = std::getenv("TMPDIR");
  const std::string programFolder = std::string(temporary ? temporary : "/tmp") + "/Pandrel";
  EXPECT_TRUE(listening[0].starts_with(programFolder) ||
              listening[0].find("com.pandrel.Pandrel.reopen") != std::string::npos)
      << listening[0];
  EXPECT_EQ(pandrel.process.state(), QProcess::Running);
}

TEST(PandrelExecutable, RefusesAHookFolderOthersCanEnter) {
  testing::ui::UiHarness::instance();
  PrivateFolder folder;
  std::filesystem::permissions(folder.path, std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  QProcessEnvironment extra;
  extra.insert("PANDREL_TEST_HOOK_DIR", QString::fromStdString(folder.path.string()));
  PandrelProcess pandrel(extra);
  ASSERT_TRUE(pandrel.process.waitForFinished(120000));
  EXPECT_EQ(pandrel.process.exitCode(), 1);
  EXPECT_TRUE(pandrel.wroteError("must be this user's own, mode 0700")) << pandrel.errors().toStdString();
  EXPECT_FALSE(std::filesystem::exists(folder.path / "hook"));
}

// The identity the build wrote beside the program (and so beside this test): AppInfo::main() reads it.
TEST(PandrelIdentity, InfoPlistNamesTheApplication) {
  const AppInfo built = AppInfo::fromFile(std::filesystem::path(PANDREL_EXECUTABLE).parent_path() / "Info.plist");
  EXPECT_EQ(built.bundleIdentifier, "com.pandrel.Pandrel");
  EXPECT_EQ(built.bundleName, "Pandrel");
  EXPECT_EQ(built.displayName, "Pandrel");
  EXPECT_EQ(AppInfo::main().bundleIdentifier, "com.pandrel.Pandrel");
  EXPECT_EQ(AppInfo::main().bundleName, "Pandrel");
  EXPECT_EQ(AppInfo::main().displayName, "Pandrel");
}
#endif

}  // namespace
}  // namespace pandrel::shell

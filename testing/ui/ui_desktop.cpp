/*
 * Examines and drives the X display around the test process, with EWMH questions on Qt's own
 * connection and with external programs run through runTool. requireDesktop belongs before clicks,
 * since clickInWindow activates its window through the window manager. visibleWindowsOfProcess
 * supplies the ids that windowName and clickInWindow take, while typeText goes to whatever has the
 * focus. The only state kept between calls is the list of desktop programs started here.
 */
#include "testing/ui/ui_desktop.h"

#include <sys/prctl.h>

#include <csignal>
#include <memory>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QThread>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

namespace pandrel::testing::ui {

namespace {

// Runs Qt events while waiting, in short real-time slices.
void pause(int ms) {
  // Returns early once no events are left, so the sleep is what guarantees the wait; a call takes
  // from about ms to about twice that.
  QCoreApplication::processEvents(QEventLoop::AllEvents, ms);
  QThread::msleep(static_cast<unsigned long>(ms));
}

// The EWMH atoms on Qt's own X connection, for one question.
class Ewmh {
 public:
  Ewmh() {
    // Null when Qt does not run on X11. ok_ then stays false, and both questions answer no.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr) return;
    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(x11->connection(), &ewmh_);
    // Collects the replies to the requests sent above and frees the cookies.
    ok_ = xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr) != 0;
  }
  ~Ewmh() {
    // Frees what the initialisation allocated; the connection itself stays Qt's.
    if (ok_) xcb_ewmh_connection_wipe(&ewmh_);
  }
  // A copy would free the same data a second time.
  Ewmh(const Ewmh&) = delete;
  Ewmh& operator=(const Ewmh&) = delete;

  bool windowManager() {
    if (!ok_) return false;
    xcb_window_t check = XCB_NONE;
    const xcb_window_t root = ewmh_.screens[0]->root;
    return xcb_ewmh_get_supporting_wm_check_reply(&ewmh_, xcb_ewmh_get_supporting_wm_check(&ewmh_, root), &check,
                                                  nullptr) != 0 &&
           check != XCB_NONE;
  }
  bool compositor() {
    if (!ok_) return false;
    xcb_window_t owner = XCB_NONE;
    // The 0 is the screen number. A compositing manager holds this selection while it runs, so an
    // owner means one is there.
    return xcb_ewmh_get_wm_cm_owner_reply(&ewmh_, xcb_ewmh_get_wm_cm_owner(&ewmh_, 0), &owner, nullptr) != 0 &&
           owner != XCB_NONE;
  }

 private:
  xcb_ewmh_connection_t ewmh_{};
  bool ok_ = false;
};

// Starts a desktop program that ends with this process (the kernel signals it when the test exits).
bool startDesktopProgram(const QString& program, const QStringList& arguments) {
  // Never deleted: destroying a QProcess kills its running child and waits for it, which at exit
  // would happen after the application object is gone.
  static auto* programs = new std::vector<std::unique_ptr<QProcess>>();  // kept for the process's life
  auto process = std::make_unique<QProcess>();
  process->setProgram(program);
  process->setArguments(arguments);
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  // Runs in the child between fork and exec, and the setting survives the exec. Linux ties it to
  // the thread that started the child, so the call belongs on a thread that lives as long as the
  // test, such as the main one.
  process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  process->start();
  // Started means only that the program was executed, not that it already manages the display;
  // requireDesktop polls for that.
  if (!process->waitForStarted(10000)) return false;
  programs->push_back(std::move(process));
  return true;
}

}  // namespace

ToolRun runTool(const QString& program, const QStringList& arguments, int timeoutMs) {
  ToolRun run;
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForStarted(timeoutMs)) return run;
  // A tool that reads its standard input sees the end at once and does not wait for more.
  process.closeWriteChannel();
  // Counts from after the start, which has its own timeoutMs. With the 5 s after a kill, the
  // default 20 s can add up to about 45 s.
  const QDeadlineTimer deadline(timeoutMs);
  while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
    // waitForFinished does not deliver this process's window events, so they get a turn between
    // the short waits. Without it, a tool asking this process for the clipboard would hang until
    // the deadline.
    if (!process.waitForFinished(5)) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(5000);
    // Output gathered before the kill is dropped: the caller gets finished false, exit code -1 and
    // empty texts.
    return run;
  }
  // A tool ended by a signal counts as not finished, though its output is still returned; callers
  // need both finished and an exit code of 0.
  run.finished = process.exitStatus() == QProcess::NormalExit;
  run.exitCode = process.exitCode();
  run.output = process.readAllStandardOutput();
  run.errors = process.readAllStandardError();
  return run;
}

bool windowManagerRuns() { return Ewmh().windowManager(); }

bool compositorRuns() { return Ewmh().compositor(); }

::testing::AssertionResult requireDesktop() {
  // A manager already running is left alone, whoever started it. The loop below likewise asks
  // whether any runs, so losing a race against another test does no harm.
  if (!windowManagerRuns() && !startDesktopProgram(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")})) {
    return ::testing::AssertionFailure() << "openbox could not be started (scripts/install-deps installs it)";
  }
  if (!compositorRuns() && !startDesktopProgram(QStringLiteral("xcompmgr"), {})) {
    return ::testing::AssertionFailure() << "xcompmgr could not be started (scripts/install-deps installs it)";
  }
  // Another test may have started them a moment before; either way, wait until both are up.
  QElapsedTimer waited;
  waited.start();
  while (!(windowManagerRuns() && compositorRuns())) {
    if (waited.elapsed() > 15000) {
      return ::testing::AssertionFailure() << "no window manager or no compositing manager after 15 s (window manager "
                                           << windowManagerRuns() << ", compositor " << compositorRuns() << ")";
    }
    pause(20);
  }
  return ::testing::AssertionSuccess();
}

std::vector<WindowId> visibleWindowsOfProcess(qint64 pid) {
  std::vector<WindowId> windows;
  QElapsedTimer waited;
  waited.start();
  // The time is checked between searches, so one begun just before 60 s may still run to its own
  // limit. The result is empty if no window appeared.
  while (windows.empty() && waited.elapsed() < 60000) {
    const ToolRun run = runTool(QStringLiteral("xdotool"),
                                {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                 QString::number(pid)});
    for (const QByteArray& line : run.output.split('\n')) {
      bool ok = false;
      // The conversion refuses what is not a number, including the empty piece after the final
      // newline: "12\n34\n" splits into 12, 34 and an empty text.
      const WindowId id = line.trimmed().toULong(&ok);
      if (ok) windows.push_back(id);
    }
    if (windows.empty()) pause(50);
  }
  return windows;
}

QString windowName(WindowId window) {
  const ToolRun run = runTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), QString::number(window)});
  // Drops the newline xdotool prints. A run that timed out gives an empty title, just like a
  // window without one.
  return QString::fromUtf8(run.output).trimmed();
}

::testing::AssertionResult clickInWindow(WindowId window, QPoint position) {
  const QString id = QString::number(window);
  // One run carries out the three commands in order. Each --sync waits for its step to take
  // effect, so the click does not go to the old window or pointer position.
  const ToolRun run = runTool(
      QStringLiteral("xdotool"),
      {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id, QStringLiteral("mousemove"), QStringLiteral("--sync"),
       QStringLiteral("--window"), id, QString::number(position.x()), QString::number(position.y()),
       QStringLiteral("click"), QStringLiteral("1")});
  if (run.finished && run.exitCode == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "xdotool could not click in window " << window << ": "
                                       << run.errors.toStdString();
}

::testing::AssertionResult typeText(const QString& text) {
  // The -- ends the options, so text starting with a dash is typed and not parsed.
  const ToolRun run = runTool(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--"), text});
  if (run.finished && run.exitCode == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "xdotool could not type: " << run.errors.toStdString();
}

std::optional<QByteArray> clipboardContent(const QString& target) {
  const ToolRun run = runTool(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                                        QStringLiteral("-target"), target, QStringLiteral("-out")});
  // xclip fails when nothing owns the clipboard or the type is not offered. A successful run
  // without bytes gives an empty array, which differs from none.
  if (!run.finished || run.exitCode != 0) return std::nullopt;
  return run.output;
}

}  // namespace pandrel::testing::ui

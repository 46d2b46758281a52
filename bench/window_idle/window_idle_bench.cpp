// The onboarding window's idle cost: the real pandrel, on the demo home, against the stand-in
// service, in a private Secret Service session, as the whole-program test runs it. Run it on a test
// desktop (Xvfb with GLX, Mesa's llvmpipe, openbox and xcompmgr, as scripts/test starts them):
//
//   build/release/bench/window_idle/window_idle_bench [--before=<a pandrel built from main>]
//
// For the program built beside the benchmark, and for the one --before names, with and without
// reduce motion (PANDREL_REDUCE_MOTION=1), it reads the program's CPU time (user and system, all its
// threads, llvmpipe's among them) over 5 seconds of the welcome, statistics and connect steps, each
// settled for 2 seconds first (the statistics step also until its stamp cards have peeled in and
// the stamp window draws no more frames; the CPU of that wait, the end of the cards' entrance, is
// "statistics_entrance_cpu", the main window's frames a second meanwhile "statistics_entrance_fps"
// and the stamp window's frames "statistics_entrance_stamp_frames"),
// the frames the main window draws meanwhile ("<step>_fps"), and its memory: resident and peak
// resident right after launch (the welcome settled) and once the first sync's snapshot is finalized
// (with motion only: the tunnel). With PANDREL_BENCH_OUTPUT naming a folder, what each program
// printed and a grab of each step measured are kept there.
// The reference, measured in the same run: a bare Qt Quick window of the onboarding window's size
// (720 × 488, translucent) drawing one full-window shader pass 30 times a second, in a process of
// its own (this benchmark started with --reference). Counters: "<step>_cpu" in cores, "<step>_vs_ref"
// against the reference (aims: at most 1.5; with reduce motion at most 0.2), "launch_mb",
// "launch_peak_mb", "sync_mb", "sync_peak_mb" (aims: 250 after launch, 300 after the first sync).
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>
#include <benchmark/benchmark.h>

#include "devserver.h"
#include "testing/demo_home.h"
#include "testing/secret_service/secret_service_session.h"
#include "testing/ui/ui_desktop.h"

namespace {

using namespace std::chrono_literals;
constexpr QSize kWindowSize(720, 488);
constexpr auto kSettle = 2s;
constexpr auto kSample = 5s;
// The stamp cards' entrance: the last card starts 1.04 s in, peels until 4.21 s and springs flat.
constexpr auto kStampEntrance = 8s;

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// CPU seconds (user and system, every thread) the process has used so far.
double cpuSeconds(qint64 pid) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 … 15 after the name; utime is the 14th field, stime the 15th.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The process's CPU use over `span`, in cores.
double cpuOver(qint64 pid, std::chrono::milliseconds span) {
  QElapsedTimer wall;
  const double before = cpuSeconds(pid);
  wall.start();
  std::this_thread::sleep_for(span);
  return (cpuSeconds(pid) - before) / (static_cast<double>(wall.nsecsElapsed()) / 1e9);
}

// A line of /proc/<pid>/status in megabytes ("VmRSS", "VmHWM").
double statusMegabytes(qint64 pid, const std::string& key) {
  std::istringstream lines(fileText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// --reference: the bare window, until killed.
int runReference(int argc, char** argv) {
  qputenv("QSG_RENDER_LOOP", "basic");
  QGuiApplication app(argc, argv);
  QQuickWindow window;
  window.setFlags(Qt::Window | Qt::FramelessWindowHint);
  window.setColor(Qt::transparent);
  window.resize(kWindowSize);
  QQmlEngine engine;
  QQmlComponent component(&engine);
  // One full-window pass with Qt's default shaders over a window-sized texture.
  component.setData(R"(import QtQuick
Item {
    Rectangle { id: face; anchors.fill: parent; color: "#203040"; visible: false; layer.enabled: true }
    ShaderEffect { anchors.fill: parent; property variant source: face }
})", QUrl());
  std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
  if (!root) qFatal("%s", qPrintable(component.errorString()));
  root->setParentItem(window.contentItem());
  root->setSize(kWindowSize);
  window.show();
  QTimer frames;
  frames.setTimerType(Qt::PreciseTimer);
  QObject::connect(&frames, &QTimer::timeout, &window, &QQuickWindow::update);
  frames.start(1000 / 30);
  return app.exec();
}

// One launch of pandrel in its own world: a keyring session whose HOME holds the demo home, the
// stand-in service, and the program's test hook.
class ProgramWorld {
 public:
  ProgramWorld(const QString& program, bool reduceMotion)
      : session_(PANDREL_SECRET_SERVICE_SCRIPT),
        demo_(pandrel::fixtures::write_demo_home(session_.home())),
        server_(pandrel::devserver::DevServerOptions{.dataFolder = session_.folder() / "devserver", .control = true}) {
    server_.start();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    std::istringstream lines(fileText(session_.folder() / "session.env"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("export ")) line.erase(0, 7);
      if (const auto equals = line.find('='); equals != std::string::npos) {
        environment.insert(QString::fromStdString(line.substr(0, equals)), QString::fromStdString(line.substr(equals + 1)));
      }
    }
    std::string runtimeFolder = "/tmp/pandrel-bench-XXXXXX";
    if (::mkdtemp(runtimeFolder.data()) != nullptr) runtimeFolder_ = runtimeFolder;
    hookFolder_ = session_.folder() / "hook";
    std::filesystem::create_directories(hookFolder_);
    ::chmod(hookFolder_.c_str(), 0700);
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtimeFolder_.string()));
    environment.insert("PANDREL_SERVER_URL", QString::fromStdString(server_.baseURL()));
    environment.insert("PANDREL_CALL_HISTORY_DB_PATH", QString::fromStdString(demo_.store("call_history").string()));
    environment.insert("PANDREL_TEST_HOOK_DIR", QString::fromStdString(hookFolder_.string()));
    environment.insert("PANDREL_REDUCE_MOTION", reduceMotion ? "1" : "0");
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(QString::fromStdString((hookFolder_ / "output.log").string()));
    process_.start(program, {});
    pid_ = process_.processId();
    for (int attempt = 0; attempt < 1200 && process_.state() != QProcess::NotRunning; ++attempt) {
      socket_.connectToServer(QString::fromStdString((hookFolder_ / "hook").string()));
      if (socket_.waitForConnected(100)) break;
      QThread::msleep(50);
    }
    if (socket_.state() != QLocalSocket::ConnectedState) fail("the program's test hook did not answer");
  }
  ~ProgramWorld() {
    if (process_.state() != QProcess::NotRunning) {
      request("quit");
      if (!process_.waitForFinished(10000)) process_.kill();
      process_.waitForFinished(10000);
    }
    server_.stop();
    std::error_code ignored;
    if (!runtimeFolder_.empty()) std::filesystem::remove_all(runtimeFolder_, ignored);
    // With PANDREL_BENCH_OUTPUT naming a folder, what the program printed is kept there.
    if (const char* keep = std::getenv("PANDREL_BENCH_OUTPUT"); keep != nullptr && *keep != '\0') {
      std::filesystem::create_directories(keep);
      std::filesystem::copy_file(hookFolder_ / "output.log", std::filesystem::path(keep) / ("pandrel-" + std::to_string(pid_) + ".log"),
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    }
  }

  qint64 pid() const { return pid_; }

  [[noreturn]] void fail(const std::string& what) {
    qFatal("%s; the program printed:\n%s", what.c_str(), fileText(hookFolder_ / "output.log").c_str());
  }
  QByteArray request(const QByteArray& line) {
    if (socket_.state() != QLocalSocket::ConnectedState) return {};
    socket_.write(line + "\n");
    socket_.flush();
    for (int round = 0; round < 600 && !socket_.canReadLine(); ++round) socket_.waitForReadyRead(100);
    return socket_.readLine().trimmed();
  }
  // Waits until the window has settled on `step`, then `kSettle` more.
  void settleOn(const QByteArray& step) {
    QElapsedTimer waited;
    waited.start();
    while (request("step") != "ok " + step) {
      if (waited.elapsed() > 120000) fail("the window did not settle on " + step.toStdString());
      QThread::msleep(100);
    }
    std::this_thread::sleep_for(kSettle);
  }
  // With PANDREL_BENCH_OUTPUT naming a folder, a grab of the main window is kept there as
  // "pandrel-PID-NAME.png", so what was measured can be looked at.
  void keepGrab(const std::string& name) {
    const char* keep = std::getenv("PANDREL_BENCH_OUTPUT");
    if (keep == nullptr || *keep == '\0') return;
    std::filesystem::create_directories(keep);
    const std::filesystem::path path = std::filesystem::absolute(keep) / ("pandrel-" + std::to_string(pid_) + "-" + name + ".png");
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    request("grab " + QByteArray::fromStdString(path.string()));
  }
  // Frames the window titled `title` (the main window when empty) has drawn since the first count;
  // nothing from a program whose test hook does not count them.
  std::optional<long long> frames(const QByteArray& title = {}) {
    const QByteArray answer = request(title.isEmpty() ? QByteArray("frames") : "frames " + title);
    if (!answer.startsWith("ok ")) return std::nullopt;
    return answer.mid(3).toLongLong();
  }
  // Waits until the window titled `title` has drawn no frame for a second; returns the seconds waited.
  // A program that does not count frames gets kStampEntrance.
  double waitUntilStill(const QByteArray& title) {
    QElapsedTimer waited;
    waited.start();
    std::optional<long long> last = frames(title);
    if (!last) {
      std::this_thread::sleep_for(kStampEntrance);
      return std::chrono::duration<double>(kStampEntrance).count();
    }
    QElapsedTimer still;
    still.start();
    while (still.elapsed() < 1000) {
      if (waited.elapsed() > 60000) fail("the window " + title.toStdString() + " kept drawing frames");
      QThread::msleep(100);
      if (const std::optional<long long> now = frames(title); now != last) {
        last = now;
        still.restart();
      }
    }
    return static_cast<double>(waited.nsecsElapsed()) / 1e9;
  }
  // Clicks the middle of the item `name`, as a person would.
  void click(const QByteArray& name) {
    for (int attempt = 0; attempt < 300; ++attempt) {
      const QByteArray answer = request("find " + name);
      const QList<QByteArray> fields = answer.mid(3).split(' ');
      if (answer.startsWith("ok ") && fields.size() == 4) {
        const QPoint centre = QRect(fields[0].toInt(), fields[1].toInt(), fields[2].toInt(), fields[3].toInt()).center();
        for (pandrel::testing::ui::WindowId window : pandrel::testing::ui::visibleWindowsOfProcess(pid())) {
          if (pandrel::testing::ui::windowName(window).startsWith(QStringLiteral("Onboarding \u2014")) &&
              pandrel::testing::ui::clickInWindow(window, centre)) {
            return;
          }
        }
      }
      QThread::msleep(100);
    }
    fail("could not click " + name.toStdString());
  }
  std::string pairingLink() {
    for (int attempt = 0; attempt < 600; ++attempt) {
      const QByteArray answer = request("link");
      if (answer.startsWith("ok ")) return answer.mid(3).toStdString();
      QThread::msleep(100);
    }
    fail("the connect step showed no pairing link");
  }
  void pairAndSync(const std::string& link) {
    server_.phonePair(link);
    click("primaryButton");
    QElapsedTimer waited;
    waited.start();
    for (;;) {
      for (const pandrel::devserver::LoggedRequest& entry : server_.requests().entries()) {
        if (entry.path.ends_with("/FinalizeSnapshotUpload") && entry.status == 200) return;
      }
      if (waited.elapsed() > 180000) fail("the first sync finalized no snapshot");
      QThread::msleep(200);
    }
  }

 private:
  pandrel::testing::SecretServiceSession session_;
  pandrel::fixtures::DemoHome demo_;
  pandrel::devserver::DevServer server_;
  std::filesystem::path runtimeFolder_;
  std::filesystem::path hookFolder_;
  QProcess process_;
  qint64 pid_ = 0;
  QLocalSocket socket_;
};

double referenceCores = 0;  // the reference's CPU use, measured first

void BM_Reference(benchmark::State& state) {
  for (auto _ : state) {
    QProcess reference;
    reference.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--reference")});
    if (!reference.waitForStarted()) qFatal("the reference window did not start");
    std::this_thread::sleep_for(kSettle + 1s);
    referenceCores = cpuOver(reference.processId(), kSample);
    reference.kill();
    reference.waitForFinished();
    state.SetIterationTime(std::chrono::duration<double>(kSample).count());
  }
  state.counters["cpu"] = referenceCores;
}

void BM_Program(benchmark::State& state, QString program, bool reduceMotion) {
  for (auto _ : state) {
    ProgramWorld world(program, reduceMotion);
    world.settleOn("welcome");
    state.counters["launch_mb"] = statusMegabytes(world.pid(), "VmRSS");
    state.counters["launch_peak_mb"] = statusMegabytes(world.pid(), "VmHWM");
    // The step's CPU in cores, and the main window's frames a second meanwhile.
    const auto idle = [&](const char* name) {
      world.keepGrab(name);
      const std::optional<long long> before = world.frames();
      const double cores = cpuOver(world.pid(), kSample);
      state.counters[std::string(name) + "_cpu"] = cores;
      state.counters[std::string(name) + "_vs_ref"] = referenceCores > 0 ? cores / referenceCores : 0;
      if (const std::optional<long long> after = world.frames(); before && after) {
        state.counters[std::string(name) + "_fps"] = static_cast<double>(*after - *before) / std::chrono::duration<double>(kSample).count();
      }
    };
    idle("welcome");
    world.click("getStartedButton");
    world.settleOn("howItWorks");
    world.click("continueButton");
    world.settleOn("messageStats");
    const double entranceStart = cpuSeconds(world.pid());
    const std::optional<long long> framesBefore = world.frames();
    const std::optional<long long> stampFramesBefore = world.frames("Onboarding Stamps");
    const double entranceSeconds = world.waitUntilStill("Onboarding Stamps");
    state.counters["statistics_entrance_cpu"] = (cpuSeconds(world.pid()) - entranceStart) / entranceSeconds;
    if (const std::optional<long long> framesAfter = world.frames(); framesBefore && framesAfter) {
      state.counters["statistics_entrance_fps"] = static_cast<double>(*framesAfter - *framesBefore) / entranceSeconds;
    }
    if (const std::optional<long long> after = world.frames("Onboarding Stamps"); stampFramesBefore && after) {
      state.counters["statistics_entrance_stamp_frames"] = static_cast<double>(*after - *stampFramesBefore);
    }
    idle("statistics");
    world.click("continueButton");
    world.settleOn("connectIPhone");
    const std::string link = world.pairingLink();
    idle("connect");
    if (!reduceMotion) {
      world.pairAndSync(link);
      std::this_thread::sleep_for(kSettle);
      state.counters["sync_mb"] = statusMegabytes(world.pid(), "VmRSS");
      state.counters["sync_peak_mb"] = statusMegabytes(world.pid(), "VmHWM");
    }
    state.SetIterationTime(std::chrono::duration<double>(kSample * 3).count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--reference") return runReference(argc, argv);
  QString before;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--before=")) before = QString::fromUtf8(argv[i] + 9);
  }
  QGuiApplication app(argc, argv);  // the desktop checks speak to the X server through it
  if (!pandrel::testing::ui::requireDesktop()) {
    std::fprintf(stderr, "window_idle_bench needs a test desktop: Xvfb with GLX, openbox and xcompmgr\n");
    return 1;
  }
  benchmark::RegisterBenchmark("reference_30fps", BM_Reference)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  std::vector<std::pair<std::string, QString>> programs = {{"after", QStringLiteral(PANDREL_EXECUTABLE)}};
  if (!before.isEmpty()) programs.insert(programs.begin(), {"before", before});
  for (const auto& [build, program] : programs) {
    for (const bool reduce : {false, true}) {
      benchmark::RegisterBenchmark((build + (reduce ? "/reduce_motion" : "/motion")).c_str(), BM_Program, program, reduce)
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    }
  }
  // --before= is ours; Google Benchmark reads the rest.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (!std::string_view(argv[i]).starts_with("--before=")) rest.push_back(argv[i]);
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

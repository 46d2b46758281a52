// The whole program, as a person runs it: the real pandrel executable on the test desktop (Xvfb,
// openbox, xcompmgr), in a private Secret Service session whose HOME holds a generated demo home,
// against the stand-in service on a free port with its simulated phone. Clicks go through xdotool to
// where the program's test hook says an item is; the hook also hands over the pairing link the
// connect step shows, which the phone scans.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QElapsedTimer>
#include <QImage>
#include <QLocalSocket>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/sha256.h"
#include "devserver.h"
#include "runtime/settings_store.h"
#include "testing/demo_home.h"
#include "testing/secret_service/secret_service_session.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_desktop.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kQtMessageMark = "[qt ";

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The session's variables (HOME, XDG_*, DBUS_SESSION_BUS_ADDRESS), as its script wrote them
// ("export NAME=value" lines).
QProcessEnvironment sessionEnvironment(const testing::SecretServiceSession& session) {
  QProcessEnvironment environment;
  std::istringstream lines(fileText(session.folder() / "session.env"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("export ")) line.erase(0, 7);
    const auto equals = line.find('=');
    if (equals != std::string::npos) {
      environment.insert(QString::fromStdString(line.substr(0, equals)), QString::fromStdString(line.substr(equals + 1)));
    }
  }
  return environment;
}

// One run of pandrel in the world, under its test hook.
class ProgramRun {
 public:
  ProgramRun(const QProcessEnvironment& world, const std::filesystem::path& hookFolder) : hookFolder_(hookFolder) {
    std::filesystem::create_directories(hookFolder_);
    ::chmod(hookFolder_.c_str(), 0700);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& key : world.keys()) environment.insert(key, world.value(key));
    environment.insert("PANDREL_TEST_HOOK_DIR", QString::fromStdString(hookFolder_.string()));
    // The child's few leak reports come from the GL driver, whose stacks no suppression can name.
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
    // Qt's and QML's own messages (the program's log lines do not pass through Qt) are marked, so
    // that a warning stands out in what the program printed.
    environment.insert("QT_MESSAGE_PATTERN", QString::fromLatin1(kQtMessageMark) + "%{type}] %{category}: %{message}");
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QString::fromStdString((hookFolder_ / "output.log").string()));
    process.start(QStringLiteral(PANDREL_EXECUTABLE), {});
    const QString socketPath = QString::fromStdString((hookFolder_ / "hook").string());
    for (int attempt = 0; attempt < 1200 && process.state() != QProcess::NotRunning; ++attempt) {
      socket_.connectToServer(socketPath);
      if (socket_.waitForConnected(100)) break;
      QThread::msleep(50);
    }
  }
  ~ProgramRun() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(10000);
    }
  }
  bool connected() const { return socket_.state() == QLocalSocket::ConnectedState; }
  // Talks to the instance that now listens on the hook (the one a relaunch started), waiting
  // (bounded) until this run's process has ended and the new one answers.
  bool reconnect() {
    socket_.abort();
    const QString socketPath = QString::fromStdString((hookFolder_ / "hook").string());
    for (int attempt = 0; attempt < 600; ++attempt) {
      if (process.state() == QProcess::NotRunning) {
        socket_.connectToServer(socketPath);
        if (socket_.waitForConnected(100)) return true;
      } else {
        process.waitForFinished(100);
      }
      QThread::msleep(100);
    }
    return false;
  }
  // What the program printed, and how it ended if it has.
  std::string output() {
    std::string text = fileText(hookFolder_ / "output.log");
    if (process.state() != QProcess::NotRunning) process.waitForFinished(0);
    if (process.state() == QProcess::NotRunning) {
      text += process.exitStatus() == QProcess::CrashExit ? "[pandrel ended by a signal]"
                                                          : "[pandrel exited with status " +
                                                                std::to_string(process.exitCode()) + "]";
    }
    return text;
  }

  // The lines Qt or QML printed as warnings, criticals or fatal errors (the first 20, then how many
  // there were in all); empty when there were none.
  std::string qtWarnings() {
    std::string found;
    int count = 0;
    std::istringstream lines(fileText(hookFolder_ / "output.log"));
    std::string line;
    while (std::getline(lines, line)) {
      const auto mark = line.find(kQtMessageMark);
      if (mark == std::string::npos) continue;
      const std::string type = line.substr(mark + std::char_traits<char>::length(kQtMessageMark));
      if (type.starts_with("warning]") || type.starts_with("critical]") || type.starts_with("fatal]")) {
        if (++count <= 20) found += line + "\n";
      }
    }
    if (count > 20) found += "... " + std::to_string(count) + " such lines in all\n";
    return found;
  }

  QByteArray request(const QByteArray& line) {
    if (!connected()) return {};
    socket_.write(line + "\n");
    socket_.flush();
    for (int round = 0; round < 600 && !socket_.canReadLine() && connected(); ++round) socket_.waitForReadyRead(100);
    return socket_.readLine().trimmed();
  }
  // Frames the window titled `title` (the main window when empty) has drawn since the hook first
  // counted them; nothing when the hook refuses.
  std::optional<long long> frames(const QByteArray& title = {}) {
    const QByteArray answer = request(title.isEmpty() ? QByteArray("frames") : "frames " + title);
    if (!answer.startsWith("ok ")) return std::nullopt;
    return answer.mid(3).toLongLong();
  }
  // Waits (bounded) until the window titled `title` has drawn no frame for a whole second.
  bool comesToRest(const QByteArray& title, std::chrono::seconds limit) {
    QElapsedTimer waited;
    waited.start();
    std::optional<long long> last = frames(title);
    QElapsedTimer still;
    still.start();
    while (last.has_value() && waited.elapsed() < std::chrono::milliseconds(limit).count()) {
      QThread::msleep(100);
      const std::optional<long long> now = frames(title);
      if (now != last) {
        last = now;
        still.restart();
      } else if (still.elapsed() >= 1000) {
        return true;
      }
    }
    ADD_FAILURE() << "the window " << title.toStdString() << " still draws frames (" << last.value_or(-1) << " so far)";
    return false;
  }
  // Waits (bounded) until the window has settled on `step`.
  bool settlesOn(const QByteArray& step, std::chrono::seconds limit = 60s) {
    QElapsedTimer waited;
    waited.start();
    QByteArray answer;
    while (waited.elapsed() < std::chrono::milliseconds(limit).count()) {
      answer = request("step");
      if (answer == "ok " + step) return true;
      if (process.waitForFinished(0) || process.state() == QProcess::NotRunning) break;
      QThread::msleep(100);
    }
    ADD_FAILURE() << "waited for " << step.toStdString() << "; the hook last said \"" << answer.toStdString() << "\"";
    return false;
  }
  // Where the window shows its visible item `name`, in the window's coordinates; waits (bounded)
  // until it does.
  std::optional<QRect> find(const QByteArray& name) {
    for (int attempt = 0; attempt < 300; ++attempt) {
      const QByteArray answer = request("find " + name);
      if (answer.startsWith("ok ")) {
        const QList<QByteArray> fields = answer.mid(3).split(' ');
        if (fields.size() == 4) return QRect(fields[0].toInt(), fields[1].toInt(), fields[2].toInt(), fields[3].toInt());
      }
      QThread::msleep(100);
    }
    return std::nullopt;
  }
  // Clicks the middle of the item `name` with the pointer, as a person would.
  bool click(const QByteArray& name) {
    const std::optional<QRect> area = find(name);
    if (!area) return false;
    std::optional<testing::ui::WindowId> window;
    for (int attempt = 0; attempt < 100 && !(window = shownWindow()); ++attempt) QThread::msleep(100);
    return window && testing::ui::clickInWindow(*window, area->center());
  }
  // The onboarding main window as the desktop lists it, if it is on screen.
  std::optional<testing::ui::WindowId> shownWindow() const {
    const testing::ui::ToolRun run = testing::ui::runTool(
        QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                    QString::number(process.processId())});
    for (const QByteArray& line : run.output.split('\n')) {
      bool ok = false;
      const testing::ui::WindowId window = line.trimmed().toULong(&ok);
      if (ok && testing::ui::windowName(window).startsWith(QStringLiteral("Onboarding \u2014"))) return window;
    }
    return std::nullopt;
  }
  // Waits (bounded) until the window is no longer on screen.
  bool windowHidden() {
    for (int attempt = 0; attempt < 300; ++attempt) {
      if (!shownWindow()) return true;
      QThread::msleep(100);
    }
    return false;
  }
  // Presses `keys` (xdotool's names) in the window, activated first.
  bool key(const QString& keys) {
    const std::optional<testing::ui::WindowId> window = shownWindow();
    if (!window) return false;
    const QString id = QString::number(*window);
    const testing::ui::ToolRun run = testing::ui::runTool(
        QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id, QStringLiteral("key"), keys});
    // Whatever became of the window, no key stays down on the desktop for the windows after it.
    testing::ui::runTool(QStringLiteral("xdotool"), {QStringLiteral("keyup"), keys});
    return run.finished && run.exitCode == 0;
  }
  // The pairing link the connect step shows, once it shows one.
  std::optional<std::string> pairingLink() {
    for (int attempt = 0; attempt < 600; ++attempt) {
      const QByteArray answer = request("link");
      if (answer.startsWith("ok ")) return answer.mid(3).toStdString();
      QThread::msleep(100);
    }
    return std::nullopt;
  }
  // A grab of the window; with PANDREL_KEEP_GRABS naming a folder, kept there for a person to see.
  QImage grab(const std::string& name) {
    const std::filesystem::path path = hookFolder_ / (name + ".png");
    std::filesystem::remove(path);  // a grab goes to a new file only
    if (request("grab " + QByteArray::fromStdString(path.string())) != "ok") return {};
    QImage image(QString::fromStdString(path.string()));
    if (const char* keep = std::getenv("PANDREL_KEEP_GRABS"); keep != nullptr && *keep != '\0') {
      std::filesystem::create_directories(keep);
      image.save(QString::fromStdString((std::filesystem::path(keep) / ("pandrel_program_" + name + ".png")).string()));
    }
    return image;
  }
  // Waits (bounded) until the program ends, unless it has already: QProcess may have seen it go
  // while the harness ran its tools, and waitForFinished() says false for a process that is over.
  bool exitsWith(int status, std::chrono::seconds limit = 60s) {
    if (process.state() != QProcess::NotRunning &&
        !process.waitForFinished(static_cast<int>(std::chrono::milliseconds(limit).count()))) {
      return false;
    }
    return process.error() != QProcess::FailedToStart && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == status;
  }

  QProcess process;

 private:
  std::filesystem::path hookFolder_;
  QLocalSocket socket_;
};

// The world of one person: a keyring session whose HOME holds the demo home, and the service.
class PandrelProgramTest : public ::testing::Test {
 protected:
  PandrelProgramTest()
      : session_(PANDREL_SECRET_SERVICE_SCRIPT),
        demo_(fixtures::write_demo_home(session_.home())),
        server_(devserver::DevServerOptions{.dataFolder = session_.folder() / "devserver", .control = true}) {
    server_.start();
    world_ = sessionEnvironment(session_);
    // The program's runtime folder holds its single-instance socket, whose path must fit a Unix
    // socket's name (107 bytes): a short folder of this test's own, not the session's deep one.
    std::string runtimeFolder = "/tmp/pandrel-run-XXXXXX";
    if (::mkdtemp(runtimeFolder.data()) != nullptr) runtimeFolder_ = runtimeFolder;
    world_.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtimeFolder_.string()));
    EXPECT_EQ(world_.value("HOME").toStdString(), session_.home().string());
    world_.insert("PANDREL_SERVER_URL", QString::fromStdString(server_.baseURL()));
    world_.insert("PANDREL_CALL_HISTORY_DB_PATH", QString::fromStdString(demo_.store("call_history").string()));
  }
  ~PandrelProgramTest() override {
    server_.stop();
    std::error_code ignored;
    if (!runtimeFolder_.empty()) std::filesystem::remove_all(runtimeFolder_, ignored);
  }

  std::unique_ptr<ProgramRun> launch(const std::string& name) {
    return std::make_unique<ProgramRun>(world_, session_.folder() / ("hook-" + name));
  }
  std::filesystem::path settingsPath() const { return session_.home() / ".config" / "Pandrel" / "settings.json"; }
  std::string settingsText() const { return fileText(settingsPath()); }
  // The program's settings as it last wrote them.
  std::unique_ptr<runtime::SettingsStore> settings() const {
    return std::make_unique<runtime::SettingsStore>(settingsPath());
  }
  static std::string digestOf(const std::filesystem::path& path) {
    const std::string bytes = fileText(path);
    const auto digest = crypto::sha256(std::string_view(bytes));
    return std::string(digest.begin(), digest.end());
  }

  // The simulated phone takes its key, fetches the account's current snapshot and opens every part
  // (tools/pandrel-cli/phone_opens_snapshot.py); what it opened holds the snapshot's messages.
  void expectThePhoneOpensTheSnapshot() {
    QProcess phone;
    phone.start(QStringLiteral("python3"), {QStringLiteral(PANDREL_PHONE_OPENS_SNAPSHOT),
                                            QString::fromStdString(server_.baseURL()), QStringLiteral(PANDREL_CLI),
                                            QString::fromStdString((session_.folder() / "phone").string())});
    ASSERT_TRUE(phone.waitForFinished(120000));
    const QByteArray output = phone.readAllStandardOutput();
    ASSERT_EQ(phone.exitCode(), 0) << phone.readAllStandardError().toStdString();
    const auto both = nlohmann::json::parse(output.toStdString(), nullptr, false);
    ASSERT_TRUE(both.is_object()) << output.toStdString();
    const auto& opened = both["opened"];
    const auto& snapshot = both["snapshot"];
    EXPECT_TRUE(opened.value("ok", false)) << opened.dump();
    EXPECT_EQ(opened.value("parts", 0), snapshot["parts"].size());
    EXPECT_GT(opened.value("page_total", 0), 0);
    const auto messages = opened["totals"].value("messages", 0);
    EXPECT_GT(messages, 0);
    EXPECT_EQ(std::to_string(messages), snapshot.value("messageCount", std::string("?")));
  }
  // Waits (bounded, 60 s) until `done` answers true.
  static bool waitFor(const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 600; ++attempt) {
      if (done()) return true;
      QThread::msleep(100);
    }
    return done();
  }
  // Waits (bounded) until the service has answered a call whose path ends with `suffix`.
  bool waitForRequest(const std::string& suffix) {
    return waitFor([&] {
      for (const devserver::LoggedRequest& request : server_.requests().entries()) {
        if (request.path.ends_with(suffix) && request.status != 0) return true;
      }
      return false;
    });
  }
  // The accounts of the program's items in the session's keychain, sorted.
  std::vector<std::string> keychainAccounts() const {
    // The keyring daemon now and then answers a call as it would an unknown method while it is busy
    // with another client's; such an answer is asked again.
    testing::SecretServiceSession::Result search;
    for (int attempt = 0; attempt < 5; ++attempt) {
      search = session_.run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                             "dict:string:string:xdg:schema,com.pandrel.Pandrel.GenericPassword"});
      if (search.exitCode == 0) break;
      QThread::msleep(200);
    }
    EXPECT_EQ(search.exitCode, 0) << search.output;
    std::vector<std::string> accounts;
    std::istringstream lines(search.output);
    std::string line;
    while (std::getline(lines, line)) {
      const auto at = line.find("object path \"");
      if (at == std::string::npos) continue;
      const std::string path = line.substr(at + 13, line.rfind('"') - at - 13);
      const auto attributes = session_.run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                            path, "org.freedesktop.DBus.Properties.Get",
                                            "string:org.freedesktop.Secret.Item", "string:Attributes"});
      // ... string "account"\n string "<value>" ...
      const auto key = attributes.output.find("string \"account\"");
      const auto value = key == std::string::npos ? key : attributes.output.find("string \"", key + 17);
      if (value == std::string::npos) {
        accounts.emplace_back("?");
        continue;
      }
      const auto end = attributes.output.find('"', value + 8);
      accounts.push_back(attributes.output.substr(value + 8, end - value - 8));
    }
    std::sort(accounts.begin(), accounts.end());
    return accounts;
  }
  // Waits (bounded) until the service has finalized `count` snapshot uploads.
  bool waitForFinalizedSnapshots(std::size_t count) {
    return waitFor([&] {
      std::size_t finalized = 0;
      for (const devserver::LoggedRequest& request : server_.requests().entries()) {
        if (request.path.ends_with("/FinalizeSnapshotUpload") && request.status == 200) ++finalized;
      }
      return finalized >= count;
    });
  }
  // Waits (bounded) until the Mac, its snapshot finalized, has told the service the run waits for the
  // phone (a progress update after the finalize) and follows the run from there (a read of it after
  // that update): what the phone does from then on is what the Mac waits for.
  bool waitForRunWaitingForThePhone() {
    return waitFor([&] {
      bool finalized = false;
      bool updated = false;
      for (const devserver::LoggedRequest& request : server_.requests().entries()) {
        if (request.status != 200) continue;
        if (request.path.ends_with("/FinalizeSnapshotUpload")) finalized = true;
        if (finalized && request.path.ends_with("/UpdateRunProgress")) updated = true;
        if (updated && request.path.ends_with("/GetRun")) return true;
      }
      return false;
    });
  }
  // The simulated phone moves the account's onboarding run; tried again while the Mac has not yet
  // put the run where the move can start from.
  bool phoneMovesRun(sync::v1::RunStatus status, std::uint32_t appliedSeq = 0, std::uint32_t recordCount = 0) {
    for (int attempt = 0; attempt < 300; ++attempt) {
      try {
        server_.phoneMoveRun(std::nullopt, status, appliedSeq, recordCount);
        return true;
      } catch (const std::exception&) {
        QThread::msleep(100);
      }
    }
    return false;
  }
  // No token the service issued to this Mac appears in its settings, its data, configuration or
  // cache folders, or what the program printed.
  void expectNoTokenStored(const std::string& programOutput) {
    std::set<std::string> tokens;
    for (const devserver::LoggedRequest& request : server_.requests().entries()) {
      const auto header = request.headers.find("authorization");
      if (header == request.headers.end()) continue;
      for (const std::string& value : header->second) {
        if (value.starts_with("Bearer ") && value.size() > 40) tokens.insert(value.substr(7));
      }
    }
    ASSERT_FALSE(tokens.empty());
    std::vector<std::pair<std::string, std::string>> texts = {{"program output", programOutput}};
    for (const char* folder : {".config", ".local/share", ".cache"}) {
      const std::filesystem::path root = session_.home() / folder;
      if (!std::filesystem::exists(root)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().string().find("keyrings") == std::string::npos) {
          texts.emplace_back(entry.path().string(), fileText(entry.path()));
        }
      }
    }
    for (const auto& [where, text] : texts) {
      for (const std::string& token : tokens) EXPECT_EQ(text.find(token), std::string::npos) << "a token in " << where;
    }
  }

  testing::ui::UiHarness& ui_ = testing::ui::UiHarness::instance();
  testing::SecretServiceSession session_;
  fixtures::DemoHome demo_;
  devserver::DevServer server_;
  QProcessEnvironment world_;
  std::filesystem::path runtimeFolder_;
};

// One person's program across four launches:
//   1. the first walks the whole onboarding to the ready screen: the phone scans the link the connect
//      step shows, the first sync uploads a snapshot, and Done ends the program with status 0,
//      onboarding completed and the Messages database untouched, no token stored in the clear;
//   2. the next finds the phone paired and offers to sync again: Sync, "Synced", Done; a second
//      snapshot;
//   3. Ctrl+W while a sync runs hides the window and the process lives on; another launch shows the
//      same window again;
//   4. once the service has revoked the phone, the next launch starts a new setup at the welcome,
//      signed out and with the keychain empty.
TEST_F(PandrelProgramTest, FourLaunchesFromTheFirstSetupToARevokedPhone) {
  ASSERT_TRUE(testing::ui::requireDesktop());
  const std::filesystem::path chatDb = fixtures::demo_chat_db_path(session_.home());
  const std::string chatDbBefore = digestOf(chatDb);

  const auto run = launch("first");
  ASSERT_TRUE(run->connected()) << run->output();
  ASSERT_TRUE(run->settlesOn("welcome")) << run->output();
  ASSERT_TRUE(run->click("getStartedButton"));
  ASSERT_TRUE(run->settlesOn("howItWorks")) << run->output();
  ASSERT_TRUE(run->click("continueButton"));
  // The demo home's Messages database is readable: the access step is passed over.
  ASSERT_TRUE(run->settlesOn("messageStats")) << run->output();
  run->grab("message_stats");
  // Once its cards have peeled in, nothing moves in the stamp window: it draws no more frames. The
  // main window draws the nebula's 30 frames a second, not one per 60 Hz animation tick.
  EXPECT_TRUE(run->comesToRest("Onboarding Stamps", 20s)) << run->output();
  const std::optional<long long> mainFrames = run->frames();
  QThread::msleep(2000);
  const std::optional<long long> stampFrames = run->frames("Onboarding Stamps");
  QThread::msleep(1000);
  EXPECT_EQ(run->frames("Onboarding Stamps"), stampFrames);
  ASSERT_TRUE(mainFrames.has_value());
  EXPECT_LE(run->frames().value_or(0) - *mainFrames, 3 * 31);
  ASSERT_TRUE(run->click("continueButton"));
  ASSERT_TRUE(run->settlesOn("connectIPhone")) << run->output();
  const std::optional<std::string> link = run->pairingLink();
  ASSERT_TRUE(link.has_value()) << run->output();
  run->grab("connect");
  server_.phonePair(*link);
  ASSERT_TRUE(run->click("primaryButton")) << run->output();
  ASSERT_TRUE(run->settlesOn("syncing")) << run->output();
  run->grab("syncing");

  // The snapshot is uploaded and finalized; the phone receives it, and the ready screen follows the
  // finale (the screen holds a first sync until 35 s after its start).
  ASSERT_TRUE(waitForFinalizedSnapshots(1)) << run->output();
  ASSERT_TRUE(waitForRunWaitingForThePhone()) << run->output();
  ASSERT_TRUE(phoneMovesRun(sync::v1::RUN_STATUS_RECEIVING_ON_IPHONE)) << run->output();
  ASSERT_TRUE(phoneMovesRun(sync::v1::RUN_STATUS_COMPLETED, 1, 10)) << run->output();
  ASSERT_TRUE(run->settlesOn("ready", 300s)) << run->output();
  run->grab("ready");
  EXPECT_TRUE(settings()->boolValue("onboarding.hasCompletedOnboarding")) << settingsText();

  ASSERT_TRUE(run->click("done"));
  EXPECT_TRUE(run->exitsWith(0)) << run->output();
  EXPECT_EQ(run->qtWarnings(), "");
  EXPECT_EQ(digestOf(chatDb), chatDbBefore) << "the Messages database changed";
  // The phone takes the sync key the Mac sent it at pairing and opens the snapshot with it alone.
  expectThePhoneOpensTheSnapshot();
  expectNoTokenStored(run->output());
  const std::vector<std::string> signedIn = keychainAccounts();
  EXPECT_NE(std::find(signedIn.begin(), signedIn.end(), "refresh-token"), signedIn.end());

  // 2. The phone is found; the sync-again screen.
  const auto second = launch("second");
  ASSERT_TRUE(second->connected()) << second->output();
  ASSERT_TRUE(second->settlesOn("syncAgain")) << second->output();
  second->grab("sync_again");
  ASSERT_TRUE(second->click("action_Sync"));
  ASSERT_TRUE(second->settlesOn("resynced", 300s)) << second->output();
  second->grab("resynced");
  EXPECT_TRUE(waitForFinalizedSnapshots(2));
  ASSERT_TRUE(second->click("action_Done"));
  EXPECT_TRUE(second->exitsWith(0)) << second->output();
  EXPECT_EQ(second->qtWarnings(), "");

  // 3. Ctrl+W while the sync runs (the service holds its finalize a while): the window goes, the
  // process stays; a launch brings it back.
  const auto third = launch("third");
  ASSERT_TRUE(third->connected()) << third->output();
  ASSERT_TRUE(third->settlesOn("syncAgain")) << third->output();
  devserver::Fault slowFinalize;
  slowFinalize.kind = devserver::Fault::Kind::delay;
  slowFinalize.path = "/*/FinalizeSnapshotUpload";
  slowFinalize.delay = 20s;
  slowFinalize.remaining = 1;
  server_.faults().add(slowFinalize);
  ASSERT_TRUE(third->click("action_Sync"));
  ASSERT_TRUE(third->settlesOn("resyncing")) << third->output();
  ASSERT_TRUE(third->key("ctrl+w"));
  EXPECT_TRUE(third->windowHidden()) << third->output();
  EXPECT_EQ(third->process.state(), QProcess::Running);
  {
    const auto reopen = launch("reopen");
    EXPECT_TRUE(reopen->exitsWith(0)) << reopen->output();
    // One line says where the launch went.
    EXPECT_NE(reopen->output().find("pandrel: already running; its window was asked to come forward\n"),
              std::string::npos)
        << reopen->output();
    EXPECT_EQ(reopen->qtWarnings(), "");
  }
  const QByteArray shown = third->request("step");
  EXPECT_TRUE(shown.startsWith("ok resync")) << shown.toStdString();
  EXPECT_EQ(testing::ui::visibleWindowsOfProcess(third->process.processId()).size(), 1u);
  ASSERT_TRUE(third->settlesOn("resynced", 120s)) << third->output();
  ASSERT_TRUE(third->click("action_Done"));
  EXPECT_TRUE(third->exitsWith(0)) << third->output();
  EXPECT_EQ(third->qtWarnings(), "");

  // 4. The service revokes the phone: the next launch resets to a new setup.
  const std::string phoneDevice = server_.phoneSession().deviceID;
  server_.database().transaction([&](auto& db) { return server_.accounts().revoke(db, phoneDevice); });
  const auto fourth = launch("fourth");
  ASSERT_TRUE(fourth->connected()) << fourth->output();
  ASSERT_TRUE(fourth->settlesOn("welcome")) << fourth->output();
  EXPECT_TRUE(waitForRequest("/SignOut"));
  // Signed out: only this Mac's device identity stays, as a sign-out keeps it.
  EXPECT_TRUE(waitFor([&] { return keychainAccounts() == std::vector<std::string>{"current-device-id"}; }))
      << ::testing::PrintToString(keychainAccounts());
  EXPECT_FALSE(settings()->boolValue("onboarding.hasCompletedOnboarding"));
  EXPECT_EQ(fourth->request("quit"), "ok");
  EXPECT_TRUE(fourth->exitsWith(0)) << fourth->output();
  EXPECT_EQ(fourth->qtWarnings(), "");
  EXPECT_EQ(digestOf(chatDb), chatDbBefore) << "the Messages database changed";
}

// Where X has a window now, in screen coordinates; none when it cannot be read.
std::optional<QRect> windowGeometry(testing::ui::WindowId window) {
  const testing::ui::ToolRun run = testing::ui::runTool(
      QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)});
  QMap<QByteArray, int> values;
  for (const QByteArray& line : run.output.split('\n')) {
    const QList<QByteArray> pair = line.trimmed().split('=');
    if (pair.size() == 2) values.insert(pair[0], pair[1].toInt());
  }
  if (!run.finished || run.exitCode != 0 || !values.contains("WIDTH")) return std::nullopt;
  return QRect(values.value("X"), values.value("Y"), values.value("WIDTH"), values.value("HEIGHT"));
}

// The program's visible stamp accessory window, if one is on screen.
std::optional<testing::ui::WindowId> stampWindow(const ProgramRun& run) {
  const testing::ui::ToolRun search = testing::ui::runTool(
      QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                  QString::number(run.process.processId()), QStringLiteral("--name"),
                                  QStringLiteral("^Onboarding Stamps$")});
  bool ok = false;
  const testing::ui::WindowId window = search.output.split('\n').value(0).trimmed().toULong(&ok);
  return ok ? std::optional(window) : std::nullopt;
}

// The top-level window that takes a click at `point` on the screen (the X server honours input
// shapes): the pointer goes there and X names the window under it.
std::optional<testing::ui::WindowId> windowTakingClicksAt(QPoint point) {
  const testing::ui::ToolRun run = testing::ui::runTool(
      QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(point.x()),
                                  QString::number(point.y()), QStringLiteral("getmouselocation"), QStringLiteral("--shell")});
  for (const QByteArray& line : run.output.split('\n')) {
    if (!line.startsWith("WINDOW=")) continue;
    bool ok = false;
    const testing::ui::WindowId window = line.mid(7).trimmed().toULong(&ok);
    if (ok) return window;
  }
  return std::nullopt;
}

// Waits (bounded) until `check` holds.
bool waitUntil(const std::function<bool()>& check) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (check()) return true;
    QThread::msleep(100);
  }
  return check();
}

// How many pixels of the 2-point ring just outside `area` carry the accent colour.
int focusRingPixels(const QImage& grab, const QRect& area) {
  const QRect outer = area.adjusted(-5, -5, 5, 5);
  const QRect inner = area.adjusted(-1, -1, 1, 1);
  int count = 0;
  for (int y = outer.top(); y <= outer.bottom(); ++y) {
    for (int x = outer.left(); x <= outer.right(); ++x) {
      if (inner.contains(x, y) || !grab.rect().contains(x, y)) continue;
      const QColor c = grab.pixelColor(x, y);
      if (c.red() > 170 && c.green() < 90 && c.blue() > 80 && c.blue() < 190) ++count;
    }
  }
  return count;
}

// A ring around the button `name` in a fresh grab, or not.
bool showsFocusRing(ProgramRun& run, const QByteArray& name, const std::string& grabName) {
  const std::optional<QRect> area = run.find(name);
  if (!area) return false;
  const QImage grab = run.grab(grabName);
  // About half the ring's perimeter in accent pixels: a ring, not a stray pixel.
  return focusRingPixels(grab, *area) > (area->width() + area->height());
}

// Desktop grabs of the program's windows, kept for a person to see with PANDREL_KEEP_GRABS.
void keepScreen(const QRect& area, const std::string& name) {
  const char* keep = std::getenv("PANDREL_KEEP_GRABS");
  if (keep == nullptr || *keep == '\0') return;
  std::filesystem::create_directories(keep);
  testing::ui::UiHarness::instance()
      .grabScreen(area)
      .save(QString::fromStdString((std::filesystem::path(keep) / ("pandrel_program_" + name + ".png")).string()));
}

// The onboarding window on the desktop, by keyboard and pointer alone:
//   - Return with no button reached takes the step's forward action, Escape its "Back"; Tab and
//     Shift+Tab move a focus ring over the step's buttons and Space presses the one reached;
//   - on the statistics step the stamp window takes clicks on its cards only: beside them a click
//     reaches the desktop, and a press on the main window's top half under it drags the main window;
//   - the drag is one window-manager move that ends with the button: the pointer moves on and the
//     window stays where the drag left it, and the stamps come back beside it.
TEST_F(PandrelProgramTest, TheOnboardingWindowAnswersTheKeyboardAndThePointerAsADesktopWindow) {
  ASSERT_TRUE(testing::ui::requireDesktop());
  const auto run = launch("desktop");
  ASSERT_TRUE(run->connected()) << run->output();
  ASSERT_TRUE(run->settlesOn("welcome")) << run->output();
  ASSERT_TRUE(run->key("Return"));
  ASSERT_TRUE(run->settlesOn("howItWorks")) << run->output();
  ASSERT_TRUE(run->key("Escape"));
  ASSERT_TRUE(run->settlesOn("welcome")) << run->output();
  ASSERT_TRUE(run->key("Return"));
  ASSERT_TRUE(run->settlesOn("howItWorks")) << run->output();
  EXPECT_FALSE(showsFocusRing(*run, "continueButton", "no_focus"));
  EXPECT_FALSE(showsFocusRing(*run, "backButton", "no_focus"));

  for (int tab = 0; tab < 3 && !showsFocusRing(*run, "continueButton", "focus_continue"); ++tab) {
    ASSERT_TRUE(run->key("Tab"));
  }
  EXPECT_TRUE(showsFocusRing(*run, "continueButton", "focus_continue"));
  EXPECT_FALSE(showsFocusRing(*run, "backButton", "focus_continue"));
  ASSERT_TRUE(run->key("shift+Tab"));
  EXPECT_TRUE(showsFocusRing(*run, "backButton", "focus_back"));
  EXPECT_FALSE(showsFocusRing(*run, "continueButton", "focus_back"));
  ASSERT_TRUE(run->key("Tab"));
  EXPECT_TRUE(showsFocusRing(*run, "continueButton", "focus_continue"));
  ASSERT_TRUE(run->key("space"));
  ASSERT_TRUE(run->settlesOn("messageStats")) << run->output();

  std::optional<testing::ui::WindowId> main = run->shownWindow();
  ASSERT_TRUE(main.has_value());
  const std::optional<QRect> before = windowGeometry(*main);
  ASSERT_TRUE(before.has_value());
  const auto stampsBeside = [&](const QRect& window) {
    const std::optional<testing::ui::WindowId> stamps = stampWindow(*run);
    const std::optional<QRect> frame = stamps ? windowGeometry(*stamps) : std::nullopt;
    return frame && *frame == QRect(window.x() - 130, window.y() - 140, window.width() + 260, 460);
  };
  ASSERT_TRUE(waitUntil([&] { return stampsBeside(*before); })) << run->output();
  const testing::ui::WindowId stamps = *stampWindow(*run);
  // The cards' entrance has played (the last starts about a second in).
  QThread::msleep(2500);
  keepScreen(before->adjusted(-140, -150, 140, 10), "stamps");

  // The middle card takes clicks; beside the cards the desktop does, and over the main window's top
  // part (which the stamp window covers) the main window does.
  EXPECT_EQ(windowTakingClicksAt(QPoint(before->center().x(), before->y() + 70)), stamps);
  const std::optional<testing::ui::WindowId> desktop = windowTakingClicksAt(QPoint(before->x() - 60, before->y() + 100));
  EXPECT_NE(desktop, stamps);
  EXPECT_NE(desktop, main);
  // Under the stamp window, below the cards and their hint, above the step's title.
  const QPoint pressAt(before->x() + 40, before->y() + 290);
  EXPECT_NE(windowTakingClicksAt(pressAt), stamps);

  // A drag there, in steps as a hand moves, then the pointer goes on alone.
  QStringList drag = {QStringLiteral("mousemove"), QString::number(pressAt.x()), QString::number(pressAt.y()),
                      QStringLiteral("sleep"), QStringLiteral("0.2"), QStringLiteral("mousedown"), QStringLiteral("1"),
                      QStringLiteral("sleep"), QStringLiteral("0.3")};
  for (int step = 1; step <= 8; ++step) {
    drag << QStringLiteral("mousemove") << QString::number(pressAt.x() + 15 * step)
         << QString::number(pressAt.y() + 10 * step) << QStringLiteral("sleep") << QStringLiteral("0.1");
  }
  drag << QStringLiteral("sleep") << QStringLiteral("0.3") << QStringLiteral("mouseup") << QStringLiteral("1")
       << QStringLiteral("sleep") << QStringLiteral("0.3") << QStringLiteral("mousemove") << QStringLiteral("300")
       << QStringLiteral("800") << QStringLiteral("sleep") << QStringLiteral("0.3") << QStringLiteral("mousemove")
       << QStringLiteral("1200") << QStringLiteral("200");
  const testing::ui::ToolRun dragged = testing::ui::runTool(QStringLiteral("xdotool"), drag);
  ASSERT_TRUE(dragged.finished && dragged.exitCode == 0) << dragged.errors.toStdString();
  const QRect expected = before->translated(120, 80);
  ASSERT_TRUE(waitUntil([&] { return windowGeometry(*main) == expected; }))
      << "the window is at " << ::testing::PrintToString(windowGeometry(*main).value_or(QRect()).topLeft().x()) << ","
      << ::testing::PrintToString(windowGeometry(*main).value_or(QRect()).topLeft().y());
  // The pointer moves on; the window does not follow it.
  ASSERT_TRUE(testing::ui::runTool(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                                                QStringLiteral("100"), QStringLiteral("100")})
                  .finished);
  QThread::msleep(500);
  EXPECT_EQ(windowGeometry(*main), expected);
  EXPECT_TRUE(waitUntil([&] { return stampsBeside(expected); })) << run->output();
  QThread::msleep(1500);
  keepScreen(expected.adjusted(-140, -150, 140, 10), "stamps_after_drag");
  EXPECT_EQ(run->request("step"), "ok messageStats");
  EXPECT_EQ(run->request("quit"), "ok");
  EXPECT_TRUE(run->exitsWith(0)) << run->output();  EXPECT_EQ(run->qtWarnings(), "");
}

// Linux grants no Full Disk Access. With a home that lacks the Messages, Contacts and call-history
// files, as a user's own on Linux: "Open Full Disk Access" opens the desktop's file manager (xdg-open)
// at the nearest existing folder of those the program reads, the log says where it looked, "I've
// Granted Access" leads to the restart step, and its "Quit & Reopen" ends the program and starts it
// again. No step, the quit and the relaunched instance among them, meets a QML error.
TEST_F(PandrelProgramTest, TheAccessStepOpensTheFolderTheFilesBelongInAndRelaunchesWithoutQmlErrors) {
  ASSERT_TRUE(testing::ui::requireDesktop());
  // A home without the Messages, Contacts or call history files, with the folder they go in begun.
  const std::filesystem::path home = session_.folder() / "bare-home";
  std::filesystem::create_directories(home / "Library" / "Application Support");
  const std::filesystem::path tools = session_.folder() / "tools";
  std::filesystem::create_directories(tools);
  const std::filesystem::path opened = session_.folder() / "xdg-open.log";
  {
    std::ofstream script(tools / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(tools / "xdg-open", std::filesystem::perms::owner_all);
  world_.insert("HOME", QString::fromStdString(home.string()));
  world_.insert("PATH", QString::fromStdString(tools.string()) + ":" + qEnvironmentVariable("PATH"));

  const auto run = launch("access");
  ASSERT_TRUE(run->connected()) << run->output();
  ASSERT_TRUE(run->settlesOn("welcome")) << run->output();
  ASSERT_TRUE(run->click("getStartedButton"));
  ASSERT_TRUE(run->settlesOn("howItWorks")) << run->output();
  ASSERT_TRUE(run->click("continueButton"));
  ASSERT_TRUE(run->settlesOn("whyAccess")) << run->output();
  run->grab("why_access");
  ASSERT_TRUE(run->click("openSettingsButton"));
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(opened); })) << run->output();
  QThread::msleep(300);
  EXPECT_EQ(fileText(opened), "file://" + (home / "Library" / "Application%20Support").string() + "\n");
  EXPECT_TRUE(run->find("confirmGrantedButton").has_value());
  run->grab("why_access_opened");
  ASSERT_TRUE(run->click("confirmGrantedButton"));
  ASSERT_TRUE(run->settlesOn("restartForFullDiskAccess")) << run->output();
  ASSERT_TRUE(run->click("quitAndReopenButton"));
  EXPECT_TRUE(run->exitsWith(0)) << run->output();

  // The relaunched instance takes the hook over; it shows its window, and quits when asked.
  ASSERT_TRUE(run->reconnect()) << run->output();
  const QByteArray shown = run->request("step");
  EXPECT_TRUE(shown.startsWith("ok ")) << shown.toStdString();
  EXPECT_EQ(run->request("quit"), "ok");
  for (int attempt = 0; attempt < 300 && run->connected(); ++attempt) run->request("step");

  const std::string output = run->output();
  EXPECT_EQ(output.find("TypeError"), std::string::npos) << output;
  EXPECT_EQ(output.find(".qml:"), std::string::npos) << output;
  EXPECT_EQ(run->qtWarnings(), "");
  EXPECT_NE(output.find("full_disk_access_missing home=" + home.string() +
                        " probed=Library/Messages absent, Library/Messages/chat.db absent"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace pandrel::shell

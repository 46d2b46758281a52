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
  ASSERT_TRUE(run->settlesOn("ready", 120s)) << run->output();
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
  ASSERT_TRUE(second->settlesOn("resynced", 120s)) << second->output();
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

}  // namespace
}  // namespace pandrel::shell

// The whole program, as a person runs it: the real pandrel executable on the test desktop (Xvfb,
// openbox, xcompmgr), in a private Secret Service session whose HOME holds a generated demo home,
// against the stand-in service on a free port with its simulated phone. Clicks go through xdotool to
// where the program's test hook says an item is; the hook also hands over the pairing link the
// connect step shows, which the phone scans.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
  std::string output() const { return fileText(hookFolder_ / "output.log"); }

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
    while (waited.elapsed() < std::chrono::milliseconds(limit).count()) {
      if (request("step") == "ok " + step) return true;
      if (process.state() == QProcess::NotRunning) return false;
      QThread::msleep(100);
    }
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
    const auto windows = testing::ui::visibleWindowsOfProcess(process.processId());
    for (const testing::ui::WindowId window : windows) {
      if (testing::ui::windowName(window).startsWith(QStringLiteral("Onboarding \u2014"))) {
        return testing::ui::clickInWindow(window, area->center());
      }
    }
    return false;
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
  bool exitsWith(int status, std::chrono::seconds limit = 60s) {
    return process.waitForFinished(static_cast<int>(std::chrono::milliseconds(limit).count())) &&
           process.exitStatus() == QProcess::NormalExit && process.exitCode() == status;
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
        server_(devserver::DevServerOptions{.dataFolder = session_.folder() / "devserver"}) {
    server_.start();
    world_ = sessionEnvironment(session_);
    EXPECT_EQ(world_.value("HOME").toStdString(), session_.home().string());
    world_.insert("PANDREL_SERVER_URL", QString::fromStdString(server_.baseURL()));
    world_.insert("PANDREL_CALL_HISTORY_DB_PATH", QString::fromStdString(demo_.store("call_history").string()));
  }
  ~PandrelProgramTest() override { server_.stop(); }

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

  // Waits (bounded) until the service has finalized `count` snapshot uploads.
  bool waitForFinalizedSnapshots(std::size_t count) {
    for (int attempt = 0; attempt < 1200; ++attempt) {
      std::size_t finalized = 0;
      for (const devserver::LoggedRequest& request : server_.requests().entries()) {
        if (request.path.ends_with("/FinalizeSnapshotUpload") && request.status == 200) ++finalized;
      }
      if (finalized >= count) return true;
      QThread::msleep(100);
    }
    return false;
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
};

// A first launch walks the whole onboarding to the ready screen: the phone scans the link the connect
// step shows, the first sync uploads a snapshot, and Done ends the program with status 0, onboarding
// completed and the Messages database untouched.
TEST_F(PandrelProgramTest, AFirstLaunchRunsTheOnboardingToDone) {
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
  ASSERT_TRUE(phoneMovesRun(sync::v1::RUN_STATUS_RECEIVING_ON_IPHONE)) << run->output();
  ASSERT_TRUE(phoneMovesRun(sync::v1::RUN_STATUS_COMPLETED, 1, 10)) << run->output();
  ASSERT_TRUE(run->settlesOn("ready", 120s)) << run->output();
  run->grab("ready");
  EXPECT_TRUE(settings()->boolValue("onboarding.hasCompletedOnboarding")) << settingsText();

  ASSERT_TRUE(run->click("done"));
  EXPECT_TRUE(run->exitsWith(0)) << run->output();
  EXPECT_EQ(digestOf(chatDb), chatDbBefore) << "the Messages database changed";
  // The phone takes the sync key the Mac sent it at pairing.
  EXPECT_NO_THROW(server_.phoneReceiveKey());
  expectNoTokenStored(run->output());
}

}  // namespace
}  // namespace pandrel::shell

// The connect-iPhone screen with the real pairing view model against the stand-in service, run as a
// child process (pandrel-devserver --control --phone-name "Test iPhone") over real sockets, and its
// simulated phone. The screen's QR code must read back as the link the phone then scans; an expired
// code is replaced by a new one; "Copy Link" leaves the link on the clipboard; "Confirm & Start
// Sync" hands on the phone's device id from the service. The view model's 2 s polls run in the UI
// harness's virtual time; the service's own clock is moved through its control endpoint.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/auth_manager.h"
#include "account/mac_pairing_view_model.h"
#include "account/pairing_client.h"
#include "connect_iphone_pairing.h"
#include "connect_iphone_step_object.h"
#include "connect_iphone_step_view_test_support.h"
#include "core/connect/http_client.h"
#include "core/connect_unary_http_client.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/server_configuration.h"
#include "devserver_process.h"
#include "qr_code_decoder_test_support.h"
#include "runtime/settings_store.h"
#include "screens_test_support.h"
#include "testing/ui/ui_desktop.h"

namespace pandrel::screens {
namespace {

using namespace std::chrono_literals;
using testing::sceneRect;

// A fresh folder under the temporary folder, removed with its content.
struct ScratchFolder {
  ScratchFolder() {
    char name[] = "/connect-iphone-XXXXXX";
    std::string pattern = std::filesystem::temp_directory_path().string() + name;
    path = mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

class ConnectIPhoneEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start(PANDREL_DEVSERVER_PATH, folder.path / "data", {"--control", "--phone-name", "Test iPhone"});
    settings = std::make_unique<runtime::SettingsStore>(folder.path / "settings.json");
    KeychainHelper::configure(keychain, *settings);
    const std::string base = server.baseURL();
    const auto session = core::sharedURLSession();
    onMain([&] {
      account::AuthManager::Dependencies d;
      d.baseURL = base;
      d.session = session;
      d.mainQueue = main;
      d.authenticationChanged = [] {};
      d.resetForLogout = [] {};
      auth = account::AuthManager::create(std::move(d));
    });
    // The application's pairing, on the service's address as the program reads it (once per
    // process: each test runs in a process of its own).
    setenv(std::string(core::ServerConfiguration::kServerURLEnvironmentVariable).c_str(), base.c_str(), 1);
    ASSERT_EQ(core::ServerConfiguration::baseURL(), base);
    const auto pairing = makeConnectIPhonePairing(auth, main);
    viewModel = pairing->viewModel();
    ConnectIPhoneStepObject::Dependencies d;
    d.pairing = pairing;
    d.mainQueue = main;
    step = std::make_unique<ConnectIPhoneStepObject>(std::move(d));
    QObject::connect(step.get(), &ConnectIPhoneStepObject::startSyncRequested,
                     [this](const QString& id, bool hasTarget) { syncs.push_back(hasTarget ? id : QStringLiteral("(none)")); });
    screen = std::make_unique<testing::ConnectIPhoneScreen>(*step);
  }
  void TearDown() override {
    screen.reset();
    step.reset();
    if (viewModel) {
      const auto polling = viewModel->pollingTask();
      polling.cancel();
      for (int i = 0; i < 500 && !polling.isFinished(); ++i) ui().mainQueue().waitAndRun(10ms);
    }
    viewModel.reset();
    onMain([&] { auth.reset(); });
    server.stop();
  }

  pandrel::testing::ui::UiHarness& ui() { return harness; }
  void onMain(const std::function<void()>& fn) {
    bool done = false;
    main->async([&] {
      fn();
      done = true;
    });
    while (!done) ui().mainQueue().runUntilIdle();
  }
  // The stand-in's control endpoint `path` with a JSON body (a GET without one).
  nlohmann::json control(const std::string& path, const std::optional<nlohmann::json>& body = std::nullopt) {
    connect::HTTPRequest request;
    request.url = server.baseURL() + "/_control/" + path;
    request.method = body ? "POST" : "GET";
    if (body) {
      request.headers["Content-Type"] = {"application/json"};
      request.body = body->dump();
    }
    request.timeout = 30s;
    const connect::HTTPResponse reply = core::sharedURLSession()->perform(request, {});
    EXPECT_FALSE(reply.error) << path;
    EXPECT_EQ(reply.statusCode, 200) << path << ": " << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  // Moves virtual time on in small steps, waiting a little real time after each for the service's
  // answers to arrive, until `done` holds.
  bool advanceUntil(const std::function<bool()>& done, std::chrono::milliseconds longest = 8s) {
    for (auto passed = 0ms; passed <= longest; passed += 100ms) {
      if (screen->waitUntil(done, 400ms)) return true;
      ui().advance(100ms);
    }
    return done();
  }
  // The current link once its code is drawn and assembled, read back from the card.
  std::optional<std::string> decodedCard() {
    if (!screen->waitUntil([&] { return step->qrPayload().isValid(); })) return std::nullopt;
    ui().advance(1500ms);
    const QImage image = screen->grab();
    const auto decoded = shell::testing::decodeQRCode(image.copy(sceneRect(screen->item("qrCardFace")).toRect()));
    if (!decoded) return std::nullopt;
    return decoded->bytes;
  }

  // First: it installs the main queue everything below uses.
  pandrel::testing::ui::UiHarness& harness = pandrel::testing::ui::UiHarness::instance();
  ScratchFolder folder;
  devserver::DevServerProcess server;
  std::shared_ptr<InMemoryKeychainBackend> keychain = std::make_shared<InMemoryKeychainBackend>();
  std::unique_ptr<runtime::SettingsStore> settings;
  std::shared_ptr<runtime::Queue> main = runtime::mainQueuePtr();
  std::shared_ptr<account::AuthManager> auth;
  std::shared_ptr<account::MacPairingViewModel> viewModel;
  std::unique_ptr<ConnectIPhoneStepObject> step;
  std::unique_ptr<testing::ConnectIPhoneScreen> screen;
  QStringList syncs;
};

TEST_F(ConnectIPhoneEndToEndTest, PairsWithTheSimulatedPhoneThroughTheCodeOnScreen) {
  ASSERT_TRUE(screen->view);

  // The first code: the card reads back as the view model's link.
  ASSERT_TRUE(screen->waitUntil([&] { return step->phase() == "pairingReady"; }));
  const auto first = decodedCard();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, viewModel->pairingURL());
  EXPECT_EQ(step->shareURL().toStdString(), *first);

  // "Copy Link" leaves it on the clipboard as a link.
  screen->clickCentre(screen->item("shareButton"));
  EXPECT_EQ(pandrel::testing::ui::clipboardContent(QStringLiteral("text/uri-list")),
            QByteArray::fromStdString(*first + "\r\n"));

  // The service's clock passes the code's lifetime: the next poll sees it expired, the screen says so
  // and, 0.65 s later, shows a new code.
  control("clock/advance", nlohmann::json{{"seconds", 601}});
  ASSERT_TRUE(advanceUntil([&] { return step->status() == "Refreshing pairing code..."; }));
  ASSERT_TRUE(advanceUntil([&] { return step->phase() == "pairingReady" && step->shareURL().toStdString() != *first; }));
  const auto second = decodedCard();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second, viewModel->pairingURL());
  EXPECT_EQ(step->status(), "Waiting for your iPhone");

  // The phone scans the new code and claims it as "Test iPhone" with its account's e-mail.
  const nlohmann::json phone = control("phone");
  control("phone/pair", nlohmann::json{{"link", *second}});
  ASSERT_TRUE(advanceUntil([&] { return step->title() == "Pair with Test iPhone?"; }));
  EXPECT_EQ(step->subtitle().toStdString(), "It's signed in as " + phone.value("email", std::string()) +
                                                ". Pairing lets this Mac sync its messages to it.");

  // Confirming signs in, delivers the key and starts the sync with the phone's device id.
  QQuickItem* confirm = screen->item("primaryButton");
  ASSERT_EQ(confirm->property("title").toString(), "Confirm & Start Sync");
  screen->clickCentre(confirm);
  ASSERT_TRUE(screen->waitUntil([&] { return !syncs.isEmpty(); }, 30s)) << step->error().toStdString();
  EXPECT_EQ(syncs, QStringList{QString::fromStdString(phone.value("deviceId", std::string()))});
  EXPECT_EQ(step->title(), "Paired Successfully");
  EXPECT_TRUE(auth->isAuthenticated().get());
}

}  // namespace
}  // namespace pandrel::screens

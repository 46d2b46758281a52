// The sync screens from end to end under Xvfb: a small host shows them in the harness window by
// step, over the real first-sync and resync view models, the real sync run controller and run body
// (the engine's bundle of the demo home, uploaded to storage) and the stand-in service over real
// sockets, whose simulated phone receives the run. One process, one set-up: a failed start, the
// diagnostics on the clipboard, the retry through to the finale and the success screen, the warp
// preview and back, Done, then a manual sync from the sync-again screen to "Synced".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connect/curl_http_client.h"
#include "core/server_configuration.h"
#include "crypto/symmetric_key.h"
#include "diagnostics_report.h"
#include "onboarding/onboarding_resync_view_model.h"
#include "onboarding/onboarding_sync_view_model_objects.h"
#include "onboarding/onboarding_syncing_view_model.h"
#include "runtime/continuation.h"
#include "runtime/main_queue.h"
#include "runtime/serial_queue.h"
#include "brand_style.h"
#include "screens_test_support.h"
#include "sync/sync_run_real_body_test_support.h"
#include "sync/sync_step_controllers.h"
#include "sync/sync_test_support.h"
#include "sync/upload_test_server.h"
#include "testing/demo_home.h"
#include "testing/messages_db_test_support.h"
#include "testing/ui/ui_desktop.h"

Q_IMPORT_QML_PLUGIN(Pandrel_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Pandrel_Screens_SyncPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_NebulaPlugin)

namespace pandrel::screens {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pandrel::testing::ui::colorAt;
using pandrel::testing::ui::matchesReference;
using syncrun::testing::UploadTestServer;
using testing::near;
using testing::over;

constexpr std::string_view kStartRun = "/pandrel.sync.v1.OnboardingRunService/StartRun";
const QSize kWindowSize(720, 488);
const pandrel::testing::ui::ImageTolerance kFrameTolerance{.perChannel = 8, .maxDifferingShare = 0.004};

// The onboarding's steps as the root view routes them, with the window controller's "finish and
// quit" counted.
const QByteArray kHost = R"(
  import Pandrel.Screens.Sync
  Item {
    id: host
    property string step
    property string targetDeviceId
    property var syncingModel
    property var resyncModel
    property OnboardingDiagnosticsReportSource reportSource
    property int quits: 0
    Loader {
      objectName: "stepLoader"
      anchors.fill: parent
      sourceComponent: ({ syncing: syncing, ready: ready, warpPreview: warpPreview, syncAgain: syncAgain,
                          resyncing: resyncing, resynced: resynced })[host.step] || null
    }
    Component {
      id: syncing
      OnboardingSyncingStepView {
        viewModel: host.syncingModel
        targetDeviceId: host.targetDeviceId
        backdropVisible: true
        onCompleted: host.step = "ready"
        onCopyDiagnostics: host.reportSource.copyToClipboard()
      }
    }
    Component {
      id: ready
      OnboardingSuccessStepView {
        reportSource: host.reportSource
        onShowWarpPreview: () => host.step = "warpPreview"
        onDone: () => host.quits++
      }
    }
    Component {
      id: warpPreview
      OnboardingWarpPreviewStepView {
        onBack: () => host.step = "ready"
        onDone: () => host.quits++
      }
    }
    Component {
      id: syncAgain
      OnboardingSyncAgainStepView {
        title: "Sync your newest messages"
        message: "Pandrel uploads a fresh copy of this Mac's messages, end-to-end encrypted. Your iPhone picks it up the next time you open Pandrel there."
        OnboardingPrimaryButton { objectName: "sync"; title: "Sync"; minWidth: 180; action: () => host.step = "resyncing" }
        OnboardingSecondaryButton { title: "Not Now"; systemName: "xmark"; action: () => host.quits++ }
      }
    }
    Component {
      id: resyncing
      OnboardingResyncStepView {
        viewModel: host.resyncModel
        onSynced: host.step = "resynced"
        onCopyDiagnostics: host.reportSource.copyToClipboard()
      }
    }
    Component {
      id: resynced
      OnboardingSyncAgainStepView {
        title: "Synced"
        message: "Open Pandrel on your iPhone to see your newest messages."
        OnboardingPrimaryButton { objectName: "syncedDone"; title: "Done"; minWidth: 180; action: () => host.quits++ }
      }
    }
  })";

class SyncScreensEndToEndTest : public ::testing::Test {
 protected:
  SyncScreensEndToEndTest()
      : service_(UploadTestServer::shared()),
        dir_("pandrel-sync-screens-e2e"),
        demo_(fixtures::write_demo_home(dir_ / "home")),
        environment_({{"HOME", demo_.home.string()},
                      {"TMPDIR", (dir_ / "tmp").string()},
                      {"XDG_DATA_HOME", (dir_ / "data").string()},
                      {"PANDREL_CALL_HISTORY_DB_PATH", demo_.store("call_history").string()}}) {
    fs::create_directories(dir_ / "tmp");
    ui_.platform().setReduceMotion(true);
    service_.signInMac();
    KeychainHelper::saveSyncKey(crypto::SymmetricKey::fromBytes(std::vector<std::uint8_t>(32, 0x42)).value(),
                                service_.userId());

    monitor_ = syncrun::FullDiskAccessMonitor::create(demo_.home, std::make_shared<runtime::SerialQueue>("fda"));
    runtime::OneShot<bool> answered;
    monitor_->refresh([answered](syncrun::FullDiskAccessMonitor::Status) { answered.set(true); });
    EXPECT_TRUE(driveUntil([&] { return answered.isSet(); }));

    controller_ = syncrun::testing::makeRealBodyRunController(monitor_);

    onboarding::OnboardingSyncingViewModel::Dependencies m;
    m.syncRunController = controller_;
    m.syncRunClient = onboarding::OnboardingSyncRunCalls::of(
        sync::OnboardingSyncRunClient(core::ServerConfiguration::baseURL(), http_, std::nullopt, std::nullopt,
                                      core::TransientRequestRetryPolicy::syncAPI()));
    syncing_ = std::make_unique<onboarding::OnboardingSyncingViewModelObject>(
        onboarding::OnboardingSyncingViewModel::create(std::move(m)));
    onboarding::OnboardingResyncViewModel::Dependencies r;
    r.syncRunController = controller_;
    resync_ = std::make_unique<onboarding::OnboardingResyncViewModelObject>(
        onboarding::OnboardingResyncViewModel::create(std::move(r)));

    // The report from the run history, with this process's recent log lines, built later on the main
    // queue as the coordinator's asynchronous builder answers.
    reports_ = std::make_unique<OnboardingDiagnosticsReportSource>([this](std::function<void(std::string)> done) {
      runtime::mainQueue().async([this, done] {
        done(shell::makeSyncDiagnosticsReport(std::nullopt, controller_->progress().syncHistory().get(), std::nullopt));
      });
    });
  }
  ~SyncScreensEndToEndTest() override {
    window_.reset();
    syncing_.reset();
    resync_.reset();
    while (controller_->syncInFlight()) driveFor(50ms);
    controller_->sessionStore().queue().sync([] {});
    driveFor(100ms);
    control("DELETE", "faults", nullptr);
    ui_.platform().setReduceMotion(false);
  }

  // Runs the main queue and Qt's events until `done` holds; when nothing is ready, moves virtual time
  // to the next timer. Gives up after a minute of real time.
  bool driveUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ui_.processEvents();
      if (ui_.mainQueue().waitAndRun(20ms)) continue;
      if (const auto next = ui_.clock().nextTimerAt()) ui_.advance(std::max(*next - ui_.clock().now(), runtime::Duration(1ms)));
    }
    ui_.processEvents();
    return true;
  }
  void driveFor(runtime::Duration span) {
    const auto until = std::chrono::steady_clock::now() + span;
    driveUntil([&] { return std::chrono::steady_clock::now() > until; });
  }

  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body) {
    connect::HTTPRequest request;
    request.url = service_.server().baseURL() + "/_control/" + path;
    request.method = method;
    request.headers["Content-Type"] = {"application/json"};
    if (!body.is_null()) request.body = body.dump();
    const connect::HTTPResponse response = http_->perform(request, {});
    EXPECT_EQ(response.statusCode, 200) << path;
    const std::string text(response.body.begin(), response.body.end());
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
  }

  void openHost() {
    window_ = std::make_unique<testing::ScreensWindow>(kHost, kWindowSize);
    ASSERT_TRUE(window_->root);
    window_->root->setProperty("targetDeviceId", QString::fromStdString(service_.server().phone().deviceID));
    window_->root->setProperty("syncingModel", QVariant::fromValue(static_cast<QObject*>(syncing_.get())));
    window_->root->setProperty("resyncModel", QVariant::fromValue(static_cast<QObject*>(resync_.get())));
    window_->root->setProperty("reportSource", QVariant::fromValue(reports_.get()));
    ASSERT_TRUE(ui_.showAndExpose(window_->window));
    window_->root->setProperty("step", "syncing");
  }
  QString step() const { return window_->root->property("step").toString(); }
  QQuickItem* item(const char* name) { return window_->item(name); }
  bool shows(const char* name) {
    const auto found = testing::itemsNamed(window_->root.get(), QString::fromLatin1(name));
    return found.size() == 1 && found.front()->isVisible();
  }
  void click(const char* name) {
    QQuickItem* target = item(name);
    ASSERT_TRUE(target);
    window_->clickCentre(target);
  }
  // A reference frame, and the grab kept beside it for a person to look at.
  void expectFrame(const char* reference) {
    const QImage frame = ui_.grab(window_->window);
    EXPECT_TRUE(matchesReference(frame, std::string("references/end_to_end_") + reference + ".png", kFrameTolerance))
        << reference;
  }

  pandrel::testing::ui::UiHarness& ui_ = pandrel::testing::ui::UiHarness::instance();
  UploadTestServer& service_;
  fixtures::TempDir dir_;
  fixtures::DemoHome demo_;
  syncrun::testing::ScopedEnvironment environment_;
  std::shared_ptr<connect::HTTPClient> http_ = std::make_shared<connect::CurlHTTPClient>();
  std::shared_ptr<syncrun::FullDiskAccessMonitor> monitor_;
  std::shared_ptr<syncrun::SyncRunController> controller_;
  std::unique_ptr<onboarding::OnboardingSyncingViewModelObject> syncing_;
  std::unique_ptr<onboarding::OnboardingResyncViewModelObject> resync_;
  std::unique_ptr<OnboardingDiagnosticsReportSource> reports_;
  std::unique_ptr<testing::ScreensWindow> window_;
};

TEST_F(SyncScreensEndToEndTest, FromAFailedStartThroughTheFinaleToASyncAgain) {
  // 1. The service refuses the first start: the failure card.
  control("POST", "faults", {{"path", std::string(kStartRun)}, {"count", 1}, {"kind", "status"}, {"status", 500}});
  openHost();
  ASSERT_TRUE(driveUntil([&] { return shows("failureCard"); })) << syncing_->statusText().toStdString();
  driveFor(300ms);
  EXPECT_EQ(syncing_->statusText(), "Sync couldn't start");
  EXPECT_FALSE(shows("detailLine"));
  EXPECT_TRUE(shows("reconnect"));
  expectFrame("failed");
  {
    const QImage frame = ui_.grab(window_->window);
    EXPECT_EQ(colorAt(frame, 10, 10), QColor(0, 0, 0));  // the stage black under reduced motion
    for (const char* name : {"tryAgain", "copyDiagnostics"}) {
      const QPointF inside = item(name)->mapToScene(QPointF(6, item(name)->height() / 2));
      EXPECT_TRUE(near(colorAt(frame, int(inside.x()), int(inside.y())), over(Qt::white, 0.12, Qt::black), 2)) << name;
    }
  }

  // 2. The diagnostics on the clipboard, read back through xclip.
  click("copyDiagnostics");
  std::optional<QByteArray> copied;
  ASSERT_TRUE(driveUntil([&] {
    copied = pandrel::testing::ui::clipboardContent();
    return copied && copied->startsWith("Pandrel sync diagnostics");
  }));
  EXPECT_TRUE(copied->contains("recent_runs:"));

  // "Try Again": the upload runs, with its status, bar and detail.
  click("tryAgain");
  ASSERT_TRUE(driveUntil([&] { return syncing_->statusText() == "Uploading securely" || syncing_->statusText() == "Waiting for your iPhone"; }))
      << syncing_->statusText().toStdString();
  EXPECT_FALSE(shows("failureCard"));
  ASSERT_TRUE(driveUntil([&] { return syncing_->statusText() == "Waiting for your iPhone"; }))
      << syncing_->statusText().toStdString();
  EXPECT_TRUE(shows("detailLine"));
  // The run waits for the phone, which the screen learns with the next published change.
  EXPECT_TRUE(driveUntil([&] { return shows("reconnect"); }));
  EXPECT_GT(item("fill")->width(), 0);

  // The phone receives and finishes: the finale's page swap leads to the success screen.
  control("POST", "phone/run", {{"status", "receiving_on_iphone"}});
  control("POST", "phone/run", {{"status", "completed"}, {"appliedSeq", 1}, {"recordCount", 10}});
  ASSERT_TRUE(driveUntil([&] { return syncing_->isComplete(); })) << syncing_->statusText().toStdString();
  EXPECT_EQ(step(), "syncing");
  ASSERT_TRUE(driveUntil([&] { return onboarding::OnboardingSyncFinale::shared().phase().get() ==
                                      onboarding::OnboardingSyncFinale::Phase::dissolving; }));
  EXPECT_EQ(step(), "syncing");
  ASSERT_TRUE(driveUntil([&] { return step() == "ready"; }));
  driveFor(100ms);
  expectFrame("ready");
  {
    // The badge: a white disc with the accent check mark at the connector's centre.
    const QImage frame = ui_.grab(window_->window);
    QQuickItem* badge = item("badge");
    const QPointF rim = badge->mapToScene(QPointF(6, 19));
    EXPECT_TRUE(near(colorAt(frame, int(rim.x()), int(rim.y())), Qt::white, 3));
    const QPointF tick = badge->mapToScene(QPointF(8 + 9.3, 8 + 15.2));
    EXPECT_TRUE(near(colorAt(frame, int(tick.x()), int(tick.y())), brandAccentColor(), 24));
  }

  // 3. "Back to Warp", "Back to Finish", then "Done".
  click("backToWarp");
  EXPECT_EQ(step(), "warpPreview");
  click("backToFinish");
  EXPECT_EQ(step(), "ready");
  click("done");
  EXPECT_EQ(window_->root->property("quits").toInt(), 1);

  // 4. Sync again: the manual sync to "Synced".
  window_->root->setProperty("step", "syncAgain");
  driveFor(100ms);
  click("sync");
  EXPECT_EQ(step(), "resyncing");
  ASSERT_TRUE(driveUntil([&] { return resync_->state() == "synced"; })) << resync_->statusText().toStdString();
  EXPECT_EQ(step(), "resyncing");
  ASSERT_TRUE(driveUntil([&] { return step() == "resynced"; }));
  driveFor(100ms);
  expectFrame("synced");
  click("syncedDone");
  EXPECT_EQ(window_->root->property("quits").toInt(), 2);
}

}  // namespace
}  // namespace pandrel::screens

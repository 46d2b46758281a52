// The whole onboarding in the harness window, built as the application builds it: OnboardingView over
// the real coordinator of a private home (its Full Disk Access monitor, settings file, guide panel,
// stage reporter, deck store and statistics), the real sync run controller and run body, the first-
// sync view model, the pairing view model and the stand-in service over real sockets with its
// simulated phone. Welcome → how it works → why access (missing, then granted when the Messages
// folder appears) → statistics, with the stamp row in the accessory window → connect (the phone
// claims the link the screen shows) → syncing → ready → Done. A grab per step, with the strip's
// accent segment probed; at the end onboarding is completed on disk, the deck file is gone and the
// shell closed the windows and quit once.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connect_iphone_pairing.h"
#include "core/server_configuration.h"
#include "onboarding/onboarding_completion_store.h"
#include "onboarding/onboarding_resync_view_model.h"
#include "onboarding/onboarding_syncing_view_model.h"
#include "onboarding_flow_test_support.h"
#include "onboarding_root_test_support.h"
#include "onboarding_view_object.h"
#include "onboarding_view_test_support.h"
#include "screens_test_support.h"
#include "testing/demo_home.h"

Q_IMPORT_QML_PLUGIN(Pandrel_Screens_RootPlugin)
Q_IMPORT_QML_PLUGIN(Pandrel_Screens_SyncPlugin)
Q_IMPORT_QML_PLUGIN(Pandrel_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Pandrel_StampsPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_NebulaPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_StarsPlugin)

namespace pandrel::screens {
namespace {

using namespace std::chrono_literals;
using onboarding::OnboardingStep;


class OnboardingFlowTest : public ::testing::Test {
 protected:
  OnboardingFlowTest() {
    OnboardingViewObject::Dependencies v;
    v.coordinator = flow_.coordinator;
    v.shell = shell_;
    v.makeSyncingViewModel = [this] {
      onboarding::OnboardingSyncingViewModel::Dependencies m;
      m.syncRunController = flow_.syncRunController;
      m.syncRunClient = onboarding::OnboardingSyncRunCalls::of(
          sync::OnboardingSyncRunClient(core::ServerConfiguration::baseURL(), flow_.http, std::nullopt, std::nullopt,
                                        core::TransientRequestRetryPolicy::syncAPI()));
      flow_.syncing = onboarding::OnboardingSyncingViewModel::create(std::move(m));
      return flow_.syncing;
    };
    v.makeResyncViewModel = [this] {
      onboarding::OnboardingResyncViewModel::Dependencies r;
      r.syncRunController = flow_.syncRunController;
      return onboarding::OnboardingResyncViewModel::create(std::move(r));
    };
    v.makeConnectIPhonePairing = [this]() -> std::shared_ptr<ConnectIPhonePairing> {
      auto pairing = makeConnectIPhonePairing(flow_.auth, world_.main);
      flow_.pairingViewModels.push_back(pairing->viewModel());
      return pairing;
    };
    model_ = std::make_unique<OnboardingViewObject>(std::move(v));
  }

  ~OnboardingFlowTest() override {
    window_.reset();
    accessory_.reset();
    model_.reset();
  }

  void settle() { flow_.settle(); }
  bool driveUntil(const std::function<bool()>& done) { return flow_.driveUntil(done); }
  void drive(std::chrono::milliseconds span) { flow_.drive(span); }
  // The step on the stage, once its change has settled.
  bool settlesOn(const char* step) {
    return driveUntil([&] { return model_->displayedStep() == step && !model_->isTransitioning(); });
  }
  nlohmann::json control(const std::string& path, const nlohmann::json& body) { return flow_.control(path, body); }

  void open() {
    window_ = std::make_unique<testing::ScreensWindow>("import Pandrel.Screens.Root\nOnboardingView {}", testing::kOnboardingViewSize);
    ASSERT_TRUE(window_->root);
    window_->root->setProperty("model", QVariant::fromValue<QObject*>(model_.get()));
    window_->show();
  }
  QQuickItem* item(const char* name) { return window_->item(name); }
  void click(const char* name) {
    QQuickItem* target = item(name);
    ASSERT_NE(target, nullptr) << name;
    window_->clickCentre(target);
  }
  // The step's grab, kept for a person to look at, with its strip segment probed.
  void grabStep(const char* name, int accentSegment) {
    drive(50ms);
    const QImage frame = window_->grab();
    testing::keepGrab(frame, std::string("onboarding_flow_") + name);
    EXPECT_EQ(testing::accentSegmentOf(frame), accentSegment) << name;
  }
  // A property of the QObject the item named `itemName` holds in `property`.
  QVariant objectProperty(const char* itemName, const char* property, const char* field) {
    const auto found = testing::itemsNamed(window_->root.get(), QString::fromLatin1(itemName));
    if (found.size() != 1) return {};
    QObject* object = found.front()->property(property).value<QObject*>();
    return object ? object->property(field) : QVariant();
  }

  testing::OnboardingFlowWorld flow_;
  pandrel::testing::ui::UiHarness& ui_ = flow_.ui;
  onboarding::testing::CoordinatorWorld& world_ = flow_.world;
  std::shared_ptr<onboarding::OnboardingCoordinator>& coordinator_ = flow_.coordinator;
  std::shared_ptr<testing::RecordingShell> shell_ = std::make_shared<testing::RecordingShell>();
  std::unique_ptr<OnboardingViewObject> model_;
  std::unique_ptr<testing::ScreensWindow> window_;
  std::unique_ptr<pandrel::testing::ui::QmlWindow> accessory_;
};

TEST_F(OnboardingFlowTest, FromTheWelcomeToDone) {
  world_.publish(false);
  coordinator_->start();
  settle();
  open();

  ASSERT_TRUE(settlesOn("welcome"));
  grabStep("welcome", -1);
  click("getStartedButton");

  ASSERT_TRUE(settlesOn("howItWorks"));
  grabStep("how_it_works", 0);
  click("continueButton");

  // The permission is missing; the settings open, then the Messages folder of the fixture home
  // appears and the next check finds it.
  ASSERT_TRUE(settlesOn("whyAccess"));
  grabStep("why_access", 0);
  click("openSettingsButton");
  drive(200ms);
  EXPECT_EQ(model_->displayedStep(), "whyAccess");
  const fixtures::DemoHome demo = fixtures::write_demo_home(world_.home.home());
  syncrun::testing::ScopedEnvironment callHistory({{"PANDREL_CALL_HISTORY_DB_PATH", demo.store("call_history").string()}});
  ASSERT_TRUE(settlesOn("messageStats")) << model_->displayedStep().toStdString();

  // The statistics of the fixture home, and the stamp row over them in the accessory window.
  ASSERT_TRUE(driveUntil([&] { return coordinator_->messageStatsSummary().get().has_value(); }));
  const auto summary = coordinator_->messageStatsSummary().get();
  ASSERT_TRUE(summary->success);
  grabStep("message_stats", 1);
  accessory_ = std::make_unique<pandrel::testing::ui::QmlWindow>(
      "import QtQuick\nimport Pandrel.Stamps\nOnboardingStampAccessoryView {}", QSize(760, 520));
  ASSERT_TRUE(accessory_->root);
  accessory_->root->setProperty("summary", QVariant::fromValue(*summary));
  ASSERT_TRUE(ui_.showAndExpose(accessory_->window));
  drive(300ms);
  const QImage stamps = ui_.grab(accessory_->window);
  testing::keepGrab(stamps, "onboarding_flow_stamp_row");
  for (const char* card : {"stampCard0", "stampCard1", "stampCard2"}) {
    EXPECT_EQ(testing::itemsNamed(accessory_->root.get(), QString::fromLatin1(card)).size(), 1u) << card;
  }
  EXPECT_GT(pandrel::testing::ui::regionStats(stamps).luminanceDeviation, 10);
  // The deck of the fixture home's messages is kept on disk meanwhile.
  ASSERT_TRUE(driveUntil([&] { return std::filesystem::exists(world_.home.deckFile()); }));
  click("continueButton");

  // The phone claims the link the screen shows and the Mac confirms.
  ASSERT_TRUE(settlesOn("connectIPhone"));
  ASSERT_TRUE(driveUntil([&] { return !objectProperty("connectIPhoneStep", "step", "shareURL").toString().isEmpty(); }));
  grabStep("connect_iphone", 2);
  const std::string link = objectProperty("connectIPhoneStep", "step", "shareURL").toString().toStdString();
  control("phone/pair", {{"link", link}});
  ASSERT_TRUE(driveUntil([&] {
    return objectProperty("connectIPhoneStep", "step", "primaryTitle").toString() == "Confirm & Start Sync";
  }));
  click("primaryButton");

  // The first sync uploads the fixture home and waits for the phone, which receives it.
  ASSERT_TRUE(settlesOn("syncing"));
  EXPECT_FALSE(coordinator_->pairedIPhoneDeviceId().get().value_or("").empty());
  ASSERT_TRUE(driveUntil(
      [&] { return flow_.syncing && flow_.syncing->statusText().get() == "Waiting for your iPhone"; }))
      << (flow_.syncing ? flow_.syncing->statusText().get() : std::string("no view model"));
  grabStep("syncing", 3);
  control("phone/run", {{"status", "receiving_on_iphone"}});
  control("phone/run", {{"status", "completed"}, {"appliedSeq", 1}, {"recordCount", 10}});
  // The screen holds a completed first sync until 35 s after its start; the program's time runs
  // faster meanwhile.
  flow_.worldFrame = 250ms;
  ASSERT_TRUE(driveUntil([&] { return model_->displayedStep() == "ready"; }));
  flow_.worldFrame = runtime::durationFromSeconds(1.0 / 60);

  ASSERT_TRUE(settlesOn("ready"));
  grabStep("ready", -1);
  EXPECT_TRUE(world_.flagOnDisk(onboarding::OnboardingCompletionStore::kHasCompletedOnboarding));
  EXPECT_FALSE(std::filesystem::exists(world_.home.deckFile()));

  // Done, pressed twice: the windows close and the program quits, once.
  click("done");
  click("done");
  drive(100ms);
  EXPECT_EQ(shell_->windowsClosed, 1);
  EXPECT_EQ(shell_->terminations, 1);
}

}  // namespace
}  // namespace pandrel::screens

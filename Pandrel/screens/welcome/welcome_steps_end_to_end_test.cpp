// The first steps end to end: the host follows the real coordinator over a private home whose Full
// Disk Access probe first finds nothing, with the real guide panel controller, the real statistics
// engine and the screens clicked under Xvfb. Opening the settings starts the guide panel and switches
// the footer; once the probe finds the Messages folder, confirming leads to the statistics step,
// whose sentence follows the engine's summary of what lies there.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "message_stats_summary_object.h"
#include "onboarding/onboarding_coordinator_objects.h"
#include "onboarding/onboarding_coordinator_test_support.h"
#include "screens_test_support.h"
#include "sync/full_disk_access_monitor.h"
#include "testing/demo_home.h"

Q_IMPORT_QML_PLUGIN(Pandrel_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_StarsPlugin)

namespace pandrel::screens {
namespace {

using onboarding::OnboardingCoordinator;
using onboarding::OnboardingCoordinatorObject;

const char* const kFoundSentence = "A few things we found on this Mac. Pair your iPhone next to see the full picture.";

// The host window over a coordinator world whose probe answers missing at first.
struct HostScene {
  testing::WithHarness harness;
  onboarding::testing::CoordinatorWorld world;
  std::shared_ptr<OnboardingCoordinator> coordinator = world.makeCoordinator();
  OnboardingCoordinatorObject object{coordinator};
  MessageStatsSummaryObject summary{coordinator};
  testing::ScreensWindow scene{"OnboardingFirstStepsHost {}", QSize(720, 488)};

  HostScene() {
    world.publish(false);
    coordinator->start();
    world.settle();
    if (!scene.root) return;
    scene.root->setProperty("coordinator", QVariant::fromValue<QObject*>(&object));
    scene.root->setProperty("summary", summary.summary());
    QObject::connect(&summary, &MessageStatsSummaryObject::summaryChanged,
                     [this] { scene.root->setProperty("summary", summary.summary()); });
    scene.show();
  }

  std::string step() const { return object.currentStep().toStdString(); }
  // The screen the host shows now, by its name.
  std::string screen() {
    settle();
    const auto loaders = testing::itemsNamed(scene.root.get(), QStringLiteral("stepLoader"));
    QQuickItem* shown = loaders.empty() ? nullptr : qvariant_cast<QQuickItem*>(loaders.front()->property("item"));
    return shown ? shown->objectName().toStdString() : std::string();
  }
  // Clicks the button in the middle, then lets the coordinator, its probes and the screen catch up.
  void press(const char* button) {
    settle();
    QQuickItem* target = scene.item(button);
    ASSERT_NE(target, nullptr) << button;
    scene.clickCentre(target);
    settle();
  }
  void settle() {
    for (int round = 0; round < 3; ++round) {
      world.settle();
      scene.ui.advanceSeconds(0.1);
      scene.grab();  // polished: the rows lay their buttons out again
    }
  }
  std::vector<std::string> footerTitles() {
    settle();
    std::vector<std::string> titles;
    for (const char* name : {"backButton", "openSettingsButton", "openAgainButton", "confirmGrantedButton"}) {
      for (QQuickItem* button : testing::itemsNamed(scene.root.get(), QString::fromLatin1(name))) {
        if (button->isVisible()) titles.push_back(button->property("title").toString().toStdString());
      }
    }
    return titles;
  }
  std::string sentence() {
    settle();
    QQuickItem* body = scene.item("body");
    return body ? body->property("text").toString().toStdString() : std::string();
  }
  // From the welcome to the why-access step, then the settings opened.
  void walkToTheOpenedSettings() {
    EXPECT_EQ(screen(), "welcomeStep");
    press("getStartedButton");
    EXPECT_EQ(screen(), "howItWorksStep");
    press("continueButton");
    EXPECT_EQ(step(), "whyAccess");
    EXPECT_EQ(screen(), "whyAccessStep");
    EXPECT_EQ(footerTitles(), (std::vector<std::string>{"Back", "Open Full Disk Access"}));
    EXPECT_FALSE(world.guidePanel->isTracking());
    press("openSettingsButton");
    EXPECT_EQ(step(), "whyAccess");  // the probe still finds nothing
    EXPECT_TRUE(world.guidePanel->isTracking());
    EXPECT_EQ(world.openedURLs, (std::vector<std::string>{syncrun::FullDiskAccessMonitor::settingsURL()}));
    EXPECT_EQ(footerTitles(), (std::vector<std::string>{"Back", "Open Again", "I've Granted Access"}));
  }
  // The user grants access: the probe finds the Messages folder from now on; then confirms.
  void confirmGranted() {
    press("confirmGrantedButton");
    EXPECT_EQ(step(), "messageStats");
    EXPECT_EQ(screen(), "messageStatsStep");
    EXPECT_FALSE(world.guidePanel->isTracking());
  }
  // The statistics computed on the (held) pool and published.
  void finishStatistics() {
    world.pool.runAll();
    settle();
    world.pool.runAll();
    settle();
  }
};

TEST(MessageStatsSummaryValue, KeepsAnEmptyErrorApartFromNone) {
  onboarding::OnboardingMessageStatsSummary failed;
  failed.errorMessage = "";
  onboarding::OnboardingMessageStatsSummary succeeded;
  succeeded.success = true;
  succeeded.errorMessage = "ignored by the screen";
  const struct {
    std::optional<onboarding::OnboardingMessageStatsSummary> summary;
    const char* json;
  } cases[] = {
      {std::nullopt, "null"},
      {onboarding::OnboardingMessageStatsSummary{}, R"({"success":false})"},
      {failed, R"({"errorMessage":"","success":false})"},
      {succeeded, R"({"errorMessage":"ignored by the screen","success":true})"},
      {onboarding::OnboardingMessageStatsSummary::databaseNotFound(),
       R"({"errorMessage":"We couldn't locate the Messages database on this Mac.","success":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const QVariant value = messageStatsSummaryValue(c.summary);
    const QByteArray json = value.isNull() ? QByteArray("null")
                                           : QJsonDocument(QJsonObject::fromVariantMap(value.toMap())).toJson(QJsonDocument::Compact);
    EXPECT_EQ(json.toStdString(), c.json);
  }
}

TEST(OnboardingFirstStepsHost, WalksFromTheWelcomeToTheStatisticsOfTheFixtureHome) {
  HostScene host;
  ASSERT_TRUE(host.scene.root);
  host.walkToTheOpenedSettings();
  fixtures::write_demo_home(host.world.home.home());
  host.confirmGranted();
  // While the statistics are read, and once they are: the first sentence.
  EXPECT_EQ(host.sentence(), kFoundSentence);
  host.finishStatistics();
  const auto summary = host.coordinator->messageStatsSummary().get();
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(summary->success);
  EXPECT_GT(summary->totalSentMessages, 0u);
  EXPECT_EQ(host.sentence(), kFoundSentence);
  // "Back" returns to the permission step, which the coordinator then passes again.
  host.press("backButton");
  EXPECT_NE(host.step(), "messageStats");
}

TEST(OnboardingFirstStepsHost, ShowsTheEnginesErrorForACorruptMessagesDatabase) {
  HostScene host;
  ASSERT_TRUE(host.scene.root);
  host.walkToTheOpenedSettings();
  const std::filesystem::path chat = host.world.home.home() / "Library/Messages/chat.db";
  std::filesystem::create_directories(chat.parent_path());
  std::ofstream(chat) << "not a database";
  host.confirmGranted();
  host.finishStatistics();
  const auto summary = host.coordinator->messageStatsSummary().get();
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(summary->success);
  ASSERT_TRUE(summary->errorMessage.has_value());
  EXPECT_FALSE(summary->errorMessage->empty());
  EXPECT_EQ(host.sentence(), *summary->errorMessage);
  EXPECT_NE(host.sentence(), kFoundSentence);
}

}  // namespace
}  // namespace pandrel::screens

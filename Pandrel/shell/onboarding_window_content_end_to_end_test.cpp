// The onboarding windows as the application makes them (OnboardingWindows), on the test desktop
// (Xvfb, openbox, xcompmgr): OnboardingView in the main window over the real coordinator of a fixture
// home, the real pairing, sync run controller and run body, and the stand-in service with its
// simulated phone. Clicks go through xdotool to the real windows; the window manager and root-window
// grabs judge what a user sees. Welcome → how it works → why access → statistics with the stamp row
// in the accessory window → connect → syncing under the tunnel backdrop → ready → Done.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "connect_iphone_pairing.h"
#include "onboarding/onboarding_completion_store.h"
#include "onboarding_flow_test_support.h"
#include "onboarding_view_test_support.h"
#include "onboarding_window_content.h"
#include "onboarding_windows_test_support.h"
#include "sync/sync_test_support.h"
#include "testing/demo_home.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_desktop.h"

// As the application's start-up does for its own windows: a module imported here too is registered
// once.
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)

namespace pandrel::shell {
namespace {

using screens::testing::itemsNamed;
using screens::testing::keepGrab;

// The windows over the flow's services, with the makers recording what they make for the flow world.
class OnboardingWindowContentTest : public ::testing::Test {
 protected:
  OnboardingWindowContentTest() {
    OnboardingScreenMakers makers = makeOnboardingScreenMakers(flow_.auth, flow_.syncRunController, flow_.http);
    makers.makeSyncingViewModel = [this, make = makers.makeSyncingViewModel] {
      flow_.syncing = make();
      return flow_.syncing;
    };
    makers.makeConnectIPhonePairing = [this, make = makers.makeConnectIPhonePairing] {
      auto pairing = make();
      const auto& made = static_cast<const screens::MacPairingViewModelPairing&>(*pairing);
      flow_.pairingViewModels.push_back(made.viewModel());
      return pairing;
    };
    OnboardingWindows::Dependencies dependencies;
    dependencies.coordinator = flow_.coordinator;
    dependencies.syncRunController = flow_.syncRunController;
    dependencies.makers = std::move(makers);
    dependencies.closeFollowerPanel = [this] {
      ++followerPanelCloses_;
      flow_.world.guidePanel->close();
    };
    dependencies.quit = [this] { ++quits_; };
    windows_ = std::make_unique<OnboardingWindows>(std::move(dependencies));
  }
  ~OnboardingWindowContentTest() override {
    windows_.reset();
    // The windows, their view objects, then their QML engine.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  QQuickWindow* mainWindow() const { return windows_->system().mainQuickWindow(); }
  static QWindow* windowTitled(const QString& title) {
    for (QWindow* window : QGuiApplication::allWindows()) {
      if (window->title() == title) return window;
    }
    return nullptr;
  }
  std::optional<QRect> mainFrame() const { return mainWindow() ? mappedGeometry(*mainWindow()) : std::nullopt; }
  QQuickItem* item(const char* name) const {
    if (mainWindow() == nullptr) return nullptr;
    const auto found = itemsNamed(mainWindow()->contentItem(), QString::fromLatin1(name));
    return found.size() == 1 ? found.front() : nullptr;
  }
  bool settlesOn(const char* step) {
    return flow_.driveUntil([&] {
      const screens::OnboardingViewObject* view = windows_->view();
      return view && view->displayedStep() == step && !view->isTransitioning();
    });
  }
  // Clicks the middle of the named item of the main window where the screen shows it.
  void click(const char* name) {
    QQuickItem* target = item(name);
    ASSERT_NE(target, nullptr) << name;
    ASSERT_TRUE(mainFrame().has_value());
    const QPoint at = mainFrame()->topLeft() + screens::testing::sceneRect(target).center().toPoint();
    ASSERT_TRUE(runXdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                            QStringLiteral("click"), QStringLiteral("1")}))
        << name;
  }
  // What the screen shows over the main window, kept for a person to look at.
  QImage grabMain(const char* name) {
    const QImage screen = flow_.ui.grabScreen(*mainFrame());
    keepGrab(screen, std::string("onboarding_window_content_") + name);
    return screen;
  }
  // A property of the QObject the item named `itemName` holds in `property`.
  QVariant objectProperty(const char* itemName, const char* property, const char* field) const {
    QQuickItem* holder = item(itemName);
    QObject* object = holder ? holder->property(property).value<QObject*>() : nullptr;
    return object ? object->property(field) : QVariant();
  }

  screens::testing::OnboardingFlowWorld flow_;
  std::unique_ptr<OnboardingWindows> windows_;
  int followerPanelCloses_ = 0;
  int quits_ = 0;
};

// The number of pixels of `image` in `area` close to white (text drawn there).
int brightPixelsIn(const QImage& image, const QRect& area) {
  int bright = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor color = pandrel::testing::ui::colorAt(image, x, y);
      bright += color.red() > 220 && color.green() > 220 && color.blue() > 220 ? 1 : 0;
    }
  }
  return bright;
}

TEST_F(OnboardingWindowContentTest, FromTheWelcomeThroughTheWindowsToDone) {
  ASSERT_TRUE(pandrel::testing::ui::requireDesktop());
  flow_.world.publish(false);
  windows_->controller().show();

  // The main window maps undecorated at 720 × 488, the welcome screen in it: the product name in
  // white, the desktop outside the rounded corners.
  ASSERT_TRUE(flow_.driveUntil([&] { return mainFrame().has_value() && mainWindow()->isActive(); }));
  EXPECT_EQ(mainFrame()->size(), QSize(720, 488));
  const auto extents = frameExtents(*mainWindow());
  EXPECT_TRUE(extents.empty() || extents == std::vector<std::uint32_t>(4, 0)) << "decorated by the window manager";
  ASSERT_TRUE(settlesOn("welcome"));
  QQuickItem* productName = item("productName");
  ASSERT_NE(productName, nullptr);
  const QImage welcome = grabMain("welcome");
  EXPECT_GT(brightPixelsIn(welcome, screens::testing::sceneRect(productName).toRect()), 40);
  const QColor desktop =
      pandrel::testing::ui::colorAt(flow_.ui.grabScreen(QRect(mainFrame()->x() - 8, mainFrame()->y(), 4, 4)), 1, 1);
  EXPECT_TRUE(screens::testing::near(pandrel::testing::ui::colorAt(welcome, 1, 1), desktop, 6));
  click("getStartedButton");

  ASSERT_TRUE(settlesOn("howItWorks"));
  click("continueButton");
  // The settings open; then the permission arrives: the fixture home's Messages folder appears and
  // the next check finds it.
  ASSERT_TRUE(settlesOn("whyAccess"));
  click("openSettingsButton");
  ASSERT_TRUE(flow_.driveUntil([&] { return !flow_.world.openedURLs.empty(); }));
  const fixtures::DemoHome demo = fixtures::write_demo_home(flow_.world.home.home());
  syncrun::testing::ScopedEnvironment callHistory(
      {{"PANDREL_CALL_HISTORY_DB_PATH", demo.store("call_history").string()}});
  ASSERT_TRUE(settlesOn("messageStats")) << windows_->view()->displayedStep().toStdString();
  ASSERT_TRUE(flow_.driveUntil([&] { return flow_.coordinator->messageStatsSummary().get().has_value(); }));

  // The stamp row in the accessory window, 130 beyond each side of the main window and 140 above it.
  QWindow* accessory = windowTitled(QStringLiteral("Onboarding Stamps"));
  ASSERT_NE(accessory, nullptr);
  ASSERT_TRUE(flow_.driveUntil([&] { return mappedGeometry(*accessory).has_value(); }));
  const QRect frame = *mainFrame();
  EXPECT_EQ(*mappedGeometry(*accessory), QRect(frame.x() - 130, frame.y() - 140, frame.width() + 260, 460));
  auto* accessoryView = qobject_cast<QQuickWindow*>(accessory);
  ASSERT_NE(accessoryView, nullptr);
  ASSERT_TRUE(flow_.driveUntil([&] {
    return itemsNamed(accessoryView->contentItem(), QStringLiteral("stampCard2")).size() == 1;
  }));
  // The stamps' entrance, with the pointer away from the cards (a card under it lifts).
  ASSERT_TRUE(runXdotool({QStringLiteral("mousemove"), QStringLiteral("1590"), QStringLiteral("990")}));
  for (int frame = 0; frame < 180; ++frame) flow_.frame();
  const QImage stamps = flow_.ui.grabScreen(*mappedGeometry(*accessory));
  keepGrab(stamps, "onboarding_window_content_message_stats");
  // Each card drawn where the row puts it, its top edge above the main window, over the desktop.
  for (const char* card : {"stampCard0", "stampCard1", "stampCard2"}) {
    const auto found = itemsNamed(accessoryView->contentItem(), QString::fromLatin1(card));
    ASSERT_EQ(found.size(), 1u) << card;
    const QRectF area = screens::testing::sceneRect(found.front());
    const QPoint top(static_cast<int>(area.center().x()), static_cast<int>(area.top()) + 10);
    EXPECT_LT(top.y(), 140) << card;
    EXPECT_FALSE(screens::testing::near(pandrel::testing::ui::colorAt(stamps, top.x(), top.y()), desktop, 6))
        << card << " not drawn at " << top.x() << "," << top.y();
  }
  ASSERT_TRUE(flow_.driveUntil([&] { return std::filesystem::exists(flow_.world.home.deckFile()); }));
  click("continueButton");

  // The phone claims the link the screen shows; the accessory goes once its hold has passed.
  ASSERT_TRUE(settlesOn("connectIPhone"));
  EXPECT_TRUE(flow_.driveUntil([&] { return !mappedGeometry(*accessory).has_value(); }));
  ASSERT_TRUE(flow_.driveUntil(
      [&] { return !objectProperty("connectIPhoneStep", "step", "shareURL").toString().isEmpty(); }));
  const std::string link = objectProperty("connectIPhoneStep", "step", "shareURL").toString().toStdString();
  flow_.control("phone/pair", {{"link", link}});
  ASSERT_TRUE(flow_.driveUntil([&] {
    return objectProperty("connectIPhoneStep", "step", "primaryTitle").toString() == "Confirm & Start Sync";
  }));
  click("primaryButton");

  // Syncing: the tunnel backdrop covers the screen and the view knows it.
  ASSERT_TRUE(settlesOn("syncing"));
  QWindow* backdrop = windowTitled(QStringLiteral("Onboarding Backdrop"));
  ASSERT_NE(backdrop, nullptr);
  ASSERT_TRUE(flow_.driveUntil([&] { return mappedGeometry(*backdrop).has_value(); }));
  EXPECT_EQ(*mappedGeometry(*backdrop), QGuiApplication::primaryScreen()->geometry());
  EXPECT_TRUE(windows_->view()->property("backdropVisible").toBool());
  ASSERT_TRUE(flow_.driveUntil(
      [&] { return flow_.syncing && flow_.syncing->statusText().get() == "Waiting for your iPhone"; }));
  for (int frame = 0; frame < 20; ++frame) flow_.frame();
  keepGrab(flow_.ui.grabScreen(QGuiApplication::primaryScreen()->geometry()), "onboarding_window_content_syncing");

  // The phone receives the sync; the finale plays on the backdrop and swaps in the ready screen. The
  // screen holds a completed first sync until 35 s after its start: the program's time runs faster.
  flow_.control("phone/run", {{"status", "receiving_on_iphone"}});
  flow_.control("phone/run", {{"status", "completed"}, {"appliedSeq", 1}, {"recordCount", 10}});
  flow_.worldFrame = std::chrono::milliseconds(1000);
  ASSERT_TRUE(flow_.driveUntil([&] { return windows_->view()->displayedStep() == "ready"; }));
  flow_.worldFrame = runtime::durationFromSeconds(1.0 / 60);
  ASSERT_TRUE(settlesOn("ready"));
  EXPECT_TRUE(flow_.driveUntil([&] { return !mappedGeometry(*backdrop).has_value(); }));
  EXPECT_TRUE(flow_.driveUntil([&] { return !windows_->view()->property("backdropVisible").toBool(); }));
  grabMain("ready");
  EXPECT_TRUE(flow_.world.flagOnDisk(onboarding::OnboardingCompletionStore::kHasCompletedOnboarding));

  // Done, and the end of onboarding asked for once more at once: every window closes and the
  // application is asked to quit, once.
  const QPointer<QQuickWindow> main = mainWindow();
  click("done");
  if (screens::OnboardingViewObject* view = windows_->view()) view->finishOnboarding();
  flow_.drive(std::chrono::milliseconds(300));
  EXPECT_EQ(quits_, 1);
  EXPECT_GE(followerPanelCloses_, 1);
  EXPECT_EQ(windows_->controller().mainWindow(), nullptr);
  EXPECT_EQ(windows_->view(), nullptr) << "the view object outlived its window";
  EXPECT_TRUE(main.isNull() || !mappedGeometry(*main).has_value());
}

}  // namespace
}  // namespace pandrel::shell

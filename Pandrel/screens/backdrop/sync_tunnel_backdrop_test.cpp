// The sync tunnel backdrop: its canvas and exclusion arithmetic, the finale's hand-over and timers
// in virtual time, and the whole backdrop window around a portal window under Xvfb, fed by a deck
// store, through a warp and a dissolve.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCursor>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "backdrop/sync_tunnel_backdrop_layout.h"
#include "backdrop/sync_tunnel_backdrop_model.h"
#include "gallery/warp_gallery_item.h"
#include "gallery/window_input_shape.h"
#include "onboarding/onboarding_tunnel_deck_test_support.h"
#include "runtime/main_queue.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_desktop.h"
#include "testing/ui/ui_harness.h"

Q_IMPORT_QML_PLUGIN(Pandrel_Screens_BackdropPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_GalleryPlugin)

namespace pandrel::screens {
namespace {

using namespace std::chrono_literals;
using onboarding::OnboardingSyncFinale;
using onboarding::OnboardingSyncTunnelMotion;
using onboarding::OnboardingTunnelDeckStore;
using Phase = OnboardingSyncFinale::Phase;
using testing::ui::UiHarness;

TEST(SyncTunnelBackdropLayout, TheCanvasReachesBeyondEveryEdgeAroundThePortal) {
  struct Case {
    const char* name;
    BackdropRect portal;
    double width, height;
    BackdropCanvasSize expected;
  };
  const Case cases[] = {
      {"centred portal", {140, 106, 720, 488}, 1000, 700, {1120, 820}},
      {"portal 100 from the left edge", {-260, 106, 720, 488}, 1000, 700, {1920, 820}},
      {"portal near the bottom right", {700, 500, 200, 150}, 1000, 700, {1720, 1270}},
      {"a small backdrop keeps its own size as the minimum", {0, 0, 0, 0}, 1000, 700, {2120, 1520}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = backdropCanvasSize(c.width, c.height, c.portal);
    EXPECT_DOUBLE_EQ(size.width, c.expected.width);
    EXPECT_DOUBLE_EQ(size.height, c.expected.height);
  }
  // The exclusion: the portal's full width and its bottom band of 130 points, y up.
  const BackdropRect portal{200, 166, 720, 488};
  const auto e = backdropPortalExclusion(portal, {1120, 820});
  EXPECT_FLOAT_EQ(e.minX, -720.0f / 1120);
  EXPECT_FLOAT_EQ(e.maxX, 720.0f / 1120);
  EXPECT_FLOAT_EQ(e.minY, -488.0f / 820);
  EXPECT_FLOAT_EQ(e.maxY, 260.0f / 820 - 488.0f / 820);
  EXPECT_NEAR((e.maxY - e.minY) * 820 / 2, 130, 1e-3);
}

// A model over a finale, a motion flag and a deck store of its own, on the harness's main queue.
struct ModelHarness {
  ModelHarness() {
    UiHarness::instance();
    OnboardingTunnelDeckStore::Dependencies dependencies;
    dependencies.locateMessagesDatabase = [] { return std::optional<std::filesystem::path>("/located/chat.db"); };
    dependencies.effectiveChatDbPath = [] { return std::string("/effective/chat.db"); };
    dependencies.harvestOnboardingTunnelDeck = [this](const std::string&, const std::string&, std::uint32_t,
                                                      std::uint32_t) { return harvest; };
    dependencies.harvestExecutor = &pool;
    dependencies.queue = runtime::mainQueuePtr();
    store = OnboardingTunnelDeckStore::create(std::move(dependencies));
    model.setDependencies(finale.get(), &motion, store.get());
  }
  // Harvests `messages` into the store.
  void fillDeck(int count) {
    harvest.clear();
    for (int i = 0; i < count; ++i) {
      const char* texts[] = {"on my way", "did you see the game last night?", "lol", "Happy birthday!!",
                             "can you pick up milk", "call me when you land", "see you Saturday"};
      harvest.push_back({"deck-" + std::to_string(i), texts[i % 7], i % 3 == 0,
                         i % 3 ? std::optional<std::string>("Sam") : std::nullopt, std::nullopt});
    }
    store->harvestIfNeeded();
    pool.runAll();
    UiHarness::instance().processEvents();
  }

  struct HeldExecutor final : runtime::Executor {
    void post(runtime::Work work) override { held.push_back(std::move(work)); }
    void runAll() {
      while (!held.empty()) {
        auto work = std::move(held.front());
        held.erase(held.begin());
        work();
      }
    }
    std::vector<runtime::Work> held;
  };

  onboarding::testing::PrivateHome home;
  HeldExecutor pool;
  std::vector<engine::OnboardingTunnelDeckMessage> harvest;
  std::shared_ptr<OnboardingSyncFinale> finale = OnboardingSyncFinale::create(runtime::mainQueuePtr());
  OnboardingSyncTunnelMotion motion;
  std::shared_ptr<OnboardingTunnelDeckStore> store;
  SyncTunnelBackdropModel model;
};

TEST(SyncTunnelBackdropModel, HeldOnlyWhileTheFinaleIsIdle) {
  ModelHarness h;
  h.model.appeared();
  EXPECT_FALSE(h.model.isHeld());
  h.motion.isHeld().set(true);
  EXPECT_TRUE(h.model.isHeld());
  for (Phase phase : {Phase::warping, Phase::dissolving, Phase::flashing, Phase::revealing}) {
    h.finale->setPhase(phase);
    EXPECT_FALSE(h.model.isHeld());
    EXPECT_TRUE(h.model.isFinalePresentationActive());
    EXPECT_EQ(h.model.finaleStyle(), phase == Phase::dissolving ? warp::WarpGalleryItem::Dissolve
                                                                : warp::WarpGalleryItem::Hyperspace);
  }
  h.finale->finish();
  EXPECT_TRUE(h.model.isHeld());
  EXPECT_FALSE(h.model.isFinalePresentationActive());
}

TEST(SyncTunnelBackdropModel, FlashThenRevealThenIdleOnTheirTimers) {
  UiHarness& ui = UiHarness::instance();
  ModelHarness h;
  h.model.appeared();
  int swaps = 0;
  h.finale->begin(false, [&] { ++swaps; });
  EXPECT_EQ(h.model.finaleTrigger(), 1);
  h.model.galleryFlashPoint();  // acts a turn later
  EXPECT_EQ(h.finale->phase().get(), Phase::warping);
  ui.processEvents();
  EXPECT_EQ(h.finale->phase().get(), Phase::flashing);
  EXPECT_TRUE(h.model.hasFlashTask());
  ui.advance(150ms);
  EXPECT_EQ(h.finale->phase().get(), Phase::flashing);
  ui.advance(20ms);
  EXPECT_EQ(h.finale->phase().get(), Phase::revealing);
  EXPECT_EQ(swaps, 1);
  ui.advance(580ms);
  EXPECT_EQ(h.finale->phase().get(), Phase::revealing);
  ui.advance(40ms);
  EXPECT_EQ(h.finale->phase().get(), Phase::idle);
  EXPECT_FALSE(h.model.hasFlashTask());
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(h.model.finaleTrigger(), 1);
}

TEST(SyncTunnelBackdropModel, TwoFlashesInARowLeaveOneTimerFromTheSecond) {
  UiHarness& ui = UiHarness::instance();
  ModelHarness h;
  h.model.appeared();
  h.finale->begin(false, [] {});
  h.finale->setPhase(Phase::flashing);
  ui.advance(100ms);
  h.finale->setPhase(Phase::flashing);
  ui.advance(150ms);  // 250 ms after the first, 150 after the second
  EXPECT_EQ(h.finale->phase().get(), Phase::flashing);
  ui.advance(20ms);
  EXPECT_EQ(h.finale->phase().get(), Phase::revealing);
}

TEST(SyncTunnelBackdropModel, IdleAndDisappearingCancelTheTimer) {
  UiHarness& ui = UiHarness::instance();
  ModelHarness h;
  h.model.appeared();
  h.finale->begin(false, [] {});
  h.finale->setPhase(Phase::flashing);
  h.finale->startReveal();
  EXPECT_TRUE(h.model.hasFlashTask());
  h.finale->finish();  // returned to idle before the reveal timer
  EXPECT_FALSE(h.model.hasFlashTask());
  ui.advance(1s);
  EXPECT_EQ(h.finale->phase().get(), Phase::idle);

  h.finale->begin(false, [] {});
  h.finale->setPhase(Phase::flashing);
  h.model.disappeared();
  EXPECT_FALSE(h.model.hasFlashTask());
  ui.advance(300ms);
  EXPECT_EQ(h.finale->phase().get(), Phase::flashing);  // nobody revealed
  h.finale->finish();
}

TEST(SyncTunnelBackdropModel, ShownDuringAFinaleRaisesTheTriggerAtOnceAndShownIdleDoesNot) {
  UiHarness& ui = UiHarness::instance();
  ModelHarness idle;
  idle.model.appeared();
  EXPECT_EQ(idle.model.finaleTrigger(), 0);

  ModelHarness warping;
  warping.finale->begin(false, [] {});
  warping.model.appeared();
  EXPECT_EQ(warping.model.finaleTrigger(), 1);
  // The flash point is ignored during a dissolve; the gallery's end completes it.
  ModelHarness dissolving;
  dissolving.model.appeared();
  int swaps = 0;
  dissolving.finale->begin(true, [&] { ++swaps; });
  dissolving.model.galleryFlashPoint();
  ui.processEvents();
  EXPECT_EQ(dissolving.finale->phase().get(), Phase::dissolving);
  dissolving.model.galleryFinished();
  ui.processEvents();
  EXPECT_EQ(dissolving.finale->phase().get(), Phase::idle);
  EXPECT_EQ(swaps, 1);
  warping.finale->finish();
}

TEST(SyncTunnelBackdropModel, TheDeckFlowsFromTheStoreAndAnEmptyDeckIsAnEmptyList) {
  ModelHarness h;
  using Messages = std::vector<warp::WarpTunnelMessage>;
  EXPECT_TRUE(h.model.deck().value<Messages>().empty());
  int changes = 0;
  QObject::connect(&h.model, &SyncTunnelBackdropModel::deckChanged, [&] { ++changes; });
  h.fillDeck(5);
  EXPECT_EQ(changes, 1);
  const auto deck = h.model.deck().value<Messages>();
  ASSERT_EQ(deck.size(), 5u);
  EXPECT_EQ(deck[1].id, "deck-1");
  EXPECT_EQ(deck[1].senderDisplayName, std::optional<std::string>("Sam"));
}

// The backdrop window (translucent, 1120 × 800 at (200, 100)) around a portal window of 720 × 488 at
// its centre that counts the presses it gets.
struct BackdropScene {
  explicit BackdropScene(ModelHarness& h) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent portalComponent(&engine);
    portalComponent.setData("import QtQuick\nMouseArea { property int presses: 0; onPressed: presses++ }", QUrl());
    portalArea.reset(qobject_cast<QQuickItem*>(portalComponent.create()));
    portal.setColor(QColor(30, 30, 36));
    portal.setFlag(Qt::FramelessWindowHint);
    portal.setGeometry(kPortal.translated(kBackdrop.topLeft()));
    if (portalArea) {
      portalArea->setParentItem(portal.contentItem());
      portalArea->setSize(kPortal.size());
    }

    h.model.setPortalFrame(kPortal);
    h.model.setBackdropSize(kBackdrop.size());
    QQmlComponent component(&engine);
    component.setData("import Pandrel.Screens.Backdrop\nOnboardingSyncTunnelBackdropView {}", QUrl());
    view.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{"model", QVariant::fromValue(&h.model)}, {"portalFrame", QRectF(kPortal)}})));
    if (!view) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    UiHarness::makeTranslucent(backdrop);
    backdrop.setFlag(Qt::FramelessWindowHint);
    backdrop.setGeometry(kBackdrop);
    view->setParentItem(backdrop.contentItem());
    view->setSize(kBackdrop.size());
    gallery = view->property("gallery").value<warp::WarpGalleryItem*>();
  }
  ~BackdropScene() { view.reset(); }
  int presses() const { return portalArea ? portalArea->property("presses").toInt() : -1; }

  static constexpr QRect kBackdrop{200, 100, 1120, 800};
  static constexpr QRect kPortal{200, 156, 720, 488};  // in the backdrop
  QQmlEngine engine;
  QQuickWindow portal;
  std::unique_ptr<QQuickItem> portalArea;
  QQuickWindow backdrop;
  std::unique_ptr<QQuickItem> view;
  warp::WarpGalleryItem* gallery = nullptr;
};

// Advances in 50 ms steps until the finale is idle or `limit` has passed; returns the time taken.
double secondsUntilIdle(const OnboardingSyncFinale& finale, double limit) {
  UiHarness& ui = UiHarness::instance();
  double waited = 0;
  while (finale.phase().get() != Phase::idle && waited < limit) {
    ui.advance(50ms);
    waited += 0.05;
  }
  return waited;
}

TEST(SyncTunnelBackdropWindow, TilesAroundThePortalThroughAWarpADissolveAndAClickBelow) {
  UiHarness& ui = UiHarness::instance();
  ASSERT_TRUE(testing::ui::requireDesktop());
  ModelHarness h;
  h.fillDeck(40);
  BackdropScene scene(h);
  ASSERT_TRUE(scene.gallery && scene.gallery->available());
  // The backdrop first: the render loop's graphics context takes the format (with alpha) of the
  // first window it draws; then the portal, and the backdrop raised above it.
  ASSERT_TRUE(ui.showAndExpose(scene.backdrop));
  ASSERT_TRUE(ui.showAndExpose(scene.portal));
  scene.backdrop.raise();
  ui.processEvents();
  // The canvas is centred on the portal: 2 × 560 + 120 wide, 2 × 400 + 120 high.
  EXPECT_EQ(scene.gallery->width(), 1240);
  EXPECT_EQ(scene.gallery->height(), 920);
  EXPECT_EQ(scene.gallery->x() + scene.gallery->width() / 2, 560);

  // After the entrance the window shows tiles, and is clear elsewhere.
  ui.advance(3s);
  const QImage image = ui.grabWithAlpha(scene.backdrop);
  const int tiles = testing::ui::blobCount(image, [](QRgb pixel) { return qAlpha(pixel) > 40; }, 12);
  EXPECT_GE(tiles, 5);
  EXPECT_EQ(qAlpha(image.pixel(4, 4)), 0);

  // A warp: the swap runs once, at the reveal, and the finale is idle again within 2.6 s.
  int swaps = 0;
  h.finale->begin(false, [&] { ++swaps; });
  ui.processEvents();
  EXPECT_TRUE(scene.gallery->renderer()->state().finaleRuns());
  EXPECT_LE(secondsUntilIdle(*h.finale, 4.0), 2.6);
  EXPECT_EQ(h.finale->phase().get(), Phase::idle);
  EXPECT_EQ(swaps, 1);
  ui.advance(2s);  // the gallery comes back
  EXPECT_FALSE(scene.gallery->renderer()->state().finaleRuns());

  // With reduce motion the dissolve plays and its end completes the finale, long before the watchdog.
  ui.platform().setReduceMotion(true);
  ui.processEvents();
  EXPECT_TRUE(scene.gallery->prefersReducedMotion());
  swaps = 0;
  h.finale->begin(true, [&] { ++swaps; });
  ui.processEvents();
  EXPECT_EQ(scene.gallery->finaleStyle(), warp::WarpGalleryItem::Dissolve);
  EXPECT_LE(secondsUntilIdle(*h.finale, 4.0), 2.0);
  EXPECT_EQ(swaps, 1);
  ui.platform().setReduceMotion(false);
  ui.advance(2s);

  // A click in the portal's bottom band falls through the backdrop to the portal window.
  const QPoint band =
      scene.backdrop.mapToGlobal(QPoint(BackdropScene::kPortal.center().x(), BackdropScene::kPortal.bottom() - 40));
  ASSERT_TRUE(testing::ui::runTool(QStringLiteral("xdotool"),
                                   {QStringLiteral("mousemove"), QString::number(band.x()), QString::number(band.y())})
                  .finished);
  ui.advance(200ms);
  EXPECT_TRUE(warp::windowIgnoresMouseEvents(scene.backdrop));
  ASSERT_TRUE(testing::ui::runTool(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("1")}).finished);
  ui.processEvents();
  EXPECT_EQ(scene.presses(), 1);
}

}  // namespace
}  // namespace pandrel::screens

// The onboarding window's content under Xvfb, in virtual time, over the real coordinator of a private
// home: a forward change slides the new screen in from the right and a backward one from the left
// (read from the grabs), reduce motion turns the background black and the changes into cross-fades,
// each step draws its strip segment and bottom fade, the sync-again prompt moves on by the fresh
// status, the permission is re-checked while asked for, and finishing twice quits once. (Dragging the
// background is the onboarding window's own: onboarding_windows_end_to_end_test and the program test.)
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "runtime/application_activity.h"
#include "runtime/notification_center.h"
#include "onboarding/onboarding_coordinator_test_support.h"
#include "onboarding_root_test_support.h"
#include "onboarding_view_object.h"
#include "onboarding_view_test_support.h"
#include "screens_test_support.h"

Q_IMPORT_QML_PLUGIN(Pandrel_Screens_RootPlugin)
Q_IMPORT_QML_PLUGIN(Pandrel_Screens_SyncPlugin)
Q_IMPORT_QML_PLUGIN(Pandrel_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_NebulaPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_StarsPlugin)

namespace pandrel::screens {
namespace {

using onboarding::OnboardingStep;
using pandrel::testing::ui::colorAt;

constexpr int kViewWidth = testing::kOnboardingViewSize.width();
constexpr int kViewHeight = testing::kOnboardingViewSize.height();

// The view over a coordinator world whose probe finds no access at first. The world's main queue
// and the harness's clock move together, one frame at a time.
struct RootViewScene {
  explicit RootViewScene(bool reduceMotion = false) {
    harness.ui.platform().setReduceMotion(reduceMotion);
    world.publish(false);
    coordinator->start();
    world.settle();
    OnboardingViewObject::Dependencies dependencies;
    dependencies.coordinator = coordinator;
    dependencies.shell = shell;
    dependencies.isFinaleFlashingOrRevealing = [] { return false; };
    model = std::make_unique<OnboardingViewObject>(std::move(dependencies));
    if (!scene.root) return;
    scene.root->setProperty("model", QVariant::fromValue<QObject*>(model.get()));
    scene.show();
    advance(0.05);
  }
  ~RootViewScene() {
    scene.root.reset();
    model.reset();
    harness.ui.platform().setReduceMotion(false);
  }

  void advance(double seconds) {
    const runtime::Duration frame = runtime::durationFromSeconds(1.0 / 60);
    const runtime::Instant end = world.clock->now() + runtime::durationFromSeconds(seconds);
    while (world.clock->now() < end) {
      const runtime::Duration step = std::min(frame, end - world.clock->now());
      world.clock->advance(step);
      settle();
      harness.ui.advance(step);
    }
    settle();
    harness.ui.processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // pages that left
  }
  // Runs the probes asked for (counting them) and what they publish on the main queue.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      probes += static_cast<int>(world.probes->runUntilIdle());
      world.main->runUntilIdle();
    }
  }
  // The coordinator moves to `step`; the view follows and settles.
  void moveTo(OnboardingStep step) {
    coordinator->setCurrentStep(step);
    advance(0.6);
  }
  QImage grab() { return scene.grab(); }
  void click(const char* name) {
    QQuickItem* target = scene.item(name);
    ASSERT_NE(target, nullptr) << name;
    scene.clickCentre(target);
  }
  // The page of `step` on the stage (or leaving it); null when there is none.
  QQuickItem* page(const char* step) const {
    const auto found = testing::itemsNamed(scene.root.get(), QStringLiteral("page_") + QString::fromLatin1(step));
    return found.empty() ? nullptr : found.front();
  }
  testing::WithHarness harness;
  onboarding::testing::CoordinatorWorld world;
  std::shared_ptr<onboarding::OnboardingCoordinator> coordinator = world.makeCoordinator();
  std::shared_ptr<testing::RecordingShell> shell = std::make_shared<testing::RecordingShell>();
  std::unique_ptr<OnboardingViewObject> model;
  int probes = 0;
  testing::ScreensWindow scene{"import Pandrel.Screens.Root\nOnboardingView {}", QSize(kViewWidth, kViewHeight)};
};

// The number of white pixels (the screens' text and symbols; the nebula behind is coloured) in each
// column over the rows [top, bottom).
std::vector<double> whiteColumns(const QImage& image, int top, int bottom) {
  std::vector<double> columns(static_cast<std::size_t>(image.width()), 0.0);
  for (int x = 0; x < image.width(); ++x) {
    for (int y = top; y < bottom; ++y) {
      const QColor color = colorAt(image, x, y);
      if (std::min({color.red(), color.green(), color.blue()}) > 200) columns[static_cast<std::size_t>(x)] += 1;
    }
  }
  return columns;
}

// How far right (negative: left) the screen settled in `settled` lies in `moving`: the shift whose
// overlap of the two columns' white counts differs least, over shifts that keep at least a sixth of
// the width in view.
int shiftOf(const QImage& settled, const QImage& moving, int top, int bottom) {
  const auto still = whiteColumns(settled, top, bottom);
  const auto moved = whiteColumns(moving, top, bottom);
  const int width = static_cast<int>(still.size());
  int best = 0;
  double bestDifference = 1e300;
  for (int shift = -width * 5 / 6; shift <= width * 5 / 6; ++shift) {
    double difference = 0;
    int overlap = 0;
    for (int x = std::max(0, shift); x < std::min(width, width + shift); ++x) {
      difference += std::abs(moved[static_cast<std::size_t>(x)] - still[static_cast<std::size_t>(x - shift)]);
      ++overlap;
    }
    difference /= overlap;
    if (difference < bestDifference) {
      bestDifference = difference;
      best = shift;
    }
  }
  return best;
}

TEST(OnboardingView, AForwardChangeEntersFromTheRightAndABackwardOneFromTheLeft) {
  RootViewScene view;
  ASSERT_TRUE(view.scene.root);
  ASSERT_EQ(view.model->displayedStep(), "welcome");
  const QImage welcome = view.grab();
  testing::keepGrab(welcome, "onboarding_view_welcome");

  view.coordinator->advanceFromIntro();
  view.advance(0.06);
  const QImage forward = view.grab();
  testing::keepGrab(forward, "onboarding_view_forward");
  EXPECT_EQ(view.model->stepSlide(), "forward");
  EXPECT_TRUE(view.model->isTransitioning());
  view.advance(0.6);
  const QImage howItWorks = view.grab();
  testing::keepGrab(howItWorks, "onboarding_view_how_it_works");
  EXPECT_FALSE(view.model->isTransitioning());
  EXPECT_EQ(view.page("welcome"), nullptr);  // the old screen is gone

  view.coordinator->goBack();
  view.advance(0.06);
  const QImage backward = view.grab();
  testing::keepGrab(backward, "onboarding_view_backward");
  EXPECT_EQ(view.model->stepSlide(), "backward");

  // Over the how-it-works screen's text rows the entering screen lies to the right of its place on a
  // forward change; the welcome screen comes back from the left.
  const int forwardShift = shiftOf(howItWorks, forward, 80, 400);
  EXPECT_GT(forwardShift, 60) << forwardShift;
  EXPECT_LT(forwardShift, kViewWidth * 5 / 6) << forwardShift;
  view.advance(0.6);
  const QImage welcomeAgain = view.grab();
  const int backwardShift = shiftOf(welcomeAgain, backward, 100, 380);
  EXPECT_LT(backwardShift, -60) << backwardShift;

  // Each change held the step it left, for the settle time.
  using Hold = std::pair<OnboardingStep, double>;
  EXPECT_EQ(view.shell->holds, (std::vector<Hold>{{OnboardingStep::welcome, 0.35}, {OnboardingStep::howItWorks, 0.35}}));
}

TEST(OnboardingView, DrawsEachStepsStripSegmentAndBottomFade) {
  struct Row {
    OnboardingStep step;
    int accent;       // the strip's accent segment, -1: no strip
    bool bottomFade;  // the bottom band darkened to black
  };
  const Row rows[] = {
      {OnboardingStep::howItWorks, 0, true},
      {OnboardingStep::whyAccess, 0, true},
      {OnboardingStep::restartForFullDiskAccess, 0, true},
      {OnboardingStep::messageStats, 1, true},
      {OnboardingStep::connectIPhone, 2, true},
      {OnboardingStep::syncing, 3, false},
      {OnboardingStep::ready, -1, false},
      {OnboardingStep::warpPreview, -1, false},
      {OnboardingStep::syncAgain, -1, false},
      {OnboardingStep::resyncing, -1, false},
      {OnboardingStep::resynced, -1, false},
      {OnboardingStep::welcome, -1, false},
  };
  RootViewScene view;
  ASSERT_TRUE(view.scene.root);
  for (const Row& row : rows) {
    const std::string name(pandrel::rawValue(row.step));
    SCOPED_TRACE(name);
    view.coordinator->setCurrentStep(row.step);
    view.advance(0.1);
    QQuickItem* nebula = view.scene.item("nebula");
    ASSERT_NE(nebula, nullptr);
    EXPECT_TRUE(nebula->property("isAnimating").toBool());  // during every slide
    view.advance(0.5);
    ASSERT_EQ(view.model->displayedStep().toStdString(), name);
    // Once settled, the nebula rests behind the sync screens, which animate their own stage.
    const bool ownStage = row.step == OnboardingStep::syncing || row.step == OnboardingStep::resyncing;
    EXPECT_EQ(nebula->property("isAnimating").toBool(), !ownStage);
    const QImage frame = view.grab();
    testing::keepGrab(frame, "onboarding_view_step_" + name);
    EXPECT_EQ(testing::accentSegmentOf(frame), row.accent);
    // The band above the strip: near black under the fade; elsewhere the nebula shows through, except
    // on the sync screens, whose own stage is dark. The nebula starts at a random point, so how bright
    // it is there differs from run to run: under the fade the band keeps less than an eighth of what
    // the same frame shows with the fade hidden.
    const QRect band(0, kViewHeight - 26, kViewWidth, 16);
    const double bottom = pandrel::testing::ui::regionStats(frame, band).meanLuminance;
    if (row.bottomFade) {
      QQuickItem* fade = view.scene.item("bottomFade");
      ASSERT_NE(fade, nullptr);
      fade->setOpacity(0);
      const double unfaded = pandrel::testing::ui::regionStats(view.grab(), band).meanLuminance;
      fade->setOpacity(1);
      EXPECT_GT(unfaded, 15) << unfaded;
      EXPECT_LT(bottom, unfaded / 8) << bottom << " against " << unfaded;
    } else if (!ownStage) {
      EXPECT_GT(bottom, 15) << bottom;
    }
  }
}

TEST(OnboardingView, WithReduceMotionTheBackgroundIsBlackAndChangesCrossFade) {
  RootViewScene view(true);
  ASSERT_TRUE(view.scene.root);
  EXPECT_TRUE(testing::itemsNamed(view.scene.root.get(), QStringLiteral("nebula")).empty());
  const QImage welcome = view.grab();
  EXPECT_EQ(colorAt(welcome, 4, 4), QColor(Qt::black));
  EXPECT_EQ(colorAt(welcome, kViewWidth - 4, kViewHeight / 2), QColor(Qt::black));

  view.coordinator->advanceFromIntro();
  view.advance(0.05);
  const QImage halfway = view.grab();
  testing::keepGrab(halfway, "onboarding_view_cross_fade");
  view.advance(0.4);
  const QImage howItWorks = view.grab();
  // Both screens in place, the new one not yet at full strength: where the settled screen draws
  // white text on black, the halfway frame is grey.
  QQuickItem* title = view.scene.item("title");
  ASSERT_NE(title, nullptr);
  const QRect titleArea = testing::sceneRect(title).toRect();
  int greys = 0, whites = 0;
  for (int x = titleArea.left(); x <= titleArea.right(); ++x) {
    for (int y = titleArea.top(); y <= titleArea.bottom(); ++y) {
      if (colorAt(howItWorks, x, y).lightness() < 230 || colorAt(welcome, x, y).lightness() > 20) continue;
      ++whites;
      const int halfwayLightness = colorAt(halfway, x, y).lightness();
      if (halfwayLightness > 30 && halfwayLightness < 220) ++greys;
    }
  }
  ASSERT_GT(whites, 50);
  EXPECT_GT(greys, whites * 9 / 10) << greys << " of " << whites;
  EXPECT_EQ(view.shell->holds, (std::vector<std::pair<OnboardingStep, double>>{{OnboardingStep::welcome, 0.2}}));
}

TEST(OnboardingView, TheSyncAgainPromptSyncsOnlyWithAccessAndFinishesOnce) {
  struct Case {
    bool granted;
    const char* next;
  };
  for (const Case c : {Case{false, "whyAccess"}, Case{true, "resyncing"}}) {
    SCOPED_TRACE(c.next);
    RootViewScene view;
    ASSERT_TRUE(view.scene.root);
    view.moveTo(OnboardingStep::syncAgain);
    EXPECT_EQ(view.scene.item("title")->property("text").toString(), "Sync your newest messages");
    EXPECT_EQ(view.scene.item("message")->property("text").toString(),
              "Pandrel uploads a fresh copy of this Mac's messages, end-to-end encrypted. Your iPhone picks it up "
              "the next time you open Pandrel there.");
    EXPECT_EQ(view.scene.item("action_Not Now")->property("systemName").toString(), "xmark");
    EXPECT_EQ(view.scene.item("action_Sync")->property("minWidth").toDouble(), 180);
    if (c.granted) view.world.grantAccess();
    view.click("action_Sync");
    view.advance(0.6);
    EXPECT_EQ(view.model->displayedStep().toStdString(), c.next);
    EXPECT_EQ(view.shell->windowsClosed, 0);
  }

  // "Synced", then "Not Now" pressed twice on the prompt: the windows close and the program quits once.
  RootViewScene view;
  ASSERT_TRUE(view.scene.root);
  view.moveTo(OnboardingStep::resynced);
  EXPECT_EQ(view.scene.item("title")->property("text").toString(), "Synced");
  EXPECT_EQ(view.scene.item("message")->property("text").toString(),
            "Open Pandrel on your iPhone to see your newest messages.");
  EXPECT_EQ(testing::itemsNamed(view.scene.root.get(), QStringLiteral("syncAgainAction")).size(), 1u);
  EXPECT_EQ(view.scene.item("action_Done")->property("minWidth").toDouble(), 180);
  view.moveTo(OnboardingStep::syncAgain);
  view.click("action_Not Now");
  view.click("action_Not Now");
  EXPECT_EQ(view.shell->followerPanelClosed, 1);
  view.advance(0.1);
  EXPECT_EQ(view.shell->windowsClosed, 1);
  EXPECT_EQ(view.shell->terminations, 1);
}

TEST(OnboardingView, RechecksTheAccessOnlyWhileAskingForIt) {
  RootViewScene view;
  ASSERT_TRUE(view.scene.root);
  view.advance(1);
  EXPECT_EQ(view.probes, 0);

  view.coordinator->setCurrentStep(OnboardingStep::whyAccess);
  view.settle();
  EXPECT_EQ(view.probes, 1);  // at once
  view.advance(1.0);
  EXPECT_EQ(view.probes, 3);
  runtime::NotificationCenter::defaultCenter().post(kApplicationDidBecomeActiveNotification);
  view.settle();
  EXPECT_EQ(view.probes, 4);

  view.coordinator->setCurrentStep(OnboardingStep::howItWorks);
  view.advance(3);
  const int afterLeaving = view.probes;
  EXPECT_LE(afterLeaving, 5);  // at most the check of a sleep under way
  runtime::NotificationCenter::defaultCenter().post(kApplicationDidBecomeActiveNotification);
  view.advance(1);
  EXPECT_EQ(view.probes, afterLeaving);
}

}  // namespace
}  // namespace pandrel::screens

// A stamp card's life in virtual time: the entrance of the row's three cards (hidden, revealed,
// peeled slowly, sprung flat), what cancels or skips it, the lift under the pointer and what reduce
// motion keeps still; then the card in QML under Xvfb, its face drawn once per content change.
#include "stamps/liftable_stamp_card_state.h"

#include <memory>
#include <vector>

#include <QPainter>
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "cubic_bezier_easing.h"
#include "screens_test_support.h"
#include "stamps/stamp_card_fixture.h"
#include "stamps/stamp_card_peel_item.h"
#include "stamps/sticker_peel_entrance.h"
#include "testing/ui/qml_window.h"
#include "testing/ui/screenshot.h"

Q_IMPORT_QML_PLUGIN(Pandrel_StampsPlugin)
Q_IMPORT_QML_PLUGIN(Pandrel_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)

namespace pandrel::screens::stamps {
namespace {

using pandrel::testing::ui::UiHarness;

constexpr CubicBezierEasing kRevealCurve{0.16, 0.78, 0.22, 1.0};
constexpr CubicBezierEasing kPeelCurve{0.2, 0.78, 0.2, 1.0};

// A card as the row makes it (scale 0.92), complete at the current virtual time.
std::unique_ptr<LiftableStampCardState> makeCard(qint64 trigger, double delaySeconds, bool animate = true,
                                                 double restingYOffset = 8) {
  auto card = std::make_unique<LiftableStampCardState>();
  card->setEntranceTrigger(trigger);
  card->setEntranceDelayNanoseconds(static_cast<std::uint64_t>(delaySeconds * 1e9));
  card->setShouldAnimateEntrance(animate);
  card->setReduceMotion(UiHarness::instance().platform().reduceMotion());
  card->setPlacement(0.92, -4, -6, restingYOffset, 0);
  card->classBegin();
  card->componentComplete();
  return card;
}

bool atRest(const LiftableStampCardState& card) {
  return card.entranceProgress() == 1 && card.entranceRevealProgress() == 1 && card.cardOpacity() == 1 &&
         card.growth() == 1;
}

struct ReduceMotionOff {
  ~ReduceMotionOff() { UiHarness::instance().platform().setReduceMotion(false); }
};

TEST(LiftableStampCardTest, TheRowsThreeCardsPeelInOnTheirSchedule) {
  UiHarness& ui = UiHarness::instance();
  const double delays[] = {0, 0.52, 1.04};
  std::vector<std::unique_ptr<LiftableStampCardState>> cards;
  for (const double delay : delays) cards.push_back(makeCard(1, delay));
  double now = 0;
  const auto advanceTo = [&](double t) {
    ui.advanceSeconds(t - now);
    now = t;
  };
  // Hidden from the first frame.
  for (const auto& card : cards) {
    EXPECT_EQ(card->entranceRevealProgress(), 0);
    EXPECT_EQ(card->entranceProgress(), 0.16);
    EXPECT_EQ(card->cardOpacity(), 0);
    EXPECT_NEAR(card->growth(), 0.72, 1e-12);
    EXPECT_NEAR(card->yOffset(), (8 + 32) * 0.92, 1e-9);
  }
  // Samples, in order of time, of each card relative to its start.
  struct Sample {
    double after;
    double reveal;
    double peel;  // < 0: not checked
  };
  const Sample samples[] = {
      {-0.02, 0, 0.16},
      {0.1, kRevealCurve.value(0.1 / 0.82), 0.16},
      {0.41, kRevealCurve.value(0.5), 0.16 + 0.77 * kPeelCurve.value(0.29 / 3.05)},
      {0.84, 1, -1},
      {0.12 + 3.05 / 2, 1, 0.16 + 0.77 * kPeelCurve.value(0.5)},
      {0.12 + 3.05, 1, 0.93},
  };
  std::vector<std::pair<double, std::pair<std::size_t, Sample>>> timeline;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    for (const Sample& s : samples) {
      if (delays[i] + s.after > 0) timeline.push_back({delays[i] + s.after, {i, s}});
    }
  }
  std::sort(timeline.begin(), timeline.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : timeline) {
    advanceTo(entry.first);
    const LiftableStampCardState& card = *cards[entry.second.first];
    const Sample& s = entry.second.second;
    SCOPED_TRACE(::testing::Message() << "card " << entry.second.first << " at " << entry.first);
    EXPECT_NEAR(card.entranceRevealProgress(), s.reveal, 0.04);
    if (s.peel >= 0) {
      EXPECT_NEAR(card.entranceProgress(), s.peel, 0.01);
    }
  }
  // Revealed 0.82 s after each start: opaque, full size, risen.
  for (std::size_t i = 0; i < cards.size(); ++i) EXPECT_EQ(cards[i]->cardOpacity(), 1);
  // Then the spring flattens every card.
  advanceTo(8);
  for (const auto& card : cards) {
    EXPECT_TRUE(atRest(*card)) << card->entranceProgress();
    EXPECT_NEAR(card->yOffset(), 8 * 0.92, 1e-9);
  }
}

TEST(LiftableStampCardTest, ACancelledRunStopsWhereItWasHeading) {
  UiHarness& ui = UiHarness::instance();
  auto card = makeCard(2, 0);
  ui.advanceSeconds(1.5);
  card->cancelEntrance();
  ui.advanceSeconds(5);
  EXPECT_NEAR(card->entranceProgress(), 0.93, 1e-9) << "no spring after a cancellation";

  // Cancelled during the card's delay: it never appears.
  auto waiting = makeCard(2, 0.52);
  ui.advanceSeconds(0.3);
  waiting->cancelEntrance();
  ui.advanceSeconds(2);
  EXPECT_EQ(waiting->entranceRevealProgress(), 0);
}

TEST(LiftableStampCardTest, CardsThatPlayNoEntranceStartAndStayAtRest) {
  ReduceMotionOff restore;
  UiHarness& ui = UiHarness::instance();
  struct Case {
    const char* name;
    qint64 trigger;
    bool animate;
    bool reduceMotion;
  };
  for (const Case& c : {Case{"trigger 0", 0, true, false}, Case{"no animation wanted", 3, false, false},
                        Case{"reduce motion", 3, true, true}}) {
    SCOPED_TRACE(c.name);
    ui.platform().setReduceMotion(c.reduceMotion);
    auto card = makeCard(c.trigger, 0, c.animate);
    EXPECT_TRUE(atRest(*card));
    ui.advanceSeconds(1);
    EXPECT_TRUE(atRest(*card));
    EXPECT_EQ(card->peelProgress(), 1);
  }
  ui.platform().setReduceMotion(false);

  // The same trigger again (reduce motion toggled mid-entrance): the card jumps to rest, no replay.
  auto card = makeCard(4, 0);
  ui.advanceSeconds(0.5);
  card->setReduceMotion(true);
  EXPECT_TRUE(atRest(*card));
  card->setReduceMotion(false);
  EXPECT_TRUE(atRest(*card));
  EXPECT_EQ(card->lastAnimatedEntranceTrigger(), 4);
  ui.advanceSeconds(1);
  EXPECT_TRUE(atRest(*card));
}

TEST(LiftableStampCardTest, UnderReduceMotionNothingMovesOrLifts) {
  ReduceMotionOff restore;
  UiHarness& ui = UiHarness::instance();
  ui.platform().setReduceMotion(true);
  auto card = makeCard(1, 0);
  card->hover(true);
  card->hoverMoved(QPointF(30, 40));
  ui.advanceSeconds(0.5);
  EXPECT_FALSE(card->isHovered());
  EXPECT_FALSE(card->cardHoverLocation());
  EXPECT_EQ(card->rotation(), -4);
  EXPECT_EQ(card->liftAmount(), 0);
  EXPECT_EQ(card->zIndex(), 0);
  EXPECT_EQ(card->peelProgress(), 1);
  EXPECT_NEAR(card->yOffset(), 8 * 0.92, 1e-12);
}

TEST(LiftableStampCardTest, HoverLiftsTheCardAndHandsItsLocationToTheFace) {
  ReduceMotionOff restore;
  UiHarness& ui = UiHarness::instance();
  auto card = makeCard(0, 0);
  EXPECT_EQ(card->zIndex(), 0);

  // Entering without a location gives the design centre until the pointer moves.
  card->hover(true);
  EXPECT_EQ(card->cardHoverLocation(), QPointF(120 * 0.92, 152 * 0.92));
  EXPECT_EQ(card->zIndex(), 12);
  card->hoverMoved(QPointF(30, 40));
  EXPECT_EQ(card->cardHoverLocation(), QPointF(30, 40));
  // An existing location stays on another enter.
  card->hover(true);
  EXPECT_EQ(card->cardHoverLocation(), QPointF(30, 40));

  // On its spring (0.22 s, critically damped) the card is lifted well within half a second.
  ui.advanceSeconds(0.1);
  EXPECT_GT(card->liftAmount(), 0.2);
  EXPECT_LT(card->liftAmount(), 0.95);
  ui.advanceSeconds(0.5);
  EXPECT_NEAR(card->liftAmount(), 1, 1e-3);
  EXPECT_NEAR(card->rotation(), -6, 1e-2);
  EXPECT_NEAR(card->yOffset(), (-8 + 8) * 0.92, 1e-2);

  card->hover(false);
  EXPECT_FALSE(card->cardHoverLocation());
  EXPECT_EQ(card->zIndex(), 0);
  ui.advanceSeconds(0.6);
  EXPECT_NEAR(card->liftAmount(), 0, 1e-3);
  EXPECT_NEAR(card->rotation(), -4, 1e-2);
}

TEST(LiftableStampCardTest, ReduceMotionSwitchedOnWhileLiftedEasesOutInATenthAndAHalf) {
  ReduceMotionOff restore;
  UiHarness& ui = UiHarness::instance();
  auto card = makeCard(0, 0);
  card->hover(true);
  ui.advanceSeconds(1);
  ASSERT_NEAR(card->liftAmount(), 1, 1e-3);

  card->setReduceMotion(true);
  EXPECT_FALSE(card->isHovered());
  EXPECT_FALSE(card->cardHoverLocation());
  EXPECT_EQ(card->zIndex(), 0);
  ui.advanceSeconds(0.06);
  EXPECT_NEAR(card->liftAmount(), 1 - kEaseOut.value(0.5), 0.06);
  ui.advanceSeconds(0.07);
  EXPECT_EQ(card->liftAmount(), 0);

  // Switching it off again lifts nothing until the pointer enters again.
  card->setReduceMotion(false);
  ui.advanceSeconds(0.5);
  EXPECT_EQ(card->liftAmount(), 0);
  EXPECT_FALSE(card->isHovered());
}

// The face is painted into its image once per change of what it shows, never per frame of the peel
// or of the lift; the lifted shadows reach further below the card than the resting ones.
TEST(StampCardPeelTest, PaintsTheFaceOncePerContentChangeAndDeepensItsShadowWhenLifted) {
  UiHarness::instance();
  StampCardPeelItem item;
  item.setVariant(StampCardPeelItem::Lifetime);
  item.setSummary(QVariant::fromValue(stampCardFixtureSummary()));
  item.setFaceScale(0.92);
  item.setPostmarkDate(QDateTime(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC));
  const double m = item.margin();
  EXPECT_GE(m, (StickerPeelEntrance{0, true, 0.92}.pad(QSizeF(220.8, 279.68))));
  EXPECT_TRUE(item.contains(QPointF(m + 1, m + 1)));
  EXPECT_FALSE(item.contains(QPointF(m - 1, m + 1))) << "only the face takes the pointer";

  const auto frame = [&] {
    QImage texture(QSizeF(item.width(), item.height()).toSize(), QImage::Format_ARGB32_Premultiplied);
    texture.fill(Qt::transparent);
    QPainter painter(&texture);
    painter.translate(m, m);
    item.paintCard(painter, 1);
    return texture;
  };
  for (int i = 0; i <= 10; ++i) {
    item.setPeelProgress(0.16 + 0.084 * i);
    item.setShadowLift(i / 10.0);
    frame();
  }
  EXPECT_EQ(item.facePaintCount(), 1);
  item.trackPointer(QPointF(40, 70));
  frame();
  EXPECT_EQ(item.facePaintCount(), 2) << "the glyphs follow the pointer";
  item.setHoverLocationOverride(QPointF(100, 100));
  frame();
  item.trackPointer(QPointF(50, 70));
  frame();
  EXPECT_EQ(item.facePaintCount(), 3) << "the face's own pointer does not show under an override";

  item.setPeelProgress(1);
  item.setShadowLift(0);
  const QImage resting = frame();
  item.setShadowLift(1);
  const QImage lifted = frame();
  const int x = static_cast<int>(m + 110), below = static_cast<int>(m + 279.68 + 12);
  EXPECT_GT(qAlpha(lifted.pixel(x, below)), qAlpha(resting.pixel(x, below)) + 4);
  EXPECT_EQ(qAlpha(resting.pixel(x, static_cast<int>(m + 140))), 255);
}

// On screen the card is drawn by the scene graph: a frame of the peel moves vertices only (the face
// is painted once and its five textures made once), and shows what the painter draws at the same
// progress, the turned flap and its shadow included.
TEST(StampCardPeelTest, OnScreenPeelFramesReuseTheirTexturesAndLookAsPainted) {
  UiHarness& ui = UiHarness::instance();
  pandrel::testing::ui::QmlWindow scene(
      "import QtQuick\nimport Pandrel.Stamps\nItem { StampCardPeel { objectName: \"face\"; variant: StampCardPeel.BestYear;"
      " faceScale: 0.92; postmarkDate: new Date(Date.UTC(2026, 11, 15, 12));"
      " NumberAnimation on peelProgress { from: 0; to: 1; duration: 3050 } } }",
      QSize(600, 600));
  // A light backdrop, where the shadows show.
  const QColor backdrop(226, 228, 234);
  scene.window.setColor(backdrop);
  auto* item = qobject_cast<StampCardPeelItem*>(pandrel::screens::testing::itemsNamed(scene.root.get(), QStringLiteral("face")).front());
  ASSERT_TRUE(item);
  item->setSummary(QVariant::fromValue(stampCardFixtureSummary()));
  scene.window.resize(QSizeF(item->width(), item->height()).toSize());
  ASSERT_TRUE(ui.showAndExpose(scene.window));
  const auto painted = [&] {
    QImage image(scene.window.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(backdrop);
    QPainter painter(&image);
    painter.translate(item->margin(), item->margin());
    item->paintCard(painter, 1);
    painter.end();
    return image.convertToFormat(QImage::Format_RGB32);
  };
  for (const bool fromTop : {true, false}) {
    item->setCurlFromTop(fromTop);
    for (int frame = 0; frame < 5; ++frame) {
      ui.advanceSeconds(0.1);
      const QImage grab = ui.grab(scene.window).convertToFormat(QImage::Format_RGB32);
      ASSERT_TRUE(item->peel().isPeeling());
      if (frame == 3) {
        EXPECT_LT(pandrel::testing::ui::differingShare(grab, painted(), 16), 0.001) << "curl from the top: " << fromTop;
      }
    }
  }
  EXPECT_EQ(item->facePaintCount(), 1);
  EXPECT_EQ(item->textureUploadCount(), 5) << "the face and its four shadow layers, once";
}

// The card decodes its contact's picture when the bytes change, never while painting: bytes that
// are no picture are tried once, however often the face is painted again.
TEST(StampCardPeelTest, DecodesThePictureOncePerBytesNotPerPainting) {
  UiHarness::instance();
  ContactAvatarCache& cache = ContactAvatarCache::shared();
  OnboardingMessageStatsSummary summary = stampCardFixtureSummary();
  summary.topContactAvatarData = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'};
  const std::size_t before = cache.decodeAttempts();
  StampCardPeelItem item;
  item.setVariant(StampCardPeelItem::MostTexted);
  item.setSummary(QVariant::fromValue(summary));
  item.setFaceScale(0.92);
  QImage texture(QSizeF(item.width(), item.height()).toSize(), QImage::Format_ARGB32_Premultiplied);
  for (int i = 0; i < 40; ++i) {
    item.trackPointer(QPointF(20 + i, 70));  // a new pointer paints the face again
    texture.fill(Qt::transparent);
    QPainter painter(&texture);
    item.paintCard(painter, 1);
  }
  EXPECT_GE(item.facePaintCount(), 40);
  EXPECT_EQ(cache.decodeAttempts() - before, 1u);
  item.setSummary(QVariant::fromValue(summary));  // the same bytes again
  EXPECT_EQ(cache.decodeAttempts() - before, 1u);
}

}  // namespace
}  // namespace pandrel::screens::stamps

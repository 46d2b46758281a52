// The star field under Xvfb: a lit pixel at every star and nothing between them, the twinkle's
// opacities at the keys and in step with the wall clock, resizes and a new pixel ratio, and the
// field behind a window-sized view against its reference.
#include <chrono>
#include <cmath>
#include <memory>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "stars/star_field_layer.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_harness.h"

Q_IMPORT_QML_PLUGIN(PandrelWarp_StarsPlugin)

namespace pandrel::warp {
namespace {

using namespace std::chrono_literals;
using testing::ui::UiHarness;

// 2026-03-14 09:26:53.5 UTC, a fixed date for the references.
constexpr runtime::Date kFixedDate{std::chrono::milliseconds(1773480413500)};

// A black window whose content is one StarField.
struct StarWindow {
  explicit StarWindow(QSize size = {720, 488}) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import PandrelWarp.Stars\nStarField {}", QUrl());
    view.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!view) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    window.resize(size);
    window.setColor(Qt::black);
    view->setSize(size);
    layer = view->property("starLayer").value<StarFieldLayer*>();
    view->setParentItem(window.contentItem());
  }
  ~StarWindow() { view.reset(); }

  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> view;
  StarFieldLayer* layer = nullptr;
};

QPointF centreOf(const StarFieldStar& star, QSizeF size) {
  return {size.width() * static_cast<double>(star.x), size.height() * static_cast<double>(star.y)};
}

TEST(StarField, EveryStarLightsItsPixelAndNothingElseShines) {
  UiHarness& ui = UiHarness::instance();
  ui.clock().setDate(kFixedDate);
  StarWindow field;
  ASSERT_NE(field.layer, nullptr);
  ASSERT_TRUE(ui.showAndExpose(field.window));
  ui.advanceSeconds(0.5);
  const QImage frame = ui.grab(field.window);
  const QSizeF size(720, 488);
  QImage near(frame.size(), QImage::Format_Grayscale8);
  near.fill(0);
  for (const StarFieldStar& star : StarField::stars()) {
    const QPoint c = centreOf(star, size).toPoint();
    const auto around = testing::ui::regionStats(frame, QRect(c.x() - 1, c.y() - 1, 3, 3));
    EXPECT_GT(around.maxLuminance, 4) << c.x() << "," << c.y();
    const int reach = static_cast<int>(std::ceil(star.size / 2)) + 1;
    for (int y = c.y() - reach; y <= c.y() + reach; ++y) {
      for (int x = c.x() - reach; x <= c.x() + reach; ++x) {
        if (near.rect().contains(x, y)) near.scanLine(y)[x] = 255;
      }
    }
  }
  int inkAway = 0;
  for (int y = 0; y < frame.height(); ++y) {
    for (int x = 0; x < frame.width(); ++x) {
      if (near.constScanLine(y)[x] == 0 && (frame.pixel(x, y) & 0xffffff) != 0) ++inkAway;
    }
  }
  EXPECT_EQ(inkAway, 0);
  EXPECT_TRUE(testing::ui::matchesReference(frame, "references/star_field_720x488.png"));
}

// How far `actual` trails `expected` in a cycle of `period` seconds (negative when ahead); the
// twinkle's latest frame trails the clock by less than one frame.
double secondsBehind(double expected, double actual, double period) {
  double behind = std::fmod(expected - actual, period);
  if (behind > period / 2) behind -= period;
  if (behind < -period / 2) behind += period;
  EXPECT_GT(behind, -0.002);  // the date's seconds of the hour, to the clock's precision
  return behind;
}

TEST(StarField, TwinkleHitsItsKeysAndFollowsTheWallClock) {
  UiHarness& ui = UiHarness::instance();
  const StarFieldStar& first = StarField::stars()[0];
  // A date whose seconds of the hour are a whole number of the first star's periods.
  const double hourStart = 978307200.0 + 3600.0 * 220000;
  const double start = hourStart + std::floor(1800 / first.period) * first.period;
  ui.clock().setDate(runtime::Date(std::chrono::duration_cast<runtime::Date::duration>(std::chrono::duration<double>(start))));
  StarWindow field;
  ASSERT_TRUE(ui.showAndExpose(field.window));
  const auto keys = StarField::twinkleKeyframes(first);
  const double startSeconds = ui.elapsedSeconds();
  // The twinkle moves on 30 frames a second: each check sees the latest frame, at most one frame
  // behind the clock, and the opacity on the keyed curve at that frame's point of the cycle.
  constexpr double kFrame = 1.0 / StarFieldLayer::kTwinkleFramesPerSecond;
  for (int k = 0; k <= 24; k += 3) {
    ui.advanceSeconds(startSeconds + k / 24.0 * first.period - ui.elapsedSeconds());
    const double cycle = field.layer->cycleSeconds(0);
    EXPECT_LT(secondsBehind(k / 24.0 * first.period, cycle, first.period), kFrame + 0.002) << k;
    EXPECT_NEAR(field.layer->starItems()[0]->opacity(), StarField::twinkleOpacity(keys, cycle / first.period), 1e-6) << k;
    // The curve's slope is at most about 1.1 a second: one frame behind stays within 0.04 of the key.
    EXPECT_NEAR(field.layer->starItems()[0]->opacity(), keys[k], 0.04) << k;
  }
  // Every star sits where the wall clock puts it in its own cycle.
  const double t0 = StarField::clock(ui.clock().date());
  for (std::size_t i = 0; i < StarField::stars().size(); ++i) {
    const StarFieldStar& star = StarField::stars()[i];
    const double expected = std::fmod(t0, static_cast<double>(star.period));
    const double actual = field.layer->cycleSeconds(i);
    EXPECT_LT(secondsBehind(expected, actual, star.period), kFrame + 0.002) << i;
  }
}

TEST(StarField, FieldsStartedInOneHourTwinkleInStep) {
  UiHarness& ui = UiHarness::instance();
  ui.clock().setDate(kFixedDate);
  StarWindow early;
  ASSERT_TRUE(ui.showAndExpose(early.window));
  ui.advanceSeconds(7.3);
  StarWindow late;
  ASSERT_TRUE(ui.showAndExpose(late.window));
  ui.advanceSeconds(1.1);
  for (std::size_t i = 0; i < StarField::stars().size(); ++i) {
    EXPECT_NEAR(early.layer->starItems()[i]->opacity(), late.layer->starItems()[i]->opacity(), 0.004) << i;
  }
}

// With reduce motion the stars hold still, so a window showing nothing else draws no frames; they
// twinkle again, on the wall clock, once it is off.
TEST(StarField, ReduceMotionHoldsTheStarsStill) {
  UiHarness& ui = UiHarness::instance();
  ui.clock().setDate(kFixedDate);
  ui.platform().setReduceMotion(true);
  StarWindow field;
  ASSERT_TRUE(ui.showAndExpose(field.window));
  EXPECT_FALSE(field.layer->isTwinkling());
  const double held = field.layer->starItems()[0]->opacity();
  ui.advanceSeconds(1.3);
  EXPECT_EQ(field.layer->starItems()[0]->opacity(), held);
  ui.platform().setReduceMotion(false);
  ui.advanceSeconds(1.3);
  EXPECT_TRUE(field.layer->isTwinkling());
  EXPECT_NE(field.layer->starItems()[0]->opacity(), held);
  const double t0 = StarField::clock(ui.clock().date());
  const double period = StarField::stars()[0].period;
  EXPECT_LT(secondsBehind(std::fmod(t0, period), field.layer->cycleSeconds(0), period),
            1.0 / StarFieldLayer::kTwinkleFramesPerSecond + 0.002);
}

TEST(StarField, ResizeMovesStarsAtOnce) {
  UiHarness& ui = UiHarness::instance();
  ui.clock().setDate(kFixedDate);
  StarWindow field;
  field.view->setSize({400, 300});
  ASSERT_TRUE(ui.showAndExpose(field.window));
  ui.advanceSeconds(0.2);
  field.view->setSize({640, 200});
  for (std::size_t i = 0; i < StarField::stars().size(); ++i) {
    const StarFieldStar& star = StarField::stars()[i];
    const QQuickItem* dot = field.layer->starItems()[i];
    const QPointF centre = dot->position() + QPointF(dot->width() / 2, dot->height() / 2);
    EXPECT_NEAR(centre.x(), 640 * static_cast<double>(star.x), 1e-9);
    EXPECT_NEAR(centre.y(), 200 * static_cast<double>(star.y), 1e-9);
    EXPECT_EQ(dot->width(), static_cast<double>(star.size));
  }
  const QImage frame = ui.grab(field.window);
  const QPoint c = centreOf(StarField::stars()[0], {640, 200}).toPoint();
  EXPECT_GT(testing::ui::regionStats(frame, QRect(c.x() - 1, c.y() - 1, 3, 3)).maxLuminance, 4);
}

TEST(StarField, NewPixelRatioRedrawsDotsAndRestartsOnTheClock) {
  UiHarness& ui = UiHarness::instance();
  ui.clock().setDate(kFixedDate);
  StarWindow field;
  ASSERT_TRUE(ui.showAndExpose(field.window));
  EXPECT_EQ(field.layer->starItems()[0]->image().size(), QSize(3, 3));
  ui.advanceSeconds(2.5);
  field.layer->startTwinkle(2.0);
  const QImage dot = field.layer->starItems()[0]->image();
  EXPECT_EQ(dot.size(), QSize(5, 5));
  EXPECT_EQ(qAlpha(dot.pixel(2, 2)), 255);  // solid in the middle
  EXPECT_EQ(qAlpha(dot.pixel(0, 0)), 0);    // nothing in the corners
  EXPECT_EQ(StarFieldLayer::dotImage(1.0f, 1.0).size(), QSize(1, 1));
  const double t0 = StarField::clock(ui.clock().date());
  for (std::size_t i = 0; i < StarField::stars().size(); ++i) {
    const double period = StarField::stars()[i].period;
    EXPECT_NEAR(field.layer->cycleSeconds(i), std::fmod(t0, period), 1e-3) << i;
  }
}

}  // namespace
}  // namespace pandrel::warp

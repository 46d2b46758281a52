// The harness itself: virtual time drives Qt Quick animations and main-queue timers, grabs come at
// pixel ratio 1, references compare with tolerance, the probes count and measure what is drawn.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "runtime/main_queue.h"
#include "testing/ui/qml_window.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::testing::ui {
namespace {

using namespace std::chrono_literals;

// The box moves 180 pixels in ten virtual seconds, 18 a second, so each position expected below
// follows from how far the clock was advanced.
TEST(UiHarness, VirtualTimeDrivesQuickAnimationsAndMainQueueTimers) {
  UiHarness& ui = UiHarness::instance();
  QmlWindow scene(R"(
    import QtQuick
    Item {
      Rectangle {
        id: box; objectName: "box"; y: 40; width: 20; height: 20; color: "#ff0000"
        NumberAnimation on x { from: 0; to: 180; duration: 10000; running: true }
      }
    })");
  ASSERT_TRUE(ui.showAndExpose(scene.window));
  auto* box = scene.root->findChild<QQuickItem*>("box");
  ASSERT_NE(box, nullptr);

  bool fired = false;
  // The timer sits on the harness's virtual clock and is due at exactly 700 ms. advance() shortens
  // its last step to land on the requested time, so 699 ms leaves it waiting and one more
  // millisecond fires it.
  runtime::mainQueue().after(700ms, [&] { fired = true; });
  ui.advance(699ms);
  EXPECT_FALSE(fired);

  const double xAtStart = box->x();
  ui.advance(1ms);
  EXPECT_TRUE(fired);
  // 699 + 1 + 4300 ms makes 5000 ms, which puts x at 90; the tolerance of 3 pixels is worth about
  // ten frames of movement.
  ui.advance(4300ms);
  // Half of the animation's ten virtual seconds have passed; far fewer real ones had to.
  EXPECT_NEAR(box->x(), 90.0, 3.0);
  EXPECT_LT(xAtStart, box->x());
  const QImage halfway = ui.grab(scene.window);
  EXPECT_EQ(halfway.size(), QSize(200, 100));
  // Ten pixels right of x, at y 50, is the centre of the 20 x 20 box.
  EXPECT_EQ(colorAt(halfway, static_cast<int>(box->x()) + 10, 50), QColor(255, 0, 0));

  // Eleven seconds are now past, beyond the animation's end, so x must rest at exactly 180 and the
  // box covers columns 180 to 199.
  ui.advance(6s);
  EXPECT_DOUBLE_EQ(box->x(), 180.0);
  const QImage done = ui.grab(scene.window);
  EXPECT_EQ(colorAt(done, 190, 50), QColor(255, 0, 0));
  // The box covered this pixel in the halfway grab; black here shows that the second grab drew a
  // new frame.
  EXPECT_EQ(colorAt(done, 100, 50), QColor(0, 0, 0));
}

// An animation that starts after the others have ended (Qt stops its driver meanwhile) still runs
// on virtual time from its own start.
TEST(UiHarness, AnimationsStartedAfterAPauseRunFromTheirOwnStart) {
  UiHarness& ui = UiHarness::instance();
  QmlWindow scene(R"(
    import QtQuick
    Rectangle {
      objectName: "box"; width: 20; height: 20
      Behavior on x { NumberAnimation { duration: 1000 } }
    })");
  ASSERT_TRUE(ui.showAndExpose(scene.window));
  // Nothing animates during these three seconds. Were they counted into the next animation, its
  // first step would exceed its 1000 ms and it would jump straight to the target.
  ui.advance(3s);
  for (const double target : {100.0, 0.0}) {
    scene.root->setProperty("x", target);
    // The first pass runs from 0 to 100 and the second from 100 to 0, so both expect 50 at half
    // time.
    const double from = 100.0 - target;
    ui.advance(500ms);
    EXPECT_NEAR(scene.root->x(), (from + target) / 2, 3.0);
    ui.advance(500ms);
    EXPECT_DOUBLE_EQ(scene.root->x(), target);
    // Idle time again, so that the second pass also starts from a stopped driver.
    ui.advance(2s);
  }
}

TEST(UiHarness, GrabMatchesItsReferenceWithinTolerance) {
  UiHarness& ui = UiHarness::instance();
  QmlWindow scene(R"(
    import QtQuick
    Rectangle {
      color: "#204080"
      Rectangle { x: 20; y: 20; width: 60; height: 40; radius: 8; color: "#f0c020" }
      Rectangle { x: 120; y: 30; width: 50; height: 50; rotation: 30; color: "#30d060" }
    })");
  ASSERT_TRUE(ui.showAndExpose(scene.window));
  const QImage image = ui.grab(scene.window);
  EXPECT_TRUE(matchesReference(image, "references/harness_shapes.png"));

  // With this variable set the test ends here, so the deliberately altered image below never
  // reaches matchesReference.
  if (std::getenv("PANDREL_UPDATE_REFERENCES")) return;
  // A visible change is caught, and the failure leaves the actual and difference images behind.
  const auto artifacts = std::filesystem::temp_directory_path() / "pandrel-ui-harness-test";
  const char* previous = std::getenv("PANDREL_UI_ARTIFACTS");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("PANDREL_UI_ARTIFACTS", artifacts.c_str(), 1);
  QImage changed = image;
  // The temporary painter ends with this statement, so the pixels are complete before the
  // comparison. Painting detaches `changed` from `image`. The white square covers 1600 of 20000
  // pixels, 8 percent.
  QPainter(&changed).fillRect(QRect(0, 0, 40, 40), Qt::white);
  const auto result = matchesReference(changed, "references/harness_shapes.png");
  if (kept) {
    setenv("PANDREL_UI_ARTIFACTS", kept->c_str(), 1);
  } else {
    unsetenv("PANDREL_UI_ARTIFACTS");
  }
  EXPECT_FALSE(result);
  EXPECT_TRUE(std::filesystem::exists(artifacts / "harness_shapes.actual.png"));
  EXPECT_TRUE(std::filesystem::exists(artifacts / "harness_shapes.diff.png"));
}

TEST(UiHarness, ComparisonToleratesSmallChannelDifferencesUpToTheCap) {
  QImage base(100, 100, QImage::Format_RGB32);
  base.fill(qRgb(100, 100, 100));
  QImage nudged = base;
  // The channels differ by 4, 3 and 0: within a tolerance of 6 for every pixel, beyond a tolerance
  // of 2 for every pixel.
  nudged.fill(qRgb(104, 97, 100));
  EXPECT_EQ(differingShare(base, nudged, 6), 0.0);
  EXPECT_EQ(differingShare(base, nudged, 2), 1.0);
  QImage spotted = base;
  // 30 of 10000 pixels turn white, a share of 0.003.
  for (int i = 0; i < 30; ++i) spotted.setPixel(i, 0, qRgb(255, 255, 255));
  EXPECT_DOUBLE_EQ(differingShare(base, spotted, 6), 0.003);
  // Images of different sizes count as wholly different.
  EXPECT_EQ(differingShare(base, QImage(50, 100, QImage::Format_RGB32), 6), 1.0);
}

TEST(UiHarness, ProbesCountBlobsAndMeasureRegions) {
  QImage image(60, 40, QImage::Format_RGB32);
  image.fill(Qt::black);
  {
    // The inner scope ends the painter before the probes read the image.
    QPainter painter(&image);
    painter.fillRect(QRect(2, 2, 5, 5), Qt::white);
    painter.fillRect(QRect(20, 2, 5, 5), Qt::white);
    painter.fillRect(QRect(40, 20, 10, 10), Qt::white);
    painter.fillRect(QRect(55, 35, 1, 1), Qt::white);  // below the size cut
    painter.fillRect(QRect(0, 30, 10, 10), QColor(255, 0, 0));
  }
  // The green test keeps the red square out, since its red channel alone would pass.
  const auto white = [](QRgb c) { return qRed(c) > 200 && qGreen(c) > 200; };
  // A cut of 4 drops the single pixel and leaves three squares; a cut of 1 counts it as the
  // fourth.
  EXPECT_EQ(blobCount(image, white, 4), 3);
  EXPECT_EQ(blobCount(image, white, 1), 4);

  const RegionStats red = regionStats(image, QRect(0, 30, 10, 10));
  EXPECT_DOUBLE_EQ(red.meanRed, 255.0);
  EXPECT_DOUBLE_EQ(red.meanGreen, 0.0);
  EXPECT_EQ(red.distinctColors, 1);
  EXPECT_NEAR(red.luminanceDeviation, 0.0, 1e-3);
  // Without a rectangle the whole image is measured: 151 white pixels among 2400 mostly black ones
  // give a deviation of about 60, well over the bound.
  const RegionStats all = regionStats(image);
  EXPECT_EQ(all.minLuminance, 0.0);
  EXPECT_DOUBLE_EQ(all.maxLuminance, 255.0);
  EXPECT_GT(all.luminanceDeviation, 10.0);
  EXPECT_EQ(colorAt(image, 3, 3), QColor(Qt::white));
}

}  // namespace
}  // namespace pandrel::testing::ui

// The pairing QR code's views under Xvfb in virtual time: when the assembly starts and restarts, what
// reduce motion keeps still, the loading squares' opacities over time, and the code assembled from a
// real pairing link reading back as that link.
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "account/pairing_link.h"
#include "cubic_bezier_easing.h"
#include "qr_code_assembly_payload.h"
#include "qr_code_decoder_test_support.h"
#include "qr_code_image.h"
#include "qr_code_loading_squares.h"
#include "spring_easing.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_harness.h"

Q_IMPORT_QML_PLUGIN(Pandrel_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)

namespace pandrel::screens {
namespace {

using namespace std::chrono_literals;
using testing::ui::blobCount;
using testing::ui::colorAt;
using testing::ui::differingShare;
using testing::ui::matchesReference;
using testing::ui::UiHarness;

// A pairing link as the pairing screen shows it: the built-in link host, a short code, and a
// 32-byte token and secret in URL-safe base64.
std::string realPairingLink(std::string_view shortCode = "K7QF2M") {
  return account::PairingService::buildPairingURL("https://link.pandrel.example", shortCode,
                                                  "Vq3xN0bE8rZk2LmW5tYc7HdJ9pFs1GaQ4uKoXeRiTnA",
                                                  "b4Zt9WcL1mQx7NrE2vKj8HsYd3FgPa6UoTi5BlCeXwM");
}

QRCodeAssemblyPayload payloadFor(const std::string& link, const QString& key) {
  QRCodeAssemblyPayload payload;
  payload.qrImage = shell::makeQRCodeImage(link, false, 12).value();
  payload.assemblyKey = key;
  payload.tiles = QRCodeAssemblyPayload::makeTiles(payload.qrImage);
  return payload;
}

QQuickItem* findItem(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

// A white 190 × 190 window holding one of the views (`type`), made with `payload` when given.
struct ViewWindow {
  ViewWindow(const char* type, std::optional<QRCodeAssemblyPayload> payload = std::nullopt) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(QByteArray("import QtQuick\nimport Pandrel.Screens\n") + type + " { objectName: \"view\" }",
                      QUrl());
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    QVariantMap initial;
    if (payload) initial.insert(QStringLiteral("payload"), QVariant::fromValue(*payload));
    view.reset(qobject_cast<QQuickItem*>(component.createWithInitialProperties(initial)));
    if (!view) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    window.setColor(Qt::white);
    window.resize(190, 190);
    view->setParentItem(window.contentItem());
    view->setSize(QSizeF(190, 190));
    EXPECT_TRUE(ui.showAndExpose(window));
  }
  ~ViewWindow() { ui.platform().setReduceMotion(false); }

  QImage grab() { return ui.grab(window); }
  bool isAssembled() const { return view->property("isAssembled").toBool(); }
  QQuickItem* item(const QString& name) const { return findItem(view.get(), name); }

  UiHarness& ui = UiHarness::instance();
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> view;
};

// How far tile `id` stands from its resting place: displacement in points and its scale.
struct TilePose {
  double dx;
  double dy;
  double scale;
  double opacity;
};
TilePose poseOf(const ViewWindow& scene, const QRCodeAssemblyPayload& payload, int id) {
  const QQuickItem* tile = scene.item(QStringLiteral("tile%1").arg(id));
  if (!tile) {
    ADD_FAILURE() << "no tile " << id;
    return {};
  }
  const QRAssemblyTile& t = payload.tiles[static_cast<std::size_t>(id)];
  return {tile->x() + tile->width() / 2 - t.finalCenter.x(), tile->y() + tile->height() / 2 - t.finalCenter.y(),
          tile->scale(), tile->opacity()};
}

TEST(QRCodeAssemblyView, StartsFortyMillisecondsAfterAppearingAndSettlesEachTileAfterItsDelay) {
  const auto payload = payloadFor(realPairingLink(), "first");
  ViewWindow scene("QRCodeAssemblyView", payload);
  ASSERT_TRUE(scene.view);
  EXPECT_FALSE(scene.isAssembled());
  const TilePose start = poseOf(scene, payload, 1);
  EXPECT_NEAR(start.dx, payload.tiles[1].startOffset.width(), 1e-6);
  EXPECT_NEAR(start.dy, payload.tiles[1].startOffset.height(), 1e-6);
  EXPECT_DOUBLE_EQ(start.scale, 0.94);
  EXPECT_EQ(start.opacity, 0);

  scene.ui.advance(39ms);
  EXPECT_FALSE(scene.isAssembled());
  scene.ui.advance(1ms);
  EXPECT_TRUE(scene.isAssembled());

  // 0.1 s into the assembly tile 0 (no delay) is well on its way; tile 1 waits 0.156 s.
  scene.ui.advance(100ms);
  const TilePose moving = poseOf(scene, payload, 0);
  EXPECT_LT(std::abs(moving.dx), payload.tiles[0].startOffset.width() * 0.6);
  EXPECT_GT(moving.opacity, 0.3);
  EXPECT_EQ(poseOf(scene, payload, 1).opacity, 0);
  EXPECT_NEAR(poseOf(scene, payload, 1).dx, payload.tiles[1].startOffset.width(), 1e-6);
  EXPECT_EQ(scene.item("wholeCode")->opacity(), 0);

  // The last tile starts at 0.246 s and settles about 0.62 s later; the code is opaque from 0.71 s.
  scene.ui.advance(900ms);
  for (std::size_t id = 0; id < payload.tiles.size(); ++id) {
    const TilePose rest = poseOf(scene, payload, static_cast<int>(id));
    EXPECT_NEAR(rest.dx, 0, 1e-9) << id;
    EXPECT_NEAR(rest.dy, 0, 1e-9) << id;
    EXPECT_DOUBLE_EQ(rest.scale, 1) << id;
    EXPECT_EQ(rest.opacity, 1) << id;
  }
  EXPECT_EQ(scene.item("wholeCode")->opacity(), 1);
}

TEST(QRCodeAssemblyView, ANewKeyRestartsTheAssemblyANewImageUnderTheSameKeyDoesNot) {
  const auto first = payloadFor(realPairingLink("K7QF2M"), "pandrel-link-1");
  ViewWindow scene("QRCodeAssemblyView", first);
  ASSERT_TRUE(scene.view);
  scene.ui.advance(1500ms);
  ASSERT_TRUE(scene.isAssembled());

  // The same key with another image: shown as it is, no new assembly.
  auto sameKey = payloadFor(realPairingLink("ZZ99XX"), "pandrel-link-1");
  scene.view->setProperty("payload", QVariant::fromValue(sameKey));
  scene.ui.processEvents();
  EXPECT_TRUE(scene.isAssembled());
  EXPECT_EQ(scene.item("wholeCode")->property("image").value<QImage>(), sameKey.qrImage);
  scene.ui.advance(20ms);
  EXPECT_EQ(scene.item("wholeCode")->opacity(), 1);
  EXPECT_EQ(poseOf(scene, sameKey, 9).opacity, 1);

  // A new key: the flag drops at once and rises 0.04 s later.
  scene.view->setProperty("payload", QVariant::fromValue(payloadFor(realPairingLink("ZZ99XX"), "pandrel-link-2")));
  scene.ui.processEvents();
  EXPECT_FALSE(scene.isAssembled());
  scene.ui.advance(39ms);
  EXPECT_FALSE(scene.isAssembled());
  scene.ui.advance(1ms);
  EXPECT_TRUE(scene.isAssembled());
}

TEST(QRCodeAssemblyView, UnderReduceMotionStartsAtOnceAndOnlyFades) {
  UiHarness::instance().platform().setReduceMotion(true);
  const auto payload = payloadFor(realPairingLink(), "still");
  ViewWindow scene("QRCodeAssemblyView", payload);
  ASSERT_TRUE(scene.view);
  EXPECT_TRUE(scene.isAssembled());  // the start ran on the main queue's next turn, at time 0
  for (const auto step : {0ms, 50ms, 50ms, 100ms, 500ms}) {
    scene.ui.advance(step);
    for (const int id : {0, 1, 8, 27, 63}) {
      const TilePose pose = poseOf(scene, payload, id);
      EXPECT_EQ(pose.dx, 0) << id;
      EXPECT_EQ(pose.dy, 0) << id;
      EXPECT_EQ(pose.scale, 1) << id;
    }
  }
  // 0.2 s of fading, all together.
  EXPECT_EQ(poseOf(scene, payload, 63).opacity, 1);
  EXPECT_EQ(scene.item("wholeCode")->opacity(), 1);
}

TEST(QRCodeAssemblyView, GoingAwayBeforeItsStartLeavesNothingBehind) {
  const auto payload = payloadFor(realPairingLink(), "gone");
  auto scene = std::make_unique<ViewWindow>("QRCodeAssemblyView", payload);
  ASSERT_TRUE(scene->view);
  UiHarness& ui = scene->ui;
  ui.advance(20ms);
  scene.reset();  // the start due at 0.04 s is cancelled with the view
  ui.advance(100ms);
}

// Whether every dark pixel of `image` has a dark pixel of `settled` within one pixel: nothing stands
// where the finished code has no module.
int darkPixelsAwayFromTheCode(const QImage& image, const QImage& settled) {
  const auto dark = [](const QImage& i, int x, int y) { return qGray(i.pixel(x, y)) < 200; };
  int away = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (!dark(image, x, y)) continue;
      bool near = false;
      for (int ny = std::max(0, y - 1); ny <= std::min(image.height() - 1, y + 1) && !near; ++ny) {
        for (int nx = std::max(0, x - 1); nx <= std::min(image.width() - 1, x + 1) && !near; ++nx) {
          near = dark(settled, nx, ny);
        }
      }
      away += !near;
    }
  }
  return away;
}

TEST(QRCodeAssemblyView, AssemblesARealPairingLinkIntoACodeThatReadsBack) {
  const std::string link = realPairingLink();
  const auto payload = payloadFor(link, QString::fromStdString(link));
  ViewWindow scene("QRCodeAssemblyView", payload);
  ASSERT_TRUE(scene.view);
  scene.ui.advance(300ms);
  const QImage assembling = scene.grab();
  scene.ui.advance(1200ms);
  const QImage assembled = scene.grab();
  ASSERT_EQ(assembled.size(), QSize(190, 190));

  EXPECT_GT(differingShare(assembling, assembled, 40), 0.05);
  EXPECT_GT(darkPixelsAwayFromTheCode(assembling, assembled), 200);
  const auto decoded = shell::testing::decodeQRCode(assembled);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->bytes, link);
  EXPECT_EQ(decoded->ecLevel, "H");
  // The finished view is the whole code, scaled to the square without smoothing: two colours only.
  EXPECT_EQ(testing::ui::regionStats(assembled).distinctColors, 2);
  EXPECT_TRUE(matchesReference(assembled, "references/qr_code_assembled.png"));
}

TEST(QRCodeAssemblyView, UnderReduceMotionNoTileIsDisplacedWhileFading) {
  // (With motion, the grab at 0.3 s above shows hundreds of dark pixels away from the code.)
  UiHarness::instance().platform().setReduceMotion(true);
  const std::string link = realPairingLink();
  ViewWindow scene("QRCodeAssemblyView", payloadFor(link, QString::fromStdString(link)));
  ASSERT_TRUE(scene.view);
  scene.ui.advance(100ms);
  const QImage fading = scene.grab();
  scene.ui.advance(1400ms);
  const QImage settled = scene.grab();
  EXPECT_EQ(darkPixelsAwayFromTheCode(fading, settled), 0);
  // Half way through the 0.2 s fade: visible, not yet black.
  EXPECT_LT(testing::ui::regionStats(fading).minLuminance, 200);
  EXPECT_GT(testing::ui::regionStats(fading).minLuminance, 10);
  EXPECT_EQ(testing::ui::regionStats(settled).minLuminance, 0);
}

// A value moving on a spring, alone: set a target, move time, read it.
struct AnimatedValueScene {
  AnimatedValueScene() {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import Pandrel.Screens\nAnimatedValue { response: 0.5; dampingFraction: 0.8 }", QUrl());
    object.reset(component.create());
    if (!object) ADD_FAILURE() << component.errorString().toStdString();
  }
  double value() const { return object->property("value").toDouble(); }
  void setTarget(double target) { object->setProperty("target", target); }

  UiHarness& ui = UiHarness::instance();
  QQmlEngine engine;
  std::unique_ptr<QObject> object;
};

TEST(AnimatedValue, FollowsTheSpringAndTurnsRoundInFlightWithoutAJump) {
  AnimatedValueScene moving;
  ASSERT_TRUE(moving.object);
  UiHarness& ui = moving.ui;
  EXPECT_EQ(moving.value(), 0);
  moving.setTarget(1);
  ui.advance(100ms);
  const SpringEasing spring{0.5, 0.8};
  EXPECT_NEAR(moving.value(), spring.value(0.1), 0.02);  // within a frame of the closed form
  const double before = moving.value();

  // Sent back while rising fast: it goes on rising a little, then turns, with no jump.
  moving.setTarget(0);
  ui.advance(17ms);
  EXPECT_GT(moving.value(), before);
  EXPECT_LT(moving.value() - before, 0.1);
  ui.advance(2s);
  EXPECT_EQ(moving.value(), 0);
  EXPECT_FALSE(moving.object->property("running").toBool());

  // A delayed change lets the motion under way carry on until the delay is over.
  moving.setTarget(1);
  ui.advance(100ms);
  moving.object->setProperty("delay", 0.3);
  moving.setTarget(-1);
  ui.advance(200ms);
  EXPECT_NEAR(moving.value(), spring.value(0.3), 0.02);
  ui.advance(2s);
  EXPECT_EQ(moving.value(), -1);
}

TEST(AnimatedValue, RunsATimedBezierCurveInPlaceOfTheSpring) {
  AnimatedValueScene timed;
  ASSERT_TRUE(timed.object);
  timed.object->setProperty("duration", 0.2);
  timed.object->setProperty("bezier", QVariant::fromValue(QList<qreal>{0, 0, 0.58, 1}));
  timed.setTarget(10);
  timed.ui.advance(100ms);
  EXPECT_NEAR(timed.value(), 10 * kEaseOut.value(0.5), 0.3);
  timed.ui.advance(100ms);
  EXPECT_NEAR(timed.value(), 10, 1e-6);
  // The next frame lands it exactly and stops.
  timed.ui.advance(17ms);
  EXPECT_EQ(timed.value(), 10);
  EXPECT_FALSE(timed.object->property("running").toBool());
}

// The centre of loading square `index` in the 190-point view: the 142-point grid starts at 24.
QPoint squareCentre(int index) { return {24 + (index % 5) * 30 + 11, 24 + (index / 5) * 30 + 11}; }

// Black at `opacity` over white, as 0 … 255.
int greyFor(double opacity) { return static_cast<int>(std::lround(255 * (1 - opacity))); }

TEST(QRCodeLoadingSquaresView, DrawsTwentyFiveSquaresInACentredGridThatPulseAfterTheirDelays) {
  ViewWindow scene("QRCodeLoadingSquaresView");
  ASSERT_TRUE(scene.view);
  const QImage first = scene.grab();
  EXPECT_EQ(blobCount(first, [](QRgb c) { return qGray(c) < 240; }, 100), 25);
  // The grid's extent: 142 points, centred.
  int left = 190, right = -1, top = 190, bottom = -1;
  for (int y = 0; y < 190; ++y) {
    for (int x = 0; x < 190; ++x) {
      if (qGray(first.pixel(x, y)) >= 250) continue;
      left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  EXPECT_EQ(left, 24);
  EXPECT_EQ(right, 24 + 142 - 1);
  EXPECT_EQ(top, 24);
  EXPECT_EQ(bottom, 24 + 142 - 1);
  for (int i = 0; i < kQRLoadingSquareCount; ++i) {
    EXPECT_NEAR(qGray(first.pixel(squareCentre(i))), greyFor(qrCodeLoadingSquare(i).dim), 2) << i;
  }
  EXPECT_TRUE(matchesReference(first, "references/qr_code_loading_squares.png"));

  // Each square is at its bright opacity its delay plus 0.7 s after the start, and dim again 0.7 s
  // later. The delays are multiples of 20 ms: step through them in order.
  double now = 0;
  for (int step = 0; step <= 12; ++step) {
    const double peak = step * 0.02 + 0.7;
    scene.ui.advanceSeconds(peak - now);
    now = peak;
    const QImage image = scene.grab();
    for (int i = 0; i < kQRLoadingSquareCount; ++i) {
      const QRCodeLoadingSquare square = qrCodeLoadingSquare(i);
      if (std::lround(square.delay * 1000) != std::lround(step * 20)) continue;
      EXPECT_NEAR(qGray(image.pixel(squareCentre(i))), greyFor(square.base), 2) << i;
    }
  }
  scene.ui.advanceSeconds(0.7 - 0.24);  // 0.7 s after the first square's peak
  EXPECT_NEAR(qGray(scene.grab().pixel(squareCentre(0))), greyFor(qrCodeLoadingSquare(0).dim), 2);
}

TEST(QRCodeLoadingSquaresView, StaysDimUnderReduceMotionAndStopsWhenItIsSwitchedOn) {
  UiHarness::instance().platform().setReduceMotion(true);
  {
    ViewWindow still("QRCodeLoadingSquaresView");
    ASSERT_TRUE(still.view);
    for (const auto step : {0ms, 300ms, 700ms, 1000ms}) {
      still.ui.advance(step);
      const QImage image = still.grab();
      for (int i = 0; i < kQRLoadingSquareCount; ++i) {
        EXPECT_NEAR(qGray(image.pixel(squareCentre(i))), greyFor(qrCodeLoadingSquare(i).dim), 2) << i;
      }
    }
  }
  ViewWindow scene("QRCodeLoadingSquaresView");
  ASSERT_TRUE(scene.view);
  scene.ui.advance(900ms);
  EXPECT_NE(qGray(scene.grab().pixel(squareCentre(0))), greyFor(qrCodeLoadingSquare(0).dim));
  scene.ui.platform().setReduceMotion(true);
  scene.ui.processEvents();
  scene.ui.advance(500ms);
  const QImage image = scene.grab();
  for (int i = 0; i < kQRLoadingSquareCount; ++i) {
    EXPECT_NEAR(qGray(image.pixel(squareCentre(i))), greyFor(qrCodeLoadingSquare(i).dim), 2) << i;
  }
}

}  // namespace
}  // namespace pandrel::screens

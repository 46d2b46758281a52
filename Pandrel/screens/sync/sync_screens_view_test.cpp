// The sync screens under Xvfb: the glass bar's geometry on the item tree and its fill's colour; the
// first-sync and resync screens over a stand-in of their view model's object (values the test sets,
// start() and cancel() noted in `calls`), with reference frames of each state, the failure card's
// capsules, the buttons reaching only their own intents, and the window hidden and shown again
// cancelling nothing; the success screen's badge, its copy to the clipboard and its "Copied" period;
// the warp preview and the sync-again screens.
#include <cmath>
#include <memory>
#include <string>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "brand_style.h"
#include "core/platform_state.h"
#include "runtime/main_queue.h"
#include "screens_test_support.h"
#include "sync/sync_step_controllers.h"
#include "testing/ui/ui_desktop.h"

Q_IMPORT_QML_PLUGIN(Pandrel_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Pandrel_Screens_SyncPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_NebulaPlugin)

namespace pandrel::screens {
namespace {

using pandrel::testing::ui::colorAt;
using pandrel::testing::ui::matchesReference;
using testing::near;
using testing::over;
using testing::sceneRect;

const QSize kWindowSize(720, 488);
const pandrel::testing::ui::ImageTolerance kFrameTolerance{.perChannel = 8, .maxDifferingShare = 0.004};

struct SyncWindow : testing::ScreensWindow {
  SyncWindow(const QByteArray& body, QSize size = kWindowSize)
      : ScreensWindow("import Pandrel.Screens.Sync\n" + body, size) {}
  QPoint pixel(QQuickItem* target, QPointF at) {
    const QPointF point = target->mapToScene(at);
    return QPoint(static_cast<int>(std::floor(point.x())), static_cast<int>(std::floor(point.y())));
  }
  QVariant value(const char* name) { return root->property(name); }
  void set(const char* path, const QVariant& value) {
    QObject* model = root->property("model").value<QObject*>();
    model->setProperty(path, value);
    ui.processEvents();
  }
};

// The stage is black under reduced motion, which keeps reference frames free of the nebula's motion.
struct ReducedMotion {
  ReducedMotion() { pandrel::testing::ui::UiHarness::instance().platform().setReduceMotion(true); }
  ~ReducedMotion() { pandrel::testing::ui::UiHarness::instance().platform().setReduceMotion(false); }
};

// ---- The glass progress bar ----

TEST(LiquidGlassLoadingBar, LaysOutItsChannelFillAndSheensFromTheOfferedSize) {
  struct Case {
    double width, height, progress;
    double innerWidth, innerHeight, fillWidth, fillSheenWidth;
  };
  const Case cases[] = {
      {412, 24, 0.5, 404, 16, 202, 394},  {412, 24, 0, 404, 16, 0, 394},   {412, 24, -0.3, 404, 16, 0, 394},
      {412, 24, 1, 404, 16, 404, 394},    {412, 24, 1.7, 404, 16, 404, 394}, {7, 24, 0.5, 0, 16, 0, 0},
      {412, 6, 0.5, 404, 0, 202, 394},    {14, 24, 0.5, 6, 16, 3, 0},        {18, 24, 1, 10, 16, 10, 0},
  };
  SyncWindow scene("LiquidGlassLoadingBar { }", QSize(420, 40));
  ASSERT_TRUE(scene.root);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " at " << c.progress);
    scene.root->setSize(QSizeF(c.width, c.height));
    scene.root->setProperty("progress", c.progress);
    scene.ui.processEvents();
    QQuickItem* channel = scene.item("channel");
    QQuickItem* fill = scene.item("fill");
    ASSERT_TRUE(channel && fill);
    EXPECT_EQ(channel->width(), c.innerWidth);
    EXPECT_EQ(channel->height(), c.innerHeight);
    EXPECT_EQ(fill->width(), c.fillWidth);
    EXPECT_EQ(scene.item("fillSheen")->width(), c.fillSheenWidth);
    EXPECT_GE(scene.item("topSheen")->width(), 0);
    EXPECT_EQ(fill->parentItem()->isVisible(), c.fillWidth > 0);
  }
}

TEST(LiquidGlassLoadingBar, EndsItsFillInTheAccentColourAtHalfway) {
  SyncWindow scene("Item { LiquidGlassLoadingBar { objectName: 'bar'; x: 4; y: 8; width: 412; height: 24; progress: 0.5 } }",
                   QSize(420, 48));
  ASSERT_TRUE(scene.root);
  const QImage frame = scene.show();
  QQuickItem* fill = scene.item("fill");
  ASSERT_TRUE(fill);
  // Just inside the fill's round end, on the channel's middle line below the fill's sheen.
  const QPoint end = scene.pixel(fill, QPointF(fill->width() - 3, 11));
  EXPECT_TRUE(near(colorAt(frame, end.x(), end.y()), brandAccentColor(), 10));
  // Past the end only the faint channel shows, over the bar's accent glow.
  const QPoint past = scene.pixel(fill, QPointF(fill->width() + 12, 11));
  EXPECT_LT(colorAt(frame, past.x(), past.y()).red(), 100);
}

// ---- The first sync ----

// The screen over a stand-in of the view model's object, and counters of what it tells its creator.
const QByteArray kSyncingScene = R"(
  Item {
    property alias model: model
    property int completions: 0
    property int pairings: 0
    property int diagnostics: 0
    QtObject {
      id: model
      property real progress: 0.42
      property bool progressAnimated: false
      property real progressAnimationSeconds: 0.22
      property string statusText: "Uploading securely"
      property string detailText: "Part 3/8 · 2.1 MB of 6 MB uploaded"
      property string errorMessage: ""
      property bool isComplete: false
      property bool requiresPairing: false
      property bool waitsForPhone: false
      property string calls: ""
      function start(id) { calls += "start " + id + ";" }
      function cancel() { calls += "cancel;" }
    }
    Loader {
      id: screen
      objectName: "screenLoader"
      anchors.fill: parent
      sourceComponent: OnboardingSyncingStepView {
        viewModel: model
        targetDeviceId: "iphone-7"
        onCompleted: completions++
        onPairingRequired: pairings++
        onCopyDiagnostics: diagnostics++
      }
    }
  })";

QString calls(SyncWindow& scene) {
  return scene.root->property("model").value<QObject*>()->property("calls").toString();
}

TEST(OnboardingSyncingStepView, ShowsEachStateAsItsReference) {
  ReducedMotion reduced;
  SyncWindow scene(kSyncingScene);
  ASSERT_TRUE(scene.root);
  QImage frame = scene.show();
  EXPECT_EQ(calls(scene), "start iphone-7;");
  EXPECT_TRUE(matchesReference(frame, "references/syncing_running.png", kFrameTolerance));
  EXPECT_TRUE(scene.item("detailLine")->isVisible());
  EXPECT_FALSE(scene.item("failureCard")->isVisible());
  EXPECT_FALSE(scene.item("reconnect")->isVisible());
  // The stage black under reduced motion.
  EXPECT_EQ(colorAt(frame, 20, 20), QColor(0, 0, 0));
  // The bar 412 × 24, centred, its column 54 above the bottom.
  const QRectF bar = sceneRect(scene.item("progressBar"));
  EXPECT_EQ(bar.size(), QSizeF(412, 24));
  EXPECT_EQ(bar.center().x(), kWindowSize.width() / 2.0);

  scene.set("waitsForPhone", true);
  scene.set("statusText", "Syncing to your iPhone");
  scene.set("detailText", "Open Pandrel on iPhone to receive your messages.");
  frame = scene.grab();
  EXPECT_TRUE(matchesReference(frame, "references/syncing_waiting_for_iphone.png", kFrameTolerance));
  EXPECT_TRUE(scene.item("reconnect")->isVisible());
  EXPECT_FALSE(scene.item("failureCard")->isVisible());

  scene.set("waitsForPhone", false);
  scene.set("statusText", "Sync couldn't finish");
  scene.set("errorMessage", "The server timed out while syncing. Your upload may still be running; check your "
                            "connection and try again in a moment.");
  scene.ui.advanceSeconds(0.3);  // the detail line's fade
  frame = scene.grab();
  EXPECT_TRUE(matchesReference(frame, "references/syncing_failed.png", kFrameTolerance));
  EXPECT_FALSE(scene.item("detailLine")->isVisible());
  EXPECT_TRUE(scene.item("failureCard")->isVisible());
  EXPECT_TRUE(scene.item("reconnect")->isVisible());
  // Each capsule white at 12 % over the black stage, beside its title.
  for (const char* name : {"tryAgain", "copyDiagnostics", "reconnect"}) {
    QQuickItem* button = scene.item(name);
    const QPoint inside = scene.pixel(button, QPointF(8, button->height() / 2));
    EXPECT_TRUE(near(colorAt(frame, inside.x(), inside.y()), over(Qt::white, 0.12, Qt::black), 2)) << name;
  }
  // The tunnel held while the failure shows.
  EXPECT_TRUE(onboarding::OnboardingSyncTunnelMotion::shared().isHeld().get());

  // An error after completion shows neither card nor reconnect nor detail.
  scene.set("isComplete", true);
  scene.ui.advanceSeconds(0.3);
  EXPECT_FALSE(scene.item("failureCard")->isVisible());
  EXPECT_FALSE(scene.item("reconnect")->isVisible());
  EXPECT_FALSE(scene.item("detailLine")->isVisible());
  EXPECT_FALSE(onboarding::OnboardingSyncTunnelMotion::shared().isHeld().get());
}

TEST(OnboardingSyncingStepView, ButtonsReachTheirIntentsAndHidingTheWindowCancelsNothing) {
  ReducedMotion reduced;
  SyncWindow scene(kSyncingScene);
  ASSERT_TRUE(scene.root);
  scene.show();
  scene.set("errorMessage", "Check your connection.");
  // Each click where the screen shows the button: the column places its items when a frame is
  // prepared, so one is drawn (a grab) after each change before the next button is looked up.
  const auto clickOnScreen = [&scene](const char* name) {
    scene.grab();
    scene.clickCentre(scene.item(name));
  };
  clickOnScreen("tryAgain");
  EXPECT_EQ(calls(scene), "start iphone-7;cancel;start iphone-7;");
  clickOnScreen("copyDiagnostics");
  EXPECT_EQ(scene.value("diagnostics").toInt(), 1);
  clickOnScreen("reconnect");
  EXPECT_EQ(calls(scene), "start iphone-7;cancel;start iphone-7;cancel;");
  EXPECT_EQ(scene.value("pairings").toInt(), 1);
  scene.set("requiresPairing", true);
  scene.set("errorMessage", "");
  EXPECT_EQ(scene.value("pairings").toInt(), 2);

  // The window hidden during the sync and shown again: neither a disappearance nor an appearance.
  scene.window.hide();
  scene.ui.advanceSeconds(1);
  bool shownAgain = false;
  for (int attempt = 0; attempt < 5 && !shownAgain; ++attempt) shownAgain = scene.ui.showAndExpose(scene.window);
  EXPECT_TRUE(shownAgain);
  scene.ui.advanceSeconds(1);
  EXPECT_EQ(calls(scene), "start iphone-7;cancel;start iphone-7;cancel;");
  EXPECT_EQ(scene.value("pairings").toInt(), 2);

  // Completion: 0.7 s later, without a backdrop, straight to the creator.
  scene.set("isComplete", true);
  scene.ui.advanceSeconds(0.69);
  EXPECT_EQ(scene.value("completions").toInt(), 0);
  scene.ui.advanceSeconds(0.02);
  EXPECT_EQ(scene.value("completions").toInt(), 1);

  // Leaving the step cancels the run and releases the hold.
  scene.set("isComplete", false);
  scene.set("errorMessage", "Check your connection.");
  EXPECT_TRUE(onboarding::OnboardingSyncTunnelMotion::shared().isHeld().get());
  scene.item("screenLoader")->setProperty("active", false);
  scene.ui.processEvents();
  EXPECT_EQ(calls(scene), "start iphone-7;cancel;start iphone-7;cancel;cancel;");
  EXPECT_FALSE(onboarding::OnboardingSyncTunnelMotion::shared().isHeld().get());
}

TEST(OnboardingSyncingStepView, DrawsTheMirroredNebulaUnlessMotionIsReduced) {
  SyncWindow scene(kSyncingScene);
  ASSERT_TRUE(scene.root);
  scene.show();
  scene.ui.advanceSeconds(0.5);
  const QImage frame = scene.grab();
  // The upper half of the stage lit by the nebula.
  const auto stats = pandrel::testing::ui::regionStats(frame, QRect(0, 0, kWindowSize.width(), 200));
  EXPECT_GT(stats.meanLuminance, 4);
  EXPECT_GT(stats.distinctColors, 50);
}

// ---- The resync ----

const QByteArray kResyncScene = R"(
  Item {
    property alias model: model
    property int synceds: 0
    QtObject {
      id: model
      property string state: "uploading"
      property string failureMessage: ""
      property string statusText: "Uploading securely"
      property string detailText: "Part 5/10"
      property real progress: 0.55
      property string calls: ""
      function start() { calls += "start;" }
    }
    Loader {
      objectName: "screenLoader"
      anchors.fill: parent
      sourceComponent: OnboardingResyncStepView {
        viewModel: model
        onSynced: synceds++
      }
    }
  })";

TEST(OnboardingResyncStepView, GlidesShowsTheCardAloneAndReportsSuccessOnce) {
  ReducedMotion reduced;
  SyncWindow scene(kResyncScene);
  ASSERT_TRUE(scene.root);
  scene.show();
  EXPECT_EQ(calls(scene), "start;");

  // The bar glides linearly over 0.22 s.
  QQuickItem* fill = scene.item("fill");
  ASSERT_TRUE(fill);
  scene.set("progress", 0.0);
  scene.ui.advanceSeconds(0.3);
  EXPECT_EQ(fill->width(), 0);
  scene.set("progress", 1.0);
  scene.ui.advanceSeconds(0.11);
  EXPECT_NEAR(fill->width(), 202, 8);
  scene.ui.advanceSeconds(0.12);
  EXPECT_EQ(fill->width(), 404);

  // A failure with a detail text: only the card.
  scene.set("statusText", "Sync couldn't finish");
  scene.set("failureMessage", "Check your connection.");
  scene.set("state", "failed");
  const QImage failed = scene.grab();
  EXPECT_TRUE(matchesReference(failed, "references/resync_failed.png", kFrameTolerance));
  EXPECT_FALSE(scene.item("detailLine")->isVisible());
  EXPECT_TRUE(scene.item("failureCard")->isVisible());
  scene.clickCentre(scene.item("tryAgain"));
  EXPECT_EQ(calls(scene), "start;start;");

  // Success twice in a row: one call, 0.7 s after the latest.
  scene.set("state", "synced");
  scene.ui.advanceSeconds(0.4);
  scene.set("state", "uploading");
  scene.set("state", "synced");
  scene.ui.advanceSeconds(0.69);
  EXPECT_EQ(scene.value("synceds").toInt(), 0);
  scene.ui.advanceSeconds(0.02);
  EXPECT_EQ(scene.value("synceds").toInt(), 1);
  scene.ui.advanceSeconds(2);
  EXPECT_EQ(scene.value("synceds").toInt(), 1);

  // Leaving within 0.7 s of a success: nothing, and the run is not cancelled (the model has no cancel).
  scene.set("state", "uploading");
  scene.set("state", "synced");
  scene.ui.advanceSeconds(0.3);
  scene.item("screenLoader")->setProperty("active", false);
  scene.ui.advanceSeconds(2);
  EXPECT_EQ(scene.value("synceds").toInt(), 1);
  EXPECT_EQ(calls(scene), "start;start;");
}

// ---- Success, warp preview, sync again ----

TEST(OnboardingSuccessStepView, DrawsTheBadgeAndCopiesTheReportAlone) {
  ReducedMotion reduced;
  int builds = 0;
  OnboardingDiagnosticsReportSource source([&builds](std::function<void(std::string)> done) {
    const std::string report = "Pandrel sync diagnostics\nbuild: " + std::to_string(++builds) + "\n";
    runtime::mainQueue().async([done, report] { done(report); });
  });
  SyncWindow scene(R"(
    OnboardingSuccessStepView {
      property int warps: 0
      property int dones: 0
      onShowWarpPreview: () => warps++
      onDone: () => dones++
    })");
  ASSERT_TRUE(scene.root);
  scene.root->setProperty("reportSource", QVariant::fromValue(&source));
  QImage frame = scene.show();
  EXPECT_TRUE(matchesReference(frame, "references/success.png", kFrameTolerance));

  // The badge: a white disc centred on the connector's band, the accent check mark at its centre.
  QQuickItem* badge = scene.item("badge");
  QQuickItem* connector = scene.item("connector");
  EXPECT_EQ(sceneRect(badge).center(), sceneRect(connector).center() - QPointF(0, (62 - 38) / 2.0));
  const QPoint rim = scene.pixel(badge, QPointF(6, 19));
  EXPECT_TRUE(near(colorAt(frame, rim.x(), rim.y()), Qt::white, 3));
  const QPoint tick = scene.pixel(badge, QPointF(19 - 11 + 9.3, 19 - 11 + 15.2));
  EXPECT_TRUE(near(colorAt(frame, tick.x(), tick.y()), brandAccentColor(), 24));

  scene.clickCentre(scene.item("backToWarp"));
  scene.clickCentre(scene.item("done"));
  EXPECT_EQ(scene.value("warps").toInt(), 1);
  EXPECT_EQ(scene.value("dones").toInt(), 1);

  // Copy Debug: the clipboard holds the report alone; "Copied" until 1.4 s after the later copy.
  // Earlier content in two forms, text and a picture: the copy leaves neither.
  auto* earlier = new QMimeData;
  earlier->setText(QStringLiteral("earlier clipboard text"));
  QImage picture(4, 4, QImage::Format_RGB32);
  picture.fill(Qt::red);
  earlier->setImageData(picture);
  QGuiApplication::clipboard()->setMimeData(earlier);
  ASSERT_TRUE(pandrel::testing::ui::clipboardContent(QStringLiteral("TARGETS")).value_or("").contains("image/png"));
  QQuickItem* copy = scene.item("copyDebug");
  EXPECT_EQ(copy->property("text").toString(), "Copy Debug");
  scene.clickCentre(copy);
  EXPECT_EQ(copy->property("text").toString(), "Copied");
  EXPECT_EQ(pandrel::testing::ui::clipboardContent(), QByteArray("Pandrel sync diagnostics\nbuild: 1\n"));
  const std::optional<QByteArray> targets = pandrel::testing::ui::clipboardContent(QStringLiteral("TARGETS"));
  ASSERT_TRUE(targets);
  EXPECT_FALSE(targets->contains("image")) << targets->toStdString();
  scene.ui.advanceSeconds(1);
  scene.clickCentre(copy);
  EXPECT_EQ(pandrel::testing::ui::clipboardContent(), QByteArray("Pandrel sync diagnostics\nbuild: 2\n"));
  scene.ui.advanceSeconds(1.3);
  EXPECT_EQ(copy->property("text").toString(), "Copied");
  scene.ui.advanceSeconds(0.15);
  EXPECT_EQ(copy->property("text").toString(), "Copy Debug");
}

TEST(OnboardingWarpPreviewStepView, DrawsOnlyItsButtonsAtTheBottom) {
  SyncWindow scene(R"(
    OnboardingWarpPreviewStepView {
      property int backs: 0
      property int dones: 0
      onBack: () => backs++
      onDone: () => dones++
    })");
  ASSERT_TRUE(scene.root);
  const QImage frame = scene.show();
  EXPECT_TRUE(matchesReference(frame, "references/warp_preview.png", kFrameTolerance));
  EXPECT_EQ(sceneRect(scene.item("buttonRow")).bottom(), kWindowSize.height() - 36);
  scene.clickCentre(scene.item("backToFinish"));
  scene.clickCentre(scene.item("done"));
  EXPECT_EQ(scene.value("backs").toInt(), 1);
  EXPECT_EQ(scene.value("dones").toInt(), 1);
}

TEST(OnboardingSyncAgainStepView, CentresTheMarkTitleMessageAndActions) {
  SyncWindow scene(R"(
    OnboardingSyncAgainStepView {
      property int syncs: 0
      title: "Sync your newest messages"
      message: "Pandrel uploads a fresh copy of this Mac's messages, end-to-end encrypted. Your iPhone picks it up the next time you open Pandrel there."
      OnboardingPrimaryButton { objectName: "sync"; title: "Sync"; minWidth: 180; action: () => syncs++ }
      OnboardingSecondaryButton { title: "Not Now"; systemName: "xmark" }
    })");
  ASSERT_TRUE(scene.root);
  const QImage frame = scene.show();
  EXPECT_TRUE(matchesReference(frame, "references/sync_again.png", kFrameTolerance));
  for (const char* name : {"mark", "title", "message", "actions"}) {
    EXPECT_NEAR(sceneRect(scene.item(name)).center().x(), kWindowSize.width() / 2.0, 0.5) << name;
  }
  EXPECT_LE(scene.item("message")->width(), 440);
  // The mark is the product's one drawing, the welcome's: a white speech bubble with the sparkle cut
  // out of its middle, where the dark stage shows through.
  QFile welcomeMark(QStringLiteral(":/qt/qml/Pandrel/Screens/welcome/artwork/LaunchMarkExact.svg"));
  QFile shownMark(QStringLiteral(":") + scene.item("mark")->property("source").toUrl().path());
  ASSERT_TRUE(welcomeMark.open(QIODevice::ReadOnly));
  ASSERT_TRUE(shownMark.open(QIODevice::ReadOnly)) << shownMark.fileName().toStdString();
  EXPECT_EQ(shownMark.readAll(), welcomeMark.readAll());
  const QRectF mark = sceneRect(scene.item("mark"));
  const auto markColour = [&](double x, double y) {
    return frame.pixelColor(static_cast<int>(mark.x() + x * mark.width() / 72),
                            static_cast<int>(mark.y() + y * mark.height() / 72));
  };
  EXPECT_GT(markColour(10, 33).lightness(), 240);  // the bubble's left side
  EXPECT_LT(markColour(36, 31).lightness(), 60);   // the sparkle's heart
  EXPECT_GT(markColour(54, 20).lightness(), 240);  // the bubble's right side
  scene.clickCentre(scene.item("sync"));
  EXPECT_EQ(scene.value("syncs").toInt(), 1);
}

}  // namespace
}  // namespace pandrel::screens

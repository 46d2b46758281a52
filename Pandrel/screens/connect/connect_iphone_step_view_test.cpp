// The connect-iPhone screen rendered under Xvfb in virtual time over a scripted pairing view model:
// each state against its reviewed reference, with probes of what the screen must show (the white QR
// card and its rounded corners, the accent status dot, the 25 loading squares, the paired devices'
// columns), the code on the card reading back as the pairing link, the buttons' presses, the link
// button's clipboard copy, and hostile phone names.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "account/pairing_link.h"
#include "brand_style.h"
#include "connect_iphone_step_object.h"
#include "connect_iphone_step_view_test_support.h"
#include "pairing_link_clipboard.h"
#include "qr_code_decoder_test_support.h"
#include "scripted_connect_iphone_pairing.h"
#include "screens_test_support.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_desktop.h"

// Statically linked QML plugins are kept by the linker only when something refers to them; without
// these two imports "import Pandrel.Screens" in the test's QML could find no module. The macro has
// to stand outside any namespace.
Q_IMPORT_QML_PLUGIN(Pandrel_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)

namespace pandrel::screens {
namespace {

using namespace std::chrono_literals;
using pandrel::testing::ui::blobCount;
using pandrel::testing::ui::colorAt;
using pandrel::testing::ui::matchesReference;
using testing::ConnectIPhoneScreen;
using testing::near;
using testing::over;
using testing::sceneRect;
using testing::ScriptedConnectIPhonePairing;

// Built from fixed parts, so the QR code drawn from it is the same in every run and can be held
// against a reference image and against the decoded bytes.
std::string pairingLink() {
  return account::PairingService::buildPairingURL("https://link.pandrel.example", "K7QF2M",
                                                  "Vq3xN0bE8rZk2LmW5tYc7HdJ9pFs1GaQ4uKoXeRiTnA",
                                                  "b4Zt9WcL1mQx7NrE2vKj8HsYd3FgPa6UoTi5BlCeXwM");
}

// The step over a scripted pairing; its QR payload is made on the main queue, in the test's time.
struct ScriptedStep {
  // The signal handlers capture `this`, so a step must stay at the address where it was made; a
  // test that needs to hand one around keeps it in a unique_ptr.
  explicit ScriptedStep(bool showsInterruptedSetup = false) {
    ConnectIPhoneStepObject::Dependencies d;
    d.pairing = pairing;
    d.mainQueue = runtime::mainQueuePtr();
    // With the main queue standing in for the background pool, the payload is made when the test
    // serves its events and never on another thread.
    d.background = runtime::mainQueuePtr();
    d.showsInterruptedSetup = showsInterruptedSetup;
    object = std::make_unique<ConnectIPhoneStepObject>(std::move(d));
    // A sync without a target is recorded as "(none)", which keeps it apart from a sync that names
    // an empty device id.
    QObject::connect(object.get(), &ConnectIPhoneStepObject::startSyncRequested,
                     [this](const QString& id, bool hasTarget) { syncs.push_back(hasTarget ? id : QStringLiteral("(none)")); });
    QObject::connect(object.get(), &ConnectIPhoneStepObject::backRequested, [this] { ++backs; });
  }
  // Held here as well as by the step, so that a test can go on scripting the pairing the step
  // watches.
  std::shared_ptr<ScriptedConnectIPhonePairing> pairing =
      std::make_shared<ScriptedConnectIPhonePairing>(runtime::mainQueuePtr());
  std::unique_ptr<ConnectIPhoneStepObject> object;
  QStringList syncs;
  int backs = 0;
};

// The window behind the screen is black, so a translucent accent is blended over black to give the
// opaque colour a grabbed pixel should have.
QColor accentAt(double alpha) { return over(brandAccentColor(), alpha, Qt::black); }

// The screen in a state, settled: the phase's fade and the QR code's assembly are over.
struct Scene : testing::WithHarness {
  explicit Scene(bool interrupted = false) : step(interrupted), screen(*step.object) {}
  // Far longer than the 0.28 s fade, and cheap, because the time is virtual.
  void settle() { screen.ui.advance(1500ms); }
  // The code shown, then claimed by the phone.
  void claimed(std::optional<std::string> name, std::optional<std::string> email) {
    // Events are served between the code and the claim, so that the step goes through the state
    // with a code on screen and does not see both changes as one.
    step.pairing->publishCode("K7QF2M", pairingLink());
    screen.ui.processEvents();
    step.pairing->claim(std::move(name), std::move(email));
    screen.ui.processEvents();
  }
  // Declared before the screen, which binds to its object: the step is made first, and the view is
  // destroyed before the object it reads from.
  ScriptedStep step;
  ConnectIPhoneScreen screen;
};

TEST(ConnectIPhoneStepView, TheInterruptedSetupOffersReconnectAndAFullSync) {
  Scene scene(true);
  ASSERT_TRUE(scene.screen.view);
  scene.settle();
  const QImage image = scene.screen.grab();
  EXPECT_TRUE(matchesReference(image, "references/interrupted.png"));
  EXPECT_EQ(scene.screen.item("title")->property("text").toString(), "Setup didn’t finish");
  EXPECT_TRUE(scene.screen.item("interruptedSymbol")->isVisible());
  EXPECT_FALSE(scene.screen.item("qrCard")->isVisible());
  // No code is asked for while the interrupted setup is on screen; the count moves only with the
  // press of "Reconnect iPhone" below.
  EXPECT_EQ(scene.step.pairing->starts, 0);

  // "Start Full Sync" syncs without a phone; "Reconnect iPhone" asks for the code.
  scene.screen.clickCentre(scene.screen.item("primaryButton"));
  EXPECT_EQ(scene.step.syncs, QStringList{"(none)"});
  scene.screen.clickCentre(scene.screen.item("leadingButton"));
  EXPECT_EQ(scene.step.pairing->starts, 1);
  // The new phase fades in over 0.28 s.
  scene.screen.ui.advance(100ms);
  // 100 ms into a 280 ms fade is roughly a third of the way. The bounds are wide so that the
  // easing curve and the frame timing don't matter, only that the caption is neither hidden nor
  // fully shown.
  const double fading = scene.screen.item("caption")->opacity();
  EXPECT_GT(fading, 0.05);
  EXPECT_LT(fading, 0.95);
  scene.settle();
  EXPECT_EQ(scene.screen.item("caption")->opacity(), 1);
  EXPECT_TRUE(scene.screen.item("qrCard")->isVisible());
}

TEST(ConnectIPhoneStepView, WhileTheCodeIsRequestedTheCardShowsTwentyFiveLoadingSquares) {
  Scene scene;
  ASSERT_TRUE(scene.screen.view);
  scene.settle();
  const QImage image = scene.screen.grab();
  EXPECT_TRUE(matchesReference(image, "references/loading.png"));
  // Outside the interrupted setup the step asks for a code by itself as the screen appears,
  // without a press.
  EXPECT_EQ(scene.step.pairing->starts, 1);
  const QRect squares = sceneRect(scene.screen.item("qrCode")).toRect();
  EXPECT_EQ(squares.size(), QSize(190, 190));
  // The image is cropped to the code's own item, so that only the squares count: separate areas
  // darker than the white they lie on.
  EXPECT_EQ(blobCount(image.copy(squares), [](QRgb c) { return qGray(c) < 240; }, 100), 25);
  EXPECT_EQ(scene.screen.item("instruction")->property("text").toString(),
            "Scan the code with your iPhone camera when it appears.");
  EXPECT_FALSE(scene.screen.item("primaryButton")->isVisible());
  EXPECT_TRUE(scene.screen.item("leadingButton")->isVisible());

  // A failed request shows the error and offers "Try Again", which asks again.
  scene.step.pairing->set([](auto& s) { s.errorMessage = "Failed to start pairing: The service is unreachable."; });
  scene.screen.ui.processEvents();
  EXPECT_TRUE(scene.screen.item("error")->isVisible());
  EXPECT_TRUE(scene.screen.item("primaryButton")->isVisible());
  scene.screen.clickCentre(scene.screen.item("primaryButton"));
  // One start from the screen appearing and one from "Try Again".
  EXPECT_EQ(scene.step.pairing->starts, 2);
}

TEST(ConnectIPhoneStepView, TheCodeSitsOnAWhiteRoundedCardAndReadsBackAsThePairingLink) {
  Scene scene;
  ASSERT_TRUE(scene.screen.view);
  const std::string link = pairingLink();
  scene.step.pairing->publishCode("K7QF2M", link);
  scene.screen.ui.processEvents();
  scene.settle();
  const QImage image = scene.screen.grab();
  EXPECT_TRUE(matchesReference(image, "references/code.png"));

  // White over the whole 206 × 206 card but its rounded corners.
  const QRect card = sceneRect(scene.screen.item("qrCardFace")).toRect();
  // The probes below are offsets from this rectangle, so a wrong size stops the test here and
  // doesn't show up as a string of colour failures.
  ASSERT_EQ(card.size(), QSize(206, 206));
  // The middle of each edge, one pixel in, then points close to the corners. QRect::right() is
  // left() + width() - 1, the last pixel inside, so right() - 1 mirrors left() + 1.
  for (const QPoint p : {QPoint(card.left() + 1, card.center().y()), QPoint(card.right() - 1, card.center().y()),
                         QPoint(card.center().x(), card.top() + 1), QPoint(card.center().x(), card.bottom() - 1),
                         QPoint(card.left() + 7, card.top() + 7), QPoint(card.right() - 7, card.bottom() - 7),
                         QPoint(card.left() + 18, card.top() + 1)}) {
    EXPECT_TRUE(near(colorAt(image, p.x(), p.y()), Qt::white, 2)) << p.x() << "," << p.y();
  }
  // Together with the white points this brackets the corner radius. A circular corner of radius r
  // crosses the diagonal about 0.29 r in from each side, so dark at 2 pixels and white at 7 hold r
  // to roughly 8 to 25.
  for (const QPoint p : {card.topLeft(), card.topRight(), card.bottomLeft(), card.bottomRight(),
                         QPoint(card.left() + 2, card.top() + 2), QPoint(card.right() - 2, card.bottom() - 2)}) {
    // Only "clearly not white" is asked for, so a pixel the curve partly covers may still pass.
    EXPECT_LT(qGray(colorAt(image, p.x(), p.y()).rgb()), 200) << p.x() << "," << p.y();
  }
  // The whole card is handed to the decoder, since a QR reader needs the light margin around the
  // code.
  const auto decoded = shell::testing::decodeQRCode(image.copy(card));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->bytes, link);

  // The status row's dot: the accent at 88 % at its centre.
  const QRectF dot = sceneRect(scene.screen.item("statusDot"));
  // Compared with a small tolerance, because blending and rounding can shift a channel by a step
  // or two.
  EXPECT_TRUE(near(colorAt(image, static_cast<int>(dot.center().x()), static_cast<int>(dot.center().y())),
                   accentAt(0.88), 4));
  EXPECT_EQ(scene.screen.item("status")->property("text").toString(), "Waiting for your iPhone");
  EXPECT_EQ(scene.screen.item("shareButton")->property("label").toString(), "Copy Link");

  // Another change on screen leaves the code's tiles as they are.
  QQuickItem* tile = scene.screen.item("tile0");
  // This changes the state but not the code, so `changed` is due and `qrPayloadChanged` is not.
  scene.step.pairing->set([](auto& s) { s.errorMessage = "The service is slow to answer."; });
  scene.screen.ui.processEvents();
  // Checked before the tile, to prove that the change did reach the screen.
  EXPECT_EQ(scene.screen.item("error")->property("text").toString(), "The service is slow to answer.");
  // The same pointer means the same item: had the payload been sent again, the tiles would have
  // been made anew.
  EXPECT_EQ(scene.screen.item("tile0"), tile);
}

TEST(ConnectIPhoneStepView, TheClaimingPhoneIsNamedAndTheConfirmationStartsTheSync) {
  Scene scene;
  ASSERT_TRUE(scene.screen.view);
  scene.claimed("Test iPhone", "ada@example.com");
  scene.settle();
  const QImage image = scene.screen.grab();
  EXPECT_TRUE(matchesReference(image, "references/confirmation.png"));
  EXPECT_EQ(scene.screen.item("title")->property("text").toString(), "Pair with Test iPhone?");
  EXPECT_EQ(scene.screen.item("subtitle")->property("text").toString(),
            "It's signed in as ada@example.com. Pairing lets this Mac sync its messages to it.");
  EXPECT_EQ(scene.screen.item("claimingPhoneName")->property("text").toString(), "Test iPhone");
  EXPECT_FALSE(scene.screen.item("qrCard")->isVisible());

  QQuickItem* primary = scene.screen.item("primaryButton");
  EXPECT_EQ(primary->property("title").toString(), "Confirm & Start Sync");
  scene.screen.clickCentre(primary);
  // The press only counts a confirmation here; the test plays the running confirmation itself by
  // setting isConfirming.
  EXPECT_EQ(scene.step.pairing->confirmations, 1);
  scene.step.pairing->set([](auto& s) { s.isConfirming = true; });
  scene.screen.ui.processEvents();
  EXPECT_TRUE(primary->property("isLoading").toBool());
  EXPECT_FALSE(scene.screen.item("leadingButton")->isEnabled());
  // While the confirmation runs the leading button is disabled, so a click on it must not leave
  // the screen.
  scene.screen.clickCentre(scene.screen.item("leadingButton"));
  EXPECT_EQ(scene.step.backs, 0);
}

TEST(ConnectIPhoneStepView, ThePairedRowShowsBothDevicesInColumnsOf140) {
  Scene scene;
  ASSERT_TRUE(scene.screen.view);
  scene.claimed("Test iPhone", "ada@example.com");
  scene.screen.clickCentre(scene.screen.item("primaryButton"));
  // The paired state and the device id are in place before the confirmation is finished, so the
  // sync that follows has a phone to name.
  scene.step.pairing->set([](auto& s) {
    s.isPaired = true;
    s.pairedIPhoneDeviceId = "ios-device-1";
  });
  scene.step.pairing->finishConfirmation();
  scene.settle();
  const QImage image = scene.screen.grab();
  EXPECT_TRUE(matchesReference(image, "references/paired.png"));
  // Exactly one sync, aimed at the paired phone: a second request or a "(none)" would fail the
  // comparison.
  EXPECT_EQ(scene.step.syncs, QStringList{"ios-device-1"});
  EXPECT_EQ(scene.screen.item("title")->property("text").toString(), "Paired Successfully");
  EXPECT_EQ(scene.screen.item("status")->property("text").toString(), "Starting sync...");
  EXPECT_FALSE(scene.screen.item("leadingButton")->isVisible());
  EXPECT_FALSE(scene.screen.item("primaryButton")->isVisible());

  const QRectF phone = sceneRect(scene.screen.item("phoneColumn"));
  const QRectF mac = sceneRect(scene.screen.item("macColumn"));
  EXPECT_EQ(phone.width(), 140);
  EXPECT_EQ(mac.width(), 140);
  // From left to right the row is the phone's column, a gap of 24, the checkmark, another gap of
  // 24 and the Mac's column.
  EXPECT_EQ(mac.left() - phone.right(), 24 + scene.screen.item("checkmark")->width() + 24);
  EXPECT_EQ(phone.top(), mac.top());
  // Each column's drawing stands in its own 140 points: lit pixels on both sides of the row's middle,
  // none between the columns and the checkmark.
  const auto lit = [&](QRectF area) {
    return blobCount(image.copy(area.toRect()), [](QRgb c) { return qGray(c) > 120; }, 20);
  };
  EXPECT_GT(lit(phone), 0);
  EXPECT_GT(lit(mac), 0);
  // The strip starts 1 pixel past the phone's column and is 22 wide, so it ends 1 pixel short of
  // the checkmark in the gap of 24 and touches neither neighbour.
  EXPECT_EQ(lit(QRectF(phone.right() + 1, phone.top(), 22, phone.height())), 0);
}

TEST(ConnectIPhoneStepView, HostilePhoneNamesStayWithinTwoLines) {
  // Ten kilobytes without a space, so there is no word boundary to wrap at.
  const std::string huge(10 * 1024, 'W');
  // Mixes the line breaks a text item could honour: bare newlines, a carriage return with newline,
  // and the Unicode line separator U+2028.
  const std::string lines = "Ada's\n\n\niPhone\r\n\u2028with\tbreaks";
  // U+202E forces right-to-left display, so "enohpi" would read as "iphone"; U+2067 and U+2069
  // open and close an isolate, and U+200F is a right-to-left mark.
  const std::string bidi = "\u202Eenohpi \u2067Ada\u2069\u200F";
  Scene scene;
  ASSERT_TRUE(scene.screen.view);
  // An ordinary name comes first, so that the confirmation phase is entered and faded in once and
  // the names below change only its texts.
  scene.claimed("Test iPhone", std::nullopt);
  scene.screen.ui.advance(300ms);  // past the phase's fade
  const auto withinTwoLines = [&](QQuickItem* item) {
    EXPECT_LE(item->property("lineCount").toInt(), 2);
    EXPECT_LT(sceneRect(item).bottom(), 488);
    // Fitting in two lines is not enough: the direction marks and newlines have to be gone from
    // the text itself, or they could still reorder what stands around them.
    for (const QChar c : item->property("text").toString()) {
      EXPECT_FALSE(c == QChar(0x202E) || c == QChar(0x2067) || c == QChar(0x2069) || c == QChar(0x200F) ||
                   c == QLatin1Char('\n'));
    }
  };
  // The last two names, empty and only white space, leave nothing to show after trimming.
  for (const std::string& name : {huge, lines, bidi, std::string(), std::string(" \n ")}) {
    scene.step.pairing->claim(name, huge + "\n@example.com");
    scene.screen.ui.processEvents();
    (void)scene.screen.grab();
    // The frame grabbed just above runs any layout that was put off until the next render, so the
    // line counts and positions are current.
    withinTwoLines(scene.screen.item("title"));
    withinTwoLines(scene.screen.item("claimingPhoneName"));
    // The footer stays where it is.
    EXPECT_LT(sceneRect(scene.screen.item("primaryButton")).bottom(), 488 - 39);
  }
  // Paired, the huge name stays within its column's two lines too.
  scene.step.pairing->claim(huge, std::nullopt);
  scene.step.pairing->set([](auto& s) { s.isPaired = true; });
  scene.screen.ui.processEvents();
  (void)scene.screen.grab();
  // Both columns have an item of this name, so itemsNamed is used; item() fails the test unless
  // there is exactly one.
  for (QQuickItem* title : testing::itemsNamed(scene.screen.view.get(), "deviceTitle")) withinTwoLines(title);
}

// No state of the caption reaches the footer: every caption text ends above the footer's buttons,
// and between the buttons the footer band shows only the stage (no text's pixels).
TEST(ConnectIPhoneStepView, NoStateOfTheCaptionReachesTheFooter) {
  const std::string longError =
      "The pairing service could not be reached: the connection was reset while the request was being sent. "
      "Check this Mac's network connection, then try again. If this keeps happening, restart Pandrel on both devices.";
  const struct {
    const char* name;
    bool interrupted;
    // Brings a newly made scene into the state; the loop then serves the events, so an entry need
    // not do so after its last change.
    std::function<void(Scene&)> enter;
    bool settled = true;  // false: grabbed at once, before the step's timers run
  } states[] = {
      {"interrupted setup", true, [](Scene&) {}},
      {"loading failed", false, [&](Scene& scene) { scene.step.pairing->set([&](auto& s) { s.errorMessage = longError; }); }},
      {"refreshing an expired code", false,
       [](Scene& scene) {
         // A code has to be up before it can expire. It is settled first, and the frame is then
         // taken without advancing the clock, to catch the moment between the expiry and what
         // follows it.
         scene.step.pairing->publishCode("K7QF2M", pairingLink());
         scene.screen.ui.processEvents();
         scene.settle();
         scene.step.pairing->set([](auto& s) { s.errorMessage = "Pairing session expired"; });
       },
       false},
      {"waiting with an error", false,
       [&](Scene& scene) {
         scene.step.pairing->publishCode("K7QF2M", pairingLink());
         scene.screen.ui.processEvents();
         scene.step.pairing->set([&](auto& s) { s.errorMessage = longError; });
       }},
      {"confirmation failed", false,
       [&](Scene& scene) {
         // The worst case for height: the longest name, e-mail address and error are all on screen
         // together.
         scene.claimed(std::string(300, 'W'), std::string(300, 'w') + "@example.com");
         scene.step.pairing->set([&](auto& s) {
           s.confirmationError = longError;
           s.needsKeyExchangeRetry = true;
         });
       }},
      {"paired", false,
       [](Scene& scene) {
         scene.claimed("Ada's iPhone", std::nullopt);
         scene.step.pairing->set([](auto& s) { s.isPaired = true; });
       }},
  };
  int index = 0;
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    // Each state gets its own step and window, so nothing is carried over from the one before.
    Scene scene(state.interrupted);
    ASSERT_TRUE(scene.screen.view);
    state.enter(scene);
    scene.screen.ui.processEvents();
    if (state.settled) scene.settle();
    const QImage frame = scene.screen.grab();
    // With the variable unset or empty no frame is written. The number in the file name is the
    // state's place in the table.
    if (const char* folder = std::getenv("PANDREL_UI_ARTIFACTS"); folder && *folder) {
      frame.save(QString::fromUtf8(folder) + QStringLiteral("/connect_caption_%1.png").arg(index));
    }
    ++index;
    // These start at the window's edges, for states with no buttons. Then the texts need only end
    // within 488, and the band has a height of 0, so the pixel loop below doesn't run.
    double buttonsTop = 488, leadingRight = 0, trailingLeft = 720;
    for (const char* name : {"leadingButton", "primaryButton", "shareRow"}) {
      QQuickItem* button = scene.screen.item(name);
      // A hidden item keeps its geometry, so counting it would move the limits to a button nobody
      // sees.
      if (!button || !button->isVisible() || button->width() <= 0) continue;
      const QRectF rect = sceneRect(button);
      buttonsTop = std::min(buttonsTop, rect.top());
      // The leading button bounds the band on the left; of the primary button and the share row,
      // the one further left bounds it on the right.
      if (std::string(name) == "leadingButton") leadingRight = rect.right();
      else trailingLeft = std::min(trailingLeft, rect.left());
    }
    for (const char* name : {"title", "subtitle", "instruction", "status", "error"}) {
      for (QQuickItem* text : testing::itemsNamed(scene.screen.view.get(), QString::fromLatin1(name))) {
        // An empty text item can still have a height, but it draws nothing that could reach the
        // footer.
        if (!text->isVisible() || text->property("text").toString().isEmpty()) continue;
        EXPECT_LE(sceneRect(text).bottom(), buttonsTop) << name;
      }
    }
    // Keeps 4 pixels clear of the buttons on both sides, so their smoothed edges aren't taken for
    // text. With the leading button ending at 150 and the next starting at 560, the band runs from
    // x = 154 to 555.
    const QRect between(static_cast<int>(leadingRight) + 4, static_cast<int>(buttonsTop),
                        static_cast<int>(trailingLeft - leadingRight) - 8, 488 - static_cast<int>(buttonsTop));
    int inked = 0;
    for (int y = between.top(); y <= between.bottom(); ++y) {
      // The stage is darker than this lightness, so each brighter pixel counts as ink, and a
      // single one fails the state.
      for (int x = between.left(); x <= between.right(); ++x) inked += frame.pixelColor(x, y).lightness() > 90 ? 1 : 0;
    }
    EXPECT_EQ(inked, 0) << "text in the footer band between the buttons";
  }
}

// The link button alone, in a window.
struct ShareButtonScene : testing::WithHarness, pandrel::testing::ui::QmlWindow {
  // The link is pasted into the QML source as it is, so it must hold no quote or backslash.
  ShareButtonScene()
      : QmlWindow("import QtQuick\nimport Pandrel.Screens\nItem { AirDropShareButton { objectName: \"share\"; "
                  "label: \"Copy Link\"; url: \"" +
                      QByteArray::fromStdString(pairingLink()) + "\" } }",
                  {240, 80}) {}
};

TEST(AirDropShareButton, CopiesTheLinkAsAURIListOnceAnchoredAndNotBefore) {
  ShareButtonScene scene;
  ASSERT_TRUE(scene.root);
  // A known text to start from shows whether the early trigger below writes anything.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  QQuickItem* button = testing::itemsNamed(scene.root.get(), "share").front();
  EXPECT_FALSE(button->property("shareAnchor").value<QObject*>());
  // The window has not been shown yet, so the button has no anchor, and triggering it must leave
  // the clipboard alone.
  QMetaObject::invokeMethod(button, "trigger");
  EXPECT_EQ(pandrel::testing::ui::clipboardContent(), QByteArray("before"));

  EXPECT_TRUE(scene.ui.showAndExpose(scene.window));
  scene.ui.processEvents();
  // Once the window is exposed, the button takes it as its anchor, and from then on a click
  // copies.
  EXPECT_EQ(button->property("shareAnchor").value<QObject*>(), &scene.window);
  QTest::mouseClick(&scene.window, Qt::LeftButton, {},
                    button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
  scene.ui.processEvents();
  const std::string link = pairingLink();
  // In the text/uri-list format every line ends in a carriage return and newline, while the plain
  // text is the bare link.
  EXPECT_EQ(pandrel::testing::ui::clipboardContent(QStringLiteral("text/uri-list")),
            QByteArray::fromStdString(link + "\r\n"));
  EXPECT_EQ(pandrel::testing::ui::clipboardContent(), QByteArray::fromStdString(link));
  // Clipboard managers are told not to keep it.
  EXPECT_EQ(pandrel::testing::ui::clipboardContent(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
}

// The copied link leaves the clipboard when its pairing session ends, whichever way it ends; what
// was copied after it stays.
TEST(ConnectIPhoneStepObject, TheCopiedLinkLeavesTheClipboardWhenItsSessionEnds) {
  // No screen is needed here, so the harness is made directly, and the step's appear() is called
  // by hand where the view would do it.
  testing::WithHarness harness;
  const std::string link = pairingLink();
  const struct {
    const char* name;
    // Takes the owning pointer by reference, so that the last ending can destroy the step itself.
    std::function<void(std::unique_ptr<ScriptedStep>&)> end;
  } endings[] = {
      {"paired",
       [](auto& step) {
         step->pairing->claim("Anna’s iPhone", std::nullopt);
         step->pairing->set([](auto& s) { s.isPaired = true; });
       }},
      {"expired",
       [](auto& step) {
         step->pairing->set([](auto& s) { s.errorMessage = ConnectIPhoneStepController::kPairingExpiredMessage; });
       }},
      {"left", [](auto& step) { step->object->disappear(); }},
      {"gone with its screen", [](auto& step) { step.reset(); }},
  };
  for (const auto& ending : endings) {
    // Every ending runs twice, with the link still on the clipboard and with something else copied
    // over it, so clearing too little and clearing too much both fail.
    for (const bool copiedSince : {false, true}) {
      SCOPED_TRACE(std::string(ending.name) + (copiedSince ? ", something copied since" : ""));
      auto step = std::make_unique<ScriptedStep>();
      step->object->appear();
      step->pairing->publishCode("K7QF2M", link);
      harness.ui.processEvents();
      ASSERT_EQ(step->object->shareURL().toStdString(), link);
      ASSERT_TRUE(copyLinkToClipboard(QString::fromStdString(link)));
      if (copiedSince) QGuiApplication::clipboard()->setText(QStringLiteral("mine"));
      harness.ui.processEvents();
      // Checked before the ending; otherwise a copy that never reached the clipboard would pass as
      // a link taken off it.
      ASSERT_EQ(pandrel::testing::ui::clipboardContent(), copiedSince ? QByteArray("mine") : QByteArray::fromStdString(link));

      ending.end(step);
      harness.ui.processEvents();
      // A cleared clipboard may read as no content or as empty content, and both count as cleared.
      const std::optional<QByteArray> held = pandrel::testing::ui::clipboardContent();
      if (copiedSince) {
        EXPECT_EQ(held, QByteArray("mine"));
      } else {
        EXPECT_TRUE(!held || held->isEmpty()) << held->toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace pandrel::screens

// The stamp row end to end under Xvfb with its window and compositing managers: the stand-in ranks
// the fixture's count in the top 3 % of the month's contributors; the cards peel in on virtual time,
// come to rest tilted with the lifetime stamp above its neighbours and showing its rank, lift under
// the pointer and copy their picture to the X clipboard; a second appearance answers from the
// score cache without asking the service. The whole run shares one stand-in and one process-wide
// configuration (the service's address and the standard settings are read once per process), so it
// is one test.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "analytics/anonymous_metric_scopes.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "devserver_test_support.h"
#include "runtime/settings_store.h"
#include "screens_test_support.h"
#include "services/anonymous_metrics.h"
#include "stamps/stamp_card_fixture.h"
#include "stamps/stamp_card_peel_item.h"
#include "testing/ui/qml_window.h"
#include "testing/ui/ui_desktop.h"

Q_IMPORT_QML_PLUGIN(Pandrel_StampsPlugin)
Q_IMPORT_QML_PLUGIN(Pandrel_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)

namespace pandrel::screens::stamps {
namespace {

using pandrel::screens::testing::itemsNamed;
using pandrel::testing::ui::matchesReference;
using pandrel::testing::ui::UiHarness;

constexpr const char* kScore = "/pandrel.anonymousmetrics.v1.AnonymousMetricService/Score";
constexpr const char* kMacID = "6f1c1f5e-0000-4000-8000-0000000057a3";
const QDateTime kPostmark(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC);

// The row in a window over the onboarding backdrop's dark blue.
struct RowWindow : pandrel::testing::ui::QmlWindow {
  RowWindow()
      : QmlWindow("import QtQuick\nimport Pandrel.Stamps\nItem { StampCardRow { objectName: \"row\"; x: 91; y: 110;"
                  " width: 718; stampScale: 0.92; entranceTrigger: 1; shouldAnimateEntrance: true } }",
                  QSize(900, 560)) {
    window.setColor(QColor(24, 26, 40));
    row = itemsNamed(root.get(), QStringLiteral("row")).front();
    row->setProperty("postmarkDate", kPostmark);
    row->setProperty("summary", QVariant::fromValue(stampCardFixtureSummary()));
    findCards();
  }
  void findCards() {
    cards.clear();
    for (const char* name : {"stampCard0", "stampCard1", "stampCard2"}) {
      const auto found = itemsNamed(root.get(), QString::fromLatin1(name));
      EXPECT_EQ(found.size(), 1u) << name;
      cards.push_back(found.back());
    }
  }
  QObject* cardState(int i) const { return cards[i]->property("cardState").value<QObject*>(); }
  StampCardPeelItem* face(int i) const { return qobject_cast<StampCardPeelItem*>(cards[i]->property("face").value<QObject*>()); }
  QQuickItem* body(int i) const { return itemsNamed(cards[i], QStringLiteral("cardBody")).front(); }
  StampAllTimeScoreState ranking() const { return row->property("allTimeScoreState").value<StampAllTimeScoreState>(); }
  // Waits (real time, bounded) for the ranking's answer from the worker.
  bool waitForRanking(UiHarness& ui) const {
    for (int i = 0; i < 100 && ranking().kind == StampAllTimeScoreState::Kind::loading; ++i) {
      ui.mainQueue().waitAndRun(std::chrono::milliseconds(200));
      ui.processEvents();
    }
    return ranking().kind != StampAllTimeScoreState::Kind::loading;
  }

  QQuickItem* row = nullptr;
  std::vector<QQuickItem*> cards;
};

TEST(StampCardRowEndToEnd, PeelsInRanksLiftsAndCopiesItsPicture) {
  UiHarness& ui = UiHarness::instance();
  ASSERT_TRUE(pandrel::testing::ui::requireDesktop());

  // The stand-in, with 99 other users this month: 97 below the fixture's 57,490 messages, 2 above.
  devserver::TemporaryFolder folder;
  auto server = devserver::startDevServer(folder.path() / "data");
  const devserver::IssuedSession mac = devserver::registerMacBesidePhone(*server, kMacID);
  const std::string scope = analytics::AnonymousMetricScopes::allTimeMessagesScope(runtime::Clock::system()->date());
  server->database().transaction([&](devserver::Connection& db) {
    std::vector<std::uint32_t> others;
    for (std::uint32_t i = 0; i < 97; ++i) others.push_back(1000 + i * 500);
    others.push_back(80000);
    others.push_back(90000);
    devserver::setMinimumContributors(db, 5);
    devserver::seedContributions(db, scope, anonymousmetrics::v1::METRIC_ALL_TIME_MESSAGES, others, server->clock().nowMs());
  });
  setenv("PANDREL_SERVER_URL", server->baseURL().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
  KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), runtime::SettingsStore::standard());
  KeychainHelper::saveUserId(mac.userID);
  KeychainHelper::saveAccessToken(mac.accessToken);
  KeychainHelper::saveRefreshToken(mac.refreshToken);

  {
    RowWindow scene;
    ASSERT_EQ(scene.cards.size(), 3u);
    // The ranking runs while virtual time stands still, so every grab shows its answer.
    ASSERT_TRUE(scene.waitForRanking(ui));
    EXPECT_EQ(scene.ranking(), StampAllTimeScoreState::ranked(3));
    EXPECT_EQ(lifetimeRankingLines(scene.face(1)->view().allTimeScoreState).rank, "TOP 3% OF TEXTERS");
    ASSERT_TRUE(ui.showAndExpose(scene.window));
    // The desktop's pointer may rest where the window appeared: off the cards, nothing is lifted.
    QTest::mouseMove(&scene.window, QPoint(5, 5));
    ui.processEvents();

    // Each card invisible until its start, opaque 0.82 s after it.
    const double starts[] = {0, 0.52, 1.04};
    double now = 0;
    const auto advanceTo = [&](double t) {
      ui.advanceSeconds(t - now);
      now = t;
    };
    for (int i = 0; i < 3; ++i) {
      if (starts[i] > 0) {
        advanceTo(starts[i] - 0.02);
        EXPECT_EQ(scene.face(i)->opacity(), 0) << "card " << i;
      } else {
        EXPECT_EQ(scene.face(i)->opacity(), 0);
      }
    }
    advanceTo(1.5);
    EXPECT_EQ(scene.face(0)->opacity(), 1);
    EXPECT_TRUE(scene.face(0)->peel().isPeeling());
    EXPECT_TRUE(matchesReference(ui.grab(scene.window), "references/stamp_row_peeling.png"));
    for (int i = 0; i < 3; ++i) {
      advanceTo(std::max(now, starts[i] + 0.84));
      EXPECT_EQ(scene.face(i)->opacity(), 1) << "card " << i;
    }

    // At rest after 5 s: flat, tilted, the lifetime stamp higher and above its neighbours.
    advanceTo(5.5);
    const double tilts[] = {-4, 1.5, 5};
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(scene.face(i)->peel().isPeeling()) << "card " << i;
      EXPECT_NEAR(scene.body(i)->rotation(), tilts[i], 1e-9);
    }
    EXPECT_GT(scene.cards[1]->z(), scene.cards[0]->z());
    EXPECT_GT(scene.cards[1]->z(), scene.cards[2]->z());
    EXPECT_TRUE(matchesReference(ui.grab(scene.window), "references/stamp_row_resting.png"));

    // Hovering lifts the card 8 × 0.92 points.
    const double resting = scene.cardState(0)->property("yOffset").toDouble();
    QTest::mouseMove(&scene.window, scene.cards[0]->mapToScene(QPointF(110, 140)).toPoint());
    advanceTo(now + 1);
    EXPECT_NEAR(resting - scene.cardState(0)->property("yOffset").toDouble(), 8 * 0.92, 1e-3);
    EXPECT_EQ(scene.cards[0]->z(), 12);

    // A click opens the menu; "Copy Image" leaves a 1440 × 1722 PNG and no text on the clipboard.
    QTest::mouseClick(&scene.window, Qt::LeftButton, {}, scene.cards[0]->mapToScene(QPointF(110, 140)).toPoint());
    ui.processEvents();
    // Only the clicked card's menu is open.
    std::vector<QQuickItem*> open;
    for (QQuickItem* item : itemsNamed(scene.window.contentItem(), QStringLiteral("copyImageArea"))) {
      if (item->isVisible()) open.push_back(item);
    }
    ASSERT_EQ(open.size(), 1u);
    QQuickItem* entry = open.front();
    QTest::mouseClick(&scene.window, Qt::LeftButton, {},
                      entry->mapToScene(QPointF(entry->width() / 2, entry->height() / 2)).toPoint());
    ui.processEvents();
    const std::optional<QByteArray> png = pandrel::testing::ui::clipboardContent(QStringLiteral("image/png"));
    ASSERT_TRUE(png);
    EXPECT_EQ(QImage::fromData(*png, "PNG").size(), QSize(1440, 1722));
    // The clipboard offers image types only: no text and no link.
    const QByteArray targets = pandrel::testing::ui::clipboardContent(QStringLiteral("TARGETS")).value_or(QByteArray());
    EXPECT_TRUE(targets.contains("image/png"));
    for (const QByteArray& target : targets.split('\n')) {
      EXPECT_FALSE(target.startsWith("text/") || target == "UTF8_STRING" || target == "STRING" || target == "TEXT")
          << target.constData();
    }
    EXPECT_TRUE(pandrel::testing::ui::clipboardContent(QStringLiteral("UTF8_STRING")).value_or(QByteArray()).isEmpty());

    // A new entrance trigger replaces the cards, which play their entrance again; the ranking stays.
    const QPointer<QQuickItem> before = scene.cards[1];
    scene.row->setProperty("entranceTrigger", 2);
    ui.processEvents();
    scene.findCards();
    EXPECT_NE(scene.cards[1], before.data());
    EXPECT_EQ(scene.face(1)->opacity(), 0);
    EXPECT_EQ(scene.ranking(), StampAllTimeScoreState::ranked(3));
    ui.advanceSeconds(2);
    EXPECT_EQ(scene.face(1)->opacity(), 1);
  }
  EXPECT_EQ(devserver::requestsTo(*server, kScore).size(), 1u);

  // A second appearance ranks from the cache in the standard settings: no Score.
  {
    RowWindow again;
    ASSERT_TRUE(again.waitForRanking(ui));
    EXPECT_EQ(again.ranking(), StampAllTimeScoreState::ranked(3));
  }
  EXPECT_EQ(devserver::requestsTo(*server, kScore).size(), 1u);
  server->stop();
}

}  // namespace
}  // namespace pandrel::screens::stamps

// Sharing a stamp: the picture's size and scale, the anchor item's one report, and the card's menu
// under Xvfb, which waits for the anchor and copies the picture alone.
#include "stamps/stamp_share_image.h"

#include <cstdlib>
#include <functional>
#include <memory>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QQuickItem>
#include <gtest/gtest.h>

#include "screens_test_support.h"
#include "stamps/share_picker_anchor_view.h"
#include "stamps/stamp_card_fixture.h"
#include "stamps/stamp_card_peel_item.h"
#include "testing/ui/qml_window.h"

namespace pandrel::screens::stamps {
namespace {

using pandrel::screens::testing::itemsNamed;
using pandrel::testing::ui::UiHarness;

const QDateTime kPostmark(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC);

TEST(StampShareTest, ThePictureIsTheFaceAtTwoPointTwoWithItsMarginAtTheScreensScale) {
  UiHarness::instance();
  StampCardView onScreen;
  onScreen.variant = StampCardView::Variant::lifetime;
  onScreen.summary = stampCardFixtureSummary();
  onScreen.scale = 0.92;
  onScreen.hoverLocation = QPointF(10, 10);
  onScreen.hoverLocationOverride = QPointF(20, 20);
  const StampCardView shared = stampShareView(onScreen);
  EXPECT_EQ(shared.scale, 2.2);
  EXPECT_EQ(shared.postmarkOpacity, 0.3);
  EXPECT_FALSE(shared.glyphPointer());
  EXPECT_NEAR(stampSharePointSize(shared).width(), 720, 1e-9);
  EXPECT_NEAR(stampSharePointSize(shared).height(), 860.8, 1e-9);

  for (const auto& [ratio, scale] : {std::pair{std::optional<double>(1.0), 2.0}, std::pair{std::optional<double>(3.0), 3.0},
                                     std::pair{std::optional<double>(), 2.0}}) {
    EXPECT_EQ(stampShareRenderScale(ratio), scale);
  }

  const QImage image = renderStampShareImage(shared, 2, kPostmark);
  EXPECT_EQ(image.size(), QSize(1440, 1722));
  // Clear in the corners, the face opaque in its middle, its shadow darker under it than above it.
  EXPECT_EQ(qAlpha(image.pixel(4, 4)), 0);
  EXPECT_EQ(qAlpha(image.pixel(720, 860)), 255);
  const int underY = static_cast<int>((96 + 668.8 + 24) * 2);
  const int aboveY = static_cast<int>((96 - 24) * 2);
  EXPECT_GT(qAlpha(image.pixel(720, underY)), qAlpha(image.pixel(720, aboveY)));
}

// The shared picture's paper is punched on all four edges, as on screen: at a bite's centre, 5
// points in from the edge, the paper is gone (what shows is the shadow under it); half a pitch
// along, it is opaque white.
TEST(StampShareTest, ThePicturesPaperIsPunchedOnEveryEdge) {
  UiHarness::instance();
  {
    StampCardView onScreen;
    onScreen.summary = stampCardFixtureSummary();
    CachedContactAvatarState avatar;
    refreshTopContactAvatar(onScreen, avatar);
    const StampCardView shared = stampShareView(onScreen);
    for (const double scale : {2.0, 3.0}) {
      SCOPED_TRACE(scale);
      const QImage image = renderStampShareImage(shared, scale, kPostmark);
      const QSizeF face = shared.size();  // 528 × 668.8 points from (96, 96)
      const double pitch = face.width() / 15;
      const auto at = [&](double x, double y) {
        return image.pixelColor(static_cast<int>((kStampShareMargin + x) * scale),
                                static_cast<int>((kStampShareMargin + y) * scale));
      };
      const struct {
        const char* edge;
        QPointF bite;  // in the face's points
      } edges[] = {
          {"top", {2 * pitch, 5}},
          {"bottom", {2 * pitch, face.height() - 5}},
          {"left", {5, 3 * pitch}},
          {"right", {face.width() - 5, 3 * pitch}},
      };
      for (const auto& e : edges) {
        SCOPED_TRACE(e.edge);
        const bool horizontal = e.bite.y() < 6 || e.bite.y() > face.height() - 6;
        const QPointF along = e.bite + (horizontal ? QPointF(pitch / 2, 0) : QPointF(0, pitch / 2));
        const QColor bitten = at(e.bite.x(), e.bite.y()), paper = at(along.x(), along.y());
        EXPECT_EQ(paper, QColor(Qt::white)) << paper.name(QColor::HexArgb).toStdString();
        EXPECT_LT(bitten.lightness(), 200) << bitten.name(QColor::HexArgb).toStdString();
      }
      if (const char* folder = std::getenv("PANDREL_UI_ARTIFACTS"); folder && *folder && scale == 2.0) {
        image.save(QString::fromUtf8(folder) + QStringLiteral("/stamp_share_most_texted.png"));
      }
    }
  }
}

TEST(SharePickerAnchorTest, ReportsEachItemOnceOnTheNextTurnAndNeverWhenItIsGone) {
  UiHarness& ui = UiHarness::instance();
  int reports = 0;
  {
    auto view = std::make_unique<SharePickerAnchorView>();
    QObject::connect(view.get(), &SharePickerAnchorView::resolved, [&](QQuickItem* item) {
      ++reports;
      EXPECT_EQ(item, view.get());
    });
    view->componentComplete();
    EXPECT_EQ(reports, 0) << "never during the update that made it";
    for (int i = 0; i < 10; ++i) view->setSize(QSizeF(100 + i, 50));
    ui.processEvents();
    EXPECT_EQ(reports, 1);
  }

  // Torn down before the queued report runs.
  reports = 0;
  auto gone = std::make_unique<SharePickerAnchorView>();
  QObject::connect(gone.get(), &SharePickerAnchorView::resolved, [&](QQuickItem*) { ++reports; });
  gone->componentComplete();
  gone.reset();
  ui.processEvents();
  EXPECT_EQ(reports, 0);

  // A new callback before the first report: the report goes to the one that queued it.
  QQuickItem item;
  SharePickerAnchorCoordinator coordinator;
  int first = 0, second = 0;
  coordinator.resolve(&item, [&](QQuickItem*) { ++first; });
  coordinator.resolve(&item, [&](QQuickItem*) { ++second; });
  ui.processEvents();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(coordinator.resolvedView(), &item);
}

// One lifetime card in a window, made from QML with the fixture's statistics.
struct CardWindow : pandrel::screens::testing::WithHarness, pandrel::testing::ui::QmlWindow {
  CardWindow()
      : QmlWindow("import QtQuick\nimport Pandrel.Stamps\nItem { LiftableStampCard { objectName: \"card\"; x: 120; y: 60;"
                  " variant: StampCardPeel.Lifetime; cardScale: 0.92; restingRotation: 1.5; hoverRotation: 0.5 } }",
                  QSize(460, 560)) {
    card = itemsNamed(root.get(), QStringLiteral("card")).front();
    card->setProperty("summary", QVariant::fromValue(stampCardFixtureSummary()));
    card->setProperty("postmarkDate", kPostmark);
  }
  QQuickItem* menu() const { return itemsNamed(window.contentItem(), QStringLiteral("shareMenu")).front(); }
  QQuickItem* card = nullptr;
};

TEST(StampShareTest, TheCardsMenuWaitsForTheAnchorAndCopiesOnlyThePicture) {
  CardWindow scene;
  QVariant shown;
  // Clicked before the anchor has been reported: the picture is made, no menu.
  QMetaObject::invokeMethod(scene.card, "shareAsImage", Q_RETURN_ARG(QVariant, shown));
  EXPECT_FALSE(shown.toBool());
  EXPECT_FALSE(scene.menu()->isVisible());

  ASSERT_TRUE(scene.ui.showAndExpose(scene.window));
  scene.ui.processEvents();
  ASSERT_NE(scene.card->property("shareAnchorView").value<QQuickItem*>(), nullptr);
  QTest::mouseClick(&scene.window, Qt::LeftButton, {}, scene.card->mapToScene(QPointF(100, 130)).toPoint());
  scene.ui.processEvents();
  ASSERT_TRUE(scene.menu()->isVisible());
  const auto* share = scene.card->property("share").value<QObject*>();
  EXPECT_EQ(share->property("imageSize").toSize(), QSize(1440, 1722)) << "at least 2 pixels per point";

  QGuiApplication::clipboard()->setText(QStringLiteral("left over"));
  QQuickItem* entry = itemsNamed(scene.window.contentItem(), QStringLiteral("copyImageArea")).front();
  QTest::mouseClick(&scene.window, Qt::LeftButton, {}, entry->mapToScene(QPointF(entry->width() / 2, entry->height() / 2)).toPoint());
  scene.ui.processEvents();
  EXPECT_FALSE(scene.menu()->isVisible());
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->hasImage());
  EXPECT_FALSE(data->hasText());
  EXPECT_FALSE(data->hasUrls());
  EXPECT_EQ(qvariant_cast<QImage>(data->imageData()).size(), QSize(1440, 1722));
}

}  // namespace
}  // namespace pandrel::screens::stamps

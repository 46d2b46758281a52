// The contact avatar, rendered: the disc's gradient ends and initial, the ring inside the edge, the
// shadow below, the picture's vignette; both forms against reviewed references.
#include <cmath>

#include <QPainter>
#include <gtest/gtest.h>

#include "stamps/cached_contact_avatar_view.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::screens::stamps {
namespace {

using testing::ui::colorAt;
using testing::ui::UiHarness;

constexpr double kDiameter = 100;
constexpr int kCanvas = 140;  // room for the shadow
const QPointF kCentre(70, 66);

QImage renderAvatar(const QImage& picture, double scale = 1) {
  UiHarness::instance();  // the application and the bundled font
  QImage image(kCanvas, kCanvas, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  paintCachedContactAvatar(painter, kCentre, picture, "M", kDiameter, scale);
  painter.end();
  return image;
}

bool nearColour(QColor actual, QColor expected, int tolerance) {
  return std::abs(actual.red() - expected.red()) <= tolerance &&
         std::abs(actual.green() - expected.green()) <= tolerance &&
         std::abs(actual.blue() - expected.blue()) <= tolerance && std::abs(actual.alpha() - expected.alpha()) <= tolerance;
}

QColor at(const QImage& image, double dx, double dy) {
  return colorAt(image, static_cast<int>(kCentre.x() + dx), static_cast<int>(kCentre.y() + dy));
}

TEST(CachedContactAvatarView, TheDiscRunsFromPeachToTerracottaUnderAWhiteInitial) {
  const QImage image = renderAvatar({});
  // Along the top-left to bottom-right diagonal, inside the ring: near the gradient's two ends.
  const double d = 30;  // 30 units along each axis from the centre: 0.5 ∓ 0.3 of the gradient
  const auto mix = [](double t) {
    return QColor(qRound(255 + (200 - 255) * t), qRound(174 + (112 - 174) * t), qRound(138 + (86 - 138) * t));
  };
  EXPECT_TRUE(nearColour(at(image, -d, -d), mix(0.2), 3)) << at(image, -d, -d).name().toStdString();
  EXPECT_TRUE(nearColour(at(image, d, d), mix(0.8), 3)) << at(image, d, d).name().toStdString();
  // The initial's stem is white somewhere on the middle row.
  int white = 0;
  for (int x = -25; x <= 25; ++x) white += at(image, x, 0) == QColor(Qt::white) ? 1 : 0;
  EXPECT_GT(white, 2);
}

TEST(CachedContactAvatarView, RingInsideTheEdgeAndShadowBelowAtScaleOne) {
  const QImage image = renderAvatar({});
  // The ring: 2 units of white at 0.34 over the disc, inside the edge; nothing outside it but shadow.
  const QColor ring = at(image, 0, -49);
  const QColor inside = at(image, 0, -45);
  EXPECT_GT(ring.lightness(), inside.lightness() + 20);
  // The shadow falls below the circle (offset 2, blur 5) and hardly above it.
  const QColor below = at(image, 0, 53);
  const QColor above = at(image, 0, -53);
  EXPECT_GT(below.alpha(), 20);
  EXPECT_LT(above.alpha(), below.alpha());
  EXPECT_EQ(colorAt(image, 2, 2).alpha(), 0);
}

TEST(CachedContactAvatarView, ThePictureFillsTheCircleUnderAVignette) {
  QImage picture(200, 100, QImage::Format_RGB32);  // wider than tall: the sides are cropped
  picture.fill(QColor(90, 160, 220));
  const QImage image = renderAvatar(picture);
  EXPECT_TRUE(nearColour(at(image, 0, 0), QColor(90, 160, 220), 2));  // no darkening within 25 units
  const QColor rim = at(image, 0, -44);
  EXPECT_LT(rim.blue(), 220);  // darkened towards the edge
  EXPECT_GT(rim.blue(), 150);
}

TEST(CachedContactAvatarView, BothFormsMatchTheReferences) {
  QImage picture(64, 64, QImage::Format_RGB32);
  QPainter painter(&picture);
  painter.fillRect(0, 0, 64, 32, QColor(40, 120, 90));
  painter.fillRect(0, 32, 64, 32, QColor(230, 200, 120));
  painter.end();
  EXPECT_TRUE(testing::ui::matchesReference(renderAvatar({}), "references/avatar_disc.png"));
  EXPECT_TRUE(testing::ui::matchesReference(renderAvatar(picture), "references/avatar_picture.png"));
}

}  // namespace
}  // namespace pandrel::screens::stamps

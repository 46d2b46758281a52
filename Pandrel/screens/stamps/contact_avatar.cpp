#include "stamps/contact_avatar.h"

#include <QByteArray>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "stamps/contact_avatar_cache.h"
#include "stamps/stamp_text.h"

namespace pandrel::screens::stamps {
namespace {

QImage decodedAvatar(const std::vector<std::uint8_t>& bytes) {
  return ContactAvatarCache::shared().image(
      QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
}

}  // namespace

void paintContactAvatar(QPainter& painter, QPointF centre, const std::vector<std::uint8_t>& avatarData,
                        const QString& initial, double diameter, double scale) {
  const double r = diameter / 2;
  const QRectF circle(centre.x() - r, centre.y() - r, diameter, diameter);
  QPainterPath disc;
  disc.addEllipse(circle);
  painter.save();
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  const QImage picture = avatarData.empty() ? QImage() : decodedAvatar(avatarData);
  if (!picture.isNull()) {
    // Fills the circle, cropping the longer side.
    const QSizeF size = QSizeF(picture.size()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
    painter.setClipPath(disc, Qt::IntersectClip);
    painter.drawImage(QRectF(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height()), picture);
  } else {
    QLinearGradient fill(circle.topLeft(), circle.bottomRight());
    fill.setColorAt(0, QColor(255, 122, 163));
    fill.setColorAt(1, QColor(124, 24, 70));
    painter.fillPath(disc, fill);
    drawStampText(painter, circle, initial, StampTextStyle{diameter * 0.42, QFont::DemiBold, 0, Qt::white});
  }
  painter.restore();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(255, 255, 255, qRound(0.34 * 255)), 2 * scale));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(circle);
  painter.restore();
}

}  // namespace pandrel::screens::stamps

/*
 * Paints a contact's avatar from its encoded bytes by getting the decoded picture from the
 * process-wide cache and handing it to the shared painter.
 */
#include "stamps/contact_avatar.h"

#include <QByteArray>
#include <QImage>

#include "stamps/cached_contact_avatar_view.h"
#include "stamps/contact_avatar_cache.h"

namespace pandrel::screens::stamps {
namespace {

// The byte array is a deep copy of the vector, so a cache entry can outlive the caller's data.
QImage decodedAvatar(const std::vector<std::uint8_t>& bytes) {
  return ContactAvatarCache::shared().image(
      QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
}

}  // namespace

void paintContactAvatar(QPainter& painter, QPointF centre, const std::vector<std::uint8_t>& avatarData,
                        const QString& initial, double diameter, double scale) {
  paintCachedContactAvatar(painter, centre, avatarData.empty() ? QImage() : decodedAvatar(avatarData), initial, diameter,
                           scale);
}

}  // namespace pandrel::screens::stamps

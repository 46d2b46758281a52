// The contact's round picture as the statistics' stamp row shows it: the decoded picture (see
// CachedContactAvatarState in contact_avatar_cache.h) filling a circle under a soft dark vignette, or,
// without a usable picture, a warm gradient disc with the contact's initial; a faint white ring
// inside the edge and a soft shadow below either. `scale` is the surrounding card's scale factor: at
// 1 the ring is 2 units wide, the shadow's blur radius 5 and its offset 2, the initial 62 units tall.
#pragma once

#include <QImage>
#include <QPointF>
#include <QString>

class QPainter;

namespace pandrel::screens::stamps {

// Draws the avatar centred on `centre`, `diameter` across; a null `avatarImage` draws the disc.
void paintCachedContactAvatar(QPainter& painter, QPointF centre, const QImage& avatarImage, const QString& initial,
                              double diameter, double scale);

}  // namespace pandrel::screens::stamps

// The most-texted contact's round picture on a stamp face, from the picture's bytes: decoded through
// the process-wide avatar cache (contact_avatar_cache.h) and drawn as paintCachedContactAvatar draws
// it (the picture under its vignette, or the initial on the gradient disc; ring and shadow).
#pragma once

#include <cstdint>
#include <vector>

#include <QPointF>
#include <QString>

class QPainter;

namespace pandrel::screens::stamps {

// Draws the avatar centred on `centre`, `diameter` across; `scale` is the card's scale factor.
void paintContactAvatar(QPainter& painter, QPointF centre, const std::vector<std::uint8_t>& avatarData,
                        const QString& initial, double diameter, double scale);

}  // namespace pandrel::screens::stamps

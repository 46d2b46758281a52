// The most-texted contact's round picture on a stamp face: the decoded picture when its bytes decode,
// else the initial on a gradient disc; a faint white ring outlines either. Decoded pictures are kept
// in a small process-wide cache keyed by their bytes (any thread; one mutex).
#pragma once

#include <cstdint>
#include <vector>

#include <QPointF>
#include <QString>

class QPainter;

namespace pandrel::screens::stamps {

// Draws the avatar centred on `centre`, `diameter` across; `scale` sizes the ring's width.
void paintContactAvatar(QPainter& painter, QPointF centre, const std::vector<std::uint8_t>& avatarData,
                        const QString& initial, double diameter, double scale);

}  // namespace pandrel::screens::stamps

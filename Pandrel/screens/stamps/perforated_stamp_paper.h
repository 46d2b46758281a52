// The stamp faces' postage-stamp look: the paper, a sheet of one colour whose edges are punched with
// evenly spaced semicircular bites, and the printed panel on it, a rectangle set in from the paper's
// edge with its four corners scooped out by concave quarter circles. Both follow whatever size they
// are given and keep no state; any thread may use them with its own painter.
#pragma once

#include <vector>

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QSizeF>

class QPainter;

namespace pandrel::screens::stamps {

// Where the perforations of a paper of a given size fall.
struct PerforationLayout {
  double radius = 0;  // width / 48
  double pitch = 0;   // width / 15
  // Bite centres on the top and bottom edges (x = 0, pitch, … up to the width), then on the left
  // and right edges (y = pitch, 2 × pitch, … up to height − pitch; none when the height is under
  // twice the pitch). Positions are accumulated by repeated addition, as the paper draws them.
  std::vector<QPointF> topAndBottom;
  std::vector<QPointF> sides;
};

// A width of 0 (or less) has a pitch of 0, which would never advance: such a paper has no bites.
PerforationLayout perforationLayout(QSizeF size);

struct PerforatedStampPaper {
  QColor color;

  // Fills (0, 0, size) with the colour, then erases the bites (destination-out), so what was painted
  // below shows through them. Leaves the painter's state as it found it.
  void paint(QPainter& painter, QSizeF size) const;
};

struct InsetStampPanelShape {
  double inset = 0;
  double radius = 0;

  // The panel's outline in `rect`, clockwise from the top-left corner's lower end. A radius over half
  // the inset rectangle's side is not clamped: the outline then crosses itself.
  QPainterPath path(const QRectF& rect) const;
};

}  // namespace pandrel::screens::stamps

// Paints a chat bubble in the "gel" look with QPainter: a vertical colour gradient inside the
// outline, an inner light cast from the rim, a glossy sheen band at the top, a thin rim highlight
// and a dark edge line, with a soft bloom and a contact shadow underneath for the tones that have
// them. The look is a `GelBubbleSpec` chosen by a `GelBubbleTone`; lengths are reference units times
// `scale`. Pure drawing into the caller's painter; callable from any thread that owns the painter.
//
// Shadow offsets follow the recipes' y-up convention (see gel_shadow.h); a caller drawing in
// QPainter's natural y-down plane passes `flipsShadowOffsets` true to keep shadows below the bubble.
#pragma once

#include <optional>

#include <QPainter>
#include <QPainterPath>
#include <QRectF>

#include "bubbles/path_coverage.h"
#include "core/bubble_path.h"
#include "core/gel_bubble_style.h"

namespace pandrel::warp {

QPainterPath toPainterPath(const BubblePath& path);

struct GelBubbleRenderer {
  // Builds the outline (and the sheen outline) with MessageBubbleGeometry and paints. Nothing at all,
  // not even shadows, when the body has no area. No tone: the sender's default. With `leftOut`,
  // those device columns are taken out of the drawing (see ColumnStrip): a wide bubble's uniform
  // middle can be drawn once and repeated.
  static void draw(QPainter& painter, QRectF bodyRect, bool isFromMe, std::optional<GelBubbleTone> tone, bool showsTail,
                   double scale, bool flipsShadowOffsets, ColumnStrip leftOut = {});

  // Paints a caller-made outline, which also clips the sheen; nothing when `bounds` has no area.
  static void draw(QPainter& painter, const QPainterPath& outline, QRectF bounds, GelBubbleTone tone, double scale,
                   bool flipsShadowOffsets);

  // How far, in points, the shadows can reach beyond the outline at `scale`.
  static double shadowReach(double scale) { return gelBubbleShadowReach(scale); }

  // Away from its sides a bubble body is the same in every column: the corners, the tail and what
  // the blurs carry inwards stay within this many points of either side (at `scale`, drawn at
  // `pixelsPerPoint`). Two bubbles whose widths differ by whole multiples of columnPeriod() device
  // pixels are then the same but for that many more of those columns, every shadow's grid in step.
  static double uniformInset(double scale, double pixelsPerPoint);
  static int columnPeriod(GelBubbleTone tone, double scale, double pixelsPerPoint);
};

// The recipe colour in sRGB as QPainter takes it.
QColor toQColor(const GelBubbleColor& color);

}  // namespace pandrel::warp

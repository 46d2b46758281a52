// One shareable stamp face: perforated paper, a dark printed panel with engraved glyphs that light
// up under the pointer, a thin inner frame, a postmark and the variant's column of texts (the
// most-texted contact, the lifetime count with its worldwide ranking, or the best year with a small
// chart). Pure painting from the fields: it paints into any QPainter, at any scale, on screen
// (StampCardItem), into an image for sharing and in tests. Any thread may paint with its own painter.
#pragma once

#include <optional>

#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QLocale>
#include <QPointF>
#include <QSizeF>
#include <QStringList>

#include "stamps/contact_avatar_cache.h"
#include "stamps/stamp_card_texts.h"

class QPainter;

namespace pandrel::screens::stamps {

struct StampCardView {
  enum class Variant { mostTexted, lifetime, bestYear };

  Variant variant = Variant::mostTexted;
  std::optional<OnboardingMessageStatsSummary> summary;  // absent while being computed
  StampAllTimeScoreState allTimeScoreState;
  double scale = 1;  // multiplies every design length
  double postmarkOpacity = 0.16;
  std::optional<QPointF> hoverLocationOverride;  // the caller's pointer, in the face's coordinates
  std::optional<QPointF> hoverLocation;          // the face's own pointer tracking
  double designW = 240;
  double designH = 304;
  QColor paperColor = Qt::white;
  QColor textColor = Qt::white;
  QColor accentColor = QColor(255, 122, 163);
  // The top contact's picture, decoded from `summary`'s topContactAvatarData by whoever holds the
  // view, through its avatar state when the bytes change (refreshTopContactAvatar), never while
  // painting. Null draws the initial on its disc.
  QImage topContactAvatar;

  // (designW × scale) × (designH × scale).
  QSizeF size() const { return {designW * scale, designH * scale}; }
  // The pointer the glyphs follow: the override when present, else the face's own.
  std::optional<QPointF> glyphPointer() const { return hoverLocationOverride ? hoverLocationOverride : hoverLocation; }

  // Paints the face with its top-left corner at the painter's origin. `now` dates the postmark;
  // counts are grouped for `locale`. Leaves the painter's state as it found it.
  void paint(QPainter& painter, const QDateTime& now = QDateTime::currentDateTime(),
             const QLocale& locale = QLocale::system()) const;
};

// The lines the most-texted face writes the top contact's name on with `painter`'s font: wrapped to
// the column's width, as many as the face has room for, the last ending in an ellipsis only when
// the name goes on past it.
QStringList topContactNameLines(const StampCardView& view, QPainter& painter);

// Brings `view.topContactAvatar` up to date with its summary's picture bytes through `state` (one
// per view that keeps it), which decodes only when the bytes differ from the ones it saw last.
void refreshTopContactAvatar(StampCardView& view, CachedContactAvatarState& state);

// The face alone on a transparent image of size() × devicePixelRatio pixels (the ratio set on it).
QImage renderStampCard(const StampCardView& view, double devicePixelRatio = 1,
                       const QDateTime& now = QDateTime::currentDateTime(), const QLocale& locale = QLocale::system());

}  // namespace pandrel::screens::stamps

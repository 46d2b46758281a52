/*
 * Turns edits of a stamp's fields into cached images, and those into scene-graph textures or
 * painter output. Setters of the face's properties go through faceEdited, which drops the face
 * image and, when the size changes, the shadow layers; the peel and lift setters only request
 * another frame. faceImage and makeShadows rebuild on demand, the shadows from the face's own
 * pixels. updatePaintNode compares the paint and shadow counters with those kept in its node to
 * decide on uploads, then passes it the current peel and quads; paintCard draws the same state
 * through a QPainter.
 */
#include "stamps/stamp_card_peel_item.h"

#include <algorithm>
#include <cmath>

#include <QMatrix4x4>
#include <QPainter>
#include <QPolygonF>
#include <QQuickWindow>
#include <QSGTexture>

#include "stamps/perforated_stamp_paper.h"
#include "stamps/stamp_glyph_canvas.h"

namespace pandrel::screens::stamps {
namespace {

// The shadows are wide and soft: their silhouettes are blurred at a quarter of the device's
// resolution and drawn scaled up.
constexpr double kCardShadowResolution = 0.25;

// The clear border around the face's texture, in pixels.
constexpr int kFacePaddingPixels = 2;

// How far shadow layer `index` (resting first, second; lifted first, second) reaches beyond the
// face at `scale`.
double shadowReach(std::size_t index, double scale) {
  // Twice the radius is four of the blur's standard deviations, so the shadow has faded out by the
  // layer's edge: index 3 at scale 1 reaches 2 × 24 = 48 units, with a deviation of 12.
  return 2 * (index < 2 ? kRestingStampShadows[index] : kLiftedStampShadows[index - 2]).radius * scale;
}

// How far the peel and the shadows can reach beyond a face of `size` at `scale`: the pads above and
// below, the fully peeled flap's flare and shadow to the sides, the lifted shadows' blur.
double reachBeyond(QSizeF size, double scale) {
  // The second lifted shadow reaches farthest of the four, 2 × 24 + 14 = 62 units at scale 1, so
  // it sets the minimum. Both curl directions are tried below because setCurlFromTop does not
  // recompute the margin.
  double reach = 2 * kLiftedStampShadows[1].radius * scale + kLiftedStampShadows[1].offsetY * scale;
  for (const bool fromTop : {true, false}) {
    const StickerPeelEntrance peeled{0, fromTop, scale};
    reach = std::max(reach, peeled.pad(size));
    const StickerPeelEntrance::Shadow shadow = peeled.flapShadow();
    const QRectF flap = peeled.flapOutline(size).boundingRect().adjusted(-2 * shadow.radius, -2 * shadow.radius,
                                                                        2 * shadow.radius, 2 * shadow.radius);
    reach = std::max({reach, -flap.left(), flap.right() - size.width(), -flap.top() + std::abs(shadow.offset.y()),
                      flap.bottom() - size.height() + std::abs(shadow.offset.y())});
  }
  return std::ceil(reach);
}

}  // namespace

QImage stampShadowLayer(const QImage& face, const QRectF& faceRect, QSizeF area, double pixelsPerUnit, double radius) {
  QImage layer((area * pixelsPerUnit).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    QPainter p(&layer);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.scale(pixelsPerUnit, pixelsPerUnit);
    p.drawImage(faceRect, face);
    // SourceIn keeps the alpha already drawn and replaces the colour, which leaves a black
    // silhouette with the face's holes intact. The fill must therefore come after the face.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(QPointF(0, 0), area), Qt::black);
  }
  // A shadow's radius is about twice the blur's standard deviation.
  blurImage(layer, radius / 2 * pixelsPerUnit);
  return layer;
}

StampCardPeelItem::StampCardPeelItem(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents);
  faceEdited();
}

void StampCardPeelItem::setVariant(Variant variant) {
  if (variant == this->variant()) return;
  view_.variant = static_cast<StampCardView::Variant>(variant);
  faceEdited();
}

QVariant StampCardPeelItem::summary() const {
  return view_.summary ? QVariant::fromValue(*view_.summary) : QVariant();
}

// A value that is no summary clears the old one. Nothing is compared, so each assignment
// invalidates the face, even with equal data.
void StampCardPeelItem::setSummary(const QVariant& summary) {
  if (summary.canConvert<OnboardingMessageStatsSummary>()) {
    view_.summary = summary.value<OnboardingMessageStatsSummary>();
  } else {
    view_.summary.reset();
  }
  refreshTopContactAvatar(view_, avatar_);
  faceEdited();
}

void StampCardPeelItem::setAllTimeScoreState(const QVariant& state) {
  const StampAllTimeScoreState value =
      state.canConvert<StampAllTimeScoreState>() ? state.value<StampAllTimeScoreState>() : StampAllTimeScoreState::idle();
  if (value == view_.allTimeScoreState) return;
  view_.allTimeScoreState = value;
  faceEdited();
}

void StampCardPeelItem::setFaceScale(double scale) {
  // Written as !(scale > 0) so that NaN is refused along with zero and negative scales; the old
  // scale then stays and no signal is emitted.
  if (scale == view_.scale || !(scale > 0)) return;
  view_.scale = scale;
  faceEdited();
}

void StampCardPeelItem::setPostmarkOpacity(double opacity) {
  if (opacity == view_.postmarkOpacity) return;
  view_.postmarkOpacity = opacity;
  faceEdited();
}

QVariant StampCardPeelItem::hoverLocationOverride() const {
  return view_.hoverLocationOverride ? QVariant(*view_.hoverLocationOverride) : QVariant();
}

void StampCardPeelItem::setHoverLocationOverride(const QVariant& location) {
  std::optional<QPointF> value;
  if (location.isValid() && !location.isNull() && location.canConvert<QPointF>()) value = location.toPointF();
  if (value == view_.hoverLocationOverride) return;
  view_.hoverLocationOverride = value;
  faceEdited();
}

void StampCardPeelItem::setPostmarkDate(const QDateTime& date) {
  if (date == postmarkDate_) return;
  postmarkDate_ = date;
  faceEdited();
}

// The cached images do not depend on the progress, so this skips faceEdited, which would repaint
// the face at each animation step.
void StampCardPeelItem::setPeelProgress(double progress) {
  if (progress == peel_.progress) return;
  peel_.progress = progress;
  Q_EMIT peelChanged();
  update();
}

void StampCardPeelItem::setCurlFromTop(bool fromTop) {
  if (fromTop == peel_.curlFromTop) return;
  peel_.curlFromTop = fromTop;
  Q_EMIT peelChanged();
  update();
}

void StampCardPeelItem::setShadowLift(double lift) {
  if (lift == shadowLift_) return;
  shadowLift_ = lift;
  Q_EMIT shadowLiftChanged();
  update();
}

void StampCardPeelItem::faceEdited() {
  const QSizeF size = view_.size();
  const double margin = reachBeyond(size, view_.scale);
  // The item's own size is compared too, so the constructor's call sizes it and a size set from
  // outside is overruled at the next edit. The shadow layers survive an edit that keeps the size
  // because they take only the face's outline, not its colours.
  if (margin != margin_ || QSizeF(width(), height()) != size + QSizeF(2 * margin, 2 * margin)) {
    margin_ = margin;
    for (QImage& shadow : shadows_) shadow = QImage();
    setImplicitSize(size.width() + 2 * margin, size.height() + 2 * margin);
    setSize(QSizeF(implicitWidth(), implicitHeight()));
  }
  peel_.scale = view_.scale;
  face_ = QImage();
  Q_EMIT faceChanged();
  update();
}

bool StampCardPeelItem::contains(const QPointF& point) const {
  return QRectF(QPointF(margin_, margin_), view_.size()).contains(point);
}

void StampCardPeelItem::trackPointer(const QVariant& location) {
  if (location.isValid() && !location.isNull() && location.canConvert<QPointF>()) {
    setTrackedLocation(location.toPointF());
  } else {
    setTrackedLocation(std::nullopt);
  }
}

void StampCardPeelItem::setTrackedLocation(std::optional<QPointF> location) {
  if (location == view_.hoverLocation) return;
  // Stored even under an override, so the face painted once the override is removed uses the
  // latest pointer position.
  view_.hoverLocation = location;
  // Only a face that follows its own pointer changes with it.
  if (!view_.hoverLocationOverride) {
    face_ = QImage();
    update();
  }
}

const QImage& StampCardPeelItem::faceImage(double devicePixelRatio) {
  // The returned reference is to face_ itself, so a later repaint changes what it refers to.
  // Without a valid postmark date the current time is read here, and a cached face keeps that date
  // until it is next painted.
  if (face_.isNull() || face_.devicePixelRatio() != devicePixelRatio) {
    face_ = renderStampCard(view_, devicePixelRatio, postmarkDate_.isValid() ? postmarkDate_ : QDateTime::currentDateTime());
    ++facePaints_;
  }
  return face_;
}

void StampCardPeelItem::makeShadows(double devicePixelRatio) {
  // The first layer stands for all four, since they are cleared and made together.
  if (!shadows_[0].isNull() && shadowsRatio_ == devicePixelRatio) return;
  const QSizeF size = view_.size();
  const double perUnit = devicePixelRatio * kCardShadowResolution;
  const QImage& face = faceImage(devicePixelRatio);
  for (std::size_t i = 0; i < shadows_.size(); ++i) {
    // At a pixel ratio of 2 and scale 1, layer 0 has r = 16: it covers the face plus 16 units on
    // each side at 0.5 pixels per unit, and r / 2 = 8 is the shadow's radius again.
    const double r = shadowReach(i, view_.scale);
    shadows_[i] = stampShadowLayer(face, QRectF(QPointF(r, r), size), size + QSizeF(2 * r, 2 * r), perUnit, r / 2);
  }
  shadowsRatio_ = devicePixelRatio;
  ++shadowMakes_;
}

StampShadowQuads StampCardPeelItem::shadowQuads() const {
  const QSizeF size = view_.size();
  const double s = view_.scale;
  const double t = std::clamp(shadowLift_, 0.0, 1.0);
  StampShadowQuads quads;
  auto quad = quads.begin();
  for (std::size_t pair = 0; pair < 2; ++pair) {
    // Both layers of a pair share one interpolated offset and cross-fade in place: at t = 0.5 and
    // scale 1 the first pair sits 4 units down, resting at opacity 0.09 and lifted at 0.12. The
    // quads come out in layer order 0, 2, 1, 3, so each carries its layer's index.
    const double offsetY = (kRestingStampShadows[pair].offsetY * (1 - t) + kLiftedStampShadows[pair].offsetY * t) * s;
    for (const std::size_t i : {pair, pair + 2}) {
      const double opacity = i < 2 ? kRestingStampShadows[pair].opacity * (1 - t) : kLiftedStampShadows[pair].opacity * t;
      const double r = shadowReach(i, s);
      *quad++ = {i, opacity, QRectF(-r, -r + offsetY, size.width() + 2 * r, size.height() + 2 * r)};
    }
  }
  return quads;
}

void StampCardPeelItem::paintShadows(QPainter& painter, double devicePixelRatio) {
  makeShadows(devicePixelRatio);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  for (const StampShadowQuad& quad : shadowQuads()) {
    if (quad.opacity <= 0) continue;
    painter.setOpacity(quad.opacity);
    painter.drawImage(quad.rect, shadows_[quad.layer]);
  }
  painter.restore();
}

void StampCardPeelItem::paintCard(QPainter& painter, double devicePixelRatio) {
  const QImage& face = faceImage(devicePixelRatio);
  painter.save();
  if (peel_.isPeeling()) {
    // While peeling, the face's shadows fall from the stuck part only; the flap casts its own.
    const QSizeF size = view_.size();
    const double far = 4 * size.height();
    // With curlFromTop, a height of 200 and a contactFraction of 0.25, the crease is at 50 and the
    // clip keeps y from 50 to 850. It is undone before the peel is drawn, or it would cut into the
    // flap.
    const double crease = peel_.contactFraction() * size.height();
    painter.setClipRect(peel_.curlFromTop ? QRectF(-far, crease, 2 * far, far) : QRectF(-far, crease - far, 2 * far, far));
  }
  paintShadows(painter, devicePixelRatio);
  painter.restore();
  peel_.paint(painter, face);
}

QSGNode* StampCardPeelItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData* /*data*/) {
  QQuickWindow* shown = window();
  if (!shown || view_.size().isEmpty()) {
    // Returning null does not free the old node, so it is deleted here first.
    delete old;
    return nullptr;
  }
  auto* node = old ? static_cast<StampCardPeelNode*>(old) : new StampCardPeelNode;
  const double ratio = shown->effectiveDevicePixelRatio();
  if (const QMatrix4x4 atFace(QTransform::fromTranslate(margin_, margin_)); node->matrix() != atFace) node->setMatrix(atFace);
  const auto texture = [&](const QImage& image) {
    ++textureUploads_;
    return std::unique_ptr<QSGTexture>(shown->createTextureFromImage(image, QQuickWindow::TextureHasAlphaChannel));
  };
  const QImage& face = faceImage(ratio);
  if (node->facePaint != facePaints_ || node->faceRatio != ratio) {
    // Clear pixels around the face, so its edges are smoothed by the texture's filtering.
    QImage padded(face.size() + QSize(2 * kFacePaddingPixels, 2 * kFacePaddingPixels), QImage::Format_ARGB32_Premultiplied);
    padded.fill(Qt::transparent);
    {
      QPainter p(&padded);
      p.setCompositionMode(QPainter::CompositionMode_Source);
      p.drawImage(QPoint(kFacePaddingPixels, kFacePaddingPixels), face);
    }
    // The paper is opaque inside its perforations' bites.
    const QSizeF size = face.deviceIndependentSize();
    node->setFace(texture(padded), size, kFacePaddingPixels, 2 * perforationLayout(size).radius + 1);
    node->facePaint = facePaints_;
    node->faceRatio = ratio;
  }
  makeShadows(ratio);
  if (node->shadowMake != shadowMakes_) {
    for (std::size_t i = 0; i < shadows_.size(); ++i) node->setShadowLayer(i, texture(shadows_[i]));
    node->shadowMake = shadowMakes_;
  }
  // Must follow the uploads: updateFrame does nothing without a face texture and hides a quad
  // whose layer has none. It runs on each call, since the peel or lift may have changed while the
  // images did not.
  node->updateFrame(peel_, shadowQuads());
  return node;
}

}  // namespace pandrel::screens::stamps

// A stamp face on screen as the stamp row shows it: the face (StampCardView) with its two soft drop
// shadows, peeled by StickerPeelEntrance while `peelProgress` is below 1. QML element StampCardPeel
// of Pandrel.Stamps:
//   StampCardPeel { x: -margin; y: -margin; faceScale: 0.92; variant: StampCardPeel.Lifetime
//                   peelProgress: entrance.value; shadowLift: hover.value }
// The item reaches `margin` points beyond the face on every side (the folded flap, the pads and the
// shadows draw there), so its parent places it at (−margin, −margin) from the face's frame; only the
// face's rectangle counts as the item's shape. The face's own pointer tracking comes from its owner
// (trackPointer), and the glyphs light up there unless `hoverLocationOverride` gives a location.
//
// The face is painted into an image once per change of what it shows (fields, pointer, device
// pixel ratio) and its shadows are blurred once per change of its size; each becomes a texture of
// the card's scene-graph node (StampCardPeelNode) once. A frame of the peel or of a shadow animation
// only moves that node's vertices and opacities: no painting and no texture upload. Main thread
// only, as every Qt Quick item (updatePaintNode runs on the render thread while the main thread
// waits).
#pragma once

#include <array>
#include <optional>

#include <QDateTime>
#include <QImage>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "stamps/stamp_card_peel_node.h"
#include "stamps/stamp_card_view.h"
#include "stamps/sticker_peel_entrance.h"

namespace pandrel::screens::stamps {

// The face's two drop shadows at rest and lifted (design points; multiplied by the face's scale).
struct StampCardShadow {
  double opacity = 0;
  double radius = 0;
  double offsetY = 0;
};
inline constexpr std::array<StampCardShadow, 2> kRestingStampShadows{{{0.18, 8, 3}, {0.08, 18, 9}}};
inline constexpr std::array<StampCardShadow, 2> kLiftedStampShadows{{{0.24, 11, 5}, {0.12, 24, 14}}};

// A soft shadow of `face`: its shape (the face's own alpha, so the perforations show) filled black
// at `faceRect` in an area of `area` units, blurred for a shadow of `radius` units, in a transparent
// layer of `pixelsPerUnit` pixels per unit (a fraction of the target's resolution serves for wide
// shadows). Draw the layer over `area` with the shadow's opacity.
QImage stampShadowLayer(const QImage& face, const QRectF& faceRect, QSizeF area, double pixelsPerUnit, double radius);

class StampCardPeelItem : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(StampCardPeel)
  Q_PROPERTY(Variant variant READ variant WRITE setVariant NOTIFY faceChanged)
  // An OnboardingMessageStatsSummary, or nothing while the statistics are computed.
  Q_PROPERTY(QVariant summary READ summary WRITE setSummary NOTIFY faceChanged)
  // A StampAllTimeScoreState; idle when not one.
  Q_PROPERTY(QVariant allTimeScoreState READ allTimeScoreState WRITE setAllTimeScoreState NOTIFY faceChanged)
  Q_PROPERTY(double faceScale READ faceScale WRITE setFaceScale NOTIFY faceChanged)
  Q_PROPERTY(double postmarkOpacity READ postmarkOpacity WRITE setPostmarkOpacity NOTIFY faceChanged)
  // A point in the face's coordinates, or nothing (the face follows the pointer itself).
  Q_PROPERTY(QVariant hoverLocationOverride READ hoverLocationOverride WRITE setHoverLocationOverride NOTIFY faceChanged)
  // The postmark's date; the current date when invalid (the default).
  Q_PROPERTY(QDateTime postmarkDate READ postmarkDate WRITE setPostmarkDate NOTIFY faceChanged)
  Q_PROPERTY(double peelProgress READ peelProgress WRITE setPeelProgress NOTIFY peelChanged)
  Q_PROPERTY(bool curlFromTop READ curlFromTop WRITE setCurlFromTop NOTIFY peelChanged)
  // 0 at rest … 1 lifted: the shadows between their two sets.
  Q_PROPERTY(double shadowLift READ shadowLift WRITE setShadowLift NOTIFY shadowLiftChanged)
  Q_PROPERTY(double faceWidth READ faceWidth NOTIFY faceChanged)
  Q_PROPERTY(double faceHeight READ faceHeight NOTIFY faceChanged)
  Q_PROPERTY(double margin READ margin NOTIFY faceChanged)

 public:
  enum Variant { MostTexted, Lifetime, BestYear };
  Q_ENUM(Variant)

  explicit StampCardPeelItem(QQuickItem* parent = nullptr);

  // The face as drawn (the pointer it tracks included).
  const StampCardView& view() const { return view_; }
  Variant variant() const { return static_cast<Variant>(view_.variant); }
  void setVariant(Variant variant);
  QVariant summary() const;
  void setSummary(const QVariant& summary);
  QVariant allTimeScoreState() const { return QVariant::fromValue(view_.allTimeScoreState); }
  void setAllTimeScoreState(const QVariant& state);
  double faceScale() const { return view_.scale; }
  void setFaceScale(double scale);
  double postmarkOpacity() const { return view_.postmarkOpacity; }
  void setPostmarkOpacity(double opacity);
  QVariant hoverLocationOverride() const;
  void setHoverLocationOverride(const QVariant& location);
  QDateTime postmarkDate() const { return postmarkDate_; }
  void setPostmarkDate(const QDateTime& date);
  double peelProgress() const { return peel_.progress; }
  void setPeelProgress(double progress);
  bool curlFromTop() const { return peel_.curlFromTop; }
  void setCurlFromTop(bool fromTop);
  double shadowLift() const { return shadowLift_; }
  void setShadowLift(double lift);
  double faceWidth() const { return view_.size().width(); }
  double faceHeight() const { return view_.size().height(); }
  double margin() const { return margin_; }

  // The peel as drawn now.
  StickerPeelEntrance peel() const { return peel_; }
  // How many times the face has been painted into its image (for tests of the caching).
  int facePaintCount() const { return facePaints_; }
  // How many textures the card has made from its face and shadow images (for tests of the caching).
  int textureUploadCount() const { return textureUploads_; }

  // The pointer over the face, in the face's coordinates, or nothing when it has left.
  Q_INVOKABLE void trackPointer(const QVariant& location);

  bool contains(const QPointF& point) const override;
  // The face, its shadows and the peel in the face's coordinates (the margin left out), for
  // painting into any painter; `devicePixelRatio` is the target's.
  void paintCard(QPainter& painter, double devicePixelRatio);

 Q_SIGNALS:
  void faceChanged();
  void peelChanged();
  void shadowLiftChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

 private:
  void faceEdited();
  void setTrackedLocation(std::optional<QPointF> location);
  const QImage& faceImage(double devicePixelRatio);
  // The shadow layers for `devicePixelRatio`, blurred when out of date.
  void makeShadows(double devicePixelRatio);
  // The shadow layers' quads as the lift has them now, in drawing order.
  StampShadowQuads shadowQuads() const;
  void paintShadows(QPainter& painter, double devicePixelRatio);

  StampCardView view_;
  CachedContactAvatarState avatar_;  // the top contact's picture, decoded when its bytes change
  QDateTime postmarkDate_;
  StickerPeelEntrance peel_;
  double shadowLift_ = 0;
  double margin_ = 0;
  QImage face_;  // null when out of date
  std::array<QImage, 4> shadows_;  // resting first, second; lifted first, second
  double shadowsRatio_ = 0;          // the device pixel ratio they were made for
  int facePaints_ = 0;
  int shadowMakes_ = 0;
  int textureUploads_ = 0;
};

}  // namespace pandrel::screens::stamps

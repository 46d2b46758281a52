// A stamp card in the Qt Quick scene graph, as StampCardPeelItem shows it: the face's two drop
// shadows (each a resting and a lifted layer), the stuck part of the face, the contact shadow along
// the crease, the flap's soft shadow, the flap turned by StickerPeelEntrance::flapTransform, and the
// flap's shading and warm edge. The face and its shadow layers are textures made once per change of
// what they show; a frame of the peel or of a shadow animation only rewrites a few hundred vertices
// and opacities. It draws what StickerPeelEntrance::paint and the item's painter path draw, with
// the flap's shadow worked out per vertex (a Gaussian blur of the flap's outline) instead of blurred
// in an image.
//
// Made, updated and destroyed on the scene graph's render thread (in the item's updatePaintNode);
// the node owns its textures.
#pragma once

#include <array>
#include <memory>

#include <QRectF>
#include <QSGTexture>
#include <QSGTransformNode>

#include "stamps/sticker_peel_entrance.h"

class QSGGeometryNode;
class QSGOpacityNode;

namespace pandrel::screens::stamps {

// One shadow layer as drawn in a frame: which of the card's four layers, at what opacity, over which
// rectangle of the face's coordinates.
struct StampShadowQuad {
  std::size_t layer = 0;
  double opacity = 0;
  QRectF rect;
};
using StampShadowQuads = std::array<StampShadowQuad, 4>;

class StampCardPeelNode final : public QSGTransformNode {
 public:
  StampCardPeelNode();
  ~StampCardPeelNode() override;
  StampCardPeelNode(const StampCardPeelNode&) = delete;
  StampCardPeelNode& operator=(const StampCardPeelNode&) = delete;

  // The face's texture: the face of `size` units surrounded by `paddingPixels` clear pixels on every
  // side (so the quads' edges fall on clear texels and come out smooth at any angle); the face is
  // opaque beyond `opaqueInset` units from its edges, and no shadow is drawn below that part.
  void setFace(std::unique_ptr<QSGTexture> texture, QSizeF size, int paddingPixels, double opaqueInset);
  // One of the four shadow layers (resting first, second; lifted first, second).
  void setShadowLayer(std::size_t layer, std::unique_ptr<QSGTexture> texture);

  // The frame: the peel as it stands and the shadow layers' quads in drawing order (trimmed here to
  // the stuck side while the card peels).
  void updateFrame(const StickerPeelEntrance& peel, const StampShadowQuads& shadows);

  // What the textures were made from, for the item to tell when to make new ones.
  int facePaint = -1;
  double faceRatio = 0;
  int shadowMake = -1;

 private:
  std::unique_ptr<QSGTexture> face_;
  std::array<std::unique_ptr<QSGTexture>, 4> shadowTextures_;
  QSizeF faceSize_;
  int facePadding_ = 0;
  double faceOpaqueInset_ = 0;

  std::array<QSGOpacityNode*, 4> shadowOpacity_{};
  std::array<QSGGeometryNode*, 4> shadowQuads_{};
  QSGGeometryNode* stuck_ = nullptr;
  QSGGeometryNode* contactBand_ = nullptr;
  QSGGeometryNode* flapShadow_ = nullptr;
  QSGGeometryNode* flap_ = nullptr;
  QSGGeometryNode* flapShading_ = nullptr;
  QSGGeometryNode* flapEdge_ = nullptr;
};

}  // namespace pandrel::screens::stamps

#include "stamps/stamp_card_peel_node.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QSGGeometryNode>
#include <QSGOpacityNode>
#include <QSGTextureMaterial>
#include <QSGVertexColorMaterial>

namespace pandrel::screens::stamps {
namespace {

// The flap is cut into strips along the fold and across it: each strip is drawn affine, so enough
// of them keep the perspective (and the face's texture on it) from bending visibly.
constexpr int kFlapRows = 24;
constexpr int kFlapColumns = 8;

// A colour with its channels multiplied by its alpha, as the scene graph blends them.
struct Premultiplied {
  double r = 0, g = 0, b = 0, a = 0;
};

Premultiplied premultiplied(double r, double g, double b, double alpha) {
  const double a = std::clamp(alpha, 0.0, 1.0);
  return {r * a, g * a, b * a, a};
}

Premultiplied mix(const Premultiplied& from, const Premultiplied& to, double t) {
  return {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t, from.b + (to.b - from.b) * t,
          from.a + (to.a - from.a) * t};
}

unsigned char channel(double v) { return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

void setColoured(QSGGeometry::ColoredPoint2D& vertex, QPointF at, const Premultiplied& colour) {
  vertex.set(static_cast<float>(at.x()), static_cast<float>(at.y()), channel(colour.r), channel(colour.g), channel(colour.b),
             channel(colour.a));
}

QSGGeometryNode* appendGeometryNode(QSGNode& parent, const QSGGeometry::AttributeSet& attributes, QSGMaterial* material) {
  auto* node = new QSGGeometryNode;
  auto* geometry = new QSGGeometry(attributes, 0, 0);
  geometry->setDrawingMode(QSGGeometry::DrawTriangles);
  node->setGeometry(geometry);
  node->setFlag(QSGNode::OwnsGeometry);
  node->setMaterial(material);
  node->setFlag(QSGNode::OwnsMaterial);
  parent.appendChildNode(node);
  return node;
}

QSGGeometryNode* appendTexturedNode(QSGNode& parent) {
  auto* material = new QSGTextureMaterial;
  material->setFiltering(QSGTexture::Linear);
  material->setFlag(QSGMaterial::Blending);
  return appendGeometryNode(parent, QSGGeometry::defaultAttributes_TexturedPoint2D(), material);
}

QSGGeometryNode* appendColouredNode(QSGNode& parent) {
  return appendGeometryNode(parent, QSGGeometry::defaultAttributes_ColoredPoint2D(), new QSGVertexColorMaterial);
}

void setTexture(QSGGeometryNode& node, QSGTexture* texture) {
  auto* material = static_cast<QSGTextureMaterial*>(node.material());
  if (material->texture() == texture) return;
  material->setTexture(texture);
  node.markDirty(QSGNode::DirtyMaterial);
}

void hide(QSGGeometryNode& node) {
  if (node.geometry()->vertexCount() == 0) return;
  node.geometry()->allocate(0, 0);
  node.markDirty(QSGNode::DirtyGeometry);
}

// Makes the node's geometry a grid of (rows + 1) × (columns + 1) vertices, row by row, drawn as two
// triangles a cell, and returns it for its vertices to be written.
QSGGeometry& grid(QSGGeometryNode& node, int rows, int columns) {
  QSGGeometry& geometry = *node.geometry();
  const int vertices = (rows + 1) * (columns + 1);
  if (geometry.vertexCount() != vertices || geometry.indexCount() != rows * columns * 6) {
    geometry.allocate(vertices, rows * columns * 6);
    quint16* index = geometry.indexDataAsUShort();
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        const auto a = static_cast<quint16>(r * (columns + 1) + c);
        const auto below = static_cast<quint16>(a + columns + 1);
        for (const quint16 i : {a, static_cast<quint16>(a + 1), below, static_cast<quint16>(a + 1),
                                static_cast<quint16>(below + 1), below}) {
          *index++ = i;
        }
      }
    }
  }
  node.markDirty(QSGNode::DirtyGeometry);
  return geometry;
}

// `area` of the face's coordinates as a grid mapped through `transform`; `write` gets each vertex
// with its place in the face and on screen.
template <typename Vertex, typename Write>
void fillGrid(QSGGeometryNode& node, int rows, int columns, const QRectF& area, const QTransform& transform, Write write) {
  if (area.isEmpty()) {
    hide(node);
    return;
  }
  Vertex* vertex = static_cast<Vertex*>(grid(node, rows, columns).vertexData());
  for (int r = 0; r <= rows; ++r) {
    const double y = area.top() + area.height() * r / rows;
    for (int c = 0; c <= columns; ++c) {
      const QPointF face(area.left() + area.width() * c / columns, y);
      write(*vertex++, face, transform.map(face));
    }
  }
}

// The standard normal distribution's cumulative function.
double normalCdf(double t) { return 0.5 * std::erfc(-t / std::numbers::sqrt2); }

// A trapezoid with horizontal top and bottom edges (the flap's outline on screen), filled black at
// `opacity` and blurred with a Gaussian of `sigma`: the blur of a band between two lines is the
// difference of two normal distributions across it, and the trapezoid's is close to the product of
// its vertical and horizontal bands (each slanted side blurs over its own horizontal width). The
// grid's rows and columns sit where the profile bends, about each edge.
void fillBlurredTrapezoid(QSGGeometryNode& node, QPointF topLeft, QPointF topRight, QPointF bottomLeft, QPointF bottomRight,
                          double sigma, double opacity) {
  static constexpr std::array<double, 9> kAcross{-3, -2, -1.25, -0.6, 0, 0.6, 1.25, 2, 3};
  const double top = (topLeft.y() + topRight.y()) / 2, bottom = (bottomLeft.y() + bottomRight.y()) / 2;
  const double height = bottom - top;
  if (!(sigma > 0) || !(opacity > 0) || !(height > 0)) {
    hide(node);
    return;
  }
  const auto side = [&](QPointF from, QPointF to, double y) { return from.x() + (to.x() - from.x()) * (y - top) / height; };
  const double leftSlope = (bottomLeft.x() - topLeft.x()) / height, rightSlope = (bottomRight.x() - topRight.x()) / height;
  const double sigmaLeft = sigma * std::sqrt(1 + leftSlope * leftSlope);
  const double sigmaRight = sigma * std::sqrt(1 + rightSlope * rightSlope);

  std::array<double, 2 * kAcross.size()> rows{};
  for (std::size_t i = 0; i < kAcross.size(); ++i) {
    rows[i] = top + sigma * kAcross[i];
    rows[kAcross.size() + i] = bottom + sigma * kAcross[i];
  }
  std::sort(rows.begin(), rows.end());
  constexpr int kCells = 2 * static_cast<int>(kAcross.size()) - 1;
  auto* vertex = static_cast<QSGGeometry::ColoredPoint2D*>(grid(node, kCells, kCells).vertexData());
  for (const double y : rows) {
    const double vertical = normalCdf((y - top) / sigma) - normalCdf((y - bottom) / sigma);
    const double left = side(topLeft, bottomLeft, y), right = side(topRight, bottomRight, y);
    const double middle = (left + right) / 2;
    std::array<double, 2 * kAcross.size()> columns{};
    for (std::size_t i = 0; i < kAcross.size(); ++i) {
      columns[i] = std::min(left + sigmaLeft * kAcross[i], middle);
      columns[kAcross.size() + i] = std::max(right + sigmaRight * kAcross[i], middle);
    }
    for (const double x : columns) {
      const double horizontal = normalCdf((x - left) / sigmaLeft) - normalCdf((x - right) / sigmaRight);
      setColoured(*vertex++, QPointF(x, y), premultiplied(0, 0, 0, opacity * vertical * horizontal));
    }
  }
}

// A shadow layer made for `whole` (its texture's `source` rectangle), drawn over `area` but for
// `hole`, which the face covers: the four bands around the hole, so the face's translucent moments
// (the card fading in) show no shadow through it, as a face painted over its shadow shows none.
void fillFramedShadow(QSGGeometryNode& node, const QRectF& source, const QRectF& whole, const QRectF& area, const QRectF& hole) {
  const std::array<QRectF, 4> bands =
      hole.isEmpty() ? std::array<QRectF, 4>{area, QRectF(), QRectF(), QRectF()}
                     : std::array<QRectF, 4>{QRectF(QPointF(area.left(), area.top()), QPointF(area.right(), hole.top())),
                                             QRectF(QPointF(area.left(), hole.bottom()), QPointF(area.right(), area.bottom())),
                                             QRectF(QPointF(area.left(), hole.top()), QPointF(hole.left(), hole.bottom())),
                                             QRectF(QPointF(hole.right(), hole.top()), QPointF(area.right(), hole.bottom()))};
  QSGGeometry& geometry = *node.geometry();
  if (geometry.vertexCount() != 16 || geometry.indexCount() != 24) {
    geometry.allocate(16, 24);
    quint16* index = geometry.indexDataAsUShort();
    for (quint16 band = 0; band < 4; ++band) {
      const auto a = static_cast<quint16>(4 * band);
      for (const int corner : {0, 1, 2, 1, 3, 2}) *index++ = static_cast<quint16>(a + corner);
    }
  }
  auto* vertex = static_cast<QSGGeometry::TexturedPoint2D*>(geometry.vertexData());
  for (const QRectF& band : bands) {
    for (const QPointF at : {band.topLeft(), band.topRight(), band.bottomLeft(), band.bottomRight()}) {
      (vertex++)->set(static_cast<float>(at.x()), static_cast<float>(at.y()),
                      static_cast<float>(source.left() + source.width() * (at.x() - whole.left()) / whole.width()),
                      static_cast<float>(source.top() + source.height() * (at.y() - whole.top()) / whole.height()));
    }
  }
  node.markDirty(QSGNode::DirtyGeometry);
}

}  // namespace

StampCardPeelNode::StampCardPeelNode() {
  // Drawn in this order, as the painter draws the card.
  for (std::size_t i = 0; i < shadowQuads_.size(); ++i) {
    shadowOpacity_[i] = new QSGOpacityNode;
    appendChildNode(shadowOpacity_[i]);
    shadowQuads_[i] = appendTexturedNode(*shadowOpacity_[i]);
  }
  stuck_ = appendTexturedNode(*this);
  contactBand_ = appendColouredNode(*this);
  flapShadow_ = appendColouredNode(*this);
  flap_ = appendTexturedNode(*this);
  flapShading_ = appendColouredNode(*this);
  flapEdge_ = appendColouredNode(*this);
}

StampCardPeelNode::~StampCardPeelNode() = default;

void StampCardPeelNode::setFace(std::unique_ptr<QSGTexture> texture, QSizeF size, int paddingPixels, double opaqueInset) {
  setTexture(*stuck_, texture.get());
  setTexture(*flap_, texture.get());
  face_ = std::move(texture);
  faceSize_ = size;
  facePadding_ = paddingPixels;
  faceOpaqueInset_ = opaqueInset;
}

void StampCardPeelNode::setShadowLayer(std::size_t layer, std::unique_ptr<QSGTexture> texture) {
  // No material keeps the texture this one replaces (each frame then picks its quads' layers).
  for (QSGGeometryNode* quad : shadowQuads_) {
    if (shadowTextures_[layer] && static_cast<QSGTextureMaterial*>(quad->material())->texture() == shadowTextures_[layer].get()) {
      setTexture(*quad, texture.get());
    }
  }
  shadowTextures_[layer] = std::move(texture);
}

void StampCardPeelNode::updateFrame(const StickerPeelEntrance& peel, const StampShadowQuads& shadows) {
  if (!face_) return;
  const QSizeF size = faceSize_;
  const QRectF frame(QPointF(0, 0), size);
  const bool peeling = peel.isPeeling();
  const bool fromTop = peel.curlFromTop;
  const double crease = peel.contactFraction() * size.height();
  // The face hides what lies below it but for its edge.
  const QRectF opaque = frame.adjusted(faceOpaqueInset_, faceOpaqueInset_, -faceOpaqueInset_, -faceOpaqueInset_);

  // The shadows; while peeling, only the stuck part casts them.
  for (std::size_t i = 0; i < shadows.size(); ++i) {
    const StampShadowQuad& quad = shadows[i];
    QSGTexture* texture = shadowTextures_[quad.layer].get();
    QRectF area = quad.rect;
    if (peeling) {
      if (fromTop) {
        area.setTop(std::max(area.top(), crease));
      } else {
        area.setBottom(std::min(area.bottom(), crease));
      }
    }
    const bool shown = texture && quad.opacity > 0 && area.height() > 0;
    shadowOpacity_[i]->setOpacity(shown ? quad.opacity : 0);
    if (!shown) {
      hide(*shadowQuads_[i]);
      continue;
    }
    setTexture(*shadowQuads_[i], texture);
    fillFramedShadow(*shadowQuads_[i], texture->normalizedTextureSubRect(), quad.rect, area, opaque.intersected(area));
  }

  // The face's texture over a part of the face, its clear padding included where `area` reaches it.
  const QRectF faceSource = face_->normalizedTextureSubRect();
  const QSize texturePixels = face_->textureSize();
  const double pixelsPerUnit = (texturePixels.width() - 2 * facePadding_) / size.width();
  const double pad = facePadding_ / pixelsPerUnit;
  const auto drawFace = [&](QSGGeometryNode& node, int rows, int columns, const QRectF& area, const QTransform& transform) {
    fillGrid<QSGGeometry::TexturedPoint2D>(node, rows, columns, area, transform, [&](auto& vertex, QPointF face, QPointF at) {
      const double u = (face.x() * pixelsPerUnit + facePadding_) / texturePixels.width();
      const double v = (face.y() * pixelsPerUnit + facePadding_) / texturePixels.height();
      vertex.set(static_cast<float>(at.x()), static_cast<float>(at.y()),
                 static_cast<float>(faceSource.left() + faceSource.width() * u),
                 static_cast<float>(faceSource.top() + faceSource.height() * v));
    });
  };

  // The stuck part (the whole face at rest), padded on every side but the crease.
  const QRectF stuck = peeling ? peel.mask(StickerPeelRegion::stuck).path(frame) : frame;
  if (stuck.isEmpty()) {
    hide(*stuck_);
  } else {
    drawFace(*stuck_, 1, 1,
             stuck.adjusted(-pad, peeling && fromTop ? 0 : -pad, pad, peeling && !fromTop ? 0 : pad), QTransform());
  }

  const QRectF flap = peel.mask(StickerPeelRegion::flap).path(frame);
  if (!peeling) {
    for (QSGGeometryNode* node : {contactBand_, flapShadow_, flap_, flapShading_, flapEdge_}) hide(*node);
    return;
  }

  // The contact shadow: darkest at the crease.
  const StickerPeelContactShadow contact = peel.contactShadow();
  const QRectF band = contact.band(size);
  const Premultiplied dark = premultiplied(0, 0, 0, contact.opacity());
  fillGrid<QSGGeometry::ColoredPoint2D>(*contactBand_, 1, 1, band, QTransform(), [&](auto& vertex, QPointF face, QPointF at) {
    const bool atCrease = fromTop ? face.y() < band.center().y() : face.y() > band.center().y();
    setColoured(vertex, at, atCrease ? dark : Premultiplied{});
  });

  if (flap.isEmpty()) {
    for (QSGGeometryNode* node : {flapShadow_, flap_, flapShading_, flapEdge_}) hide(*node);
    return;
  }
  const QTransform turn = peel.flapTransform(size);

  // The flap's shadow, under the flap's outline moved away from the crease.
  const StickerPeelEntrance::Shadow shadow = peel.flapShadow();
  fillBlurredTrapezoid(*flapShadow_, turn.map(flap.topLeft()) + shadow.offset, turn.map(flap.topRight()) + shadow.offset,
                       turn.map(flap.bottomLeft()) + shadow.offset, turn.map(flap.bottomRight()) + shadow.offset,
                       shadow.radius / 2, shadow.opacity);

  // The flap, padded at its free edge and sides.
  drawFace(*flap_, kFlapRows, kFlapColumns, flap.adjusted(-pad, fromTop ? -pad : 0, pad, fromTop ? 0 : pad), turn);

  // Its shading over the face's whole height as the flap shows it, and the warm free edge.
  const StickerPeelFlapShading shading = peel.flapShading();
  const Premultiplied lit = premultiplied(1, 1, 1, 0.22 * shading.liftAmount);
  const Premultiplied shaded = premultiplied(0, 0, 0, 0.16 * shading.liftAmount);
  fillGrid<QSGGeometry::ColoredPoint2D>(*flapShading_, kFlapRows, kFlapColumns, flap, turn, [&](auto& vertex, QPointF face, QPointF at) {
    const double t = face.y() / size.height();
    setColoured(vertex, at, fromTop ? mix(lit, shaded, t) : mix(shaded, lit, t));
  });
  const double thickness = shading.edgeThickness();
  const QRectF edge = QRectF(0, fromTop ? 0 : size.height() - thickness, size.width(), thickness).intersected(flap);
  const Premultiplied warm = premultiplied(0.94, 0.92, 0.86, 0.86 * shading.liftAmount);
  fillGrid<QSGGeometry::ColoredPoint2D>(*flapEdge_, 1, kFlapColumns, edge, turn,
                                        [&](auto& vertex, QPointF, QPointF at) { setColoured(vertex, at, warm); });
}

}  // namespace pandrel::screens::stamps

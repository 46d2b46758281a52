/*
 * Draws four corner squares whose blending multiplies the pixels already in the target by the
 * fragment's alpha. updatePaintNode clamps the radius, writes the vertices and stores the radius
 * in the material; the shader then copies it into the uniform block behind the matrix. A changed
 * radius or size calls update(), which makes the scene graph call updatePaintNode again with the
 * node it returned last.
 */
#include "effects/corner_mask.h"

#include <algorithm>
#include <cstring>

#include <QSGGeometryNode>
#include <QSGMaterial>
#include <QSGMaterialShader>

namespace pandrel::warp {

namespace {

class CornerMaskMaterial final : public QSGMaterial {
 public:
  // Puts the node in the translucent pass, so it is drawn after the items stacked below it, whose
  // pixels it scales.
  CornerMaskMaterial() { setFlag(Blending); }
  QSGMaterialType* type() const override {
    static QSGMaterialType type;
    return &type;
  }
  QSGMaterialShader* createShader(QSGRendererInterface::RenderMode) const override;
  // The radius is a uniform, so only materials with equal radii may compare as 0 and share a
  // batch.
  int compare(const QSGMaterial* other) const override {
    const float a = radius, b = static_cast<const CornerMaskMaterial*>(other)->radius;
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  float radius = 0;
};

class CornerMaskShader final : public QSGMaterialShader {
 public:
  CornerMaskShader() {
    setShaderFileName(VertexStage, QStringLiteral(":/PandrelWarp/EffectShaders/cornerMaskVertex.qsb"));
    setShaderFileName(FragmentStage, QStringLiteral(":/PandrelWarp/EffectShaders/cornerMaskFragment.qsb"));
    setFlag(UpdatesGraphicsPipelineState);
  }
  bool updateUniformData(RenderState& state, QSGMaterial* material, QSGMaterial*) override {
    QByteArray* buffer = state.uniformData();
    // The matrix fills bytes 0 to 63 (16 floats) and the radius follows at 64, an order the
    // shaders' uniform block must match.
    if (state.isMatrixDirty()) std::memcpy(buffer->data(), state.combinedMatrix().constData(), 64);
    const float radius = static_cast<CornerMaskMaterial*>(material)->radius;
    std::memcpy(buffer->data() + 64, &radius, sizeof radius);
    return true;
  }
  // What is drawn there already, scaled by the fragment's alpha: destination × source alpha.
  bool updateGraphicsPipelineState(RenderState&, GraphicsPipelineState* state, QSGMaterial*, QSGMaterial*) override {
    state->blendEnable = true;
    // The source colour adds nothing: at alpha 0.25 a destination value of 200 becomes 50.
    state->srcColor = GraphicsPipelineState::Zero;
    state->dstColor = GraphicsPipelineState::SrcAlpha;
    return true;
  }
};

QSGMaterialShader* CornerMaskMaterial::createShader(QSGRendererInterface::RenderMode) const {
  return new CornerMaskShader();
}

}  // namespace

CornerMask::CornerMask(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void CornerMask::setRadius(double radius) {
  if (radius == radius_) return;
  radius_ = radius;
  Q_EMIT radiusChanged();
  update();
}

void CornerMask::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // The vertices are in item coordinates, so a pure move needs no new ones.
  if (newGeometry.size() != oldGeometry.size()) update();
}

QSGNode* CornerMask::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  // A radius of 30 on a 100 × 40 item gives min(30, 50, 20) = 20. The squares may touch but not
  // overlap, which would scale pixels twice.
  const float r = static_cast<float>(std::min({radius_, width() / 2, height() / 2}));
  auto* node = static_cast<QSGGeometryNode*>(old);
  if (r <= 0) {
    // The old node is this function's to delete once it returns null.
    delete node;
    return nullptr;
  }
  if (!node) {
    node = new QSGGeometryNode;
    // Four squares of two triangles, 24 vertices without indices. The count never changes, so
    // later calls rewrite them in place.
    auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_TexturedPoint2D(), 24);
    geometry->setDrawingMode(QSGGeometry::DrawTriangles);
    node->setGeometry(geometry);
    node->setFlag(QSGNode::OwnsGeometry);
    node->setMaterial(new CornerMaskMaterial);
    node->setFlag(QSGNode::OwnsMaterial);
  }
  const float w = static_cast<float>(width()), h = static_cast<float>(height());
  // Each corner square, with the offsets of its corners from its arc's centre.
  struct Corner {
    float x, y;    // top left of the square
    float cx, cy;  // the arc's centre
  };
  // With w = 100, h = 60 and r = 10 the second square starts at (90, 0) with centre (90, 10), so
  // its outer corner gets the offset (10, -10).
  const Corner corners[4] = {{0, 0, r, r}, {w - r, 0, w - r, r}, {0, h - r, r, h - r}, {w - r, h - r, w - r, h - r}};
  QSGGeometry::TexturedPoint2D* v = node->geometry()->vertexDataAsTexturedPoint2D();
  for (const Corner& c : corners) {
    const float xs[2] = {c.x, c.x + r}, ys[2] = {c.y, c.y + r};
    const int order[6][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 1}};
    for (const auto& [i, j] : order) {
      v->set(xs[i], ys[j], xs[i] - c.cx, ys[j] - c.cy);
      ++v;
    }
  }
  static_cast<CornerMaskMaterial*>(node->material())->radius = r;
  node->markDirty(QSGNode::DirtyGeometry | QSGNode::DirtyMaterial);
  return node;
}

}  // namespace pandrel::warp

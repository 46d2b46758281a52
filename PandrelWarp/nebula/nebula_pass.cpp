/*
 * Turns one pass of the frame plan into a scene-graph node. The property setters and the
 * renderer's callbacks request an update, and updatePaintNode() later reads the plan, the input
 * texture and the item's size to build or refresh the node. The node survives between frames while
 * its pipeline stays the same, and its geometry while the size does. Registering with the renderer
 * is what lets planChanged() and rendererGone() reach the item.
 */
#include "nebula/nebula_pass.h"

#include <algorithm>
#include <cmath>

#include <QSGGeometryNode>
#include <QSGTextureProvider>

#include "nebula/nebula_material.h"

namespace pandrel::warp {

namespace {

// The four blur steps share one pipeline through the default case; record() tells them apart by
// step.
NebulaPipeline pipelineOf(NebulaPass::Step step) {
  switch (step) {
    case NebulaPass::Background: return NebulaPipeline::background;
    case NebulaPass::ConicShape: return NebulaPipeline::conicShape;
    case NebulaPass::Nebula: return NebulaPipeline::nebula;
    case NebulaPass::DarkShape: return NebulaPipeline::darkShape;
    default: return NebulaPipeline::blur;
  }
}

// The pass's node: brings its input layer up to date before the batch is drawn, so a layer that
// must be redrawn is drawn first (layers chain: each one's source pass reads the one before).
class NebulaPassNode final : public QSGGeometryNode {
 public:
  // Four vertices and no indices suit the plain quad. The nebula's counts are placeholders, since
  // setFlowGrid() allocates again.
  NebulaPassNode(NebulaPipeline pipeline, const QShader& vertex, const QShader& fragment)
      : geometry_(QSGGeometry::defaultAttributes_TexturedPoint2D(), 4, pipeline == NebulaPipeline::nebula ? 6 : 0),
        material_(pipeline, vertex, fragment) {
    setGeometry(&geometry_);
    setMaterial(&material_);
    // Without this flag the scene graph would not call preprocess().
    setFlag(UsePreprocess, true);
  }
  void preprocess() override {
    if (auto* dynamic = qobject_cast<QSGDynamicTexture*>(material_.input())) dynamic->updateTexture();
  }
  NebulaMaterial& nebulaMaterial() { return material_; }
  QPointer<QSGTextureProvider> provider;
  QSizeF geometrySize;  // the item size the geometry was made for

 private:
  QSGGeometry geometry_;
  NebulaMaterial material_;
};

// The nebula pass's grid over `area`: cells of at most kFlowCellPixels on a side, two triangles each,
// texture coordinates from 0 to 1; its vertices carry the flow field (see the vertex function).
constexpr double kFlowCellPixels = 32;

// Rounds the cell count up and stretches the cells evenly: 100 by 40 gives 4 columns and 2 rows of
// 25 by 20 cells, with 15 vertices and 48 indices. Indices are 16 bits wide, so the grid must stay
// within 65536 vertices; 3840 by 2160 needs 121 * 69 = 8349.
void setFlowGrid(QSGGeometry& geometry, const QRectF& area) {
  const int columns = std::max(1, static_cast<int>(std::ceil(area.width() / kFlowCellPixels)));
  const int rows = std::max(1, static_cast<int>(std::ceil(area.height() / kFlowCellPixels)));
  geometry.setDrawingMode(QSGGeometry::DrawTriangles);
  geometry.allocate((columns + 1) * (rows + 1), columns * rows * 6);
  QSGGeometry::TexturedPoint2D* vertex = geometry.vertexDataAsTexturedPoint2D();
  for (int row = 0; row <= rows; ++row) {
    const float v = static_cast<float>(row) / static_cast<float>(rows);
    for (int column = 0; column <= columns; ++column) {
      const float u = static_cast<float>(column) / static_cast<float>(columns);
      (vertex++)->set(static_cast<float>(area.x() + u * area.width()), static_cast<float>(area.y() + v * area.height()), u, v);
    }
  }
  quint16* index = geometry.indexDataAsUShort();
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      // With 4 columns, the first cell has topLeft 0 and bottomLeft 5, giving triangles 0, 5, 1
      // and 1, 5, 6.
      const auto topLeft = static_cast<quint16>(row * (columns + 1) + column);
      const auto bottomLeft = static_cast<quint16>(topLeft + columns + 1);
      for (const quint16 corner : {topLeft, bottomLeft, static_cast<quint16>(topLeft + 1), static_cast<quint16>(topLeft + 1),
                                   bottomLeft, static_cast<quint16>(bottomLeft + 1)}) {
        *index++ = corner;
      }
    }
  }
}

}  // namespace

NebulaPass::NebulaPass(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

NebulaPass::~NebulaPass() {
  if (renderer_) renderer_->unregisterPass(this);
}

void NebulaPass::setRenderer(NebulaRenderer* renderer) {
  if (renderer == renderer_) return;
  if (renderer_) renderer_->unregisterPass(this);
  renderer_ = renderer;
  if (renderer_) renderer_->registerPass(this);
  Q_EMIT rendererChanged();
  update();
}

void NebulaPass::setStep(Step step) {
  if (step == step_) return;
  step_ = step;
  Q_EMIT stepChanged();
  update();
}

void NebulaPass::setSource(QQuickItem* source) {
  if (source == source_) return;
  source_ = source;
  Q_EMIT sourceChanged();
  update();
}

// Depends on the order of Step, as isStatic() tests step_ < Nebula: Blur3 ignores a plan without
// staticLayers, DarkShape does not.
void NebulaPass::planChanged(bool staticLayers) {
  if (!isStatic() || staticLayers) update();
}

void NebulaPass::rendererGone() {
  renderer_ = nullptr;
  update();
}

// Needs a renderer with a plan, which updatePaintNode() checks first. Static steps index
// staticUniforms by their enum value, 0 to 5; the nebula and dark shape share the final record.
NebulaUniforms NebulaPass::record() const {
  const NebulaFramePlan& plan = renderer_->plan();
  if (!isStatic()) return plan.final;
  return plan.staticUniforms[static_cast<std::size_t>(step_)];
}

// Runs on the render thread while the GUI thread is blocked, so item and renderer state can be
// read here. Each early exit deletes the old node before returning null, because the item owns it
// no longer.
QSGNode* NebulaPass::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) {
  auto* node = static_cast<NebulaPassNode*>(oldNode);
  if (!renderer_ || !renderer_->available() || !renderer_->hasPlan() || width() <= 0 || height() <= 0) {
    delete node;
    return nullptr;
  }
  QSGTexture* input = nullptr;
  if (step_ != Background) {
    QSGTextureProvider* provider = source_ && source_->isTextureProvider() ? source_->textureProvider() : nullptr;
    input = provider ? provider->texture() : nullptr;
    if (!input) {
      delete node;
      return nullptr;
    }
  }
  const NebulaPipeline pipeline = pipelineOf(step_);
  // Pipeline and shaders are fixed when a node is built: Blur0 to Blur1 keeps the node, Blur3 to
  // Nebula replaces it.
  if (node && node->nebulaMaterial().pipeline() != pipeline) {
    delete node;
    node = nullptr;
  }
  if (!node) node = new NebulaPassNode(pipeline, renderer_->vertexShader(), renderer_->fragmentShader(pipeline));

  // A new node's geometrySize is invalid and so differs from the positive size here, which forces
  // the first build.
  if (node->geometrySize != size()) {
    node->geometrySize = size();
    if (pipeline == NebulaPipeline::nebula) {
      setFlowGrid(*node->geometry(), QRectF(0, 0, width(), height()));
    } else {
      QSGGeometry::updateTexturedRectGeometry(node->geometry(), QRectF(0, 0, width(), height()), QRectF(0, 0, 1, 1));
    }
    node->markDirty(QSGNode::DirtyGeometry);
  }
  if (input) {
    input->setFiltering(QSGTexture::Linear);
    input->setHorizontalWrapMode(QSGTexture::ClampToEdge);
    input->setVerticalWrapMode(QSGTexture::ClampToEdge);
  }
  // Set on each update, since the provider may hand out another texture and the plan another
  // record.
  node->nebulaMaterial().setInput(input);
  node->nebulaMaterial().setRecord(record());
  node->markDirty(QSGNode::DirtyMaterial);
  return node;
}

}  // namespace pandrel::warp

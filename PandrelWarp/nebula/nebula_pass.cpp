#include "nebula/nebula_pass.h"

#include <QSGGeometryNode>
#include <QSGTextureProvider>

#include "nebula/nebula_material.h"

namespace pandrel::warp {

namespace {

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
  NebulaPassNode(NebulaPipeline pipeline, const QShader& vertex, const QShader& fragment)
      : geometry_(QSGGeometry::defaultAttributes_TexturedPoint2D(), 4),
        material_(pipeline, vertex, fragment) {
    setGeometry(&geometry_);
    setMaterial(&material_);
    setFlag(UsePreprocess, true);
  }
  void preprocess() override {
    if (auto* dynamic = qobject_cast<QSGDynamicTexture*>(material_.input())) dynamic->updateTexture();
  }
  NebulaMaterial& nebulaMaterial() { return material_; }
  QPointer<QSGTextureProvider> provider;

 private:
  QSGGeometry geometry_;
  NebulaMaterial material_;
};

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

void NebulaPass::planChanged(bool staticLayers) {
  if (!isStatic() || staticLayers) update();
}

void NebulaPass::rendererGone() {
  renderer_ = nullptr;
  update();
}

NebulaUniforms NebulaPass::record() const {
  const NebulaFramePlan& plan = renderer_->plan();
  if (!isStatic()) return plan.final;
  return plan.staticUniforms[static_cast<std::size_t>(step_)];
}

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
  if (node && node->nebulaMaterial().pipeline() != pipeline) {
    delete node;
    node = nullptr;
  }
  if (!node) node = new NebulaPassNode(pipeline, renderer_->vertexShader(), renderer_->fragmentShader(pipeline));

  QSGGeometry::updateTexturedRectGeometry(node->geometry(), QRectF(0, 0, width(), height()), QRectF(0, 0, 1, 1));
  node->markDirty(QSGNode::DirtyGeometry);
  if (input) {
    input->setFiltering(QSGTexture::Linear);
    input->setHorizontalWrapMode(QSGTexture::ClampToEdge);
    input->setVerticalWrapMode(QSGTexture::ClampToEdge);
  }
  node->nebulaMaterial().setInput(input);
  node->nebulaMaterial().setRecord(record());
  node->markDirty(QSGNode::DirtyMaterial);
  return node;
}

}  // namespace pandrel::warp

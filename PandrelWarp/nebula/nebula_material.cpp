/*
 * Feeds a nebula pass's material to the scene graph: the material holds the shaders, record and
 * input texture, and the shader object copies the changing parts into the uniform buffer and
 * texture slot when the renderer asks. Shader objects are shared by material type, so materials of
 * one pipeline must carry the same shaders.
 */
#include "nebula/nebula_material.h"

#include <cstring>

#include <QSGMaterialShader>

namespace pandrel::warp {

namespace {

class NebulaMaterialShader final : public QSGMaterialShader {
 public:
  explicit NebulaMaterialShader(const NebulaMaterial& material) {
    setShader(VertexStage, material.vertexShader());
    setShader(FragmentStage, material.fragmentShader());
    setFlag(UpdatesGraphicsPipelineState, false);
  }

  bool updateUniformData(RenderState& state, QSGMaterial* newMaterial, QSGMaterial*) override {
    QByteArray* buffer = state.uniformData();
    // Matrix at bytes 0 to 63, opacity at 64 to 67, record at 80 to 127: under 128 bytes nothing
    // is written.
    if (buffer->size() < NebulaMaterial::kRecordOffset + 48) return false;
    if (state.isMatrixDirty()) {
      const QMatrix4x4 matrix = state.combinedMatrix();
      std::memcpy(buffer->data(), matrix.constData(), 64);
    }
    if (state.isOpacityDirty()) {
      const float opacity = state.opacity();
      std::memcpy(buffer->data() + 64, &opacity, 4);
    }
    // The record has no dirty flag, so it is copied on each call.
    const auto& record = static_cast<NebulaMaterial*>(newMaterial)->record();
    std::memcpy(buffer->data() + NebulaMaterial::kRecordOffset, record.data(), record.size());
    return true;
  }

  void updateSampledImage(RenderState&, int binding, QSGTexture** texture, QSGMaterial* newMaterial,
                          QSGMaterial*) override {
    if (binding != 1) return;
    *texture = static_cast<NebulaMaterial*>(newMaterial)->input();
  }
};

}  // namespace

NebulaMaterial::NebulaMaterial(NebulaPipeline pipeline, QShader vertex, QShader fragment)
    : pipeline_(pipeline), vertex_(std::move(vertex)), fragment_(std::move(fragment)) {}

QSGMaterialType* NebulaMaterial::type() const {
  // The address of an entry is the type's identity; a sixth pipeline needs a sixth entry.
  static QSGMaterialType types[5];
  return &types[static_cast<int>(pipeline_)];
}

QSGMaterialShader* NebulaMaterial::createShader(QSGRendererInterface::RenderMode) const {
  return new NebulaMaterialShader(*this);
}

int NebulaMaterial::compare(const QSGMaterial* other) const {
  // Passes never batch: each draws its own record.
  return this == other ? 0 : (this < other ? -1 : 1);
}

}  // namespace pandrel::warp

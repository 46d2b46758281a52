// The scene-graph material of one nebula pass: the library's vertex function and one fragment
// function, the 48-byte NebulaUniforms record placed in the uniform block right after the scene
// graph's matrix and opacity (at byte 80), and the pass's input texture at binding 1 (linear
// filtering, clamped to the edge). Used on the render thread only, as the scene graph does.
#pragma once

#include <array>
#include <cstdint>

#include <QSGMaterial>
#include <QSGTexture>
#include <QtGui/private/qshader_p.h>

#include "core/nebula_uniforms.h"

namespace pandrel::warp {

// The pipelines of the nebula, one material type each.
enum class NebulaPipeline : std::uint8_t { background, conicShape, blur, nebula, darkShape };

class NebulaMaterial final : public QSGMaterial {
 public:
  static constexpr int kRecordOffset = 80;  // after mat4 qt_Matrix and float qt_Opacity, 16-aligned

  NebulaMaterial(NebulaPipeline pipeline, QShader vertex, QShader fragment);

  QSGMaterialType* type() const override;
  QSGMaterialShader* createShader(QSGRendererInterface::RenderMode) const override;
  int compare(const QSGMaterial* other) const override;

  void setRecord(const NebulaUniforms& uniforms) { record_ = uniforms.bytes(); }
  const std::array<std::uint8_t, 48>& record() const { return record_; }
  // The pass's input, owned by its texture provider; null for the background.
  void setInput(QSGTexture* texture) { input_ = texture; }
  QSGTexture* input() const { return input_; }
  NebulaPipeline pipeline() const { return pipeline_; }
  const QShader& vertexShader() const { return vertex_; }
  const QShader& fragmentShader() const { return fragment_; }

 private:
  NebulaPipeline pipeline_;
  QShader vertex_;
  QShader fragment_;
  std::array<std::uint8_t, 48> record_{};
  QSGTexture* input_ = nullptr;
};

}  // namespace pandrel::warp

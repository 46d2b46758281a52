// One pass of the nebula as a Qt Quick item: a quad over the item drawn with a NebulaMaterial, the
// record of its pass from the renderer's frame plan, and, except for the background, the texture of
// its `source` item (a layer) as input. Static passes feed layers that NebulaView rebuilds only on
// a size change; the nebula and dark-shape passes draw every frame. GUI thread, except the scene
// graph's own calls.
#pragma once

#include <QPointer>
#include <QQuickItem>

#include "nebula/nebula_renderer.h"

namespace pandrel::warp {

class NebulaPass : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(pandrel::warp::NebulaRenderer* renderer READ renderer WRITE setRenderer NOTIFY rendererChanged)
  Q_PROPERTY(Step step READ step WRITE setStep NOTIFY stepChanged)
  Q_PROPERTY(QQuickItem* source READ source WRITE setSource NOTIFY sourceChanged)

 public:
  enum Step { Background, ConicShape, Blur0, Blur1, Blur2, Blur3, Nebula, DarkShape };
  Q_ENUM(Step)

  explicit NebulaPass(QQuickItem* parent = nullptr);
  ~NebulaPass() override;

  NebulaRenderer* renderer() const { return renderer_; }
  void setRenderer(NebulaRenderer* renderer);
  Step step() const { return step_; }
  void setStep(Step step);
  QQuickItem* source() const { return source_; }
  void setSource(QQuickItem* source);

  // From the renderer: a new frame plan (static passes redraw only when `staticLayers` is set).
  void planChanged(bool staticLayers);
  void rendererGone();

 Q_SIGNALS:
  void rendererChanged();
  void stepChanged();
  void sourceChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* node, UpdatePaintNodeData*) override;

 private:
  bool isStatic() const { return step_ < Nebula; }
  NebulaUniforms record() const;

  QPointer<NebulaRenderer> renderer_;
  Step step_ = Background;
  QPointer<QQuickItem> source_;
};

}  // namespace pandrel::warp

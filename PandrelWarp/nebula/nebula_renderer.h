// NebulaRenderer: the animated nebula behind the onboarding window, as a Qt Quick item. What does
// not move (background, conic shape, four blur steps) is drawn into layers that are rebuilt only
// when the drawable size changes; each frame draws one nebula pass from the blurred layer (and,
// with the dark mask, one dark-shape pass over it). NebulaView.qml lays out the passes (NebulaPass
// items) and layers; this item decides: the frame plan from NebulaRendererState, 30 frames a
// second on the program's frame beat (FramePacer) while anything would be seen, pauses that keep
// the animated time continuous, the 3-second transition, and the reseed notification
// ("VedArovizShouldReseed").
//
// Construction looks up the shader library's functions in pipeline order; when that fails the item
// stays unavailable (NebulaView shows black) and logs one "nebula_renderer_unavailable" line in the
// "app" category. Time comes from the main queue's clock. GUI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QQuickItem>
#include <QtGui/private/qshader_p.h>
#include <QSize>

#include "core/nebula_renderer_error.h"
#include "core/nebula_renderer_state.h"
#include "nebula/nebula_material.h"
#include "runtime/subscription.h"

namespace pandrel::warp {

class NebulaPass;

inline constexpr const char* kNebulaReseedNotification = "VedArovizShouldReseed";

class NebulaRenderer : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool isAnimating READ isAnimating WRITE setIsAnimating NOTIFY isAnimatingChanged)
  Q_PROPERTY(bool showsDarkMask READ showsDarkMask WRITE setShowsDarkMask NOTIFY showsDarkMaskChanged)
  Q_PROPERTY(double transitionProgress READ transitionProgress WRITE setTransitionProgress NOTIFY
                 transitionProgressChanged)
  Q_PROPERTY(QString shaderLibrary READ shaderLibrary WRITE setShaderLibrary NOTIFY shaderLibraryChanged)
  Q_PROPERTY(bool available READ available NOTIFY availableChanged)
  Q_PROPERTY(QSize fullSize READ fullSize NOTIFY textureSizesChanged)
  Q_PROPERTY(QSize halfSize READ halfSize NOTIFY textureSizesChanged)
  Q_PROPERTY(QSize quarterSize READ quarterSize NOTIFY textureSizesChanged)

 public:
  explicit NebulaRenderer(QQuickItem* parent = nullptr);
  ~NebulaRenderer() override;

  bool isAnimating() const { return isAnimating_; }
  void setIsAnimating(bool animating);
  bool showsDarkMask() const { return showsDarkMask_; }
  void setShowsDarkMask(bool shows);
  double transitionProgress() const { return transitionProgress_; }
  // The first value (before construction) is taken as given; later ones start a transition to the
  // value clamped to 0 … 1 unless it is within 0.0001 of the current target.
  void setTransitionProgress(double progress);
  QString shaderLibrary() const { return shaderLibrary_; }
  void setShaderLibrary(const QString& folder);
  bool available() const { return state_.has_value(); }
  QSize fullSize() const { return toQSize(&NebulaTextureSizes::full); }
  QSize halfSize() const { return toQSize(&NebulaTextureSizes::half); }
  QSize quarterSize() const { return toQSize(&NebulaTextureSizes::quarter); }

  // Runs the pause bookkeeping for the current run condition and starts or stops the frames.
  void updatePauseState();
  // The run condition: animation requested, application active, in a window that is shown and exposed.
  bool shouldRender() const;

  // The renderer's state (absent when construction failed): tests read and steer it.
  NebulaRendererState* state() { return state_ ? &*state_ : nullptr; }
  // The error construction failed with, if it did.
  const std::optional<VedArovizRendererError>& constructionError() const { return error_; }
  // Restarts the animation at the point `randomDraw` (0 … 2^53) picks: tests fix the random offset.
  void reseedWith(std::uint64_t randomDraw);

  // For NebulaPass (scene-graph sync, GUI thread blocked): a pipeline's shaders, and a pass's record.
  const QShader& vertexShader() const { return vertex_; }
  const QShader& fragmentShader(NebulaPipeline pipeline) const { return fragments_.at(pipeline); }
  void registerPass(NebulaPass* pass);
  void unregisterPass(NebulaPass* pass);
  const NebulaFramePlan& plan() const { return plan_; }
  bool hasPlan() const { return hasPlan_; }

 Q_SIGNALS:
  void isAnimatingChanged();
  void showsDarkMaskChanged();
  void transitionProgressChanged();
  void shaderLibraryChanged();
  void availableChanged();
  void textureSizesChanged();
  // The static layers must be drawn again (first frame, new size): NebulaView schedules its layers.
  void staticLayersInvalidated();

 protected:
  void componentComplete() override;
  void updatePolish() override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void construct();
  void observeWindow(QQuickWindow* window);
  double now() const;
  QSize toQSize(NebulaPixelSize NebulaTextureSizes::*member) const;

  bool isAnimating_ = true;
  bool showsDarkMask_ = false;
  double transitionProgress_ = 0;
  QString shaderLibrary_;
  std::optional<NebulaRendererState> state_;
  std::optional<VedArovizRendererError> error_;
  QShader vertex_;
  std::map<NebulaPipeline, QShader> fragments_;
  std::vector<NebulaPass*> passes_;
  NebulaFramePlan plan_;
  bool hasPlan_ = false;
  runtime::Subscription frames_;
  std::vector<runtime::Subscription> observers_;
  QQuickWindow* observedWindow_ = nullptr;
};

}  // namespace pandrel::warp

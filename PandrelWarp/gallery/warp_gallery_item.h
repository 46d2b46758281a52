// WarpGalleryItem (QML module PandrelWarp.Gallery): the view that shows the warp gallery. When it is
// made (componentComplete) it makes a WarpGalleryRenderer that fills it, with the bubble bitmaps of
// makeBubbleImages and the standard profile; when that fails it logs
// "warp_gallery_renderer_unavailable" once, with the error's text, and stays a plain, empty item.
//
// Its properties reach the renderer together, one main-queue turn after they change (so a finale
// starts in the style set in the same turn): motion policy, animation, hold, portal exclusion, the
// messages (the core ignores an unchanged or empty list), then the two counters. A counter that
// differs from the value last acted on fires once (restart the entrance, begin a finale); the
// values present at creation fire nothing. With the finale trigger unchanged and
// isFinalePresentationActive false, finale leftovers are restored. Without a renderer a finale
// trigger still emits finaleFinished, one turn later.
//
// With acceptsInput (read at creation) and a working renderer it installs one application-wide
// event filter: wheel events reach the renderer as pixel deltas as they are, or as wheel lines × 10;
// a left-button press on a tile is consumed, any other reaches its window. X11 has no global scroll
// monitor: scrolling over other applications is not seen. rendersTransparentBackground is read at
// creation too.
//
// messages takes a std::vector<WarpTunnelMessage> in a QVariant, or a list of objects with "id",
// "text", "isOutgoing", and optionally "senderDisplayName" and "senderKey". portalExclusion is
// undefined or four numbers (minX, minY, maxX, maxY) in the gallery's normalized coordinates.
// GUI thread only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QQuickItem>
#include <QVariant>

#include "core/warp_gallery_renderer_error.h"
#include "core/warp_gallery_renderer_state.h"
#include "gallery/warp_gallery_renderer.h"
#include "runtime/cancel_handle.h"

namespace pandrel::warp {

class WarpGalleryItem : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool isAnimating READ isAnimating WRITE setIsAnimating NOTIFY isAnimatingChanged)
  Q_PROPERTY(bool isHeld READ isHeld WRITE setIsHeld NOTIFY isHeldChanged)
  Q_PROPERTY(bool prefersReducedMotion READ prefersReducedMotion WRITE setPrefersReducedMotion NOTIFY
                 prefersReducedMotionChanged)
  Q_PROPERTY(QVariant messages READ messages WRITE setMessages NOTIFY messagesChanged)
  Q_PROPERTY(bool rendersTransparentBackground READ rendersTransparentBackground WRITE
                 setRendersTransparentBackground NOTIFY rendersTransparentBackgroundChanged)
  Q_PROPERTY(bool acceptsInput READ acceptsInput WRITE setAcceptsInput NOTIFY acceptsInputChanged)
  Q_PROPERTY(QVariant portalExclusion READ portalExclusion WRITE setPortalExclusion NOTIFY portalExclusionChanged)
  Q_PROPERTY(int finaleTrigger READ finaleTrigger WRITE setFinaleTrigger NOTIFY finaleTriggerChanged)
  Q_PROPERTY(int entranceTrigger READ entranceTrigger WRITE setEntranceTrigger NOTIFY entranceTriggerChanged)
  Q_PROPERTY(FinaleStyle finaleStyle READ finaleStyle WRITE setFinaleStyle NOTIFY finaleStyleChanged)
  Q_PROPERTY(bool isFinalePresentationActive READ isFinalePresentationActive WRITE setIsFinalePresentationActive
                 NOTIFY isFinalePresentationActiveChanged)
  Q_PROPERTY(QString shaderLibrary READ shaderLibrary WRITE setShaderLibrary NOTIFY shaderLibraryChanged)
  Q_PROPERTY(bool available READ available NOTIFY availableChanged)

 public:
  enum FinaleStyle { Hyperspace, Dissolve };
  Q_ENUM(FinaleStyle)

  explicit WarpGalleryItem(QQuickItem* parent = nullptr);
  ~WarpGalleryItem() override;

  bool isAnimating() const { return isAnimating_; }
  void setIsAnimating(bool value);
  bool isHeld() const { return isHeld_; }
  void setIsHeld(bool value);
  bool prefersReducedMotion() const { return prefersReducedMotion_; }
  void setPrefersReducedMotion(bool value);
  QVariant messages() const { return messagesValue_; }
  void setMessages(const QVariant& value);
  bool rendersTransparentBackground() const { return rendersTransparentBackground_; }
  void setRendersTransparentBackground(bool value);
  bool acceptsInput() const { return acceptsInput_; }
  void setAcceptsInput(bool value);
  QVariant portalExclusion() const { return portalExclusionValue_; }
  void setPortalExclusion(const QVariant& value);
  int finaleTrigger() const { return finaleTrigger_; }
  void setFinaleTrigger(int value);
  int entranceTrigger() const { return entranceTrigger_; }
  void setEntranceTrigger(int value);
  FinaleStyle finaleStyle() const { return finaleStyle_; }
  void setFinaleStyle(FinaleStyle value);
  bool isFinalePresentationActive() const { return isFinalePresentationActive_; }
  void setIsFinalePresentationActive(bool value);
  // The folder of the shader library, read at creation (default: the built-in one).
  QString shaderLibrary() const { return shaderLibrary_; }
  void setShaderLibrary(const QString& folder);
  bool available() const { return renderer_ != nullptr; }

  // Before creation only (tests): the random source of the tile field.
  void setRandomSource(std::shared_ptr<WarpRandomSource> random) { random_ = std::move(random); }

  WarpGalleryRenderer* renderer() const { return renderer_; }
  const std::optional<WarpGalleryRendererError>& constructionError() const { return error_; }
  bool hasInputFilter() const { return filterInstalled_; }
  // Applies pending property changes now instead of on the next main-queue turn.
  void applyPendingUpdate();

 Q_SIGNALS:
  void isAnimatingChanged();
  void isHeldChanged();
  void prefersReducedMotionChanged();
  void messagesChanged();
  void rendersTransparentBackgroundChanged();
  void acceptsInputChanged();
  void portalExclusionChanged();
  void finaleTriggerChanged();
  void entranceTriggerChanged();
  void finaleStyleChanged();
  void isFinalePresentationActiveChanged();
  void shaderLibraryChanged();
  void availableChanged();
  // The renderer's finale reached its flash point; its finale ended (delivered on the main queue).
  void finaleFlashPoint();
  void finaleFinished();

 protected:
  void componentComplete() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void makeRenderer();
  void scheduleUpdate();
  void applyUpdate();
  void removeInputFilter();
  std::optional<WarpRect> exclusionRect() const;

  bool isAnimating_ = true;
  bool isHeld_ = false;
  bool prefersReducedMotion_ = false;
  QVariant messagesValue_;
  std::vector<WarpTunnelMessage> messages_;
  bool rendersTransparentBackground_ = false;
  bool acceptsInput_ = false;
  QVariant portalExclusionValue_;
  int finaleTrigger_ = 0;
  int entranceTrigger_ = 0;
  FinaleStyle finaleStyle_ = Hyperspace;
  bool isFinalePresentationActive_ = false;
  QString shaderLibrary_;
  std::shared_ptr<WarpRandomSource> random_;

  bool completed_ = false;
  QPointer<WarpGalleryRenderer> renderer_;
  std::optional<WarpGalleryRendererError> error_;
  int lastEntranceTrigger_ = 0;
  int lastFinaleTrigger_ = 0;
  bool filterInstalled_ = false;
  runtime::CancelHandle pendingUpdate_;
};

}  // namespace pandrel::warp

Q_DECLARE_METATYPE(std::vector<pandrel::warp::WarpTunnelMessage>)

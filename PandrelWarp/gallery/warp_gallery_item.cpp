/*
 * Gathers property changes and hands them to the renderer's state in one batch. Most setters store
 * the value, emit the change signal and call scheduleUpdate, which keeps at most one applyUpdate
 * waiting on the main queue. Until componentComplete they only store and signal; makeRenderer then
 * reads what has been stored. Wheel and mouse events take a separate path, from eventFilter
 * straight into the state.
 */
#include "gallery/warp_gallery_item.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QVariantList>
#include <QVariantMap>
#include <QVector4D>
#include <QWheelEvent>

#include "bubbles/warp_bubble_canvas_layout.h"
#include "core/log.h"
#include "gallery/warp_gallery_renderer.h"
#include "runtime/main_queue.h"

namespace pandrel::warp {

namespace {

// A missing, undefined or null entry gives nullopt, while an empty string stays a present, empty
// value.
std::optional<std::string> optionalString(const QVariantMap& map, const char* key) {
  const QVariant value = map.value(QString::fromLatin1(key));
  if (!value.isValid() || value.isNull()) return std::nullopt;
  return value.toString().toStdString();
}

// A vector is taken as it is. Otherwise each list entry becomes one message, with missing fields
// left as empty strings or false; a value that does not convert to a list gives no messages.
std::vector<WarpTunnelMessage> messagesOf(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<std::vector<WarpTunnelMessage>>()) {
    return value.value<std::vector<WarpTunnelMessage>>();
  }
  std::vector<WarpTunnelMessage> messages;
  for (const QVariant& entry : value.toList()) {
    const QVariantMap map = entry.toMap();
    WarpTunnelMessage message;
    message.id = map.value(QStringLiteral("id")).toString().toStdString();
    message.text = map.value(QStringLiteral("text")).toString().toStdString();
    message.isOutgoing = map.value(QStringLiteral("isOutgoing")).toBool();
    message.senderDisplayName = optionalString(map, "senderDisplayName");
    message.senderKey = optionalString(map, "senderKey");
    messages.push_back(std::move(message));
  }
  return messages;
}

// Assigns a property's new value; true (after the change signal) when it changed.
template <typename T, typename Signal>
bool assign(WarpGalleryItem* item, T& member, const T& value, Signal signal) {
  // The member is set before the signal, so handlers read the new value, and a handler that sets
  // the same value again stops here.
  if (member == value) return false;
  member = value;
  Q_EMIT(item->*signal)();
  return true;
}

}  // namespace

WarpGalleryItem::WarpGalleryItem(QQuickItem* parent) : QQuickItem(parent) {}

WarpGalleryItem::~WarpGalleryItem() {
  pendingUpdate_.cancel();
  removeInputFilter();
}

void WarpGalleryItem::setIsAnimating(bool value) {
  if (assign(this, isAnimating_, value, &WarpGalleryItem::isAnimatingChanged)) scheduleUpdate();
}
void WarpGalleryItem::setIsHeld(bool value) {
  if (assign(this, isHeld_, value, &WarpGalleryItem::isHeldChanged)) scheduleUpdate();
}
void WarpGalleryItem::setPrefersReducedMotion(bool value) {
  if (assign(this, prefersReducedMotion_, value, &WarpGalleryItem::prefersReducedMotionChanged)) scheduleUpdate();
}
void WarpGalleryItem::setMessages(const QVariant& value) {
  // The raw value is kept for the getter and the converted list for the renderer. Nothing is
  // compared, so setting an equal list still signals and schedules an update.
  messagesValue_ = value;
  messages_ = messagesOf(value);
  Q_EMIT messagesChanged();
  scheduleUpdate();
}
void WarpGalleryItem::setRendersTransparentBackground(bool value) {
  // No update is scheduled, because applyUpdate does not carry this value; acceptsInput and
  // shaderLibrary work the same way.
  assign(this, rendersTransparentBackground_, value, &WarpGalleryItem::rendersTransparentBackgroundChanged);
}
void WarpGalleryItem::setAcceptsInput(bool value) {
  assign(this, acceptsInput_, value, &WarpGalleryItem::acceptsInputChanged);
}
void WarpGalleryItem::setPortalExclusion(const QVariant& value) {
  portalExclusionValue_ = value;
  Q_EMIT portalExclusionChanged();
  scheduleUpdate();
}
void WarpGalleryItem::setFinaleTrigger(int value) {
  if (assign(this, finaleTrigger_, value, &WarpGalleryItem::finaleTriggerChanged)) scheduleUpdate();
}
void WarpGalleryItem::setEntranceTrigger(int value) {
  if (assign(this, entranceTrigger_, value, &WarpGalleryItem::entranceTriggerChanged)) scheduleUpdate();
}
void WarpGalleryItem::setFinaleStyle(FinaleStyle value) {
  if (assign(this, finaleStyle_, value, &WarpGalleryItem::finaleStyleChanged)) scheduleUpdate();
}
void WarpGalleryItem::setIsFinalePresentationActive(bool value) {
  if (assign(this, isFinalePresentationActive_, value, &WarpGalleryItem::isFinalePresentationActiveChanged)) {
    scheduleUpdate();
  }
}
void WarpGalleryItem::setShaderLibrary(const QString& folder) {
  assign(this, shaderLibrary_, folder, &WarpGalleryItem::shaderLibraryChanged);
}

std::optional<WarpRect> WarpGalleryItem::exclusionRect() const {
  if (portalExclusionValue_.metaType() == QMetaType::fromType<QVector4D>()) {
    const auto v = portalExclusionValue_.value<QVector4D>();
    return WarpRect{v.x(), v.y(), v.z(), v.w()};
  }
  const QVariantList list = portalExclusionValue_.toList();
  // An undefined value converts to an empty list and so means no exclusion, as does a list of
  // three or five numbers.
  if (list.size() != 4) return std::nullopt;
  return WarpRect{list[0].toFloat(), list[1].toFloat(), list[2].toFloat(), list[3].toFloat()};
}

void WarpGalleryItem::componentComplete() {
  QQuickItem::componentComplete();
  completed_ = true;
  makeRenderer();
}

void WarpGalleryItem::makeRenderer() {
  WarpGalleryRenderer::Options options;
  options.messages = messages_;
  options.rendersTransparentBackground = rendersTransparentBackground_;
  options.acceptsInput = acceptsInput_;
  options.bubbleImages = makeBubbleImages;
  options.shaderLibrary = shaderLibrary_;
  options.random = random_;
  try {
    // If create throws, renderer_ stays null, which the code below and applyUpdate check for. It
    // is a QPointer, so it does not own the renderer and becomes null if that is destroyed.
    renderer_ = WarpGalleryRenderer::create(this, std::move(options));
  } catch (const WarpGalleryRendererError& error) {
    error_ = error;
    PandrelLog::logger(PandrelLogCategory::app)
        .error("warp_gallery_renderer_unavailable error=%{public}s", error.description());
  }
  // Recorded even when creation failed. A finaleTrigger of 3 at creation is stored as 3, so only a
  // later change, say to 4, begins a finale.
  lastFinaleTrigger_ = finaleTrigger_;
  lastEntranceTrigger_ = entranceTrigger_;
  if (renderer_) {
    WarpGalleryRendererState& state = renderer_->state();
    state.setPrefersReducedMotion(prefersReducedMotion_);
    state.setAnimating(isAnimating_);
    state.setHeld(isHeld_);
    state.portalExclusion = exclusionRect();
    // The state keeps these callbacks, so they hold a guarded pointer and do nothing once the item
    // is gone.
    QPointer<WarpGalleryItem> self(this);
    state.onFinaleFlashPoint = [self] {
      if (self) Q_EMIT self->finaleFlashPoint();
    };
    state.onFinaleFinished = [self] {
      if (self) Q_EMIT self->finaleFinished();
    };
    renderer_->setPaused(!isAnimating_);
    Q_EMIT availableChanged();
  }
  // Only a working renderer takes input.
  if (acceptsInput_ && renderer_) {
    QCoreApplication::instance()->installEventFilter(this);
    filterInstalled_ = true;
  }
  pendingUpdate_.cancel();
  pendingUpdate_ = {};
}

void WarpGalleryItem::scheduleUpdate() {
  // One queued call is enough, because applyUpdate reads the members when it runs. Setting isHeld
  // to true and back to false in one turn signals twice, but the state sees only false.
  if (!completed_ || pendingUpdate_.valid()) return;
  pendingUpdate_ = runtime::mainQueue().async([self = QPointer<WarpGalleryItem>(this)] {
    if (!self) return;
    // Cleared before applyUpdate, so that a property set during the update can queue another one;
    // scheduleUpdate returns early while the handle is valid.
    self->pendingUpdate_ = {};
    self->applyUpdate();
  });
}

void WarpGalleryItem::applyPendingUpdate() {
  if (!pendingUpdate_.valid()) return;
  // Cancelling keeps the queued call from applying the same changes a second time.
  pendingUpdate_.cancel();
  pendingUpdate_ = {};
  applyUpdate();
}

void WarpGalleryItem::applyUpdate() {
  WarpGalleryRendererState* state = renderer_ ? &renderer_->state() : nullptr;
  if (state) {
    // Policy, exclusion and messages go in before the counters are looked at, so an entrance or
    // finale starts with this batch's values.
    state->setPrefersReducedMotion(prefersReducedMotion_);
    state->setAnimating(isAnimating_);
    state->setHeld(isHeld_);
    state->portalExclusion = exclusionRect();
    state->updateMessages(messages_);
  }
  // Any difference counts, and only once: going from 1 to 4 before the update runs restarts the
  // entrance one time, and a lower value restarts it too.
  if (entranceTrigger_ != lastEntranceTrigger_) {
    lastEntranceTrigger_ = entranceTrigger_;
    if (state) state->restartEntrance();
  }
  if (finaleTrigger_ != lastFinaleTrigger_) {
    lastFinaleTrigger_ = finaleTrigger_;
    if (state) {
      state->beginFinale(finaleStyle_ == Dissolve ? WarpGalleryFinaleStyle::dissolve
                                                  : WarpGalleryFinaleStyle::hyperspace);
    } else {
      // Posted rather than emitted here, so handlers run after this update has ended, even when
      // applyPendingUpdate called it directly.
      runtime::mainQueue().async([self = QPointer<WarpGalleryItem>(this)] {
        if (self) Q_EMIT self->finaleFinished();
      });
    }
  } else if (!isFinalePresentationActive_ && state) {
    // Not reached in the update that begins a finale, but otherwise run on every update while the
    // presentation is inactive, so it must bear repeated calls.
    state->restoreFinaleLeftoversIfIdle();
  }
  if (renderer_) renderer_->setPaused(!isAnimating_);
}

void WarpGalleryItem::removeInputFilter() {
  if (!filterInstalled_) return;
  // The application object may already be gone when the item is destroyed at shutdown.
  if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
  filterInstalled_ = false;
}

// Returning true swallows the event, which only a handled left press does; wheel events are used
// here and still travel on.
bool WarpGalleryItem::eventFilter(QObject* watched, QEvent* event) {
  // Every event passes the application filter once per receiver; only the window's own delivery
  // counts, so each user action is seen once.
  if (!watched->isWindowType() || !renderer_) return false;
  if (event->type() == QEvent::Wheel) {
    const auto* wheel = static_cast<QWheelEvent*>(event);
    // One wheel notch has an angleDelta of 120 and gives 10, half a notch gives 5. A pixelDelta of
    // (0, -7) is used directly as -7.
    const double delta =
        !wheel->pixelDelta().isNull() ? wheel->pixelDelta().y() : wheel->angleDelta().y() / 120.0 * 10.0;
    renderer_->state().applyScroll(static_cast<float>(delta));
    return false;
  }
  if (event->type() == QEvent::MouseButtonPress) {
    const auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() != Qt::LeftButton) return false;
    // The state gets screen coordinates, not item ones, and its answer decides whether the press
    // is consumed.
    const QPointF at = press->globalPosition();
    return renderer_->state().handleClick({at.x(), at.y()});
  }
  return false;
}

}  // namespace pandrel::warp

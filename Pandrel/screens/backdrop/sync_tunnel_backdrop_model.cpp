/*
 * Steps the finale by feedback: a subscription hands new phases to apply(), which raises the
 * trigger or starts a timer, and the timer's callback advances the finale, whose next phase
 * arrives through the same subscription. Hold and style are read live from the finale and motion
 * flag, while the deck is a copy refreshed by its own subscription. Canvas values are recomputed
 * on request from the stored portal frame and backdrop size. Subscribing happens once, on first
 * use.
 */
#include "backdrop/sync_tunnel_backdrop_model.h"

#include <chrono>

#include <QPointer>
#include <QVariantList>

#include "core/platform_state.h"
#include "gallery/warp_gallery_item.h"
#include "runtime/main_queue.h"
#include "runtime/notification_center.h"

namespace pandrel::screens {

namespace {
constexpr runtime::Duration kFlashDelay = std::chrono::milliseconds(160);
constexpr runtime::Duration kRevealDelay = std::chrono::milliseconds(600);
}  // namespace

SyncTunnelBackdropModel::SyncTunnelBackdropModel(QObject* parent) : QObject(parent) {}

SyncTunnelBackdropModel::~SyncTunnelBackdropModel() {
  flashTask_.cancel();
  subscriptions_.clear();
}

// The pointers are not owned. Called after subscribing, this would swap the objects read while the
// subscriptions still followed the old ones.
void SyncTunnelBackdropModel::setDependencies(onboarding::OnboardingSyncFinale* finale,
                                              onboarding::OnboardingSyncTunnelMotion* motion,
                                              onboarding::OnboardingTunnelDeckStore* deckStore) {
  finale_ = finale;
  motion_ = motion;
  deckStore_ = deckStore;
}

void SyncTunnelBackdropModel::ensureDependencies() {
  if (subscribed_) return;
  subscribed_ = true;
  if (!finale_) finale_ = &onboarding::OnboardingSyncFinale::shared();
  if (!motion_) motion_ = &onboarding::OnboardingSyncTunnelMotion::shared();
  if (!deckStore_) deckStore_ = &onboarding::OnboardingTunnelDeckStore::shared();
  // dropFirst() skips the value current at subscription, so the starting deck is copied here.
  deck_ = deckStore_->deck().get();
  QPointer<SyncTunnelBackdropModel> self(this);
  subscriptions_.push_back(finale_->phase().publisher().dropFirst().sink([self](const Phase& phase) {
    if (!self) return;
    // Listeners hear of the phase change before apply() raises the trigger, which has its own
    // signal.
    Q_EMIT self->stateChanged();
    self->apply(phase);
  }));
  subscriptions_.push_back(motion_->isHeld().publisher().dropFirst().sink([self](const bool&) {
    if (self) Q_EMIT self->stateChanged();
  }));
  subscriptions_.push_back(
      deckStore_->deck().publisher().dropFirst().sink([self](const std::vector<warp::WarpTunnelMessage>& deck) {
        if (!self) return;
        self->deck_ = deck;
        Q_EMIT self->deckChanged();
      }));
  subscriptions_.push_back(runtime::NotificationCenter::defaultCenter().addObserver(
      kReduceMotionDidChangeNotification,
      [self](const runtime::Notification&) {
        if (self) Q_EMIT self->reduceMotionChanged();
      },
      &runtime::mainQueue()));
}

void SyncTunnelBackdropModel::setPortalFrame(const QRectF& frame) {
  if (frame == portalFrame_) return;
  portalFrame_ = frame;
  Q_EMIT layoutChanged();
}

void SyncTunnelBackdropModel::setBackdropSize(const QSizeF& size) {
  if (size == backdropSize_) return;
  backdropSize_ = size;
  Q_EMIT layoutChanged();
}

BackdropRect SyncTunnelBackdropModel::portal() const {
  return {portalFrame_.x(), portalFrame_.y(), portalFrame_.width(), portalFrame_.height()};
}

QSizeF SyncTunnelBackdropModel::canvasSize() const {
  const auto size = backdropCanvasSize(backdropSize_.width(), backdropSize_.height(), portal());
  return {size.width, size.height};
}

QPointF SyncTunnelBackdropModel::canvasOrigin() const {
  const QSizeF size = canvasSize();
  // With a 1120 × 800 backdrop and a portal centred at (560, 400), the canvas is 1240 × 920 and
  // its origin (−60, −60).
  return {portalFrame_.center().x() - size.width() / 2, portalFrame_.center().y() - size.height() / 2};
}

QVariant SyncTunnelBackdropModel::portalExclusion() const {
  const QSizeF size = canvasSize();
  const auto e = backdropPortalExclusion(portal(), {size.width(), size.height()});
  return QVariantList{e.minX, e.minY, e.maxX, e.maxY};
}

QVariant SyncTunnelBackdropModel::deck() {
  ensureDependencies();
  return QVariant::fromValue(deck_);
}

bool SyncTunnelBackdropModel::isHeld() {
  ensureDependencies();
  return motion_->isHeld().get() && finale_->phase().get() == Phase::idle;
}

int SyncTunnelBackdropModel::finaleStyle() {
  ensureDependencies();
  return finale_->phase().get() == Phase::dissolving ? warp::WarpGalleryItem::Dissolve
                                                     : warp::WarpGalleryItem::Hyperspace;
}

bool SyncTunnelBackdropModel::isFinalePresentationActive() {
  ensureDependencies();
  return finale_->phase().get() != Phase::idle;
}

bool SyncTunnelBackdropModel::reduceMotion() const { return platformState().reduceMotion(); }

void SyncTunnelBackdropModel::appeared() {
  ensureDependencies();
  const Phase phase = finale_->phase().get();
  // The subscription reports only later changes, so a finale already running is applied by hand.
  if (phase != Phase::idle) apply(phase);
}

// Subscriptions stay in place, so a later phase can still raise the trigger or start a timer.
void SyncTunnelBackdropModel::disappeared() { cancelTimer(); }

void SyncTunnelBackdropModel::apply(Phase phase) {
  switch (phase) {
    case Phase::idle:
      cancelTimer();
      break;
    case Phase::warping:
    case Phase::dissolving:
      // The gallery starts its finale in the style of the phase; one under way is not stopped.
      ++finaleTrigger_;
      // The trigger changed after the subscription's own signal, so it needs another.
      Q_EMIT stateChanged();
      break;
    case Phase::flashing:
      startTimer(kFlashDelay, true);
      break;
    case Phase::revealing:
      startTimer(kRevealDelay, false);
      break;
  }
}

void SyncTunnelBackdropModel::startTimer(runtime::Duration delay, bool reveal) {
  cancelTimer();
  flashTask_ = runtime::mainQueue().after(delay, [self = QPointer<SyncTunnelBackdropModel>(this), reveal] {
    if (!self) return;
    // Cleared before the finale is called: startReveal() changes the phase synchronously, and
    // apply() then stores the reveal timer in this same handle, which a later reset would drop.
    self->flashTask_ = {};
    if (reveal) {
      self->finale_->startReveal();
    } else if (self->finale_->phase().get() == Phase::revealing) {
      self->finale_->finish();
    }
  });
}

// Assigning an empty handle after cancelling makes hasFlashTask() false.
void SyncTunnelBackdropModel::cancelTimer() {
  flashTask_.cancel();
  flashTask_ = {};
}

void SyncTunnelBackdropModel::galleryFlashPoint() {
  runtime::mainQueue().async([self = QPointer<SyncTunnelBackdropModel>(this)] {
    if (!self) return;
    self->ensureDependencies();
    // The phase is tested when the queued work runs, so a flash point during a dissolve, or after
    // the warp has moved on, does nothing.
    if (self->finale_->phase().get() == Phase::warping) self->finale_->setPhase(Phase::flashing);
  });
}

void SyncTunnelBackdropModel::galleryFinished() {
  runtime::mainQueue().async([self = QPointer<SyncTunnelBackdropModel>(this)] {
    if (!self) return;
    self->ensureDependencies();
    self->finale_->completeEarly();
  });
}

}  // namespace pandrel::screens

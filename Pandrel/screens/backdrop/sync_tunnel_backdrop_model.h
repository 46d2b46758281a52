// SyncTunnelBackdropModel (QML module Pandrel.Screens.Backdrop): what the sync tunnel backdrop view
// decides. It lays the warp gallery's canvas around the portal (sync_tunnel_backdrop_layout.h),
// hands the gallery the onboarding deck, holds the tunnel while the syncing screen asks for it and
// no finale plays, and turns the onboarding sync finale's phases into the gallery's finale and back:
//
//   warping, dissolving   raise finaleTrigger (the gallery plays hyperspace or the dissolve)
//   gallery flash point   (warping only) the phase becomes flashing
//   flashing              0.16 s later startReveal()
//   revealing             0.6 s later, while still revealing, finish()
//   idle                  cancels the pending timer
//   gallery finished      completeEarly()
//
// At most one timer exists: a new flashing or revealing phase, an idle phase and disappeared()
// cancel the previous one. The gallery's two callbacks act one main-queue turn later. Timers run on
// the main queue's clock.
//
// The finale, the motion flag and the deck store are the shared ones unless setDependencies() names
// others before the model is first used. Main thread only.
#pragma once

#include <vector>

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "backdrop/sync_tunnel_backdrop_layout.h"
#include "core/warp_tunnel_message.h"
#include "onboarding/onboarding_sync_finale.h"
#include "onboarding/onboarding_tunnel_deck_store.h"
#include "runtime/cancel_handle.h"
#include "runtime/subscription.h"

namespace pandrel::screens {

class SyncTunnelBackdropModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QRectF portalFrame READ portalFrame WRITE setPortalFrame NOTIFY layoutChanged)
  Q_PROPERTY(QSizeF backdropSize READ backdropSize WRITE setBackdropSize NOTIFY layoutChanged)
  Q_PROPERTY(QSizeF canvasSize READ canvasSize NOTIFY layoutChanged)
  Q_PROPERTY(QPointF canvasOrigin READ canvasOrigin NOTIFY layoutChanged)
  Q_PROPERTY(QVariant portalExclusion READ portalExclusion NOTIFY layoutChanged)
  Q_PROPERTY(QVariant deck READ deck NOTIFY deckChanged)
  Q_PROPERTY(bool isHeld READ isHeld NOTIFY stateChanged)
  Q_PROPERTY(int finaleTrigger READ finaleTrigger NOTIFY stateChanged)
  Q_PROPERTY(int finaleStyle READ finaleStyle NOTIFY stateChanged)
  Q_PROPERTY(bool isFinalePresentationActive READ isFinalePresentationActive NOTIFY stateChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY reduceMotionChanged)

 public:
  using Phase = onboarding::OnboardingSyncFinale::Phase;

  explicit SyncTunnelBackdropModel(QObject* parent = nullptr);
  ~SyncTunnelBackdropModel() override;

  void setDependencies(onboarding::OnboardingSyncFinale* finale, onboarding::OnboardingSyncTunnelMotion* motion,
                       onboarding::OnboardingTunnelDeckStore* deckStore);

  QRectF portalFrame() const { return portalFrame_; }
  void setPortalFrame(const QRectF& frame);
  QSizeF backdropSize() const { return backdropSize_; }
  void setBackdropSize(const QSizeF& size);
  QSizeF canvasSize() const;
  // The canvas's top left in the backdrop: its centre lies on the portal's centre.
  QPointF canvasOrigin() const;
  // Four numbers (minX, minY, maxX, maxY) for the gallery.
  QVariant portalExclusion() const;
  QVariant deck();
  bool isHeld();
  int finaleTrigger() const { return finaleTrigger_; }
  // WarpGalleryItem's FinaleStyle: 1 (dissolve) while dissolving, else 0 (hyperspace).
  int finaleStyle();
  bool isFinalePresentationActive();
  bool reduceMotion() const;
  bool hasFlashTask() const { return flashTask_.valid(); }

  // The view appeared (acts on a finale already under way) or went away (cancels the timer).
  Q_INVOKABLE void appeared();
  Q_INVOKABLE void disappeared();
  // The gallery's callbacks.
  Q_INVOKABLE void galleryFlashPoint();
  Q_INVOKABLE void galleryFinished();

 Q_SIGNALS:
  void layoutChanged();
  void deckChanged();
  void stateChanged();
  void reduceMotionChanged();

 private:
  void ensureDependencies();
  void apply(Phase phase);
  void startTimer(runtime::Duration delay, bool reveal);
  void cancelTimer();
  BackdropRect portal() const;

  onboarding::OnboardingSyncFinale* finale_ = nullptr;
  onboarding::OnboardingSyncTunnelMotion* motion_ = nullptr;
  onboarding::OnboardingTunnelDeckStore* deckStore_ = nullptr;
  bool subscribed_ = false;
  QRectF portalFrame_;
  QSizeF backdropSize_;
  std::vector<warp::WarpTunnelMessage> deck_;
  int finaleTrigger_ = 0;
  runtime::CancelHandle flashTask_;
  std::vector<runtime::Subscription> subscriptions_;
};

}  // namespace pandrel::screens

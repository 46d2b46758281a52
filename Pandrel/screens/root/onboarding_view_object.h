// The onboarding window's content as OnboardingView.qml binds to it: a QObject over the transition
// controller (the step on the stage, the way the last change slid, whether it still settles, the
// curve it moves on), the per-step presentation (strip phase, bottom fade, nebula, the sync-again
// texts and buttons), the Full Disk Access polling and the end of onboarding. It also makes what
// each screen needs afresh when the screen is built: the connect-iPhone step over a new pairing, the
// first-sync and resync view models. The coordinator's own face is `coordinator`.
//
// Step changes reach QML as stepShown(animated): an animated one is a slide (or a cross-fade with
// reduce motion) in the style of `stepSlide`, the others replace the screen at once.
//
// Threads: the Qt thread that runs the main queue; made, used and destroyed there.
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>
#include <QVariant>

#include "full_disk_access_polling.h"
#include "onboarding/onboarding_coordinator_objects.h"
#include "onboarding_shell.h"
#include "onboarding_transition_controller.h"
#include "runtime/subscription.h"

namespace pandrel::onboarding {
class OnboardingSyncingViewModel;
class OnboardingResyncViewModel;
}  // namespace pandrel::onboarding

namespace pandrel::screens {

class ConnectIPhonePairing;
class MessageStatsSummaryObject;
class OnboardingDiagnosticsReportSource;

class OnboardingViewObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* coordinator READ coordinatorObject CONSTANT)
  // The step's case name ("whyAccess") and its place in the step order.
  Q_PROPERTY(QString displayedStep READ displayedStep NOTIFY stepShown)
  Q_PROPERTY(int displayedStepOrder READ displayedStepOrder NOTIFY stepShown)
  // "forward", "backward" or "fade".
  Q_PROPERTY(QString stepSlide READ stepSlide NOTIFY transitionChanged)
  Q_PROPERTY(bool isTransitioning READ isTransitioning NOTIFY transitionChanged)
  // The latest animated change's curve: a spring of `springResponse` seconds (critically damped), or
  // with `easeOutSeconds` above 0 an ease-out of that many seconds.
  Q_PROPERTY(double springResponse READ springResponse NOTIFY transitionChanged)
  Q_PROPERTY(double easeOutSeconds READ easeOutSeconds NOTIFY transitionChanged)
  // The progress strip's phase on the stage's step (an OnboardingProgressPhase raw value), -1: none.
  Q_PROPERTY(int progressPhase READ progressPhase NOTIFY stepShown)
  Q_PROPERTY(bool showsBottomFade READ showsBottomFade NOTIFY stepShown)
  Q_PROPERTY(bool isNebulaAnimating READ isNebulaAnimating NOTIFY transitionChanged)
  // The sync-again prompt's or the "Synced" confirmation's title, message and buttons (maps of
  // `title`, `primary`, `syncAgain`, `systemSymbol`, `minimumWidth`, in order); empty elsewhere.
  Q_PROPERTY(QString syncAgainTitle READ syncAgainTitle NOTIFY stepShown)
  Q_PROPERTY(QString syncAgainMessage READ syncAgainMessage NOTIFY stepShown)
  Q_PROPERTY(QVariantList syncAgainActions READ syncAgainActions NOTIFY stepShown)
  // The statistics step's summary (see MessageStatsStepView).
  Q_PROPERTY(QVariant messageStatsSummary READ messageStatsSummary NOTIFY messageStatsSummaryChanged)
  Q_PROPERTY(QObject* diagnosticsReportSource READ diagnosticsReportSource CONSTANT)
  // Whether the tunnel backdrop window is on screen; the shell keeps it current.
  Q_PROPERTY(bool backdropVisible MEMBER backdropVisible_ NOTIFY backdropVisibleChanged)

 public:
  struct Dependencies {
    std::shared_ptr<onboarding::OnboardingCoordinator> coordinator;
    // Held weakly: once it is gone, nothing is held, closed or terminated.
    std::weak_ptr<OnboardingShell> shell;
    // A new view model for each syncing and each resyncing screen, and a new pairing for each
    // connect-iPhone screen.
    std::function<std::shared_ptr<onboarding::OnboardingSyncingViewModel>()> makeSyncingViewModel;
    std::function<std::shared_ptr<onboarding::OnboardingResyncViewModel>()> makeResyncViewModel;
    std::function<std::shared_ptr<ConnectIPhonePairing>()> makeConnectIPhonePairing;
    // Default: the installed platform state's setting.
    std::function<bool()> reduceMotion;
    // Default: OnboardingSyncFinale::shared().
    std::function<bool()> isFinaleFlashingOrRevealing;
    // Default: the main queue.
    std::shared_ptr<runtime::Queue> queue;
  };

  explicit OnboardingViewObject(Dependencies dependencies, QObject* parent = nullptr);
  ~OnboardingViewObject() override;

  const OnboardingTransitionController& transitions() const { return *transitions_; }

  QObject* coordinatorObject() const;
  QString displayedStep() const;
  int displayedStepOrder() const { return static_cast<int>(transitions_->displayedStep()); }
  QString stepSlide() const;
  bool isTransitioning() const { return transitions_->isTransitioning(); }
  double springResponse() const { return transitions_->animation().spring.response; }
  double easeOutSeconds() const;
  int progressPhase() const;
  bool showsBottomFade() const;
  bool isNebulaAnimating() const;
  QString syncAgainTitle() const;
  QString syncAgainMessage() const;
  QVariantList syncAgainActions() const;
  QVariant messageStatsSummary() const;
  QObject* diagnosticsReportSource() const;

  // The view appeared (shows the coordinator's step at once) or went away.
  Q_INVOKABLE void appear();
  Q_INVOKABLE void disappear();
  // The done actions of the last screens and "Not Now": closes the windows and quits, once.
  Q_INVOKABLE void finishOnboarding();
  // "Sync" on the sync-again prompt.
  Q_INVOKABLE void syncAgain();
  // What the screens are built with, owned by `owner` (the screen): the connect-iPhone step object
  // (in its interrupted-setup phase when the coordinator offers a sync restart now), the first-sync
  // and resync view model objects. Null when the host gave no maker.
  Q_INVOKABLE QObject* makeConnectIPhoneStep(QObject* owner);
  Q_INVOKABLE QObject* makeSyncingViewModel(QObject* owner);
  Q_INVOKABLE QObject* makeResyncViewModel(QObject* owner);

 Q_SIGNALS:
  void stepShown(bool animated);
  void transitionChanged();
  void messageStatsSummaryChanged();
  void backdropVisibleChanged();

 private:
  class ShellHolds;
  void transitionsChanged();

  Dependencies dependencies_;
  std::unique_ptr<ShellHolds> holds_;
  std::unique_ptr<onboarding::OnboardingCoordinatorObject> coordinatorObject_;
  std::unique_ptr<MessageStatsSummaryObject> summary_;
  std::unique_ptr<OnboardingDiagnosticsReportSource> reports_;
  std::unique_ptr<OnboardingTransitionController> transitions_;
  std::unique_ptr<FullDiskAccessPolling> polling_;
  onboarding::OnboardingStep shownStep_ = onboarding::OnboardingStep::welcome;
  bool backdropVisible_ = false;
  runtime::Subscription currentStep_;
};

}  // namespace pandrel::screens

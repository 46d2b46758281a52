/*
 * Turns the coordinator's current step into state that QML can bind to and passes the user's
 * actions back to the coordinator. After appear() subscribes, a step change goes to the transition
 * controller, which calls back into transitionsChanged(); that informs the access polling and
 * emits the signals. The step-dependent getters compute their values from the controller's present
 * state on each call, so they need no updating of their own. disappear() ends the subscription,
 * and steps are not followed again until the next appear().
 */
#include "onboarding_view_object.h"

#include "connect_iphone_step_object.h"
#include "core/platform_state.h"
#include "message_stats_summary_object.h"
#include "onboarding/onboarding_sync_view_model_objects.h"
#include "onboarding_step_presentation.h"
#include "runtime/main_queue.h"
#include "sync/sync_step_controllers.h"

namespace pandrel::screens {

using onboarding::OnboardingStep;

namespace {

// Passes the length explicitly because a string_view need not end in a null character.
QString qtTextOfView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// The transition controller's holds, passed on to the shell while it exists.
class OnboardingViewObject::ShellHolds final : public OnboardingShell {
 public:
  explicit ShellHolds(std::weak_ptr<OnboardingShell> shell) : shell_(std::move(shell)) {}
  void holdAuxiliaryFade(OnboardingStep step, double seconds) override {
    // Locks the shell for each call, which keeps it alive while the call runs; once the shell is
    // gone, a hold does nothing.
    if (auto shell = shell_.lock()) shell->holdAuxiliaryFade(step, seconds);
  }
  // These three are empty because only holds travel through this adapter; finishOnboarding() uses
  // the real shell directly.
  void closeAllWindows() override {}
  void terminateApplication() override {}
  void closeFollowerPanel() override {}

 private:
  std::weak_ptr<OnboardingShell> shell_;
};

OnboardingViewObject::OnboardingViewObject(Dependencies dependencies, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)) {
  // The defaults are filled in first because the queue and the reduce-motion callback are handed
  // on to the controller and the polling below.
  if (!dependencies_.queue) dependencies_.queue = runtime::mainQueuePtr();
  if (!dependencies_.reduceMotion) dependencies_.reduceMotion = [] { return platformState().reduceMotion(); };
  // Built before the controller, which keeps a plain pointer to it.
  holds_ = std::make_unique<ShellHolds>(dependencies_.shell);
  coordinatorObject_ = std::make_unique<onboarding::OnboardingCoordinatorObject>(dependencies_.coordinator);
  summary_ = std::make_unique<MessageStatsSummaryObject>(dependencies_.coordinator);
  connect(summary_.get(), &MessageStatsSummaryObject::summaryChanged, this,
          &OnboardingViewObject::messageStatsSummaryChanged);
  // Captures the coordinator weakly, so the report source does not prolong its life.
  reports_ = std::make_unique<OnboardingDiagnosticsReportSource>(
      [weak = std::weak_ptr(dependencies_.coordinator)](std::function<void(std::string)> done) {
        if (auto coordinator = weak.lock()) coordinator->makeDiagnosticsReport(std::move(done));
      });

  OnboardingTransitionController::Dependencies transitions;
  transitions.shell = holds_.get();
  transitions.reduceMotion = dependencies_.reduceMotion;
  // Passed on as given: when it is empty, the controller applies its own default.
  transitions.isFinaleFlashingOrRevealing = dependencies_.isFinaleFlashingOrRevealing;
  transitions.queue = dependencies_.queue.get();
  transitions_ = std::make_unique<OnboardingTransitionController>(std::move(transitions));
  // Capturing plain `this` works because this object owns the controller and destroys it in its
  // own destructor.
  transitions_->setOnChange([this] { transitionsChanged(); });

  FullDiskAccessPolling::Dependencies polling = FullDiskAccessPolling::over(dependencies_.coordinator);
  polling.queue = dependencies_.queue.get();
  polling_ = std::make_unique<FullDiskAccessPolling>(std::move(polling));
}

OnboardingViewObject::~OnboardingViewObject() {
  // The subscription goes first because its callback dereferences transitions_. The controller
  // then goes while holds_, which it points to, still exists.
  currentStep_.cancel();
  polling_.reset();
  transitions_.reset();
}

void OnboardingViewObject::appear() {
  // Must come before the subscription: with the step already on the stage, the first delivery
  // changes nothing, whereas otherwise it could start a slide.
  transitions_->appear(dependencies_.coordinator->currentStep().get());
  // Every later change of the coordinator's step; the first delivery is the step shown above.
  currentStep_ = dependencies_.coordinator->currentStep().subscribe(
      [this](const OnboardingStep& step) { transitions_->currentStepChanged(step); });
  // Told directly because transitionsChanged() informs the polling only when the step differs from
  // shownStep_. After leaving and reappearing on whyAccess the step is the same, and the polling
  // stopped by disappear() would stay stopped.
  polling_->displayedStepChanged(transitions_->displayedStep());
}

void OnboardingViewObject::disappear() {
  currentStep_.cancel();
  currentStep_ = {};
  transitions_->disappear();
  polling_->stop();
}

// Runs on each change the controller reports and separates a new step from a mere change of
// transition state. Going from welcome to howItWorks emits stepShown(true) and
// transitionChanged(); when the slide settles, the step is unchanged and only transitionChanged()
// follows. Since shownStep_ starts as welcome, a first appearance on welcome emits no stepShown().
void OnboardingViewObject::transitionsChanged() {
  const OnboardingStep step = transitions_->displayedStep();
  if (step != shownStep_) {
    // Stored before the signal goes out, so a slot that leads back here does not announce the same
    // step twice.
    shownStep_ = step;
    polling_->displayedStepChanged(step);
    Q_EMIT stepShown(transitions_->isTransitioning());
  }
  Q_EMIT transitionChanged();
}

// The qualifier is needed: an unqualified name would find this member, which takes no arguments.
void OnboardingViewObject::finishOnboarding() { screens::finishOnboarding(dependencies_.shell, *dependencies_.queue); }

void OnboardingViewObject::syncAgain() { dependencies_.coordinator->requestSyncAgain(); }

QObject* OnboardingViewObject::makeConnectIPhoneStep(QObject* owner) {
  if (!dependencies_.makeConnectIPhonePairing) return nullptr;
  ConnectIPhoneStepObject::Dependencies step;
  step.pairing = dependencies_.makeConnectIPhonePairing();
  step.mainQueue = dependencies_.queue;
  // Read once, when the screen is built; later changes of the offer do not reach this step object.
  step.showsInterruptedSetup = dependencies_.coordinator->shouldOfferSyncRestart().get();
  auto* object = new ConnectIPhoneStepObject(std::move(step), owner);
  // The handlers hold the coordinator weakly, so a step screen does not keep it alive, and with
  // `this` as context they are disconnected when this object is destroyed.
  const std::weak_ptr<onboarding::OnboardingCoordinator> weak = dependencies_.coordinator;
  connect(object, &ConnectIPhoneStepObject::backRequested, this, [weak] {
    if (auto coordinator = weak.lock()) coordinator->goBack();
  });
  connect(object, &ConnectIPhoneStepObject::startSyncRequested, this,
          [weak](const QString& targetDeviceId, bool hasTarget) {
            auto coordinator = weak.lock();
            if (!coordinator) return;
            // hasTarget decides whether there is a target, so an absent device becomes nullopt
            // rather than an empty id.
            coordinator->beginInitialSync(hasTarget ? std::optional(targetDeviceId.toStdString()) : std::nullopt);
          });
  return object;
}

QObject* OnboardingViewObject::makeSyncingViewModel(QObject* owner) {
  if (!dependencies_.makeSyncingViewModel) return nullptr;
  // Qt parent ownership frees the wrapper with `owner`; each call asks the maker for a view model
  // again.
  return new onboarding::OnboardingSyncingViewModelObject(dependencies_.makeSyncingViewModel(), owner);
}

QObject* OnboardingViewObject::makeResyncViewModel(QObject* owner) {
  if (!dependencies_.makeResyncViewModel) return nullptr;
  return new onboarding::OnboardingResyncViewModelObject(dependencies_.makeResyncViewModel(), owner);
}

QObject* OnboardingViewObject::coordinatorObject() const { return coordinatorObject_.get(); }

QString OnboardingViewObject::displayedStep() const { return qtTextOfView(pandrel::rawValue(transitions_->displayedStep())); }

QString OnboardingViewObject::stepSlide() const { return qtTextOfView(pandrel::rawValue(transitions_->stepSlide())); }

// Zero tells QML to use the spring. With reduce motion this gives 0.16, while springResponse still
// reports the spring's 0.3.
double OnboardingViewObject::easeOutSeconds() const {
  const StepChangeAnimation& animation = transitions_->animation();
  return animation.curve == StepChangeAnimation::Curve::easeOut ? animation.easeOutDuration : 0;
}

int OnboardingViewObject::progressPhase() const {
  const auto phase = onboardingStepPresentation(transitions_->displayedStep()).phase;
  return phase ? screens::rawValue(*phase) : -1;
}

bool OnboardingViewObject::showsBottomFade() const {
  return onboardingStepPresentation(transitions_->displayedStep()).showsBottomFade;
}

bool OnboardingViewObject::isNebulaAnimating() const {
  // Needs both values: on the syncing step the nebula moves during the slide and rests once it has
  // settled.
  return screens::isNebulaAnimating(transitions_->displayedStep(), transitions_->isTransitioning());
}

QString OnboardingViewObject::syncAgainTitle() const {
  // Steps without a prompt have no content, which gives an empty title here and likewise an empty
  // message and button list below.
  const auto content = syncAgainPromptContent(transitions_->displayedStep());
  return content ? qtTextOfView(content->title) : QString();
}

QString OnboardingViewObject::syncAgainMessage() const {
  const auto content = syncAgainPromptContent(transitions_->displayedStep());
  return content ? qtTextOfView(content->message) : QString();
}

QVariantList OnboardingViewObject::syncAgainActions() const {
  QVariantList actions;
  const auto content = syncAgainPromptContent(transitions_->displayedStep());
  if (!content) return actions;
  for (const SyncAgainAction& action : content->actions) {
    // Style and intent are reduced to booleans, so QML needs no knowledge of the C++ enums; the
    // list keeps the order of the content's actions.
    actions.push_back(QVariantMap{{QStringLiteral("title"), qtTextOfView(action.title)},
                                  {QStringLiteral("primary"), action.style == SyncAgainAction::Style::primary},
                                  {QStringLiteral("syncAgain"), action.intent == SyncAgainAction::Intent::syncAgain},
                                  {QStringLiteral("systemSymbol"), qtTextOfView(action.systemSymbol)},
                                  {QStringLiteral("minimumWidth"), action.minimumWidth}});
  }
  return actions;
}

QVariant OnboardingViewObject::messageStatsSummary() const { return summary_->summary(); }

QObject* OnboardingViewObject::diagnosticsReportSource() const { return reports_.get(); }

}  // namespace pandrel::screens

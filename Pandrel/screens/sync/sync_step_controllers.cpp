/*
 * Connects the sync screens to plain C++ step objects that decide when a run starts, is cancelled
 * or counts as finished. Setters pass state down through update(), screen events and button
 * presses are forwarded as calls, and the steps answer through callbacks that are re-emitted as Qt
 * signals. What a screen shows is worked out apart from the steps, by the present functions, and
 * signalled only when the result differs. The first-sync step exists only from componentComplete()
 * on, while the resync and success steps are built in their constructors.
 */
#include "sync/sync_step_controllers.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include "core/platform_state.h"

namespace pandrel::screens {

// Replaces the clipboard's content in every format, so a picture copied earlier is not offered
// beside the new text.
void writeClipboardText(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(text));
}

// The write happens when the source delivers the report, which may be after this call has
// returned; the callback is a free function and so keeps no pointer to its caller.
void OnboardingDiagnosticsReportSource::copyToClipboard() const { request(writeClipboardText); }

// ---- First sync ----

OnboardingSyncingStepController::~OnboardingSyncingStepController() = default;

// Builds the step once the initial properties are in place, because the target id is read here and
// handed over by value. The callbacks hold a QPointer, since they can be called after the
// controller is destroyed.
void OnboardingSyncingStepController::componentComplete() {
  QPointer<OnboardingSyncingStepController> self(this);
  const auto emitting = [self](void (OnboardingSyncingStepController::*signal)()) {
    return [self, signal] {
      if (self) Q_EMIT(self->*signal)();
    };
  };
  OnboardingSyncingStep::Actions actions;
  actions.start = [self](const std::optional<std::string>& id) {
    if (self) Q_EMIT self->startRequested(id ? QString::fromStdString(*id) : QString());
  };
  actions.cancel = emitting(&OnboardingSyncingStepController::cancelRequested);
  // The finale may run the page swap after this screen is gone; it then has nobody to tell.
  actions.completed = emitting(&OnboardingSyncingStepController::completed);
  actions.pairingRequired = emitting(&OnboardingSyncingStepController::pairingRequired);
  OnboardingSyncingStep::Environment environment;
  environment.backdropVisible = [self] { return self && self->backdropVisible_; };
  environment.reduceMotion = [] { return platformState().reduceMotion(); };
  // An empty id becomes nullopt, and the start callback turns an absent id back into an empty
  // QString.
  step_ = std::make_unique<OnboardingSyncingStep>(
      targetDeviceId_.isEmpty() ? std::nullopt : std::optional<std::string>(targetDeviceId_.toStdString()),
      std::move(actions), std::move(environment));
  // Hands over what the setters gathered while there was no step to tell.
  step_->update(input_);
}

// Applies one edit to a copy and stops if nothing differs. The step is told last, so a signal it
// raises from update() finds the input and presentation already current.
void OnboardingSyncingStepController::changeInput(const std::function<void(OnboardingSyncingStepInput&)>& change) {
  OnboardingSyncingStepInput next = input_;
  change(next);
  if (next == input_) return;
  input_ = next;
  Q_EMIT inputChanged();
  const OnboardingSyncingStepPresentation presentation = presentOnboardingSyncingStep(input_);
  if (presentation != presentation_) {
    presentation_ = presentation;
    Q_EMIT presentationChanged();
  }
  if (step_) step_->update(input_);
}

void OnboardingSyncingStepController::setDetailText(const QString& text) {
  detailText_ = text;
  changeInput([&](OnboardingSyncingStepInput& in) { in.hasDetailText = !text.isEmpty(); });
}
void OnboardingSyncingStepController::setErrorMessage(const QString& text) {
  errorMessage_ = text;
  // The input records only whether a message exists: going from one non-empty text to another
  // leaves the flag true, and changeInput() returns early.
  changeInput([&](OnboardingSyncingStepInput& in) { in.hasErrorMessage = !text.isEmpty(); });
}
void OnboardingSyncingStepController::setIsComplete(bool value) {
  changeInput([&](OnboardingSyncingStepInput& in) { in.isComplete = value; });
}
void OnboardingSyncingStepController::setRequiresPairing(bool value) {
  changeInput([&](OnboardingSyncingStepInput& in) { in.requiresPairing = value; });
}
void OnboardingSyncingStepController::setWaitsForPhone(bool value) {
  changeInput([&](OnboardingSyncingStepInput& in) { in.waitsForPhone = value; });
}

void OnboardingSyncingStepController::appear() {
  // Before componentComplete() this call is dropped, not queued.
  if (step_) step_->appear();
}
void OnboardingSyncingStepController::disappear() {
  if (step_) step_->disappear();
}
void OnboardingSyncingStepController::retry() {
  if (step_) step_->retry();
}
void OnboardingSyncingStepController::reconnect() {
  if (step_) step_->reconnect();
}

// ---- Resync ----

namespace {

// Any name other than the two tested, an empty one included, counts as uploading.
OnboardingResyncState resyncState(const QString& name) {
  if (name == QLatin1String("failed")) return OnboardingResyncState::failed;
  if (name == QLatin1String("synced")) return OnboardingResyncState::synced;
  return OnboardingResyncState::uploading;
}

}  // namespace

OnboardingResyncStepController::OnboardingResyncStepController(QObject* parent) : QObject(parent) {
  QPointer<OnboardingResyncStepController> self(this);
  step_ = std::make_unique<OnboardingResyncStep>(OnboardingResyncStep::Actions{
      .start =
          [self] {
            if (self) Q_EMIT self->startRequested();
          },
      .synced =
          [self] {
            if (self) Q_EMIT self->synced();
          }});
}

OnboardingResyncStepController::~OnboardingResyncStepController() = default;

void OnboardingResyncStepController::setState(const QString& state) {
  if (state == state_) return;
  state_ = state;
  Q_EMIT inputChanged();
  present();
  // Runs after present(), so a signal raised by the step meets the new presentation.
  step_->update(resyncState(state));
}

// Detail text affects only the presentation, so the step is not updated.
void OnboardingResyncStepController::setDetailText(const QString& text) {
  if (text == detailText_) return;
  detailText_ = text;
  Q_EMIT inputChanged();
  present();
}

void OnboardingResyncStepController::present() {
  const OnboardingResyncStepPresentation presentation =
      presentOnboardingResyncStep(resyncState(state_), !detailText_.isEmpty());
  if (presentation == presentation_) return;
  presentation_ = presentation;
  Q_EMIT presentationChanged();
}

void OnboardingResyncStepController::appear() { step_->appear(); }
void OnboardingResyncStepController::disappear() { step_->disappear(); }
void OnboardingResyncStepController::retry() { step_->retry(); }

// ---- Success ----

OnboardingSuccessStepController::OnboardingSuccessStepController(QObject* parent) : QObject(parent) {
  QPointer<OnboardingSuccessStepController> self(this);
  OnboardingSuccessStep::Dependencies d;
  d.reportProvider = [self](std::function<void(std::string)> done) {
    // The source is looked up at each request, so it can be set after construction; without one,
    // done is not called.
    if (self && self->reportSource_) self->reportSource_->request(std::move(done));
  };
  d.writeClipboard = writeClipboardText;
  d.didCopyDebugChanged = [self] {
    if (self) Q_EMIT self->didCopyDebugChanged();
  };
  step_ = std::make_unique<OnboardingSuccessStep>(std::move(d));
}

OnboardingSuccessStepController::~OnboardingSuccessStepController() = default;

void OnboardingSuccessStepController::copyDebug() { step_->copyDebug(); }
void OnboardingSuccessStepController::disappear() { step_->disappear(); }

}  // namespace pandrel::screens

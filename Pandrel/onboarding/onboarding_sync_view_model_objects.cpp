/*
 * Copies the published values of two sync view models into plain fields behind Qt properties, so
 * that screens can bind to them. Each constructor subscribes field by field, and a published
 * change is converted, stored and announced by the property's signal. The intents go the other
 * way, straight into the model, and their effects come back through the subscriptions.
 */
#include "onboarding/onboarding_sync_view_model_objects.h"

#include "onboarding/onboarding_object_mirror.h"

namespace pandrel::onboarding {

OnboardingSyncingViewModelObject::OnboardingSyncingViewModelObject(std::shared_ptr<OnboardingSyncingViewModel> model,
                                                                   QObject* parent)
    : QObject(parent), model_(std::move(model)) {
  using Self = OnboardingSyncingViewModelObject;
  const auto text = [](const auto& value) { return qtText(value); };
  const auto same = [](const auto& value) { return value; };
  // The subscriptions write into this object's fields. subscriptions_ is the last member declared,
  // so it is destroyed first, before the strings and the model the callbacks use.
  subscriptions_.push_back(mirror(this, model_->progress(), &Self::progress_, &Self::progressChanged, same));
  subscriptions_.push_back(mirror(this, model_->statusText(), &Self::statusText_, &Self::statusTextChanged, text));
  subscriptions_.push_back(mirror(this, model_->detailText(), &Self::detailText_, &Self::detailTextChanged, text));
  subscriptions_.push_back(
      mirror(this, model_->errorMessage(), &Self::errorMessage_, &Self::errorMessageChanged, text));
  subscriptions_.push_back(mirror(this, model_->isComplete(), &Self::isComplete_, &Self::isCompleteChanged, same));
  subscriptions_.push_back(
      mirror(this, model_->requiresPairing(), &Self::requiresPairing_, &Self::requiresPairingChanged, same));
  subscriptions_.push_back(
      mirror(this, model_->waitsForPhone(), &Self::waitsForPhone_, &Self::waitsForPhoneChanged, same));
}

void OnboardingSyncingViewModelObject::start(const QString& targetDeviceId) {
  // The model takes an optional, which a QString property cannot express, so a null or empty
  // string becomes nullopt.
  model_->start(targetDeviceId.isEmpty() ? std::nullopt : std::optional<std::string>(targetDeviceId.toStdString()));
}

void OnboardingSyncingViewModelObject::cancel() { model_->cancel(); }

OnboardingResyncViewModelObject::OnboardingResyncViewModelObject(std::shared_ptr<OnboardingResyncViewModel> model,
                                                                 QObject* parent)
    : QObject(parent), model_(std::move(model)) {
  using Self = OnboardingResyncViewModelObject;
  using State = OnboardingResyncViewModel::State;
  const auto text = [](const auto& value) { return qtText(value); };
  // Subscribed by hand because one published state feeds two properties that share a signal.
  subscriptions_.push_back(model_->state().subscribe([this](const State& state) {
    // Indexed by the kind's numeric value, so the names must stay in the order of the enumerators,
    // and a new kind needs its name here.
    static const QString kNames[] = {QStringLiteral("failed"), QStringLiteral("uploading"), QStringLiteral("synced")};
    const QString name = kNames[static_cast<int>(state.kind)];
    const QString message = state.kind == State::Kind::failed ? qtText(state.message) : QString();
    // Both parts are compared: a second failure with another text is announced, while uploading
    // followed by uploading is not.
    if (name == state_ && message == failureMessage_) return;
    // Both fields are set before the signal, so a slot that reads either property sees a matching
    // pair.
    state_ = name;
    failureMessage_ = message;
    Q_EMIT stateChanged();
  }));
  subscriptions_.push_back(mirror(this, model_->statusText(), &Self::statusText_, &Self::statusTextChanged, text));
  subscriptions_.push_back(mirror(this, model_->detailText(), &Self::detailText_, &Self::detailTextChanged, text));
  subscriptions_.push_back(
      mirror(this, model_->progress(), &Self::progress_, &Self::progressChanged, [](double value) { return value; }));
}

void OnboardingResyncViewModelObject::start() { model_->start(); }

}  // namespace pandrel::onboarding

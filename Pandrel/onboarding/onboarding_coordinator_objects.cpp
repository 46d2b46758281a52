/*
 * Publishes the coordinator's state to Qt in one direction and passes screen actions back in the
 * other. The constructor subscribes to each observable it mirrors; a callback stores a Qt-typed
 * copy in a member and then emits the property's signal, so reading a property never asks the
 * coordinator. Actions convert their text argument and forward it without touching the copies,
 * which change only when the coordinator publishes. The subscriptions are the last member
 * declared, so they are destroyed before the fields their callbacks write.
 */
#include "onboarding/onboarding_coordinator_objects.h"

#include "onboarding/onboarding_object_mirror.h"

namespace pandrel::onboarding {

OnboardingCoordinatorObject::OnboardingCoordinatorObject(std::shared_ptr<OnboardingCoordinator> coordinator,
                                                         QObject* parent)
    : QObject(parent), coordinator_(std::move(coordinator)) {
  using Self = OnboardingCoordinatorObject;
  const auto same = [](bool value) { return value; };
  // Written out instead of using mirror() because one change feeds two members. Name and order are
  // both stored before the single signal, so a slot reading either property sees a matching pair.
  // The name starts empty, so the step delivered during construction passes the comparison.
  subscriptions_.push_back(coordinator_->currentStep().subscribe([this](const OnboardingStep& step) {
    const QString name = QString::fromUtf8(rawValue(step).data(), static_cast<qsizetype>(rawValue(step).size()));
    if (name == currentStep_) return;
    currentStep_ = name;
    currentStepOrder_ = static_cast<int>(step);
    Q_EMIT currentStepChanged();
  }));
  subscriptions_.push_back(mirror(this, coordinator_->hasOpenedFullDiskAccessSettings(),
                                  &Self::hasOpenedFullDiskAccessSettings_,
                                  &Self::hasOpenedFullDiskAccessSettingsChanged, same));
  subscriptions_.push_back(mirror(this, coordinator_->isConfirmingFullDiskAccess(), &Self::isConfirmingFullDiskAccess_,
                                  &Self::isConfirmingFullDiskAccessChanged, same));
  subscriptions_.push_back(mirror(this, coordinator_->isPrefetchingMessageStats(), &Self::isPrefetchingMessageStats_,
                                  &Self::isPrefetchingMessageStatsChanged, same));
  subscriptions_.push_back(mirror(this, coordinator_->messageStatsSummary(), &Self::hasMessageStatsSummary_,
                                  &Self::hasMessageStatsSummaryChanged,
                                  [](const std::optional<OnboardingMessageStatsSummary>& summary) {
                                    return summary.has_value();
                                  }));
  subscriptions_.push_back(mirror(this, coordinator_->pairedIPhoneDeviceId(), &Self::pairedIPhoneDeviceId_,
                                  &Self::pairedIPhoneDeviceIdChanged,
                                  [](const std::optional<std::string>& id) { return qtText(id); }));
  subscriptions_.push_back(mirror(this, coordinator_->shouldOfferSyncRestart(), &Self::shouldOfferSyncRestart_,
                                  &Self::shouldOfferSyncRestartChanged, same));
}

void OnboardingCoordinatorObject::setCurrentStep(const QString& step) {
  // A name that matches no step yields nullopt and the call ends here, leaving the coordinator
  // untouched.
  if (const std::optional<OnboardingStep> known = fromRawValue<OnboardingStep>(step.toStdString())) {
    coordinator_->setCurrentStep(*known);
  }
}

void OnboardingCoordinatorObject::beginInitialSync(const QString& targetDeviceId) {
  coordinator_->beginInitialSync(targetDeviceId.isEmpty() ? std::nullopt
                                                          : std::optional<std::string>(targetDeviceId.toStdString()));
}

}  // namespace pandrel::onboarding

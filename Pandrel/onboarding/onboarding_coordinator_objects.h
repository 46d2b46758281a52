// The onboarding coordinator as the root view binds to it: a QObject whose properties mirror the
// coordinator's published state and whose invokable methods are the screens' actions. Steps travel as
// their case names ("whyAccess"); `currentStepOrder` is the step's place in the declaration order,
// which chooses the slide direction of a transition. It holds no logic of its own.
//
// Threads: the Qt thread that runs the main queue. The object keeps its coordinator alive and copies
// every published change, announcing it with the property's signal (a change to the same value says
// nothing).
#pragma once

#include <memory>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QString>

#include "onboarding/onboarding_coordinator.h"
#include "runtime/subscription.h"

namespace pandrel::onboarding {

class OnboardingCoordinatorObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString currentStep READ currentStep NOTIFY currentStepChanged)
  Q_PROPERTY(int currentStepOrder READ currentStepOrder NOTIFY currentStepChanged)
  Q_PROPERTY(bool hasOpenedFullDiskAccessSettings READ hasOpenedFullDiskAccessSettings NOTIFY
                 hasOpenedFullDiskAccessSettingsChanged)
  Q_PROPERTY(bool isConfirmingFullDiskAccess READ isConfirmingFullDiskAccess NOTIFY isConfirmingFullDiskAccessChanged)
  Q_PROPERTY(bool isPrefetchingMessageStats READ isPrefetchingMessageStats NOTIFY isPrefetchingMessageStatsChanged)
  // Whether the statistics are ready (the summary itself reaches the stamp cards in C++).
  Q_PROPERTY(bool hasMessageStatsSummary READ hasMessageStatsSummary NOTIFY hasMessageStatsSummaryChanged)
  // Empty when no phone was chosen.
  Q_PROPERTY(QString pairedIPhoneDeviceId READ pairedIPhoneDeviceId NOTIFY pairedIPhoneDeviceIdChanged)
  Q_PROPERTY(bool shouldOfferSyncRestart READ shouldOfferSyncRestart NOTIFY shouldOfferSyncRestartChanged)

 public:
  explicit OnboardingCoordinatorObject(std::shared_ptr<OnboardingCoordinator> coordinator, QObject* parent = nullptr);

  const std::shared_ptr<OnboardingCoordinator>& coordinator() const { return coordinator_; }

  QString currentStep() const { return currentStep_; }
  int currentStepOrder() const { return currentStepOrder_; }
  bool hasOpenedFullDiskAccessSettings() const { return hasOpenedFullDiskAccessSettings_; }
  bool isConfirmingFullDiskAccess() const { return isConfirmingFullDiskAccess_; }
  bool isPrefetchingMessageStats() const { return isPrefetchingMessageStats_; }
  bool hasMessageStatsSummary() const { return hasMessageStatsSummary_; }
  QString pairedIPhoneDeviceId() const { return pairedIPhoneDeviceId_; }
  bool shouldOfferSyncRestart() const { return shouldOfferSyncRestart_; }

  // The root view's own moves (ready, warpPreview, resynced); an unknown name does nothing.
  Q_INVOKABLE void setCurrentStep(const QString& step);
  Q_INVOKABLE void performPrimaryAction() { coordinator_->performPrimaryAction(); }
  Q_INVOKABLE void advanceFromIntro() { coordinator_->advanceFromIntro(); }
  Q_INVOKABLE void goBack() { coordinator_->goBack(); }
  Q_INVOKABLE void openFullDiskAccessSettings() { coordinator_->openFullDiskAccessSettings(); }
  Q_INVOKABLE void confirmFullDiskAccess() { coordinator_->confirmFullDiskAccess(); }
  Q_INVOKABLE void restartForFullDiskAccess() { coordinator_->restartForFullDiskAccess(); }
  // An empty id starts without a chosen phone.
  Q_INVOKABLE void beginInitialSync(const QString& targetDeviceId);
  Q_INVOKABLE void restartInitialSync() { coordinator_->restartInitialSync(); }
  Q_INVOKABLE void completeOnboarding() { coordinator_->completeOnboarding(); }
  Q_INVOKABLE void requestSyncAgain() { coordinator_->requestSyncAgain(); }
  Q_INVOKABLE void refreshFullDiskAccessStatus() { coordinator_->refreshFullDiskAccessStatus(); }
  Q_INVOKABLE void copyDiagnosticsReport() { coordinator_->copyDiagnosticsReport(); }

 Q_SIGNALS:
  void currentStepChanged();
  void hasOpenedFullDiskAccessSettingsChanged();
  void isConfirmingFullDiskAccessChanged();
  void isPrefetchingMessageStatsChanged();
  void hasMessageStatsSummaryChanged();
  void pairedIPhoneDeviceIdChanged();
  void shouldOfferSyncRestartChanged();

 private:
  std::shared_ptr<OnboardingCoordinator> coordinator_;
  QString currentStep_;
  int currentStepOrder_ = 0;
  bool hasOpenedFullDiskAccessSettings_ = false;
  bool isConfirmingFullDiskAccess_ = false;
  bool isPrefetchingMessageStats_ = false;
  bool hasMessageStatsSummary_ = false;
  QString pairedIPhoneDeviceId_;
  bool shouldOfferSyncRestart_ = false;
  std::vector<runtime::Subscription> subscriptions_;
};

}  // namespace pandrel::onboarding

// The onboarding sync view models as the screens bind to them: QObjects whose properties mirror the
// published state of OnboardingSyncingViewModel and OnboardingResyncViewModel, with their intents
// as invokable methods. They hold no logic of their own.
//
// Threads: the Qt thread that runs the main queue. Each object keeps its model alive and copies every
// published change, announcing it with the property's signal (a change to the same value says
// nothing).
#pragma once

#include <memory>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QString>

#include "onboarding/onboarding_resync_view_model.h"
#include "onboarding/onboarding_syncing_view_model.h"
#include "runtime/subscription.h"

namespace pandrel::onboarding {

class OnboardingSyncingViewModelObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  // Whether the last step of the bar animates (ease-in-out over progressAnimationSeconds).
  Q_PROPERTY(bool progressAnimated READ progressAnimated NOTIFY progressChanged)
  Q_PROPERTY(double progressAnimationSeconds READ progressAnimationSeconds CONSTANT)
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
  // Empty when there is no second line.
  Q_PROPERTY(QString detailText READ detailText NOTIFY detailTextChanged)
  // Empty when there is no failure.
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(bool isComplete READ isComplete NOTIFY isCompleteChanged)
  Q_PROPERTY(bool requiresPairing READ requiresPairing NOTIFY requiresPairingChanged)
  // The active run waits for the phone.
  Q_PROPERTY(bool waitsForPhone READ waitsForPhone NOTIFY waitsForPhoneChanged)

 public:
  explicit OnboardingSyncingViewModelObject(std::shared_ptr<OnboardingSyncingViewModel> model,
                                            QObject* parent = nullptr);

  double progress() const { return progress_.fraction; }
  bool progressAnimated() const { return progress_.animated; }
  double progressAnimationSeconds() const { return kOnboardingProgressAnimationSeconds; }
  QString statusText() const { return statusText_; }
  QString detailText() const { return detailText_; }
  QString errorMessage() const { return errorMessage_; }
  bool isComplete() const { return isComplete_; }
  bool requiresPairing() const { return requiresPairing_; }
  bool waitsForPhone() const { return waitsForPhone_; }

  // An empty id lets the service choose the phone.
  Q_INVOKABLE void start(const QString& targetDeviceId);
  Q_INVOKABLE void cancel();

 Q_SIGNALS:
  void progressChanged();
  void statusTextChanged();
  void detailTextChanged();
  void errorMessageChanged();
  void isCompleteChanged();
  void requiresPairingChanged();
  void waitsForPhoneChanged();

 private:
  std::shared_ptr<OnboardingSyncingViewModel> model_;
  OnboardingSyncProgress progress_;
  QString statusText_;
  QString detailText_;
  QString errorMessage_;
  bool isComplete_ = false;
  bool requiresPairing_ = false;
  bool waitsForPhone_ = false;
  std::vector<runtime::Subscription> subscriptions_;
};

class OnboardingResyncViewModelObject final : public QObject {
  Q_OBJECT
  // "uploading", "failed" or "synced".
  Q_PROPERTY(QString state READ state NOTIFY stateChanged)
  // The failure's text while the state is "failed", else empty.
  Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY stateChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
  Q_PROPERTY(QString detailText READ detailText NOTIFY detailTextChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)

 public:
  explicit OnboardingResyncViewModelObject(std::shared_ptr<OnboardingResyncViewModel> model, QObject* parent = nullptr);

  QString state() const { return state_; }
  QString failureMessage() const { return failureMessage_; }
  QString statusText() const { return statusText_; }
  QString detailText() const { return detailText_; }
  double progress() const { return progress_; }

  Q_INVOKABLE void start();

 Q_SIGNALS:
  void stateChanged();
  void statusTextChanged();
  void detailTextChanged();
  void progressChanged();

 private:
  std::shared_ptr<OnboardingResyncViewModel> model_;
  QString state_;
  QString failureMessage_;
  QString statusText_;
  QString detailText_;
  double progress_ = 0;
  std::vector<runtime::Subscription> subscriptions_;
};

}  // namespace pandrel::onboarding

// The sync screens' logic as QML elements of Pandrel.Screens.Sync. Each screen makes its controller,
// binds the view model's values to the controller's inputs, calls appear() when the screen is made
// and disappear() when it is destroyed (never when its window is hidden), and forwards the
// controller's requests to the view model and its own creator. The decisions live in the plain C++
// steps (onboarding_syncing_step.h, onboarding_resync_step.h, onboarding_success_step.h).
//
// Threads: the GUI thread, which runs the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

#include "sync/onboarding_resync_step.h"
#include "sync/onboarding_success_step.h"
#include "sync/onboarding_syncing_step.h"

namespace pandrel::screens {

// Clears the application's clipboard, then sets `text` as its plain text.
void writeClipboardText(const std::string& text);

// Where the screens get the diagnostics report: a builder the host gives (the report takes the
// statistics, the sync history and recent log lines the host holds). The screens receive it as a
// property.
class OnboardingDiagnosticsReportSource : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the host")

 public:
  // Produces the report later, by calling `done` on the main queue.
  using Build = std::function<void(std::function<void(std::string report)> done)>;
  explicit OnboardingDiagnosticsReportSource(Build build, QObject* parent = nullptr)
      : QObject(parent), build_(std::move(build)) {}

  void request(std::function<void(std::string report)> done) const { build_(std::move(done)); }
  // "Copy Diagnostics": the report, when built, becomes the clipboard's only content.
  Q_INVOKABLE void copyToClipboard() const;

 private:
  Build build_;
};

class OnboardingSyncingStepController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  // Read once, when the element is complete.
  Q_PROPERTY(QString targetDeviceId MEMBER targetDeviceId_)
  Q_PROPERTY(QString detailText READ detailText WRITE setDetailText NOTIFY inputChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY inputChanged)
  Q_PROPERTY(bool isComplete READ isComplete WRITE setIsComplete NOTIFY inputChanged)
  Q_PROPERTY(bool requiresPairing READ requiresPairing WRITE setRequiresPairing NOTIFY inputChanged)
  Q_PROPERTY(bool waitsForPhone READ waitsForPhone WRITE setWaitsForPhone NOTIFY inputChanged)
  // Whether the tunnel backdrop window exists and is on screen; the hand-off reads it when it runs.
  Q_PROPERTY(bool backdropVisible MEMBER backdropVisible_)
  Q_PROPERTY(bool showsDetail READ showsDetail NOTIFY presentationChanged)
  Q_PROPERTY(bool showsFailureCard READ showsFailureCard NOTIFY presentationChanged)
  Q_PROPERTY(bool showsReconnect READ showsReconnect NOTIFY presentationChanged)

 public:
  explicit OnboardingSyncingStepController(QObject* parent = nullptr) : QObject(parent) {}
  ~OnboardingSyncingStepController() override;

  void classBegin() override {}
  void componentComplete() override;

  QString detailText() const { return detailText_; }
  QString errorMessage() const { return errorMessage_; }
  bool isComplete() const { return input_.isComplete; }
  bool requiresPairing() const { return input_.requiresPairing; }
  bool waitsForPhone() const { return input_.waitsForPhone; }
  void setDetailText(const QString& text);
  void setErrorMessage(const QString& text);
  void setIsComplete(bool value);
  void setRequiresPairing(bool value);
  void setWaitsForPhone(bool value);

  bool showsDetail() const { return presentation_.showsDetail; }
  bool showsFailureCard() const { return presentation_.showsFailureCard; }
  bool showsReconnect() const { return presentation_.showsReconnect; }

  Q_INVOKABLE void appear();
  Q_INVOKABLE void disappear();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void reconnect();

 Q_SIGNALS:
  void inputChanged();
  void presentationChanged();
  // An empty id lets the service choose the phone.
  void startRequested(const QString& targetDeviceId);
  void cancelRequested();
  void completed();
  void pairingRequired();

 private:
  void changeInput(const std::function<void(OnboardingSyncingStepInput&)>& change);

  QString targetDeviceId_;
  QString detailText_;
  QString errorMessage_;
  bool backdropVisible_ = false;
  OnboardingSyncingStepInput input_;
  OnboardingSyncingStepPresentation presentation_;
  std::unique_ptr<OnboardingSyncingStep> step_;
};

class OnboardingResyncStepController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "uploading", "failed" or "synced", as the resync view model's object says.
  Q_PROPERTY(QString state READ state WRITE setState NOTIFY inputChanged)
  Q_PROPERTY(QString detailText READ detailText WRITE setDetailText NOTIFY inputChanged)
  Q_PROPERTY(bool showsDetail READ showsDetail NOTIFY presentationChanged)
  Q_PROPERTY(bool showsFailureCard READ showsFailureCard NOTIFY presentationChanged)
  // The bar's linear glide to each new value.
  Q_PROPERTY(double progressAnimationSeconds READ progressAnimationSeconds CONSTANT)

 public:
  explicit OnboardingResyncStepController(QObject* parent = nullptr);
  ~OnboardingResyncStepController() override;

  QString state() const { return state_; }
  QString detailText() const { return detailText_; }
  void setState(const QString& state);
  void setDetailText(const QString& text);
  bool showsDetail() const { return presentation_.showsDetail; }
  bool showsFailureCard() const { return presentation_.showsFailureCard; }
  double progressAnimationSeconds() const { return OnboardingResyncStep::kProgressAnimationSeconds; }

  Q_INVOKABLE void appear();
  Q_INVOKABLE void disappear();
  Q_INVOKABLE void retry();

 Q_SIGNALS:
  void inputChanged();
  void presentationChanged();
  void startRequested();
  void synced();

 private:
  void present();

  QString state_ = QStringLiteral("uploading");
  QString detailText_;
  OnboardingResyncStepPresentation presentation_;
  std::unique_ptr<OnboardingResyncStep> step_;
};

class OnboardingSuccessStepController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Where "Copy Debug" gets the report; without one a press does nothing.
  Q_PROPERTY(pandrel::screens::OnboardingDiagnosticsReportSource* reportSource MEMBER reportSource_)
  Q_PROPERTY(bool didCopyDebug READ didCopyDebug NOTIFY didCopyDebugChanged)

 public:
  explicit OnboardingSuccessStepController(QObject* parent = nullptr);
  ~OnboardingSuccessStepController() override;

  bool didCopyDebug() const { return step_->didCopyDebug(); }

  Q_INVOKABLE void copyDebug();
  Q_INVOKABLE void disappear();

 Q_SIGNALS:
  void didCopyDebugChanged();

 private:
  OnboardingDiagnosticsReportSource* reportSource_ = nullptr;
  std::unique_ptr<OnboardingSuccessStep> step_;
};

}  // namespace pandrel::screens

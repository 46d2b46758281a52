// The connect-iPhone step as ConnectIPhoneStepView.qml binds to it: a QObject that owns the step's
// controller and mirrors what the screen shows (phase, picture, caption, footer, QR payload) as
// properties, with the screen's reactions and the footer's presses as invokable methods. It decides
// nothing itself. The step's two ways out are signals. When a pairing session ends (paired, expired,
// left), its link is taken off the clipboard if it is still there.
//
// Threads: the Qt thread that runs the main queue; made, used and destroyed there.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QVariant>

#include "connect_iphone_step_controller.h"

namespace pandrel::screens {

class ConnectIPhoneStepObject final : public QObject {
  Q_OBJECT
  // "interruptedSetup", "pairingLoading" or "pairingReady".
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(double phaseAnimationSeconds READ phaseAnimationSeconds NOTIFY changed)
  // "interruptedSetup", "awaitingConfirmation", "paired" or "qrCard".
  Q_PROPERTY(QString visual READ visual NOTIFY changed)
  // A qrCodeAssemblyPayload, or null while the code is being made (the loading squares show). Its own
  // signal, sent only when another code (or none) is shown, so the code's tiles are not made again on
  // every other change.
  Q_PROPERTY(QVariant qrPayload READ qrPayload NOTIFY qrPayloadChanged)
  // The normalised phone name under the phone symbol while the pairing waits to be confirmed.
  Q_PROPERTY(QString deviceName READ deviceName NOTIFY changed)
  Q_PROPERTY(QString pairedDeviceTitle READ pairedDeviceTitle NOTIFY changed)
  // The caption; an empty text for an absent line, except the error line (hasError).
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString instruction READ instruction NOTIFY changed)
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // The footer's leading (secondary) button.
  Q_PROPERTY(bool hasLeading READ hasLeading NOTIFY changed)
  Q_PROPERTY(QString leadingTitle READ leadingTitle NOTIFY changed)
  Q_PROPERTY(QString leadingSymbol READ leadingSymbol NOTIFY changed)
  Q_PROPERTY(bool leadingEnabled READ leadingEnabled NOTIFY changed)
  // The footer's trailing primary button.
  Q_PROPERTY(bool hasPrimary READ hasPrimary NOTIFY changed)
  Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY changed)
  Q_PROPERTY(double primaryMinWidth READ primaryMinWidth NOTIFY changed)
  Q_PROPERTY(bool primaryLoading READ primaryLoading NOTIFY changed)
  // The pairing link the share button hands on; empty when there is no share button.
  Q_PROPERTY(QString shareURL READ shareURL NOTIFY changed)
  Q_PROPERTY(QString shareLabel READ shareLabel CONSTANT)

 public:
  struct Dependencies {
    std::shared_ptr<ConnectIPhonePairing> pairing;
    std::shared_ptr<runtime::Queue> mainQueue;
    std::shared_ptr<runtime::Executor> background;  // default: the shared pool
    ConnectIPhoneStepController::PayloadMaker makePayload;  // default: makePairingQRCodePayload
    bool showsInterruptedSetup = false;
  };

  explicit ConnectIPhoneStepObject(Dependencies dependencies, QObject* parent = nullptr);
  ~ConnectIPhoneStepObject() override;

  ConnectIPhoneStepController& controller() const { return *controller_; }

  QString phase() const;
  double phaseAnimationSeconds() const { return controller_->phaseAnimationSeconds(); }
  QString visual() const;
  QVariant qrPayload() const;
  QString deviceName() const { return controller_->pairingDeviceDisplay().name; }
  QString pairedDeviceTitle() const { return controller_->pairedDeviceTitle(); }
  QString title() const { return caption_.title; }
  QString subtitle() const { return caption_.subtitle.value_or(QString()); }
  QString instruction() const { return caption_.instruction.value_or(QString()); }
  QString status() const { return caption_.status.value_or(QString()); }
  bool hasError() const { return caption_.error.has_value(); }
  QString error() const { return caption_.error.value_or(QString()); }
  bool hasLeading() const { return footer_.leading.has_value(); }
  QString leadingTitle() const { return footer_.leading ? footer_.leading->title : QString(); }
  QString leadingSymbol() const { return footer_.leading ? footer_.leading->systemName : QString(); }
  bool leadingEnabled() const { return footer_.leading && footer_.leading->enabled; }
  bool hasPrimary() const { return footer_.trailing.has_value(); }
  QString primaryTitle() const { return footer_.trailing ? footer_.trailing->title : QString(); }
  double primaryMinWidth() const { return footer_.trailing ? footer_.trailing->minWidth : 0; }
  bool primaryLoading() const { return footer_.trailing && footer_.trailing->isLoading; }
  QString shareURL() const { return footer_.shareURL ? QString::fromStdString(*footer_.shareURL) : QString(); }
  QString shareLabel() const { return QString::fromUtf8(kPairingShareButtonLabel); }

  Q_INVOKABLE void appear();
  Q_INVOKABLE void disappear();
  // The footer's buttons; a press of a button that is not there (or is disabled) does nothing.
  Q_INVOKABLE void pressLeading();
  Q_INVOKABLE void pressPrimary();

 Q_SIGNALS:
  void changed();
  void qrPayloadChanged();
  // Leave the screen backwards.
  void backRequested();
  // Start the first sync: with the paired phone's device id, or with `hasTarget` false without one.
  void startSyncRequested(const QString& targetDeviceId, bool hasTarget);

 private:
  void refresh();
  // Takes the link of the pairing session that has ended off the clipboard, if it is still there.
  void endSessionLink();

  std::shared_ptr<ConnectIPhoneStepController> controller_;
  ConnectIPhoneCaption caption_;
  ConnectIPhoneFooter footer_;
  std::optional<QString> shownPayloadKey_;  // the assembly key of the payload QML last read
  // The link of the pairing session under way (the share button may have copied it); empty once the
  // session is paired, expired or left.
  QString sessionLink_;
};

}  // namespace pandrel::screens

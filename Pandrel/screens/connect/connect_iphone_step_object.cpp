/*
 * Presents the step controller to a Qt interface, turning its callbacks into signals and its enums
 * into strings. Changes in the controller arrive through refresh(), which rereads the caption and
 * footer, follows the session's link and then emits. Button presses act on the footer cached
 * there. The link is remembered so that it can be taken off the clipboard when the session ends,
 * the screen is left or the object is destroyed.
 */
#include "connect_iphone_step_object.h"

#include <QPointer>

#include "pairing_link_clipboard.h"

namespace pandrel::screens {

ConnectIPhoneStepObject::ConnectIPhoneStepObject(Dependencies d, QObject* parent) : QObject(parent) {
  // The pointer turns null when this object is destroyed, so a callback that the controller runs
  // later does nothing.
  QPointer<ConnectIPhoneStepObject> self(this);
  ConnectIPhoneStepController::Dependencies c;
  c.pairing = std::move(d.pairing);
  c.mainQueue = std::move(d.mainQueue);
  c.background = std::move(d.background);
  c.makePayload = std::move(d.makePayload);
  c.showsInterruptedSetup = d.showsInterruptedSetup;
  c.onBack = [self] {
    if (self) Q_EMIT self->backRequested();
  };
  c.onStartSync = [self](std::optional<std::string> target) {
    // The flag is needed because an absent device and an empty id both give an empty string.
    if (self) Q_EMIT self->startSyncRequested(QString::fromStdString(target.value_or("")), target.has_value());
  };
  c.onChange = [self] {
    if (self) self->refresh();
  };
  controller_ = ConnectIPhoneStepController::create(std::move(c));
  // Fills the caches before the first change arrives, so a press or a read right after
  // construction sees the real footer and caption.
  caption_ = controller_->caption();
  footer_ = controller_->footer();
}

ConnectIPhoneStepObject::~ConnectIPhoneStepObject() { endSessionLink(); }

void ConnectIPhoneStepObject::endSessionLink() {
  // The clipboard is cleared first, while the link is still known.
  clearLinkFromClipboard(sessionLink_);
  sessionLink_.clear();
}

void ConnectIPhoneStepObject::refresh() {
  caption_ = controller_->caption();
  footer_ = controller_->footer();
  // The session's link lives until the phone has paired, the session has expired or another one
  // replaced it.
  const ConnectIPhonePairingState state = controller_->pairingState();
  const bool ended = state.isPaired || state.needsNewPairingCode ||
                     state.errorMessage == std::string(ConnectIPhoneStepController::kPairingExpiredMessage);
  const auto& link = controller_->generatedPairingURLString();
  const QString live = link && !ended ? QString::fromStdString(*link) : QString();
  // Acts only when the link differs, so repeated changes leave the clipboard alone. When link B
  // replaces link A, A is cleared before B is remembered; an ended session gives an empty link.
  if (live != sessionLink_) {
    endSessionLink();
    sessionLink_ = live;
  }
  const auto& payload = controller_->pairingQRCodePayload();
  const std::optional<QString> payloadKey = payload ? std::optional(payload->assemblyKey) : std::nullopt;
  // Comparing keys avoids announcing the same QR code again on each unrelated change.
  if (payloadKey != shownPayloadKey_) {
    shownPayloadKey_ = payloadKey;
    Q_EMIT qrPayloadChanged();
  }
  Q_EMIT changed();
}

QString ConnectIPhoneStepObject::phase() const {
  switch (controller_->phase()) {
    case ConnectIPhonePhase::interruptedSetup:
      return QStringLiteral("interruptedSetup");
    case ConnectIPhonePhase::pairingLoading:
      return QStringLiteral("pairingLoading");
    case ConnectIPhonePhase::pairingReady:
      return QStringLiteral("pairingReady");
  }
  return {};
}

QString ConnectIPhoneStepObject::visual() const {
  switch (controller_->visual()) {
    case ConnectIPhoneVisual::interruptedSetup:
      return QStringLiteral("interruptedSetup");
    case ConnectIPhoneVisual::awaitingConfirmation:
      return QStringLiteral("awaitingConfirmation");
    case ConnectIPhoneVisual::paired:
      return QStringLiteral("paired");
    case ConnectIPhoneVisual::qrCard:
      return QStringLiteral("qrCard");
  }
  return {};
}

QVariant ConnectIPhoneStepObject::qrPayload() const {
  const auto& payload = controller_->pairingQRCodePayload();
  return payload ? QVariant::fromValue(*payload) : QVariant();
}

void ConnectIPhoneStepObject::appear() { controller_->appear(); }

void ConnectIPhoneStepObject::disappear() {
  controller_->disappear();
  endSessionLink();  // the screen is left
}

void ConnectIPhoneStepObject::pressLeading() {
  // Checked here too, so a press that reaches a disabled button is ignored.
  if (footer_.leading && footer_.leading->enabled) controller_->perform(footer_.leading->action);
}

void ConnectIPhoneStepObject::pressPrimary() {
  if (footer_.trailing && !footer_.trailing->isLoading) controller_->perform(footer_.trailing->action);
}

}  // namespace pandrel::screens

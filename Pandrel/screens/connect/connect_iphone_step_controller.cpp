/*
 * Runs the pairing screen as a small state machine. Asking for a code enters the loading phase, a
 * code with a link moves it to ready, and an expired code leads back to loading after a delayed
 * check. The QR image is made off the main queue, and its result must pass a cancellation check
 * and a link comparison before it is stored. Changes are announced through changed(), after which
 * the receiver reads visual(), caption() and footer() again; these combine the phase with a fresh
 * copy of the pairing state. Delayed and queued callbacks hold the controller weakly, so they do
 * not prolong its life.
 */
#include "connect_iphone_step_controller.h"

#include <QTextBoundaryFinder>

#include "core/url.h"
#include "qr_code_image.h"
#include "runtime/thread_pool.h"
#include "text/shown_text.h"

namespace pandrel::screens {

namespace {

// At most `limit` characters (grapheme clusters) of `text`, "…" in place of the rest.
QString limited(const QString& text, int limit) {
  // Cutting at a grapheme boundary keeps an accented letter or a composed emoji whole. With limit
  // 3, "abcd" reaches its third boundary at position 3 of 4 and becomes "abc…", while "abc"
  // reaches it at the end and is returned unchanged. The mark comes on top of the limit.
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (graphemes.toNextBoundary() != -1) {
    if (++count == limit && graphemes.position() < text.size()) {
      return text.left(graphemes.position()) + QStringLiteral("…");
    }
  }
  return text;
}

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A text from the phone as every name from outside is shown (one line, no invisible formatting),
// cut to kPairingDeviceTextLimit; one grapheme beyond the limit is kept to tell that it was cut.
QString shownDeviceText(const std::string& text) {
  // An 80-character name comes back whole; of a longer one 81 characters are kept, and the second
  // cut turns them into 80 and the mark.
  return limited(text::shownText(fromUtf8(text), kPairingDeviceTextLimit + 1), kPairingDeviceTextLimit);
}

}  // namespace

NormalizedPairingDevice normalizedPairingDevice(const std::optional<std::string>& name,
                                                const std::optional<std::string>& email) {
  NormalizedPairingDevice device;
  device.name = shownDeviceText(name.value_or("iPhone"));
  if (email) {
    // An empty e-mail is left out so that the confirmation text drops its first sentence instead
    // of reading "It's signed in as . ".
    if (QString shownEmail = shownDeviceText(*email); !shownEmail.isEmpty()) device.email = std::move(shownEmail);
  }
  return device;
}

QString pairingConfirmationDetail(const std::optional<QString>& email) {
  const QString pairing = QStringLiteral("Pairing lets this Mac sync its messages to it.");
  if (!email) return pairing;
  return QStringLiteral("It's signed in as ") + *email + QStringLiteral(". ") + pairing;
}

std::optional<QRCodeAssemblyPayload> makePairingQRCodePayload(const std::string& url) {
  const auto image = shell::makeQRCodeImage(url, false, 12);
  if (!image) return std::nullopt;
  QRCodeAssemblyPayload payload;
  payload.qrImage = *image;
  payload.assemblyKey = fromUtf8(url);
  payload.tiles = QRCodeAssemblyPayload::makeTiles(payload.qrImage);
  return payload;
}

// ---- Life ----

namespace {

// The shared pool as a shared executor (it lives as long as the process).
std::shared_ptr<runtime::Executor> sharedPool() {
  // The empty deleter keeps the last released pointer from destroying a pool that is not owned
  // here.
  return std::shared_ptr<runtime::Executor>(&runtime::ThreadPool::shared(), [](runtime::Executor*) {});
}

}  // namespace

// Observing is a second step because weak_from_this() yields an empty pointer until a shared_ptr
// owns the object, which is not yet so inside the constructor.
std::shared_ptr<ConnectIPhoneStepController> ConnectIPhoneStepController::create(Dependencies dependencies) {
  auto controller = std::shared_ptr<ConnectIPhoneStepController>(new ConnectIPhoneStepController(std::move(dependencies)));
  controller->observePairing();
  return controller;
}

ConnectIPhoneStepController::ConnectIPhoneStepController(Dependencies d)
    : pairing_(std::move(d.pairing)),
      main_(d.mainQueue ? std::move(d.mainQueue) : runtime::mainQueuePtr()),
      background_(d.background ? std::move(d.background) : sharedPool()),
      makePayload_(d.makePayload ? std::move(d.makePayload) : PayloadMaker(makePairingQRCodePayload)),
      onBack_(std::move(d.onBack)),
      onStartSync_(std::move(d.onStartSync)),
      onChange_(std::move(d.onChange)),
      phase_(d.showsInterruptedSetup ? ConnectIPhonePhase::interruptedSetup : ConnectIPhonePhase::pairingLoading) {}

// An image job that is already running is not interrupted; its result finds the weak pointer empty
// and is dropped.
ConnectIPhoneStepController::~ConnectIPhoneStepController() {
  pairingChanges_.cancel();
  pairingRefreshTask_.cancel();
  pairingQRCodePayloadTask_.cancel();
}

void ConnectIPhoneStepController::observePairing() {
  std::weak_ptr<ConnectIPhoneStepController> weak = weak_from_this();
  pairingChanges_ = pairing_->observe([weak](ConnectIPhonePairingChange change) {
    const auto self = weak.lock();
    if (!self) return;
    // The handler runs before changed() so that the receiver reads the new phase. Handlers may
    // announce changes themselves, so one notice can call onChange_ more than once.
    switch (change) {
      case ConnectIPhonePairingChange::shortCode:
        self->handleShortCodeChange();
        break;
      case ConnectIPhonePairingChange::errorMessage:
        self->handleErrorMessageChange();
        break;
      case ConnectIPhonePairingChange::other:
        break;
    }
    self->changed();
  });
}

void ConnectIPhoneStepController::changed() const {
  if (onChange_) onChange_();
}

// Does not announce the change; the caller does, once the rest of its state is in place.
void ConnectIPhoneStepController::setPhase(ConnectIPhonePhase phase, double animationSeconds) {
  phase_ = phase;
  phaseAnimationSeconds_ = animationSeconds;
}

// ---- Reactions ----

void ConnectIPhoneStepController::appear() {
  // An interrupted setup waits for the user's choice. The flag is not reset later, so showing the
  // screen again requests no second code.
  if (phase_ == ConnectIPhonePhase::interruptedSetup || hasStartedPairing_) return;
  hasStartedPairing_ = true;
  beginPairing(true);
}

void ConnectIPhoneStepController::disappear() { stopPairingWork(); }

void ConnectIPhoneStepController::handleShortCodeChange() {
  // Only a screen waiting for a code takes one. A notice that the code was cleared finds no link
  // and leaves the phase as it is.
  if (phase_ != ConnectIPhonePhase::pairingLoading) return;
  const auto link = pairing_->pairingURL();
  if (!link) return;
  isRefreshingExpiredPairing_ = false;
  generatedPairingURLString_ = *link;
  preparePairingQRCode(*link);
  // The phase turns ready without waiting for the image, so pairingReady with no payload is a
  // normal state. The announcement inside preparePairingQRCode() came before this line; the one in
  // observePairing() follows it.
  setPhase(ConnectIPhonePhase::pairingReady, kReadyAnimationSeconds);
}

void ConnectIPhoneStepController::handleErrorMessageChange() {
  // While loading, an error is only shown, with a button to try again. Once a code is up, the
  // expiry message starts a refresh, a cleared message ends the refreshing status, and other
  // messages are just displayed.
  if (phase_ != ConnectIPhonePhase::pairingReady) return;
  const auto message = pairing_->state().errorMessage;
  if (!message) {
    isRefreshingExpiredPairing_ = false;
  } else if (*message == kPairingExpiredMessage) {
    refreshExpiredPairing();
  }
}

void ConnectIPhoneStepController::perform(ConnectIPhoneAction action) {
  switch (action) {
    case ConnectIPhoneAction::reconnectIPhone:
      // The flag makes a second press harmless: it returns before another pairing is requested.
      if (hasStartedPairing_) return;
      hasStartedPairing_ = true;
      beginPairing(true);
      break;
    case ConnectIPhoneAction::startFullSync:
      if (onStartSync_) onStartSync_(std::nullopt);
      break;
    case ConnectIPhoneAction::back:
      stopPairingWork();
      if (onBack_) onBack_();
      break;
    case ConnectIPhoneAction::tryAgain:
    case ConnectIPhoneAction::startAgain:
      beginPairing(true);
      break;
    case ConnectIPhoneAction::confirmAndStartSync:
      confirmAndStartSync();
      break;
  }
}

// ---- Pairing work ----

void ConnectIPhoneStepController::beginPairing(bool cancelRefreshTask) {
  // The delayed expiry check passes false because it has already cleared its own handle.
  if (cancelRefreshTask) {
    pairingRefreshTask_.cancel();
    pairingRefreshTask_ = {};
  }
  isRefreshingExpiredPairing_ = false;
  generatedPairingURLString_.reset();
  pairingQRCodePayload_.reset();
  pairingQRCodePayloadTask_.cancel();
  pairingQRCodePayloadTask_ = {};
  // Cancelling acts on whichever polling task is current, so it must come before the new pairing
  // is started.
  pairing_->cancelPolling();
  // The phase must be loading before a new code can arrive, since handleShortCodeChange() ignores
  // codes in any other phase.
  setPhase(ConnectIPhonePhase::pairingLoading, kLoadingAnimationSeconds);
  pairing_->startPairing();
  changed();
}

void ConnectIPhoneStepController::preparePairingQRCode(const std::string& link) {
  pairingQRCodePayloadTask_.cancel();
  pairingQRCodePayload_.reset();
  const auto url = core::URL::parse(link);
  // A link that does not parse gets no image, and footer() offers no share link for it either.
  if (!url) {
    changed();
    return;
  }
  // Each job keeps its own copy of the handle, so it still sees its cancellation after the member
  // has been given to a newer job.
  const runtime::CancelHandle task = runtime::CancelHandle::make();
  pairingQRCodePayloadTask_ = task;
  std::weak_ptr<ConnectIPhoneStepController> weak = weak_from_this();
  // The image is made from the parsed URL's text, but the original link travels along because that
  // is what generatedPairingURLString_ holds for the comparison.
  background_->post([task, weak, main = main_, makePayload = makePayload_, text = url->absoluteString(), link] {
    // This check only saves work. The one on the main queue decides, because the job can be
    // cancelled while the image is being made.
    if (task.isCancelled()) return;
    auto payload = makePayload(text);
    main->async([task, weak, link, payload = std::move(payload)]() mutable {
      const auto self = weak.lock();
      if (!self || task.isCancelled()) return;
      // If link A's image arrives after link B has become current, it is dropped here.
      if (self->generatedPairingURLString_ != link) return;
      // May store an empty payload when no image could be made; clearing the handle still marks
      // the job as ended.
      self->pairingQRCodePayload_ = std::move(payload);
      self->pairingQRCodePayloadTask_ = {};
      self->changed();
    });
  });
  changed();
}

void ConnectIPhoneStepController::refreshExpiredPairing() {
  // Further expiry notices neither restart the delay nor queue a second check.
  if (isRefreshingExpiredPairing_) return;
  isRefreshingExpiredPairing_ = true;
  pairingRefreshTask_.cancel();
  std::weak_ptr<ConnectIPhoneStepController> weak = weak_from_this();
  // One delayed check on the main queue; cancelling its handle drops it.
  pairingRefreshTask_ = main_->after(kExpiredRefreshDelay, [weak] {
    const auto self = weak.lock();
    if (!self || self->phase_ != ConnectIPhonePhase::pairingReady) return;
    self->pairingRefreshTask_ = {};
    // The message is read again after the 650 ms: if it still says expired, a new code is
    // requested, and if it has gone or changed, the current code stays.
    if (self->pairing_->state().errorMessage == std::optional<std::string>(kPairingExpiredMessage)) {
      self->beginPairing(false);
    } else {
      self->isRefreshingExpiredPairing_ = false;
      self->changed();
    }
  });
  changed();
}

void ConnectIPhoneStepController::confirmAndStartSync() {
  std::weak_ptr<ConnectIPhoneStepController> weak = weak_from_this();
  pairing_->confirmPairing([weak] {
    const auto self = weak.lock();
    if (!self) return;
    // This also runs after a failed confirmation. Then nothing is handed on, and the caption shows
    // the confirmation error from the published state.
    const auto state = self->pairing_->state();
    if (state.isPaired && state.pairedIPhoneDeviceId && self->onStartSync_) self->onStartSync_(state.pairedIPhoneDeviceId);
  });
}

// Unlike beginPairing(), this leaves the phase, the link and a finished image in place.
void ConnectIPhoneStepController::stopPairingWork() {
  pairingRefreshTask_.cancel();
  pairingRefreshTask_ = {};
  pairingQRCodePayloadTask_.cancel();
  pairingQRCodePayloadTask_ = {};
  pairing_->cancelPolling();
  changed();
}

// ---- Presentation ----

bool ConnectIPhoneStepController::isAwaitingConfirmation() const {
  const auto state = pairing_->state();
  return phase_ == ConnectIPhonePhase::pairingReady && state.showingConfirmation && !state.isPaired;
}

NormalizedPairingDevice ConnectIPhoneStepController::pairingDeviceDisplay() const {
  const auto state = pairing_->state();
  return normalizedPairingDevice(state.pairingDeviceName, state.pairingAppleEmail);
}

QString ConnectIPhoneStepController::pairedDeviceTitle() const {
  const auto name = pairing_->state().pairingDeviceName;
  return shownDeviceText(name.value_or("iPhone"));
}

ConnectIPhoneVisual ConnectIPhoneStepController::visual() const {
  // The order decides between overlapping states: the confirmation test excludes a paired phone,
  // and the QR card is what remains, during loading as well.
  if (phase_ == ConnectIPhonePhase::interruptedSetup) return ConnectIPhoneVisual::interruptedSetup;
  if (isAwaitingConfirmation()) return ConnectIPhoneVisual::awaitingConfirmation;
  if (phase_ == ConnectIPhonePhase::pairingReady && pairing_->state().isPaired) return ConnectIPhoneVisual::paired;
  return ConnectIPhoneVisual::qrCard;
}

namespace {
std::optional<QString> optionalText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fromUtf8(*text);
}
}  // namespace

ConnectIPhoneCaption ConnectIPhoneStepController::caption() const {
  const auto state = pairing_->state();
  ConnectIPhoneCaption caption;
  switch (phase_) {
    case ConnectIPhonePhase::interruptedSetup:
      caption.title = QStringLiteral("Setup didn’t finish");
      break;
    case ConnectIPhonePhase::pairingLoading:
      caption.title = QStringLiteral("Connect your iPhone");
      caption.instruction = QStringLiteral("Scan the code with your iPhone camera when it appears.");
      caption.error = optionalText(state.errorMessage);
      break;
    case ConnectIPhonePhase::pairingReady:
      // Paired is tested first, so it wins even if showingConfirmation is still set.
      if (state.isPaired) {
        caption.title = QStringLiteral("Paired Successfully");
        caption.status = QStringLiteral("Starting sync...");
      } else if (state.showingConfirmation) {
        const auto device = normalizedPairingDevice(state.pairingDeviceName, state.pairingAppleEmail);
        caption.title = QStringLiteral("Pair with ") + device.name + QStringLiteral("?");
        caption.subtitle = pairingConfirmationDetail(device.email);
        caption.error = optionalText(state.confirmationError);
      } else {
        caption.title = QStringLiteral("Connect your iPhone");
        caption.subtitle = QStringLiteral("Scan this code with your iPhone Camera.");
        caption.status = isRefreshingExpiredPairing_ ? QStringLiteral("Refreshing pairing code...")
                                                     : QStringLiteral("Waiting for your iPhone");
        caption.error = optionalText(state.errorMessage);
      }
      break;
  }
  return caption;
}

ConnectIPhoneFooter ConnectIPhoneStepController::footer() const {
  const auto state = pairing_->state();
  ConnectIPhoneFooter footer;
  if (phase_ == ConnectIPhonePhase::interruptedSetup) {
    footer.leading = ConnectIPhoneSecondaryButton{QStringLiteral("Reconnect iPhone"), QStringLiteral("iphone"), true,
                                                  ConnectIPhoneAction::reconnectIPhone};
    footer.trailing =
        ConnectIPhonePrimaryButton{QStringLiteral("Start Full Sync"), 180, false, ConnectIPhoneAction::startFullSync};
    return footer;
  }
  // Once paired there are no buttons at all, not even Back, while the sync is being started.
  if (phase_ == ConnectIPhonePhase::pairingReady && state.isPaired) return footer;
  // Back stays visible but is disabled during a confirmation and while a key exchange has to be
  // retried.
  footer.leading = ConnectIPhoneSecondaryButton{QStringLiteral("Back"), QStringLiteral("chevron.left"),
                                                !state.isConfirming && !state.needsKeyExchangeRetry,
                                                ConnectIPhoneAction::back};
  if (phase_ == ConnectIPhonePhase::pairingLoading) {
    // An empty message gives no button here, although caption() still passes it on as an empty
    // error line.
    if (state.errorMessage && !state.errorMessage->empty()) {
      footer.trailing = ConnectIPhonePrimaryButton{QStringLiteral("Try Again"), 180, false, ConnectIPhoneAction::tryAgain};
    }
  } else if (state.needsNewPairingCode) {
    // Tested before the confirmation, so when both flags are set the user is sent for a new code
    // rather than offered another confirmation.
    footer.trailing = ConnectIPhonePrimaryButton{QStringLiteral("Start Again"), 220, false, ConnectIPhoneAction::startAgain};
  } else if (state.showingConfirmation) {
    // "Try Again" here repeats the confirmation of the same pairing; the button with that title in
    // the loading phase requests a new code instead.
    footer.trailing = ConnectIPhonePrimaryButton{
        state.needsKeyExchangeRetry ? QStringLiteral("Try Again") : QStringLiteral("Confirm & Start Sync"), 220,
        state.isConfirming, ConnectIPhoneAction::confirmAndStartSync};
  } else if (generatedPairingURLString_ && core::URL::parse(*generatedPairingURLString_)) {
    footer.shareURL = *generatedPairingURLString_;
  }
  return footer;
}

}  // namespace pandrel::screens

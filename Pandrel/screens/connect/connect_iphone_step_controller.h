// ConnectIPhoneStepController: the onboarding screen on which the Mac pairs with the user's phone,
// without its drawing. It keeps the screen's phase (an unfinished earlier setup, waiting for a
// pairing code, the code shown), asks the pairing view model for codes, turns the pairing link into
// the QR code's payload off the main queue, replaces an expired code after a short check, confirms the
// claimed pairing and hands the paired phone's device id to `onStartSync`. What the screen shows in
// each state (the picture, the caption, the footer's buttons) is computed here from that state on
// every read; ConnectIPhoneStepView.qml only draws it.
//
// Threads: made, used and destroyed on the main queue. The QR payload is made on the background
// executor; its result comes back to the main queue and is dropped when its task was cancelled or
// the link has changed since. The start and confirm tasks belong to the pairing view model's side
// (ConnectIPhonePairing) and run to their end even when the screen has gone; a confirmation that
// ends after the controller is gone calls nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QString>

#include "connect_iphone_pairing.h"
#include "qr_code_assembly_payload.h"
#include "runtime/cancel_handle.h"
#include "runtime/clock.h"
#include "runtime/queue.h"
#include "runtime/subscription.h"

namespace pandrel::screens {

enum class ConnectIPhonePhase { interruptedSetup, pairingLoading, pairingReady };

// The picture in the screen's upper band, in this order of precedence.
enum class ConnectIPhoneVisual { interruptedSetup, awaitingConfirmation, paired, qrCard };

// The texts under the picture, top to bottom. An absent line is not shown; a present but empty error
// line is (an empty line of its height).
struct ConnectIPhoneCaption {
  QString title;
  std::optional<QString> subtitle;
  std::optional<QString> instruction;  // "Scan the code with your iPhone camera when it appears."
  std::optional<QString> status;       // the status row beside the accent dot
  std::optional<QString> error;
  friend bool operator==(const ConnectIPhoneCaption&, const ConnectIPhoneCaption&) = default;
};

// What the footer's buttons do.
enum class ConnectIPhoneAction { reconnectIPhone, startFullSync, back, tryAgain, startAgain, confirmAndStartSync };

struct ConnectIPhoneSecondaryButton {
  QString title;
  QString systemName;
  bool enabled = true;
  ConnectIPhoneAction action = ConnectIPhoneAction::back;
  friend bool operator==(const ConnectIPhoneSecondaryButton&, const ConnectIPhoneSecondaryButton&) = default;
};

struct ConnectIPhonePrimaryButton {
  QString title;
  double minWidth = 180;
  bool isLoading = false;
  ConnectIPhoneAction action = ConnectIPhoneAction::confirmAndStartSync;
  friend bool operator==(const ConnectIPhonePrimaryButton&, const ConnectIPhonePrimaryButton&) = default;
};

// The footer: the leading button, and on the trailing side either a primary button or the share
// button for the pairing link (or nothing).
struct ConnectIPhoneFooter {
  std::optional<ConnectIPhoneSecondaryButton> leading;
  std::optional<ConnectIPhonePrimaryButton> trailing;
  std::optional<std::string> shareURL;
  friend bool operator==(const ConnectIPhoneFooter&, const ConnectIPhoneFooter&) = default;
};

// The label of the pairing link's share button: on Linux it puts the link on the clipboard.
inline constexpr const char* kPairingShareButtonLabel = "Copy Link";

// A phone's name and e-mail as the screen shows them.
struct NormalizedPairingDevice {
  QString name;
  std::optional<QString> email;
  friend bool operator==(const NormalizedPairingDevice&, const NormalizedPairingDevice&) = default;
};

// The name and the e-mail come from the phone: each is shown as every name from outside is
// (text/shown_text.h: invisible formatting such as bidirectional controls removed, since it could
// make the text read as something else; control characters, line breaks and runs of white space
// made single spaces; nothing at the ends), and cut to kPairingDeviceTextLimit characters, the cut
// marked with "…", so a huge value cannot swamp the screen. The e-mail is absent when nothing is
// left of it.
NormalizedPairingDevice normalizedPairingDevice(const std::optional<std::string>& name,
                                                const std::optional<std::string>& email);
inline constexpr int kPairingDeviceTextLimit = 80;

// "It's signed in as <e-mail>. Pairing lets this Mac sync its messages to it." with an e-mail, else
// only the second sentence.
QString pairingConfirmationDetail(const std::optional<QString>& email);

// The QR payload of a pairing link: its absolute text encoded by makeQRCodeImage (black on white, 12
// pixels a module) and cut into tiles, with the text as the assembly key. Absent when no image could
// be made. Pure; any thread.
std::optional<QRCodeAssemblyPayload> makePairingQRCodePayload(const std::string& url);

class ConnectIPhoneStepController final : public std::enable_shared_from_this<ConnectIPhoneStepController> {
 public:
  using PayloadMaker = std::function<std::optional<QRCodeAssemblyPayload>(const std::string& url)>;

  struct Dependencies {
    std::shared_ptr<ConnectIPhonePairing> pairing;
    std::shared_ptr<runtime::Queue> mainQueue;
    // Where the QR payload is made. Default: the shared pool.
    std::shared_ptr<runtime::Executor> background;
    // Default: makePairingQRCodePayload.
    PayloadMaker makePayload;
    bool showsInterruptedSetup = false;
    std::function<void()> onBack;
    // The paired phone's device id, or none to sync without a newly paired phone.
    std::function<void(std::optional<std::string> targetDeviceId)> onStartSync;
    // After every change of what the screen shows, on the main queue.
    std::function<void()> onChange;
  };

  static constexpr double kLoadingAnimationSeconds = 0.28;
  static constexpr double kReadyAnimationSeconds = 0.24;
  static constexpr runtime::Duration kExpiredRefreshDelay = std::chrono::nanoseconds(650'000'000);
  static constexpr const char* kPairingExpiredMessage = "Pairing session expired";

  static std::shared_ptr<ConnectIPhoneStepController> create(Dependencies dependencies);
  // Cancels the QR and refresh tasks; the pairing's own tasks run on.
  ~ConnectIPhoneStepController();
  ConnectIPhoneStepController(const ConnectIPhoneStepController&) = delete;
  ConnectIPhoneStepController& operator=(const ConnectIPhoneStepController&) = delete;

  // ---- The screen's reactions ----
  // The screen appeared: asks for the first pairing code unless the screen offers the interrupted
  // setup or has asked before.
  void appear();
  // The screen went away: stopPairingWork().
  void disappear();
  // A footer button was pressed.
  void perform(ConnectIPhoneAction action);

  // ---- The pairing work ----
  // Forgets the current code and its QR image and asks for a new code; with `cancelRefreshTask`
  // also drops a pending expired-code check.
  void beginPairing(bool cancelRefreshTask);
  void preparePairingQRCode(const std::string& link);
  void refreshExpiredPairing();
  void confirmAndStartSync();
  void stopPairingWork();

  // ---- State ----
  ConnectIPhonePhase phase() const { return phase_; }
  // The animation of the last phase change, in seconds (0 before any).
  double phaseAnimationSeconds() const { return phaseAnimationSeconds_; }
  bool hasStartedPairing() const { return hasStartedPairing_; }
  bool isRefreshingExpiredPairing() const { return isRefreshingExpiredPairing_; }
  const std::optional<std::string>& generatedPairingURLString() const { return generatedPairingURLString_; }
  const std::optional<QRCodeAssemblyPayload>& pairingQRCodePayload() const { return pairingQRCodePayload_; }
  bool hasPairingQRCodePayloadTask() const { return pairingQRCodePayloadTask_.valid(); }
  bool hasPairingRefreshTask() const { return pairingRefreshTask_.valid(); }

  // ---- What the screen shows (computed from the state on each call) ----
  ConnectIPhonePairingState pairingState() const { return pairing_->state(); }
  bool isAwaitingConfirmation() const;
  NormalizedPairingDevice pairingDeviceDisplay() const;
  // The phone's column title once paired: its name as every name from outside is shown, "iPhone"
  // when none.
  QString pairedDeviceTitle() const;
  ConnectIPhoneVisual visual() const;
  ConnectIPhoneCaption caption() const;
  ConnectIPhoneFooter footer() const;

 private:
  explicit ConnectIPhoneStepController(Dependencies dependencies);
  void observePairing();
  void handleShortCodeChange();
  void handleErrorMessageChange();
  void setPhase(ConnectIPhonePhase phase, double animationSeconds);
  void changed() const;

  const std::shared_ptr<ConnectIPhonePairing> pairing_;
  const std::shared_ptr<runtime::Queue> main_;
  const std::shared_ptr<runtime::Executor> background_;
  const PayloadMaker makePayload_;
  const std::function<void()> onBack_;
  const std::function<void(std::optional<std::string>)> onStartSync_;
  const std::function<void()> onChange_;

  ConnectIPhonePhase phase_;
  double phaseAnimationSeconds_ = 0;
  bool hasStartedPairing_ = false;
  std::optional<std::string> generatedPairingURLString_;
  std::optional<QRCodeAssemblyPayload> pairingQRCodePayload_;
  runtime::CancelHandle pairingQRCodePayloadTask_;
  runtime::CancelHandle pairingRefreshTask_;
  bool isRefreshingExpiredPairing_ = false;
  runtime::Subscription pairingChanges_;
};

}  // namespace pandrel::screens

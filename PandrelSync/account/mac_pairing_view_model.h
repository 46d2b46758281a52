#pragma once

// MacPairingViewModel: the Mac's side of pairing with the user's phone, below the pairing screen.
// startPairing() opens a session (this Mac's device id and key pair, a fresh pairing secret,
// StartMacPairing) and publishes its short code; pairingURL() is the link the screen shows as a QR
// code. The view model then polls the session's status every 2 s on the main queue's clock until
// the phone claims it, reads the phone's name and e-mail and asks the user to confirm.
// confirmPairing() confirms the session once (the account's user id and tokens), makes a new
// 256-bit sync key, delivers it wrapped for the phone through the key exchange and signs the Mac in
// (AuthManager) once the key was delivered. A failed delivery keeps the confirmed tokens and the
// key: confirming again delivers the same key without a second server confirmation.
//
// Two guards the flow needs beyond the plain sequence:
//   - a confirmation asked for while one runs returns at once, so there is only ever one
//     ConfirmPairing and one sync key per session (two would leave the phone and the Mac with
//     different keys);
//   - a sign-in that could not store the identity is a failed pairing: nothing reports paired,
//     the confirmed tokens and the key stay, confirmationError says the Mac could not save its
//     sign-in, and confirming again retries the delivery and the sign-in.
//
// Threads. The published state belongs to the main queue: every assignment happens there and
// observers receive it there. pairingURL() and pollPairingStatus() are main-queue calls.
// startPairing() and confirmPairing() are the awaited operations: they block the calling task (a
// worker thread, never the main queue), hop to the main queue for every read and change of the
// state, and make their service calls, keychain work and the key exchange off it. The polling runs
// as a task of its own on the shared pool. Every log line goes to the "pairing" logger.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/auth_manager.h"
#include "account/pairing_client.h"
#include "core/log.h"
#include "crypto/secret_bytes.h"
#include "crypto/symmetric_key.h"
#include "runtime/clock.h"
#include "runtime/main_queue.h"
#include "runtime/observable.h"
#include "runtime/task.h"

namespace pandrel::account {

class MacPairingViewModel final : public std::enable_shared_from_this<MacPairingViewModel> {
 public:
  // What a successful server confirmation returned, kept for a retry of the key delivery.
  struct ConfirmedPairing {
    std::string userId;
    std::string iosDeviceId;
    std::string accessToken;
    std::string refreshToken;
    friend bool operator==(const ConfirmedPairing&, const ConfirmedPairing&) = default;
  };

  // The name of this Mac sent when a session starts.
  using DeviceNameProvider = std::function<std::string()>;
  // Delivers the sync key to the phone: the phone's device id, the user id, an access token, the
  // pairing secret and the key. Throws why it could not. Runs on the confirming task's thread.
  using KeyExchange =
      std::function<void(const std::string& iosDeviceId, const std::string& userId,
                         const crypto::SecretBytes& accessToken, const std::optional<std::string>& pairingSecret,
                         const crypto::SymmetricKey& syncKey, std::stop_token stop)>;

  static constexpr runtime::Duration kPollInterval = std::chrono::seconds(2);
  static constexpr std::string_view kMissingInformationMessage = "Missing pairing information";
  static constexpr std::string_view kSessionExpiredMessage = "Pairing session expired";
  static constexpr std::string_view kStartFailedPrefix = "Failed to start pairing: ";
  static constexpr std::string_view kConfirmFailedPrefix = "Failed to confirm pairing: ";
  static constexpr std::string_view kCodeExpiredMessage =
      "This pairing code expired. Start again to show a new code, then scan it with your iPhone.";
  static constexpr std::string_view kKeyDeliveryFailedMessage =
      "Pairing was confirmed, but the sync key could not be delivered to your iPhone. Check your connection and "
      "try again.";
  static constexpr std::string_view kSignInNotSavedMessage =
      "Pairing was confirmed, but this Mac could not save its sign-in. Unlock your keychain and try again.";

  // `mainQueue` holds the state; its clock times the polls.
  static std::shared_ptr<MacPairingViewModel> create(PairingClient pairingClient, DeviceNameProvider deviceNameProvider,
                                                     KeyExchange keyExchange,
                                                     std::shared_ptr<runtime::Queue> mainQueue = runtime::mainQueuePtr());
  // Cancels the polling task.
  ~MacPairingViewModel();
  MacPairingViewModel(const MacPairingViewModel&) = delete;
  MacPairingViewModel& operator=(const MacPairingViewModel&) = delete;

  // The key exchange the application uses: SyncKeyManager::initiateSyncKeyExchange with the five
  // arguments (the sync key to be reused), `baseURL` and `session`; the key it returns is dropped.
  static KeyExchange defaultKeyExchange(std::string baseURL, std::shared_ptr<connect::HTTPClient> session);
  // This Mac's name: PRETTY_HOSTNAME of the machine-info file when set, else the host name, else
  // "Mac".
  static std::string localDeviceName(const std::filesystem::path& machineInfo = "/etc/machine-info");

  // ---- Published state ----
  const runtime::Observable<std::optional<std::string>>& shortCode() const { return shortCode_; }
  const runtime::Observable<bool>& isGenerating() const { return isGenerating_; }
  const runtime::Observable<bool>& isPaired() const { return isPaired_; }
  const runtime::Observable<std::optional<std::string>>& errorMessage() const { return errorMessage_; }
  const runtime::Observable<std::optional<std::string>>& pairingDeviceName() const { return pairingDeviceName_; }
  const runtime::Observable<std::optional<std::string>>& pairingAppleEmail() const { return pairingAppleEmail_; }
  const runtime::Observable<std::optional<std::string>>& pairedIPhoneDeviceId() const { return pairedIPhoneDeviceId_; }
  const runtime::Observable<bool>& showingConfirmation() const { return showingConfirmation_; }
  const runtime::Observable<bool>& isConfirming() const { return isConfirming_; }
  const runtime::Observable<std::optional<std::string>>& confirmationError() const { return confirmationError_; }
  const runtime::Observable<bool>& needsKeyExchangeRetry() const { return needsKeyExchangeRetry_; }
  const runtime::Observable<bool>& needsNewPairingCode() const { return needsNewPairingCode_; }

  // ---- Main queue ----
  // The link of the current session: present when a short code and a non-empty confirmation token
  // are, built on the server configuration's pairing base with the pairing secret.
  std::optional<std::string> pairingURL() const;
  // Starts polling the current session's status, replacing (cancelling) a running poll.
  void pollPairingStatus();
  // The session's state the flow keeps (for the screen's diagnostics and tests).
  const std::optional<std::string>& sessionId() const { return sessionId_; }
  const std::optional<std::string>& deviceId() const { return deviceId_; }
  const std::optional<ConfirmedPairing>& confirmedPairing() const { return confirmedPairing_; }
  const std::optional<crypto::SymmetricKey>& pendingSyncKey() const { return pendingSyncKey_; }
  runtime::TaskHandle pollingTask() const { return pollingTask_; }

  // ---- Awaited (a task or worker thread, never the main queue) ----
  // Opens a new pairing session; the outcome is in the published state. Never throws.
  void startPairing(AuthManager& authManager, std::stop_token stop = {});
  // Confirms the claimed session, delivers the sync key and signs in, or retries the delivery after
  // a failed one; the outcome is in the published state. Returns at once while another
  // confirmation runs. Never throws.
  void confirmPairing(AuthManager& authManager, std::stop_token stop = {});

 private:
  MacPairingViewModel(PairingClient pairingClient, DeviceNameProvider deviceNameProvider, KeyExchange keyExchange,
                      std::shared_ptr<runtime::Queue> mainQueue);

  // Off the main queue: reads the claimed session's name and e-mail and shows the prompt.
  void loadClaimedSessionMetadata(std::stop_token stop);
  // Off the main queue: the key delivery and the sign-in after it, with `confirmed` and `key`.
  void deliverKeyAndSignIn(AuthManager& authManager, const ConfirmedPairing& confirmed,
                           const crypto::SymmetricKey& key, std::stop_token stop);

  const Logger logger_;
  const PairingClient pairingClient_;
  const DeviceNameProvider deviceNameProvider_;
  const KeyExchange keyExchange_;
  const std::shared_ptr<runtime::Queue> main_;

  runtime::Observable<std::optional<std::string>> shortCode_;
  runtime::Observable<bool> isGenerating_{false};
  runtime::Observable<bool> isPaired_{false};
  runtime::Observable<std::optional<std::string>> errorMessage_;
  runtime::Observable<std::optional<std::string>> pairingDeviceName_;
  runtime::Observable<std::optional<std::string>> pairingAppleEmail_;
  runtime::Observable<std::optional<std::string>> pairedIPhoneDeviceId_;
  runtime::Observable<bool> showingConfirmation_{false};
  runtime::Observable<bool> isConfirming_{false};
  runtime::Observable<std::optional<std::string>> confirmationError_;
  runtime::Observable<bool> needsKeyExchangeRetry_{false};
  runtime::Observable<bool> needsNewPairingCode_{false};

  // Main queue only.
  std::optional<std::string> sessionId_;
  std::optional<std::string> deviceId_;
  std::optional<std::string> publicKey_;
  std::optional<std::string> confirmationToken_;
  std::optional<std::string> pairingSecret_;
  std::optional<ConfirmedPairing> confirmedPairing_;
  std::optional<crypto::SymmetricKey> pendingSyncKey_;
  runtime::TaskHandle pollingTask_;
};

}  // namespace pandrel::account

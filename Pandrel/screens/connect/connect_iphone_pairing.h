// What the connect-iPhone step reads of the Mac's pairing view model and asks of it, as one small
// interface: the application passes MacPairingViewModelPairing (the real view model with the signed-in
// identity), tests a scripted stand-in.
//
// Threads: every member is called on the main queue, and change notices arrive there, each on a turn
// of its own after the change (so a reader sees every value the change came with).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/auth_manager.h"
#include "account/mac_pairing_view_model.h"
#include "runtime/main_queue.h"
#include "runtime/queue.h"
#include "runtime/subscription.h"

namespace pandrel::screens {

// The view model's published state the step shows.
struct ConnectIPhonePairingState {
  std::optional<std::string> shortCode;
  std::optional<std::string> errorMessage;
  bool isPaired = false;
  bool showingConfirmation = false;
  bool isConfirming = false;
  std::optional<std::string> pairingDeviceName;
  std::optional<std::string> pairingAppleEmail;
  std::optional<std::string> pairedIPhoneDeviceId;
  std::optional<std::string> confirmationError;
  bool needsKeyExchangeRetry = false;
  bool needsNewPairingCode = false;
  friend bool operator==(const ConnectIPhonePairingState&, const ConnectIPhonePairingState&) = default;
};

// Which published value changed. `other` covers every value the step only shows.
enum class ConnectIPhonePairingChange { shortCode, errorMessage, other };

class ConnectIPhonePairing {
 public:
  virtual ~ConnectIPhonePairing() = default;

  virtual ConnectIPhonePairingState state() const = 0;
  // The link the QR code shows: present when a code and its confirmation token are.
  virtual std::optional<std::string> pairingURL() const = 0;
  // Calls `onChange` for every change of a published value (a value set again unchanged says
  // nothing), on the main queue, until the subscription ends.
  [[nodiscard]] virtual runtime::Subscription observe(std::function<void(ConnectIPhonePairingChange)> onChange) = 0;

  // Starts a new pairing in a task of its own that nobody waits for; returns at once. The outcome
  // shows in the published state.
  virtual void startPairing() = 0;
  // Confirms the claimed pairing in a task of its own that runs to its end; when it has ended,
  // `finished` runs on the main queue. Returns at once.
  virtual void confirmPairing(std::function<void()> finished) = 0;
  // Stops the status polling the last pairing left running.
  virtual void cancelPolling() = 0;
};

// The real view model. Start and confirm run on the shared pool with `authManager`; both objects
// are kept alive until those tasks end.
class MacPairingViewModelPairing final : public ConnectIPhonePairing {
 public:
  MacPairingViewModelPairing(std::shared_ptr<account::MacPairingViewModel> viewModel,
                             std::shared_ptr<account::AuthManager> authManager,
                             std::shared_ptr<runtime::Queue> mainQueue);

  ConnectIPhonePairingState state() const override;
  std::optional<std::string> pairingURL() const override;
  runtime::Subscription observe(std::function<void(ConnectIPhonePairingChange)> onChange) override;
  void startPairing() override;
  void confirmPairing(std::function<void()> finished) override;
  void cancelPolling() override;

  const std::shared_ptr<account::MacPairingViewModel>& viewModel() const { return viewModel_; }

 private:
  std::shared_ptr<account::MacPairingViewModel> viewModel_;
  std::shared_ptr<account::AuthManager> authManager_;
  std::shared_ptr<runtime::Queue> main_;
};

// The pairing the application's connect-iPhone step drives: a new MacPairingViewModel whose pairing
// client talks to ServerConfiguration's base URL through the shared URL session without a token
// provider, with this Mac's name and the default key exchange, over `authManager`. Main queue.
std::shared_ptr<MacPairingViewModelPairing> makeConnectIPhonePairing(
    std::shared_ptr<account::AuthManager> authManager, std::shared_ptr<runtime::Queue> mainQueue = runtime::mainQueuePtr());

}  // namespace pandrel::screens

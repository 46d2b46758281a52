/*
 * Adapts the account view model to the small interface the screen drives. Reads copy the published
 * values into a plain struct, while changes come back as notices on the main queue that say only
 * which kind of value changed, so the receiver reads the state again. Starting and confirming run
 * as spawned tasks whose outcome returns through the published values; confirming also queues a
 * callback once it has ended. The factory at the end gives the view model and the adapter the same
 * main queue.
 */
#include "connect_iphone_pairing.h"

#include <utility>
#include <vector>

#include "core/connect_unary_http_client.h"
#include "core/server_configuration.h"
#include "runtime/task.h"

namespace pandrel::screens {

namespace {

// The changes of `value` after its current one, without repeats, each on a turn of `main`.
template <typename T>
runtime::Subscription watch(const runtime::Observable<T>& value, runtime::Queue& main,
                            std::function<void(ConnectIPhonePairingChange)> onChange,
                            ConnectIPhonePairingChange change) {
  // Repeats are removed before the first value is dropped, so the current value still serves as
  // the one to compare with. With "A" current, setting "A" and then "B" gives one notice, for "B";
  // in the reverse order the repeated "A" would be reported too.
  return value.publisher().removeDuplicates().dropFirst().receiveOn(main).sink(
      [onChange = std::move(onChange), change](const T&) { onChange(change); });
}

}  // namespace

MacPairingViewModelPairing::MacPairingViewModelPairing(std::shared_ptr<account::MacPairingViewModel> viewModel,
                                                       std::shared_ptr<account::AuthManager> authManager,
                                                       std::shared_ptr<runtime::Queue> mainQueue)
    : viewModel_(std::move(viewModel)), authManager_(std::move(authManager)), main_(std::move(mainQueue)) {}

ConnectIPhonePairingState MacPairingViewModelPairing::state() const {
  const auto& vm = *viewModel_;
  ConnectIPhonePairingState s;
  s.shortCode = vm.shortCode().get();
  s.errorMessage = vm.errorMessage().get();
  s.isPaired = vm.isPaired().get();
  s.showingConfirmation = vm.showingConfirmation().get();
  s.isConfirming = vm.isConfirming().get();
  s.pairingDeviceName = vm.pairingDeviceName().get();
  s.pairingAppleEmail = vm.pairingAppleEmail().get();
  s.pairedIPhoneDeviceId = vm.pairedIPhoneDeviceId().get();
  s.confirmationError = vm.confirmationError().get();
  s.needsKeyExchangeRetry = vm.needsKeyExchangeRetry().get();
  s.needsNewPairingCode = vm.needsNewPairingCode().get();
  return s;
}

std::optional<std::string> MacPairingViewModelPairing::pairingURL() const { return viewModel_->pairingURL(); }

runtime::Subscription MacPairingViewModelPairing::observe(std::function<void(ConnectIPhonePairingChange)> onChange) {
  using Change = ConnectIPhonePairingChange;
  const auto& vm = *viewModel_;
  auto& main = *main_;
  // The closure returned below shares this list, which keeps the eleven watches alive until they
  // are ended together.
  auto all = std::make_shared<std::vector<runtime::Subscription>>();
  all->push_back(watch(vm.shortCode(), main, onChange, Change::shortCode));
  all->push_back(watch(vm.errorMessage(), main, onChange, Change::errorMessage));
  // A field added to state() needs a watch here too, or its change shows only when some other
  // value's notice makes the screen read again.
  all->push_back(watch(vm.isPaired(), main, onChange, Change::other));
  all->push_back(watch(vm.showingConfirmation(), main, onChange, Change::other));
  all->push_back(watch(vm.isConfirming(), main, onChange, Change::other));
  all->push_back(watch(vm.pairingDeviceName(), main, onChange, Change::other));
  all->push_back(watch(vm.pairingAppleEmail(), main, onChange, Change::other));
  all->push_back(watch(vm.pairedIPhoneDeviceId(), main, onChange, Change::other));
  all->push_back(watch(vm.confirmationError(), main, onChange, Change::other));
  all->push_back(watch(vm.needsKeyExchangeRetry(), main, onChange, Change::other));
  all->push_back(watch(vm.needsNewPairingCode(), main, onChange, Change::other));
  // The queue keeps the notices it has been handed; they see the list empty once this ends.
  return runtime::Subscription([all] { all->clear(); });
}

void MacPairingViewModelPairing::startPairing() {
  // The task captures the two shared pointers rather than `this`, so the adapter itself may be
  // destroyed while the task still runs.
  runtime::spawn([viewModel = viewModel_, authManager = authManager_](std::stop_token stop) {
    viewModel->startPairing(*authManager, stop);
  });
}

void MacPairingViewModelPairing::confirmPairing(std::function<void()> finished) {
  runtime::spawn([viewModel = viewModel_, authManager = authManager_, main = main_,
                  finished = std::move(finished)](std::stop_token stop) {
    viewModel->confirmPairing(*authManager, stop);
    // Queued however the confirmation ended, so `finished` has to read the state to tell success
    // from failure.
    main->async(finished);
  });
}

// Asks the polling task to stop without waiting for its end.
void MacPairingViewModelPairing::cancelPolling() { viewModel_->pollingTask().cancel(); }

std::shared_ptr<MacPairingViewModelPairing> makeConnectIPhonePairing(std::shared_ptr<account::AuthManager> authManager,
                                                                      std::shared_ptr<runtime::Queue> mainQueue) {
  const std::string& baseURL = core::ServerConfiguration::baseURL();
  const auto session = core::sharedURLSession();
  // mainQueue is copied here because the return statement moves it into the adapter; moving it
  // here would leave the adapter with a null queue.
  auto viewModel = account::MacPairingViewModel::create(
      account::PairingClient(baseURL, session), [] { return account::MacPairingViewModel::localDeviceName(); },
      account::MacPairingViewModel::defaultKeyExchange(baseURL, session), mainQueue);
  return std::make_shared<MacPairingViewModelPairing>(std::move(viewModel), std::move(authManager),
                                                      std::move(mainQueue));
}

}  // namespace pandrel::screens

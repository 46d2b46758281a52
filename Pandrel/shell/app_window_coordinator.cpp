/*
 * Chooses between showing the onboarding window and starting the setup over, from the stored
 * completion flag, the restored session and the account's device list. Routing, the pairing check
 * and the signed-out observer all funnel into resetSetup(), which lets one reset run at a time.
 * Blocking work such as the device fetch and the sign-outs runs on spawned tasks, and their
 * results return through the main queue, where the coordinator's unlocked members are read and
 * changed. Services and window must be set before start(), since without services it returns early
 * and installs no observers.
 */
#include "app_window_coordinator.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/keychain_helper.h"
#include "core/log.h"
#include "core/server_configuration.h"
#include "runtime/main_queue.h"
#include "runtime/observable.h"

namespace pandrel::shell {

namespace {

std::string lowercasedPlatform(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::shared_ptr<account::DeviceManagementViewModel> makeStandardDeviceList() {
  return std::make_shared<account::DeviceManagementViewModel>(
      core::ServerConfiguration::baseURL(), std::string(account::DeviceManagementViewModel::kRevokedMessage),
      account::DeviceManagementViewModel::defaultSession(), account::DeviceManagementViewModel::kDefaultFetchTimeout,
      PandrelLog::logger(PandrelLogCategory::deviceManagement), []() -> std::optional<std::string> {
        // A failed keychain read is reported as no device id, so the exception does not reach the
        // device list.
        try {
          return KeychainHelper::loadDeviceId();
        } catch (...) {
          return std::nullopt;
        }
      });
}

}  // namespace

// An active device with platform "iOS" counts; an inactive one does not, and an empty list gives
// false.
bool hasPairedPhone(const std::vector<account::Device>& activeDevices) {
  return std::any_of(activeDevices.begin(), activeDevices.end(), [](const account::Device& device) {
    return device.isActive && lowercasedPlatform(device.platform) == "ios";
  });
}

std::shared_ptr<AppWindowCoordinator> AppWindowCoordinator::create(Dependencies dependencies) {
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr because the observers and tasks call weak_from_this() and shared_from_this().
  return std::shared_ptr<AppWindowCoordinator>(new AppWindowCoordinator(std::move(dependencies)));
}

AppWindowCoordinator& AppWindowCoordinator::shared() {
  // The owning shared_ptr is itself allocated on the heap and never deleted. That keeps
  // weak_from_this() working for the whole process and avoids destruction at exit while tasks may
  // still run.
  static AppWindowCoordinator& instance = *(new std::shared_ptr<AppWindowCoordinator>(create({})))->get();
  return instance;
}

AppWindowCoordinator::AppWindowCoordinator(Dependencies dependencies)
    : completionStore_(dependencies.completionStore ? *dependencies.completionStore
                                                    : onboarding::OnboardingCompletionStore::shared()),
      makeDeviceList_(dependencies.makeDeviceList ? std::move(dependencies.makeDeviceList) : makeStandardDeviceList),
      main_(dependencies.mainQueue ? std::move(dependencies.mainQueue) : runtime::mainQueuePtr()) {}

bool AppWindowCoordinator::hasCompletedOnboarding() const {
  return completionStore_.flag(onboarding::OnboardingCompletionStore::kHasCompletedOnboarding);
}

void AppWindowCoordinator::start() {
  const std::shared_ptr<AppWindowServices> services = services_;
  if (!services) return;
  if (services->isUpdaterConfigured()) services->softwareUpdater()->start();
  bind(services);
  route();
}

// Calling this again adds a second set of observers, since nothing removes the first. For the
// first chain, values false, true, true, false, true reduce to true, false, true after the first
// two operators, and the filter leaves two sign-outs.
void AppWindowCoordinator::bind(const std::shared_ptr<AppWindowServices>& services) {
  // A repeated value is dropped before the current one is skipped, so a flag already raised when the
  // observer is installed asks for nothing until it has fallen and risen again.
  services->syncRunController()
      ->progress()
      .requiresReauthentication()
      .publisher()
      .removeDuplicates()
      .dropFirst()
      .filter([](const bool& required) { return required; })
      .sink([services](const bool&) {
        runtime::spawn([services] { services->authManager()->logout(false); });
      })
      .store(cancellables_);

  // The subscription is stored in the coordinator itself, so a strong capture here would keep the
  // coordinator alive through its own member.
  std::weak_ptr<AppWindowCoordinator> weak = weak_from_this();
  const std::shared_ptr<runtime::Queue> main = main_;
  services->authManager()
      ->isAuthenticated()
      .publisher()
      .removeDuplicates()
      .dropFirst()
      .filter([](const bool& authenticated) { return !authenticated; })
      .sink([weak, main](const bool&) {
        main->async([weak] {
          // Completion is read when the block runs, not when the sign-in changed. A reset clears
          // the flags before it signs out, so its own sign-out does not ask for another reset
          // here.
          const auto self = weak.lock();
          if (self && self->hasCompletedOnboarding()) self->resetSetup();
        });
      })
      .store(cancellables_);
}

void AppWindowCoordinator::showOnboardingWindow(const std::shared_ptr<AppWindowServices>& services) {
  if (window_) window_->show(services->authManager());
}

void AppWindowCoordinator::route() {
  const std::shared_ptr<AppWindowServices> services = services_;
  if (!services) return;
  if (!hasCompletedOnboarding()) {
    showOnboardingWindow(services);
    return;
  }
  if (services->authManager()->restoreSession() == account::SessionRestoreOutcome::noStoredSession) {
    resetSetup();
    return;
  }
  showOnboardingWindow(services);
  startPairingCheck(services);
}

void AppWindowCoordinator::startPairingCheck(const std::shared_ptr<AppWindowServices>& services) {
  // A newer check replaces the older one, whose stop token then keeps its late answer from having
  // any effect.
  pairingCheck_.cancel();
  const std::shared_ptr<account::DeviceManagementViewModel> devices = makeDeviceList_();
  devices->setAuthProvider(services->authManager());
  std::weak_ptr<AppWindowCoordinator> weak = weak_from_this();
  const std::shared_ptr<runtime::Queue> main = main_;
  pairingCheck_ = runtime::spawn([weak, services, devices, main](std::stop_token stop) {
                    devices->fetchDevices(stop);
                    if (stop.stop_requested()) return;
                    main->async([weak, services, devices, stop] {
                      // Checked again because a cancel can arrive between queueing this block and
                      // running it. Without this, a superseded check could still trigger a reset.
                      if (stop.stop_requested()) return;
                      const auto self = weak.lock();
                      if (!self) return;
                      const bool signedIn = services->authManager()->isAuthenticated().get();
                      const bool completed = self->hasCompletedOnboarding();
                      const account::DeviceLoadState state = devices->loadState().get();
                      if (hasPairedPhone(devices->activeDevices())) return;
                      // The load state matters because a failed fetch can also leave a list
                      // without a phone; only a loaded list proves that none is paired.
                      if (signedIn && completed && state == account::DeviceLoadState::loaded()) self->resetSetup();
                    });
                  }).handle();
}

void AppWindowCoordinator::resetSetup() {
  const std::shared_ptr<AppWindowServices> services = services_;
  if (isResettingSetup_ || !services) return;
  // Raised before anything is queued, so a second call made before the first block runs returns at
  // once.
  isResettingSetup_ = true;
  pairingCheck_.cancel();
  const std::shared_ptr<AppWindowCoordinator> self = shared_from_this();
  main_->async([self, services] {
    // Must come before the sign-out: the signed-out observer acts only while onboarding counts as
    // completed.
    self->completionStore_.reset();
    runtime::spawn([self, services] {
      services->authManager()->logout(true);
      self->main_->async([self] {
        // Services are read afresh, as they may have been replaced during the sign-out. The flag
        // below is lowered either way, or no later reset could start.
        if (const std::shared_ptr<AppWindowServices> current = self->services_) {
          if (self->window_) self->window_->resetForNewSetup();
          self->showOnboardingWindow(current);
        }
        self->isResettingSetup_ = false;
      });
    });
  });
}

}  // namespace pandrel::shell

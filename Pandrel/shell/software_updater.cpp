/*
 * Decides from the environment and the bundle whether updating is possible, and ties an update
 * backend to the state of sync runs. The factory method checks the configuration, builds the
 * backend and subscribes to two streams on the main queue: one mirrors the backend's can-check
 * state, the other signals changes in sync activity. A relaunch requested during a run is stored
 * as a callback, and a later activity change runs it once the controller reports no run in flight.
 * Without a backend, starting and checking do nothing.
 */
#include "software_updater.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "runtime/main_queue.h"

namespace pandrel::shell {
namespace {

constexpr std::string_view kPlaceholderPrefix = "$(";

// Text of white space alone gives an empty string, which usable() then rejects. For " a b\n",
// first is 1 and last is 3, so three characters, "a b", are kept.
std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// Expects trimmed text: with a leading space, " $(KEY)" would get past the prefix test.
bool usable(const std::optional<std::string>& value) {
  return value && !value->empty() && !value->starts_with(kPlaceholderPrefix);
}

std::optional<std::string> feedSetting() {
  // getenv needs a null-terminated string, which a string_view does not promise, hence the
  // temporary std::string.
  const char* value = std::getenv(std::string(kUpdateFeedURLSetting).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> SoftwareUpdater::infoString(std::string_view key, const AppInfo& bundle) {
  std::optional<std::string> value = bundle.string(key);
  if (!value) return std::nullopt;
  return trimmed(*value);
}

SoftwareUpdater::ConfigurationCheck SoftwareUpdater::readConfiguration(const std::optional<std::string>& feedSetting,
                                                                       const AppInfo& bundle) {
  std::optional<std::string> feed;
  if (feedSetting) feed = trimmed(*feedSetting);
  if (!usable(feed)) return {std::nullopt, "feed_missing"};
  std::optional<std::string> key = infoString(kUpdatePublicKeyInfoKey, bundle);
  if (!usable(key)) return {std::nullopt, "public_key_missing"};
  return {UpdaterConfiguration{std::move(*feed), std::move(*key)}, {}};
}

SoftwareUpdater::SoftwareUpdater(std::shared_ptr<syncrun::SyncRunController> syncRunController, bool configured)
    : isConfigured_(configured),
      syncRunController_(std::move(syncRunController)),
      logger_(PandrelLog::logger(PandrelLogCategory::updates)) {}

SoftwareUpdater::~SoftwareUpdater() {
  for (runtime::Subscription& subscription : cancellables_) subscription.cancel();
}

std::shared_ptr<SoftwareUpdater> SoftwareUpdater::create(const AppInfo& bundle,
                                                         std::shared_ptr<syncrun::SyncRunController> syncRunController,
                                                         BackendFactory makeBackend) {
  const ConfigurationCheck check = readConfiguration(feedSetting(), bundle);
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<SoftwareUpdater> updater(
      new SoftwareUpdater(std::move(syncRunController), check.configuration.has_value()));
  if (!check.configuration) {
    static std::once_flag logged;
    // The flag is shared by the whole process, so a later unconfigured updater logs nothing, even
    // if its reason differs.
    std::call_once(logged, [&] {
      updater->logger_.info("update_unconfigured reason=%{public}s", check.unusable);
    });
    return updater;
  }

  updater->updaterController_ = makeBackend(*check.configuration, *updater);
  runtime::Queue& main = runtime::mainQueue();
  // The updater stores these subscriptions, so the sinks hold it weakly; a strong capture could
  // keep it alive through its own members.
  const std::weak_ptr<SoftwareUpdater> weak = updater;
  updater->updaterController_->canCheckForUpdates()
      .receiveOn(main)
      .sink([weak](const bool& canCheck) {
        if (auto self = weak.lock()) self->canCheckForUpdates_.set(canCheck);
      })
      .store(updater->cancellables_);
  updater->syncRunController_->progress()
      .isBusyForUpdateRestart()
      .publisher()
      .removeDuplicates()
      .receiveOn(main)
      .sink([weak](const bool&) {
        // The delivered value is ignored, because the callee asks the controller for the current
        // state.
        if (auto self = weak.lock()) self->resumePostponedRelaunchIfIdle();
      })
      .store(updater->cancellables_);
  return updater;
}

void SoftwareUpdater::start() {
  if (updaterController_) updaterController_->startUpdater();
}

void SoftwareUpdater::checkForUpdates() {
  if (updaterController_) updaterController_->checkForUpdates();
}

bool SoftwareUpdater::syncIsInFlight() const { return syncRunController_->syncInFlight(); }

bool SoftwareUpdater::noteUpdateReadyForInstallOnQuit(const UpdateDescription& update, std::function<void()>) {
  logger_.notice("update_ready_for_install version=%{public}s install=on_quit", update.displayVersion);
  return false;
}

bool SoftwareUpdater::shouldPostponeRelaunch(const UpdateDescription& update, std::function<void()> resume) {
  if (!syncIsInFlight()) return false;
  logger_.notice("update_relaunch_deferred reason=sync_active version=%{public}s", update.displayVersion);
  // The activity sink also runs on the main queue, so it cannot run between the check above and
  // this store.
  postponedRelaunch_ = std::move(resume);
  return true;
}

void SoftwareUpdater::resumePostponedRelaunchIfIdle() {
  if (!postponedRelaunch_) return;
  if (syncIsInFlight()) return;
  logger_.notice("update_relaunch_started reason=sync_finished");
  // Emptied before the call, so a re-entrant or later notification cannot run the same relaunch
  // twice.
  std::function<void()> relaunch = std::exchange(postponedRelaunch_, nullptr);
  relaunch();
}

}  // namespace pandrel::shell

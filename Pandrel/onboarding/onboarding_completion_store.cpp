/*
 * Keeps the onboarding flags in the settings and derives the step to show from them. The resolver
 * combines three stored flags with the monitor's status into a checkpoint; resolveStep() then
 * decides from that checkpoint and reads just the relaunch flag from the store itself. A
 * checkpoint is a snapshot, so it has to be resolved again after a flag or the access status
 * changes.
 */
#include "onboarding/onboarding_completion_store.h"

#include <string>

#include "runtime/settings_store.h"
#include "sync/full_disk_access_monitor.h"

namespace pandrel::onboarding {

namespace {
using Store = OnboardingCompletionStore;
}  // namespace

OnboardingCompletionStore& OnboardingCompletionStore::shared() {
  static auto* store = new OnboardingCompletionStore(runtime::SettingsStore::standard());  // never released
  return *store;
}

bool OnboardingCompletionStore::flag(std::string_view key) const { return defaults_.boolValue(std::string(key)); }

void OnboardingCompletionStore::setFlag(std::string_view key, bool value) const {
  defaults_.set(std::string(key), value);
}

void OnboardingCompletionStore::reset() const {
  defaults_.remove(std::string(kHasStartedInitialSync));
  // Removed rather than set false, because shouldOfferSyncRestart() asks only whether the key
  // exists; a stored false would still count as a reference.
  defaults_.remove(std::string(kSyncResumeReference));
  for (const std::string_view key :
       {kHasCompletedOnboarding, kHasCompletedIntroFlow, kHasSeenMessageStats, kShouldOpenMessageStatsAfterRestart}) {
    setFlag(key, false);
  }
}

void OnboardingCompletionStore::markCompleted() const {
  defaults_.remove(std::string(kHasStartedInitialSync));
  defaults_.remove(std::string(kSyncResumeReference));
  setFlag(kHasCompletedOnboarding, true);
}

bool OnboardingCompletionStore::shouldOfferSyncRestart() const {
  if (flag(kHasCompletedOnboarding)) return false;
  if (flag(kHasStartedInitialSync)) return true;
  return defaults_.contains(std::string(kSyncResumeReference));
}

void OnboardingCompletionStore::synchronize() const { defaults_.synchronize(); }

OnboardingCheckpoint OnboardingCheckpointResolver::resolve(const OnboardingCompletionStore& completionStore) const {
  OnboardingCheckpoint checkpoint;
  checkpoint.hasCompletedOnboarding = completionStore.flag(Store::kHasCompletedOnboarding);
  checkpoint.hasCompletedIntroFlow = completionStore.flag(Store::kHasCompletedIntroFlow);
  checkpoint.hasSeenMessageStats = completionStore.flag(Store::kHasSeenMessageStats);
  checkpoint.hasFullDiskAccess =
      fullDiskAccessMonitor_->status().get() == syncrun::FullDiskAccessMonitor::Status::granted;
  return checkpoint;
}

OnboardingStep resolveStep(const OnboardingCheckpoint& checkpoint, const OnboardingCompletionStore& store,
                           RelaunchFlagUse relaunchFlag) {
  const bool relaunched =
      relaunchFlag == RelaunchFlagUse::honour && store.flag(Store::kShouldOpenMessageStatsAfterRestart);
  if (checkpoint.hasCompletedOnboarding) {
    return checkpoint.hasFullDiskAccess ? OnboardingStep::syncAgain : OnboardingStep::whyAccess;
  }
  // Missing access is decided before the relaunch flag is looked at, so the flag survives until
  // access is there. With the flag set and the introduction done, a call without access gives
  // whyAccess and keeps it; the next call with access gives messageStats and clears it; one after
  // that, with the statistics seen, gives connectIPhone.
  if (!checkpoint.hasFullDiskAccess) {
    return checkpoint.hasCompletedIntroFlow ? OnboardingStep::whyAccess : OnboardingStep::welcome;
  }
  if (relaunched) {
    // After a relaunch for access the statistics step shows again, once.
    store.setFlag(Store::kShouldOpenMessageStatsAfterRestart, false);
    return OnboardingStep::messageStats;
  }
  if (!checkpoint.hasCompletedIntroFlow) return OnboardingStep::welcome;
  return checkpoint.hasSeenMessageStats ? OnboardingStep::connectIPhone : OnboardingStep::messageStats;
}

}  // namespace pandrel::onboarding

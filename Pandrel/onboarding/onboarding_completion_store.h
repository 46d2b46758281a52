// The onboarding flags that survive a relaunch, and the resolver that gathers the four facts the first
// step is chosen from.
//
// OnboardingCompletionStore is a thin owner of the "onboarding." keys of the program's settings
// (runtime::SettingsStore): it adds no caching, and the coordinator reads and writes the individual
// keys through defaults(), naming the key each time. Every write reaches the settings file before it
// returns (the settings store replaces the file atomically and flushes it), so a flag set just before
// a relaunch is what the new instance reads. A key never written reads as false (the resume reference:
// absent).
//
// Threads: the settings store is safe from any thread; the onboarding code calls the store on the main
// queue only.
#pragma once

#include <memory>
#include <string_view>

#include "onboarding/onboarding_step.h"

namespace pandrel::runtime {
class SettingsStore;
}
namespace pandrel::syncrun {
class FullDiskAccessMonitor;
}

namespace pandrel::onboarding {

class OnboardingCompletionStore {
 public:
  static constexpr std::string_view kHasCompletedOnboarding = "onboarding.hasCompletedOnboarding";
  static constexpr std::string_view kHasCompletedIntroFlow = "onboarding.hasCompletedIntroFlow";
  static constexpr std::string_view kHasSeenMessageStats = "onboarding.hasSeenMessageStats";
  static constexpr std::string_view kHasStartedInitialSync = "onboarding.hasStartedInitialSync";
  // A value of any kind; only its presence is read. Nothing in the program writes it.
  static constexpr std::string_view kSyncResumeReference = "onboarding.syncResumeReference";
  // The relaunch flag: after a relaunch for Full Disk Access, go straight to the statistics step once
  // access is present. Lives across exactly one relaunch.
  static constexpr std::string_view kShouldOpenMessageStatsAfterRestart =
      "onboarding.shouldOpenMessageStatsAfterFullDiskAccessRestart";

  // `defaults` must outlive the store.
  explicit OnboardingCompletionStore(runtime::SettingsStore& defaults) : defaults_(defaults) {}
  OnboardingCompletionStore(const OnboardingCompletionStore&) = delete;
  OnboardingCompletionStore& operator=(const OnboardingCompletionStore&) = delete;

  // The process's store over runtime::SettingsStore::standard(), made on first use; the coordinator and
  // the shell share it.
  static OnboardingCompletionStore& shared();

  runtime::SettingsStore& defaults() const { return defaults_; }
  bool flag(std::string_view key) const;
  void setFlag(std::string_view key, bool value) const;

  // Back to a fresh installation: removes the initial-sync flag and the resume reference, then sets
  // the completion, introduction, statistics and relaunch flags false. Keys of other areas stay.
  void reset() const;
  // Removes the initial-sync flag and the resume reference, then sets the completion flag.
  void markCompleted() const;
  // Not when onboarding is completed; else when a first synchronisation was started or a resume
  // reference is stored.
  bool shouldOfferSyncRestart() const;
  // Makes sure the flags are on disk for another process (writes already are; this re-reads the file).
  void synchronize() const;

 private:
  runtime::SettingsStore& defaults_;
};

// Gathers the checkpoint from the store and the monitor's last published status; it never asks the
// monitor to probe again. Only `granted` counts as access (`unknown` and `missing` do not).
class OnboardingCheckpointResolver {
 public:
  explicit OnboardingCheckpointResolver(std::shared_ptr<syncrun::FullDiskAccessMonitor> fullDiskAccessMonitor)
      : fullDiskAccessMonitor_(std::move(fullDiskAccessMonitor)) {}

  OnboardingCheckpoint resolve(const OnboardingCompletionStore& completionStore) const;

 private:
  std::shared_ptr<syncrun::FullDiskAccessMonitor> fullDiskAccessMonitor_;
};

// Whether the relaunch flag takes part in choosing the step.
enum class RelaunchFlagUse { honour, ignore };

// The step a checkpoint leads to. With the relaunch flag set (and honoured), access present and
// onboarding not completed the statistics step is chosen whatever `hasSeenMessageStats` says, and the
// flag is set false in the store before returning; no other case writes.
OnboardingStep resolveStep(const OnboardingCheckpoint& checkpoint, const OnboardingCompletionStore& store,
                           RelaunchFlagUse relaunchFlag = RelaunchFlagUse::honour);

}  // namespace pandrel::onboarding

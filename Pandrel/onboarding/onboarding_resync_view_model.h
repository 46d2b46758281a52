// OnboardingResyncViewModel: the sync-again screen's model. start() triggers a manual run of the
// sync run controller for the signed-in user; the model then follows that run only through the
// controller's progress store and publishes a three-state result with a status line, a detail line
// and a bar that never moves backwards during a run. Every run decision stays with the controller.
//
// Threads: the main queue only (start(), the published state, the store's signal, which the store
// delivers there). The keychain read in start() is synchronous.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/log.h"
#include "runtime/observable.h"
#include "runtime/queue.h"
#include "runtime/subscription.h"
#include "sync/sync_run_controller.h"

namespace pandrel::onboarding {

class OnboardingResyncViewModel final : public std::enable_shared_from_this<OnboardingResyncViewModel> {
 public:
  struct State {
    enum class Kind { failed, uploading, synced };
    Kind kind = Kind::uploading;
    std::string message;  // failed only: the text shown to the user

    static State failed(std::string message) { return {Kind::failed, std::move(message)}; }
    static State uploading() { return {Kind::uploading, {}}; }
    static State synced() { return {Kind::synced, {}}; }
    friend bool operator==(const State&, const State&) = default;
  };

  struct Dependencies {
    std::shared_ptr<syncrun::SyncRunController> syncRunController;
    // The main queue; its clock dates the trigger. Default: runtime::mainQueuePtr().
    std::shared_ptr<runtime::Queue> mainQueue;
  };

  // Subscribes to the store's activity signal; nothing is read until start().
  static std::shared_ptr<OnboardingResyncViewModel> create(Dependencies dependencies);
  OnboardingResyncViewModel(const OnboardingResyncViewModel&) = delete;
  OnboardingResyncViewModel& operator=(const OnboardingResyncViewModel&) = delete;

  const runtime::Observable<State>& state() const { return state_; }
  const runtime::Observable<std::string>& statusText() const { return statusText_; }
  const runtime::Observable<std::optional<std::string>>& detailText() const { return detailText_; }
  const runtime::Observable<double>& progress() const { return progress_; }

  // Triggers a manual run unless the one this model triggered is still uploading; from failed or
  // synced it starts a new resync. A keychain that cannot give the user fails at once, without a run.
  void start();

 private:
  explicit OnboardingResyncViewModel(Dependencies dependencies);
  void fail(const std::string& rawText);
  void refreshFromProgressStore();

  const Logger logger_;
  const std::shared_ptr<syncrun::SyncRunController> syncRunController_;
  const std::shared_ptr<runtime::Queue> main_;

  runtime::Observable<State> state_{State::uploading()};
  runtime::Observable<std::string> statusText_{"Preparing your messages"};
  runtime::Observable<std::optional<std::string>> detailText_{std::string("Building your encrypted sync bundle.")};
  runtime::Observable<double> progress_{0.0};
  std::optional<runtime::Date> triggeredAt_;
  runtime::Subscription storeSubscription_;
};

}  // namespace pandrel::onboarding

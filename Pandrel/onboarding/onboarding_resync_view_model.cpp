/*
 * Carries one manual sync run from its trigger to a result on the screen. start() sets the
 * uploading state and triggeredAt_ and hands the run to the controller; from then on a signal from
 * the progress store leads to refreshFromProgressStore(), which asks for the outcome since
 * triggeredAt_ and copies it into the observables. A succeeded or failed outcome leaves the
 * uploading state, and later signals are ignored until the next start().
 */
#include "onboarding/onboarding_resync_view_model.h"

#include "core/error_bridge.h"
#include "core/keychain_helper.h"
#include "onboarding/onboarding_sync_local_presentation.h"
#include "runtime/main_queue.h"

namespace pandrel::onboarding {

std::shared_ptr<OnboardingResyncViewModel> OnboardingResyncViewModel::create(Dependencies dependencies) {
  std::shared_ptr<OnboardingResyncViewModel> model(new OnboardingResyncViewModel(std::move(dependencies)));
  // The model holds the subscription, so a strong capture would make a cycle that keeps the model
  // alive. With the weak pointer, a signal that comes after the model is gone does nothing.
  const std::weak_ptr<OnboardingResyncViewModel> weak = model;
  model->storeSubscription_ =
      model->syncRunController_->progress().uploadActivityPublisher().sink([weak](const runtime::Unit&) {
        if (const auto self = weak.lock()) self->refreshFromProgressStore();
      });
  return model;
}

OnboardingResyncViewModel::OnboardingResyncViewModel(Dependencies dependencies)
    : logger_(PandrelLog::logger(PandrelLogCategory::onboarding)),
      syncRunController_(std::move(dependencies.syncRunController)),
      main_(dependencies.mainQueue ? std::move(dependencies.mainQueue) : runtime::mainQueuePtr()) {}

void OnboardingResyncViewModel::start() {
  // A new model is already in the uploading state, so the kind alone cannot tell a running resync
  // from one never started. triggeredAt_ makes the difference and lets the first start() through.
  if (state_.get().kind == State::Kind::uploading && triggeredAt_) return;
  std::string userId;
  try {
    userId = KeychainHelper::loadUserId();
  } catch (...) {
    fail(core::bridgeError(std::current_exception()).description);
    return;
  }
  state_ = State::uploading();
  statusText_ = std::string("Preparing your messages");
  detailText_ = std::string("Building your encrypted sync bundle.");
  progress_ = 0.0;
  // Dated before the trigger, so that what the run records counts as an outcome since this moment.
  triggeredAt_ = main_->clock().date();
  syncRunController_->updateCurrentUser(std::move(userId));
  syncRunController_->trigger(syncrun::SyncRunTrigger::manual);
  logger_.notice("onboarding_resync_started");
}

void OnboardingResyncViewModel::fail(const std::string& rawText) {
  state_ = State::failed(userFacingSyncErrorMessage(rawText));
  // The bar and the detail line keep their last values after a failure; start() resets them.
  statusText_ = std::string("Sync couldn't finish");
  logger_.notice("onboarding_resync_failed");
}

void OnboardingResyncViewModel::refreshFromProgressStore() {
  if (state_.get().kind != State::Kind::uploading || !triggeredAt_) return;
  const syncrun::SyncProgressStore& store = syncRunController_->progress();
  const syncrun::SyncProgressOutcome outcome = store.outcome(triggeredAt_);
  switch (outcome.kind) {
    case syncrun::SyncProgressOutcome::Kind::none:
      break;
    case syncrun::SyncProgressOutcome::Kind::running: {
      const OnboardingSyncLocalPresentation presentation(store, true);
      if (statusText_.get() != presentation.statusText) statusText_ = presentation.statusText;
      if (detailText_.get() != presentation.detailText) detailText_ = presentation.detailText;
      // The store's figure can drop during a run: after part 5 of 10 (0.55), part 2 of 10 gives
      // 0.31, and the bar stays at 0.55 while the detail line follows.
      if (presentation.progress > progress_.get()) progress_ = presentation.progress;
      break;
    }
    case syncrun::SyncProgressOutcome::Kind::succeeded:
      state_ = State::synced();
      statusText_ = std::string("Upload complete");
      detailText_ = std::nullopt;
      progress_ = 1.0;
      logger_.notice("onboarding_resync_completed");
      break;
    case syncrun::SyncProgressOutcome::Kind::failed:
      fail(outcome.errorText);
      break;
  }
}

}  // namespace pandrel::onboarding

/*
 * Turns a message summary into an all-time ranking state, with the scoring done on a worker. Each
 * evaluation derives a key from the scope and count, and a changed key cancels the previous run
 * and starts another. The worker posts its outcome back to the main queue, where it is applied
 * only if its run is still current. The QObject wrapper feeds in summaries and turns changes of
 * state or key into a signal.
 */
#include "stamps/stamp_all_time_ranking.h"

#include <limits>

#include <QPointer>

#include "analytics/anonymous_metric_caches.h"
#include "analytics/anonymous_metric_scoring.h"
#include "core/keychain_helper.h"
#include "core/server_configuration.h"
#include "runtime/main_queue.h"
#include "runtime/settings_store.h"
#include "runtime/thread_pool.h"

namespace pandrel::screens::stamps {

// The key joins scope and count, so either one changing starts a new run: a count of 1200 yields
// the scope followed by ":1200".
std::string rankingTaskKey(const std::optional<OnboardingMessageStatsSummary>& summary, runtime::Date now) {
  const std::optional<std::uint64_t> count = lifetimeMessageCount(summary);
  if (!count) return "missing";
  return analytics::AnonymousMetricScopes::allTimeMessagesScope(now) + ":" + std::to_string(*count);
}

// What a run shares with its worker and the main-queue work it posts: the state, which run is
// current, and whom to tell. Main queue only; the worker only holds it weakly and never reads it.
struct StampAllTimeRanking::Shared {
  std::function<void(StampAllTimeScoreState)> onChange;
  StampAllTimeScoreState state = StampAllTimeScoreState::idle();
  std::uint64_t generation = 0;
  std::stop_source stop;

  void set(StampAllTimeScoreState next) {
    // Compared before the assignment, so setting an equal state notifies nobody.
    const bool changed = next != state;
    state = next;
    if (changed && onChange) onChange(state);
  }
};

StampAllTimeRanking::Dependencies StampAllTimeRanking::standardDependencies() {
  Dependencies dependencies;
  dependencies.loadUserId = [] { return KeychainHelper::loadUserId(); };
  dependencies.score = [](const std::string& userId, const std::string& scope, std::int64_t count, runtime::Date now,
                          std::stop_token stop) {
    runtime::SettingsStore& defaults = runtime::SettingsStore::standard();
    const analytics::AnonymousMetricScoringService service(core::ServerConfiguration::baseURL(),
                                                           analytics::AnonymousMetricScoreCache(defaults),
                                                           analytics::AnonymousMetricContributionKeyStore(defaults));
    return service.scoreIfNeeded(userId, scope, analytics::AnonymousMetricKind::allTimeMessages, count, std::nullopt,
                                 now, stop);
  };
  dependencies.now = [] { return runtime::Clock::system()->date(); };
  return dependencies;
}

StampAllTimeRanking::StampAllTimeRanking(Dependencies dependencies, std::function<void(StampAllTimeScoreState)> onChange)
    : dependencies_(std::move(dependencies)), shared_(std::make_shared<Shared>()) {
  shared_->onChange = std::move(onChange);
}

// The worker is not waited for: it holds copies and a weak pointer, so it can outlive this object.
StampAllTimeRanking::~StampAllTimeRanking() { cancel(); }

StampAllTimeScoreState StampAllTimeRanking::state() const { return shared_->state; }

std::optional<std::string> StampAllTimeRanking::key() const { return key_; }

void StampAllTimeRanking::cancel() {
  // A stop request alone cannot recall an outcome already queued; the new generation makes it
  // stale. The stop source is replaced because a stopped one stays stopped and would cancel the
  // next run at once.
  ++shared_->generation;
  shared_->stop.request_stop();
  shared_->stop = std::stop_source();
}

void StampAllTimeRanking::evaluate(const std::optional<OnboardingMessageStatsSummary>& summary) {
  const std::string key = rankingTaskKey(summary, dependencies_.now());
  // `key_` starts out empty, so the first evaluation always runs, even for "missing". A run that
  // fails keeps its key, so the same summary and scope do not start another.
  if (key_ == key) return;
  key_ = key;
  cancel();
  run(summary, shared_->generation);
}

void StampAllTimeRanking::run(const std::optional<OnboardingMessageStatsSummary>& summary, std::uint64_t generation) {
  if (!summary) {
    shared_->set(StampAllTimeScoreState::idle());
    return;
  }
  const std::uint64_t count = lifetimeMessageCount(summary).value_or(0);
  // Scoring takes a signed count; the cast below would turn 2^63 into a negative number.
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    shared_->set(StampAllTimeScoreState::unavailable());
    return;
  }
  std::string userId;
  try {
    userId = dependencies_.loadUserId();
  } catch (...) {
    shared_->set(StampAllTimeScoreState::idle());
    return;
  }
  const std::string scope = analytics::AnonymousMetricScopes::allTimeMessagesScope(dependencies_.now());
  // Set only once the user id has loaded, so a failed load goes to idle without passing through
  // loading.
  shared_->set(StampAllTimeScoreState::loading());

  std::weak_ptr<Shared> weak = shared_;
  runtime::Executor& worker = dependencies_.worker ? *dependencies_.worker : runtime::ThreadPool::shared();
  // Everything the worker needs is copied here on the main queue, so it never touches `this`. The
  // token comes from the source `cancel` has just renewed, and so belongs to this run alone.
  worker.post([weak, generation, score = dependencies_.score, now = dependencies_.now, userId, scope,
               value = static_cast<std::int64_t>(count), stop = shared_->stop.get_token()] {
    StampAllTimeScoreState outcome = StampAllTimeScoreState::unavailable();
    try {
      const analytics::AnonymousMetricScore answer = score(userId, scope, value, now(), stop);
      // An available answer without a percentage still counts as unavailable.
      if (answer.available && answer.topPercent) outcome = StampAllTimeScoreState::ranked(*answer.topPercent);
    } catch (...) {
      // Whatever failed (network, service, cancellation), the ranking is unavailable.
    }
    runtime::mainQueue().async([weak, generation, outcome] {
      const std::shared_ptr<Shared> shared = weak.lock();
      // If run 3 answers after run 4 has begun, 3 no longer equals the current generation and the
      // outcome is dropped.
      if (shared && shared->generation == generation) shared->set(outcome);
    });
  });
}

StampAllTimeRankingObject::StampAllTimeRankingObject(QObject* parent)
    : StampAllTimeRankingObject(StampAllTimeRanking::standardDependencies(), parent) {}

StampAllTimeRankingObject::StampAllTimeRankingObject(StampAllTimeRanking::Dependencies dependencies, QObject* parent)
    : QObject(parent), ranking_(std::move(dependencies), [this](StampAllTimeScoreState) { Q_EMIT stateChanged(); }) {
  // The first run comes once the creator has set the summary.
  QPointer<StampAllTimeRankingObject> self(this);
  // If a summary was set in the meantime, this call finds its key unchanged and does nothing.
  QMetaObject::invokeMethod(
      this, [self] { if (self) self->evaluate(); }, Qt::QueuedConnection);
}

QVariant StampAllTimeRankingObject::summary() const { return summary_ ? QVariant::fromValue(*summary_) : QVariant(); }

void StampAllTimeRankingObject::setSummary(const QVariant& summary) {
  // A value that cannot be converted clears the summary, which brings the ranking back to idle.
  if (summary.canConvert<OnboardingMessageStatsSummary>()) {
    summary_ = summary.value<OnboardingMessageStatsSummary>();
  } else {
    summary_.reset();
  }
  Q_EMIT summaryChanged();
  evaluate();
}

void StampAllTimeRankingObject::evaluate() {
  const std::optional<std::string> before = ranking_.key();
  ranking_.evaluate(summary_);
  // A new key is signalled even when the state stays equal, for example when a count changes while
  // still loading.
  if (ranking_.key() != before) Q_EMIT stateChanged();
}

}  // namespace pandrel::screens::stamps

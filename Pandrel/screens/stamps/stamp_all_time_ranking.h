// The anonymous worldwide ranking of the user's all-time message count, which the lifetime stamp
// shows. StampAllTimeRanking runs one ranking per key: "missing" without statistics, else the
// month's all-time scope (AnonymousMetricScopes::allTimeMessagesScope of the current date in UTC),
// ":" and the lifetime count. Each evaluate() computes the key afresh (a new count or the first
// evaluation in a new month gives a new one) and, when it differs from the last run's, cancels that
// run and starts another:
//   no statistics → idle; a count above the signed 64-bit range → unavailable; no readable user →
//   idle (nothing shown as loading); else loading, then on a worker the scoring service's
//   scoreIfNeeded (its cache in the standard settings answers repeated counts without a request),
//   and ranked when the answer is available with a top percent, unavailable for any other answer
//   or any failure.
// Only the current run writes: a run whose key has been replaced, or that was cancelled, drops its
// outcome, so an old month's or count's rank never overwrites the new one.
//
// Main queue only, apart from the scoring call, which runs on the worker and blocks there; its
// outcome comes back on the main queue. Destroying the object cancels its run.
//
// QML element StampAllTimeRanking of Pandrel.Stamps (StampAllTimeRankingObject) wraps it for the
// stamp row: `summary` in, `state` out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "analytics/anonymous_metric_scopes.h"
#include "runtime/clock.h"
#include "runtime/queue.h"
#include "stamps/stamp_card_texts.h"

namespace pandrel::screens::stamps {

// The key of the ranking run for `summary` at `now`.
std::string rankingTaskKey(const std::optional<OnboardingMessageStatsSummary>& summary, runtime::Date now);

class StampAllTimeRanking {
 public:
  struct Dependencies {
    // The signed-in user's id; throws when there is none or the keychain is locked. Main queue.
    std::function<std::string()> loadUserId;
    // The ranking of `count` for `userId` in `scope` (the all-time metric, no retry interval for an
    // unranked answer) at `now`. Blocks; runs on `worker`; throws on any failure.
    std::function<analytics::AnonymousMetricScore(const std::string& userId, const std::string& scope,
                                                  std::int64_t count, runtime::Date now, std::stop_token stop)>
        score;
    // The current date.
    std::function<runtime::Date()> now;
    // Where `score` runs; the shared pool when null.
    runtime::Executor* worker = nullptr;
  };
  // The program's own: KeychainHelper::loadUserId, a scoring service made per run at
  // ServerConfiguration::baseURL over the standard settings' score cache and contribution keys, the
  // system clock, the shared pool.
  static Dependencies standardDependencies();

  // `onChange` is called on the main queue with every new state.
  StampAllTimeRanking(Dependencies dependencies, std::function<void(StampAllTimeScoreState)> onChange);
  ~StampAllTimeRanking();
  StampAllTimeRanking(const StampAllTimeRanking&) = delete;
  StampAllTimeRanking& operator=(const StampAllTimeRanking&) = delete;

  void evaluate(const std::optional<OnboardingMessageStatsSummary>& summary);
  StampAllTimeScoreState state() const;
  // The key of the last run started; none before the first evaluation.
  std::optional<std::string> key() const;
  // Cancels the run under way, which then writes nothing.
  void cancel();

 private:
  struct Shared;
  void run(const std::optional<OnboardingMessageStatsSummary>& summary, std::uint64_t generation);

  Dependencies dependencies_;
  std::shared_ptr<Shared> shared_;
  std::optional<std::string> key_;
};

class StampAllTimeRankingObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(StampAllTimeRanking)
  // An OnboardingMessageStatsSummary, or nothing. Each change evaluates the key.
  Q_PROPERTY(QVariant summary READ summary WRITE setSummary NOTIFY summaryChanged)
  // A StampAllTimeScoreState.
  Q_PROPERTY(QVariant state READ stateValue NOTIFY stateChanged)
  Q_PROPERTY(QString key READ key NOTIFY stateChanged)

 public:
  explicit StampAllTimeRankingObject(QObject* parent = nullptr);
  // For tests and hosts that bring their own dependencies.
  StampAllTimeRankingObject(StampAllTimeRanking::Dependencies dependencies, QObject* parent = nullptr);

  QVariant summary() const;
  void setSummary(const QVariant& summary);
  StampAllTimeScoreState state() const { return ranking_.state(); }
  QVariant stateValue() const { return QVariant::fromValue(state()); }
  QString key() const { return QString::fromStdString(ranking_.key().value_or(std::string())); }

  // Computes the key afresh and runs again when it changed (the row's next evaluation).
  Q_INVOKABLE void evaluate();

 Q_SIGNALS:
  void summaryChanged();
  void stateChanged();

 private:
  std::optional<OnboardingMessageStatsSummary> summary_;
  StampAllTimeRanking ranking_;
};

}  // namespace pandrel::screens::stamps

// The lifetime stamp's ranking with a fake keychain and a fake scorer on a worker queue the test
// drives: which states a run goes through, when the keychain is read and a request made, the key's
// count and month, and that a run replaced by a newer key never writes its outcome.
#include "stamps/stamp_all_time_ranking.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/iso8601_instant.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::screens::stamps {
namespace {

using analytics::AnonymousMetricScore;
using Kind = StampAllTimeScoreState::Kind;

runtime::Date dateAt(const char* text) { return core::ISO8601Instant::date(text).value(); }

OnboardingMessageStatsSummary summaryOf(std::vector<std::uint64_t> years, std::uint64_t totalSent) {
  OnboardingMessageStatsSummary summary;
  summary.success = true;
  summary.totalSentMessages = totalSent;
  std::int32_t year = 2019;
  for (const std::uint64_t count : years) summary.messagesPerYear.push_back({year++, count});
  return summary;
}

AnonymousMetricScore answer(bool available, std::optional<std::int64_t> topPercent) {
  AnonymousMetricScore score;
  score.available = available;
  score.topPercent = topPercent;
  return score;
}

// One request the fake scorer received, answered when the test says so.
struct Request {
  std::string userId, scope;
  std::int64_t count = 0;
  bool stopRequested = false;
};

class StampAllTimeRankingTest : public ::testing::Test {
 protected:
  StampAllTimeRankingTest() : worker_(std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "worker")) {}

  StampAllTimeRanking::Dependencies dependencies() {
    StampAllTimeRanking::Dependencies d;
    d.loadUserId = [this] {
      ++keychainReads_;
      if (!userId_) throw std::runtime_error("no user");
      return *userId_;
    };
    d.score = [this](const std::string& userId, const std::string& scope, std::int64_t count, runtime::Date,
                     std::stop_token stop) {
      requests_.push_back({userId, scope, count, false});
      Request& request = requests_.back();
      const std::size_t index = requests_.size() - 1;
      // Answers in order; a stopped request fails as a cancellation would.
      request.stopRequested = stop.stop_requested();
      if (request.stopRequested) throw runtime::CancellationError();
      if (index < answers_.size() && answers_[index]) return *answers_[index];
      throw std::runtime_error("the service failed");
    };
    d.now = [this] { return now_; };
    d.worker = worker_.get();
    return d;
  }

  std::unique_ptr<StampAllTimeRanking> makeRanking() {
    return std::make_unique<StampAllTimeRanking>(dependencies(),
                                                 [this](StampAllTimeScoreState state) { seen_.push_back(state.kind); });
  }

  // The worker answers what is queued; the outcome comes back on the main queue.
  void answerAll() {
    worker_->runUntilIdle();
    ui_.processEvents();
  }

  pandrel::testing::ui::UiHarness& ui_ = pandrel::testing::ui::UiHarness::instance();
  std::shared_ptr<runtime::ManualQueue> worker_;
  std::optional<std::string> userId_ = "user-1";
  std::vector<std::optional<AnonymousMetricScore>> answers_;
  std::vector<Request> requests_;
  std::vector<Kind> seen_;
  int keychainReads_ = 0;
  runtime::Date now_ = dateAt("2026-12-15T12:00:00Z");
};

TEST_F(StampAllTimeRankingTest, RunsThatEndBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::optional<OnboardingMessageStatsSummary> summary;
    bool user;
    Kind state;
    int keychainReads;
    std::string key;
  };
  const std::uint64_t tooLarge = std::uint64_t{1} << 63;
  const Case cases[] = {
      {"no summary", std::nullopt, true, Kind::idle, 0, "missing"},
      {"a count of 2^63", summaryOf({tooLarge}, 10), true, Kind::unavailable, 0,
       "all_time_messages:2026-12:9223372036854775808"},
      {"no user", summaryOf({1200, 800}, 300), false, Kind::idle, 1, "all_time_messages:2026-12:2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    userId_ = c.user ? std::optional<std::string>("user-1") : std::nullopt;
    keychainReads_ = 0;
    seen_.clear();
    auto ranking = makeRanking();
    ranking->evaluate(c.summary);
    answerAll();
    EXPECT_EQ(ranking->state().kind, c.state);
    EXPECT_EQ(keychainReads_, c.keychainReads);
    EXPECT_EQ(ranking->key(), c.key);
    EXPECT_TRUE(requests_.empty());
    for (const Kind kind : seen_) EXPECT_NE(kind, Kind::loading) << "loading is never shown";
  }
}

TEST_F(StampAllTimeRankingTest, AnswersBecomeRankedOrUnavailable) {
  struct Case {
    const char* name;
    std::optional<AnonymousMetricScore> answer;  // none: the call throws
    StampAllTimeScoreState state;
  };
  const Case cases[] = {
      {"available with 3", answer(true, 3), StampAllTimeScoreState::ranked(3)},
      {"not available", answer(false, std::nullopt), StampAllTimeScoreState::unavailable()},
      {"available without a percent", answer(true, std::nullopt), StampAllTimeScoreState::unavailable()},
      {"a failure", std::nullopt, StampAllTimeScoreState::unavailable()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    requests_.clear();
    answers_ = {c.answer};
    seen_.clear();
    auto ranking = makeRanking();
    ranking->evaluate(summaryOf({1200, 800}, 300));
    EXPECT_EQ(ranking->state(), StampAllTimeScoreState::loading());
    answerAll();
    EXPECT_EQ(ranking->state(), c.state);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].userId, "user-1");
    EXPECT_EQ(requests_[0].scope, "all_time_messages:2026-12");
    EXPECT_EQ(seen_, (std::vector<Kind>{Kind::loading, c.state.kind}));
  }
  EXPECT_EQ(lifetimeRankingLines(StampAllTimeScoreState::ranked(3)).rank, "TOP 3% OF TEXTERS");
}

TEST_F(StampAllTimeRankingTest, TheCountAndTheMonthMakeTheKey) {
  struct Case {
    std::vector<std::uint64_t> years;
    std::uint64_t totalSent;
    std::int64_t count;
  };
  for (const Case& c : {Case{{}, 5000, 5000}, Case{{0, 0}, 5000, 5000}, Case{{1200, 800}, 300, 2000}}) {
    requests_.clear();
    answers_ = {answer(true, 10)};
    auto ranking = makeRanking();
    ranking->evaluate(summaryOf(c.years, c.totalSent));
    answerAll();
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].count, c.count);
    EXPECT_EQ(ranking->key(), "all_time_messages:2026-12:" + std::to_string(c.count));
  }

  // The same key evaluated again runs nothing; the first evaluation in a new month runs again.
  requests_.clear();
  answers_ = {answer(true, 10), answer(true, 8)};
  auto ranking = makeRanking();
  const OnboardingMessageStatsSummary summary = summaryOf({1200, 800}, 300);
  ranking->evaluate(summary);
  answerAll();
  ranking->evaluate(summary);
  answerAll();
  EXPECT_EQ(requests_.size(), 1u);
  now_ = dateAt("2027-01-01T00:00:01Z");
  ranking->evaluate(summary);
  answerAll();
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[1].scope, "all_time_messages:2027-01");
  EXPECT_EQ(ranking->state(), StampAllTimeScoreState::ranked(8));
}

// A run superseded by a new key is cancelled and drops whatever it ends with: a ranking of the old
// count or the unavailable of its cancellation. Only the current run writes.
TEST_F(StampAllTimeRankingTest, OnlyTheCurrentRunWritesItsOutcome) {
  auto ranking = makeRanking();
  answers_ = {answer(true, 50), answer(true, 3)};

  // The first run's request is queued on the worker and still waiting when the count changes.
  ranking->evaluate(summaryOf({1200, 800}, 300));
  ranking->evaluate(summaryOf({1200, 900}, 300));
  EXPECT_EQ(ranking->state(), StampAllTimeScoreState::loading());
  ASSERT_TRUE(worker_->runNext());
  ui_.processEvents();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(requests_[0].stopRequested) << "the replaced run is cancelled";
  EXPECT_EQ(ranking->state(), StampAllTimeScoreState::loading()) << "its unavailable is not written";

  answerAll();
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[1].count, 2100);
  EXPECT_EQ(ranking->state(), StampAllTimeScoreState::ranked(3));

  // An answer that was under way when its run was replaced is dropped as well.
  auto second = makeRanking();
  answers_ = {answer(true, 50), answer(true, 50), answer(true, 40), answer(true, 7)};
  second->evaluate(summaryOf({100}, 0));
  worker_->runNext();  // answered 40, its main-queue write not run yet
  second->evaluate(summaryOf({200}, 0));
  answerAll();
  EXPECT_EQ(second->state(), StampAllTimeScoreState::ranked(7));
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), Kind::ranked), 2) << "ranked 3 and 7 only";

  // Destroyed with a request under way: nothing is written anywhere.
  auto third = makeRanking();
  third->evaluate(summaryOf({300}, 0));
  third.reset();
  answerAll();
}

}  // namespace
}  // namespace pandrel::screens::stamps

#include "embeddings/embedding_query_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "runtime/task.h"

namespace pandrel::embeddings {
namespace {

using namespace std::chrono_literals;
using Kind = EmbeddingWorkerError::Kind;

// A door a predictor or factory waits at until the test opens it; `entered` counts arrivals.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void awaitEntered(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// What one caller got: the vector's first value, or the worker's error kind, or "other".
struct Answer {
  std::optional<float> value;
  std::optional<Kind> kind;
  bool cancelled = false;
};

Answer ask(EmbeddingQueryWorker& worker, const std::string& query, runtime::Instant deadline,
           std::stop_token stop = {}) {
  try {
    return {worker.embed(query, deadline, stop).at(0), std::nullopt};
  } catch (const EmbeddingWorkerError& error) {
    return {std::nullopt, error.kind()};
  } catch (const runtime::CancellationError&) {
    return {std::nullopt, std::nullopt, true};
  }
}

class EmbeddingQueryWorkerTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  Gate gate_;
  Gate warmedUp_;  // opened at once: counts warm-up predictions
  std::mutex seenMutex_;
  std::vector<std::string> seen_;  // queries the predictor computed
  std::atomic<int> factoryCalls_{0};

  // A predictor that records each query, waits at the gate for "slow" ones and answers its length.
  EmbeddingPredictor predictor() {
    return [this](const std::string& query) {
      {
        std::lock_guard lock(seenMutex_);
        seen_.push_back(query);
      }
      if (query.starts_with("slow")) gate_.pass();
      if (query == "warmup") warmedUp_.pass();
      return std::vector<float>{static_cast<float>(query.size())};
    };
  }
  std::function<EmbeddingPredictor()> factory() {
    return [this] {
      ++factoryCalls_;
      return predictor();
    };
  }
  runtime::Instant far() const { return clock_->now() + 1h; }
  std::vector<std::string> seen() {
    std::lock_guard lock(seenMutex_);
    return seen_;
  }
};

TEST_F(EmbeddingQueryWorkerTest, OneRunsOneWaitsTheRestAreBusy) {
  EmbeddingQueryWorker worker(factory(), clock_);
  auto first = std::async(std::launch::async, [&] { return ask(worker, "slow-a", far()); });
  gate_.awaitEntered(1);

  // Two more at once: one takes the waiting place, the other is refused at once.
  std::promise<void> oneAnswered;
  std::atomic<bool> signalled{false};
  auto next = [&](const std::string& query) {
    Answer answer = ask(worker, query, far());
    if (!signalled.exchange(true)) oneAnswered.set_value();
    return answer;
  };
  auto second = std::async(std::launch::async, next, "bb");
  auto third = std::async(std::launch::async, next, "ccc");
  oneAnswered.get_future().wait();  // the busy answer, while the first still runs
  gate_.open();

  EXPECT_EQ(first.get().value, 6.0f);
  const Answer b = second.get();
  const Answer c = third.get();
  EXPECT_EQ((b.kind == Kind::busy) + (c.kind == Kind::busy), 1);
  EXPECT_TRUE(b.value == 2.0f || c.value == 3.0f);
  EXPECT_EQ(seen().size(), 2u);
  EXPECT_EQ(factoryCalls_, 1);
  EXPECT_TRUE(worker.isLoaded());
}

TEST_F(EmbeddingQueryWorkerTest, AnAbandonedWaitingQueryIsReplacedNotComputed) {
  EmbeddingQueryWorker worker(factory(), clock_);
  auto first = std::async(std::launch::async, [&] { return ask(worker, "slow-a", far()); });
  gate_.awaitEntered(1);
  auto abandoned = std::async(std::launch::async, [&] { return ask(worker, "abandoned", clock_->now() + 5s); });
  clock_->waitForPendingTimers(2);  // both callers' deadlines are armed
  clock_->advance(6s);
  EXPECT_EQ(abandoned.get().kind, Kind::timedOut);

  auto replacement = std::async(std::launch::async, [&] { return ask(worker, "dd", far()); });
  clock_->waitForPendingTimers(2);
  gate_.open();
  EXPECT_EQ(first.get().value, 6.0f);
  EXPECT_EQ(replacement.get().value, 2.0f);
  EXPECT_EQ(seen(), (std::vector<std::string>{"slow-a", "dd"}));
}

TEST_F(EmbeddingQueryWorkerTest, AFailedLoadIsPermanent) {
  EmbeddingQueryWorker worker(
      [this]() -> EmbeddingPredictor {
        ++factoryCalls_;
        throw std::runtime_error("no model");
      },
      clock_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(worker, "q", far()).kind, Kind::unavailable);
  EXPECT_EQ(factoryCalls_, 1);
  EXPECT_TRUE(worker.hasLoadFailed());
  EXPECT_FALSE(worker.isLoading());
  EXPECT_FALSE(worker.isLoaded());
  worker.warmup();  // after a failed load: nothing
  EXPECT_EQ(factoryCalls_, 1);
}

TEST_F(EmbeddingQueryWorkerTest, ADeadlinePassingDuringTheLoadSkipsThePrediction) {
  Gate load;
  EmbeddingQueryWorker worker(
      [&]() -> EmbeddingPredictor {
        ++factoryCalls_;
        load.pass();
        return predictor();
      },
      clock_);
  auto query = std::async(std::launch::async, [&] { return ask(worker, "q", clock_->now() + 3s); });
  load.awaitEntered(1);
  EXPECT_TRUE(worker.isLoading());
  clock_->waitForPendingTimers(1);
  clock_->advance(4s);
  EXPECT_EQ(query.get().kind, Kind::timedOut);
  load.open();
  // The next query waits for the load's job to drain, then runs on the loaded predictor.
  EXPECT_EQ(ask(worker, "four", far()).value, 4.0f);
  EXPECT_TRUE(worker.isLoaded());
  EXPECT_FALSE(worker.isLoading());
  EXPECT_EQ(seen(), (std::vector<std::string>{"four"}));

  // A deadline not after now is timed out without a submission.
  EXPECT_EQ(ask(worker, "never", clock_->now()).kind, Kind::timedOut);
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(EmbeddingQueryWorkerTest, CancellationAnswersWhileThePredictionRuns) {
  EmbeddingQueryWorker worker(factory(), clock_);
  std::stop_source stop;
  auto query = std::async(std::launch::async, [&] { return ask(worker, "slow-a", far(), stop.get_token()); });
  gate_.awaitEntered(1);
  stop.request_stop();
  EXPECT_TRUE(query.get().cancelled);  // answered with the prediction still blocked
  gate_.open();
  EXPECT_EQ(ask(worker, "xy", far()).value, 2.0f);
}

TEST_F(EmbeddingQueryWorkerTest, WarmupStartsOneQueryOnce) {
  warmedUp_.open();
  EmbeddingQueryWorker worker(factory(), clock_);
  worker.warmup();
  worker.warmup();
  warmedUp_.awaitEntered(1);
  // The warm-up loads the predictor; a real query afterwards finds it loaded.
  EXPECT_EQ(ask(worker, "abc", far()).value, 3.0f);
  worker.warmup();
  EXPECT_EQ(factoryCalls_, 1);
  const auto queries = seen();
  EXPECT_EQ(std::count(queries.begin(), queries.end(), "warmup"), 1);
}

}  // namespace
}  // namespace pandrel::embeddings

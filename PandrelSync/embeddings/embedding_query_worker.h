// EmbeddingQueryWorker: serves embedding queries from any number of callers while all predictor
// work runs on one serial queue ("com.pandrel.embedding-query"). The predictor is made lazily, by
// the owner's factory, on the first query; one query runs at a time and at most one more waits;
// a further one is refused at once as busy, and a waiting query its caller abandoned is replaced
// rather than computed. Every caller's wait is bounded by a deadline on the continuous clock. A
// failed load is permanent: every later query is unavailable.
//
// Each caller gets exactly one answer: the vector, EmbeddingWorkerError (timedOut, busy,
// unavailable), the predictor's own exception, or runtime::CancellationError when its stop token
// fires. Safe from any thread. A dispatched job keeps the worker's state alive until it has run.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/thread_pool.h"

namespace pandrel::embeddings {

class EmbeddingWorkerError : public std::runtime_error {
 public:
  enum class Kind { timedOut, busy, unavailable };
  explicit EmbeddingWorkerError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

using EmbeddingPredictor = std::function<std::vector<float>(const std::string&)>;

class EmbeddingQueryWorker {
 public:
  // `makePredictor` may throw; it is called at most once at a time, on the worker's queue, and
  // never again after it succeeded or failed.
  explicit EmbeddingQueryWorker(std::function<EmbeddingPredictor()> makePredictor,
                                std::shared_ptr<runtime::Clock> clock = runtime::Clock::system(),
                                runtime::Executor& executor = runtime::ThreadPool::shared());
  ~EmbeddingQueryWorker();
  EmbeddingQueryWorker(const EmbeddingQueryWorker&) = delete;
  EmbeddingQueryWorker& operator=(const EmbeddingQueryWorker&) = delete;

  bool isLoaded() const;
  bool hasLoadFailed() const;
  // The first query is waiting for, or running, the predictor's creation.
  bool isLoading() const;

  // Starts one background query ("warmup", deadline 2 s from now) so that the predictor is made
  // before the first real query; at most once, and not after a load. Returns at once.
  void warmup();

  // Blocks the caller until its answer (see above).
  std::vector<float> embed(const std::string& query, runtime::Instant deadline,
                           std::stop_token stop = std::stop_token());

 private:
  struct State;
  static std::vector<float> embedWith(const std::shared_ptr<State>& state, const std::string& query,
                                      runtime::Instant deadline, std::stop_token stop);
  std::shared_ptr<State> state_;
};

// A run of chat messages as one text: "[Me]: hi [Them]: hey there".
struct MessageChunk {
  struct Message {
    bool isFromMe;
    std::string text;
  };
  static std::string combinedText(const std::vector<Message>& messages);
};

}  // namespace pandrel::embeddings

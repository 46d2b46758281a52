/*
 * Turns concurrent blocking calls into jobs that run one at a time. Each call creates a request
 * with a deadline, and submit dispatches it to the serial queue, parks it in the single pending
 * slot or answers it with an error. After each job, run queues the parked one or marks the worker
 * idle. A mutex guards the flags and the slot, while the predictor is touched only by queued jobs
 * and needs no lock.
 */
#include "embeddings/embedding_query_worker.h"

#include <exception>
#include <mutex>
#include <optional>

#include "core/deadline_bounded_request.h"
#include "runtime/serial_queue.h"
#include "runtime/task.h"

namespace pandrel::embeddings {
namespace {

using Request = DeadlineBoundedRequest<std::vector<float>, std::exception_ptr>;
using Result = Request::Result;

const char* describe(EmbeddingWorkerError::Kind kind) {
  switch (kind) {
    case EmbeddingWorkerError::Kind::timedOut: return "the embedding query timed out";
    case EmbeddingWorkerError::Kind::busy: return "the embedding worker is busy";
    case EmbeddingWorkerError::Kind::unavailable: return "the embedding model is unavailable";
  }
  return "embedding worker error";
}

// Errors travel as exception pointers so that embedWith can rethrow them in the caller's thread
// with their original type.
Result failure(EmbeddingWorkerError::Kind kind) {
  return Result::failure(std::make_exception_ptr(EmbeddingWorkerError(kind)));
}

// The request is shared between caller and worker, so it stays valid for the worker after the
// caller has given up.
struct Job {
  std::string query;
  std::shared_ptr<Request> request;
};

}  // namespace

EmbeddingWorkerError::EmbeddingWorkerError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

struct EmbeddingQueryWorker::State : std::enable_shared_from_this<State> {
  State(std::function<EmbeddingPredictor()> make, std::shared_ptr<runtime::Clock> c, runtime::Executor& e)
      : makePredictor(std::move(make)), clock(std::move(c)), executor(e), queue("com.pandrel.embedding-query", clock, e) {}

  const std::function<EmbeddingPredictor()> makePredictor;
  // Must be declared before the queue: members are initialised in declaration order, and the queue
  // is built from this one.
  const std::shared_ptr<runtime::Clock> clock;
  runtime::Executor& executor;
  runtime::SerialQueue queue;
  EmbeddingPredictor predictor;  // written and called only on `queue`

  mutable std::mutex lock;  // guards the flags and the pending slot
  // Stays true from the first dispatch until a run finds the slot empty, including the gaps
  // between chained jobs.
  bool active = false;
  // Filled only while a job is active, because that job's run is what empties it.
  std::optional<Job> pending;
  // Neither this nor loadFailed is ever reset, and at most one of them becomes true.
  bool loaded = false;
  bool loadFailed = false;
  bool warmupRequested = false;

  void dispatch(Job job) {
    queue.async([self = shared_from_this(), job = std::move(job)]() mutable { self->run(std::move(job)); });
  }

  // Decides under the lock, acts after releasing it.
  void submit(Job job) {
    enum class Action { unavailable, dispatch, busy, parked } action;
    {
      std::lock_guard guard(lock);
      if (loadFailed) {
        action = Action::unavailable;
      } else if (!active) {
        // Set under the same lock as the test, so two simultaneous callers cannot both dispatch.
        active = true;
        action = Action::dispatch;
      } else if (pending && pending->request->isFinished()) {
        // With A running and B parked, B's deadline may pass; C then takes B's slot, and a later D
        // is refused as busy. B already has its answer, so dropping it leaves no caller waiting.
        pending = std::move(job);  // the abandoned one is dropped
        action = Action::parked;
      } else if (pending) {
        action = Action::busy;
      } else {
        pending = std::move(job);
        action = Action::parked;
      }
    }
    // In the parked case the job has been moved into the slot, so it must not be touched here.
    switch (action) {
      case Action::unavailable: job.request->finish(failure(EmbeddingWorkerError::Kind::unavailable)); break;
      case Action::dispatch: dispatch(std::move(job)); break;
      case Action::busy: job.request->finish(failure(EmbeddingWorkerError::Kind::busy)); break;
      case Action::parked: break;
    }
  }

  void run(Job job) {
    perform(job);
    // Drain: the waiting job runs next, or the worker goes idle.
    std::optional<Job> next;
    {
      std::lock_guard guard(lock);
      // Emptying the slot and going idle share one critical section. Otherwise a job could be
      // parked between the two steps, with no run left to pick it up.
      next = std::exchange(pending, std::nullopt);
      if (!next) active = false;
    }
    if (next) dispatch(std::move(*next));
  }

  void perform(const Job& job) {
    // A job whose caller left while it waited costs neither a load nor a prediction.
    if (job.request->isFinished()) return;
    {
      std::lock_guard guard(lock);
      // submit refuses jobs after a failed load, but one parked while the load was still running
      // arrives here.
      if (loadFailed) {
        job.request->finish(failure(EmbeddingWorkerError::Kind::unavailable));
        return;
      }
    }
    // The factory runs without the lock, so submissions and status queries do not wait for a slow
    // load.
    if (!predictor) {
      try {
        predictor = makePredictor();
        // An empty predictor takes the same path as a factory that throws.
        if (!predictor) throw std::runtime_error("the factory made no predictor");
      } catch (...) {
        {
          std::lock_guard guard(lock);
          loadFailed = true;
        }
        job.request->finish(failure(EmbeddingWorkerError::Kind::unavailable));
        return;
      }
      std::lock_guard guard(lock);
      loaded = true;
    }
    if (job.request->isFinished()) return;  // its deadline passed during the load
    try {
      job.request->finish(Result::success(predictor(job.query)));
    } catch (...) {
      // A failed prediction reaches only its own caller; the predictor is kept for the next query.
      job.request->finish(Result::failure(std::current_exception()));
    }
  }
};

EmbeddingQueryWorker::EmbeddingQueryWorker(std::function<EmbeddingPredictor()> makePredictor,
                                           std::shared_ptr<runtime::Clock> clock, runtime::Executor& executor)
    : state_(std::make_shared<State>(std::move(makePredictor), std::move(clock), executor)) {}

EmbeddingQueryWorker::~EmbeddingQueryWorker() = default;

bool EmbeddingQueryWorker::isLoaded() const {
  std::lock_guard guard(state_->lock);
  return state_->loaded;
}

bool EmbeddingQueryWorker::hasLoadFailed() const {
  std::lock_guard guard(state_->lock);
  return state_->loadFailed;
}

bool EmbeddingQueryWorker::isLoading() const {
  std::lock_guard guard(state_->lock);
  // Derived rather than stored: a job is active, but no load has yet succeeded or failed.
  return state_->active && !state_->loaded && !state_->loadFailed;
}

void EmbeddingQueryWorker::warmup() {
  {
    std::lock_guard guard(state_->lock);
    if (state_->warmupRequested || state_->loaded || state_->loadFailed) return;
    state_->warmupRequested = true;
  }
  // The warm-up goes through submission like any query; its answer is ignored.
  const runtime::Instant deadline = state_->clock->now() + std::chrono::seconds(2);
  auto worker = state_;
  // The task captures the shared state, not the worker object, so it may outlive that object. The
  // deadline was fixed beforehand, so any delay before the task starts counts against it.
  runtime::spawn(state_->executor, [worker, deadline] {
    EmbeddingQueryWorker::embedWith(worker, "warmup", deadline, std::stop_token());
  });
}

std::vector<float> EmbeddingQueryWorker::embed(const std::string& query, runtime::Instant deadline,
                                               std::stop_token stop) {
  return embedWith(state_, query, deadline, std::move(stop));
}

std::vector<float> EmbeddingQueryWorker::embedWith(const std::shared_ptr<State>& state, const std::string& query,
                                                   runtime::Instant deadline, std::stop_token stop) {
  auto request = Request::create([] { return failure(EmbeddingWorkerError::Kind::timedOut); }, state->clock,
                                 state->executor);
  Result result = request->wait(
      deadline, std::move(stop),
      [] { return Result::failure(std::make_exception_ptr(runtime::CancellationError())); },
      [&] {
        // A request that is already finished takes neither the queue nor the slot. The job copies
        // the query and the shared request, so it does not depend on this stack frame.
        if (!request->isFinished()) state->submit(Job{query, request});
      });
  if (result.isFailure()) std::rethrow_exception(result.error());
  return std::move(result).value();
}

std::string MessageChunk::combinedText(const std::vector<Message>& messages) {
  std::string text;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The separator goes before every message but the first, so there is no trailing space and an
    // empty list gives an empty string.
    if (i > 0) text += ' ';
    text += messages[i].isFromMe ? "[Me]: " : "[Them]: ";
    text += messages[i].text;
  }
  return text;
}

}  // namespace pandrel::embeddings

/*
 * Runs posted work on detached worker threads that start on demand and leave after idling too
 * long. Pool and workers share one State, whose mutex guards the queue, the counts and the stop
 * flag. Posting queues an item, then wakes or starts a worker, which runs it with the mutex
 * released. Destruction sets the flag and waits until no worker is left.
 */
#include "runtime/thread_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace pandrel::runtime {

struct ThreadPool::State : std::enable_shared_from_this<ThreadPool::State> {
  std::string name;
  std::size_t maxThreads;
  std::chrono::milliseconds idleTimeout;

  mutable std::mutex mutex;
  std::condition_variable workAvailable;
  std::condition_variable allDone;
  std::deque<Work> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;
  bool stopping = false;

  void spawnWorkerLocked() {
    ++threads;
    // The captured reference keeps State alive while the last worker unlocks the mutex, by which
    // time the pool may already be gone.
    std::thread([self = shared_from_this()] { self->workerLoop(); }).detach();
  }

  void workerLoop() {
    std::string threadName = name.substr(0, 15);
    pthread_setname_np(pthread_self(), threadName.c_str());
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty()) {
        if (stopping) break;
        ++idle;
        const bool woke = workAvailable.wait_for(lock, idleTimeout, [&] { return !queue.empty() || stopping; });
        --idle;
        if (!woke) break;  // idle too long
        continue;
      }
      Work work = std::move(queue.front());
      queue.pop_front();
      ++running;
      lock.unlock();
      detail::runWorkItem(work, name.c_str());
      // Drops the captures before relocking; a captured object whose destructor posts would
      // otherwise deadlock on this mutex.
      work = nullptr;
      lock.lock();
      --running;
    }
    --threads;
    if (threads == 0 || (queue.empty() && running == 0)) allDone.notify_all();
  }
};

ThreadPool::ThreadPool(std::string name, std::size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  // With zero, post() could never start a worker.
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->idleTimeout = idleTimeout;
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->workAvailable.notify_all();
  // Posted work still runs: workers leave only once the queue is empty.
  state_->allDone.wait(lock, [&] { return state_->threads == 0; });
}

void ThreadPool::post(Work work) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(work));
  // Workers notified but not yet awake still count as idle, and their items as queued. With one
  // idle worker, a first post gives 1 >= 1 and wakes it; a second before it wakes gives 1 < 2 and
  // may start another.
  if (state_->idle >= state_->queue.size()) {
    state_->workAvailable.notify_one();
  } else if (state_->threads < state_->maxThreads) {
    state_->spawnWorkerLocked();
  } else {
    state_->workAvailable.notify_one();
  }
}

std::size_t ThreadPool::threadCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

ThreadPool& ThreadPool::shared() {
  // Never destroyed: its workers may be blocked in service calls when the process exits.
  static auto* pool = new ThreadPool("pandrel-pool", 256);
  return *pool;
}

}  // namespace pandrel::runtime

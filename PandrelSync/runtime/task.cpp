/*
 * Tracks which task the calling thread is running: CurrentTaskScope sets the thread's pointer, and
 * the this_task functions read it to reach that task's stop token.
 */
#include "runtime/task.h"

namespace pandrel::runtime {

namespace detail {

namespace {
thread_local TaskCore* tCurrentTask = nullptr;
}

TaskCore* currentTask() { return tCurrentTask; }

CurrentTaskScope::CurrentTaskScope(TaskCore* task) : previous_(tCurrentTask) { tCurrentTask = task; }

// Restoring the saved pointer rather than null lets scopes nest.
CurrentTaskScope::~CurrentTaskScope() { tCurrentTask = previous_; }

}  // namespace detail

namespace this_task {

std::stop_token stopToken() {
  auto* task = detail::currentTask();
  return task ? task->stop.get_token() : std::stop_token();
}

bool isCancelled() { return stopToken().stop_requested(); }

void checkCancellation() {
  if (isCancelled()) throw CancellationError();
}

}  // namespace this_task

}  // namespace pandrel::runtime

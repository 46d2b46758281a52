/*
 * Holds each thread's current context; a scope swaps one in and restores the previous one, so
 * scopes must end in reverse order.
 */
#include "runtime/task_context.h"

namespace pandrel::runtime {

namespace {
thread_local TaskContext tCurrentContext;
}

TaskContext TaskContext::current() { return tCurrentContext; }

TaskContextScope::TaskContextScope(TaskContext context) : previous_(std::move(tCurrentContext)) {
  tCurrentContext = std::move(context);
}

TaskContextScope::~TaskContextScope() { tCurrentContext = std::move(previous_); }

}  // namespace pandrel::runtime

// Task-local values: data that flows with a piece of asynchronous work (the journey operation and
// session of a sync run) without being passed as arguments.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace pandrel::runtime {

// An immutable set of task-local bindings. The calling thread has a current context; spawn() copies
// it into the new task, detached() starts with an empty one, and plain queue or pool work runs with
// an empty one. Copies are cheap (a shared list).
class TaskContext {
 public:
  TaskContext() = default;

  // The calling thread's current context.
  static TaskContext current();

  struct Node {
    const void* key;
    std::shared_ptr<const void> value;  // points to a std::optional<T> of the key's type
    std::shared_ptr<const Node> next;
  };

  TaskContext with(const void* key, std::shared_ptr<const void> value) const {
    return TaskContext(std::make_shared<const Node>(Node{key, std::move(value), head_}));
  }
  const Node* find(const void* key) const {
    for (const Node* n = head_.get(); n; n = n->next.get())
      if (n->key == key) return n;
    return nullptr;
  }
  bool empty() const { return !head_; }

 private:
  explicit TaskContext(std::shared_ptr<const Node> head) : head_(std::move(head)) {}
  std::shared_ptr<const Node> head_;
};

// Makes `context` the calling thread's current context until the scope ends.
class TaskContextScope {
 public:
  explicit TaskContextScope(TaskContext context);
  ~TaskContextScope();
  TaskContextScope(const TaskContextScope&) = delete;
  TaskContextScope& operator=(const TaskContextScope&) = delete;

 private:
  TaskContext previous_;
};

// One task-local value of type T. Declare it once (a static) and use it as the key:
//
//   static TaskLocal<std::string> operationId;
//   operationId.withValue("RUN-1", [&] { ... spawn(...) ... });   // everything inside reads "RUN-1"
//
// get() reads the innermost binding of the calling thread's context, or nullopt when unbound (or
// bound to nullopt). Safe from any thread; each thread sees its own bindings.
template <typename T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  std::optional<T> get() const {
    const TaskContext context = TaskContext::current();
    const TaskContext::Node* node = context.find(this);
    if (!node) return std::nullopt;
    return *static_cast<const std::optional<T>*>(node->value.get());
  }

  // Runs `body` with the value bound (nullopt binds "absent", hiding outer bindings) and returns
  // what it returns. The binding ends with the body, also when it throws.
  template <typename F>
  decltype(auto) withValue(std::optional<T> value, F&& body) const {
    auto stored = std::make_shared<const std::optional<T>>(std::move(value));
    TaskContextScope scope(TaskContext::current().with(this, std::move(stored)));
    return std::forward<F>(body)();
  }
};

}  // namespace pandrel::runtime

// Named notifications: "something happened" broadcasts without a payload.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/queue.h"
#include "runtime/subscription.h"

namespace pandrel::runtime {

struct Notification {
  std::string name;
};

// A broadcast point for named notifications ("PandrelAppUpdateRequired"). post() delivers to every
// observer of that name: on the posting thread, in the order observers were added, or through the
// observer's queue when it gave one. Observers added or removed during a post take effect for the
// next post. Safe from any thread.
class NotificationCenter {
 public:
  NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process's default centre (never destroyed).
  static NotificationCenter& defaultCenter();

  void post(const std::string& name);

  // Observes `name`; the subscription ends the observation. With a queue, each delivery is posted to
  // it (and dropped if the subscription ended before it runs). The queue must outlive the
  // subscription.
  [[nodiscard]] Subscription addObserver(const std::string& name, std::function<void(const Notification&)> observer,
                                         Queue* queue = nullptr);

 private:
  struct Observer;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pandrel::runtime

/*
 * Broadcasts names to registered callbacks through one mutex-guarded table of observers. post()
 * copies the matching entries under the lock, then calls or queues them after releasing it. The
 * Subscription from addObserver() shares the entry's slot with those copies, so ending it also
 * reaches deliveries that were already copied out.
 */
#include "runtime/notification_center.h"

#include <vector>

namespace pandrel::runtime {

struct NotificationCenter::Observer {
  std::string name;
  std::shared_ptr<detail::SinkSlot<Notification>> slot;
  Queue* queue = nullptr;
};

struct NotificationCenter::State {
  std::mutex mutex;
  std::map<std::uint64_t, Observer> observers;
  // Ids only grow and the map iterates in key order, which is what makes delivery follow the order
  // of adding.
  std::uint64_t nextId = 1;
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter& NotificationCenter::defaultCenter() {
  static auto* center = new NotificationCenter();
  return *center;
}

void NotificationCenter::post(const std::string& name) {
  // Delivery happens outside the lock because a callback may re-enter the centre, and std::mutex
  // is not recursive.
  std::vector<Observer> targets;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, observer] : state_->observers)
      if (observer.name == name) targets.push_back(observer);
  }
  const Notification notification{name};
  for (const auto& target : targets) {
    if (target.queue) {
      // The closure owns the slot and the notification, since both locals may be gone when it
      // runs.
      target.queue->async([slot = target.slot, notification] { slot->deliver(notification); });
    } else {
      target.slot->deliver(notification);
    }
  }
}

Subscription NotificationCenter::addObserver(const std::string& name,
                                             std::function<void(const Notification&)> observer, Queue* queue) {
  auto slot = std::make_shared<detail::SinkSlot<Notification>>(std::move(observer));
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->nextId++;
    state_->observers.emplace(id, Observer{name, slot, queue});
  }
  // A weak reference lets a subscription outlive its centre; ending it then just skips the erase.
  std::weak_ptr<State> weak = state_;
  return Subscription([weak, id, slot] {
    slot->cancel();
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      state->observers.erase(id);
    }
  });
}

}  // namespace pandrel::runtime

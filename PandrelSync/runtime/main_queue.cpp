/*
 * Keeps the process's main queue in one mutex-guarded cell and creates a serial queue on first use
 * if none is installed.
 */
#include "runtime/main_queue.h"

#include <mutex>

#include "runtime/serial_queue.h"

namespace pandrel::runtime {

namespace {

struct MainQueueCell {
  std::mutex mutex;
  std::shared_ptr<Queue> queue;
};

MainQueueCell& cell() {
  static auto* cell = new MainQueueCell();  // never destroyed: work may be posted during exit
  return *cell;
}

}  // namespace

std::shared_ptr<Queue> mainQueuePtr() {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  if (!c.queue) c.queue = std::make_shared<SerialQueue>("main");
  return c.queue;
}

Queue& mainQueue() { return *mainQueuePtr(); }

std::shared_ptr<Queue> setMainQueue(std::shared_ptr<Queue> queue) {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  // Leaves the former queue in the parameter, null if there was none; installing null makes the
  // next mainQueuePtr() create a new one.
  std::swap(c.queue, queue);
  return queue;
}

}  // namespace pandrel::runtime

/*
 * Keeps one armed callback on the main queue at a time and mirrors its state in `pending`.
 */
#include "main_queue_delay.h"

#include <QPointer>

#include "runtime/main_queue.h"

namespace pandrel::screens {

MainQueueDelay::~MainQueueDelay() { handle_.cancel(); }

void MainQueueDelay::start(double seconds) {
  handle_.cancel();
  QPointer<MainQueueDelay> self(this);
  handle_ = runtime::mainQueue().after(runtime::durationFromSeconds(seconds > 0 ? seconds : 0.0), [self] {
    if (!self) return;
    // Cleared before the signal, so a fired() handler that calls start() again leaves `pending`
    // true.
    self->setPending(false);
    Q_EMIT self->fired();
  });
  setPending(true);
}

void MainQueueDelay::cancel() {
  handle_.cancel();
  setPending(false);
}

void MainQueueDelay::setPending(bool pending) {
  if (pending == pending_) return;
  pending_ = pending;
  Q_EMIT pendingChanged();
}

}  // namespace pandrel::screens

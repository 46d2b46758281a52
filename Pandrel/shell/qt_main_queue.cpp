/*
 * Runs work on the Qt event loop by posting it to a plain QObject that lives on the application's
 * thread. Immediate work is posted at once; delayed work waits on the clock first and then takes
 * the same path, so both meet the same cancel check and queue scope.
 */
#include "qt_main_queue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <utility>

namespace pandrel::shell {

QtMainQueue::QtMainQueue(std::shared_ptr<runtime::Clock> clock)
    : clock_(std::move(clock)), receiver_(std::make_shared<QObject>()) {
  if (auto* app = QCoreApplication::instance()) receiver_->moveToThread(app->thread());
}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::enqueue(QObject* receiver, const Queue* queue, runtime::CancelHandle handle, runtime::Work work) {
  // Calls queued to the receiver are dropped with it, so `queue` is alive whenever one runs.
  QMetaObject::invokeMethod(
      receiver,
      [queue, handle = std::move(handle), work = std::move(work)] {
        // Checked when the item runs, so a cancel made after posting still counts.
        if (handle.isCancelled()) return;
        runtime::detail::CurrentQueueScope scope(queue);
        runtime::detail::runWorkItem(work, "main queue");
      },
      Qt::QueuedConnection);
}

runtime::CancelHandle QtMainQueue::async(runtime::Work work) {
  runtime::CancelHandle handle = runtime::CancelHandle::make();
  enqueue(receiver_.get(), this, handle, std::move(work));
  return handle;
}

runtime::CancelHandle QtMainQueue::after(runtime::Duration delay, runtime::Work work) {
  runtime::CancelHandle handle = runtime::CancelHandle::make();
  // A timer that fires after the queue is gone finds no receiver and drops its work.
  std::weak_ptr<QObject> weakReceiver = receiver_;
  const Queue* queue = this;
  runtime::CancelHandle timer = clock_->schedule(
      clock_->now() + delay, [weakReceiver, queue, handle, work = std::move(work)]() mutable {
        if (handle.isCancelled()) return;
        if (auto receiver = weakReceiver.lock()) enqueue(receiver.get(), queue, handle, std::move(work));
      });
  // Cancelling stops the timer; if it has already fired, the shared handle still stops the work at
  // the two checks.
  handle.setOnCancel([timer] { timer.cancel(); });
  return handle;
}

bool QtMainQueue::isCurrent() const { return QThread::currentThread() == receiver_->thread(); }

void QtMainQueue::runAndWait(const std::function<void()>& work) {
  // Waiting on the GUI thread for a posted item would block the very loop that must run it.
  if (isCurrent()) {
    work();
    return;
  }
  postAndWait(work);
}

}  // namespace pandrel::shell

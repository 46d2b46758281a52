// The application's main queue: work runs on the Qt event loop of the GUI thread, one item at a
// time, in the order posted; delayed work waits on the queue's clock and then joins the loop.
#pragma once

#include <memory>
#include <string>

#include <QObject>

#include "runtime/queue.h"

namespace pandrel::shell {

// Must be made after the QGuiApplication (its thread is the queue's thread); work posted after the
// application is gone is dropped. Every member is safe from any thread.
class QtMainQueue final : public runtime::Queue {
 public:
  explicit QtMainQueue(std::shared_ptr<runtime::Clock> clock = runtime::Clock::system());
  ~QtMainQueue() override;
  QtMainQueue(const QtMainQueue&) = delete;
  QtMainQueue& operator=(const QtMainQueue&) = delete;

  runtime::CancelHandle async(runtime::Work work) override;
  runtime::CancelHandle after(runtime::Duration delay, runtime::Work work) override;
  // True on the GUI thread: everything that runs there is main-queue work.
  bool isCurrent() const override;
  runtime::Clock& clock() const override { return *clock_; }
  const std::string& label() const override { return label_; }

 protected:
  void runAndWait(const std::function<void()>& work) override;

 private:
  static void enqueue(QObject* receiver, const Queue* queue, runtime::CancelHandle handle, runtime::Work work);

  std::shared_ptr<runtime::Clock> clock_;
  std::string label_ = "main";
  // Lives on the GUI thread; queued calls to it run on the event loop.
  std::shared_ptr<QObject> receiver_;
};

}  // namespace pandrel::shell

// Work for later on the program's main queue, for QML (element MainQueueDelay): start(seconds) arms
// it, cancelling what was armed before, and `fired` is emitted once that time has passed on the main
// queue's clock (virtual in tests); cancel() disarms it, and so does the object's destruction. A
// delay of 0 or less fires on the main queue's next turn, never from within start().
//
// The main queue must run its work on this object's thread (the GUI thread, as in the application
// and the UI tests); every member is called there.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "runtime/cancel_handle.h"

namespace pandrel::screens {

class MainQueueDelay : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool pending READ pending NOTIFY pendingChanged)

 public:
  explicit MainQueueDelay(QObject* parent = nullptr) : QObject(parent) {}
  ~MainQueueDelay() override;
  MainQueueDelay(const MainQueueDelay&) = delete;
  MainQueueDelay& operator=(const MainQueueDelay&) = delete;

  // Whether a start() is waiting to fire.
  bool pending() const { return pending_; }

  Q_INVOKABLE void start(double seconds);
  Q_INVOKABLE void cancel();

 Q_SIGNALS:
  void fired();
  void pendingChanged();

 private:
  void setPending(bool pending);

  runtime::CancelHandle handle_;
  bool pending_ = false;
};

}  // namespace pandrel::screens

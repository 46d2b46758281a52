// Time for animations that compute their own frames: seconds on the main queue's clock (the system's
// monotonic clock in the application, the virtual clock in UI tests), read at each of Qt Quick's
// animation frames. Qt's own animation time is not used for the value: after a moment with nothing
// animating it resumes with a step of the real time that passed, which virtual time must not see.
//
// FrameTicker calls back once per animation frame while it runs; FrameClock (QML element) counts
// the seconds since it started running:
//   FrameClock { id: clock; running: view.animate }
//   color: Qt.rgba(0, 0, 0, QRCodeLoadingSquares.level(index, clock.elapsed, view.animate))
// GUI thread only.
#pragma once

#include <functional>
#include <memory>

#include <QAbstractAnimation>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace pandrel::screens {

// Seconds on the main queue's clock, from an arbitrary origin.
double frameClockNow();

class FrameTicker final : public QAbstractAnimation {
 public:
  explicit FrameTicker(std::function<void()> onFrame) : onFrame_(std::move(onFrame)) {}
  int duration() const override { return -1; }
  void run() {
    if (state() != Running) start();
  }

 protected:
  void updateCurrentTime(int) override {
    if (state() == Running) onFrame_();
  }

 private:
  std::function<void()> onFrame_;
};

class FrameClock : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
  // Seconds since `running` last became true; 0 while not running.
  Q_PROPERTY(double elapsed READ elapsed NOTIFY elapsedChanged)

 public:
  explicit FrameClock(QObject* parent = nullptr);
  ~FrameClock() override;

  bool running() const { return running_; }
  void setRunning(bool running);
  double elapsed() const { return elapsed_; }

 Q_SIGNALS:
  void runningChanged();
  void elapsedChanged();

 private:
  void setElapsed(double elapsed);

  bool running_ = false;
  double start_ = 0;
  double elapsed_ = 0;
  std::unique_ptr<FrameTicker> ticker_;
};

}  // namespace pandrel::screens

/*
 * Keeps Qt's application state in an atomic, seeded at construction and updated by a signal
 * handler that also posts each change; window exposure is instead asked of Qt at every call.
 */
#include "qt_platform_state.h"

#include <QGuiApplication>
#include <QWindow>

#include "runtime/notification_center.h"

namespace pandrel::shell {

QtPlatformState::QtPlatformState()
    : active_(QGuiApplication::applicationState() == Qt::ApplicationActive),
      reduceMotion_(qEnvironmentVariable("PANDREL_REDUCE_MOTION") == QLatin1String("1")) {
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    const bool active = state == Qt::ApplicationActive;
    // exchange() returns the previous value, so going from inactive to hidden, both false here,
    // posts nothing.
    if (active_.exchange(active) == active) return;
    runtime::NotificationCenter::defaultCenter().post(active ? kApplicationDidBecomeActiveNotification
                                                             : kApplicationDidResignActiveNotification);
  });
}

bool QtPlatformState::isApplicationActive() const { return active_; }

bool QtPlatformState::isWindowExposed(const void* window) const {
  // The pointer must have been a QWindow* when it became void*, as this cast checks nothing.
  const auto* qtWindow = static_cast<const QWindow*>(window);
  return qtWindow != nullptr && qtWindow->isVisible() && qtWindow->isExposed();
}

bool QtPlatformState::reduceMotion() const { return reduceMotion_; }

}  // namespace pandrel::shell

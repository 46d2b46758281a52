/*
 * Caches the platform's reduce-motion flag and reads it again when a change notification arrives.
 */
#include "effects/reduce_motion.h"

#include "core/platform_state.h"
#include "runtime/notification_center.h"

namespace pandrel::warp {

ReduceMotion::ReduceMotion(QObject* parent) : QObject(parent), enabled_(platformState().reduceMotion()) {
  // invokeMethod runs refresh() directly on this object's own thread and queues it from another.
  changes_ = runtime::NotificationCenter::defaultCenter().addObserver(
      kReduceMotionDidChangeNotification,
      [this](const runtime::Notification&) { QMetaObject::invokeMethod(this, [this] { refresh(); }); });
}

void ReduceMotion::refresh() {
  const bool enabled = platformState().reduceMotion();
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Q_EMIT enabledChanged();
}

}  // namespace pandrel::warp

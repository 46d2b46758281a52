// The reduce-motion setting for QML (singleton ReduceMotion of PandrelWarp.Effects): `enabled` is the
// installed platform state's reduceMotion(), and follows it as kReduceMotionDidChangeNotification
// reports changes, so views can bind to it ("ReduceMotion.enabled ? crossFade : slide").
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "runtime/subscription.h"

namespace pandrel::warp {

// Made by the QML engine on the GUI thread; a change posted on another thread reaches QML on the
// GUI thread.
class ReduceMotion final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)

 public:
  explicit ReduceMotion(QObject* parent = nullptr);

  bool enabled() const { return enabled_; }

 Q_SIGNALS:
  void enabledChanged();

 private:
  void refresh();

  bool enabled_;
  runtime::Subscription changes_;
};

}  // namespace pandrel::warp

// The desktop's word on the application, read from Qt: the application is active when Qt reports it
// active, a window is exposed when Qt says it is (shown, mapped and not fully covered as far as the
// window system tells), and reduce motion follows the "PANDREL_REDUCE_MOTION" environment variable
// ("1" turns it on), since X11 desktops publish no common setting for it.
#pragma once

#include <QObject>

#include <atomic>

#include "core/platform_state.h"

namespace pandrel::shell {

// Made on the GUI thread after the QGuiApplication. It posts the did-become-active and
// did-resign-active notifications through NotificationCenter::defaultCenter() on the GUI thread as
// Qt reports the changes.
class QtPlatformState final : public QObject, public PlatformState {
 public:
  QtPlatformState();

  bool isApplicationActive() const override;
  bool isWindowExposed(const void* window) const override;
  bool reduceMotion() const override;

 private:
  std::atomic<bool> active_;
  const bool reduceMotion_;
};

}  // namespace pandrel::shell

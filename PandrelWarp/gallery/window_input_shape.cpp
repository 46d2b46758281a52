#include "window_input_shape.h"

#include <QGuiApplication>
#include <QVariant>
#include <QWindow>
#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace pandrel::warp {

namespace {

// The dynamic property that remembers the switch on the window itself.
constexpr const char* kIgnoresMouseEventsProperty = "pandrelIgnoresMouseEvents";

xcb_connection_t* xcbConnectionOfApplication() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

}  // namespace

void setWindowIgnoresMouseEvents(QWindow& window, bool ignores) {
  window.setProperty(kIgnoresMouseEventsProperty, ignores);
  xcb_connection_t* connection = xcbConnectionOfApplication();
  if (connection == nullptr) {
    window.setFlag(Qt::WindowTransparentForInput, ignores);
    return;
  }
  const auto id = static_cast<xcb_window_t>(window.winId());
  if (ignores) {
    // No rectangles: the input region is empty.
    xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, id, 0, 0, 0,
                         nullptr);
  } else {
    // No mask: the default input region, the whole window.
    xcb_shape_mask(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, id, 0, 0, XCB_NONE);
  }
  xcb_flush(connection);
}

bool windowIgnoresMouseEvents(const QWindow& window) {
  return window.property(kIgnoresMouseEventsProperty).toBool();
}

}  // namespace pandrel::warp

/*
 * Lets mouse input fall through a window, wholly or outside a region, by setting its X11 input
 * shape under xcb and a window flag elsewhere. Both setters write one dynamic property before
 * choosing the route, and the query reads that property instead of asking the window system. Each
 * call replaces the window's whole input shape, so the last call wins.
 */
#include "window_input_shape.h"

#include <cstdint>
#include <vector>

#include <QGuiApplication>
#include <QRegion>
#include <QVariant>
#include <QWindow>
#include <QtMath>
#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace pandrel::warp {

namespace {

// The dynamic property that remembers the switch on the window itself.
constexpr const char* kIgnoresMouseEventsProperty = "pandrelIgnoresMouseEvents";

// A null result is how both setters learn that they must use the window flag instead.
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
  // Requests wait in xcb's output buffer; without the flush the new shape could take effect much
  // later.
  xcb_flush(connection);
}

void setWindowInputRegion(QWindow& window, const QRegion& region) {
  window.setProperty(kIgnoresMouseEventsProperty, false);
  xcb_connection_t* connection = xcbConnectionOfApplication();
  if (connection == nullptr) {
    window.setFlag(Qt::WindowTransparentForInput, false);
    return;
  }
  const double ratio = window.devicePixelRatio();
  std::vector<xcb_rectangle_t> rectangles;
  for (const QRect& rect : region) {
    // Rounds outward so that a fractional ratio loses no edge pixel. QRect::right() is inclusive,
    // hence the + 1 and - 1: at ratio 1.5, left 1 and right 3 become 1 and 5, a width of 5.
    const QRect device(QPoint(qFloor(rect.left() * ratio), qFloor(rect.top() * ratio)),
                       QPoint(qCeil((rect.right() + 1) * ratio) - 1, qCeil((rect.bottom() + 1) * ratio) - 1));
    rectangles.push_back({static_cast<int16_t>(device.x()), static_cast<int16_t>(device.y()),
                          static_cast<uint16_t>(device.width()), static_cast<uint16_t>(device.height())});
  }
  xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                       static_cast<xcb_window_t>(window.winId()), 0, 0, static_cast<uint32_t>(rectangles.size()),
                       rectangles.data());
  xcb_flush(connection);
}

bool windowIgnoresMouseEvents(const QWindow& window) {
  return window.property(kIgnoresMouseEventsProperty).toBool();
}

}  // namespace pandrel::warp

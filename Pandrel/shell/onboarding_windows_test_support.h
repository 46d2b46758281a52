// What the onboarding windows' tests on the test desktop share: where X has a window, the window
// manager's frame around it, and xdotool.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <QGuiApplication>
#include <QRect>
#include <QStringList>
#include <QWindow>
#include <xcb/xcb.h>

#include "testing/ui/ui_desktop.h"

namespace pandrel::shell {

inline xcb_connection_t* onboardingTestConnection() {
  return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// Where X has the window: its top left on the root window and its size; none when it is not mapped.
inline std::optional<QRect> mappedGeometry(const QWindow& window) {
  xcb_connection_t* c = onboardingTestConnection();
  const auto id = static_cast<xcb_window_t>(window.winId());
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr), &std::free);
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr), &std::free);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> origin(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 0, 0), nullptr), &std::free);
  if (!geometry || !origin) return std::nullopt;
  return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
}

// The window manager's frame around the window (_NET_FRAME_EXTENTS: left, right, top, bottom).
inline std::vector<std::uint32_t> frameExtents(const QWindow& window) {
  xcb_connection_t* c = onboardingTestConnection();
  const char name[] = "_NET_FRAME_EXTENTS";
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr), &std::free);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(
      xcb_get_property_reply(
          c, xcb_get_property(c, 0, static_cast<xcb_window_t>(window.winId()), atom->atom, XCB_ATOM_CARDINAL, 0, 4),
          nullptr),
      &std::free);
  if (!property || property->format != 32) return {};
  const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(property.get()));
  return {values, values + xcb_get_property_value_length(property.get()) / 4};
}

inline bool runXdotool(const QStringList& arguments) {
  const pandrel::testing::ui::ToolRun run = pandrel::testing::ui::runTool(QStringLiteral("xdotool"), arguments);
  return run.finished && run.exitCode == 0;
}

}  // namespace pandrel::shell

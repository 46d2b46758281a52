/*
 * Builds the selection's name from the screen number in DISPLAY, has the X server turn it into an
 * atom and asks who owns it. The requests use Qt's own connection, and a failure at any step
 * counts as no manager.
 */
#include "x11_compositing_manager.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <QGuiApplication>
#include <xcb/xcb.h>

namespace pandrel::shell {

namespace {

// The screen number of $DISPLAY ("host:display.screen"), 0 when it names none.
int compositingScreenNumberOfDisplay() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return 0;
  const std::string text(display);
  const auto colon = text.rfind(':');
  // Searching from the last colon keeps dots in the host name out: "my.host:1.2" gives 2, while
  // "my.host:1" gives 0.
  const auto dot = text.find('.', colon == std::string::npos ? 0 : colon);
  if (dot == std::string::npos) return 0;
  return std::atoi(text.c_str() + dot + 1);
}

}  // namespace

bool compositingManagerRuns() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(compositingScreenNumberOfDisplay());
  // The atom is created if the server lacks it, so a missing manager shows as a selection without
  // owner.
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection,
                            xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr),
      &std::free);
  if (!atom) return false;
  const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr), &std::free);
  return owner && owner->owner != XCB_NONE;
}

}  // namespace pandrel::shell

/*
 * Reads windows, work area and applications from the X server through EWMH properties. connect
 * opens a connection of its own and fetches the atoms; each later query first checks that the
 * connection still works and gives an empty answer otherwise. Window lists go through describe,
 * which sends the requests for all windows before it waits for the first reply, and the callers
 * then filter and convert the facts it returns.
 */
#include "x11_desktop_windows.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

namespace pandrel::shell {

namespace {

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Takes a request's reply, freeing an error instead of letting it reach the event queue.
template <typename T, typename Cookie, typename Fn>
Reply<T> takeReply(xcb_connection_t* connection, Fn fn, Cookie cookie) {
  // A null result means that the request failed or the connection broke; callers test for it
  // instead of seeing the error.
  xcb_generic_error_t* error = nullptr;
  Reply<T> reply(fn(connection, cookie, &error));
  std::free(error);
  return reply;
}

// The two NUL-terminated strings of WM_CLASS: instance name, then class name.
struct WindowClass {
  std::string instance;
  std::string className;
};

// A value without any NUL becomes the instance name alone, with an empty class name. A window
// without the property yields nothing, because the reply's type is then not STRING.
std::optional<WindowClass> parseWindowClass(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->type != XCB_ATOM_STRING || reply->format != 8) return std::nullopt;
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply));
  const std::string value(bytes, length);
  const std::size_t end = value.find('\0');
  WindowClass result;
  result.instance = value.substr(0, end);
  if (end != std::string::npos) {
    const std::size_t classEnd = value.find('\0', end + 1);
    // For "xterm\0XTerm\0" `end` is 5 and `classEnd` 11, so 11 - 5 - 1 = 5 characters are taken
    // from position 6: "XTerm". Without a closing NUL the rest of the value is taken.
    result.className = value.substr(end + 1, classEnd == std::string::npos ? std::string::npos : classEnd - end - 1);
  }
  return result;
}

// Accepts exactly one 32-bit value: the length is counted in bytes, so it must be 4. A failed
// request, an absent property or another type gives nothing.
std::optional<std::uint32_t> parseCardinal(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 ||
      xcb_get_property_value_length(reply) != 4) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  std::memcpy(&value, xcb_get_property_value(reply), sizeof value);
  return value;
}

bool processExists(std::int64_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks the target. Any error but ESRCH, such as EPERM for
  // another user's process, means that the process exists. Zero and negative numbers are turned
  // away first because kill would take them for process groups.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

// Owns the X connection together with the EWMH atoms and screens loaded over it.
struct X11DesktopWindows::Connection {
  xcb_connection_t* connection = nullptr;
  int screenNumber = 0;
  xcb_ewmh_connection_t ewmh{};
  bool ewmhReady = false;
  xcb_atom_t opacityAtom = XCB_ATOM_NONE;

  ~Connection() {
    // The EWMH data is released only if it was loaded. The disconnect runs in either case, since
    // xcb wants it even for a connection that failed to open.
    if (ewmhReady) xcb_ewmh_connection_wipe(&ewmh);
    xcb_disconnect(connection);
  }

  // An xcb connection error is permanent, so once this turns false it stays false for this object.
  bool usable() const { return ewmhReady && xcb_connection_has_error(connection) == 0; }
  // The index is in range because connect refuses a screen number beyond the EWMH list.
  xcb_window_t root() const { return ewmh.screens[screenNumber]->root; }

  // Errors of requests whose replies were never taken, and events nobody asked for, end up here.
  void drainEvents() const {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
  }

  // A failed request and an empty list both come back empty. The list points into the reply's
  // memory, so it is copied before the wipe.
  std::vector<xcb_window_t> windows(xcb_get_property_cookie_t cookie) {
    std::vector<xcb_window_t> result;
    xcb_ewmh_get_windows_reply_t list{};
    xcb_generic_error_t* error = nullptr;
    if (xcb_ewmh_get_windows_reply(&ewmh, cookie, &list, &error) != 0) {
      result.assign(list.windows, list.windows + list.windows_len);
      xcb_ewmh_get_windows_reply_wipe(&list);
    }
    std::free(error);
    return result;
  }

  std::optional<xcb_window_t> activeWindow() {
    xcb_window_t window = XCB_NONE;
    xcb_generic_error_t* error = nullptr;
    const bool ok = xcb_ewmh_get_active_window_reply(&ewmh, xcb_ewmh_get_active_window(&ewmh, screenNumber), &window,
                                                     &error) != 0;
    std::free(error);
    // The window manager may report XCB_NONE when nothing has the focus; that counts as no active
    // window.
    if (!ok || window == XCB_NONE) return std::nullopt;
    return window;
  }

  // `fn` picks the property whose reply is read, as window types and states arrive in the same
  // form. An absent property gives an empty list.
  std::vector<xcb_atom_t> atoms(xcb_get_property_cookie_t cookie,
                                uint8_t (*fn)(xcb_ewmh_connection_t*, xcb_get_property_cookie_t,
                                              xcb_ewmh_get_atoms_reply_t*, xcb_generic_error_t**)) {
    std::vector<xcb_atom_t> result;
    xcb_ewmh_get_atoms_reply_t reply{};
    xcb_generic_error_t* error = nullptr;
    if (fn(&ewmh, cookie, &reply, &error) != 0) {
      result.assign(reply.atoms, reply.atoms + reply.atoms_len);
      xcb_ewmh_get_atoms_reply_wipe(&reply);
    }
    std::free(error);
    return result;
  }
};

// The requests for one window, sent together so that one round trip serves the whole list.
struct WindowQuery {
  // Each cookie stands for a reply still to come, and takeQuery must collect every one of them
  // exactly once.
  xcb_window_t window;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t position;
  xcb_get_property_cookie_t windowClass;
  xcb_get_property_cookie_t pid;
  xcb_get_property_cookie_t opacity;
  xcb_get_property_cookie_t type;
  xcb_get_property_cookie_t state;
  xcb_get_property_cookie_t frameExtents;
};

namespace {

// Only sends; nothing here waits. The position is asked for by translating the window's origin to
// the root, because plain geometry is relative to the parent, often the window manager's frame.
// Property lengths count 32-bit units, so 1024 allows 4096 bytes of WM_CLASS. If the opacity atom
// could not be fetched, that one request fails and the default alpha stays.
WindowQuery sendQuery(X11DesktopWindows::Connection& c, xcb_window_t window) {
  xcb_connection_t* x = c.connection;
  return WindowQuery{
      window,
      xcb_get_window_attributes(x, window),
      xcb_get_geometry(x, window),
      xcb_translate_coordinates(x, window, c.root(), 0, 0),
      xcb_get_property(x, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024),
      xcb_get_property(x, 0, window, c.ewmh._NET_WM_PID, XCB_ATOM_CARDINAL, 0, 1),
      xcb_get_property(x, 0, window, c.opacityAtom, XCB_ATOM_CARDINAL, 0, 1),
      xcb_ewmh_get_wm_window_type(&c.ewmh, window),
      xcb_ewmh_get_wm_state(&c.ewmh, window),
      xcb_ewmh_get_frame_extents(&c.ewmh, window),
  };
}

// A window's description beside the facts that callers filter on but do not hand out.
struct WindowFacts {
  bool exists = false;
  bool viewable = false;
  bool hidden = false;
  bool desktop = false;
  std::optional<WindowClass> windowClass;
  WindowDescription description;
};

// Collects all replies before looking at any of them, so that the early return for a vanished
// window leaves none waiting in the connection.
WindowFacts takeQuery(X11DesktopWindows::Connection& c, const WindowQuery& query) {
  xcb_connection_t* x = c.connection;
  WindowFacts facts;
  const auto attributes = takeReply<xcb_get_window_attributes_reply_t>(x, xcb_get_window_attributes_reply, query.attributes);
  const auto geometry = takeReply<xcb_get_geometry_reply_t>(x, xcb_get_geometry_reply, query.geometry);
  const auto position = takeReply<xcb_translate_coordinates_reply_t>(x, xcb_translate_coordinates_reply, query.position);
  const auto windowClass = takeReply<xcb_get_property_reply_t>(x, xcb_get_property_reply, query.windowClass);
  const auto pid = takeReply<xcb_get_property_reply_t>(x, xcb_get_property_reply, query.pid);
  const auto opacity = takeReply<xcb_get_property_reply_t>(x, xcb_get_property_reply, query.opacity);
  const std::vector<xcb_atom_t> types = c.atoms(query.type, xcb_ewmh_get_wm_window_type_reply);
  const std::vector<xcb_atom_t> states = c.atoms(query.state, xcb_ewmh_get_wm_state_reply);
  xcb_ewmh_get_extents_reply_t extents{};
  xcb_generic_error_t* error = nullptr;
  const bool hasExtents = xcb_ewmh_get_frame_extents_reply(&c.ewmh, query.frameExtents, &extents, &error) != 0;
  std::free(error);

  // A window can be destroyed between the listing and the query; missing attributes are the sign
  // of it.
  facts.exists = attributes != nullptr;
  if (!facts.exists) return facts;
  facts.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  const auto has = [](const std::vector<xcb_atom_t>& list, xcb_atom_t atom) {
    return std::find(list.begin(), list.end(), atom) != list.end();
  };
  facts.hidden = has(states, c.ewmh._NET_WM_STATE_HIDDEN);
  facts.desktop = has(types, c.ewmh._NET_WM_WINDOW_TYPE_DESKTOP);
  facts.windowClass = parseWindowClass(windowClass.get());

  WindowDescription& description = facts.description;
  // A process number of 0 is treated as unknown.
  if (const auto value = parseCardinal(pid.get()); value && *value != 0) description.ownerPid = *value;
  if (facts.windowClass) description.ownerName = facts.windowClass->className;
  // The property spans the full 32-bit range: 0xffffffff gives 1.0 and 0x7fffffff about 0.5.
  if (const auto value = parseCardinal(opacity.get())) description.alpha = static_cast<double>(*value) / 0xffffffffu;
  // The first match decides, so a dock that is also kept above others gets 20 and not 3.
  if (has(types, c.ewmh._NET_WM_WINDOW_TYPE_DOCK)) {
    description.layer = 20;
  } else if (has(states, c.ewmh._NET_WM_STATE_ABOVE) || has(types, c.ewmh._NET_WM_WINDOW_TYPE_UTILITY) ||
             has(types, c.ewmh._NET_WM_WINDOW_TYPE_TOOLBAR) || has(types, c.ewmh._NET_WM_WINDOW_TYPE_MENU) ||
             has(types, c.ewmh._NET_WM_WINDOW_TYPE_SPLASH) || has(types, c.ewmh._NET_WM_WINDOW_TYPE_NOTIFICATION)) {
    description.layer = 3;
  } else {
    description.layer = 0;
  }
  if (geometry && position && geometry->width > 0 && geometry->height > 0) {
    // The window as the user sees it: the client area with the window manager's frame around it.
    Rect bounds{static_cast<double>(position->dst_x), static_cast<double>(position->dst_y),
                static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
    // A client area of 800 by 600 at (100, 120) with extents left 1, right 1, top 24 and bottom 1
    // becomes 802 by 625 at (99, 96).
    if (hasExtents) {
      bounds.x -= extents.left;
      bounds.y -= extents.top;
      bounds.width += extents.left + extents.right;
      bounds.height += extents.top + extents.bottom;
    }
    description.bounds = bounds;
  }
  return facts;
}

// The result has one entry per window in the same order, gone windows included;
// runningApplications relies on this when it uses one index for both lists.
std::vector<WindowFacts> describe(X11DesktopWindows::Connection& c, const std::vector<xcb_window_t>& windows) {
  std::vector<WindowQuery> queries;
  queries.reserve(windows.size());
  for (const xcb_window_t window : windows) queries.push_back(sendQuery(c, window));
  std::vector<WindowFacts> result;
  result.reserve(queries.size());
  for (const WindowQuery& query : queries) result.push_back(takeQuery(c, query));
  c.drainEvents();
  return result;
}

}  // namespace

std::unique_ptr<X11DesktopWindows> X11DesktopWindows::connect(const char* display) {
  auto c = std::make_unique<Connection>();
  c->connection = xcb_connect(display, &c->screenNumber);
  // xcb_connect returns an object even on failure, so the error has to be asked for. Returning
  // here lets the Connection destructor release it.
  if (xcb_connection_has_error(c->connection) != 0) return nullptr;
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c->connection, &c->ewmh);
  xcb_generic_error_t* error = nullptr;
  c->ewmhReady = xcb_ewmh_init_atoms_replies(&c->ewmh, cookies, &error) != 0;
  std::free(error);
  if (!c->ewmhReady || c->screenNumber < 0 || c->screenNumber >= c->ewmh.nb_screens) return nullptr;
  static constexpr char kOpacity[] = "_NET_WM_WINDOW_OPACITY";
  // Asked for separately from the EWMH set; the size less one leaves out the closing NUL. Failure
  // is tolerated and only costs the windows' opacity.
  const auto opacity = takeReply<xcb_intern_atom_reply_t>(
      c->connection, xcb_intern_atom_reply, xcb_intern_atom(c->connection, 0, sizeof kOpacity - 1, kOpacity));
  if (opacity) c->opacityAtom = opacity->atom;
  return std::unique_ptr<X11DesktopWindows>(new X11DesktopWindows(std::move(c)));
}

X11DesktopWindows::X11DesktopWindows(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

X11DesktopWindows::~X11DesktopWindows() = default;

// Gives nothing when the connection is broken or the window manager offers no stacking list, which
// differs from an empty list, where no window qualifies.
std::optional<std::vector<WindowDescription>> X11DesktopWindows::onScreenWindows() {
  Connection& c = *connection_;
  if (!c.usable()) return std::nullopt;
  xcb_ewmh_get_windows_reply_t list{};
  xcb_generic_error_t* error = nullptr;
  const bool listed = xcb_ewmh_get_client_list_stacking_reply(
                          &c.ewmh, xcb_ewmh_get_client_list_stacking(&c.ewmh, c.screenNumber), &list, &error) != 0;
  std::free(error);
  if (!listed) return std::nullopt;
  // Bottom to top in the property; frontmost first here.
  std::vector<xcb_window_t> windows(list.windows, list.windows + list.windows_len);
  xcb_ewmh_get_windows_reply_wipe(&list);
  // A property of A, B, C with C on top becomes C, B, A.
  std::reverse(windows.begin(), windows.end());

  std::vector<WindowDescription> result;
  for (WindowFacts& facts : describe(c, windows)) {
    if (!facts.exists || !facts.viewable || facts.hidden || facts.desktop) continue;
    result.push_back(std::move(facts.description));
  }
  return result;
}

// Describes the whole X screen as a single entry. The visible frame starts as the full screen and
// stays so when no work area is published.
std::vector<Screen> X11DesktopWindows::screens() {
  Connection& c = *connection_;
  if (!c.usable()) return {};
  const xcb_screen_t* screen = c.ewmh.screens[c.screenNumber];
  const double width = screen->width_in_pixels;
  const double height = screen->height_in_pixels;
  Screen result{{0, 0, width, height}, {0, 0, width, height}};

  uint32_t desktop = 0;
  xcb_generic_error_t* error = nullptr;
  if (xcb_ewmh_get_current_desktop_reply(&c.ewmh, xcb_ewmh_get_current_desktop(&c.ewmh, c.screenNumber), &desktop,
                                         &error) == 0) {
    desktop = 0;
  }
  std::free(error);
  // Reset after being freed, so that the last free cannot meet the same pointer twice.
  error = nullptr;
  xcb_ewmh_get_workarea_reply_t workarea{};
  if (xcb_ewmh_get_workarea_reply(&c.ewmh, xcb_ewmh_get_workarea(&c.ewmh, c.screenNumber), &workarea, &error) != 0) {
    if (workarea.workarea_len > 0) {
      // There is one area per desktop; a desktop number beyond the list falls back to the first.
      const xcb_ewmh_geometry_t area = workarea.workarea[desktop < workarea.workarea_len ? desktop : 0];
      // Top-left X coordinates to the bottom-left space.
      result.visibleFrame = {static_cast<double>(area.x), height - area.y - area.height,
                             static_cast<double>(area.width), static_cast<double>(area.height)};
    }
    xcb_ewmh_get_workarea_reply_wipe(&workarea);
  }
  std::free(error);
  return {result};
}

// Finds applications by the instance name in WM_CLASS and merges their windows by process number,
// in the order of the client list.
std::vector<RunningApplication> X11DesktopWindows::runningApplications(std::string_view identifier) {
  Connection& c = *connection_;
  if (!c.usable()) return {};
  const std::optional<xcb_window_t> active = c.activeWindow();
  std::vector<xcb_window_t> windows = c.windows(xcb_ewmh_get_client_list(&c.ewmh, c.screenNumber));
  std::vector<WindowFacts> facts = describe(c, windows);
  // The outer level tells whether the active window matches, the inner one whether its process is
  // known. With one level, an application of unknown process would look active whenever no match
  // was.
  std::optional<std::optional<std::int64_t>> activePid;  // the active window's owner, when it has `identifier`
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (active && windows[i] == *active && facts[i].windowClass && facts[i].windowClass->instance == identifier) {
      activePid = facts[i].description.ownerPid;
    }
  }

  std::vector<RunningApplication> result;
  for (const WindowFacts& window : facts) {
    // Unlike onScreenWindows, this also counts hidden and unmapped windows, so a minimised
    // application is still found.
    if (!window.exists || !window.windowClass || window.windowClass->instance != identifier) continue;
    const std::optional<std::int64_t> pid = window.description.ownerPid;
    // Two unknown process numbers compare equal, so all matching windows without one share a
    // single entry.
    const bool known = std::any_of(result.begin(), result.end(), [&](const RunningApplication& app) { return app.pid == pid; });
    if (known) continue;
    // The last value reports a process that is gone while its window is still listed; an unknown
    // process is not reported as gone.
    result.push_back(RunningApplication{std::string(identifier), pid, activePid && *activePid == pid,
                                        pid && !processExists(*pid)});
  }
  return result;
}

}  // namespace pandrel::shell

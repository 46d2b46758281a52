// pandrel-settings-standin: the system settings program as the Full Disk Access guide panel's tests
// need it. It shows one ordinary window per WIDTHxHEIGHT argument, each with WM_CLASS (instance
// IDENTITY, class NAME) and this process's _NET_WM_PID, prints "window ID" per window once all are
// mapped, and runs until its standard input closes or it is signalled.
//
//   pandrel-settings-standin [--identity ID] [--name NAME] WIDTHxHEIGHT...
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace {

// Waits for the server's reply. Passing 0 as only_if_exists has the server create an unknown name,
// so XCB_ATOM_NONE comes back only when the request failed.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t result = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return result;
}

int usage() {
  std::fprintf(stderr, "usage: pandrel-settings-standin [--identity ID] [--name NAME] WIDTHxHEIGHT...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string identity = "com.apple.systempreferences";
  std::string name = "System Settings";
  std::vector<std::pair<int, int>> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // An option in last place has no value to take, so it falls through to the size parser and
    // ends in the usage message.
    if ((argument == "--identity" || argument == "--name") && i + 1 < argc) {
      (argument == "--identity" ? identity : name) = argv[++i];
      continue;
    }
    int width = 0;
    int height = 0;
    if (std::sscanf(argument.c_str(), "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) return usage();
    sizes.emplace_back(width, height);
  }
  if (sizes.empty()) return usage();

  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    std::fprintf(stderr, "pandrel-settings-standin: no X display\n");
    return 1;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_atom_t pidAtom = atom(connection, "_NET_WM_PID");
  // WM_CLASS is two strings, each ended by a NUL. The explicit NULs count in size(), so identity
  // ab and name c give five bytes.
  const std::string windowClass = identity + '\0' + name + '\0';
  const auto pid = static_cast<uint32_t>(::getpid());
  std::vector<xcb_window_t> windows;
  for (const auto& [width, height] : sizes) {
    const xcb_window_t window = xcb_generate_id(connection);
    // The values must follow the order of their mask bits, back pixel before event mask. Structure
    // events bring the map notifications counted below.
    const uint32_t values[] = {0x00dcdcdc, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(windowClass.size()), windowClass.data());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(name.size()), name.data());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(connection, window);
    windows.push_back(window);
  }
  // Requests sit in xcb's buffer until flushed; without this the loop could wait for windows the
  // server never heard of.
  xcb_flush(connection);

  std::size_t mapped = 0;
  bool announced = false;
  pollfd fds[] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (xcb_connection_has_error(connection) == 0) {
    // Drains the queue before polling, because events xcb has already read no longer make the
    // socket readable.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      // The top bit only marks events sent with SendEvent, so it is masked off.
      if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) ++mapped;
      std::free(event);
    }
    if (!announced && mapped >= windows.size()) {
      for (const xcb_window_t window : windows) std::printf("window %u\n", window);
      // A pipe would otherwise keep these lines buffered while the program waits in poll.
      std::fflush(stdout);
      announced = true;
    }
    if (::poll(fds, 2, -1) < 0) break;
    // A closed pipe may report only POLLHUP, so both flags lead to the read. Input bytes are
    // discarded, and zero from read means end of input and stops the program.
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[64];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  xcb_disconnect(connection);
  return 0;
}

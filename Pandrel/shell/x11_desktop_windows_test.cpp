// The X11 window list and running applications, read from real windows of another client that the
// window manager (openbox) manages, including windows with missing or malformed properties.
#include "x11_desktop_windows.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <QElapsedTimer>
#include <QString>
#include <QThread>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "testing/ui/ui_desktop.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::shell {
namespace {

using testing::ui::UiHarness;

// Waits (real time, bounded) for the window manager to catch up.
bool eventually(const std::function<bool()>& condition) {
  QElapsedTimer waited;
  waited.start();
  while (!condition()) {
    if (waited.elapsed() > 10000) return false;
    QThread::msleep(10);
  }
  return true;
}

// A client of its own that makes windows with whatever properties a test wants, as other programs'
// windows may carry.
class OtherClient {
 public:
  OtherClient() : connection_(xcb_connect(nullptr, nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  }
  ~OtherClient() { xcb_disconnect(connection_); }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  xcb_window_t create(int width, int height) {
    const xcb_window_t window = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, 40, 40, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    return window;
  }
  void setProperty(xcb_window_t window, const char* name, xcb_atom_t type, uint8_t format, const void* data,
                   uint32_t count) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom(name), type, format, count, data);
  }
  void setClass(xcb_window_t window, const std::string& instance, const std::string& className) {
    const std::string value = instance + '\0' + className + '\0';
    setProperty(window, "WM_CLASS", XCB_ATOM_STRING, 8, value.data(), static_cast<uint32_t>(value.size()));
  }
  void setCardinal(xcb_window_t window, const char* name, uint32_t value) {
    setProperty(window, name, XCB_ATOM_CARDINAL, 32, &value, 1);
  }
  void setAtom(xcb_window_t window, const char* name, const char* value) {
    const xcb_atom_t atomValue = atom(value);
    setProperty(window, name, XCB_ATOM_ATOM, 32, &atomValue, 1);
  }
  void map(xcb_window_t window) {
    xcb_map_window(connection_, window);
    xcb_flush(connection_);
  }
  void destroy(xcb_window_t window) {
    xcb_destroy_window(connection_, window);
    xcb_flush(connection_);
  }
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return result;
  }
  xcb_window_t root() const { return screen_->root; }

 private:
  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
};

// Activates a window through the window manager, as a click on it would.
void activate(xcb_window_t window) {
  const auto run = testing::ui::runTool(QStringLiteral("xdotool"),
                                        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window)});
  EXPECT_TRUE(run.finished && run.exitCode == 0) << run.errors.toStdString();
}

// A pid that names no process: a child that has ended and been reaped.
std::int64_t endedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

std::vector<WindowDescription> windowsNamed(X11DesktopWindows& desktop, const std::string& name) {
  std::vector<WindowDescription> result;
  for (WindowDescription& window : desktop.onScreenWindows().value_or(std::vector<WindowDescription>{})) {
    if (window.ownerName == name) result.push_back(std::move(window));
  }
  return result;
}

class X11DesktopWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UiHarness::instance();
    ASSERT_TRUE(testing::ui::requireDesktop());
    desktop = X11DesktopWindows::connect();
    ASSERT_NE(desktop, nullptr);
    // A window manager that has only just started leaves windows mapped a moment too early
    // unmanaged: map probe windows until it manages one.
    ASSERT_TRUE(eventually([&] {
      const xcb_window_t probe = client.create(100, 100);
      client.setClass(probe, identity, "probe");
      client.map(probe);
      QElapsedTimer waited;
      waited.start();
      bool managed = false;
      while (!managed && waited.elapsed() < 500) {
        managed = !windowsNamed(*desktop, "probe").empty();
        QThread::msleep(10);
      }
      client.destroy(probe);
      return managed;
    }));
  }

  // Unique per test process: tests run side by side on one display.
  const std::string identity = "com.example.settings." + std::to_string(::getpid());
  const std::string name = "Settings " + std::to_string(::getpid());
  std::unique_ptr<X11DesktopWindows> desktop;
  OtherClient client;
};

TEST_F(X11DesktopWindowsTest, DescribesOnScreenWindowsFrontmostFirst) {
  const auto pid = static_cast<uint32_t>(::getpid());
  const xcb_window_t big = client.create(800, 600);
  client.setClass(big, identity, name);
  client.setCardinal(big, "_NET_WM_PID", pid);
  client.setCardinal(big, "_NET_WM_WINDOW_OPACITY", 0x7fffffff);
  const xcb_window_t above = client.create(640, 400);
  client.setClass(above, identity, name);
  client.setCardinal(above, "_NET_WM_PID", pid);
  client.setAtom(above, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
  // No pid, an opacity of the wrong format and a class without its terminating NULs.
  const xcb_window_t odd = client.create(700, 500);
  client.setProperty(odd, "WM_CLASS", XCB_ATOM_STRING, 8, name.data(), static_cast<uint32_t>(name.size()));
  const uint8_t shortOpacity = 7;
  client.setProperty(odd, "_NET_WM_WINDOW_OPACITY", XCB_ATOM_CARDINAL, 8, &shortOpacity, 1);
  client.map(big);
  ASSERT_TRUE(eventually([&] { return windowsNamed(*desktop, name).size() == 1; }));
  client.map(above);
  ASSERT_TRUE(eventually([&] { return windowsNamed(*desktop, name).size() == 2; }));
  // The malformed window is described all the same: no owner pid, no alpha, and its lone string taken
  // as the instance name, leaving it without a class name.
  client.map(odd);
  ASSERT_TRUE(eventually([&] {
    const auto all = desktop->onScreenWindows().value_or(std::vector<WindowDescription>{});
    return std::any_of(all.begin(), all.end(), [](const WindowDescription& w) {
      return !w.ownerPid && w.ownerName.empty() && !w.alpha && w.layer == 0 && w.bounds && w.bounds->width >= 700 &&
             w.bounds->width < 740;
    });
  }));

  const std::vector<WindowDescription> windows = windowsNamed(*desktop, name);
  ASSERT_EQ(windows.size(), 2u);
  // The window kept above is in front, and sits on another layer than ordinary windows.
  EXPECT_EQ(windows[0].layer, 3);
  EXPECT_EQ(windows[1].layer, 0);
  EXPECT_EQ(windows[1].ownerPid, ::getpid());
  ASSERT_TRUE(windows[1].alpha.has_value());
  EXPECT_NEAR(*windows[1].alpha, 0.5, 0.001);
  EXPECT_FALSE(windows[0].alpha.has_value());
  // The bounds hold the window manager's frame around the 800 × 600 client area.
  ASSERT_TRUE(windows[1].bounds.has_value());
  const Rect bounds = *windows[1].bounds;
  EXPECT_GE(bounds.width, 800);
  EXPECT_LE(bounds.width, 840);
  EXPECT_GE(bounds.height, 600);
  EXPECT_LE(bounds.height, 660);
  EXPECT_GE(bounds.x, 0);
  EXPECT_GE(bounds.y, 0);

  // The settings window is found by the geometry over this list, flipped into bottom-left space.
  const auto screens = desktop->screens();
  ASSERT_EQ(screens.size(), 1u);
  const auto frame = settingsWindowFrame(*desktop->onScreenWindows(), {::getpid(), name}, desktopFrame(screens));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, bounds.width);
  EXPECT_EQ(frame->y, screens[0].frame.height - bounds.y - bounds.height);

  // A minimised window leaves the list.
  const auto run = testing::ui::runTool(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), QStringLiteral("--sync"), QString::number(big)});
  EXPECT_TRUE(run.finished && run.exitCode == 0);
  EXPECT_TRUE(eventually([&] { return windowsNamed(*desktop, name).size() == 1; }));
  client.destroy(big);
  client.destroy(above);
  client.destroy(odd);
}

TEST_F(X11DesktopWindowsTest, TellsWhetherTheApplicationIsActiveAndRunning) {
  const xcb_window_t settings = client.create(600, 400);
  client.setClass(settings, identity, name);
  client.setCardinal(settings, "_NET_WM_PID", static_cast<uint32_t>(::getpid()));
  const std::int64_t gone = endedPid();
  const xcb_window_t stale = client.create(600, 400);
  client.setClass(stale, identity, name);
  client.setCardinal(stale, "_NET_WM_PID", static_cast<uint32_t>(gone));
  const xcb_window_t other = client.create(300, 200);
  client.setClass(other, identity + ".other", "Other");
  client.map(settings);
  client.map(stale);
  client.map(other);
  ASSERT_TRUE(eventually([&] { return windowsNamed(*desktop, name).size() == 2; }));

  // Tests side by side on the display activate their own windows too: activate until it holds.
  std::vector<RunningApplication> apps;
  const auto find = [&](std::int64_t pid) {
    return *std::find_if(apps.begin(), apps.end(), [&](const RunningApplication& app) { return app.pid == pid; });
  };
  EXPECT_TRUE(eventually([&] {
    activate(settings);
    apps = desktop->runningApplications(identity);
    return apps.size() == 2 && find(::getpid()).isActive;
  }));
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_FALSE(find(::getpid()).isTerminated);
  EXPECT_FALSE(find(gone).isActive);
  EXPECT_TRUE(find(gone).isTerminated);

  activate(other);
  apps = desktop->runningApplications(identity);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_FALSE(find(::getpid()).isActive);
  EXPECT_TRUE(desktop->runningApplications(identity + ".missing").empty());
  client.destroy(settings);
  client.destroy(stale);
  client.destroy(other);
}

TEST_F(X11DesktopWindowsTest, SkipsWindowsThatAreGoneBetweenTwoRequests) {
  const xcb_window_t settings = client.create(800, 600);
  client.setClass(settings, identity, name);
  client.map(settings);
  ASSERT_TRUE(eventually([&] { return windowsNamed(*desktop, name).size() == 1; }));
  const xcb_window_t gone = client.create(800, 600);
  client.destroy(gone);
  // A list naming a window that no longer exists, as when it closes between the list and its
  // properties: that window is skipped, the others are still described.
  const auto listed = desktop->onScreenWindows();
  ASSERT_TRUE(listed.has_value());
  std::vector<uint32_t> ids;
  {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const char kName[] = "_NET_CLIENT_LIST_STACKING";
    auto* atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof kName - 1, kName), nullptr);
    auto* reply = xcb_get_property_reply(connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    const auto* windows = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    ids.assign(windows, windows + xcb_get_property_value_length(reply) / 4);
    ids.push_back(gone);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, atom->atom, XCB_ATOM_WINDOW, 32,
                        static_cast<uint32_t>(ids.size()), ids.data());
    xcb_flush(connection);
    std::free(reply);
    std::free(atom);
    xcb_disconnect(connection);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(windowsNamed(*desktop, name).size(), 1u);
    EXPECT_FALSE(desktop->runningApplications(identity).empty());
  }
  client.destroy(settings);
}

}  // namespace
}  // namespace pandrel::shell

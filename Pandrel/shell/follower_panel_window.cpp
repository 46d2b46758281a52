/*
 * Loads the guide panel's QML into a QQuickView, hands it the application bundle and puts the view
 * behind the interface the controller drives. The constructor either finds both the root item and
 * the chip or throws, so the other methods need no checks for them. shared() wires up the
 * application: it picks the X11 desktop or NoDesktop, reads the settings and passes factory(),
 * which the controller calls on its first open().
 */
#include "follower_panel_window.h"

#include <cmath>
#include <stdexcept>

#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <QSurfaceFormat>

#include "runtime/settings_store.h"
#include "x11_desktop_windows.h"

namespace pandrel::shell {

QtFollowerPanelWindow::QtFollowerPanelWindow(DraggableAppBundle bundle, std::function<void(bool)> onDragChanged)
    : view_(std::make_unique<QQuickView>()) {
  registerBundleDragChip();
  view_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  QSurfaceFormat format = view_->format();
  // The alpha channel and the transparent clear colour need each other: without either, the parts
  // the QML leaves clear would not show the desktop. The format has to be set before the native
  // window is created.
  format.setAlphaBufferSize(8);
  view_->setFormat(format);
  view_->setColor(Qt::transparent);
  view_->setResizeMode(QQuickView::SizeRootObjectToView);
  view_->setSource(QUrl(QStringLiteral("qrc:/Pandrel/shell/FullDiskAccessFollowerPanel.qml")));
  QQuickItem* root = view_->rootObject();
  if (view_->status() != QQuickView::Ready || root == nullptr) {
    throw std::runtime_error("the guide panel's content could not be loaded");
  }
  root->setProperty("displayName", QString::fromStdString(bundle.displayName));
  root->setProperty("accessibilityLabel", QString::fromStdString(bundle.accessibilityLabel));
  // Owned by the view's item tree, so the pointer is valid only as long as view_ lives.
  chip_ = root->findChild<BundleDragChip*>(QStringLiteral("chip"));
  if (chip_ == nullptr) throw std::runtime_error("the guide panel has no chip");
  // Moves the bundle away, so the two texts have to be read from it before this.
  chip_->setBundle(std::move(bundle), std::move(onDragChanged));
  view_->resize(static_cast<int>(kFollowerPanelWidth), static_cast<int>(kFollowerPanelHeight));
}

QtFollowerPanelWindow::~QtFollowerPanelWindow() = default;

void QtFollowerPanelWindow::setFrame(const Rect& frame) {
  frame_ = frame;
  // Example: on a desktop 900 high, a frame at y 80 with height 124 gets the top edge 900 - 80 -
  // 124 = 696.
  const QScreen* screen = view_->screen() != nullptr ? view_->screen() : QGuiApplication::primaryScreen();
  const double desktopHeight = screen != nullptr ? screen->virtualGeometry().height() : 0;
  view_->setGeometry(static_cast<int>(std::lround(frame.x)),
                     static_cast<int>(std::lround(desktopHeight - frame.y - frame.height)),
                     static_cast<int>(std::lround(frame.width)), static_cast<int>(std::lround(frame.height)));
}

bool QtFollowerPanelWindow::isVisible() const { return view_->isVisible(); }

void QtFollowerPanelWindow::orderFront() {
  view_->show();
  view_->raise();
}

void QtFollowerPanelWindow::orderOut() { view_->hide(); }

FollowerPanelFactory QtFollowerPanelWindow::factory() {
  return [](std::function<void(bool)> onDragChanged) -> std::unique_ptr<FollowerPanelWindow> {
    return std::make_unique<QtFollowerPanelWindow>(DraggableAppBundle::main(), std::move(onDragChanged));
  };
}

namespace {

// Where no X server answers: no windows, no applications, so the panel never follows anything.
struct NoDesktop final : WindowListProvider, RunningAppsProvider {
  std::optional<std::vector<WindowDescription>> onScreenWindows() override { return std::nullopt; }
  std::vector<Screen> screens() override { return {}; }
  // With no active application repositionPanel() hides the panel before it reads any window, so
  // open() shows it only until the first tick.
  std::vector<RunningApplication> runningApplications(std::string_view) override { return {}; }
};

}  // namespace

std::shared_ptr<FullDiskAccessFollowerPanelController> FullDiskAccessFollowerPanelController::shared() {
  // Never released: the panel's window must not outlive the application at exit.
  static const auto* instance = new std::shared_ptr<FullDiskAccessFollowerPanelController>([] {
    auto settings = Settings::fromStore(runtime::SettingsStore::standard());
    if (std::shared_ptr<X11DesktopWindows> desktop = X11DesktopWindows::connect()) {
      // One object serves as both window list and application list.
      return create(std::move(settings), desktop, desktop, QtFollowerPanelWindow::factory());
    }
    auto none = std::make_shared<NoDesktop>();
    return create(std::move(settings), none, none, QtFollowerPanelWindow::factory());
  }());
  return *instance;
}

}  // namespace pandrel::shell

#include "qt_onboarding_windows.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QRegion>
#include <QScreen>
#include <QSurfaceFormat>
#include <QtQml/qqmlextensionplugin.h>
#include <xcb/xcb.h>

#include "core/log.h"
#include "core/platform_state.h"
#include "gallery/window_input_shape.h"
#include "runtime/application_activity.h"
#include "runtime/main_queue.h"
#include "runtime/notification_center.h"
#include "x11_compositing_manager.h"

Q_IMPORT_QML_PLUGIN(Pandrel_Screens_BackdropPlugin)
Q_IMPORT_QML_PLUGIN(Pandrel_StampsPlugin)

namespace pandrel::shell {

Rect frameOfRect(const QRect& rect) {
  return {static_cast<double>(rect.x()), static_cast<double>(rect.y()), static_cast<double>(rect.width()),
          static_cast<double>(rect.height())};
}

QRect rectOfFrame(const Rect& frame) {
  return {static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(frame.y)),
          static_cast<int>(std::lround(frame.width)), static_cast<int>(std::lround(frame.height))};
}

namespace {

// A window with an alpha channel and nothing drawn where its content draws nothing.
void makeOnboardingWindowTranslucent(QQuickWindow& window) {
  QSurfaceFormat format = window.format();
  format.setAlphaBufferSize(8);
  window.setFormat(format);
  window.setColor(Qt::transparent);
}

// Makes the root item of `component` for `window`, sized with it. Throws when it cannot be made.
QQuickItem* makeOnboardingWindowContent(QQmlEngine& engine, QQmlComponent& component, QQuickWindow& window,
                                        const QVariantMap& properties) {
  QObject* object = component.createWithInitialProperties(properties, engine.rootContext());
  auto* item = qobject_cast<QQuickItem*>(object);
  if (item == nullptr) {
    delete object;
    throw std::runtime_error("an onboarding window's content could not be made: " +
                             component.errorString().toStdString());
  }
  item->setParent(&window);
  item->setParentItem(window.contentItem());
  item->setSize(window.size());
  QObject::connect(&window, &QWindow::widthChanged, item, [item, &window] { item->setSize(window.size()); });
  QObject::connect(&window, &QWindow::heightChanged, item, [item, &window] { item->setSize(window.size()); });
  return item;
}

QQuickItem* makeOnboardingWindowContent(QQmlEngine& engine, const QByteArray& source, QQuickWindow& window,
                                        const QVariantMap& properties) {
  QQmlComponent component(&engine);
  component.setData(source, QUrl(QStringLiteral("qrc:/Pandrel/shell/onboarding-window.qml")));
  return makeOnboardingWindowContent(engine, component, window, properties);
}

QVariantMap accessoryContentProperties(const std::optional<onboarding::OnboardingMessageStatsSummary>& summary,
                                       int entranceTrigger, bool shouldAnimateEntrance) {
  return {{QStringLiteral("summary"), summary ? QVariant::fromValue(*summary) : QVariant()},
          {QStringLiteral("entranceTrigger"), entranceTrigger},
          {QStringLiteral("shouldAnimateEntrance"), shouldAnimateEntrance}};
}

// _NET_WM_MOVERESIZE actions.
constexpr std::uint32_t kWindowManagerMove = 8;
constexpr std::uint32_t kWindowManagerMoveCancel = 11;

// Sends _NET_WM_MOVERESIZE for `window` and button 1: a move that starts with the pointer at
// `rootPosition` (root-window pixels), or the end of one. A move gives the pointer back first, which
// X gave this program with the press, so that the window manager can take it. Returns false where
// there is no X connection.
bool sendWindowManagerMove(const QWindow& window, std::uint32_t action, QPoint rootPosition = {}) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) return false;
  static constexpr char kName[] = "_NET_WM_MOVERESIZE";
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof kName - 1, kName), nullptr), &std::free);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (!atom || screen == nullptr) return false;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = static_cast<xcb_window_t>(window.winId());
  event.type = atom->atom;
  event.data.data32[0] = static_cast<std::uint32_t>(rootPosition.x());
  event.data.data32[1] = static_cast<std::uint32_t>(rootPosition.y());
  event.data.data32[2] = action;
  event.data.data32[3] = XCB_BUTTON_INDEX_1;
  event.data.data32[4] = 1;  // asked by an application
  if (action == kWindowManagerMove) xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
  xcb_send_event(connection, 0, screen->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(connection);
  return true;
}

// Asks the window manager to move `window` with the pointer from where button 1 went down, at
// `pressPosition` (global, device-independent). The press's own position, not the pointer's when
// the press is handled: on a busy machine the pointer has moved on by then, and the window would
// slip behind it by that much.
bool startWindowManagerMove(QWindow& window, QPointF pressPosition) {
  const QPoint rootPosition = (pressPosition * window.devicePixelRatio()).toPoint();
  return sendWindowManagerMove(window, kWindowManagerMove, rootPosition) || window.startSystemMove();
}

// Asks the window manager to end the move of `window` it was asked to start.
void cancelWindowManagerMove(const QWindow& window) { sendWindowManagerMove(window, kWindowManagerMoveCancel); }

// The onboarding main window's Qt window: Ctrl+W and the close request go to the delegate, and a
// press that only the window's background takes starts one window-manager move.
class OnboardingQuickWindow final : public QQuickWindow {
 public:
  OnboardingMainWindowDelegate* delegate = nullptr;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->matches(QKeySequence::Close) ||
        (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier)) {
      event->accept();
      close();
      return;
    }
    QQuickWindow::keyPressEvent(event);
  }
  void closeEvent(QCloseEvent* event) override {
    if (delegate == nullptr) return;
    if (!delegate->windowShouldClose()) {
      event->ignore();
      return;
    }
    delegate->windowWillClose();
  }
  bool event(QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) {
      return mouseButtonEvent(static_cast<QMouseEvent*>(event));
    }
    const bool handled = QQuickWindow::event(event);
    if (event->type() == QEvent::Expose) {
      // Like the other reports, one event-loop turn later.
      QMetaObject::invokeMethod(
          this,
          [this] {
            if (delegate != nullptr) delegate->windowDidChangeState();
          },
          Qt::QueuedConnection);
    }
    return handled;
  }

 private:
  // The window manager takes the pointer for its move and ends the move on the button's release,
  // which this window then never sees: the background's press is released here at once, so no item
  // stays pressed. A release that does reach the window came before the window manager took the
  // pointer; it would wait for a release that never comes and keep the window on the pointer, so
  // the move is called off.
  bool mouseButtonEvent(QMouseEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease && event->button() == Qt::LeftButton && moving_) {
      moving_ = false;
      cancelWindowManagerMove(*this);
      return QQuickWindow::event(event);
    }
    if (event->type() == QEvent::MouseButtonPress) moving_ = false;
    const bool handled = QQuickWindow::event(event);
    if (event->type() != QEvent::MouseButtonPress || event->button() != Qt::LeftButton) return handled;
    const QQuickItem* grabber = mouseGrabberItem();
    if (grabber == nullptr || grabber->objectName() != QLatin1String("onboardingWindowBackground")) return handled;
    if (!startWindowManagerMove(*this, event->globalPosition())) return handled;
    moving_ = true;
    QMouseEvent release(QEvent::MouseButtonRelease, event->position(), event->scenePosition(), event->globalPosition(),
                        Qt::LeftButton, Qt::NoButton, event->modifiers(), event->pointingDevice());
    QQuickWindow::event(&release);
    return handled;
  }

  // A move was asked of the window manager for the press in progress.
  bool moving_ = false;
};

// What the three windows share: a Qt window that is deleted later (never inside its own events).
template <class Base, class Window>
class QtOnboardingWindowBase : public Base {
 public:
  explicit QtOnboardingWindowBase(Window* window) : window_(window) {}
  ~QtOnboardingWindowBase() override { close(); }
  bool isVisible() const override { return window_ && window_->isVisible(); }
  double opacity() const override { return window_ ? window_->opacity() : 1.0; }
  void setOpacity(double opacity) override {
    if (window_) window_->setOpacity(opacity);
  }
  void hide() override {
    if (window_) window_->hide();
  }
  Rect frame() const override { return window_ ? frameOfRect(window_->geometry()) : Rect{}; }
  void setFrame(const Rect& frame) override {
    if (window_) window_->setGeometry(rectOfFrame(frame));
  }
  void close() override {
    if (!window_) return;
    if constexpr (std::is_same_v<Window, OnboardingQuickWindow>) window_->delegate = nullptr;
    window_->hide();
    window_->deleteLater();
    window_ = nullptr;
  }

 protected:
  QPointer<Window> window_;
};

class QtOnboardingMainWindow final : public QtOnboardingWindowBase<OnboardingMainWindow, OnboardingQuickWindow> {
 public:
  explicit QtOnboardingMainWindow(OnboardingQuickWindow* window) : QtOnboardingWindowBase(window) {
    // Reports arrive one event-loop turn later, never inside the controller's own calls.
    // They reach the window's delegate, gone with this object (see the destructor).
    const QPointer<OnboardingQuickWindow> target(window);
    const auto moved = [target] {
      if (target && target->delegate) target->delegate->windowDidMove();
    };
    const auto changed = [target] {
      if (target && target->delegate) target->delegate->windowDidChangeState();
    };
    for (auto signal : {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged}) {
      QObject::connect(window, signal, window, moved, Qt::QueuedConnection);
    }
    QObject::connect(window, &QWindow::screenChanged, window, moved, Qt::QueuedConnection);
    QObject::connect(window, &QWindow::activeChanged, window, changed, Qt::QueuedConnection);
    QObject::connect(window, &QWindow::visibleChanged, window, changed, Qt::QueuedConnection);
  }
  void setDelegate(OnboardingMainWindowDelegate* delegate) override {
    if (window_) window_->delegate = delegate;
  }
  void orderFront() override {
    if (!window_) return;
    window_->show();
    window_->raise();
  }
  void makeKeyAndOrderFront() override {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->requestActivate();
  }
  bool isKey() const override { return window_ && window_->isActive(); }
  bool isExposed() const override {
    return window_ && window_->isVisible() && platformState().isWindowExposed(window_.data());
  }
  std::optional<Rect> screenFrame() const override {
    if (!window_ || window_->screen() == nullptr) return std::nullopt;
    return frameOfRect(window_->screen()->geometry());
  }
};

// An auxiliary window's Qt window: never managed, focused or decorated (see the header).
QQuickWindow* makeAuxiliaryQuickWindow(const Rect& frame, const char* title) {
  auto* window = new QQuickWindow();
  window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                   Qt::WindowDoesNotAcceptFocus);
  window->setTitle(QString::fromUtf8(title));
  makeOnboardingWindowTranslucent(*window);
  window->setGeometry(rectOfFrame(frame));
  return window;
}

template <class Base>
class QtOnboardingAuxiliaryWindow : public QtOnboardingWindowBase<Base, QQuickWindow> {
 public:
  using QtOnboardingWindowBase<Base, QQuickWindow>::QtOnboardingWindowBase;
  void orderFront() override {
    if (!this->window_ || !QtOnboardingWindowSystem::auxiliaryWindowsCanShow()) return;
    this->window_->show();
    this->window_->raise();
  }
};

class QtOnboardingBackdropWindow final : public QtOnboardingAuxiliaryWindow<OnboardingBackdropWindow> {
 public:
  QtOnboardingBackdropWindow(QQmlEngine& engine, const Rect& frame, const Rect& portalFrame, int entranceTrigger,
                             const std::function<void(bool)>& visibilityChanged)
      : QtOnboardingAuxiliaryWindow(makeAuxiliaryQuickWindow(frame, "Onboarding Backdrop")) {
    warp::setWindowIgnoresMouseEvents(*window_, true);
    // Reported while this object lives: its teardown's hide is the last report.
    if (visibilityChanged) QObject::connect(window_.data(), &QWindow::visibleChanged, &reports_, visibilityChanged);
    view_ = makeOnboardingWindowContent(
        engine, "import Pandrel.Screens.Backdrop\nOnboardingSyncTunnelBackdropView {}", *window_,
        {{QStringLiteral("portalFrame"), QRectF(rectOfFrame(portalFrame))},
         {QStringLiteral("entranceTrigger"), entranceTrigger}});
  }
  void setContent(const Rect& portalFrame, int entranceTrigger, bool layoutNow) override {
    if (!view_) return;
    view_->setProperty("portalFrame", QRectF(rectOfFrame(portalFrame)));
    view_->setProperty("entranceTrigger", entranceTrigger);
    if (layoutNow) view_->polish();
  }

 private:
  QObject reports_;
  QPointer<QQuickItem> view_;
};

class QtOnboardingAccessoryWindow final : public QtOnboardingAuxiliaryWindow<OnboardingAccessoryWindow> {
 public:
  QtOnboardingAccessoryWindow(QQmlEngine& engine, const Rect& frame, QVariantMap properties,
                              const screens::OnboardingAuxiliaryWindowFade* fade)
      : QtOnboardingAuxiliaryWindow(makeAuxiliaryQuickWindow(frame, "Onboarding Stamps")) {
    properties.insert(QStringLiteral("reduceMotion"), platformState().reduceMotion());
    if (fade != nullptr) properties.insert(QStringLiteral("accessoryScale"), fade->accessoryScale().get());
    view_ = makeOnboardingWindowContent(engine, "import Pandrel.Stamps\nOnboardingStampAccessoryView {}", *window_,
                                        properties);
    QPointer<QQuickItem> view = view_;
    if (fade != nullptr) {
      scale_ = fade->accessoryScale().publisher().removeDuplicates().sink([view](const double& scale) {
        if (view) view->setProperty("accessoryScale", scale);
      });
    }
    reduceMotion_ = runtime::NotificationCenter::defaultCenter().addObserver(
        kReduceMotionDidChangeNotification,
        [view](const runtime::Notification&) {
          if (view) view->setProperty("reduceMotion", platformState().reduceMotion());
        },
        &runtime::mainQueue());
    // Clicks land on the cards alone; the shape follows them on every frame that moves them.
    QObject::connect(window_.data(), &QQuickWindow::afterAnimating, &shapeUpdates_, [this] { updateInputShape(); });
    updateInputShape();
  }
  void setContent(const std::optional<onboarding::OnboardingMessageStatsSummary>& summary, int entranceTrigger,
                  bool shouldAnimateEntrance) override {
    if (!view_) return;
    const QVariantMap properties = accessoryContentProperties(summary, entranceTrigger, shouldAnimateEntrance);
    // The flag first: the new trigger replaces the cards, which read it as they are made.
    view_->setProperty("shouldAnimateEntrance", properties.value(QStringLiteral("shouldAnimateEntrance")));
    view_->setProperty("summary", properties.value(QStringLiteral("summary")));
    view_->setProperty("entranceTrigger", properties.value(QStringLiteral("entranceTrigger")));
  }

 private:
  // The window spans far beyond the cards (over the main window's top and the desktop beside it):
  // it takes clicks only on the cards' bodies, as they are placed, tilted and scaled now, so clicks
  // anywhere else reach the windows below. While a card's share menu is open the whole window takes
  // them, so that a click beside the menu closes it.
  void updateInputShape() {
    if (!window_) return;
    QRegion region;
    std::vector<QQuickItem*> pending{window_->contentItem()};
    while (!pending.empty()) {
      QQuickItem* item = pending.back();
      pending.pop_back();
      if (!item->isVisible()) continue;
      if (item->objectName() == QLatin1String("shareMenu")) {
        region = QRegion(QRect(QPoint(0, 0), window_->size()));
        break;
      }
      if (item->objectName() == QLatin1String("cardBody")) {
        region += item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
        continue;
      }
      const QList<QQuickItem*> children = item->childItems();
      pending.insert(pending.end(), children.begin(), children.end());
    }
    if (inputShapeSet_ && region == inputRegion_) return;
    inputShapeSet_ = true;
    inputRegion_ = region;
    warp::setWindowInputRegion(*window_, region);
  }

  // Ends the shape's updates with this object (the window itself is deleted later).
  QObject shapeUpdates_;
  QPointer<QQuickItem> view_;
  QRegion inputRegion_;
  bool inputShapeSet_ = false;
  runtime::Subscription scale_;
  runtime::Subscription reduceMotion_;
};

}  // namespace

QtOnboardingWindowSystem::QtOnboardingWindowSystem(Options options)
    : options_(std::move(options)), engine_(new QQmlEngine()) {
  engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  if (!options_.quit) options_.quit = [] { QCoreApplication::quit(); };
}

QtOnboardingWindowSystem::~QtOnboardingWindowSystem() { engine_->deleteLater(); }

std::shared_ptr<OnboardingWindowController> QtOnboardingWindowSystem::makeController(
    const std::shared_ptr<QtOnboardingWindowSystem>& system, OnboardingWindowController::Dependencies dependencies) {
  dependencies.windows = system;
  auto controller = OnboardingWindowController::create(std::move(dependencies));
  system->fade_ = &controller->auxiliaryFade();
  return controller;
}

std::unique_ptr<OnboardingMainWindow> QtOnboardingWindowSystem::makeMainWindow() {
  auto* window = new OnboardingQuickWindow();
  window->setFlags(Qt::Window | Qt::FramelessWindowHint);
  window->setTitle(QStringLiteral("Onboarding"));
  makeOnboardingWindowTranslucent(*window);
  const QSize size(kWidth, kHeight);
  window->resize(size);
  window->setMinimumSize(size);
  window->setMaximumSize(size);
  if (const QScreen* screen = window->screen()) {
    window->setPosition(screen->geometry().center() - QPoint(kWidth / 2, kHeight / 2));
  }
  auto result = std::make_unique<QtOnboardingMainWindow>(window);
  QQuickItem* frame = nullptr;
  try {
    QQmlComponent frameComponent(engine_, QUrl(QStringLiteral("qrc:/Pandrel/shell/OnboardingWindowFrame.qml")));
    frame = makeOnboardingWindowContent(*engine_, frameComponent, *window, {});
    QQmlComponent component(engine_, options_.content);
    QQuickItem* content = makeOnboardingWindowContent(*engine_, component, *window, options_.contentProperties);
    auto* holder = frame->property("contentHolder").value<QQuickItem*>();
    content->setParentItem(holder != nullptr ? holder : frame);
    // The keys go to the content until one of its controls takes them.
    content->forceActiveFocus();
    if (options_.onContentCreated) options_.onContentCreated(*content);
  } catch (...) {
    result->close();
    throw;
  }
  mainWindow_ = window;
  return result;
}

std::unique_ptr<OnboardingBackdropWindow> QtOnboardingWindowSystem::makeBackdropWindow(const Rect& frame,
                                                                                       const Rect& portalFrame,
                                                                                       int entranceTrigger) {
  return std::make_unique<QtOnboardingBackdropWindow>(*engine_, frame, portalFrame, entranceTrigger,
                                                      options_.onBackdropVisibilityChanged);
}

std::unique_ptr<OnboardingAccessoryWindow> QtOnboardingWindowSystem::makeAccessoryWindow(
    const Rect& frame, const std::optional<onboarding::OnboardingMessageStatsSummary>& summary, int entranceTrigger,
    bool shouldAnimateEntrance) {
  return std::make_unique<QtOnboardingAccessoryWindow>(
      *engine_, frame, accessoryContentProperties(summary, entranceTrigger, shouldAnimateEntrance), fade_);
}

std::optional<Rect> QtOnboardingWindowSystem::primaryScreenFrame() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  return frameOfRect(screen->geometry());
}

std::optional<Rect> QtOnboardingWindowSystem::firstScreenFrame() const {
  const auto screens = QGuiApplication::screens();
  if (screens.isEmpty()) return std::nullopt;
  return frameOfRect(screens.first()->geometry());
}

void QtOnboardingWindowSystem::activateApplication() {
  if (mainWindow_) mainWindow_->requestActivate();
}

void QtOnboardingWindowSystem::terminateApplication() { options_.quit(); }

bool QtOnboardingWindowSystem::auxiliaryWindowsCanShow() {
  if (compositingManagerRuns()) return true;
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    PandrelLog::logger(PandrelLogCategory::app)
        .notice("onboarding_auxiliary_windows_hidden reason=no_compositing_manager");
  }
  return false;
}

}  // namespace pandrel::shell

/*
 * Puts the menu's QML item over a window's content and ties it to the updater. The item receives
 * this object as its `menu` property; changes of the updater's can-check state reach it as a
 * property signal, and checkForUpdates() and quit() act on its behalf. A failed load throws from
 * the constructor.
 */
#include "application_menu.h"

#include <stdexcept>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QQuickWindow>
#include <QShortcut>

#include "software_updater.h"

namespace pandrel::shell {

ApplicationMenu::ApplicationMenu(std::shared_ptr<SoftwareUpdater> updater, QQuickView& window)
    : ApplicationMenu(std::move(updater), window, *window.engine()) {}

ApplicationMenu::ApplicationMenu(std::shared_ptr<SoftwareUpdater> updater, QQuickWindow& window, QQmlEngine& engine)
    : updater_(std::move(updater)) {
  if (updatesConfigured()) {
    canCheckObservation_ = updater_->canCheckForUpdates().subscribe([this](const bool& canCheck) {
      if (canCheck == canCheckForUpdates_) return;
      canCheckForUpdates_ = canCheck;
      Q_EMIT canCheckForUpdatesChanged();
    });
  }

  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Pandrel/shell/ApplicationMenu.qml")));
  QObject* made = component.createWithInitialProperties({{QStringLiteral("menu"), QVariant::fromValue<QObject*>(this)}});
  item_.reset(qobject_cast<QQuickItem*>(made));
  if (!item_) {
    // The cast also gives null when the root object is not a QQuickItem; that object would leak
    // without this delete, and deleting null does nothing.
    delete made;
    throw std::runtime_error("the application menu could not be loaded: " + component.errorString().toStdString());
  }
  item_->setParentItem(window.contentItem());
  item_->setZ(1e6);

  quitShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), &window);
  connect(quitShortcut_, &QShortcut::activated, this, &ApplicationMenu::quit);
}

// If the window went first it took the shortcut along, and the QPointer is null by now.
ApplicationMenu::~ApplicationMenu() { delete quitShortcut_; }

bool ApplicationMenu::updatesConfigured() const { return updater_ && updater_->isConfigured(); }

QString ApplicationMenu::quitTitle() const {
  return QStringLiteral("Quit ") + QGuiApplication::applicationDisplayName();
}

void ApplicationMenu::checkForUpdates() {
  if (updatesConfigured() && canCheckForUpdates_) updater_->checkForUpdates();
}

void ApplicationMenu::quit() { QGuiApplication::quit(); }

}  // namespace pandrel::shell

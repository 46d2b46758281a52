// The application menu: "Check for Updates..." (only when updating is configured; enabled while a
// user-initiated check is possible) and "Quit <name>" on Ctrl+Q. The X11 desktops this program runs
// on have no global menu bar, so the menu shows as the main window's context menu: a right click
// anywhere in the window opens it at the pointer; a press outside it or Escape closes it. Ctrl+Q quits
// from the window whether or not the menu is open.
//
// Threads: the GUI thread. The updater's can-check state is observed on the main queue (the GUI
// thread in the program).
#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>

#include "runtime/subscription.h"

class QQmlEngine;
class QQuickView;
class QQuickWindow;
class QShortcut;

namespace pandrel::shell {

class SoftwareUpdater;

class ApplicationMenu final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool updatesConfigured READ updatesConfigured CONSTANT)
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
  Q_PROPERTY(QString quitTitle READ quitTitle CONSTANT)

 public:
  static constexpr const char* kCheckForUpdatesTitle = "Check for Updates...";

  // Attaches the menu to `window` (its item over the window's content, made by `engine`; the Ctrl+Q
  // shortcut). `updater` may be null (not configured). Throws std::runtime_error when the menu's item
  // cannot be loaded. The menu may outlive the window, or be its child.
  ApplicationMenu(std::shared_ptr<SoftwareUpdater> updater, QQuickWindow& window, QQmlEngine& engine);
  ApplicationMenu(std::shared_ptr<SoftwareUpdater> updater, QQuickView& window);
  ~ApplicationMenu() override;

  bool updatesConfigured() const;
  bool canCheckForUpdates() const { return canCheckForUpdates_; }
  QString quitTitle() const;

  Q_INVOKABLE void checkForUpdates();
  Q_INVOKABLE void quit();

 Q_SIGNALS:
  void canCheckForUpdatesChanged();

 private:
  std::shared_ptr<SoftwareUpdater> updater_;
  bool canCheckForUpdates_ = false;
  runtime::Subscription canCheckObservation_;
  std::unique_ptr<QQuickItem> item_;
  QPointer<QShortcut> quitShortcut_;  // child of the window
};

}  // namespace pandrel::shell

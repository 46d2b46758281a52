/*
 * Turns the outcome of an update check into the heading, message and install offer of a QML
 * window. The first call to present loads the view and later calls reuse it. The QML root's two
 * signals come back to the private slots, which close the window and give up the stored callback,
 * so one presentation runs its callback at most once.
 */
#include "update_dialog.h"

#include <stdexcept>

#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>

namespace pandrel::shell {

UpdateDialog::Texts UpdateDialog::textsFor(const UserUpdateCheckResult& result, const std::string& runningVersion) {
  switch (result.kind) {
    case UserUpdateCheckResult::Kind::ready:
      return {"Pandrel " + result.update->displayVersion + " is ready to install",
              "It will be installed when you quit Pandrel. Install it now to relaunch with the new version.", true};
    case UserUpdateCheckResult::Kind::upToDate:
      return {"You're up to date", "Pandrel " + runningVersion + " is the newest version available.", false};
    // A failed check leaves the switch and gets the closing return, which also covers a value
    // outside the enumeration.
    case UserUpdateCheckResult::Kind::failed:
      break;
  }
  return {"Couldn't check for updates", "Check your connection and try again.", false};
}

UpdateDialog::UpdateDialog() = default;
UpdateDialog::~UpdateDialog() = default;

void UpdateDialog::present(const UserUpdateCheckResult& result, const std::string& runningVersion,
                           std::function<void()> install) {
  if (!view_) {
    auto view = std::make_unique<QQuickView>();
    view->setTitle(QStringLiteral("Software Update"));
    view->setColor(QColor(0x1c, 0x1c, 0x1f));
    view->setResizeMode(QQuickView::SizeViewToRootObject);
    view->setSource(QUrl(QStringLiteral("qrc:/Pandrel/shell/UpdateDialog.qml")));
    if (view->status() != QQuickView::Ready || view->rootObject() == nullptr) {
      QString message = QStringLiteral("the update dialog could not be loaded:");
      for (const auto& error : view->errors()) message += QLatin1Char('\n') + error.toString();
      throw std::runtime_error(message.toStdString());
    }
    // The string form of connect is needed because QML declares these signals, so C++ has no
    // member pointers for them.
    connect(view->rootObject(), SIGNAL(installRequested()), this, SLOT(onInstallRequested()));
    connect(view->rootObject(), SIGNAL(dismissed()), this, SLOT(onDismissed()));
    // Kept only once loaded and connected: after a throw view_ is still null, and the next call
    // loads afresh.
    view_ = std::move(view);
  }
  const Texts texts = textsFor(result, runningVersion);
  QQuickItem* root = view_->rootObject();
  root->setProperty("heading", QString::fromStdString(texts.heading));
  root->setProperty("message", QString::fromStdString(texts.message));
  root->setProperty("offersInstall", texts.offersInstall);
  install_ = texts.offersInstall ? std::move(install) : nullptr;
  view_->show();
  view_->requestActivate();
}

void UpdateDialog::onInstallRequested() {
  if (view_) view_->close();
  // Emptied before the call, so a repeated signal finds nothing to run and a callback that
  // presents again keeps its new one.
  if (auto install = std::exchange(install_, nullptr)) install();
}

void UpdateDialog::onDismissed() {
  install_ = nullptr;
  if (view_) view_->close();
}

}  // namespace pandrel::shell

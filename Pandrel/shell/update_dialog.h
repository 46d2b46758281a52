// The dialog that answers a check for updates the user asked for ("Check for Updates..."): a ready
// update offers "Install and Relaunch" and "Later"; being up to date and a failed check only say so.
// A small window of its own, made on first use and reused; main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QQuickView>

#include "appcast_updater_backend.h"

namespace pandrel::shell {

class UpdateDialog : public QObject {
  Q_OBJECT

 public:
  struct Texts {
    std::string heading;
    std::string message;
    bool offersInstall = false;
  };
  // What the dialog says about `result` for a program running `runningVersion` ("0.1.0").
  static Texts textsFor(const UserUpdateCheckResult& result, const std::string& runningVersion);

  UpdateDialog();
  ~UpdateDialog() override;

  // Shows the result; `install` runs when the user picks "Install and Relaunch". Throws
  // std::runtime_error when the dialog's view cannot be loaded.
  void present(const UserUpdateCheckResult& result, const std::string& runningVersion, std::function<void()> install);
  // The window, once presented (tests).
  QQuickView* window() { return view_.get(); }

 private Q_SLOTS:
  void onInstallRequested();
  void onDismissed();

 private:
  std::unique_ptr<QQuickView> view_;
  std::function<void()> install_;
};

}  // namespace pandrel::shell

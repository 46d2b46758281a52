// The application's main window: a 720 × 488 Qt Quick window made in code that hosts the root QML
// item of the screens module.
#pragma once

#include <memory>

#include <QQuickView>

namespace pandrel::shell {

class MainWindow {
 public:
  static constexpr int kWidth = 720;
  static constexpr int kHeight = 488;

  // Loads the root item; throws std::runtime_error with the QML errors when it cannot be made.
  MainWindow();
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window and asks the window system to make it the active one.
  void show();
  QQuickView& window() { return *view_; }

 private:
  std::unique_ptr<QQuickView> view_;
};

}  // namespace pandrel::shell

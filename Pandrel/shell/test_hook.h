// The test hook of the real program, so end-to-end UI tests can drive it. Only with
// PANDREL_TEST_HOOK_DIR set: that folder must be the user's own and closed to everyone else (owned by
// them, mode 0700, not a link), and the program listens on the local socket "hook" in it, which only
// the same user can reach. Each request is one line; each gets one line back:
//   "grab PATH"  saves a PNG grab of the main window to PATH (absolute)  → "ok"
//   "quit"       → "ok", then the program quits with status 0
// Anything else, an over-long line, or a grab that cannot be written is refused: a line on stderr and
// "error REASON" back; the program goes on. With PANDREL_TEST_HOOK_ITEM naming a QML file too, that
// test-only item is loaded over the window's content (filling it, on top). Without
// PANDREL_TEST_HOOK_DIR nothing is loaded and nothing listens.
#pragma once

#include <memory>

#include <QObject>
#include <QPointer>

class QLocalServer;
class QLocalSocket;
class QQuickItem;
class QQuickView;

namespace pandrel::shell {

class TestHook final : public QObject {
 public:
  // Null without PANDREL_TEST_HOOK_DIR. Throws std::runtime_error when the folder is not safe to listen
  // in, the socket cannot be made, or the test item cannot be loaded. GUI thread only; `window` must
  // outlive the hook.
  static std::unique_ptr<TestHook> startIfRequested(QQuickView& window);
  ~TestHook() override;

 private:
  explicit TestHook(QQuickView& window);
  void accept();
  void read(QLocalSocket* client);
  QByteArray answer(const QByteArray& request);

  QQuickView& window_;
  QLocalServer* server_ = nullptr;  // child of the hook
  std::unique_ptr<QQuickItem> item_;
};

}  // namespace pandrel::shell

// The test hook of the real program, so end-to-end UI tests can drive it. Only with
// PANDREL_TEST_HOOK_DIR set: that folder must be the user's own and closed to everyone else (owned by
// them, mode 0700, not a link), and the program listens on the local socket "hook" in it, which only
// the same user can reach. Each request is one line; each gets one line back:
//   "grab PATH"  saves a PNG grab of the onboarding main window to PATH (absolute), a new file of
//                mode 0600 (nothing there yet, not even a link)  → "ok"
//   "step"       → "ok STEP", the onboarding step the main window shows, "ok STEP moving" while its
//                  change to it still animates ("ok" alone without one)
//   "link"       → "ok URL", the pairing link the connect step shows (what its QR code encodes)
//   "find NAME"  → "ok X Y W H", where the window shows its visible item named NAME (its objectName),
//                  in the window's coordinates, so a test can click it as a user would
//   "frames"     → "ok N", the frames the onboarding main window has drawn since the hook first counted
//                  them (the first "frames" request that saw the window; it answers 0), so a test reads
//                  a window's frame rate, or that a window where nothing moves draws none
//   "frames TITLE" → the same for the program's visible windows titled TITLE ("Onboarding Stamps")
//   "quit"       → "ok", then the program quits with status 0
// Anything else, an over-long line, a grab without a window or that cannot be written, a link
// while none is shown, or a name no visible item has is refused: a line on stderr and "error REASON" back; the program goes on.
// With PANDREL_TEST_HOOK_ITEM naming a QML file too, that test-only item is loaded over each main
// window's content (filling it, on top); one that cannot be loaded ends the program with status 1.
// Without PANDREL_TEST_HOOK_DIR nothing is loaded and nothing listens.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QObject>
#include <QPointer>

class QLocalServer;
class QLocalSocket;
class QQuickItem;
class QQuickWindow;

namespace pandrel::shell {

class TestHook final : public QObject {
 public:
  // What the hook reaches in the program.
  struct Target {
    // The window grabs are taken of; null while there is none.
    std::function<QQuickWindow*()> window;
    // The onboarding step that window shows, followed by " moving" while the change to it animates;
    // empty without one.
    std::function<QString()> displayedStep;
  };

  // Null without PANDREL_TEST_HOOK_DIR. Throws std::runtime_error when the folder is not safe to listen
  // in, the socket cannot be made, or the test item is not a readable file. GUI thread only.
  static std::unique_ptr<TestHook> startIfRequested(Target target);
  ~TestHook() override;

  // Loads the test item, if one was asked for, over a new main window's content (made by a QML
  // engine); the item goes with the content.
  void contentCreated(QQuickItem& content);

 private:
  explicit TestHook(Target target);
  void accept();
  void read(QLocalSocket* client);
  QByteArray answer(const QByteArray& request);
  QByteArray grab(const QByteArray& request);
  QByteArray pairingLink();
  QByteArray find(const QByteArray& name);
  QByteArray frames(const QByteArray& title);
  // The first visible item named `name` in the window's content (depth first), or null.
  QQuickItem* visibleItemNamed(const QString& name) const;

  Target target_;
  QString itemPath_;
  QLocalServer* server_ = nullptr;  // child of the hook
  // Frames drawn by each window since the hook first counted it.
  std::map<const QObject*, long long> frameCounts_;
};

}  // namespace pandrel::shell

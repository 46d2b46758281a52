// The single-instance channel: a second launch of the program hands "reopen" to the running
// instance and ends with status 0, and the running instance routes again (as a reopen from the Dock
// does on macOS).
//
// The channel is a local socket only this user can reach, one per desktop:
// "com.pandrel.Pandrel.reopen-<display>" (the X11 or Wayland display, other characters than letters,
// digits, "." and "-" as "_"; no suffix without a display) in $XDG_RUNTIME_DIR when that is set,
// absolute and a folder of this user with mode 0700 (not a link), else in the program's temporary
// folder under its lasting name (AppFolders::lastingTemporary()). A request is exactly the line
// "reopen\n"; the instance answers
// "ok\n" and then acts. Anything else (another text, extra bytes after the line, more than 64 bytes
// without a line end, a client that goes away mid-line) is dropped without an answer and changes
// nothing.
//
// Threads: the GUI thread (the listener's signals arrive on the Qt event loop). forwardReopen()
// blocks for at most its time-out and must not run on the thread of a listener it talks to.
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace pandrel::shell {

class ReopenChannel final : public QObject {
 public:
  static constexpr int kMaximumRequestBytes = 64;

  enum class Forwarded { delivered, noInstance, noAnswer };

  // The channel's path for this user and desktop. Throws std::runtime_error (a one-line reason) when
  // there is no private place for it: then a second launch could not find the first.
  static QString standardPath();

  // Asks the instance listening at `path` to reopen. delivered: it answered; noInstance: nothing
  // listens there (or only a stale socket is left); noAnswer: something listens but did not answer
  // within `timeoutMs`.
  static Forwarded forwardReopen(const QString& path, int timeoutMs = 3000);

  // Listens at `path`, replacing a stale socket; `onReopen` runs for each accepted request. Throws
  // std::runtime_error when the socket cannot be made.
  static std::unique_ptr<ReopenChannel> listen(const QString& path, std::function<void()> onReopen);
  ~ReopenChannel() override;

 private:
  explicit ReopenChannel(std::function<void()> onReopen) : onReopen_(std::move(onReopen)) {}
  void accept();
  void read(QLocalSocket* client);

  std::function<void()> onReopen_;
  QLocalServer* server_ = nullptr;  // child of the channel
};

}  // namespace pandrel::shell

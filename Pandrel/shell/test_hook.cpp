/*
 * Answers one-line requests on a local socket, so that a test in another process can look at the
 * running program and steer it. startIfRequested checks the folder and starts the server; from
 * then on the event loop carries each client through accept, read and answer, which picks the
 * handler and returns the one reply line. Handlers get at the program only through the target's
 * callbacks and Qt's own window list, and they ask anew for each request, so a window that has
 * closed is not held on to. Frame counts are the one thing kept between requests. Loading the test
 * item is a separate path, entered through contentCreated.
 */
#include "test_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace pandrel::shell {

namespace {

// Counts the request without its newline, so a line may take up 4097 bytes in all.
constexpr qint64 kMaxRequestLength = 4096;

// The folder the socket lives in: a directory (not a link to one) owned by this user, which no one
// else may enter, so no other user can reach the socket whatever its own mode.
void checkFolder(const QString& folder) {
  // The keyword struct is needed, because a function named stat hides the type.
  struct stat info {};
  const QByteArray path = QFile::encodeName(folder);
  // lstat looks at the name itself, so a link to a folder fails the directory test; stat would
  // follow it.
  if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw std::runtime_error("test hook: " + folder.toStdString() + " is not a folder");
  }
  // The mask 077 picks out the bits of group and others: mode 0750 leaves 050 and is refused, 0700
  // leaves 0.
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    throw std::runtime_error("test hook: " + folder.toStdString() + " must be this user's own, mode 0700");
  }
}

// The request as it may appear on stderr: printable ASCII, cut short.
std::string printable(const QByteArray& request) {
  std::string text;
  // Works byte by byte, so a UTF-8 letter of two bytes shows as two question marks. Newlines and
  // escape codes are replaced as well, which keeps a request from breaking up the log or
  // controlling a terminal.
  for (const char c : request.left(80)) text += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (request.size() > 80) text += "...";
  return text;
}

// Logs the detailed reason and builds the short reply for the client, so a handler can refuse in a
// single return statement.
QByteArray refuse(const std::string& why, const QByteArray& reply) {
  std::fprintf(stderr, "pandrel: test hook: %s\n", why.c_str());
  return "error " + reply + "\n";
}

}  // namespace

std::unique_ptr<TestHook> TestHook::startIfRequested(Target target) {
  const QString folder = qEnvironmentVariable("PANDREL_TEST_HOOK_DIR");
  if (folder.isEmpty()) return nullptr;
  // Comes before anything in the folder is touched, since removeServer below deletes a file there.
  checkFolder(folder);
  std::unique_ptr<TestHook> hook(new TestHook(std::move(target)));

  hook->itemPath_ = qEnvironmentVariable("PANDREL_TEST_HOOK_ITEM");
  if (!hook->itemPath_.isEmpty() && !QFileInfo(hook->itemPath_).isReadable()) {
    throw std::runtime_error("test hook: the item " + hook->itemPath_.toStdString() + " is not a readable file");
  }

  const QString socketPath = QDir(folder).filePath(QStringLiteral("hook"));
  QLocalServer::removeServer(socketPath);  // a stale socket of an earlier run, in our own folder
  hook->server_ = new QLocalServer(hook.get());
  // Must be set before listen, which applies the access rights as it creates the socket.
  hook->server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!hook->server_->listen(socketPath)) {
    throw std::runtime_error("test hook: cannot listen on " + socketPath.toStdString() + ": " +
                             hook->server_->errorString().toStdString());
  }
  // The hook is the context object, so the connection ends with it and the raw pointer is not used
  // after that.
  connect(hook->server_, &QLocalServer::newConnection, hook.get(), [raw = hook.get()] { raw->accept(); });
  return hook;
}

TestHook::TestHook(Target target) : target_(std::move(target)) {}

TestHook::~TestHook() = default;

void TestHook::contentCreated(QQuickItem& content) {
  if (itemPath_.isEmpty()) return;
  // The item is created in the content's own engine; content that was not made by QML has none and
  // takes the error path below.
  QQmlEngine* engine = qmlEngine(&content);
  std::unique_ptr<QQmlComponent> component;
  QQuickItem* item = nullptr;
  if (engine != nullptr) {
    component = std::make_unique<QQmlComponent>(engine, QUrl::fromLocalFile(itemPath_));
    // create gives null when the file has errors, and the cast gives null for an object that is no
    // visual item; both end in the message below.
    item = qobject_cast<QQuickItem*>(component->create());
  }
  if (item == nullptr) {
    std::fprintf(stderr, "pandrel: test hook: the item %s could not be loaded: %s\n", itemPath_.toLocal8Bit().constData(),
                 component ? component->errorString().toLocal8Bit().constData() : "the window has no QML engine");
    QCoreApplication::exit(1);
    return;
  }
  // Owned by the content, so it goes with its window.
  item->setParent(&content);
  item->setParentItem(&content);
  item->setSize(content.size());
  // Siblings with the default z of 0 are drawn beneath it.
  item->setZ(1);
}

void TestHook::accept() {
  // One signal may stand for several waiting connections, so all of them are taken.
  while (QLocalSocket* client = server_->nextPendingConnection()) {
    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    connect(client, &QLocalSocket::readyRead, this, [this, client] { read(client); });
  }
}

void TestHook::read(QLocalSocket* client) {
  // The second condition catches a client that sends no newline: once 4097 bytes wait without one,
  // the request is already too long, and waiting for the rest would let the buffer grow. A shorter
  // unfinished line stays buffered until the next readyRead.
  while (client->canReadLine() || client->bytesAvailable() > kMaxRequestLength) {
    // Reads up to one byte more than the longest valid line. A request of 4096 bytes arrives as
    // 4097 with its newline and passes; one of 4097 arrives as 4098 and is refused.
    QByteArray request = client->readLine(kMaxRequestLength + 2);
    if (!request.endsWith('\n') || request.size() > kMaxRequestLength + 1) {
      client->write(refuse("refused a request longer than " + std::to_string(kMaxRequestLength) + " bytes",
                           "request too long"));
      // The rest of an over-long line would otherwise be read as new requests, so the connection
      // ends here. Other refused requests leave it open.
      client->disconnectFromServer();
      return;
    }
    request.chop(1);
    client->write(answer(request));
  }
}

QByteArray TestHook::answer(const QByteArray& request) {
  if (request == "quit") {
    // Answered first; the loop ends after this event, with the reply on its way.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    return "ok\n";
  }
  // The prefix includes the space, so a bare "grab" falls through to the unknown request at the
  // end; mid(5) is what follows those five bytes.
  if (request.startsWith("grab ")) return grab(request.mid(5));
  if (request == "step") {
    const QString step = target_.displayedStep ? target_.displayedStep() : QString();
    return step.isEmpty() ? QByteArray("ok\n") : "ok " + step.toUtf8() + "\n";
  }
  if (request == "link") return pairingLink();
  if (request.startsWith("find ")) return find(request.mid(5));
  if (request == "frames") return frames({});
  if (request.startsWith("frames ")) return frames(request.mid(7));
  return refuse("refused an unknown request: " + printable(request), "unknown request");
}

QByteArray TestHook::grab(const QByteArray& pathText) {
  const QString path = QString::fromUtf8(pathText);
  // A zero character would end the name early in the C calls below, so the file opened would not
  // be the path that was checked.
  if (!QDir::isAbsolutePath(path) || path.contains(QChar(0))) {
    return refuse("refused a grab to a path that is not absolute: " + printable(pathText), "path not absolute");
  }
  QQuickWindow* window = target_.window ? target_.window() : nullptr;
  if (window == nullptr) return refuse("refused a grab: no window is shown", "no window");
  const QImage image = window->grabWindow();
  // A new file only, readable by this user alone: never a link's target, never a file already there.
  const QByteArray encoded = QFile::encodeName(path);
  const int descriptor = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return refuse("could not write the grab to " + printable(pathText), "cannot write the grab");
  QFile file;
  // The umask can take bits away from the mode given to open, so fchmod sets exactly 0600. Once
  // file.open succeeds, the QFile owns the descriptor and closes it.
  bool written = ::fchmod(descriptor, 0600) == 0 && file.open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
  // Reached only when the QFile did not take over the descriptor, so it is not closed twice.
  if (!written) ::close(descriptor);
  // The flush brings out a late write error, such as a full disk, before "ok" is sent.
  written = written && !image.isNull() && image.save(&file, "PNG") && file.flush();
  file.close();
  if (!written) {
    ::unlink(encoded.constData());
    return refuse("could not write the grab to " + printable(pathText), "cannot write the grab");
  }
  return "ok\n";
}

// The link of the connect step on screen, as its view object holds it for the QR code and the share
// button.
QByteArray TestHook::pairingLink() {
  // Each stage may yield null: no such item, no step object or no URL. All of them end as an empty
  // link and the one refusal.
  QQuickItem* item = visibleItemNamed(QStringLiteral("connectIPhoneStep"));
  const QObject* step = item != nullptr ? item->property("step").value<QObject*>() : nullptr;
  const QString link = step != nullptr ? step->property("shareURL").toString() : QString();
  if (link.isEmpty()) return refuse("refused a link request: no pairing link is shown", "no link");
  return "ok " + link.toUtf8() + "\n";
}

QByteArray TestHook::find(const QByteArray& name) {
  const QQuickItem* item = visibleItemNamed(QString::fromUtf8(name));
  if (item == nullptr) return refuse("refused to find " + printable(name) + ": no such visible item", "not found");
  // Maps the item's own rectangle through all its parents, so their offsets and scaling are
  // included. The four numbers are rounded separately: x 10.5 and width 20.2 give 11 and 20.
  const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  return QStringLiteral("ok %1 %2 %3 %4\n")
      .arg(qRound(area.x()))
      .arg(qRound(area.y()))
      .arg(qRound(area.width()))
      .arg(qRound(area.height()))
      .toUtf8();
}

QByteArray TestHook::frames(const QByteArray& title) {
  std::vector<QQuickWindow*> windows;
  if (title.isEmpty()) {
    if (QQuickWindow* window = target_.window ? target_.window() : nullptr) windows.push_back(window);
  } else {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
      auto* quick = qobject_cast<QQuickWindow*>(window);
      // Several windows may share a title; all that match are kept and their counts added
      // together.
      if (quick != nullptr && quick->isVisible() && quick->title() == QString::fromUtf8(title)) windows.push_back(quick);
    }
  }
  if (windows.empty()) return refuse("refused to count frames: no such window: " + printable(title), "no window");
  long long frames = 0;
  for (QQuickWindow* window : windows) {
    // Counting starts with the first request that sees a window, which therefore adds 0. Later
    // requests find the entry and do not connect a second time, which would count each frame
    // twice.
    const auto [counted, added] = frameCounts_.try_emplace(window, 0);
    if (added) {
      // With the hook as context, a signal from the render thread is queued to the hook's thread,
      // so the map is changed on that thread only.
      QObject::connect(window, &QQuickWindow::frameSwapped, this, [this, window] { ++frameCounts_[window]; });
      // A later window could get the same address; with the old entry still there it would inherit
      // the count and never be connected.
      QObject::connect(window, &QObject::destroyed, this, [this, window] { frameCounts_.erase(window); });
    }
    frames += counted->second;
  }
  return "ok " + QByteArray::number(frames) + "\n";
}

QQuickItem* TestHook::visibleItemNamed(const QString& name) const {
  QQuickWindow* window = target_.window ? target_.window() : nullptr;
  std::vector<QQuickItem*> pending;
  if (window != nullptr) pending.push_back(window->contentItem());
  while (!pending.empty()) {
    QQuickItem* item = pending.back();
    pending.pop_back();
    // Skips the whole subtree, since nothing under a hidden item is shown.
    if (!item->isVisible()) continue;
    if (item->objectName() == name) return item;
    const QList<QQuickItem*> children = item->childItems();
    // The last item pushed is taken first, so children go in backwards: for children A and B, B is
    // pushed before A, and A with all its descendants is searched before B.
    for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back(*child);
  }
  return nullptr;
}

}  // namespace pandrel::shell

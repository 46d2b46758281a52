#include "test_hook.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

namespace pandrel::shell {

namespace {

constexpr qint64 kMaxRequestLength = 4096;

// The folder the socket lives in: a directory (not a link to one) owned by this user, which no one
// else may enter, so no other user can reach the socket whatever its own mode.
void checkFolder(const QString& folder) {
  struct stat info {};
  const QByteArray path = QFile::encodeName(folder);
  if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw std::runtime_error("test hook: " + folder.toStdString() + " is not a folder");
  }
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    throw std::runtime_error("test hook: " + folder.toStdString() + " must be this user's own, mode 0700");
  }
}

// The request as it may appear on stderr: printable ASCII, cut short.
std::string printable(const QByteArray& request) {
  std::string text;
  for (const char c : request.left(80)) text += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (request.size() > 80) text += "...";
  return text;
}

QByteArray refuse(const std::string& why, const QByteArray& reply) {
  std::fprintf(stderr, "pandrel: test hook: %s\n", why.c_str());
  return "error " + reply + "\n";
}

}  // namespace

std::unique_ptr<TestHook> TestHook::startIfRequested(QQuickView& window) {
  const QString folder = qEnvironmentVariable("PANDREL_TEST_HOOK_DIR");
  if (folder.isEmpty()) return nullptr;
  checkFolder(folder);
  std::unique_ptr<TestHook> hook(new TestHook(window));

  if (const QString itemPath = qEnvironmentVariable("PANDREL_TEST_HOOK_ITEM"); !itemPath.isEmpty()) {
    QQmlComponent component(window.engine(), QUrl::fromLocalFile(itemPath));
    hook->item_.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!hook->item_) {
      throw std::runtime_error("test hook: the item " + itemPath.toStdString() + " could not be loaded: " +
                               component.errorString().toStdString());
    }
    hook->item_->setParentItem(window.contentItem());
    hook->item_->setSize(window.size());
    hook->item_->setZ(1);
  }

  const QString socketPath = QDir(folder).filePath(QStringLiteral("hook"));
  QLocalServer::removeServer(socketPath);  // a stale socket of an earlier run, in our own folder
  hook->server_ = new QLocalServer(hook.get());
  hook->server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!hook->server_->listen(socketPath)) {
    throw std::runtime_error("test hook: cannot listen on " + socketPath.toStdString() + ": " +
                             hook->server_->errorString().toStdString());
  }
  connect(hook->server_, &QLocalServer::newConnection, hook.get(), [raw = hook.get()] { raw->accept(); });
  return hook;
}

TestHook::TestHook(QQuickView& window) : window_(window) {}

TestHook::~TestHook() = default;

void TestHook::accept() {
  while (QLocalSocket* client = server_->nextPendingConnection()) {
    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    connect(client, &QLocalSocket::readyRead, this, [this, client] { read(client); });
  }
}

void TestHook::read(QLocalSocket* client) {
  while (client->canReadLine() || client->bytesAvailable() > kMaxRequestLength) {
    QByteArray request = client->readLine(kMaxRequestLength + 2);
    if (!request.endsWith('\n') || request.size() > kMaxRequestLength + 1) {
      client->write(refuse("refused a request longer than " + std::to_string(kMaxRequestLength) + " bytes",
                           "request too long"));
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
  if (request.startsWith("grab ")) {
    const QString path = QString::fromUtf8(request.mid(5));
    if (!QDir::isAbsolutePath(path) || path.contains(QChar(0))) {
      return refuse("refused a grab to a path that is not absolute: " + printable(request.mid(5)), "path not absolute");
    }
    const QImage image = window_.grabWindow();
    if (image.isNull() || !image.save(path, "PNG")) {
      return refuse("could not write the grab to " + printable(request.mid(5)), "cannot write the grab");
    }
    return "ok\n";
  }
  return refuse("refused an unknown request: " + printable(request), "unknown request");
}

}  // namespace pandrel::shell

#include "reopen_channel.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <QLocalServer>
#include <QLocalSocket>

#include "runtime/app_folders.h"

namespace pandrel::shell {

namespace {

constexpr char kReopenRequestLine[] = "reopen\n";
constexpr char kReopenAnswerLine[] = "ok\n";

}  // namespace

QString ReopenChannel::standardPath() {
  // One instance per desktop: the display the program shows on is part of the name.
  QString name = QStringLiteral("com.pandrel.Pandrel.reopen");
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* display = std::getenv(variable);
    if (display == nullptr || *display == '\0') continue;
    name += QLatin1Char('-');
    for (const char* c = display; *c != '\0'; ++c) {
      const bool plain = std::isalnum(static_cast<unsigned char>(*c)) != 0 || *c == '.' || *c == '-';
      name += plain ? QLatin1Char(*c) : QLatin1Char('_');
    }
    break;
  }
  // Every launch must find the same place, one no other user can take: the runtime folder when it is
  // this user's own and closed to others, else the program's temporary folder under its lasting name,
  // never a fresh one per launch (each launch would listen alone).
  const char* runtimeFolder = std::getenv("XDG_RUNTIME_DIR");
  if (runtimeFolder != nullptr && runtimeFolder[0] == '/' && runtime::AppFolders::isPrivateFolder(runtimeFolder)) {
    return QString::fromLocal8Bit(runtimeFolder) + QLatin1Char('/') + name;
  }
  const auto temporary = runtime::AppFolders::lastingTemporary();
  if (!temporary) {
    const char* base = std::getenv("TMPDIR");
    throw std::runtime_error(std::string("refused the single-instance channel's folder: Pandrel in ") +
                             (base != nullptr && base[0] == '/' ? base : "/tmp") +
                             " belongs to another user or is open to others");
  }
  return QString::fromStdString(temporary->string()) + QLatin1Char('/') + name;
}

ReopenChannel::Forwarded ReopenChannel::forwardReopen(const QString& path, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(timeoutMs)) return Forwarded::noInstance;
  socket.write(kReopenRequestLine);
  if (!socket.waitForBytesWritten(timeoutMs)) return Forwarded::noAnswer;
  QByteArray answer;
  while (!answer.endsWith('\n') && answer.size() < kMaximumRequestBytes) {
    if (!socket.waitForReadyRead(timeoutMs)) break;
    answer += socket.readAll();
  }
  return answer == kReopenAnswerLine ? Forwarded::delivered : Forwarded::noAnswer;
}

std::unique_ptr<ReopenChannel> ReopenChannel::listen(const QString& path, std::function<void()> onReopen) {
  std::unique_ptr<ReopenChannel> channel(new ReopenChannel(std::move(onReopen)));
  QLocalServer::removeServer(path);  // a stale socket of an instance that has ended
  channel->server_ = new QLocalServer(channel.get());
  channel->server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!channel->server_->listen(path)) {
    throw std::runtime_error("cannot listen on " + path.toStdString() + ": " +
                             channel->server_->errorString().toStdString());
  }
  connect(channel->server_, &QLocalServer::newConnection, channel.get(), [raw = channel.get()] { raw->accept(); });
  return channel;
}

ReopenChannel::~ReopenChannel() = default;

void ReopenChannel::accept() {
  while (QLocalSocket* client = server_->nextPendingConnection()) {
    connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
    connect(client, &QLocalSocket::readyRead, this, [this, client] { read(client); });
  }
}

void ReopenChannel::read(QLocalSocket* client) {
  // The request stays in the socket's buffer until it is whole; nothing past the longest request is
  // ever taken in.
  if (client->bytesAvailable() > kMaximumRequestBytes) {
    client->abort();
    return;
  }
  const QByteArray pending = client->peek(kMaximumRequestBytes + 1);
  if (!pending.contains('\n')) return;
  if (pending != kReopenRequestLine) {
    client->abort();
    return;
  }
  client->readAll();
  client->write(kReopenAnswerLine);
  client->flush();
  client->disconnectFromServer();
  if (onReopen_) onReopen_();
}

}  // namespace pandrel::shell

// The single-instance channel over a real local socket: a second launch's request reaches the
// running instance once; anything else sent to the channel is dropped and changes nothing.

#include "reopen_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>

#include <QCoreApplication>
#include <QLocalSocket>


namespace pandrel::shell {
namespace {

class ReopenChannelTest : public ::testing::Test {
 protected:
  // Runs the event loop (the listener's thread) until `done` holds, bounded in real time: the
  // socket's traffic is real.
  template <typename Done>
  bool spinUntil(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  }
  // Another launch's forward, from a thread of its own.
  ReopenChannel::Forwarded forward(int timeoutMs = 3000) {
    auto result = std::async(std::launch::async, [this, timeoutMs] { return ReopenChannel::forwardReopen(path_, timeoutMs); });
    spinUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return result.get();
  }
  // Sends raw bytes as some other local client would, then closes; returns what came back.
  QByteArray sendRaw(const QByteArray& bytes) {
    auto result = std::async(std::launch::async, [this, bytes] {
      QLocalSocket socket;
      socket.connectToServer(path_);
      if (!socket.waitForConnected(3000)) return QByteArray("no connection");
      socket.write(bytes);
      socket.waitForBytesWritten(3000);
      QByteArray answer;
      while (socket.waitForReadyRead(300)) answer += socket.readAll();
      return answer;
    });
    spinUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return result.get();
  }

  int argc_ = 1;
  char name_[32] = "reopen_channel_test";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication app_{argc_, argv_};
  // A socket's path is limited to 107 bytes: the folder has a short name right in the process's own
  // scratch folder, whose path CI's nested temporary folders already make long.
  struct ShortSocketFolder {
    std::filesystem::path path = std::filesystem::temp_directory_path() / "reopen-test";
    ShortSocketFolder() { std::filesystem::create_directories(path); }
    ~ShortSocketFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder_;
  QString path_ = QString::fromStdString((folder_.path / "reopen").string());
  int reopens_ = 0;
};

TEST_F(ReopenChannelTest, ASecondLaunchIsHandedToTheRunningInstance) {
  EXPECT_EQ(ReopenChannel::forwardReopen(path_, 500), ReopenChannel::Forwarded::noInstance);
  auto channel = ReopenChannel::listen(path_, [this] { ++reopens_; });
  EXPECT_EQ(forward(), ReopenChannel::Forwarded::delivered);
  EXPECT_TRUE(spinUntil([&] { return reopens_ == 1; }));
  EXPECT_EQ(forward(), ReopenChannel::Forwarded::delivered);
  EXPECT_TRUE(spinUntil([&] { return reopens_ == 2; }));

  // A socket left by an instance that ended is replaced by the next listener.
  channel.reset();
  auto next = ReopenChannel::listen(path_, [this] { ++reopens_; });
  EXPECT_EQ(forward(), ReopenChannel::Forwarded::delivered);
  EXPECT_TRUE(spinUntil([&] { return reopens_ == 3; }));
}

TEST_F(ReopenChannelTest, AnythingButTheOneRequestIsDropped) {
  auto channel = ReopenChannel::listen(path_, [this] { ++reopens_; });
  const std::vector<QByteArray> refused = {
      "REOPEN\n", "reopen now\n", "reopen\nreopen\n", "\n", "reopen\r\n", QByteArray("reop\0en\n", 8),
      QByteArray(64, 'r') + "\n", QByteArray(100000, 'x'), "reopen",  // the last: no line end, then gone
  };
  for (const QByteArray& bytes : refused) {
    EXPECT_EQ(sendRaw(bytes), QByteArray()) << bytes.left(20).toStdString();
  }
  // The listener goes on serving, and nothing above reopened anything.
  EXPECT_EQ(sendRaw("reopen\n"), QByteArray("ok\n"));
  EXPECT_TRUE(spinUntil([&] { return reopens_ == 1; }));
  EXPECT_EQ(reopens_, 1);
}

}  // namespace
}  // namespace pandrel::shell

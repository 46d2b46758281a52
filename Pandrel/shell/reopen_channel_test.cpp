// The single-instance channel over a real local socket: a second launch's request reaches the
// running instance once; anything else sent to the channel is dropped and changes nothing. Where the
// channel lives: only in folders of this user that no one else can take.

#include "reopen_channel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QLocalSocket>

#include "testing/other_account.h"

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

// Sets environment variables for one test and puts back what was there.
class ScopedEnvironment {
 public:
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The runtime folder is used only when it is this user's own and closed to others; else the
// temporary folder under its lasting name. When another user holds both of those names the channel is
// refused with one line, the same at every launch, rather than a fresh name per launch.
TEST(ReopenChannelFolder, OnlyAPrivateFolderOfThisUserHoldsTheChannel) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("reopen-folders-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "tmp");
  ScopedEnvironment environment;
  environment.set("DISPLAY", ":7");
  environment.set("TMPDIR", (base / "tmp").string());
  const fs::path fallback = base / "tmp" / "Pandrel";

  const fs::path own = base / "own";
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  const fs::path open = base / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const fs::path link = base / "link";
  fs::create_directory_symlink(own, link);
  const fs::path file = base / "file";
  { std::ofstream(file) << "x"; }
  const fs::path foreign = base / "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  const bool asOther = fixtures::can_act_as_other_account();
  if (asOther) EXPECT_EQ(::chown(foreign.c_str(), fixtures::kOtherUid, fixtures::kOtherGid), 0);

  const struct {
    const char* name;
    fs::path runtimeFolder;
    fs::path expectedFolder;
  } cases[] = {
      {"this user's own, 0700", own, own},
      {"open to others", open, fallback},
      {"a link to a private folder", link, fallback},
      {"a file", file, fallback},
      {"missing", base / "missing", fallback},
      {"relative", "relative/run", fallback},
      {"another user's", foreign, asOther ? fallback : foreign},
  };
  for (const auto& c : cases) {
    environment.set("XDG_RUNTIME_DIR", c.runtimeFolder.string());
    EXPECT_EQ(ReopenChannel::standardPath().toStdString(), (c.expectedFolder / "com.pandrel.Pandrel.reopen-_7").string())
        << c.name;
  }

  if (!asOther) GTEST_SKIP() << fixtures::kOtherAccountSkipMessage;
  // No runtime folder, and another user made both temporary names first.
  environment.set("XDG_RUNTIME_DIR", std::nullopt);
  fs::remove_all(base / "tmp");
  ASSERT_EQ(::mkdir((base / "tmp").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((base / "tmp").c_str(), 01777), 0);
  for (const fs::path& taken : {base / "tmp" / "Pandrel", base / "tmp" / ("Pandrel-" + std::to_string(::geteuid()))}) {
    ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(::chown(taken.c_str(), fixtures::kOtherUid, fixtures::kOtherGid), 0);
  }
  for (int launch = 0; launch < 2; ++launch) {
    try {
      const QString path = ReopenChannel::standardPath();
      ADD_FAILURE() << "launch " << launch << " got " << path.toStdString();
    } catch (const std::runtime_error& error) {
      const std::string line = error.what();
      EXPECT_EQ(line, "refused the single-instance channel's folder: Pandrel in " + (base / "tmp").string() +
                          " belongs to another user or is open to others");
      EXPECT_EQ(line.find('\n'), std::string::npos);
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(base / "tmp"), fs::directory_iterator()), 2) << "no folder made per launch";
  fs::remove_all(base);
}

}  // namespace
}  // namespace pandrel::shell

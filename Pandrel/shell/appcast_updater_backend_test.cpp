// A configured build's updater against the stand-in's update feed over real sockets: releases are
// published, tampered with and answered badly on the stand-in's side; the program folder is a
// temporary one.
#include "appcast_updater_backend.h"

#include <gtest/gtest.h>

#include <chrono>

#include "devserver.h"
#include "shell_test_support.h"
#include "update_test_support.h"

namespace pandrel::shell {
namespace {

namespace fs = std::filesystem;
using devserver::Fault;

// A program folder's property list naming its build.
std::string infoPlist(const std::string& build) {
  // Splices the build into the text unescaped, so infoPlist("200") gives a property list whose one
  // key, CFBundleVersion, holds 200. The refusal cases use it to put a build inside the archive
  // that differs from the one the feed offers.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>" +
         build + "</string></dict></plist>";
}

// The build in here has to equal the "200" that publish() offers, otherwise the archive is refused
// with version_mismatch. The install tests compare the program folder with this same map, so they
// also notice a file too many or too few.
const std::map<std::string, std::string> kNewFiles = {{"pandrel", "the program, version 2.0"},
                                                      {"Info.plist", infoPlist("200")}};

class SoftwareUpdateServerTest : public ::testing::Test {
 protected:
  // server_ takes its folder from runs_, which therefore has to be declared before it. The
  // installed program starts as one file without an Info.plist, and expectNothingKept() compares
  // with exactly that.
  SoftwareUpdateServerTest() : server_(devserver::DevServerOptions{runs_.dir / "server"}) {
    server_.start();
    fs::create_directories(installFolder());
    std::ofstream(installFolder() / "pandrel") << "the program, version 1.0";
  }

  fs::path installFolder() const { return runs_.dir / "Pandrel"; }
  // The override is read when makeUpdater() runs, so a test that sets feedURL_ has to do it before
  // that call.
  std::string feedURL() const { return feedURL_.value_or(server_.baseURL() + "/_updates/appcast.xml"); }

  // `tamper` names the part to spoil: "archive", "signature" or "none". A declared length replaces
  // the archive's own in the feed, as when 64 is declared for a longer archive to get it refused
  // as too_large.
  void publish(const std::string& tamper = "none", std::optional<std::uint64_t> declaredLength = std::nullopt) {
    devserver::UpdateFeed::Release release{"200", "2.0", kNewFiles, tamper, declaredLength};
    server_.updates().publish(release);
  }

  // A wrapper configured with the stand-in's feed and signing key, over the appcast backend.
  void makeUpdater(std::uint64_t maxArchiveBytes = 512ull << 20) {
    // The setting holds only until this function returns, so the updater has to be created within
    // it.
    syncrun::testing::ScopedEnvironment setting(
        std::map<std::string, std::optional<std::string>>{{std::string(kUpdateFeedURLSetting), feedURL()}});
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>CFBundleVersion</key><string>100</string><key>PandrelUpdatePublicEDKey</key><string>" +
        server_.updates().publicKeyBase64() + "</string></dict></plist>";
    // Both callbacks capture by reference, and maxArchiveBytes is a parameter of this function, so
    // the options callback must run before makeUpdater() returns. The second callback keeps the
    // backend, which the tests question directly.
    updater_ = SoftwareUpdater::create(
        AppInfo::fromPropertyList(plist), runs_.controller,
        AppcastUpdaterBackend::factory(
            [&](AppcastUpdaterOptions& options) {
              options.runningVersion = "100";
              options.installFolder = installFolder();
              options.maxArchiveBytes = maxArchiveBytes;
              options.presenter = [this](const UserUpdateCheckResult& result) { presented_.push_back(result); };
              // Quitting and relaunching are only counted. The test process lives on and has to
              // call installOnQuit() itself to play the rest of the quit.
              options.quitApplication = [this] { ++quits_; };
              options.relaunch = [this] { ++relaunches_; };
            },
            [&](const std::shared_ptr<AppcastUpdaterBackend>& backend) { backend_ = backend; }));
    ASSERT_TRUE(updater_->isConfigured());
  }

  // Starts the updater and waits (real time, bounded) for its first check to end.
  void startAndWait() {
    updater_->start();
    waitForCheck();
  }
  void checkAndWait() {
    runs_.settle();
    // A failed ASSERT in a helper leaves only the helper; the calling test carries on with its
    // next statement.
    ASSERT_TRUE(updater_->canCheckForUpdates().get());
    updater_->checkForUpdates();
    waitForCheck();
  }
  void waitForCheck() {
    // The deadline is looked at between two waitAndRun() calls, so it ends a check that keeps
    // running but cannot interrupt a single call. The settle() afterwards runs what the finished
    // check left queued, before a test reads the log or presented_.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (backend_->isChecking() && std::chrono::steady_clock::now() < deadline) runs_.main->waitAndRun();
    ASSERT_FALSE(backend_->isChecking());
    runs_.settle();
  }
  std::vector<std::string> lines() const { return log_.lines("updates"); }
  // Calling installOnQuit() is part of the proof: it would install a kept update, so it must
  // return false and leave version 1.0 in place. It comes after the look at the folders, which
  // would otherwise show its result.
  void expectNothingKept() {
    EXPECT_FALSE(backend_->readyUpdate().has_value());
    EXPECT_FALSE(fs::exists(installFolder().string() + ".update"));
    EXPECT_EQ(testing::folderFiles(installFolder()),
              (std::map<std::string, std::string>{{"pandrel", "the program, version 1.0"}}));
    EXPECT_FALSE(backend_->installOnQuit());
    EXPECT_EQ(testing::folderFiles(installFolder()).at("pandrel"), "the program, version 1.0");
  }

  // Declared first and so destroyed last: the server works in a folder inside runs_.dir.
  testing::ScriptedSyncRuns runs_{"pandrel-update-server"};
  syncrun::testing::LogLines log_;
  devserver::DevServer server_;
  std::shared_ptr<SoftwareUpdater> updater_;
  std::shared_ptr<AppcastUpdaterBackend> backend_;
  std::optional<std::string> feedURL_;
  std::vector<UserUpdateCheckResult> presented_;
  int quits_ = 0;
  int relaunches_ = 0;
};

TEST_F(SoftwareUpdateServerTest, ANewVersionIsReadyOnQuitAndQuittingInstallsIt) {
  publish();
  makeUpdater();
  startAndWait();
  EXPECT_EQ(log_.linesStartingWith("updates", "update_ready_for_install"),
            std::vector<std::string>{"notice update_ready_for_install version=2.0 install=on_quit"});
  ASSERT_TRUE(backend_->readyUpdate().has_value());
  EXPECT_EQ(backend_->readyUpdate()->displayVersion, "2.0");
  // Nothing changes before quitting.
  EXPECT_EQ(testing::folderFiles(installFolder()).at("pandrel"), "the program, version 1.0");

  // The user's own check finds the same update ready without fetching it again.
  checkAndWait();
  // One result after two checks: the check made at the start presents nothing, only the one the
  // user asked for does.
  ASSERT_EQ(presented_.size(), 1u);
  EXPECT_EQ(presented_[0].kind, UserUpdateCheckResult::Kind::ready);
  EXPECT_EQ(presented_[0].update->displayVersion, "2.0");
  // Still one download line after the second check, which shows that the archive was not fetched
  // again.
  EXPECT_EQ(log_.linesStartingWith("updates", "update_downloaded").size(), 1u);

  EXPECT_TRUE(backend_->installOnQuit());
  EXPECT_EQ(testing::folderFiles(installFolder()), kNewFiles);
  EXPECT_FALSE(fs::exists(installFolder().string() + ".update"));
  EXPECT_EQ(log_.linesStartingWith("updates", "update_installed"),
            std::vector<std::string>{"notice update_installed version=2.0"});
  EXPECT_EQ(relaunches_, 0);  // installing on quit does not start the program again
}

// The request comes in the middle of a run, so it is held back with quits_ at 0, and completing
// the run raises it to 1. Because a relaunch was asked for, installOnQuit() now also starts the
// program again, unlike after a plain quit.
TEST_F(SoftwareUpdateServerTest, InstallAndRelaunchWaitsForTheSyncRun) {
  publish();
  makeUpdater();
  startAndWait();
  runs_.beginRun();
  runs_.settle();
  backend_->installAndRelaunch();
  EXPECT_EQ(quits_, 0);
  EXPECT_EQ(log_.linesStartingWith("updates", "update_relaunch_deferred").size(), 1u);
  runs_.completeRun();
  runs_.settle();
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(backend_->installOnQuit());
  EXPECT_EQ(relaunches_, 1);
  EXPECT_EQ(testing::folderFiles(installFolder()), kNewFiles);
}

TEST_F(SoftwareUpdateServerTest, UpToDate) {
  // The offered number equals the running build 100, so there is no update, even though the files
  // inside are those of build 200.
  server_.updates().publish({"100", "1.0", kNewFiles, "none", std::nullopt});
  makeUpdater();
  startAndWait();
  checkAndWait();
  ASSERT_EQ(presented_.size(), 1u);
  EXPECT_EQ(presented_[0].kind, UserUpdateCheckResult::Kind::upToDate);
  // One line from the check at the start and one from the user's.
  EXPECT_EQ(log_.linesStartingWith("updates", "update_check_finished").size(), 2u);
  expectNothingKept();
}

// Each case runs a check at the start and one by the user against the same bad answer. Both have
// to log the same single line, only the second is presented, and nothing may stay on disk.
TEST_F(SoftwareUpdateServerTest, RefusedFeedsAndArchivesKeepNothing) {
  struct Case {
    const char* name;
    // Runs after the reset and before makeUpdater(), so it may publish, add faults or set
    // feedURL_.
    std::function<void()> arrange;
    std::uint64_t maxArchiveBytes;
    std::string line;
  };
  auto fault = [this](const std::string& path, Fault::Kind kind, int status = 500, std::string body = {}) {
    Fault rule;
    rule.kind = kind;
    rule.path = path;
    rule.status = status;
    rule.body = std::move(body);
    server_.faults().add(rule);
  };
  // The path carries the build number, so a fault on it only takes effect for a release published
  // as 200.
  const std::string archivePath = "/_updates/archives/Pandrel-200.tar.gz";
  // A release signed with the stand-in's key whose archive holds `files`, offered as `version`.
  auto offer = [this](const std::string& version, std::map<std::string, std::string> files) {
    // The version serves as build number and display version alike, which is why these cases log
    // version=999 or version=200 where publish() gives version=2.0.
    server_.updates().publish({version, version, std::move(files), "none", std::nullopt});
  };
  // The stand-in's feed with its one archive moved to `archiveURL`.
  auto feedWithArchiveAt = [this](const std::string& archiveURL) {
    // Publishing first yields the real length and signature, so the archive's address is the only
    // thing wrong with this feed.
    const devserver::UpdateFeed::Published published =
        server_.updates().publish({"200", "2.0", kNewFiles, "none", std::nullopt});
    return "<rss version=\"2.0\" xmlns:pandrel=\"urn:pandrel:update\"><channel><item><title>Pandrel 2.0</title>"
           "<pandrel:version>200</pandrel:version><pandrel:shortVersionString>2.0</pandrel:shortVersionString>"
           "<enclosure url=\"" +
           archiveURL + "\" length=\"" + std::to_string(published.length) + "\" pandrel:edSignature=\"" +
           published.signature + "\"/></item></channel></rss>";
  };
  // 512u << 20 is 536870912 bytes, which fits an unsigned int and is far above these archives, so
  // the limit plays no part in those cases. The two too_large cases differ in their source: one
  // lowers the updater's limit to 64, the other declares 64 in the feed.
  const std::vector<Case> cases = {
      {"tampered archive", [&] { publish("archive"); }, 512u << 20,
       "error update_archive_rejected reason=bad_signature version=2.0"},
      {"tampered signature", [&] { publish("signature"); }, 512u << 20,
       "error update_archive_rejected reason=bad_signature version=2.0"},
      {"feed answers 503", [&] { publish(); fault("/_updates/appcast.xml", Fault::Kind::status, 503); }, 512u << 20,
       "error update_check_failed reason=http_status status=503"},
      {"feed drops the connection", [&] { publish(); fault("/_updates/appcast.xml", Fault::Kind::drop); }, 512u << 20,
       "error update_check_failed reason=network code=-1005"},
      {"malformed feed", [&] { publish(); fault("/_updates/appcast.xml", Fault::Kind::status, 200, "<rss><channel>"); },
       512u << 20, "error update_check_failed reason=malformed_feed error=no element found"},
      {"archive answers 500", [&] { publish(); fault(archivePath, Fault::Kind::status, 500); }, 512u << 20,
       "error update_archive_rejected reason=http_status status=500 version=2.0"},
      {"archive cut short", [&] { publish(); fault(archivePath, Fault::Kind::dropMidBody); }, 512u << 20,
       "error update_archive_rejected reason=network version=2.0"},
      {"archive above the limit", [&] { publish(); }, 64, "error update_archive_rejected reason=too_large version=2.0"},
      {"archive longer than declared", [&] { publish("none", 64); }, 512u << 20,
       "error update_archive_rejected reason=too_large version=2.0"},
      // The signature holds, but the signed archive is an older build offered under a higher number.
      {"older build offered as 999",
       [&] { offer("999", {{"pandrel", "the program, build 3"}, {"Info.plist", infoPlist("3")}}); }, 512u << 20,
       "error update_archive_rejected reason=version_mismatch version=999 error=the archive holds build 3, not 999"},
      {"archive of another newer build",
       [&] { offer("999", {{"pandrel", "the program, build 300"}, {"Info.plist", infoPlist("300")}}); }, 512u << 20,
       "error update_archive_rejected reason=version_mismatch version=999 error=the archive holds build 300, not 999"},
      {"archive without a property list", [&] { offer("200", {{"pandrel", "the program, build ?"}}); }, 512u << 20,
       "error update_archive_rejected reason=version_mismatch version=200 error=the archive holds no Info.plist"},
      {"property list without a version",
       [&] { offer("200", {{"pandrel", "the program"}, {"Info.plist", "<plist>200\nfake line</plist>"}}); },
       512u << 20,
       "error update_archive_rejected reason=version_mismatch version=200 error=the archive holds no build, not 200"},
      {"feed over plain http elsewhere", [&] { publish(); feedURL_ = "http://updates.example/appcast.xml"; }, 512u << 20,
       "error update_check_failed reason=insecure_url"},
      {"archive over plain http elsewhere",
       [&] {
         // The argument is evaluated before the fault is added, so the release is published first
         // and its rewritten feed is then served with status 200 in place of the real one.
         fault("/_updates/appcast.xml", Fault::Kind::status, 200,
               feedWithArchiveAt("http://updates.example/Pandrel-200.tar.gz"));
       },
       512u << 20, "error update_archive_rejected reason=insecure_url version=2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything but the program folder is reset here. That folder is carried over, so a case
    // relies on the one before it having left version 1.0 untouched.
    server_.faults().clear();
    server_.updates().clear();
    feedURL_.reset();
    log_.clear();
    presented_.clear();
    c.arrange();
    makeUpdater(c.maxArchiveBytes);
    startAndWait();
    checkAndWait();
    EXPECT_EQ(lines(), (std::vector<std::string>{c.line, c.line}));
    // A failure here ends the whole test, and the remaining cases do not run.
    ASSERT_EQ(presented_.size(), 1u);
    EXPECT_EQ(presented_[0].kind, UserUpdateCheckResult::Kind::failed);
    expectNothingKept();
    // Both references go before the next case clears the server and the log, as backend_ alone
    // would keep the old backend alive.
    backend_.reset();
    updater_.reset();
  }
}

}  // namespace
}  // namespace pandrel::shell

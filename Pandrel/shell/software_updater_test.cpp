// The update wrapper with a fake backend and the real sync run controller on a manual queue
// (shell_test_support.h): the busy flag reaches the wrapper through the main queue the test drives.
#include "software_updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "shell_test_support.h"

namespace pandrel::shell {
namespace {

// Stands in for the real backend: it counts the calls the wrapper makes and keeps the delegate, so
// a test can also play the backend's part and call back into the wrapper.
class FakeBackend final : public UpdaterBackend {
 public:
  explicit FakeBackend(UpdaterDelegate& delegate) : delegate(delegate) {}
  void startUpdater() override { ++starts; }
  void checkForUpdates() override { ++checks; }
  // The publisher comes from canCheck, so a test that sets canCheck drives the same stream the
  // wrapper subscribed to.
  runtime::Publisher<bool> canCheckForUpdates() const override { return canCheck.publisher(); }

  UpdaterDelegate& delegate;
  runtime::Observable<bool> canCheck{false};
  int starts = 0;
  int checks = 0;
};

// A minimal property list with build 1. The entry is spliced in as raw XML, so an empty string
// leaves the key out altogether, and a case can also give it a value of the wrong type.
std::string plist(const std::string& keyEntry) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
         "<key>CFBundleVersion</key><string>1</string>" +
         keyEntry + "</dict></plist>";
}
// The blanks around the value are deliberate: ConfigurationTable expects the backend to receive
// the key without them.
const std::string kKey = "<key>PandrelUpdatePublicEDKey</key><string> 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo= </string>";

// Each test holds its updater as a local, so the updater is gone before the fixture's run
// controller and log are destroyed. Nothing queued for the main queue runs until settle is called,
// which lets a test look at the state before and after a delivery.
class SoftwareUpdaterTest : public ::testing::Test {
 protected:
  // A wrapper configured with a feed and a key, over a fake backend.
  std::shared_ptr<SoftwareUpdater> makeUpdater(std::optional<std::string> feed = "http://127.0.0.1:9/appcast.xml",
                                               const std::string& keyEntry = kKey) {
    // The setting is held until this function returns, which covers create and the settle after
    // it.
    syncrun::testing::ScopedEnvironment setting({{std::string(kUpdateFeedURLSetting), feed}});
    auto updater = SoftwareUpdater::create(AppInfo::fromPropertyList(plist(keyEntry)), runs_.controller,
                                           [this](const UpdaterConfiguration& configuration, UpdaterDelegate& delegate) {
                                             // Copied, so the test can still read the
                                             // configuration after create has returned. When the
                                             // configuration is unusable this factory is not
                                             // expected to run, and configuration_ and backend_
                                             // stay as they were.
                                             configuration_ = configuration;
                                             auto backend = std::make_shared<FakeBackend>(delegate);
                                             // Only a plain pointer is kept; ownership goes to the
                                             // caller with the returned shared_ptr. Use backend_
                                             // only while the updater of the same test is alive.
                                             backend_ = backend.get();
                                             return backend;
                                           });
    settle();
    return updater;
  }

  void beginRun() { runs_.beginRun(); }
  void completeRun() { runs_.completeRun(); }
  void settle() { runs_.settle(); }
  std::vector<std::string> lines() const { return log_.lines("updates"); }

  testing::ScriptedSyncRuns runs_{"pandrel-updater"};
  syncrun::testing::LogLines log_;
  FakeBackend* backend_ = nullptr;
  std::optional<UpdaterConfiguration> configuration_;
};

// Each row is checked twice: directly through readConfiguration, then through a whole updater that
// takes the feed from the environment.
TEST_F(SoftwareUpdaterTest, ConfigurationTable) {
  struct Case {
    const char* name;
    std::optional<std::string> feed;
    std::string keyEntry;
    std::string_view unusable;  // empty: configured
  };
  // The form a build variable has when nothing was substituted for it; it must count as missing,
  // not as a key.
  const std::string placeholder = "<key>PandrelUpdatePublicEDKey</key><string>$(PANDREL_UPDATE_PUBLIC_KEY)</string>";
  const std::vector<Case> cases = {
      {"feed setting missing", std::nullopt, kKey, "feed_missing"},
      {"feed of blanks only", " \t\n ", kKey, "feed_missing"},
      {"feed placeholder", "$(PANDREL_UPDATE_FEED_URL)", kKey, "feed_missing"},
      {"key missing", "http://127.0.0.1:9/appcast.xml", "", "public_key_missing"},
      {"key of blanks only", "http://127.0.0.1:9/appcast.xml",
       "<key>PandrelUpdatePublicEDKey</key><string> \n </string>", "public_key_missing"},
      {"key placeholder", "http://127.0.0.1:9/appcast.xml", placeholder, "public_key_missing"},
      {"key not a text", "http://127.0.0.1:9/appcast.xml", "<key>PandrelUpdatePublicEDKey</key><integer>7</integer>",
       "public_key_missing"},
      {"feed examined first", std::nullopt, "", "feed_missing"},
      {"both usable", " http://127.0.0.1:9/appcast.xml\n", kKey, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SoftwareUpdater::readConfiguration(c.feed, AppInfo::fromPropertyList(plist(c.keyEntry))).unusable,
              c.unusable);
    // Cleared for each row, since the updater of the row before is gone and its backend with it. A
    // pointer left over would also make an unconfigured row look configured.
    backend_ = nullptr;
    configuration_.reset();
    const auto updater = makeUpdater(c.feed, c.keyEntry);
    const bool configured = c.unusable.empty();
    EXPECT_EQ(updater->isConfigured(), configured);
    EXPECT_EQ(backend_ != nullptr, configured);
    // Both calls are made for unconfigured rows too, where they must do nothing harmful. The state
    // stays false even in the configured row, because the fake never raises canCheck.
    updater->start();
    updater->checkForUpdates();
    EXPECT_FALSE(updater->canCheckForUpdates().get());
    if (configured) {
      // The last row's feed has a blank before it and a newline after it, so this holds only if
      // both are trimmed.
      EXPECT_EQ(configuration_->feedURL, "http://127.0.0.1:9/appcast.xml");
      EXPECT_EQ(configuration_->publicKey, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
      EXPECT_EQ(backend_->starts, 1);
      EXPECT_EQ(backend_->checks, 1);
    }
  }
  // The process says once that it runs without updates.
  EXPECT_LE(log_.linesStartingWith("updates", "update_unconfigured").size(), 1u);
}

TEST_F(SoftwareUpdaterTest, MirrorsTheCanCheckState) {
  const auto updater = makeUpdater();
  EXPECT_FALSE(updater->canCheckForUpdates().get());
  backend_->canCheck.set(true);
  EXPECT_FALSE(updater->canCheckForUpdates().get());  // delivered through the main queue
  settle();
  EXPECT_TRUE(updater->canCheckForUpdates().get());
  backend_->canCheck.set(false);
  settle();
  EXPECT_FALSE(updater->canCheckForUpdates().get());
}

// Returning false leaves the installation with the backend, and the callback for installing at
// once must not be called. The log line carries the first of the two version fields, 2.0 and not
// 200.
TEST_F(SoftwareUpdaterTest, ReadyOnQuitIsLeftToTheBackend) {
  const auto updater = makeUpdater();
  bool installedNow = false;
  EXPECT_FALSE(backend_->delegate.noteUpdateReadyForInstallOnQuit({"2.0", "200"}, [&] { installedNow = true; }));
  EXPECT_FALSE(installedNow);
  EXPECT_EQ(lines(), std::vector<std::string>{"notice update_ready_for_install version=2.0 install=on_quit"});
}

// With no run active the answer is false and the callback must not be stored: the run that begins
// and ends afterwards would otherwise set it off.
TEST_F(SoftwareUpdaterTest, NoRunNoPostponement) {
  const auto updater = makeUpdater();
  int relaunches = 0;
  EXPECT_FALSE(backend_->delegate.shouldPostponeRelaunch({"2.0", "200"}, [&] { ++relaunches; }));
  beginRun();
  completeRun();
  settle();
  EXPECT_EQ(relaunches, 0);
  EXPECT_TRUE(lines().empty());
}

// Follows one postponement through: the callback is kept while the run lasts, called once when the
// main queue delivers the falling flag, and then forgotten.
TEST_F(SoftwareUpdaterTest, RelaunchWaitsForTheRunInFlight) {
  const auto updater = makeUpdater();
  beginRun();
  settle();
  int relaunches = 0;
  EXPECT_TRUE(backend_->delegate.shouldPostponeRelaunch({"2.0", "200"}, [&] { ++relaunches; }));
  EXPECT_EQ(lines(), std::vector<std::string>{"notice update_relaunch_deferred reason=sync_active version=2.0"});
  // Draining the queue in the middle of the run must not release the relaunch; only the end of the
  // run may.
  settle();
  EXPECT_EQ(relaunches, 0);

  completeRun();
  EXPECT_EQ(relaunches, 0);  // the busy flag has not reached the main queue yet
  settle();
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{"notice update_relaunch_deferred reason=sync_active version=2.0",
                                               "notice update_relaunch_started reason=sync_finished"}));
  // Later changes of the flag find nothing stored.
  beginRun();
  completeRun();
  settle();
  EXPECT_EQ(relaunches, 1);
}

// The flag falls and rises again before the queue is drained, so by the time the fall is handled a
// new run is active. The handler has to go by the present state, not by the change it was told of,
// or the relaunch would interrupt the second run.
TEST_F(SoftwareUpdaterTest, ARunStartingBeforeTheChangeIsHandledKeepsItWaiting) {
  const auto updater = makeUpdater();
  beginRun();
  settle();
  int relaunches = 0;
  ASSERT_TRUE(backend_->delegate.shouldPostponeRelaunch({"2.0", "200"}, [&] { ++relaunches; }));
  completeRun();
  beginRun();  // before the main queue handles the falling flag
  settle();
  EXPECT_EQ(relaunches, 0);
  EXPECT_TRUE(log_.linesStartingWith("updates", "update_relaunch_started").empty());
  completeRun();
  settle();
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(log_.linesStartingWith("updates", "update_relaunch_started").size(), 1u);
}

// There is room for one waiting relaunch, and the later request replaces the earlier one. Both are
// logged as deferred, but only the second callback runs, so the counts end at 0 and 1.
TEST_F(SoftwareUpdaterTest, TwoPostponementsGiveOneRelaunch) {
  const auto updater = makeUpdater();
  beginRun();
  settle();
  int first = 0;
  int second = 0;
  ASSERT_TRUE(backend_->delegate.shouldPostponeRelaunch({"2.0", "200"}, [&] { ++first; }));
  ASSERT_TRUE(backend_->delegate.shouldPostponeRelaunch({"2.0", "200"}, [&] { ++second; }));
  EXPECT_EQ(log_.linesStartingWith("updates", "update_relaunch_deferred").size(), 2u);
  completeRun();
  settle();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(log_.linesStartingWith("updates", "update_relaunch_started").size(), 1u);
}

}  // namespace
}  // namespace pandrel::shell

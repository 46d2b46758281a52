// The Full Disk Access monitor over a test home folder, in virtual time: a ManualQueue as the main
// queue and another, on a clock of its own (so driving one never drains the other), as the
// monitor's queue: each probe and each publication runs when the test says so.
#include "sync/full_disk_access_monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "sync/sync_test_support.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::syncrun {
namespace {

namespace fs = std::filesystem;
using Status = FullDiskAccessMonitor::Status;
using Evaluation = FullDiskAccessMonitor::ProtectedResource::Evaluation;

const std::vector<std::string> kAllItems = {
    "Library/Messages/",
    "Library/Messages/chat.db",
    "Library/Application Support/Chat/chat.db",
    "Library/Application Support/AddressBook/",
    "Library/Application Support/CallHistoryDB/",
    "Library/Application Support/CallHistoryDB/CallHistory.storedata",
};

// Writes the named items under `home` (a trailing "/" makes a folder).
void lay(const fs::path& home, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    if (item.ends_with('/')) {
      fs::create_directories(home / item);
    } else {
      fs::create_directories((home / item).parent_path());
      std::ofstream(home / item) << "x";
    }
  }
}

class FullDiskAccessMonitorTest : public ::testing::Test {
 protected:
  FullDiskAccessMonitorTest()
      : clock_(std::make_shared<runtime::VirtualClock>()),
        main_(std::make_shared<runtime::ManualQueue>(clock_, "main")),
        probes_(std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "full-disk-access")),
        scoped_(main_),
        dir_("pandrel-fda") {}

  fs::path home() const { return dir_ / "home"; }

  // The system's probes, counting the probes of the Messages folder, and refusing the paths in
  // `refused_` with EACCES (after chmod 000 where it holds: a process running as root reads anyway).
  FullDiskAccessMonitor::FileProbes countingProbes() {
    auto system = FullDiskAccessMonitor::FileProbes::system();
    return {[this, system](const fs::path& p) { return refused_.contains(p) ? EACCES : system.openFile(p); },
            [this, system](const fs::path& p) {
              if (p == home() / "Library/Messages") ++messagesProbes_;
              return refused_.contains(p) ? EACCES : system.listDirectory(p);
            }};
  }
  void refuse(const std::string& item) {
    const fs::path path = home() / item;
    ::chmod(path.c_str(), 0);
    refused_.insert(path);
  }

  // A refresh still queued holds its monitor, which holds the queue: let it run.
  ~FullDiskAccessMonitorTest() override {
    probes_->runUntilIdle();
    main_->runUntilIdle();
  }

  std::shared_ptr<FullDiskAccessMonitor> monitor() {
    return FullDiskAccessMonitor::create(home(), probes_, countingProbes());
  }
  // Runs the probe queue, then the main queue.
  void settle() {
    probes_->runUntilIdle();
    main_->runUntilIdle();
  }

  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> main_;
  std::shared_ptr<runtime::ManualQueue> probes_;
  runtime::ScopedMainQueue scoped_;
  fixtures::TempDir dir_;
  std::set<fs::path> refused_;
  std::atomic<int> messagesProbes_{0};
};

TEST_F(FullDiskAccessMonitorTest, StatusFollowsWhatTheProbesFind) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::vector<std::string> refused;
    Status expected;
  };
  const std::vector<Case> cases = {
      {"all six absent", {}, {}, Status::missing},
      {"everything readable", kAllItems, {}, Status::granted},
      {"only the second Messages database absent",
       {kAllItems[0], kAllItems[1], kAllItems[3], kAllItems[4], kAllItems[5]},
       {},
       Status::granted},
      {"only the second Messages database present", {kAllItems[2]}, {}, Status::granted},
      {"the Messages folder cannot be listed", kAllItems, {"Library/Messages"}, Status::missing},
      {"the call history cannot be opened", kAllItems,
       {"Library/Application Support/CallHistoryDB/CallHistory.storedata"}, Status::missing},
      {"a refused folder among absent items", {kAllItems[3]}, {"Library/Application Support/AddressBook"},
       Status::missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::create_directories(home());
    refused_.clear();
    lay(home(), c.items);
    for (const std::string& item : c.refused) refuse(item);
    const auto m = monitor();
    EXPECT_EQ(m->status().get(), Status::unknown);
    EXPECT_EQ(m->cachedStatus(), Status::unknown);
    settle();
    EXPECT_EQ(m->cachedStatus(), c.expected);
    EXPECT_EQ(m->status().get(), c.expected);
    for (const std::string& item : c.refused) ::chmod((home() / item).c_str(), 0700);
  }
}

TEST(FullDiskAccessMonitorRulesTest, ErrorsAndAggregation) {
  EXPECT_EQ(FullDiskAccessMonitor::classify(ENOENT), Evaluation::unavailable);
  for (int error : {EACCES, EPERM, ENOTDIR, EIO, ELOOP}) {
    EXPECT_EQ(FullDiskAccessMonitor::classify(error), Evaluation::denied) << error;
  }
  EXPECT_EQ(FullDiskAccessMonitor::aggregate({}), Status::missing);
  EXPECT_EQ(FullDiskAccessMonitor::aggregate({Evaluation::unavailable, Evaluation::accessible}), Status::granted);
  EXPECT_EQ(FullDiskAccessMonitor::aggregate({Evaluation::accessible, Evaluation::denied}), Status::missing);
  const auto resources = FullDiskAccessMonitor::protectedResources("/h");
  ASSERT_EQ(resources.size(), 6u);
  EXPECT_EQ(resources[0].url, fs::path("/h/Library/Messages"));
  EXPECT_EQ(resources[5].url, fs::path("/h/Library/Application Support/CallHistoryDB/CallHistory.storedata"));
}

TEST_F(FullDiskAccessMonitorTest, RefreshesDuringAProbeJoinItAndCompleteInOrderAfterTheStatus) {
  lay(home(), kAllItems);
  const auto m = monitor();  // its first refresh is in flight
  std::vector<int> order;
  for (int i = 0; i < 10; ++i) {
    m->refresh([&, i](Status s) {
      EXPECT_TRUE(main_->isCurrent());
      EXPECT_EQ(s, Status::granted);
      EXPECT_EQ(m->status().get(), Status::granted);  // assigned before any completion runs
      order.push_back(i);
    });
  }
  m->refresh();
  EXPECT_EQ(probes_->readyCount(), 1u);
  settle();
  EXPECT_EQ(messagesProbes_, 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // Once published, the monitor is idle: a refresh from a completion starts a probe of its own.
  m->refresh([&](Status) { m->refresh(); });
  settle();
  EXPECT_EQ(messagesProbes_, 2);
  settle();
  EXPECT_EQ(messagesProbes_, 3);
  settle();
  EXPECT_EQ(messagesProbes_, 3);
}

TEST_F(FullDiskAccessMonitorTest, TheCachedAnswerComesBeforeThePublishedOne) {
  lay(home(), kAllItems);
  const auto m = monitor();
  probes_->runUntilIdle();
  EXPECT_EQ(m->cachedStatus(), Status::granted);
  EXPECT_EQ(m->status().get(), Status::unknown);
  main_->runUntilIdle();
  EXPECT_EQ(m->status().get(), Status::granted);
}

TEST_F(FullDiskAccessMonitorTest, ChangesAreLoggedByKindAndRepeatsOnlyReassign) {
  testing::LogLines log;
  lay(home(), kAllItems);
  const auto m = monitor();
  std::vector<Status> seen;
  const auto subscription = m->status().publisher().dropFirst().sink([&](Status s) { seen.push_back(s); });
  settle();
  EXPECT_EQ(log.lines("permissions"),
            (std::vector<std::string>{"info full_disk_access_status_changed from=unknown to=granted"}));

  log.clear();
  m->refresh();
  settle();
  EXPECT_TRUE(log.lines("permissions").empty());
  EXPECT_EQ(seen, (std::vector<Status>{Status::granted, Status::granted}));

  refuse("Library/Messages");
  m->refresh();
  settle();
  // Where the program looked comes first, from the probe itself.
  const std::vector<std::string> lost = log.lines("permissions");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0], "notice full_disk_access_missing home=" + home().string() +
                         " probed=Library/Messages unreadable, Library/Messages/chat.db readable, "
                         "Library/Application Support/Chat/chat.db readable, "
                         "Library/Application Support/AddressBook readable, "
                         "Library/Application Support/CallHistoryDB readable, "
                         "Library/Application Support/CallHistoryDB/CallHistory.storedata readable");
  EXPECT_EQ(lost[1], "error full_disk_access_lost");

  log.clear();
  refused_.clear();
  ::chmod((home() / "Library/Messages").c_str(), 0700);
  m->refresh();
  settle();
  EXPECT_EQ(log.lines("permissions"), (std::vector<std::string>{"notice full_disk_access_restored"}));
  EXPECT_EQ(seen, (std::vector<Status>{Status::granted, Status::granted, Status::missing, Status::granted}));
}

// Linux has no settings page for the right: the file manager opens at the nearest folder the
// program reads, so the user sees where the files go.
TEST_F(FullDiskAccessMonitorTest, TheSettingsFolderIsTheNearestExistingFolderOfThoseRead) {
  struct Case {
    std::vector<std::string> folders;  // made under the home folder
    std::string expected;              // relative to it
  };
  const Case cases[] = {
      {{}, ""},
      {{"Library"}, "Library"},
      {{"Library/Application Support"}, "Library/Application Support"},
      {{"Library/Application Support/CallHistoryDB"}, "Library/Application Support/CallHistoryDB"},
      {{"Library/Application Support/AddressBook", "Library/Application Support/CallHistoryDB"},
       "Library/Application Support/AddressBook"},
      {{"Library/Messages", "Library/Application Support/AddressBook"}, "Library/Messages"},
  };
  for (const Case& c : cases) {
    const fs::path root = dir_ / ("case" + std::to_string(&c - cases));
    for (const std::string& folder : c.folders) fs::create_directories(root / folder);
    fs::create_directories(root);
    EXPECT_EQ(FullDiskAccessMonitor::settingsFolder(root), c.expected.empty() ? root : root / c.expected)
        << ::testing::PrintToString(c.folders);
  }
}

TEST_F(FullDiskAccessMonitorTest, OpeningTheSettingsHandsTheFolderURLToTheOpener) {
  testing::LogLines log;
  std::vector<std::string> opened;
  const auto previous = FullDiskAccessMonitor::setURLOpener([&](const std::string& url) {
    opened.push_back(url);
    return false;
  });
  FullDiskAccessMonitor::openFullDiskAccessSettings();
  FullDiskAccessMonitor::setURLOpener(previous);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], FullDiskAccessMonitor::settingsURL());
  EXPECT_TRUE(opened[0].starts_with("file:///")) << opened[0];
  EXPECT_EQ(log.lines("permissions"), (std::vector<std::string>{"notice full_disk_access_settings_opened"}));
}

}  // namespace
}  // namespace pandrel::syncrun

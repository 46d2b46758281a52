// Whole sync runs under faults of the storage host: the controller with its run body (the service's
// latest sequence, the export, the upload, the success or failure mapping), the demo home exported
// by the engine in small parts (test bounds give a dozen or more, where the shipped bounds give one),
// and the stand-in service as a child process over real sockets, its faults set and its storage
// counts read through its control endpoints. The part retries' waits run on a virtual clock.
//
// In every success each part of the snapshot is stored exactly once and no PUT comes for a part the
// service already holds.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "crypto/encoding.h"
#include "crypto/symmetric_key.h"
#include "devserver_process.h"
#include "devserver_test_support.h"
#include "runtime/manual_queue.h"
#include "runtime/serial_queue.h"
#include "runtime/settings_store.h"
#include "sync/session_upload_service.h"
#include "sync/sync_export_coordinator.h"
#include "sync/sync_run_body.h"
#include "sync/sync_run_fixture_test_support.h"
#include "sync/sync_run_small_parts_test_support.h"
#include "sync/sync_v5_snapshot_upload_executor.h"
#include "testing/demo_home.h"

extern char** environ;

namespace pandrel::syncrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using journeys::SyncFailureStage;

constexpr std::string_view kPartKeyPrefix = "snapshots/";

// The stand-in service of the whole program: a child process with its control endpoints, on one port
// for the program's life (the server configuration reads PANDREL_SERVER_URL once per process), its
// account holding a Mac whose session the keychain gets. kill() and start() end it abruptly and
// bring it back on the same port and data folder.
class ChildService {
 public:
  static ChildService& shared() {
    static ChildService service;
    return service;
  }

  const std::string& baseURL() const { return baseURL_; }
  const devserver::IssuedSession& mac() const { return mac_; }

  void kill() { process_.kill(); }
  void start() {
    process_.start(PANDREL_DEVSERVER_PATH, folder_.path(), {"--control", "--port", port_});
    if (process_.baseURL() != baseURL_) throw std::runtime_error("the stand-in came back on another address");
  }

  // A control call; its JSON answer (a failed call fails the test and answers null).
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    httplib::Client client(baseURL_);
    const std::string target = "/_control/" + path;
    httplib::Result reply = method == "GET"      ? client.Get(target)
                            : method == "DELETE" ? client.Delete(target)
                                                 : client.Post(target, body.dump(), "application/json");
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << method << " " << target << ": " << (reply ? reply->body : "no answer");
      return nullptr;
    }
    return nlohmann::json::parse(reply->body, nullptr, false);
  }
  void addFault(const nlohmann::json& rule) { control("POST", "faults", rule); }

 private:
  ChildService() {
    {
      // The account is made in the data folder before the service runs on it.
      devserver::DevServerOptions options;
      options.dataFolder = folder_.path();
      devserver::DevServer setup(std::move(options));
      mac_ = devserver::registerMacBesidePhone(setup, "mac-storage-faults");
    }
    process_.start(PANDREL_DEVSERVER_PATH, folder_.path(), {"--control"});
    baseURL_ = process_.baseURL();
    port_ = baseURL_.substr(baseURL_.rfind(':') + 1);
    ::setenv("PANDREL_SERVER_URL", baseURL_.c_str(), 1);
  }

  devserver::TemporaryFolder folder_;
  devserver::DevServerProcess process_;
  devserver::IssuedSession mac_;
  std::string baseURL_;
  std::string port_;
};

// The storage counts of one snapshot, from GET /_control/storage/puts.
struct SnapshotPuts {
  std::map<std::int64_t, int> puts, stored, whileHeld;  // by part number
  std::size_t maxInFlight = 0;
  std::size_t inFlight = 0;
};

// The counts since the last reset, of the one snapshot they name (a test resets them before a run).
SnapshotPuts snapshotPuts(std::string* snapshotId = nullptr) {
  const nlohmann::json json = ChildService::shared().control("GET", "storage/puts");
  SnapshotPuts out;
  if (json.is_null()) return out;
  out.maxInFlight = json["maxInFlight"].get<std::size_t>();
  out.inFlight = json["inFlight"].get<std::size_t>();
  std::set<std::string> snapshots;
  const auto collect = [&](const nlohmann::json& counts, std::map<std::int64_t, int>& into) {
    for (const auto& [key, count] : counts.items()) {
      const std::size_t slash = key.rfind("/part-");
      snapshots.insert(key.substr(kPartKeyPrefix.size(), slash - kPartKeyPrefix.size()));
      into[std::stoll(key.substr(slash + 6))] = count.get<int>();
    }
  };
  collect(json["puts"], out.puts);
  collect(json["stored"], out.stored);
  collect(json["putsWhileHeld"], out.whileHeld);
  EXPECT_LE(snapshots.size(), 1u) << json.dump();
  if (snapshotId && !snapshots.empty()) *snapshotId = *snapshots.begin();
  return out;
}

// The application as a child process (sync_run_app_child) in this process's environment plus
// `extra`, its standard output and error in files.
class AppProcess {
 public:
  AppProcess(const std::vector<std::string>& extra, const fs::path& output, const fs::path& errors) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = PANDREL_SYNC_RUN_APP_CHILD_PATH;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
  }
  ~AppProcess() {
    if (pid_ > 0) kill();
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Ends it at once, as a crash or a forced quit would.
  void kill() {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  // Its exit status (-1 when it did not exit normally).
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The regular files under `folder`, when it exists.
std::vector<fs::path> filesUnder(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

// The demo home, written once for the program.
const fixtures::DemoHome& demoHome() {
  static fixtures::TempDir folder("pandrel-storage-faults-home");
  static const fixtures::DemoHome home = fixtures::write_demo_home(folder / "home");
  return home;
}

class SyncRunStorageFaultsTest : public ::testing::Test {
 protected:
  SyncRunStorageFaultsTest()
      : service_(ChildService::shared()),
        clock_(std::make_shared<runtime::VirtualClock>()),
        main_(std::make_shared<runtime::ManualQueue>(clock_, "main")),
        scoped_(main_),
        dir_("pandrel-storage-faults"),
        environment_({{"HOME", demoHome().home.string()},
                      {"XDG_DATA_HOME", (dir_ / "data").string()},
                      {"TMPDIR", (dir_ / "tmp").string()},
                      {"PANDREL_CALL_HISTORY_DB_PATH", demoHome().store("call_history").string()}}) {
    fs::create_directories(dir_ / "tmp");
    signIn();
    service_.control("DELETE", "faults");
    service_.control("DELETE", "storage/puts");
    controller_ = makeController();
  }
  ~SyncRunStorageFaultsTest() override {
    service_.control("DELETE", "faults");
    if (controller_) controller_->queue().sync([] {});
    main_->runUntilIdle();
  }

  // The Mac's session and a sync key in the keychain.
  static void signIn() {
    static const bool configured = [] {
      static fixtures::TempDir folder("pandrel-storage-faults-settings");
      static runtime::SettingsStore settings(folder / "settings.json");
      KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), settings);
      return true;
    }();
    (void)configured;
    ChildService& service_ = ChildService::shared();
    const devserver::IssuedSession& mac = service_.mac();
    KeychainHelper::saveUserId(mac.userID);
    KeychainHelper::saveDeviceId(mac.deviceID);
    KeychainHelper::saveAccessToken(mac.accessToken);
    KeychainHelper::saveRefreshToken(mac.refreshToken);
    KeychainHelper::saveSyncKey(crypto::SymmetricKey::fromBytes(std::vector<std::uint8_t>(32, 0x6b)).value(), mac.userID);
  }

  std::shared_ptr<SyncRunController> makeController() {
    monitor_ = FullDiskAccessMonitor::create(demoHome().home, std::make_shared<runtime::SerialQueue>("full-disk-access"));
    runtime::OneShot<bool> answered;
    monitor_->refresh([answered](FullDiskAccessMonitor::Status) { answered.set(true); });
    while (!answered.isSet()) main_->waitAndRun(25ms);

    SyncUploadTransport transport = SyncUploadTransport::shared();
    transport.clock = clock_;
    executor_ = std::make_shared<SyncV5SnapshotUploadExecutor>(
        [] { return fetchSyncAccessToken(core::TransientRequestRetryPolicy::syncAPI()); }, transport,
        SyncV5SnapshotUploadExecutor::shared().maxConcurrentPartUploads(), 180.0);

    SyncRunBodyDependencies body;
    body.exportSnapshot = [this](const SyncRunExportContext& context, std::int64_t baseline,
                                 SyncPerformanceTransaction& transaction, const SyncRunProgressCallbacks& callbacks) {
      SyncExportCoordinator::Services services;
      services.sessionStore = store_;
      services.uploadSession = [executor = executor_](const engine::PreparedSyncBootstrapBundle& bundle,
                                                      const SyncBootstrapSession& session, std::int64_t baseSeq,
                                                      std::int64_t coversThroughSeq, const SyncUploadCallbacks& upload) {
        return uploadBootstrapSession(*executor, bundle, session, baseSeq, coversThroughSeq, upload);
      };
      services.clock = clock_;
      return testing::exportInSmallParts(services, context, baseline, transaction, callbacks,
                                         [this](const engine::PreparedSyncBootstrapBundle& bundle) {
                                           partCount_ = bundle.parts.size();
                                         });
    };
    SyncRunController::Dependencies d;
    d.runSync = [inner = makeRunSync(std::move(body)), this](SyncRunController& controller,
                                                             const SyncExecutionContext& context) {
      inner(controller, context);
      ++finishedRuns_;
    };
    d.queue = std::make_shared<runtime::SerialQueue>("sync-run", clock_);
    d.fullDiskAccessMonitor = monitor_;
    d.sessionStore = store_;
    d.captureJourneySession = [] { return std::optional<journeys::JourneySessionContext>(); };
    d.reporting = reports_.reporting();
    auto controller = SyncRunController::create(std::move(d));
    controller->updateCurrentUser(service_.mac().userID);
    return controller;
  }

  // Runs the virtual clock's timers as they come due and the main queue until `done`; false when
  // two minutes of real time pass first.
  bool driveUntil(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + 120s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      main_->runUntilIdle();
      if (const auto due = clock_->nextTimerAt()) {
        clock_->advanceTo(*due);
      } else {
        main_->waitAndRun(2ms);
      }
    }
    return true;
  }

  // Triggers a manual run and drives it to its end; returns its completion line.
  std::string runToEnd() {
    log_.clear();
    const int before = finishedRuns_;
    controller_->trigger(SyncRunTrigger::manual);
    EXPECT_TRUE(driveUntil([&] { return finishedRuns_ > before; })) << "the run did not end";
    controller_->queue().sync([] {});
    main_->runUntilIdle();
    const auto lines = log_.linesStartingWith("sync-session", "sync_run_completed");
    return lines.empty() ? std::string() : lines.back();
  }

  // The part numbers the run's "sync_part_upload_retry" lines name, in order.
  std::vector<std::int64_t> retriedParts() const {
    std::vector<std::int64_t> parts;
    for (const std::string& line : log_.linesStartingWith("sync-upload", "sync_part_upload_retry")) {
      const std::size_t at = line.find(" part=") + 6;
      parts.push_back(std::stoll(line.substr(at, line.find(' ', at) - at)));
    }
    return parts;
  }

  // A successful run's storage: every part of its snapshot stored exactly once, none sent while
  // held, and the PUTs each part took.
  std::map<std::int64_t, int> expectEveryPartStoredOnce() {
    std::string snapshotId;
    const SnapshotPuts counts = snapshotPuts(&snapshotId);
    EXPECT_GE(partCount_, 8u);
    EXPECT_EQ(counts.stored.size(), partCount_);
    for (const auto& [part, stored] : counts.stored) EXPECT_EQ(stored, 1) << "part " << part;
    EXPECT_EQ(counts.whileHeld, (std::map<std::int64_t, int>{}));
    EXPECT_EQ(controller_->progress().lastBootstrapSnapshotId().get(), std::optional<std::string>(snapshotId));
    return counts.puts;
  }

  // The signed-in state a storage refusal must leave alone.
  void expectStillSignedIn() {
    EXPECT_EQ(controller_->queue().sync([&] { return controller_->currentUserId(); }),
              std::optional<std::string>(service_.mac().userID));
    EXPECT_FALSE(controller_->progress().requiresReauthentication().get());
    EXPECT_EQ(KeychainHelper::loadUserId(), service_.mac().userID);
    EXPECT_EQ(KeychainHelper::loadAccessToken(), service_.mac().accessToken);
    EXPECT_NO_THROW((void)KeychainHelper::loadSyncKey(service_.mac().userID));
  }

  ChildService& service_;
  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> main_;
  runtime::ScopedMainQueue scoped_;
  fixtures::TempDir dir_;
  testing::ScopedEnvironment environment_;
  testing::LogLines log_;
  testing::Reports reports_;
  std::shared_ptr<SyncBootstrapSessionStore> store_ = SyncBootstrapSessionStore::create(dir_ / "uploads");
  std::shared_ptr<FullDiskAccessMonitor> monitor_;
  std::shared_ptr<SyncV5SnapshotUploadExecutor> executor_;
  std::shared_ptr<SyncRunController> controller_;
  std::atomic<int> finishedRuns_ = 0;
  std::atomic<std::size_t> partCount_ = 0;
};

TEST_F(SyncRunStorageFaultsTest, APartRefusedOrCutShortSucceedsThroughItsRetriesAndIsStoredOnce) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    int putsOfPart3;
  };
  const Case cases[] = {
      {"503 twice", {{"kind", "status"}, {"status", 503}, {"count", 2}}, 3},
      {"410 once",
       {{"kind", "status"},
        {"status", 410},
        {"count", 1},
        {"contentType", "application/xml"},
        {"body", "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>"}},
       2},
      {"dropped mid-body", {{"kind", "dropRequestBody"}, {"count", 1}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.control("DELETE", "storage/puts");
    nlohmann::json rule = c.fault;
    rule["path"] = "/_storage/snapshots/*/part-3";
    service_.addFault(rule);

    const std::string line = runToEnd();
    EXPECT_NE(line.find(" status=success trigger=manual "), std::string::npos) << line;
    const std::map<std::int64_t, int> puts = expectEveryPartStoredOnce();
    for (const auto& [part, count] : puts) EXPECT_EQ(count, part == 3 ? c.putsOfPart3 : 1) << "part " << part;
    EXPECT_EQ(retriedParts(), std::vector<std::int64_t>(c.putsOfPart3 - 1, 3));
    EXPECT_TRUE(reports_.failures.empty());
  }
}

TEST_F(SyncRunStorageFaultsTest, ALinkExpiredAtEveryAttemptFailsTheUploadStageAndTheNextTriggerSucceeds) {
  service_.addFault({{"path", "/_storage/snapshots/*/part-2"}, {"kind", "status"}, {"status", 410}});
  const std::string failed = runToEnd();
  EXPECT_NE(failed.find(" status=http-error trigger=manual "), std::string::npos) << failed;
  EXPECT_EQ(controller_->progress().lastError().get(),
            std::optional<std::string>("A sync upload link expired. Try again to create fresh upload links."));
  ASSERT_EQ(reports_.failures.size(), 1u);
  EXPECT_EQ(reports_.failures[0].stage(), SyncFailureStage::upload);
  EXPECT_EQ(snapshotPuts().puts.at(2), 3);
  EXPECT_EQ(snapshotPuts().whileHeld, (std::map<std::int64_t, int>{}));
  EXPECT_EQ(retriedParts(), (std::vector<std::int64_t>{2, 2, 2}));
  expectStillSignedIn();

  // Fresh links for a fresh snapshot.
  service_.control("DELETE", "faults");
  service_.control("DELETE", "storage/puts");
  const std::string again = runToEnd();
  EXPECT_NE(again.find(" status=success trigger=manual "), std::string::npos) << again;
  for (const auto& [part, count] : expectEveryPartStoredOnce()) EXPECT_EQ(count, 1) << "part " << part;
}

TEST_F(SyncRunStorageFaultsTest, StorageRefusingAPartWith401Or403IsAnHttpErrorThatKeepsTheUserSignedIn) {
  for (const int status : {401, 403}) {
    SCOPED_TRACE(status);
    service_.control("DELETE", "storage/puts");
    service_.addFault({{"path", "/_storage/snapshots/*/part-4"},
                       {"kind", "status"},
                       {"status", status},
                       {"contentType", "application/xml"},
                       {"body", "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"}});
    const std::string failed = runToEnd();
    EXPECT_NE(failed.find(" status=http-error trigger=manual "), std::string::npos) << failed;
    EXPECT_EQ(controller_->progress().lastError().get(), std::optional<std::string>("Access Denied (AccessDenied)"));
    EXPECT_EQ(snapshotPuts().puts.at(4), 3);
    expectStillSignedIn();
    service_.control("DELETE", "faults");
  }
  ASSERT_EQ(reports_.failures.size(), 2u);
  for (const auto& report : reports_.failures) EXPECT_EQ(report.stage(), SyncFailureStage::upload);

  // Signed in still: the next trigger runs and succeeds.
  service_.control("DELETE", "storage/puts");
  const std::string again = runToEnd();
  EXPECT_NE(again.find(" status=success trigger=manual "), std::string::npos) << again;
  expectEveryPartStoredOnce();
}

TEST_F(SyncRunStorageFaultsTest, OnSlowStorageAtMostSixPartsAreSentAtOnce) {
  service_.addFault({{"path", "/_storage/*"}, {"kind", "delay"}, {"delayMs", 40}});
  const std::string line = runToEnd();
  EXPECT_NE(line.find(" status=success trigger=manual "), std::string::npos) << line;
  for (const auto& [part, count] : expectEveryPartStoredOnce()) EXPECT_EQ(count, 1) << "part " << part;
  const SnapshotPuts counts = snapshotPuts();
  EXPECT_LE(counts.maxInFlight, 6u);
  // The parts went out side by side, not one after another.
  EXPECT_GE(counts.maxInFlight, 2u);
}

TEST_F(SyncRunStorageFaultsTest, AServiceKilledMidUploadAndRestartedLetsTheSameRunFinishWithoutResendingStoredParts) {
  // Three PUTs go through, every later one waits: three parts stored and six held in flight.
  service_.addFault({{"path", "/_storage/*"}, {"kind", "delay"}, {"delayMs", 0}, {"count", 3}});
  service_.addFault({{"path", "/_storage/*"}, {"kind", "delay"}, {"delayMs", 600000}});
  log_.clear();
  const int before = finishedRuns_;
  controller_->trigger(SyncRunTrigger::manual);
  std::string snapshotId;
  SnapshotPuts atKill;
  ASSERT_TRUE(driveUntil([&] {
    atKill = snapshotPuts(&snapshotId);
    return atKill.stored.size() == 3 && atKill.inFlight == 6;
  }));
  // The killed service answers nothing; the held parts' attempts fail and wait to retry on the
  // virtual clock, which stands still until the service is back.
  service_.kill();
  service_.start();
  ASSERT_TRUE(driveUntil([&] { return finishedRuns_ > before; }));
  controller_->queue().sync([] {});
  main_->runUntilIdle();

  const auto started = log_.linesStartingWith("sync-session", "sync_run_started");
  const auto completed = log_.linesStartingWith("sync-session", "sync_run_completed");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_NE(completed[0].find(" status=success trigger=manual "), std::string::npos) << completed[0];

  // The restarted service counts afresh: the same snapshot, every part but the three stored before
  // the kill sent once more and stored once, none of those three sent again.
  std::string resumedId;
  const SnapshotPuts after = snapshotPuts(&resumedId);
  EXPECT_EQ(resumedId, snapshotId);
  EXPECT_EQ(after.whileHeld, (std::map<std::int64_t, int>{}));
  EXPECT_EQ(after.stored.size() + 3, partCount_);
  for (const auto& [part, stored] : atKill.stored) EXPECT_EQ(after.puts.count(part), 0u) << "part " << part;
  for (const auto& [part, count] : after.puts) EXPECT_EQ(count, 1) << "part " << part;
  for (const auto& [part, stored] : after.stored) EXPECT_EQ(stored, 1) << "part " << part;
  // The six held parts came back through their retries.
  std::vector<std::int64_t> retried = retriedParts();
  std::sort(retried.begin(), retried.end());
  std::vector<std::int64_t> held;
  for (const auto& [part, count] : atKill.puts) {
    if (!atKill.stored.count(part)) held.push_back(part);
  }
  EXPECT_EQ(retried, held);
  EXPECT_EQ(held.size(), 6u);
}

TEST_F(SyncRunStorageFaultsTest, AnAppKilledMidUploadLeavesItsSessionForTheNextProcessToPurgeBeforeAFreshSnapshot) {
  const devserver::IssuedSession& mac = service_.mac();
  const std::vector<std::string> session = {
      "PANDREL_TEST_MAC_SESSION=" + nlohmann::json{{"userId", mac.userID},
                                                   {"deviceId", mac.deviceID},
                                                   {"accessToken", mac.accessToken},
                                                   {"refreshToken", mac.refreshToken},
                                                   {"syncKeyHex", std::string(64, 'c')}}
                                        .dump()};
  const fs::path uploads = dir_ / "data/Pandrel/SyncBootstrapUploads" / mac.userID;
  const fs::path staging = dir_ / "tmp/Pandrel/SyncBootstrapStaging" / mac.userID;
  // Polls the service's counts until `done` (real time: another process makes the progress).
  const auto pollUntil = [](const std::function<bool(const SnapshotPuts&)>& done, std::string* snapshotId = nullptr) {
    const auto giveUp = std::chrono::steady_clock::now() + 120s;
    while (!done(snapshotPuts(snapshotId))) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };

  // Three PUTs go through, every later one waits: the app is killed with three parts stored and six
  // on their way.
  service_.addFault({{"path", "/_storage/*"}, {"kind", "delay"}, {"delayMs", 0}, {"count", 3}});
  service_.addFault({{"path", "/_storage/*"}, {"kind", "delay"}, {"delayMs", 600000}});
  std::string abandonedId;
  {
    AppProcess app(session, dir_ / "killed.out", dir_ / "killed.err");
    ASSERT_TRUE(pollUntil([](const SnapshotPuts& p) { return p.stored.size() == 3 && p.inFlight == 6; }, &abandonedId))
        << readFile(dir_ / "killed.err");
    app.kill();
  }
  // Its upload session stays on disk with the sealed parts; its staging folder went at staging.
  const std::vector<fs::path> abandoned = filesUnder(uploads / abandonedId);
  EXPECT_GE(abandoned.size(), 8u);
  EXPECT_EQ(filesUnder(staging), std::vector<fs::path>{});

  // The held PUTs end once the rules go; the counts start afresh after them.
  service_.control("DELETE", "faults");
  ASSERT_TRUE(pollUntil([](const SnapshotPuts& p) { return p.inFlight == 0; }));
  service_.control("DELETE", "storage/puts");

  AppProcess again(session, dir_ / "again.out", dir_ / "again.err");
  EXPECT_EQ(again.wait(), 0) << readFile(dir_ / "again.out") << readFile(dir_ / "again.err");
  EXPECT_NE(readFile(dir_ / "again.out").find(" status=success trigger=manual "), std::string::npos)
      << readFile(dir_ / "again.out");

  // A fresh snapshot, each of its parts stored once.
  std::string freshId;
  const SnapshotPuts fresh = snapshotPuts(&freshId);
  EXPECT_NE(freshId, abandonedId);
  EXPECT_EQ(fresh.stored.size(), abandoned.size());
  for (const auto& [part, count] : fresh.puts) EXPECT_EQ(count, 1) << "part " << part;
  EXPECT_EQ(fresh.whileHeld, (std::map<std::int64_t, int>{}));

  // Nothing of either run stays: no session, no staging, and no file of the app's anywhere holding
  // a message text of the home (which the home's Messages database does hold).
  EXPECT_FALSE(fs::exists(uploads / abandonedId));
  EXPECT_EQ(filesUnder(uploads), std::vector<fs::path>{});
  EXPECT_EQ(filesUnder(staging), std::vector<fs::path>{});
  const std::string plaintext = "got lost in Lisbon";
  std::string database;
  for (const auto& file : filesUnder(demoHome().home / "Library/Messages")) database += readFile(file);
  ASSERT_NE(database.find(plaintext), std::string::npos);
  for (const fs::path& root : {dir_ / "data", dir_ / "tmp"}) {
    for (const fs::path& file : filesUnder(root)) EXPECT_EQ(readFile(file).find(plaintext), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace pandrel::syncrun

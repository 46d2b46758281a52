// A test program for the sign-out's end-to-end test: runs of the program against the real keychain
// (the Secret Service of the session it runs in) and the stand-in service. It prints what it finds
// as "name=value" lines (a repeated name once per value, in order).
//
//   sign-out BASE-URL     signs user U in as a developer through AuthManager, gives U and a second
//                         user V keychain items, upload sessions, a staging folder, the five
//                         embedding keys and a bundle folder, starts a sync run of U that the
//                         service holds (the test delays CatchUpService/GetStatus), then signs out
//                         with a remote revoke from a worker thread
//   sign-out-without-user BASE-URL
//                         stores a developer session's tokens and device id but no user id, gives
//                         user V its keychain items and files, and signs out without a remote revoke
//   read USER-U USER-V    what the keychain holds of U, V and this Mac, from a fresh process
//
// The sign-out prints: "event" lines in the order the service's sign-out answer, the run's end and
// the observer's sight of the sign-out happened; "log" lines (category and message) of the "auth"
// and "sync-session" loggers; and which of each user's files are left ("all" or "none").
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/account_services.h"
#include "core/auth_session_client.h"
#include "core/connect/curl_http_client.h"
#include "core/connect_unary_http_client.h"
#include "core/keychain_helper.h"
#include "runtime/app_folders.h"
#include "runtime/continuation.h"
#include "runtime/main_queue.h"
#include "runtime/serial_queue.h"
#include "runtime/settings_store.h"
#include "runtime/task.h"

using namespace pandrel;
namespace fs = std::filesystem;

namespace {

constexpr const char* kHeldPath = "/pandrel.sync.v1.CatchUpService/GetStatus";
constexpr const char* kSignOutPath = "/pandrel.auth.v1.AuthService/SignOut";
const char* const kEmbeddingPrefixes[] = {"embedding.lastEmbeddedRowId.", "embedding.version.",
                                          "embedding.syncKeyFingerprint.", "embedding.generation.telemetry.",
                                          "embedding.upload.telemetry."};

void print(const std::string& name, const std::string& value) { std::cout << name << "=" << value << std::endl; }

std::mutex eventsMutex;
std::vector<std::string> events;
void event(const std::string& name) {
  std::lock_guard lock(eventsMutex);
  events.push_back(name);
}

// The URL session of the sign-out: notes when the service has answered the sign-out.
class NotingSession final : public connect::HTTPClient {
 public:
  connect::HTTPResponse perform(const connect::HTTPRequest& request, std::stop_token stop) override {
    connect::HTTPResponse response = core::sharedURLSession()->perform(request, std::move(stop));
    if (request.url.ends_with(kSignOutPath)) event("sign_out_answered status=" + std::to_string(response.statusCode));
    return response;
  }
};

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

fs::path uploadsOf(const std::string& user) {
  return runtime::AppFolders::applicationSupport() / "SyncBootstrapUploads" / user;
}

void plantFiles(const std::string& user, syncrun::SyncBootstrapSessionStore& store) {
  for (const char* prefix : kEmbeddingPrefixes) {
    runtime::SettingsStore::standard().set(prefix + user, runtime::SettingsValue(std::int64_t{1}));
  }
  touch(app::embeddingPreparedBundlesDirectory() / user / "bundle.bin");
  store.queue().sync([&] { touch(store.userDirectory(user) / "BATCH" / "parts" / "part-1"); });
  touch(syncrun::makeBootstrapStagingDirectory(user) / "part-1.tmp");
}

// "all", "none" or "some" of the user's keys and folders.
std::string filesLeft(const std::string& user) {
  int present = 0;
  int total = 0;
  for (const char* prefix : kEmbeddingPrefixes) {
    ++total;
    present += runtime::SettingsStore::standard().contains(prefix + user) ? 1 : 0;
  }
  for (const fs::path& path : {app::embeddingPreparedBundlesDirectory() / user, uploadsOf(user),
                               syncrun::bootstrapStagingRoot(user)}) {
    ++total;
    present += fs::exists(path) ? 1 : 0;
  }
  return present == total ? "all" : present == 0 ? "none" : "some";
}

std::string itemState(std::string_view account) {
  try {
    (void)KeychainHelper::loadData(account);
    return "present";
  } catch (const KeychainError& error) {
    return error.kind() == KeychainError::Kind::noData ? "missing" : "error";
  }
}

// Whether the stand-in has begun answering the held call (its request log, through the control
// endpoint).
bool heldCallArrived(const std::string& baseURL) {
  connect::HTTPRequest request;
  request.url = baseURL + "/_control/requests";
  request.method = "GET";
  const auto response = core::sharedURLSession()->perform(request, {});
  return response.body.find(kHeldPath) != std::string::npos;
}

std::shared_ptr<syncrun::SyncRunController> makeController(const std::string& baseURL, const std::string& accessToken,
                                                           runtime::OneShot<bool>& runStarted) {
  // Every probe finds its file: this program stands in for a Mac with Full Disk Access.
  syncrun::FullDiskAccessMonitor::FileProbes granted{[](const fs::path&) { return 0; }, [](const fs::path&) { return 0; }};
  auto monitor = syncrun::FullDiskAccessMonitor::create(runtime::AppFolders::home(),
                                                        std::make_shared<runtime::SerialQueue>("full-disk-access"), granted);
  runtime::OneShot<bool> answered;
  monitor->refresh([answered](syncrun::FullDiskAccessMonitor::Status) { answered.set(true); });
  answered.wait();
  touch(runtime::AppFolders::home() / "Library/Messages/chat.db");

  syncrun::SyncRunController::Dependencies d;
  d.runSync = [baseURL, accessToken, &runStarted](syncrun::SyncRunController&, const syncrun::SyncExecutionContext&) {
    connect::HTTPRequest request;
    request.url = baseURL + kHeldPath;
    request.headers["content-type"] = {"application/proto"};
    request.headers["authorization"] = {"Bearer " + accessToken};
    runStarted.set(true);
    const auto response = connect::CurlHTTPClient().perform(request, runtime::this_task::stopToken());
    event(std::string("run_call_ended cancelled=") +
          (response.error && response.error->code == connect::HTTPError::Code::cancelled ? "true" : "false"));
  };
  d.fullDiskAccessMonitor = monitor;
  d.captureJourneySession = [] { return std::optional<journeys::JourneySessionContext>(); };
  return syncrun::SyncRunController::create(std::move(d));
}

int signOut(const std::string& baseURL) {
  fs::create_directories(std::getenv("TMPDIR"));
  LogBackend::shared().setMinimumLevel(LogLevel::debug);
  const std::string userV = "user-v";

  const auto u = core::AuthSessionClient(baseURL, core::sharedURLSession())
                     .signInAsDeveloper("ursula", "mac-u", "Ursula's Mac", common::v1::DEVICE_PLATFORM_MACOS)
                     .session;
  print("user-u", u.userID);
  print("refresh-token-u", u.refreshToken);

  runtime::OneShot<bool> runStarted;
  const auto controller = makeController(baseURL, u.accessToken, runStarted);
  auto dependencies = app::standardAuthManagerDependencies(controller);
  dependencies.baseURL = baseURL;
  dependencies.session = std::make_shared<NotingSession>();
  std::shared_ptr<account::AuthManager> manager;
  runtime::mainQueue().sync([&] {
    manager = account::AuthManager::create(std::move(dependencies));
    print("signed-in", manager->signIn(u.accessToken, u.refreshToken, u.userID, u.deviceID, "ursula@example.com")
                           ? "true"
                           : "false");
  });

  KeychainHelper::saveDeviceKey("device-key-of-u", "mac-u");
  KeychainHelper::saveSyncKey(crypto::SymmetricKey::generate().value(), u.userID);
  KeychainHelper::savePendingSyncKey(crypto::SymmetricKey::generate().value(), u.userID);
  KeychainHelper::saveAppleUserIdentifier("developer.ursula");
  KeychainHelper::saveDeviceKey("device-key-of-v", "mac-v");
  KeychainHelper::saveSyncKey(crypto::SymmetricKey::generate().value(), userV);
  KeychainHelper::savePendingSyncKey(crypto::SymmetricKey::generate().value(), userV);
  (void)controller->syncInFlight();  // the controller's first work, the purge of abandoned sessions, is done
  for (const std::string& user : {u.userID, userV}) plantFiles(user, controller->sessionStore());
  print("files-before-u", filesLeft(u.userID));
  print("files-before-v", filesLeft(userV));

  controller->updateCurrentUser(u.userID);
  controller->trigger(syncrun::SyncRunTrigger::manual);
  runStarted.wait();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!heldCallArrived(baseURL) && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  print("run-in-flight", controller->syncInFlight() ? "true" : "false");

  auto watching = manager->isAuthenticated().publisher().dropFirst().sink([](bool value) {
    const bool empty = itemState("access-token") == "missing" && itemState("refresh-token") == "missing" &&
                       itemState("user-id") == "missing";
    event(std::string("observer_saw signed_in=") + (value ? "true" : "false") +
          " keychain_empty=" + (empty ? "true" : "false"));
  });
  LogBackend::shared().clearRing();
  auto task = runtime::spawn([&] { manager->logout(true); });
  task.get();
  runtime::mainQueue().sync([] {});

  for (const std::string& e : events) print("event", e);
  for (const LogEntry& entry : LogBackend::shared().recentEntries()) {
    if (entry.category == "auth" || entry.category == "sync-session") print("log", entry.category + " " + entry.message);
  }
  print("run-in-flight-after", controller->syncInFlight() ? "true" : "false");
  print("files-after-u", filesLeft(u.userID));
  print("files-after-v", filesLeft(userV));
  runtime::mainQueue().sync([&] {
    print("published", std::string(manager->isAuthenticated().get() ? "signed-in" : "signed-out") +
                           (manager->userId().get() ? " user" : " no-user"));
  });
  return 0;
}

int signOutWithoutUser(const std::string& baseURL) {
  fs::create_directories(std::getenv("TMPDIR"));
  const auto w = core::AuthSessionClient(baseURL, core::sharedURLSession())
                     .signInAsDeveloper("walter", "mac-w", "Walter's Mac", common::v1::DEVICE_PLATFORM_MACOS)
                     .session;
  KeychainHelper::saveAccessToken(w.accessToken);
  KeychainHelper::saveRefreshToken(w.refreshToken);
  KeychainHelper::saveDeviceId(w.deviceID);
  KeychainHelper::saveDeviceKey("device-key-of-w", w.deviceID);
  KeychainHelper::saveDeviceKey("device-key-of-v", "mac-v");
  KeychainHelper::saveSyncKey(crypto::SymmetricKey::generate().value(), "user-v");
  KeychainHelper::savePendingSyncKey(crypto::SymmetricKey::generate().value(), "user-v");

  syncrun::SyncRunController::Dependencies d;
  d.runSync = [](syncrun::SyncRunController&, const syncrun::SyncExecutionContext&) {};
  d.captureJourneySession = [] { return std::optional<journeys::JourneySessionContext>(); };
  const auto controller = syncrun::SyncRunController::create(std::move(d));
  (void)controller->syncInFlight();
  plantFiles("user-v", controller->sessionStore());
  auto dependencies = app::standardAuthManagerDependencies(controller);
  dependencies.baseURL = baseURL;
  std::shared_ptr<account::AuthManager> manager;
  runtime::mainQueue().sync([&] { manager = account::AuthManager::create(std::move(dependencies)); });
  LogBackend::shared().clearRing();
  runtime::spawn([&] { manager->logout(false); }).get();
  for (const LogEntry& entry : LogBackend::shared().recentEntries()) {
    if (entry.category == "auth") print("log", entry.category + " " + entry.message);
  }
  print("files-after-v", filesLeft("user-v"));
  return 0;
}

int read(const std::string& userU, const std::string& userV) {
  const std::vector<std::pair<std::string, std::string>> items = {
      {"access-token", "access-token"},
      {"refresh-token", "refresh-token"},
      {"user-id", "user-id"},
      {"apple-user-id", "apple-user-id"},
      {"apple-email", "apple-email"},
      {"current-device-id", "current-device-id"},
      {"device-key-mac-u", "device-key-mac-u"},
      {"device-key-mac-w", "device-key-mac-w"},
      {"sync-key-u", "sync-key-" + userU},
      {"sync-key-pending-u", "sync-key-pending-" + userU},
      {"device-key-mac-v", "device-key-mac-v"},
      {"sync-key-v", "sync-key-" + userV},
      {"sync-key-pending-v", "sync-key-pending-" + userV},
  };
  for (const auto& [name, account] : items) print(name, itemState(account));
  print("current-device-id-value", KeychainHelper::loadDeviceId());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "sign-out") return signOut(args[1]);
    if (args.size() == 2 && args[0] == "sign-out-without-user") return signOutWithoutUser(args[1]);
    if (args.size() == 3 && args[0] == "read") return read(args[1], args[2]);
  } catch (const std::exception& e) {
    std::cerr << "failed: " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "usage: sign_out_test_child sign-out BASE-URL | read USER-U USER-V" << std::endl;
  return 2;
}

// KeychainHelper against a real Secret Service: gnome-keyring in a private D-Bus session under a
// temporary HOME. Every keychain call runs in a child process (keychain_test_child), so values
// cross real process boundaries and each child starts with an empty cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "testing/secret_service/secret_service_session.h"

namespace pandrel {
namespace {

using testing::SecretServiceSession;

constexpr const char* kChild = PANDREL_KEYCHAIN_TEST_CHILD;
// Distinctive strings, so that finding one in a file under HOME can only mean that the saved value
// was written there in clear.
constexpr const char* kAccessToken = "eyJhbGciOi.access-token-7f3a9c.signature";
constexpr const char* kRefreshToken = "refresh-token-c41d8e2b-5b9f-4f1e";
constexpr const char* kDeviceKey = "device-private-key-b64-Q29uZmlkZW50aWFs";
constexpr const char* kSyncKeyHex = "8f2c71d04e9b3a6655aa10ffe3d2c7b1904e6f2a3b5c7d9e0f1a2b3c4d5e6f70";
// Expected from loads; kLockedWrite below is expected from saves and deletes. Both are compared in
// full, so a change of wording in the messages has to be repeated here.
constexpr const char* kLocked = "Keychain access needs approval before Pandrel can continue.";
constexpr const char* kLockedWrite =
    "Keychain operation failed (status -25308): The keychain is locked or the Secret Service is "
    "not available.";

// Splits at the first '=', so a value may contain more of them: "a=b=c" gives "a" the value "b=c".
// Lines without '=' are ignored, and a repeated key keeps its last value.
std::map<std::string, std::string> parse(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Each test starts its own session, and the children run within one test share it. That is how one
// child sees what another stored.
class KeychainSecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<SecretServiceSession>(PANDREL_SECRET_SERVICE_SCRIPT);
  }

  // Runs the child with `args`; fails the test when it does not exit 0 in time.
  std::map<std::string, std::string> child(std::vector<std::string> args,
                                           std::vector<std::string> environment = {}) {
    // The program goes to the front, so args[1] in the messages below is the child's command.
    args.insert(args.begin(), kChild);
    auto result = session_->run(args, environment, std::chrono::seconds(60));
    // These are EXPECTs because the ASSERT forms need a function returning void. After a failure,
    // the output is still parsed and returned.
    EXPECT_FALSE(result.timedOut) << args[1];
    EXPECT_EQ(result.exitCode, 0) << args[1] << ":\n" << result.output;
    return parse(result.output);
  }

  std::map<std::string, std::string> save() {
    return child({"save", "user-e2e", "device-e2e", kAccessToken, kRefreshToken, kDeviceKey,
                  kSyncKeyHex});
  }

  std::unique_ptr<SecretServiceSession> session_;
};

TEST_F(KeychainSecretServiceTest, AnotherProcessReadsBackWhatOneSavedAndNoFileHoldsATokenInClear) {
  // operator[] gives an empty string for a key the child did not print, so missing output fails
  // the comparison instead of passing unnoticed.
  EXPECT_EQ(save()["saved"], "ok");
  auto read = child({"read", "user-e2e", "device-e2e"});
  EXPECT_EQ(read["user-id"], "user-e2e");
  EXPECT_EQ(read["device-id"], "device-e2e");
  EXPECT_EQ(read["access-token"], kAccessToken);
  EXPECT_EQ(read["refresh-token"], kRefreshToken);
  EXPECT_EQ(read["device-key"], kDeviceKey);
  EXPECT_EQ(read["sync-key"], kSyncKeyHex);

  // Every item carries the this-device-only accessibility; the settings record the protection change.
  auto listed = child({"list"});
  EXPECT_EQ(listed["status"], "0");
  // The child's list is keyed by account. The last two accounts carry the device and user id in
  // their names.
  for (const char* account : {"user-id", "current-device-id", "access-token", "refresh-token",
                              "device-key-device-e2e", "sync-key-user-e2e"}) {
    EXPECT_EQ(listed[account], "after-first-unlock-this-device-only") << account;
  }
  EXPECT_EQ(child({"migrated"})["migrated"], "true");

  // Counted so that the scan cannot pass by finding no files to look at.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(session_->home())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* secret : {kAccessToken, kRefreshToken, kDeviceKey}) {
      EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
    }
  }
  EXPECT_GE(files, 2u);  // the keyring file and the settings file at least
}

TEST_F(KeychainSecretServiceTest, LockedOrUnreachableServiceGivesTheLockedErrorsWithoutPrompting) {
  save();
  // Locking comes after save(), so the items exist and a "not found" answer would be wrong.
  session_->lock();
  struct Case {
    const char* name;
    std::vector<std::string> environment;
  };
  // The environment applies to the probe child alone. In the second case the bus address names a
  // socket that does not exist, so connecting fails before any search.
  for (const Case& c : {Case{"locked collection", {}},
                        Case{"no Secret Service on the bus",
                             {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}}}) {
    SCOPED_TRACE(c.name);
    auto probe = child({"probe", "user-e2e", "device-e2e"}, c.environment);
    // save() passes no email, so loadEmail covers a search without a match: with the collection
    // locked, it must still give the locked error and not report an absent value.
    for (const char* read : {"loadUserId", "loadAccessToken", "loadDeviceKey", "loadSyncKey",
                             "loadEmail"}) {
      EXPECT_EQ(probe[read], kLocked) << read;
    }
    for (const char* write : {"saveUserId", "saveRefreshToken", "saveSyncKey", "deleteDeviceId",
                              "deleteTokens"}) {
      EXPECT_EQ(probe[write], kLockedWrite) << write;
    }
  }
  // Nothing asked the keyring to unlock or showed a prompt; the searches did reach it.
  auto calls = session_->methodCalls();
  // Shows that calls are really being recorded; without this, an empty record would satisfy the
  // two checks in the loop.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "org.freedesktop.Secret.Service.SearchItems"),
            calls.end());
  for (const auto& call : calls) {
    EXPECT_NE(call, "org.freedesktop.Secret.Service.Unlock");
    EXPECT_NE(call, "org.freedesktop.Secret.Prompt.Prompt");
  }
}

// The first load meets an item that cannot be changed, so the protection change stays unfinished.
// Once that item is gone, a later process has to try again and complete it.
TEST_F(KeychainSecretServiceTest, FailedProtectionChangeIsRetriedByTheNextProcess) {
  // Items as an earlier version stored them, and one the change cannot rewrite (no account).
  EXPECT_EQ(child({"plant", "user-id", "user-old", "after-first-unlock"})["status"], "0");
  EXPECT_EQ(child({"plant", "access-token", "access-old", "after-first-unlock"})["status"], "0");
  EXPECT_EQ(child({"plant-without-account"})["status"], "ok");

  // The load returns its value even though the protection change did not complete.
  EXPECT_EQ(child({"load-user-id"})["user-id"], "user-old");
  // One item that could not be rewritten is enough to keep the change from being recorded as done,
  // although the others were rewritten.
  EXPECT_EQ(child({"migrated"})["migrated"], "false");
  auto listed = child({"list"});
  EXPECT_EQ(listed["user-id"], "after-first-unlock-this-device-only");  // the loop went on
  EXPECT_EQ(listed["access-token"], "after-first-unlock-this-device-only");

  EXPECT_EQ(child({"remove-without-account"})["status"], "ok");
  // Planted after the first attempt and with the old accessibility, so finding it changed at the
  // end proves that the change ran again and did not merely get marked as done.
  EXPECT_EQ(child({"plant", "apple-user-id", "apple-old", "after-first-unlock"})["status"], "0");
  EXPECT_EQ(child({"load-user-id"})["user-id"], "user-old");
  EXPECT_EQ(child({"migrated"})["migrated"], "true");
  EXPECT_EQ(child({"list"})["apple-user-id"], "after-first-unlock-this-device-only");
}

}  // namespace
}  // namespace pandrel

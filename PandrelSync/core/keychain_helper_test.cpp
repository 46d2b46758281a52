// KeychainHelper over the in-memory keychain: caching, flags, the one-time protection change,
// locked and failing keychains, bad item bytes, and concurrent use.
#include "core/keychain_helper.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "core/keychain_in_memory_backend.h"
#include "runtime/settings_store.h"

namespace pandrel {
namespace {

using Op = InMemoryKeychainBackend::Operation;
using Kind = KeychainError::Kind;

constexpr const char* kService = "com.pandrel.Pandrel";
constexpr const char* kGroup = "P4NDR3LAPP.com.pandrel.Pandrel";
// The helper looks for this variable in the environment to decide that it runs inside a test host.
// SetUp and TearDown both unset it, so neither the shell nor an earlier case can switch the
// service name.
constexpr const char* kTestHostVariable = "XCTestConfigurationFilePath";
constexpr const char* kMigrated = "keychain-this-device-only-migrated";
// The settings key ends with the service name, so it has to change together with kService. The
// test-host test builds the same key from its own service name.
constexpr const char* kRejected = "auth.refreshCredentialRejected.com.pandrel.Pandrel";

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Repeating one byte 32 times lets a test compare the stored item with a plain string: keyOf(7)
// must be stored as 32 bytes of 0x07. The length matters, since a 31-byte item is refused as a
// sync key further down.
crypto::SymmetricKey keyOf(std::uint8_t fill) {
  std::vector<std::uint8_t> raw(32, fill);
  return std::move(crypto::SymmetricKey::fromBytes(raw)).value();
}

// The KeychainError a call throws, or nullopt when it returns.
std::optional<KeychainError> errorOf(const std::function<void()>& call) {
  // Other exception types pass through and reach gtest, which reports them as a failure of the
  // test.
  try {
    call();
  } catch (const KeychainError& error) {
    return error;
  }
  return std::nullopt;
}

// KeychainHelper is used through static functions, so its state outlives a single test. The
// fixture resets it by giving it a new backend and a new settings store in SetUp. The members are
// public because the case tables below reach them through a KeychainHelperTest reference, which
// protected access would not allow from a TEST_F class.
class KeychainHelperTest : public ::testing::Test {
 public:
  // Tests with a table of cases call SetUp and TearDown again for each case.
  void SetUp() override {
    unsetenv(kTestHostVariable);
    // dir_ is empty at the first SetUp of a test. Later it names the previous case's directory,
    // which TearDown may already have removed; remove_all accepts a path that does not exist.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/pandrel-keychain-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    settings_ = std::make_unique<runtime::SettingsStore>(dir_ / "settings.json");
    backend_ = std::make_shared<InMemoryKeychainBackend>();
    // configure comes last because it needs both objects. The helper and the fixture then work on
    // the same ones: a setting written through settings_ is seen by the helper, and the helper's
    // own writes can be checked here.
    KeychainHelper::configure(backend_, *settings_);
  }
  void TearDown() override {
    unsetenv(kTestHostVariable);
    std::filesystem::remove_all(dir_);
  }

  // A fresh process over the same keychain and settings: empty cache, protection change not done.
  void restartProcess() { KeychainHelper::configure(backend_, *settings_); }

  // Puts the item straight into the backend, past the helper. The helper's cache knows nothing of
  // it, no call is counted, and a locked keychain does not stop it. The group must be kGroup for
  // the helper's queries to match outside the test host.
  void plant(const std::string& account, std::string_view value,
             std::string accessible = std::string(kAccessibleAfterFirstUnlockThisDeviceOnly)) {
    backend_->plant({kService, account, kGroup, true, std::move(accessible), bytesOf(value)});
  }
  // For values that are not text, such as raw keys and broken UTF-8. The item is already at the
  // current accessibility, so the protection change has nothing to do for it.
  void plantBytes(const std::string& account, std::vector<std::uint8_t> value) {
    backend_->plant({kService, account, kGroup, true,
                     std::string(kAccessibleAfterFirstUnlockThisDeviceOnly), std::move(value)});
  }
  // Reads the backend directly, so it neither counts as a call nor touches the helper's cache. The
  // result is nullopt for a missing item, for an item without data, and when two items share the
  // account.
  std::optional<std::string> stored(const std::string& account) const {
    auto item = backend_->item(kService, account);
    if (!item || !item->data) return std::nullopt;
    return std::string(item->data->begin(), item->data->end());
  }

  std::filesystem::path dir_;
  // Kept as a member so that it lives as long as the helper may use it within a case.
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<InMemoryKeychainBackend> backend_;
};

TEST_F(KeychainHelperTest, SecondReadComesFromTheCacheAndDeleteTokensEmptiesIt) {
  plant("user-id", "user-1");
  EXPECT_EQ(KeychainHelper::loadUserId(), "user-1");
  EXPECT_EQ(KeychainHelper::loadUserId(), "user-1");
  // Planting does not fill the cache, so the first load has to ask the backend. The count stays at
  // 1 after the second load because the cache answered it.
  EXPECT_EQ(backend_->calls(Op::copyData, "user-id"), 1u);

  KeychainHelper::deleteTokens();
  auto error = errorOf([] { KeychainHelper::loadUserId(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::noData);
  EXPECT_EQ(error->errorDescription(), "Requested item not found in keychain.");
  // One call from before the delete plus one now: the emptied cache sends the load back to the
  // keychain, which no longer has the item.
  EXPECT_EQ(backend_->calls(Op::copyData, "user-id"), 2u);
}

TEST_F(KeychainHelperTest, SavingAnExistingItemUpdatesItAndRewritesItsAccessibility) {
  settings_->set(kMigrated, true);  // so only the save itself touches the item
  plant("access-token", "old", std::string(kAccessibleAfterFirstUnlock));
  KeychainHelper::saveAccessToken("new");
  auto item = backend_->item(kService, "access-token");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->accessible, kAccessibleAfterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(stored("access-token"), "new");
  // The save tries add first. The backend counts that call although it answers with a duplicate,
  // and the helper then falls back to update, which gives one call of each kind.
  EXPECT_EQ(backend_->calls(Op::add), 1u);
  // If the protection change had also run, it would have updated this item for its old
  // accessibility and the count would be 2.
  EXPECT_EQ(backend_->calls(Op::update), 1u);
  EXPECT_EQ(KeychainHelper::loadAccessToken(), "new");
}

TEST_F(KeychainHelperTest, RejectedFlagHidesBothTokensUntilARefreshTokenIsSaved) {
  KeychainHelper::saveUserId("user-1");
  KeychainHelper::saveAccessToken("access-1");
  KeychainHelper::saveRefreshToken("refresh-1");
  KeychainHelper::setRefreshCredentialRejectedFlag();
  EXPECT_TRUE(settings_->boolValue(kRejected));

  // Both items are still in the keychain; the flag alone makes the loads report noData. The user
  // id, checked after the loop, is not covered by the flag.
  for (auto load : {&KeychainHelper::loadAccessToken, &KeychainHelper::loadRefreshToken}) {
    auto error = errorOf([&] { load(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::noData);
  }
  EXPECT_EQ(KeychainHelper::loadUserId(), "user-1");

  // The rule is used up after one call, so the first save fails at add and the same save succeeds
  // a few lines later.
  backend_->fail(Op::add, "refresh-token", kKeychainInteractionNotAllowed, 1);
  EXPECT_TRUE(errorOf([] { KeychainHelper::saveRefreshToken("refresh-2"); }));
  EXPECT_TRUE(KeychainHelper::refreshCredentialRejectedFlag());  // a failed save leaves it

  KeychainHelper::saveRefreshToken("refresh-2");
  EXPECT_FALSE(KeychainHelper::refreshCredentialRejectedFlag());
  EXPECT_FALSE(settings_->contains(kRejected));
  // The access token was never saved again. Clearing the flag makes the old item readable, which
  // shows that the flag hides tokens without deleting them.
  EXPECT_EQ(KeychainHelper::loadAccessToken(), "access-1");
  EXPECT_EQ(KeychainHelper::loadRefreshToken(), "refresh-2");
}

TEST_F(KeychainHelperTest, TokensAndTheDeviceKeyReadIntoWipedStorage) {
  KeychainHelper::saveAccessToken("access-1");
  KeychainHelper::saveRefreshToken("refresh-1");
  KeychainHelper::saveDeviceKey("device-key-text", "d1");
  const crypto::SecretBytes access = KeychainHelper::loadAccessTokenSecret();
  const crypto::SecretBytes refresh = KeychainHelper::loadRefreshTokenSecret();
  const crypto::SecretBytes deviceKey = KeychainHelper::loadDeviceKeySecret("d1");
  EXPECT_EQ(access.view(), "access-1");
  EXPECT_EQ(refresh.view(), "refresh-1");
  EXPECT_EQ(deviceKey.view(), "device-key-text");
  // The rejected flag hides the tokens in this form too.
  KeychainHelper::setRefreshCredentialRejectedFlag();
  EXPECT_EQ(errorOf([] { (void)KeychainHelper::loadAccessTokenSecret(); })->kind(), Kind::noData);
  EXPECT_EQ(errorOf([] { (void)KeychainHelper::loadRefreshTokenSecret(); })->kind(), Kind::noData);
}

// Runs six cases, one for a failure at each of the five deletes and one without a failure. A case
// gets a new backend from SetUp, so a failure rule that has no limit cannot leak into the next
// one.
TEST_F(KeychainHelperTest, DeleteTokensGoesInOrderAndStopsAtTheFirstFailingDelete) {
  const std::vector<std::string> order = {"access-token", "refresh-token", "user-id",
                                          "apple-user-id", "apple-email"};
  // failing index order.size(): nothing fails.
  for (std::size_t failing = 0; failing <= order.size(); ++failing) {
    SCOPED_TRACE("failing delete " + std::to_string(failing));
    SetUp();
    for (const auto& account : order) plant(account, "value of " + account);
    KeychainHelper::setRefreshCredentialRejectedFlag();
    if (failing < order.size()) backend_->fail(Op::remove, order[failing], -25293);

    auto error = errorOf([] { KeychainHelper::deleteTokens(); });
    // The failing delete is itself recorded, hence failing + 1 calls. With failing 2 the list is
    // access-token, refresh-token, user-id. With failing 5 the min holds it at 5, where 6 would
    // run past the end of order.
    std::vector<std::optional<std::string>> expectedCalls(
        order.begin(), order.begin() + std::min(failing + 1, order.size()));
    EXPECT_EQ(backend_->accountsCalled(Op::remove), expectedCalls);
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Items before the failing index are gone, while the failing one and those after it remain.
      // With failing 2, indexes 0 and 1 are deleted and 2 to 4 are still stored.
      EXPECT_EQ(stored(order[i]).has_value(), i >= failing) << order[i];
    }
    if (failing < order.size()) {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, KeychainError::unhandledError(-25293));
      EXPECT_EQ(error->errorDescription(), "Keychain operation failed (status -25293): Unknown");
      // The flag is cleared only when the whole sequence succeeds. Even with failing 4, where both
      // tokens are already deleted, it stays set.
      EXPECT_TRUE(KeychainHelper::refreshCredentialRejectedFlag());
    } else {
      EXPECT_FALSE(error);
      EXPECT_FALSE(settings_->contains(kRejected));
    }
    TearDown();
  }
}

// The recorded presence has three states: nullopt for not known, false for looked up and missing,
// true for found or saved. Reading it is not the same as loading the key, and callers must not
// treat nullopt as false.
TEST_F(KeychainHelperTest, SyncKeyPresenceGoesNoneFalseTrueNone) {
  EXPECT_EQ(KeychainHelper::cachedSyncKeyPresence("u1"), std::nullopt);
  auto error = errorOf([] { KeychainHelper::loadSyncKey("u1"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::noData);
  // The failed load is what records false. Before it, the same question gave nullopt.
  EXPECT_EQ(KeychainHelper::cachedSyncKeyPresence("u1"), false);

  KeychainHelper::saveSyncKey(keyOf(7), "u1");
  EXPECT_EQ(KeychainHelper::cachedSyncKeyPresence("u1"), true);
  EXPECT_EQ(stored("sync-key-u1"), std::string(32, '\x07'));
  EXPECT_EQ(KeychainHelper::loadSyncKey("u1"), keyOf(7));
  // The single call is the failed load at the start. The load after the save was answered by the
  // cache.
  EXPECT_EQ(backend_->calls(Op::copyData, "sync-key-u1"), 1u);  // the save filled the cache

  KeychainHelper::deleteSyncKey("u1");
  // Deleting forgets the presence instead of recording false, so the state returns to not known.
  EXPECT_EQ(KeychainHelper::cachedSyncKeyPresence("u1"), std::nullopt);
  EXPECT_FALSE(stored("sync-key-u1"));

  // A fresh process finds a stored key, caches it and records it.
  plantBytes("sync-key-u2", std::vector<std::uint8_t>(32, 9));
  EXPECT_EQ(KeychainHelper::loadSyncKey("u2"), keyOf(9));
  EXPECT_EQ(KeychainHelper::cachedSyncKeyPresence("u2"), true);

  // The pending key has neither cache nor setting.
  KeychainHelper::savePendingSyncKey(keyOf(3), "u3");
  EXPECT_EQ(stored("sync-key-pending-u3"), std::string(32, '\x03'));
  EXPECT_EQ(KeychainHelper::loadPendingSyncKey("u3"), keyOf(3));
  EXPECT_EQ(KeychainHelper::loadPendingSyncKey("u3"), keyOf(3));
  // Two loads make two keychain calls, in contrast to the normal sync key, where the second one
  // would come from the cache.
  EXPECT_EQ(backend_->calls(Op::copyData, "sync-key-pending-u3"), 2u);
  EXPECT_EQ(KeychainHelper::cachedSyncKeyPresence("u3"), std::nullopt);
  KeychainHelper::deletePendingSyncKey("u3");
  KeychainHelper::deletePendingSyncKey("u3");  // a missing item is fine
  EXPECT_FALSE(stored("sync-key-pending-u3"));
}

TEST_F(KeychainHelperTest, EmailAndPendingSignOutsWithTheirEmptyForms) {
  KeychainHelper::saveEmail("a@example.com");
  EXPECT_EQ(KeychainHelper::loadEmail(), "a@example.com");
  // Saving nullopt deletes the item, and a missing email then loads as nullopt. The other text
  // loads throw noData for a missing item.
  KeychainHelper::saveEmail(std::nullopt);
  EXPECT_FALSE(stored("apple-email"));
  EXPECT_EQ(KeychainHelper::loadEmail(), std::nullopt);

  // The second entry holds a two-byte UTF-8 character, a space and quotation marks, so it comes
  // back unchanged only if the JSON is escaped and parsed correctly.
  KeychainHelper::savePendingSignOuts({"token/1", "tok\xc3\xa9n \"2\""});
  EXPECT_EQ(KeychainHelper::loadPendingSignOuts(),
            (std::vector<std::string>{"token/1", "tok\xc3\xa9n \"2\""}));
  // An empty list removes the item instead of storing an empty array, and a missing item loads as
  // an empty list.
  KeychainHelper::savePendingSignOuts({});
  EXPECT_FALSE(stored("pending-sign-outs"));
  EXPECT_EQ(KeychainHelper::loadPendingSignOuts(), std::vector<std::string>{});

  // The bytes 0 and 255 check that keys are stored raw: a zero byte must not end the value, and no
  // UTF-8 check may apply, since 255 never occurs in UTF-8.
  const std::vector<std::uint8_t> signing = {0, 1, 2, 255};
  KeychainHelper::saveAgentAccessSigningKey(signing, "u1");
  KeychainHelper::saveAgentAccessBundleKey(signing);
  EXPECT_TRUE(std::ranges::equal(KeychainHelper::loadAgentAccessSigningKey("u1").span(), signing));
  // One call removes the signing key of this user and also the bundle key, whose account name
  // carries no user id.
  KeychainHelper::deleteAgentAccessKeys("u1");
  EXPECT_FALSE(stored("agent-access-signing-key-u1"));
  EXPECT_FALSE(stored("agent-access-bundle-key"));
}

TEST_F(KeychainHelperTest, LockedKeychainFailsReadsAsInteractionNotAllowedAndWritesWithTheStatus) {
  plant("user-id", "user-1");
  plant("access-token", "access-1");
  plantBytes("sync-key-u1", std::vector<std::uint8_t>(32, 1));
  // From here the backend answers every operation with the same status. The helper turns it into
  // interactionNotAllowed for reads, but into an unhandled error carrying the number for writes
  // and deletes.
  backend_->setLocked(true);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // loadEmail and loadPendingSignOuts are included because they have a quiet result for a missing
  // item. A locked keychain must not look like a missing item, so they have to throw here.
  const std::vector<Case> reads = {
      {"loadUserId", [] { KeychainHelper::loadUserId(); }},
      {"loadDeviceId", [] { KeychainHelper::loadDeviceId(); }},
      {"loadDeviceKey", [] { KeychainHelper::loadDeviceKey("d1"); }},
      {"loadAccessToken", [] { KeychainHelper::loadAccessToken(); }},
      {"loadRefreshToken", [] { KeychainHelper::loadRefreshToken(); }},
      {"loadAppleUserIdentifier", [] { KeychainHelper::loadAppleUserIdentifier(); }},
      {"loadEmail", [] { KeychainHelper::loadEmail(); }},
      {"loadSyncKey", [] { KeychainHelper::loadSyncKey("u1"); }},
      {"loadPendingSyncKey", [] { KeychainHelper::loadPendingSyncKey("u1"); }},
      {"loadAgentAccessSigningKey", [] { KeychainHelper::loadAgentAccessSigningKey("u1"); }},
      {"loadAgentAccessBundleKey", [] { KeychainHelper::loadAgentAccessBundleKey(); }},
      {"loadPendingSignOuts", [] { KeychainHelper::loadPendingSignOuts(); }},
  };
  for (const auto& c : reads) {
    auto error = errorOf(c.call);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->kind(), Kind::interactionNotAllowed) << c.name;
    EXPECT_EQ(error->errorDescription(),
              "Keychain access needs approval before Pandrel can continue.");
  }
  const std::vector<Case> writes = {
      {"saveUserId", [] { KeychainHelper::saveUserId("u"); }},
      {"saveDeviceId", [] { KeychainHelper::saveDeviceId("d"); }},
      {"deleteDeviceId", [] { KeychainHelper::deleteDeviceId(); }},
      {"saveDeviceKey", [] { KeychainHelper::saveDeviceKey("k", "d1"); }},
      {"deleteDeviceKey", [] { KeychainHelper::deleteDeviceKey("d1"); }},
      {"saveAccessToken", [] { KeychainHelper::saveAccessToken("a"); }},
      {"deleteAccessToken", [] { KeychainHelper::deleteAccessToken(); }},
      {"saveRefreshToken", [] { KeychainHelper::saveRefreshToken("r"); }},
      {"deleteRefreshToken", [] { KeychainHelper::deleteRefreshToken(); }},
      {"saveAppleUserIdentifier", [] { KeychainHelper::saveAppleUserIdentifier("a"); }},
      {"saveEmail", [] { KeychainHelper::saveEmail("e@example.com"); }},
      {"saveEmail(none)", [] { KeychainHelper::saveEmail(std::nullopt); }},
      {"deleteTokens", [] { KeychainHelper::deleteTokens(); }},
      {"saveSyncKey", [] { KeychainHelper::saveSyncKey(keyOf(2), "u1"); }},
      {"deleteSyncKey", [] { KeychainHelper::deleteSyncKey("u1"); }},
      {"savePendingSyncKey", [] { KeychainHelper::savePendingSyncKey(keyOf(2), "u1"); }},
      {"deletePendingSyncKey", [] { KeychainHelper::deletePendingSyncKey("u1"); }},
      {"saveAgentAccessBundleKey", [] { KeychainHelper::saveAgentAccessBundleKey(bytesOf("k")); }},
      {"deleteAgentAccessKeys", [] { KeychainHelper::deleteAgentAccessKeys("u1"); }},
      {"savePendingSignOuts", [] { KeychainHelper::savePendingSignOuts({"x"}); }},
      {"savePendingSignOuts([])", [] { KeychainHelper::savePendingSignOuts({}); }},
  };
  // Set after the reads, because a set flag makes the token loads report noData. It is set before
  // the writes so that the check below can show that failed saves and deletes leave it alone.
  KeychainHelper::setRefreshCredentialRejectedFlag();
  for (const auto& c : writes) {
    auto error = errorOf(c.call);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(*error, KeychainError::unhandledError(-25308)) << c.name;
    EXPECT_EQ(error->errorDescription(),
              "Keychain operation failed (status -25308): The keychain is locked or the Secret "
              "Service is not available.");
  }
  // Nothing changed: the items, the flags, the recorded presence.
  EXPECT_EQ(stored("user-id"), "user-1");
  EXPECT_EQ(stored("access-token"), "access-1");
  EXPECT_TRUE(KeychainHelper::refreshCredentialRejectedFlag());
  // A sync key is stored, yet neither the refused load nor the refused save and delete recorded
  // anything. Recording false here would claim that the key is missing.
  EXPECT_EQ(KeychainHelper::cachedSyncKeyPresence("u1"), std::nullopt);
  // The protection change could not list the items either, so it is not marked as done and stays
  // due for a later call.
  EXPECT_FALSE(settings_->contains(kMigrated));

  backend_->setLocked(false);
  // The earlier refused loads left nothing in the cache that could get in the way once the
  // keychain opens.
  EXPECT_EQ(KeychainHelper::loadUserId(), "user-1");
}

TEST_F(KeychainHelperTest, ProtectionChangeRunsOnceBeforeTheFirstReadOrWrite) {
  const std::vector<std::pair<const char*, std::function<void()>>> firstCalls = {
      {"read", [] { KeychainHelper::loadUserId(); }},
      {"write", [] { KeychainHelper::saveDeviceId("device-2"); }},
  };
  // The change must be triggered by whichever kind of call comes first, so the same checks run
  // once after a read and once after a write.
  for (const auto& [name, first] : firstCalls) {
    SCOPED_TRACE(name);
    SetUp();
    plant("user-id", "user-1", std::string(kAccessibleAfterFirstUnlock));
    plant("current-device-id", "device-1", "always");
    plant("access-token", "access-1");
    first();
    // The first call names a single account, yet items it did not name must have been rewritten
    // too. That shows the change covers the items of the service and not just the requested one.
    for (const char* account : {"user-id", "current-device-id", "access-token"}) {
      EXPECT_EQ(backend_->item(kService, account)->accessible,
                kAccessibleAfterFirstUnlockThisDeviceOnly)
          << account;
    }
    EXPECT_EQ(backend_->calls(Op::update, "access-token"), 0u);  // already current: skipped
    EXPECT_EQ(stored("user-id"), "user-1");
    EXPECT_TRUE(settings_->boolValue(kMigrated));
    KeychainHelper::loadEmail();
    // One listing in total: the loadEmail above found the change already done.
    EXPECT_EQ(backend_->calls(Op::copyAll), 1u);
    TearDown();
  }
}

TEST_F(KeychainHelperTest, ProtectionChangeFailuresLeaveTheSettingUnwrittenAndAreRetried) {
  struct Case {
    const char* name;
    // Receives the fixture as an argument because the table is built once, while the backend it
    // prepares is replaced by SetUp for each case.
    std::function<void(KeychainHelperTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"item without account",
       [](KeychainHelperTest& t) {
         t.backend_->plant({kService, std::nullopt, kGroup, true, "always", bytesOf("x")});
       }},
      {"item without data",
       [](KeychainHelperTest& t) {
         t.backend_->plant({kService, "apple-email", kGroup, true, "always", std::nullopt});
       }},
      {"update refused",
       [](KeychainHelperTest& t) {
         t.plant("apple-user-id", "apple-1", "always");
         t.backend_->fail(Op::update, "apple-user-id", -25293);
       }},
      {"listing fails", [](KeychainHelperTest& t) { t.backend_->fail(Op::copyAll, {}, -25293); }},
      {"listing is not a list", [](KeychainHelperTest& t) { t.backend_->setListIsMalformed(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A healthy item next to the broken one, so that the load below has a value to return although
    // the change fails.
    plant("user-id", "user-1", std::string(kAccessibleAfterFirstUnlock));
    c.arrange(*this);
    // The change never fails an operation.
    EXPECT_EQ(KeychainHelper::loadUserId(), "user-1");
    EXPECT_FALSE(settings_->contains(kMigrated));
    KeychainHelper::saveDeviceId("device-1");
    // The load and the save each started the change once. Without the retry the count would be 1.
    EXPECT_EQ(backend_->calls(Op::copyAll), 2u);  // tried again at the next read or write
    TearDown();
  }
}

TEST_F(KeychainHelperTest, ProtectionChangeWithNothingToChangeOrAlreadyDone) {
  // The listing answers that no item was found. That counts as finished, not as a failure, so the
  // setting is written.
  KeychainHelper::loadEmail();  // no items at all
  EXPECT_TRUE(settings_->boolValue(kMigrated));
  KeychainHelper::loadEmail();
  EXPECT_EQ(backend_->calls(Op::copyAll), 1u);

  restartProcess();
  // Clears the listing counted in the first half, so that the 0 below refers to the restarted
  // helper alone.
  backend_->resetCounters();
  plant("user-id", "user-1", std::string(kAccessibleAfterFirstUnlock));
  KeychainHelper::loadUserId();
  EXPECT_EQ(backend_->calls(Op::copyAll), 0u);  // the setting says it is done
  // The old accessibility stays, because the written setting suppresses the change even for items
  // that turn up later.
  EXPECT_EQ(backend_->item(kService, "user-id")->accessible, kAccessibleAfterFirstUnlock);
}

TEST_F(KeychainHelperTest, TestHostUsesTheTestsServiceWithoutAccessGroupOrProtectionChange) {
  struct Case {
    bool testHost;
    const char* service;
    std::optional<std::string> group;
  };
  for (const Case& c : {Case{false, kService, kGroup},
                        Case{true, "com.pandrel.Pandrel.tests", std::nullopt}}) {
    SCOPED_TRACE(c.testHost);
    SetUp();
    // Set after SetUp has already configured the helper, so the variable must be looked at when
    // the service name is needed and not just in configure.
    if (c.testHost) setenv(kTestHostVariable, "", 1);
    EXPECT_EQ(KeychainHelper::keychainServiceIsTestService(), c.testHost);
    EXPECT_EQ(KeychainHelper::serviceName(), c.service);
    KeychainHelper::saveUserId("user-1");
    auto items = backend_->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].service, c.service);
    EXPECT_EQ(items[0].accessGroup, c.group);
    EXPECT_EQ(items[0].dataProtectionKeychain, !c.testHost);
    // The test host never lists the items and so never writes the setting, while the normal
    // service does both on this first save.
    EXPECT_EQ(backend_->calls(Op::copyAll), c.testHost ? 0u : 1u);
    EXPECT_EQ(settings_->contains(kMigrated), !c.testHost);
    KeychainHelper::setRefreshCredentialRejectedFlag();
    EXPECT_TRUE(settings_->boolValue(std::string("auth.refreshCredentialRejected.") + c.service));
    TearDown();
  }
}

TEST_F(KeychainHelperTest, BadItemBytesGiveErrorsAndAreNeverCached) {
  // Marks the protection change as done, so that it does not run over these deliberately bad
  // items.
  settings_->set(kMigrated, true);
  plantBytes("user-id", {'u', 0xff, 'x'});
  plantBytes("apple-email", {0xc0, 0x80});  // an overlong NUL
  plantBytes("current-device-id", {0xed, 0xa0, 0x80});  // a surrogate
  // One byte short of the 32 that a sync key needs.
  plantBytes("sync-key-u1", std::vector<std::uint8_t>(31, 1));
  backend_->plant({kService, "access-token", kGroup, true,
                   std::string(kAccessibleAfterFirstUnlockThisDeviceOnly), std::nullopt});
  // The second round must go back to the keychain. If a bad value or its error were cached, the
  // copyData counts below would be 1 instead of 2.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(errorOf([] { KeychainHelper::loadUserId(); })->kind(), Kind::unexpectedData);
    EXPECT_EQ(errorOf([] { KeychainHelper::loadDeviceId(); })->kind(), Kind::unexpectedData);
    EXPECT_EQ(errorOf([] { KeychainHelper::loadAccessToken(); })->kind(), Kind::unexpectedData);
    // An email that cannot be decoded counts as no email, unlike the other text items, which throw
    // unexpectedData.
    EXPECT_EQ(KeychainHelper::loadEmail(), std::nullopt);
    EXPECT_EQ(errorOf([] { KeychainHelper::loadSyncKey("u1"); })->kind(), Kind::unexpectedData);
  }
  for (const char* account : {"user-id", "apple-email", "current-device-id", "sync-key-u1"}) {
    EXPECT_EQ(backend_->calls(Op::copyData, account), 2u) << account;
  }
  EXPECT_EQ(KeychainHelper::cachedSyncKeyPresence("u1"), std::nullopt);

  for (std::string_view json : {"", "{}", "\"a\"", "[1]", "[\"a\", null]", "[\"a\",", "[\"\xff\"]",
                                "[] []", "[[\"a\"]]"}) {
    plantBytes("pending-sign-outs", bytesOf(json));
    EXPECT_THROW(KeychainHelper::loadPendingSignOuts(), KeychainJSONError) << json;
    // plant does not replace an existing item, and copyData returns the first match. Without this
    // remove, later rounds would keep testing the first JSON text. The query leaves the group out,
    // which matches an item of any group.
    backend_->remove({kService, "pending-sign-outs", std::nullopt, false});
  }

  // Text that is not UTF-8 is refused before any keychain call.
  backend_->resetCounters();
  EXPECT_EQ(errorOf([] { KeychainHelper::saveAccessToken("a\xff"); })->kind(), Kind::encodingError);
  // 0xc3 starts a two-byte character whose second byte is missing.
  EXPECT_EQ(errorOf([] { KeychainHelper::saveEmail("\xc3"); })->kind(), Kind::encodingError);
  EXPECT_EQ(backend_->calls(Op::add), 0u);
  // The list goes through JSON encoding, so the same kind of bad text surfaces as a
  // KeychainJSONError instead of an encodingError.
  EXPECT_THROW(KeychainHelper::savePendingSignOuts({"\xff"}), KeychainJSONError);
  EXPECT_FALSE(stored("pending-sign-outs"));
}

TEST_F(KeychainHelperTest, OtherStatusesAreUnhandledErrorsAndLeaveTheCacheAsItWas) {
  KeychainHelper::saveUserId("user-1");
  // deleteTokens reaches user-id third. The two tokens before it were never saved, and their
  // missing items do not stop the sequence.
  backend_->fail(Op::remove, "user-id", -50, 1);
  auto error = errorOf([] { KeychainHelper::deleteTokens(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorDescription(), "Keychain operation failed (status -50): Unknown");
  EXPECT_EQ(KeychainHelper::loadUserId(), "user-1");  // still cached and still stored
  // The save had filled the cache and the failed delete did not empty it, so no load has needed
  // the keychain.
  EXPECT_EQ(backend_->calls(Op::copyData, "user-id"), 0u);

  backend_->fail(Op::copyData, "current-device-id", -2070, 1);
  error = errorOf([] { KeychainHelper::loadDeviceId(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorDescription(),
            "Keychain operation failed (status -2070): The Secret Service could not complete the "
            "request.");
  // The item exists, so the add ends in a duplicate and the helper moves on to update, where this
  // failure waits. The cache must keep user-1 and not take the refused value.
  backend_->fail(Op::update, "user-id", -2070, 1);
  EXPECT_EQ(errorOf([] { KeychainHelper::saveUserId("user-2"); }),
            KeychainError::unhandledError(-2070));
  EXPECT_EQ(KeychainHelper::loadUserId(), "user-1");
}

// Eight workers save, load and delete overlapping accounts while another thread deletes the
// tokens. The outcome of a single call is unpredictable, so the test checks that errors are of the
// expected kind and that cache and keychain agree at the end.
TEST_F(KeychainHelperTest, ConcurrentUseWithDeleteTokensEndsWithCacheAndKeychainAgreeing) {
  const std::vector<std::string> accounts = {"user-id", "access-token", "refresh-token",
                                             "apple-user-id", "current-device-id"};
  std::thread deleter([&] {
    for (int i = 0; i < 200; ++i) {
      try {
        KeychainHelper::deleteTokens();
      } catch (const KeychainError& error) {
        // Items already deleted by a worker are no error for deleteTokens, so any exception here
        // is a failure.
        ADD_FAILURE() << error.what();
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // Both the account and the operation depend on t and i, so the threads hit the same
        // account with different operations. For t = 1 and i = 0 the account is access-token, and
        // 7 % 4 = 3 selects the last case.
        const std::string& account = accounts[(t + i) % accounts.size()];
        try {
          switch ((t * 7 + i) % 4) {
            case 0:
              KeychainHelper::saveString("v" + std::to_string(t) + "-" + std::to_string(i), account);
              break;
            case 1:
              KeychainHelper::loadString(account);
              break;
            case 2:
              KeychainHelper::deleteItem(account);
              break;
            case 3:
              // Within this case, i % 16 == 3 can hold only for threads 0 and 4, where t * 7 is a
              // multiple of 4. Both take the branch 25 times, at i = 3, 19 and so on up to 387.
              if (i % 16 == 3) {
                // As the token provider does: its own hold of the lock around the save.
                std::lock_guard lock(KeychainHelper::credentialLock());
                KeychainHelper::saveRefreshToken("r" + std::to_string(i));
              } else {
                KeychainHelper::saveString("w" + std::to_string(i), account);
              }
              break;
          }
        } catch (const KeychainError& error) {
          // A load may find its item just deleted by another thread, so noData is expected; other
          // kinds are not.
          EXPECT_EQ(error.kind(), Kind::noData);
        }
      }
    });
  }
  // Everything must have stopped before the comparison, or a late write could fall between the two
  // reads below.
  for (auto& w : workers) w.join();
  deleter.join();

  for (const auto& account : accounts) {
    auto inStore = stored(account);
    std::optional<std::string> seen;
    try {
      seen = KeychainHelper::loadString(account);
    } catch (const KeychainError& error) {
      EXPECT_EQ(error.kind(), Kind::noData) << account;
    }
    // A stale cache entry would show up here as a value where the store has none, or as an older
    // value than the stored one.
    EXPECT_EQ(seen, inStore) << account;
  }
}

}  // namespace
}  // namespace pandrel

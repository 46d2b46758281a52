// The sync-key exchange: the wrapped form on its own (with wraps made by python3-cryptography), and
// the Mac's and the phone's sides against the stand-in service over real sockets, with refusals,
// dropped and refused connections and cancellations injected on the way.

#include "sync/sync_key_manager.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/pairing_client.h"
#include "account/pairing_service.h"
#include "core/connect/connect_client.h"
#include "core/connect/curl_http_client.h"
#include "core/keychain_error.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "crypto/encoding.h"
#include "devserver_test_support.h"
#include "runtime/settings_store.h"
#include "sync/v1/key.pandrel.h"

namespace pandrel::sync {
namespace {

// A token in the wiped form the key exchange takes.
crypto::SecretBytes wiped(const std::string& token) { return crypto::SecretBytes::fromText(token); }

using devserver::Fault;
using Kind = SyncKeyExchangeError::Kind;

// The result of from_hex is dereferenced without a check, so pass only literals known to be valid
// hexadecimal.
std::vector<std::uint8_t> hex(std::string_view text) { return *crypto::from_hex(text); }

// Expects 64 hexadecimal digits, the 32 bytes of a sync key; value() insists that the key was
// built.
crypto::SymmetricKey keyOf(std::string_view hexText) { return crypto::SymmetricKey::fromBytes(hex(hexText)).value(); }

// Takes the private key as its raw scalar in hexadecimal, the form the simulated phone also hands
// out as privateKeyHex.
crypto::P256PrivateKey privateKeyOf(std::string_view hexText) {
  return crypto::P256PrivateKey::from_raw(hex(hexText)).value();
}

// What a call threw, as the tests read it.
struct Thrown {
  // One member is set per call: the one for the error type caught, or `nothing` when the call
  // returned. Comparing an unset optional with an expected value is unequal, so a test that
  // expects a crypto error also fails when an exchange error came instead.
  std::optional<SyncKeyExchangeError> exchange;
  std::optional<crypto::ErrorKind> crypto;
  std::optional<connect::HTTPError::Code> transport;
  std::optional<KeychainError> keychain;
  bool nothing = false;
};

// The brace lists fill Thrown by position, so a change in the order of its members must be made
// here too. An exception of another type is not caught and fails the test that made the call.
Thrown thrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const SyncKeyExchangeError& error) {
    return {error, {}, {}, {}};
  } catch (const CryptoFailure& error) {
    return {{}, error.kind(), {}, {}};
  } catch (const connect::HTTPError& error) {
    return {{}, {}, error.code, {}};
  } catch (const KeychainError& error) {
    return {{}, {}, {}, error};
  }
  return {{}, {}, {}, {}, true};
}

// ---- The wrapped form ----

// A recipient key, a sync key and wraps of it made with python3-cryptography (HKDF-SHA256 with no
// salt, AES-GCM with a random nonce), one with the pairing secret "correct horse", one without.
constexpr std::string_view kRecipientScalar = "1fa3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3";
// The public half of kRecipientScalar: 65 bytes, the tag 04 followed by the two 32-byte
// coordinates. The two constants must be changed together, or the wraps made for this point no
// longer open.
constexpr std::string_view kRecipientPublic =
    "0402bffe1569b136109de5558aaec5a72452b3f70d8c2ccc20c5f8f136a59f27c35f8f11d231c086287d455ec24ac38a9a2de7da0fc521"
    "9ba8f7424e77a1f6bbf8";
// Keep the digits lowercase: besides being parsed, this text is compared character by character
// with what the Python script prints.
constexpr std::string_view kFixtureKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Fixed bytes from the other implementation. They hold the format still: a change made to wrapping
// and unwrapping alike would pass a round trip but fail to open these.
constexpr std::string_view kPythonWrapWithSecret =
    "04dd6f60969c722811acd92a4c38116625f46754989330cfc5de2e48ec47a3586a95e40472a7e7fa4be275ed2a840131563106bb9202d5"
    "7ea39ea64152d246051020d114ca063c0d83f155d5e3cd5fcbc1e9f79faa9769a33b57843656f3de62055ae8e8e20b2b28e3e136ee4f852d"
    "bbc4b0493a50332385258c42c180";
constexpr std::string_view kPythonWrapWithoutSecret =
    "045cd23e8e074961cf5e4615bd01218bd4251098a271024a33dc41a762f44fefa6fbccf5621806e4c53c4e1743bdf56c2f294c15a20797"
    "d42a4e47c651ca5cd358aaaf0fa22d74007df73c6057b92d9405b0c809e526718f0bb168288b06973deeb272443140beb216f2edb120ad40"
    "a39ba5f0360fde95d279e58a2cce";
// A wrap of kFixtureKey for the same recipient made by wrapSyncKey with the secret "correct horse";
// python3-cryptography opens it to the same key (testdata/open_sync_key_wrap.py).
constexpr std::string_view kOurWrapWithSecret =
    "043851a92fce822653b365003fbcff174587bc3bc702cbff5745f1b6a2922a7693cdb7403f635d19311c5029ebb5a7b615f04a87a4483c"
    "61f1b94fb2921b14c1ec17c670153942ac9e471c62e3cd6664a276bc03520266ede170ca32d1e9c1d7d0c9179cd459980a35c281e0a3263"
    "92561e90fdba00fb64e84416e7d39";

crypto::P256PublicKey recipientPublic() { return *crypto::P256PublicKey::from_x963(hex(kRecipientPublic)); }

// Undoes the base64 text form, so that tests can check and damage bytes at their offsets in the
// wrapped form.
std::vector<std::uint8_t> wrapBytes(const crypto::SymmetricKey& key, const std::optional<std::string>& secret) {
  return *crypto::base64_decode(SyncKeyManager::wrapSyncKey(key, recipientPublic(), secret));
}

// Wraps the same key twice with the same secret, so any difference between the two results comes
// from the randomness of the wrap.
TEST(SyncKeyWrapping, WrapsAre125BytesFreshEachTimeAndOpenWithTheSameSecret) {
  const crypto::SymmetricKey key = keyOf(kFixtureKey);
  const crypto::P256PrivateKey recipient = privateKeyOf(kRecipientScalar);
  const auto first = wrapBytes(key, "secret");
  const auto second = wrapBytes(key, "secret");
  // 65 bytes of point, 12 of nonce, 32 of ciphertext and 16 of tag make 125.
  EXPECT_EQ(first.size(), 125u);
  EXPECT_EQ(second.size(), 125u);
  EXPECT_EQ(first[0], 0x04);
  // A new ephemeral key and nonce each time: no prefix in common beyond the point's tag.
  EXPECT_NE(std::vector(first.begin() + 1, first.begin() + 65), std::vector(second.begin() + 1, second.begin() + 65));
  // From offset 65 on, this compares nonce, ciphertext and tag as one run of 60 bytes.
  EXPECT_NE(std::vector(first.begin() + 65, first.end()), std::vector(second.begin() + 65, second.end()));
  EXPECT_TRUE(SyncKeyManager::unwrapSyncKey(first, recipient, "secret") == key);
  EXPECT_TRUE(SyncKeyManager::unwrapSyncKey(second, recipient, "secret") == key);
}

// Crosses the secret used for wrapping with the one used for opening. The secret is compared
// exactly, so a change of letter case is a mismatch, while an empty string and an absent one are
// interchangeable in both directions.
TEST(SyncKeyWrapping, PairingSecretsMustMatchAndEmptyIsNone) {
  const crypto::SymmetricKey key = keyOf(kFixtureKey);
  const crypto::P256PrivateKey recipient = privateKeyOf(kRecipientScalar);
  struct Case {
    std::optional<std::string> wrappedWith;
    std::optional<std::string> openedWith;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"secret", "secret", true},      {"secret", std::nullopt, false}, {std::nullopt, "secret", false},
      {"secret", "Secret", false},     {"", std::nullopt, true},        {std::nullopt, "", true},
      {"", "", true},                  {"secret", "", false},
  };
  for (const Case& c : cases) {
    const auto wrapped = wrapBytes(key, c.wrappedWith);
    // When unwrapSyncKey throws, the comparison inside the lambda is skipped and the error lands
    // in `thrown`; when it returns, the key itself is still checked.
    const Thrown thrown = thrownBy([&] {
      EXPECT_TRUE(SyncKeyManager::unwrapSyncKey(wrapped, recipient, c.openedWith) == key);
    });
    if (c.opens) {
      EXPECT_TRUE(thrown.nothing) << c.wrappedWith.value_or("<none>") << " / " << c.openedWith.value_or("<none>");
    } else {
      // A wrong secret has no error of its own. It changes the HKDF info and so the AES key, which
      // shows up as a tag that does not verify, just as damaged bytes do.
      EXPECT_EQ(thrown.crypto, crypto::ErrorKind::AuthenticationFailure)
          << c.wrappedWith.value_or("<none>") << " / " << c.openedWith.value_or("<none>");
    }
  }
  EXPECT_EQ(SyncKeyManager::wrappingInfo(std::nullopt), SyncKeyManager::wrappingInfo(""));
  // The letter å takes more than one byte in UTF-8. The expected text shows that the secret's
  // bytes go into the info as they are, without conversion or escaping.
  const auto info = SyncKeyManager::wrappingInfo("pår");
  EXPECT_EQ(std::string(info.begin(), info.end()), "sync-key-wrapping/qr1/pår");
}

TEST(SyncKeyWrapping, ShortOrDamagedWrapsGiveTypedErrors) {
  const crypto::P256PrivateKey recipient = privateKeyOf(kRecipientScalar);
  // A real point, so that the failures below come from the length of what follows it and not from
  // parsing the key.
  const auto point = hex(kRecipientPublic);
  // Up to 65 bytes: too short to hold anything.
  for (std::size_t size : {0u, 1u, 64u, 65u}) {
    // Prefixes of the valid point. At 65 bytes the point is complete but nothing is left for the
    // sealed box, so that length still counts as too short.
    const std::vector<std::uint8_t> wrapped(point.begin(), point.begin() + static_cast<long>(std::min<std::size_t>(size, 65)));
    EXPECT_EQ(thrownBy([&] { (void)SyncKeyManager::unwrapSyncKey(wrapped, recipient, std::nullopt); }).exchange,
              SyncKeyExchangeError::of(Kind::invalidWrappedKey))
        << size;
  }
  // A valid point followed by 1 to 27 bytes: the sealed box's size error.
  for (std::size_t extra = 1; extra <= 27; ++extra) {
    // A sealed box needs 12 bytes of nonce and 16 of tag, so 27 extra bytes is the largest size
    // that must fail on length alone; with 28 the box would reach authentication.
    std::vector<std::uint8_t> wrapped = point;
    wrapped.resize(65 + extra, 0x5a);
    EXPECT_EQ(thrownBy([&] { (void)SyncKeyManager::unwrapSyncKey(wrapped, recipient, std::nullopt); }).crypto,
              crypto::ErrorKind::InvalidTag)
        << extra;
  }
  // 66 bytes whose first 65 are not a point on the curve: the key-parsing error.
  std::vector<std::uint8_t> offCurve = point;
  // Flips the lowest bit of the second coordinate and leaves the first alone, so the pair no
  // longer satisfies the curve equation.
  offCurve[64] ^= 0x01;
  // The extra byte gets past the 65-byte length check. It is also far too short for a sealed box,
  // so expecting InvalidKey pins the order as well: the point is parsed before the box is
  // measured.
  offCurve.push_back(0);
  EXPECT_EQ(thrownBy([&] { (void)SyncKeyManager::unwrapSyncKey(offCurve, recipient, std::nullopt); }).crypto,
            crypto::ErrorKind::InvalidKey);
  // A flipped bit anywhere in the sealed part fails authentication.
  auto damaged = wrapBytes(keyOf(kFixtureKey), std::nullopt);
  // Offset 100 lies in the ciphertext, which runs from 77 up to 109: it is byte 23 of the
  // encrypted key. The point and nonce stay intact, so the failure can come only from the tag
  // check.
  damaged[100] ^= 0x80;
  EXPECT_EQ(thrownBy([&] { (void)SyncKeyManager::unwrapSyncKey(damaged, recipient, std::nullopt); }).crypto,
            crypto::ErrorKind::AuthenticationFailure);
}

TEST(SyncKeyWrapping, OpensWrapsOfAnotherImplementationAndFingerprintsKeys) {
  const crypto::P256PrivateKey recipient = privateKeyOf(kRecipientScalar);
  EXPECT_TRUE(SyncKeyManager::unwrapSyncKey(hex(kPythonWrapWithSecret), recipient, "correct horse") ==
              keyOf(kFixtureKey));
  EXPECT_TRUE(SyncKeyManager::unwrapSyncKey(hex(kPythonWrapWithoutSecret), recipient, std::nullopt) ==
              keyOf(kFixtureKey));
  // An older output of wrapSyncKey, kept so that wraps already made stay readable when the code
  // changes.
  EXPECT_TRUE(SyncKeyManager::unwrapSyncKey(hex(kOurWrapWithSecret), recipient, "correct horse") ==
              keyOf(kFixtureKey));
  // The digest covers the 32 raw key bytes, not their hexadecimal text. Fixed values matter
  // because two devices compare fingerprints, so both must compute them in the same way.
  EXPECT_EQ(SyncKeyManager::fingerprint(keyOf(std::string(64, '0'))),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  EXPECT_EQ(SyncKeyManager::fingerprint(keyOf(kFixtureKey)),
            "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
}

// Fresh wraps of ours open with python3-cryptography too, when it is installed.
TEST(SyncKeyWrapping, FreshWrapsOpenWithPythonCryptography) {
  const crypto::SymmetricKey key = keyOf(kFixtureKey);
  // One round with a secret and one without, since the script gets a different number of arguments
  // and the HKDF info differs.
  for (const std::optional<std::string>& secret : {std::optional<std::string>("correct horse"),
                                                   std::optional<std::string>()}) {
    // Arguments are the recipient scalar, the wrap in hexadecimal and, if there is one, the
    // secret. The command goes through a shell, and the single quotes keep "correct horse" one
    // argument; a secret holding a single quote would need other quoting.
    const std::string command = std::string("python3 ") + PANDREL_SYNC_TESTDATA + "/open_sync_key_wrap.py " +
                                std::string(kRecipientScalar) + " " + crypto::to_hex(wrapBytes(key, secret)) +
                                (secret ? " '" + *secret + "'" : std::string());
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    // The buffer has room for the expected 64 digits, the line break and the terminating zero. The
    // result is kept rather than asserted here, so that the pipe is closed first whatever was
    // read.
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // Closing the pipe waits for the script and gives its wait status, which the WIFEXITED and
    // WEXITSTATUS macros take apart.
    const int status = ::pclose(pipe);
    // Exit code 77 is the script's sign that the library is absent. It is tested before the
    // output, which would otherwise count as a failure; the skip leaves the whole test, not just
    // this round.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "python3-cryptography is not installed";
    ASSERT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    // fgets keeps the line break, hence the one added to the expected text.
    EXPECT_EQ(std::string(line), std::string(kFixtureKey) + "\n");
  }
}

// ---- The exchange against the stand-in ----

// A URL session that sends every request through libcurl, except that a chosen method's requests
// go to a port nobody listens on (a refused connection) or are cancelled before they leave.
class SteeringSession final : public connect::HTTPClient {
 public:
  // `refuse` gives a transport failure in which the service saw nothing, and `cancel` gives one
  // that comes from a stop request. Both go through the real client, so the errors are its own.
  enum class Steer { none, refuse, cancel };

  connect::HTTPResponse perform(const connect::HTTPRequest& request, std::stop_token stop) override {
    // The slash before the name makes the whole last path segment match, so "PublishKey" does not
    // catch a longer name ending in it. An empty `method` chooses no request.
    const bool chosen = !method.empty() && request.url.ends_with("/" + method);
    if (chosen && steer == Steer::refuse) {
      connect::HTTPRequest moved = request;
      const auto pathStart = moved.url.find('/', moved.url.find("//") + 2);
      moved.url = "http://127.0.0.1:" + std::to_string(closedPort()) + moved.url.substr(pathStart);
      return curl_.perform(moved, stop);
    }
    if (chosen && steer == Steer::cancel) {
      // Stop is requested before the request is handed over, so the outcome does not depend on
      // timing. The caller's own token plays no part on this path.
      std::stop_source cancelled;
      cancelled.request_stop();
      return curl_.perform(request, cancelled.get_token());
    }
    return curl_.perform(request, stop);
  }

  // These two members are read by perform without a lock. Set them between calls, not while
  // another thread is sending through this session.
  std::string method;
  Steer steer = Steer::none;

 private:
  // A port that was free a moment ago: bound, then closed.
  static int closedPort() {
    // The address is left with port 0, which lets the system choose a free port on the loopback
    // interface; getsockname then reads back which one it was.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order and must be converted before it is written into a
    // URL as a decimal number.
    return ntohs(address.sin_port);
  }

  connect::CurlHTTPClient curl_;
};

// Mac and phone share one process, one user id and one keychain here. Both sides therefore use the
// same active slot, and a retrieve overwrites what an initiate stored; tests that compare the two
// sides have to allow for that.
class SyncKeyExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver::startDevServer(folder_.path() / "data");
    session_ = std::make_shared<SteeringSession>();
    settings_ = std::make_unique<runtime::SettingsStore>(folder_.path() / "settings.json");
    // KeychainHelper is reached through static calls, so its backend is shared by the process.
    // Installing a new in-memory one per test keeps keys from leaking from one test into the next,
    // and it comes before the first step that may need a key.
    KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), *settings_);

    // The Mac pairs with the simulated phone and joins its account.
    const auto keypair = account::PairingService::generateOrLoadDeviceKeypair("MAC-1");
    const account::PairingClient mac(server_->baseURL(), session_);
    const auto started = mac.startMacPairing("MAC-1", "Workshop Mac", keypair.publicKeyBase64);
    // The phone claims the session between the Mac's start and its confirmation, and both use the
    // confirmation token handed out at the start.
    server_->phoneClaim(started.shortCode, started.confirmationToken);
    const auto confirmed = mac.confirmPairing(started.sessionId, "MAC-1", keypair.publicKeyBase64,
                                              started.confirmationToken);
    macToken_ = confirmed.accessToken;
    userId_ = confirmed.userId;
    phone_ = server_->phoneSession();
    // The phone must be in the Mac's account, since the target's public key is looked up in the
    // account's device list.
    ASSERT_EQ(phone_.userID, userId_);
  }
  void TearDown() override { server_->stop(); }

  // An empty `target` means the paired phone. With `reusing` left null the exchange makes a fresh
  // random key.
  crypto::SymmetricKey initiate(const std::optional<std::string>& secret = kSecret,
                                const crypto::SymmetricKey* reusing = nullptr, std::string target = {}) {
    return SyncKeyManager::initiateSyncKeyExchange(target.empty() ? phone_.deviceID : target, userId_,
                                                   wiped(macToken_), secret, reusing, server_->baseURL(), session_);
  }
  // The phone's side, with its device key in this keychain.
  crypto::SymmetricKey retrieve(std::optional<runtime::Date> minimumCreatedAt = std::nullopt,
                                const std::optional<std::string>& secret = kSecret) {
    // The device key is stored again on each call, as base64 of the raw scalar. This undoes a key
    // a test has planted, so a test of a bad device key must call retrieveSyncKey itself.
    const auto scalar = *crypto::from_hex(server_->phone().privateKeyHex);
    KeychainHelper::saveDeviceKey(crypto::base64_encode(scalar), phone_.deviceID);
    return SyncKeyManager::retrieveSyncKey(phone_.deviceID, userId_, wiped(phone_.accessToken), minimumCreatedAt,
                                           secret, server_->baseURL(), session_);
  }

  // The fault answers one request to the method and is then used up, so the next call gets the
  // service's real reply. The exchange reports the HTTP status that belongs to the Connect code,
  // such as 404 for notFound.
  void injectError(const std::string& method, rpc::Code code) {
    Fault fault;
    fault.path = "/pandrel.sync.v1.KeyService/" + method;
    fault.kind = Fault::Kind::connectError;
    fault.code = code;
    fault.message = "refused by the test";
    fault.remaining = 1;
    server_->faults().add(std::move(fault));
  }
  // For replies that are not Connect errors: a bare status with a plain text body, or a successful
  // status whose message is empty.
  void injectStatus(const std::string& method, int status, std::string body, std::string contentType) {
    Fault fault;
    fault.path = "/pandrel.sync.v1.KeyService/" + method;
    fault.kind = Fault::Kind::status;
    fault.status = status;
    fault.statusGiven = true;
    fault.body = std::move(body);
    fault.contentType = std::move(contentType);
    fault.remaining = 1;
    server_->faults().add(std::move(fault));
  }
  // The connection ends without a reply, so the caller sees a transport error and cannot tell
  // whether the service took the request.
  void injectDrop(const std::string& method) {
    Fault fault;
    fault.path = "/pandrel.sync.v1.KeyService/" + method;
    fault.kind = Fault::Kind::drop;
    fault.remaining = 1;
    server_->faults().add(std::move(fault));
  }

  // A KeychainError of whatever kind reads as an empty slot, which lets tests ask about a missing
  // key without handling exceptions.
  std::optional<crypto::SymmetricKey> pending() const {
    try {
      return KeychainHelper::loadPendingSyncKey(userId_);
    } catch (const KeychainError&) {
      return std::nullopt;
    }
  }
  std::optional<crypto::SymmetricKey> active() const {
    try {
      return KeychainHelper::loadSyncKey(userId_);
    } catch (const KeychainError&) {
      return std::nullopt;
    }
  }
  // Rows of the service's key table: key id and whether it was acknowledged, oldest first.
  std::vector<std::pair<std::string, bool>> storedKeys() {
    return server_->database().transaction([](devserver::Connection& db) {
      std::vector<std::pair<std::string, bool>> rows;
      // acked_at_ms is null until the phone has acknowledged the key, so having a value is the
      // flag. Row ids follow insertion and give the order of publishing.
      auto query = db.prepare("SELECT key_id, acked_at_ms FROM sync_keys ORDER BY rowid");
      while (query.step()) rows.emplace_back(query.text(0), query.optionalInteger(1).has_value());
      return rows;
    });
  }

  static inline const std::optional<std::string> kSecret = std::string("tiger-lily-7");

  // Declared first and so destroyed last: the folder holds the server's data and the settings file
  // and has to outlive the members that use them.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<SteeringSession> session_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::string macToken_;
  std::string userId_;
  devserver::IssuedSession phone_;
};

TEST_F(SyncKeyExchangeTest, MacHandsTheKeyToThePhoneEndToEnd) {
  const crypto::SymmetricKey sent = initiate();
  EXPECT_EQ(sent.bytes().size(), 32u);
  EXPECT_TRUE(active() == sent);
  EXPECT_FALSE(pending().has_value());
  ASSERT_EQ(storedKeys().size(), 1u);
  // Publishing alone does not mark the key as acknowledged; that changes only when the phone
  // retrieves it below.
  EXPECT_FALSE(storedKeys()[0].second);

  // The phone gets the key with the Mac's fingerprint and acknowledges it.
  const crypto::SymmetricKey received = retrieve();
  EXPECT_EQ(SyncKeyManager::fingerprint(received), SyncKeyManager::fingerprint(sent));
  EXPECT_TRUE(storedKeys()[0].second);

  // Reusing a key hands over exactly that key.
  const crypto::SymmetricKey reused = keyOf(kFixtureKey);
  // This adds a second key for the phone, so the retrieve that follows also shows that the newest
  // one is handed out.
  EXPECT_TRUE(initiate(kSecret, &reused) == reused);
  EXPECT_TRUE(retrieve() == reused);
}

TEST_F(SyncKeyExchangeTest, ExchangesForOneUserRunOneAfterAnother) {
  // Several exchanges at once: whichever published last is the active key on the Mac, the key the
  // phone gets, and no pending copy is left behind.
  std::vector<crypto::SymmetricKey> keys;
  // The four keys differ and are all made before the first thread starts. The vector no longer
  // grows after that, so the pointers passed to the exchanges stay valid.
  for (int i = 0; i < 4; ++i) keys.push_back(crypto::SymmetricKey::generate().value());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] { (void)initiate(kSecret, &keys[static_cast<std::size_t>(i)]); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(storedKeys().size(), 4u);
  EXPECT_FALSE(pending().has_value());
  // Read before the phone's side runs: retrieve writes the same active slot, so a later reading
  // would compare the phone's key with itself.
  const auto onMac = active();
  ASSERT_TRUE(onMac.has_value());
  EXPECT_TRUE(retrieve() == *onMac);
}

TEST_F(SyncKeyExchangeTest, KeychainSlotsAfterAFailedPublish) {
  using Steer = SteeringSession::Steer;
  struct Case {
    std::string name;
    std::function<void()> inject;
    bool pendingKept;
  };
  // Each entry arms one fault for the publish call. The kept cases are those where the service may
  // have stored the key although no clear refusal came back; dropping the pending copy there could
  // lose a key the phone then receives.
  const std::vector<Case> cases = {
      {"404", [&] { injectError("PublishKey", rpc::Code::notFound); }, false},
      {"400", [&] { injectError("PublishKey", rpc::Code::invalidArgument); }, false},
      {"403", [&] { injectError("PublishKey", rpc::Code::permissionDenied); }, false},
      {"408 status", [&] { injectStatus("PublishKey", 408, "slow", "text/plain"); }, true},
      {"429", [&] { injectError("PublishKey", rpc::Code::resourceExhausted); }, true},
      {"499 sent by the service", [&] { injectError("PublishKey", rpc::Code::canceled); }, true},
      {"503", [&] { injectError("PublishKey", rpc::Code::unavailable); }, true},
      {"504", [&] { injectError("PublishKey", rpc::Code::deadlineExceeded); }, true},
      {"dropped connection", [&] { injectDrop("PublishKey"); }, true},
      {"refused connection", [&] { session_->method = "PublishKey"; session_->steer = Steer::refuse; }, true},
      {"cancelled", [&] { session_->method = "PublishKey"; session_->steer = Steer::cancel; }, true},
  };
  // Differs from the attempted key, so an active slot that was overwritten shows up in the
  // comparison.
  const crypto::SymmetricKey before = keyOf(std::string(64, 'e'));
  for (const Case& c : cases) {
    // Every case starts from the old active key, an empty pending slot and an unsteered session.
    // Without this a pending copy kept by one case would hide a missing one in the next.
    KeychainHelper::saveSyncKey(before, userId_);
    KeychainHelper::deletePendingSyncKey(userId_);
    session_->steer = Steer::none;
    c.inject();
    const crypto::SymmetricKey attempted = keyOf(kFixtureKey);
    // Passing a known key lets the pending slot be checked for its content and not just for being
    // filled.
    const Thrown thrown = thrownBy([&] { (void)initiate(kSecret, &attempted); });
    EXPECT_FALSE(thrown.nothing) << c.name;
    EXPECT_TRUE(active() == before) << c.name;
    EXPECT_EQ(pending().has_value(), c.pendingKept) << c.name;
    if (c.pendingKept) {
      EXPECT_TRUE(pending() == attempted) << c.name;
    }
  }
  session_->steer = Steer::none;
  EXPECT_EQ(thrownBy([&] {
              injectError("PublishKey", rpc::Code::notFound);
              (void)initiate();
            }).exchange,
            SyncKeyExchangeError::badServerResponse(404));
  const Thrown refused = thrownBy([&] {
    session_->method = "PublishKey";
    session_->steer = Steer::refuse;
    (void)initiate();
  });
  // Shows that the client's own error code reaches the caller instead of being turned into an
  // exchange error.
  EXPECT_EQ(refused.transport, connect::HTTPError::Code::cannotConnectToHost);
}

TEST_F(SyncKeyExchangeTest, TargetsWithoutAUsableKeyAreRefusedBeforeAnythingIsWritten) {
  // A device of the account listed without a public key, and the phone once revoked.
  server_->database().transaction([&](devserver::Connection& db) {
    // Written straight into the table because the row leaves out the public key, giving a device
    // that is listed but cannot be wrapped for.
    db.prepare("INSERT INTO devices (device_id, user_id, platform, paired_at_ms) VALUES ('KEYLESS', ?, 1, 1)")
        .bind(1, userId_)
        .run();
  });
  // A valid pairing secret is passed, so the missing device is the one reason left for the
  // refusal.
  EXPECT_EQ(thrownBy([&] { (void)initiate(kSecret, nullptr, "NO-SUCH-DEVICE"); }).exchange,
            SyncKeyExchangeError::of(Kind::missingDevicePublicKey));
  EXPECT_EQ(thrownBy([&] { (void)initiate(kSecret, nullptr, "KEYLESS"); }).exchange,
            SyncKeyExchangeError::of(Kind::missingDevicePublicKey));
  // No pairing secret: nothing is wrapped.
  EXPECT_EQ(thrownBy([&] { (void)initiate(std::nullopt); }).exchange,
            SyncKeyExchangeError::of(Kind::missingPairingSecret));
  EXPECT_EQ(thrownBy([&] { (void)initiate(""); }).exchange, SyncKeyExchangeError::of(Kind::missingPairingSecret));
  // Revoking comes last, because the checks for a missing secret above aim at the phone and need
  // it to be a valid target.
  server_->database().transaction([&](devserver::Connection& db) { server_->accounts().revoke(db, phone_.deviceID); });
  EXPECT_EQ(thrownBy([&] { (void)initiate(); }).exchange, SyncKeyExchangeError::of(Kind::missingDevicePublicKey));
  // Checked once after all the refusals, so a key written by one of them would show here.
  EXPECT_FALSE(pending().has_value());
  EXPECT_FALSE(active().has_value());
  EXPECT_TRUE(storedKeys().empty());
}

TEST_F(SyncKeyExchangeTest, RetrievingHonoursTheMinimumTimeAndIgnoresAFailedAcknowledgement) {
  // Nothing published yet.
  EXPECT_EQ(thrownBy([&] { (void)retrieve(); }).exchange, SyncKeyExchangeError::of(Kind::notReady));

  const crypto::SymmetricKey sent = initiate();
  // The time is taken from the service's own row, in milliseconds, so that the next check meets
  // the exact boundary and not a clock reading close to it.
  const auto createdAt = server_->database().transaction([](devserver::Connection& db) {
    auto query = db.prepare("SELECT created_at_ms FROM sync_keys");
    query.step();
    return runtime::Date(std::chrono::milliseconds(query.integer(0)));
  });
  EXPECT_TRUE(retrieve(createdAt) == sent);
  // One second past the creation time is enough to make the same key too old, and it is reported
  // just as if no key were there.
  EXPECT_EQ(thrownBy([&] { (void)retrieve(createdAt + std::chrono::seconds(1)); }).exchange,
            SyncKeyExchangeError::of(Kind::notReady));

  // An answer without created_at (an empty message).
  injectStatus("GetKey", 200, "", "application/proto");
  // An empty body is a valid message with no field set, so the call succeeds and the missing
  // creation time is what fails. The status in the error is therefore 200.
  EXPECT_EQ(thrownBy([&] { (void)retrieve(); }).exchange, SyncKeyExchangeError::badServerResponse(200));

  // A failed acknowledgement still gives the key, stored as the active key.
  KeychainHelper::deleteSyncKey(userId_);
  // The active slot was emptied just before, so the key found there afterwards must come from this
  // retrieve and not from an earlier one.
  injectError("AckKey", rpc::Code::unavailable);
  EXPECT_TRUE(retrieve() == sent);
  EXPECT_TRUE(active() == sent);

  // The wrong pairing secret cannot open it; a device key that is not base64 is refused.
  EXPECT_EQ(thrownBy([&] { (void)retrieve(std::nullopt, "other"); }).crypto, crypto::ErrorKind::AuthenticationFailure);
  // The call below goes to retrieveSyncKey directly, because the fixture's retrieve would first
  // store the good device key over this one.
  KeychainHelper::saveDeviceKey("not base64!", phone_.deviceID);
  EXPECT_EQ(thrownBy([&] {
              (void)SyncKeyManager::retrieveSyncKey(phone_.deviceID, userId_, wiped(phone_.accessToken), std::nullopt,
                                                    kSecret, server_->baseURL(), session_);
            }).exchange,
            SyncKeyExchangeError::of(Kind::invalidDevicePrivateKey));
}

TEST_F(SyncKeyExchangeTest, TheServiceNamesWhatItDidNotFindBesideItsErrorInfo) {
  namespace keys = pandrel::sync::v1;
  connect::ConnectClientOptions options;
  options.baseURL = server_->baseURL();
  // Talks to the service through the generated client, since SyncKeyManager reduces a refusal to
  // its kind and status and drops the details examined here.
  const keys::KeyServiceClient service(std::make_shared<connect::ConnectClient>(session_, options));
  const auto as = [](const std::string& token) {
    rpc::CallOptions call;
    call.headers["Authorization"] = {"Bearer " + token};
    return call;
  };
  // Copies the error out of the reply, which is a temporary at the calls below. It is generic
  // because each call has its own reply type.
  const auto refusalOf = [](const auto& reply) {
    return reply.error() ? std::optional(*reply.error()) : std::nullopt;
  };
  // The wrapped key is arbitrary text; the refusal expected here is about the target device.
  keys::PublishKeyRequest toNobody;
  toNobody.set_target_device_id("no-such-device");
  toNobody.set_wrapped_key("wrapped");
  keys::AckKeyRequest unknownKey;
  unknownKey.set_key_id("no-such-key");

  struct Case {
    const char* call;
    std::optional<rpc::ConnectError> error;
    keys::RefusalReason reason;
  };
  // The calls run while the array is being filled. Nothing has been published in this test, so
  // GetKey finds no key for the phone.
  const Case cases[] = {
      {"PublishKey", refusalOf(service.publishKey(toNobody, as(macToken_))), keys::REFUSAL_REASON_TARGET_DEVICE_NOT_FOUND},
      {"GetKey", refusalOf(service.getKey({}, as(phone_.accessToken))), keys::REFUSAL_REASON_KEY_NOT_FOUND},
      {"AckKey", refusalOf(service.ackKey(unknownKey, as(phone_.accessToken))), keys::REFUSAL_REASON_KEY_NOT_FOUND},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.error.has_value()) << c.call;
    EXPECT_EQ(c.error->code, rpc::Code::notFound) << c.call;
    // The two kinds of detail travel side by side, one of each: the Refusal says what was missing,
    // while the ErrorInfo carries the same general reason for all three calls.
    const auto refusals = c.error->unpackedDetails<keys::Refusal>();
    ASSERT_EQ(refusals.size(), 1u) << c.call;
    EXPECT_EQ(refusals.front().reason(), c.reason) << c.call;
    const auto infos = c.error->unpackedDetails<common::v1::ErrorInfo>();
    ASSERT_EQ(infos.size(), 1u) << c.call;
    EXPECT_EQ(infos.front().reason(), common::v1::ERROR_REASON_COMMON_NOT_FOUND) << c.call;
  }
  // The exchange reads those refusals as before: nothing published is not ready yet.
  EXPECT_EQ(thrownBy([&] { (void)retrieve(); }).exchange, SyncKeyExchangeError::of(Kind::notReady));
}

}  // namespace
}  // namespace pandrel::sync

// AccessTokenProvider: the expiry reader as a table, and the provider against the stand-in service
// over 127.0.0.1 with an in-memory keychain and virtual time. A keychain gate holds a refresh at its
// first step (reading the refresh token) so that concurrent callers meet it in flight.

#include "core/access_token_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/auth_session_client.h"
#include "core/connect/curl_http_client.h"
#include "core/device_revocation.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/log.h"
#include "crypto/encoding.h"
#include "devserver_test_support.h"
#include "runtime/settings_store.h"
#include "runtime/task.h"

namespace pandrel::core {
namespace {

using devserver::Fault;
using ErrorKind = AccessTokenProviderError::Kind;
using rpc::Code;
using namespace std::chrono_literals;

// Both the fault rules and refreshRequests() match on this exact path. If it drifted from the path
// the client posts to, faults would not fire and the counts would stay at zero.
constexpr const char* kRefreshSessionPath = "/pandrel.auth.v1.AuthService/RefreshSession";
// storedItem() looks items up under this service name, so it has to equal the one KeychainHelper
// writes with.
constexpr const char* kService = "com.pandrel.Pandrel";

// Turns standard base64 into the form used inside a token: the '=' padding is cut off, then '+'
// becomes '-' and '/' becomes '_'. Empty input gives an empty string, and the emptiness check
// keeps back() from being called on it.
std::string base64URL(std::string_view bytes) {
  std::string text = crypto::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// A token whose payload is `json`.
std::string tokenWithPayload(std::string_view json) { return "eyJhbGciOiJIUzI1NiJ9." + base64URL(json) + ".c2lnbmF0dXJl"; }
// The cast drops the fraction of a second, so the claim can lie up to a second before `date` but
// not after it (for dates since 1970). A date ending in .7 seconds yields the whole second below
// it.
std::string tokenExpiringAt(runtime::Date date) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
  return tokenWithPayload(R"({"sub":"user","exp":)" + std::to_string(seconds) + "}");
}

// Goes through floating-point seconds so that a claim such as 1700000000.5 keeps its fraction, cut
// to the tick of runtime::Date. Expected values pass through here, which makes exact comparison
// with the reader's result possible.
runtime::Date dateAt(double seconds) {
  return runtime::Date(std::chrono::duration_cast<runtime::Date::duration>(std::chrono::duration<double>(seconds)));
}

// The table fixes how the payload is found: empty pieces between dots are skipped and the second
// remaining piece is read, so "..header.X" reads X while ".X.." has just one piece and no expiry.
// It also fixes which forms of "exp" count: a JSON number, or text that is a number from its first
// to its last character.
TEST(AccessTokenExpiry, ReadingTheExpiryClaim) {
  const std::string exp = R"({"exp":1700000000})";
  struct Case {
    const char* name;
    std::string token;
    std::optional<double> expiry;  // seconds since 1970; none: no expiry, so expired
  };
  // In the remainder case the payload is 18 bytes, which encode to 24 characters without padding;
  // five more make 29, and 29 mod 4 is 1, a length no base64 text can have.
  const Case cases[] = {
      {"three parts", tokenWithPayload(exp), 1700000000},
      {"two parts", "header." + base64URL(exp), 1700000000},
      {"empty pieces are dropped", "header.." + base64URL(exp) + ".sig", 1700000000},
      {"leading dots", "..header." + base64URL(exp), 1700000000},
      {"one part", base64URL(exp), std::nullopt},
      {"one part and dots", "." + base64URL(exp) + "..", std::nullopt},
      {"empty", "", std::nullopt},
      {"payload length remainder 1", "h." + base64URL(exp) + "AAAAA" + ".s", std::nullopt},
      {"not JSON", tokenWithPayload("exp=1700000000"), std::nullopt},
      {"JSON array", tokenWithPayload("[1700000000]"), std::nullopt},
      {"JSON number", tokenWithPayload("1700000000"), std::nullopt},
      {"no exp", tokenWithPayload(R"({"iat":1700000000})"), std::nullopt},
      {"exp as integer", tokenWithPayload(R"({"exp":1700000000})"), 1700000000},
      {"exp with a fraction", tokenWithPayload(R"({"exp":1700000000.5})"), 1700000000.5},
      {"exp as text", tokenWithPayload(R"({"exp":"1700000000"})"), 1700000000},
      {"exp as text with a fraction", tokenWithPayload(R"({"exp":"1700000000.25"})"), 1700000000.25},
      {"exp as text with a leading blank", tokenWithPayload(R"({"exp":" 1700000000"})"), std::nullopt},
      {"exp as text with a trailing blank", tokenWithPayload(R"({"exp":"1700000000 "})"), std::nullopt},
      {"exp as text that is no number", tokenWithPayload(R"({"exp":"soon"})"), std::nullopt},
      {"exp null", tokenWithPayload(R"({"exp":null})"), std::nullopt},
      {"exp true", tokenWithPayload(R"({"exp":true})"), std::nullopt},
      {"exp an object", tokenWithPayload(R"({"exp":{"at":1}})"), std::nullopt},
      {"exp NaN text", tokenWithPayload(R"({"exp":"nan"})"), std::nullopt},
      {"standard alphabet and padding are read too", "h." + crypto::base64_encode(std::span(
                                                                   reinterpret_cast<const std::uint8_t*>("{\"exp\":7}"), 9)) + ".s",
       7},
      {"not base64 at all", "h.@@@@.s", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto expiry = AccessTokenProvider::tokenExpiryDate(c.token);
    // A missing expiry has to read as expired even at 1970, when a token expiring in 2023 would
    // still be good. That shows the answer comes from the unreadable claim and not from comparing
    // dates.
    if (!c.expiry) {
      EXPECT_FALSE(expiry.has_value()) << c.name;
      EXPECT_TRUE(AccessTokenProvider::tokenHasExpired(c.token, dateAt(0))) << c.name << ": unreadable is expired";
    } else {
      ASSERT_TRUE(expiry.has_value()) << c.name;
      EXPECT_EQ(*expiry, dateAt(*c.expiry)) << c.name;
    }
  }
}

// The reader looks into a bounded token only: a payload of megabytes once cost seconds and
// gigabytes of memory on every check. Past the bounds a token has no expiry, like any other
// unreadable one.
TEST(AccessTokenExpiry, TokensPastTheBoundsHaveNoExpiry) {
  // A fragment without braces, so that each case can put further members beside the claim. The
  // claim itself is good in all cases; size or nesting alone decides whether it is read.
  const std::string exp = R"("exp":1700000000)";
  // Seventy arrays inside each other, against sixty in the case that must still be read. Both are
  // well-formed JSON, so depth is the only difference between them.
  const std::string nested = std::string(70, '[') + std::string(70, ']');
  // The 11 is the rest of the payload's text: one opening brace, eight characters of ,"pad":" and
  // the two closing characters. With the 16 characters of `exp` that makes 27, so the padding
  // brings the payload to exactly kMaxPayloadBytes. The next case adds one x and is one byte over.
  const std::string within(AccessTokenProvider::kMaxPayloadBytes - exp.size() - 11, 'x');
  struct Case {
    const char* name;
    std::string token;
    bool readable;
  };
  const Case cases[] = {
      {"payload at its bound", tokenWithPayload("{" + exp + R"(,"pad":")" + within + "\"}"), true},
      {"payload past its bound", tokenWithPayload("{" + exp + R"(,"pad":")" + within + "x\"}"), false},
      {"token past its bound", tokenWithPayload("{" + exp + "}") + std::string(AccessTokenProvider::kMaxTokenBytes, 's'),
       false},
      {"a megabyte of signature", tokenWithPayload("{" + exp + "}") + std::string(1 << 20, 's'), false},
      {"a megabyte of payload", tokenWithPayload("{" + exp + R"(,"pad":")" + std::string(1 << 20, 'x') + "\"}"), false},
      {"nested within the bound", tokenWithPayload("{" + exp + R"(,"x":)" + std::string(60, '[') + std::string(60, ']') + "}"),
       true},
      {"nested past the bound", tokenWithPayload("{" + exp + R"(,"x":)" + nested + "}"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AccessTokenProvider::tokenExpiryDate(c.token).has_value(), c.readable);
    // The readable tokens expire in 2023, far after 1970, so at this date "expired" is the exact
    // opposite of "readable".
    EXPECT_EQ(AccessTokenProvider::tokenHasExpired(c.token, dateAt(0)), !c.readable);
  }

  // The same token is judged once; a token past the size bound is not even decoded.
  const std::string deep = tokenWithPayload("{" + exp + R"(,"y":)" + nested + "}");
  // The counter is compared with its value at this point because the table above has already moved
  // it. `deep` uses the key "y" where the table used "x", which makes it a token not judged
  // before: three checks of it must add one read.
  const std::size_t before = AccessTokenProvider::payloadReadCount();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(AccessTokenProvider::tokenExpiryDate(deep));
  EXPECT_EQ(AccessTokenProvider::payloadReadCount(), before + 1);
  // Index 3 is the token with a megabyte of signature. It is turned away by its length, before its
  // payload is read, so the counter stands still. Inserting a case ahead of it in the table would
  // change which token is tested here.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(AccessTokenProvider::tokenExpiryDate(cases[3].token));
  EXPECT_EQ(AccessTokenProvider::payloadReadCount(), before + 1);
  // A readable token is counted as well, which shows that the counter was not simply stuck in the
  // checks above.
  EXPECT_TRUE(AccessTokenProvider::tokenExpiryDate(tokenWithPayload("{" + exp + "}")));
  EXPECT_EQ(AccessTokenProvider::payloadReadCount(), before + 2);
}

// The limit belongs to the expired side: a token counts as expired when its expiry is at or before
// now plus 60 seconds. At t = 1800000000 an expiry of 1800000060 is expired and 1800000061 is not.
TEST(AccessTokenExpiry, ATokenIsRenewedSixtySecondsBeforeItsExpiry) {
  const runtime::Date t = dateAt(1800000000);
  EXPECT_TRUE(AccessTokenProvider::tokenHasExpired(tokenExpiringAt(t + 60s), t));
  EXPECT_FALSE(AccessTokenProvider::tokenHasExpired(tokenExpiringAt(t + 61s), t));
  EXPECT_TRUE(AccessTokenProvider::tokenHasExpired(tokenExpiringAt(t - 1s), t));
  // One millisecond past the limit is enough to keep the token, so the comparison must not round
  // the claim to whole seconds.
  EXPECT_FALSE(AccessTokenProvider::tokenHasExpired(tokenWithPayload(R"({"exp":1800000060.001})"), t));
  EXPECT_TRUE(AccessTokenProvider::tokenHasExpired(tokenWithPayload(R"({"exp":1800000060.0})"), t));
  // Far-off and far-past numbers stay comparable.
  EXPECT_FALSE(AccessTokenProvider::tokenHasExpired(tokenWithPayload(R"({"exp":1e300})"), t));
  // Seconds of this size fit no integer tick count. The conversion has to keep them at the far end
  // they came from; a wrapped value could make a far-past token look valid or a far-off one
  // expired.
  EXPECT_TRUE(AccessTokenProvider::tokenHasExpired(tokenWithPayload(R"({"exp":-1e300})"), t));
  // This is 2^64 - 1, more than a signed 64-bit integer holds. Read as signed it would turn into
  // -1 and the token would look expired.
  EXPECT_FALSE(AccessTokenProvider::tokenHasExpired(tokenWithPayload(R"({"exp":18446744073709551615})"), t));
}

// The in-memory keychain with a gate: while closed, reads of one account wait for it to open.
class GatedKeychain final : public KeychainBackend {
 public:
  InMemoryKeychainBackend inner;

  // Closing also resets the count of held reads, which copyData() only raises. Without that, a
  // second close() in the same test would let waitForHeldRead() return at once because of a read
  // held the first time.
  void close(std::string account) {
    std::lock_guard lock(mutex_);
    gated_ = std::move(account);
    waiting_ = 0;
  }
  // Held readers and waitForHeldRead() share one condition variable, so the wake-up goes to all of
  // them and each checks its own condition. Opening a gate that is already open does no harm,
  // which TearDown() relies on.
  void open() {
    std::lock_guard lock(mutex_);
    gated_.reset();
    changed_.notify_all();
  }
  // Blocks until a read is held at the gate.
  bool waitForHeldRead() {
    // The bound is real time. When no read arrives the result is false, so the caller's
    // ASSERT_TRUE ends the test instead of letting it hang.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return waiting_ > 0; });
  }

  // Writes, listings and removals pass straight through; only copyData() looks at the gate.
  OSStatus add(const KeychainQuery& q, std::span<const std::uint8_t> d, std::string_view a) override {
    return inner.add(q, d, a);
  }
  OSStatus update(const KeychainQuery& q, std::span<const std::uint8_t> d, std::string_view a) override {
    return inner.update(q, d, a);
  }
  KeychainCopyResult copyData(const KeychainQuery& query) override {
    {
      // The lock ends with this block, before the inner read. While a reader is held, wait() gives
      // the mutex up, so open() can take it and let the reader go on.
      std::unique_lock lock(mutex_);
      // Reads of other accounts pass even while the gate is closed. The count is raised before the
      // wait so that a test can see the read is held, not merely on its way.
      if (gated_ && query.account == gated_) {
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !gated_; });
      }
    }
    return inner.copyData(query);
  }
  KeychainListResult copyAll(const KeychainQuery& query) override { return inner.copyAll(query); }
  OSStatus remove(const KeychainQuery& query) override { return inner.remove(query); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // The account being held; no value means the gate is open.
  std::optional<std::string> gated_;
  int waiting_ = 0;
};

// What one call of the provider ended with.
struct CallResult {
  // require() fills exactly one of the two. Equality compares both, so a test that expects an
  // error also checks that no token came along with it.
  std::optional<std::string> token;
  std::optional<ErrorKind> error;
  friend bool operator==(const CallResult&, const CallResult&) = default;
};

// The keychain helper, the provider's clock, the revocation handler and the log backend are shared
// by the whole process. SetUp() points them at this fixture's members, and TearDown() detaches the
// handler, the log writer and the clock again before those members are destroyed.
class AccessTokenProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/pandrel-token-provider-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    settings_ = std::make_unique<runtime::SettingsStore>(dir_ / "settings.json");
    KeychainHelper::configure(keychain_, *settings_);
    // The clock starts at the real date and then moves only when a test advances it. A
    // confirmation pause therefore lasts until the test calls advance(), however slow the machine
    // is.
    clock_ = std::make_shared<runtime::VirtualClock>(std::chrono::system_clock::now());
    AccessTokenProvider::setClock(clock_);
    server_ = devserver::startDevServer(folder_.path());
    DeviceRevocation::shared().setHandler([this] { ++handlerRuns_; });
    // Debug level lets the writer capture the low-level lines too. Both logged() and the search
    // for tokens in TearDown() depend on them.
    LogBackend::shared().setMinimumLevel(LogLevel::debug);
    LogBackend::shared().setWriter([this](std::string_view line) {
      std::lock_guard lock(linesMutex_);
      lines_.emplace_back(line);
    });
  }

  void TearDown() override {
    // A test that stopped at a failed ASSERT may have left the gate closed with a refresh held
    // behind it; opening it lets that refresh finish.
    keychain_->open();
    // The handler captures the fixture. It is taken out first, so that no later revocation starts
    // it, and then the run already under way is waited for, since it may still be counting in
    // handlerRuns_.
    DeviceRevocation::shared().setHandler({});
    DeviceRevocation::shared().latestRun().wait();
    // The writer captures the fixture too, and takes linesMutex_. It is detached before the lines
    // are searched.
    LogBackend::shared().setWriter(nullptr);
    LogBackend::shared().setMinimumLevel(LogLevel::info);
    AccessTokenProvider::setClock(nullptr);
    // A refresh still running here would carry on into the next test, with that test's keychain
    // and clock.
    EXPECT_FALSE(AccessTokenProvider::isRefreshing());
    // No captured line holds any token text this test saw.
    std::lock_guard lock(linesMutex_);
    for (const std::string& line : lines_) {
      for (const std::string& secret : secrets_) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "a log line holds a token: " << line;
      }
    }
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A developer sign-in stored as the application stores it, with `accessToken` in place of the
  // service's when given.
  AuthSessionClient::Session signIn(std::optional<std::string> accessToken = std::nullopt,
                                    const std::string& deviceID = "mac-1") {
    const AuthSessionClient client(server_->baseURL(), session_);
    auto session = client.signInAsDeveloper("ada", deviceID, "Ada's Mac", common::v1::DEVICE_PLATFORM_MACOS).session;
    if (accessToken) session.accessToken = *accessToken;
    KeychainHelper::saveRefreshToken(session.refreshToken);
    KeychainHelper::saveAccessToken(session.accessToken);
    // Both tokens are noted as secrets, so TearDown() fails the test if either turns up in a log
    // line.
    remember(session.accessToken);
    remember(session.refreshToken);
    return session;
  }

  void remember(const std::string& secret) {
    std::lock_guard lock(linesMutex_);
    // Very short texts could occur in a log line by chance, and an empty one would be found in
    // each line.
    if (secret.size() >= 8) secrets_.push_back(secret);
  }

  // KeychainHelper's memory cache holds the access token only, so the refresh reads the refresh
  // token from the keychain (where the gate can hold it). Every keychain call runs under one lock;
  // callers find the access token in the cache and never wait behind a held read.
  void cacheOnlyTheAccessToken() {
    // Configuring again empties the cache; the load that follows puts back the access token alone.
    KeychainHelper::configure(keychain_, *settings_);
    (void)KeychainHelper::loadAccessToken();
  }

  // Turns the provider's outcome into a comparable value. Exceptions of other types are not caught
  // here and so fail the test that meets them.
  CallResult require() {
    try {
      // The text is copied out within the same expression, because the view belongs to a temporary
      // that is gone once the statement ends.
      std::string token(AccessTokenProvider::requireAccessToken(server_->baseURL(), session_).view());
      remember(token);
      return {std::move(token), std::nullopt};
    } catch (const AccessTokenProviderError& error) {
      return {std::nullopt, error.kind()};
    }
  }

  runtime::Task<CallResult> requireOnTask() {
    // The task holds a bare pointer to the fixture, so a test has to collect its callers before it
    // ends.
    return runtime::spawn([this] { return require(); });
  }

  // Counts requests as they reach the service, including those a fault answers: one rejected
  // refresh and its confirmation make 2. Clearing the request log starts the count again.
  std::size_t refreshRequests() const {
    std::size_t count = 0;
    for (const auto& entry : server_->requests().entries()) count += entry.path == kRefreshSessionPath ? 1 : 0;
    return count;
  }

  void addFault(Fault fault) { server_->faults().add(std::move(fault)); }
  // The service's next refresh reply is `reply`.
  static Fault refreshReply(const auth::v1::RefreshSessionResponse& reply) {
    Fault fault;
    fault.kind = Fault::Kind::status;
    fault.path = kRefreshSessionPath;
    fault.status = 200;
    fault.statusGiven = true;
    fault.contentType = "application/proto";
    fault.body = reply.SerializeAsString();
    fault.remaining = 1;
    return fault;
  }
  // `times` decides how a rejection ends. With 1 the confirming attempt reaches the real service
  // and can succeed; with 2 the confirmation is rejected as well.
  static Fault connectError(Code code, int reason, int times) {
    Fault fault;
    fault.kind = Fault::Kind::connectError;
    fault.path = kRefreshSessionPath;
    fault.code = code;
    fault.reason = reason;
    fault.remaining = times;
    return fault;
  }

  // Waits (real time, bounded) until `count` callers wait for the refresh in flight.
  static bool waitForWaiters(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The caller whose call started the refresh counts as a waiter too, so twenty callers give 20.
    // The deadline uses the steady clock because the virtual one stands still unless it is
    // advanced.
    while (AccessTokenProvider::refreshWaiterCount() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // Matches part of a line, so tests can name an event and its leading fields without the rest.
  // The lock is needed because tasks may be logging from other threads at the same moment.
  bool logged(std::string_view text) {
    std::lock_guard lock(linesMutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  // Reads the inner backend directly, past the gate and past KeychainHelper's cache, so it shows
  // what was really written. An absent item and an item without data both give no value.
  std::optional<std::string> storedItem(const std::string& account) {
    const auto item = keychain_->inner.item(kService, account);
    if (!item || !item->data) return std::nullopt;
    return std::string(item->data->begin(), item->data->end());
  }

  std::filesystem::path dir_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<GatedKeychain> keychain_ = std::make_shared<GatedKeychain>();
  std::shared_ptr<runtime::VirtualClock> clock_;
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<connect::HTTPClient> session_ = std::make_shared<connect::CurlHTTPClient>();
  // Atomic because the handler may run on another thread than the test that reads the count.
  std::atomic<int> handlerRuns_{0};
  // Guards both lines_ and secrets_; tasks add to the two while the test reads.
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> secrets_;
};

TEST_F(AccessTokenProviderTest, ATokenWithinAMinuteOfItsExpiryIsRefreshed) {
  const runtime::Date t = clock_->date();
  // Works at any fraction of a second. If t ends in .7, the first claim is cut to 0.7 seconds
  // below the limit of t + 60 s and is expired, while the second is cut to 0.3 seconds above it
  // and still holds.
  const std::string soon = tokenExpiringAt(t + 60s);
  const std::string later = tokenExpiringAt(t + 61s);
  signIn(later);
  EXPECT_EQ(require(), (CallResult{later, std::nullopt}));
  EXPECT_EQ(refreshRequests(), 0U);

  KeychainHelper::saveAccessToken(soon);
  const CallResult renewed = require();
  // The error is read only when the assertion fails, that is, when there is no token; in that case
  // require() has set the error.
  ASSERT_TRUE(renewed.token) << static_cast<int>(*renewed.error);
  EXPECT_NE(*renewed.token, soon);
  EXPECT_EQ(refreshRequests(), 1U);
  EXPECT_EQ(KeychainHelper::loadAccessToken(), *renewed.token);
  EXPECT_TRUE(logged("access_token_refresh_required reason=expired_or_rejected"));
  EXPECT_TRUE(logged("refresh_token_rotated"));
  EXPECT_TRUE(logged("access_token_refresh_completed"));
}

// A stored token past the bounds goes the way of any token without an expiry: it is renewed, however
// far off the expiry its payload names.
TEST_F(AccessTokenProviderTest, AStoredTokenPastTheBoundsIsRenewed) {
  // The claim is an hour ahead and the payload is small. The added signature characters alone push
  // the token over its size bound.
  const std::string oversized =
      tokenExpiringAt(clock_->date() + 1h) + std::string(AccessTokenProvider::kMaxTokenBytes, 's');
  signIn(oversized);
  const CallResult renewed = require();
  ASSERT_TRUE(renewed.token.has_value());
  EXPECT_NE(*renewed.token, oversized);
  EXPECT_EQ(refreshRequests(), 1U);
  // The renewed token is within the bounds, so the second call gets it from storage and the
  // request count stays at 1.
  EXPECT_EQ(require(), renewed);
  EXPECT_EQ(refreshRequests(), 1U);
}

TEST_F(AccessTokenProviderTest, TwentyCallersShareOneRefreshAndItsResult) {
  signIn(tokenExpiringAt(clock_->date() - 1h));
  cacheOnlyTheAccessToken();
  // The gate has to be closed before the first caller starts; otherwise the refresh could be over
  // before the others arrive.
  keychain_->close("refresh-token");

  std::vector<runtime::Task<CallResult>> callers;
  for (int i = 0; i < 20; ++i) callers.push_back(requireOnTask());
  ASSERT_TRUE(keychain_->waitForHeldRead());
  // All twenty must be waiting before the gate opens. A late caller would miss the refresh in
  // flight; in the failing round below it would start another one and the count would be wrong.
  ASSERT_TRUE(waitForWaiters(20));
  // The loop below expects the shared token from this caller too, so cancelling one caller neither
  // stops the refresh nor changes what that caller gets.
  callers[7].cancel();  // a caller that stops waiting changes nothing
  keychain_->open();

  std::optional<std::string> shared;
  for (auto& caller : callers) {
    const CallResult result = caller.get();
    ASSERT_TRUE(result.token.has_value());
    if (!shared) shared = result.token;
    EXPECT_EQ(result.token, shared);
  }
  EXPECT_EQ(refreshRequests(), 1U);
  EXPECT_EQ(KeychainHelper::loadAccessToken(), *shared);

  // A refresh failing by fault reaches all twenty; the next call starts a new one.
  KeychainHelper::saveAccessToken(tokenExpiringAt(clock_->date() - 1h));
  // The first refresh went through KeychainHelper, so the cache is reduced to the access token
  // again. Otherwise the refresh token might come from memory and no read would stop at the gate.
  cacheOnlyTheAccessToken();
  addFault(connectError(Code::unavailable, 0, 1));
  keychain_->close("refresh-token");
  callers.clear();
  for (int i = 0; i < 20; ++i) callers.push_back(requireOnTask());
  ASSERT_TRUE(keychain_->waitForHeldRead());
  ASSERT_TRUE(waitForWaiters(20));
  keychain_->open();
  for (auto& caller : callers) EXPECT_EQ(caller.get(), (CallResult{std::nullopt, ErrorKind::refreshFailed}));
  // The count runs on from the first round: one successful refresh and one failed one. The failure
  // is not kept, so the call after it makes the third request.
  EXPECT_EQ(refreshRequests(), 2U);
  EXPECT_TRUE(logged("access_token_refresh_failed error_code=unavailable"));

  const CallResult twentyFirst = require();
  EXPECT_TRUE(twentyFirst.token.has_value());
  EXPECT_NE(twentyFirst.token, shared);
  EXPECT_EQ(refreshRequests(), 3U);
}

TEST_F(AccessTokenProviderTest, AValidTokenCostsNoKeychainReadAndNoRequestUntilInvalidated) {
  const auto session = signIn();
  EXPECT_EQ(require().token, session.accessToken);
  // Both records are cleared after the first call, so the zeros below cover just the fifty
  // repeated calls.
  keychain_->inner.resetCounters();
  server_->requests().clear();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(require().token, session.accessToken);
  EXPECT_EQ(keychain_->inner.totalCalls(), 0U);
  EXPECT_TRUE(server_->requests().entries().empty());

  // Refused by the service: renewed although "exp" is an hour away.
  AccessTokenProvider::invalidateCachedAccessToken();
  // The token stays readable and unexpired. Its place among the refused tokens is what makes the
  // next call refresh.
  EXPECT_EQ(AccessTokenProvider::refusedTokenCount(), 1U);
  const CallResult renewed = require();
  ASSERT_TRUE(renewed.token.has_value());
  EXPECT_NE(renewed.token, session.accessToken);
  EXPECT_EQ(refreshRequests(), 1U);
  EXPECT_EQ(AccessTokenProvider::refusedTokenCount(), 0U) << "a successful refresh empties the set";

  // The same effect for a token passed in by the caller, here the one just handed out.
  AccessTokenProvider::invalidateAccessToken(*renewed.token);
  EXPECT_NE(require().token, renewed.token);
  EXPECT_EQ(refreshRequests(), 2U);
}

TEST_F(AccessTokenProviderTest, ARotatedRefreshTokenIsWrittenBeforeTheAccessToken) {
  using Op = InMemoryKeychainBackend::Operation;
  const auto session = signIn(tokenExpiringAt(clock_->date() - 1h));
  keychain_->inner.resetCounters();
  ASSERT_TRUE(require().token.has_value());
  // The accounts come in the order of the calls, so the positions prove the order of the writes.
  // Stopping between them leaves an old access token beside a current refresh token, which can be
  // renewed; the reverse order could leave a refresh token that has already been replaced.
  const auto added = keychain_->inner.accountsCalled(Op::add);
  ASSERT_EQ(added.size(), 2U);
  EXPECT_EQ(added[0], "refresh-token");
  EXPECT_EQ(added[1], "access-token");
  const auto rotated = storedItem("refresh-token");
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(*rotated, session.refreshToken);
  remember(*rotated);

  // Without a new refresh token only the access token is written.
  auth::v1::RefreshSessionResponse reply;
  reply.set_access_token(tokenExpiringAt(clock_->date() + 2h));
  addFault(refreshReply(reply));
  keychain_->inner.resetCounters();
  // Calling the refresh directly renews the token although the stored one is still good, which
  // require() would simply have returned.
  EXPECT_EQ(AccessTokenProvider::refreshAccessToken(server_->baseURL(), session_, 0).view(), reply.access_token());
  EXPECT_EQ(keychain_->inner.accountsCalled(Op::add), (std::vector<std::optional<std::string>>{"access-token"}));
  // A reply without a refresh token must leave the stored one alone and not overwrite it with the
  // empty field.
  EXPECT_EQ(storedItem("refresh-token"), rotated);
  EXPECT_EQ(storedItem("access-token"), reply.access_token());
}

TEST_F(AccessTokenProviderTest, AReplyWithoutAnAccessTokenIsAFailedRefreshAndStoresNothing) {
  const std::string expired = tokenExpiringAt(clock_->date() - 1h);
  const auto session = signIn(expired);
  auth::v1::RefreshSessionResponse reply;
  // Storing this token would replace the working one with a text the service did not issue. The
  // reply has to be checked for an access token before either of its tokens is written.
  reply.set_refresh_token("rt_rotated_with_an_empty_access_token");
  addFault(refreshReply(reply));
  remember(reply.refresh_token());

  EXPECT_EQ(require(), (CallResult{std::nullopt, ErrorKind::refreshFailed}));
  EXPECT_EQ(storedItem("access-token"), expired);
  EXPECT_EQ(storedItem("refresh-token"), session.refreshToken);
  EXPECT_TRUE(require().token.has_value()) << "the stored credentials still work";
}

TEST_F(AccessTokenProviderTest, ARejectionAcceptedOnConfirmationKeepsTheCredentials) {
  signIn(tokenExpiringAt(clock_->date() - 1h));
  addFault(connectError(Code::unauthenticated, 10, 1));
  auto caller = requireOnTask();
  // The timer must exist before the clock is advanced. Advancing first would set the pause from
  // the later time, and it would then not end.
  ASSERT_TRUE(clock_->waitForPendingTimers(1));
  EXPECT_FALSE(caller.isFinished()) << "the confirmation waits for the virtual second";
  EXPECT_TRUE(logged("access_token_refresh_rejected action=confirm"));
  clock_->advance(1s);
  const CallResult result = caller.get();
  EXPECT_TRUE(result.token.has_value());
  // The rejected request and its confirmation. Because the second was accepted, the handler did
  // not run and the rejected flag stayed clear.
  EXPECT_EQ(refreshRequests(), 2U);
  EXPECT_TRUE(logged("access_token_refresh_recovered attempt=confirmation"));
  EXPECT_EQ(handlerRuns_, 0);
  EXPECT_FALSE(KeychainHelper::refreshCredentialRejectedFlag());
}

TEST_F(AccessTokenProviderTest, ARejectionConfirmedErasesTheCredentialsAndSignsOutOnce) {
  signIn(tokenExpiringAt(clock_->date() - 1h));
  // Two rejections cover the first attempt and the confirmation, so the service itself is not
  // asked in this round.
  addFault(connectError(Code::unauthenticated, 10, 2));
  std::vector<runtime::Task<CallResult>> callers;
  for (int i = 0; i < 5; ++i) callers.push_back(requireOnTask());
  ASSERT_TRUE(clock_->waitForPendingTimers(1));
  ASSERT_TRUE(waitForWaiters(5));
  clock_->advance(1s);
  for (auto& caller : callers) EXPECT_EQ(caller.get(), (CallResult{std::nullopt, ErrorKind::notAuthenticated}));
  // The callers can have their answers before the sign-out handler has finished, so its run is
  // waited for before it is counted.
  DeviceRevocation::shared().latestRun().wait();
  EXPECT_EQ(handlerRuns_, 1);
  EXPECT_TRUE(KeychainHelper::refreshCredentialRejectedFlag());
  EXPECT_FALSE(storedItem("access-token").has_value());
  EXPECT_FALSE(storedItem("refresh-token").has_value());
  EXPECT_TRUE(logged("access_token_refresh_failed error_code=credentials_rejected attempts=2"));
  EXPECT_EQ(refreshRequests(), 2U);

  // Every later call fails at once, without a request.
  EXPECT_EQ(require(), (CallResult{std::nullopt, ErrorKind::notAuthenticated}));
  // The flag answers this call as well: the verdict is given without another request, and the
  // handler is not run a second time.
  EXPECT_EQ(AccessTokenProvider::confirmSessionVerdict(server_->baseURL(), session_, 0), SessionVerdict::ended);
  AccessTokenProvider::invalidateCachedAccessToken();
  // The access token was erased, so there is nothing to mark as refused.
  EXPECT_EQ(AccessTokenProvider::refusedTokenCount(), 0U);
  EXPECT_EQ(refreshRequests(), 2U);
  EXPECT_EQ(handlerRuns_, 1);

  // Until a new refresh token is saved.
  signIn(tokenExpiringAt(clock_->date() - 1h));
  // Saving a refresh token clears the flag, and with it the block on refreshing.
  EXPECT_FALSE(KeychainHelper::refreshCredentialRejectedFlag());
  EXPECT_TRUE(require().token.has_value());
  EXPECT_EQ(refreshRequests(), 3U);
}

TEST_F(AccessTokenProviderTest, ARefreshTokenSavedDuringThePauseIsKept) {
  const std::string expired = tokenExpiringAt(clock_->date() - 1h);
  signIn(expired);
  // Both attempts are rejected, as in a confirmed sign-out. What differs is the new refresh token
  // saved during the pause.
  addFault(connectError(Code::unauthenticated, 8, 2));
  auto caller = requireOnTask();
  ASSERT_TRUE(clock_->waitForPendingTimers(1));
  KeychainHelper::saveRefreshToken("rt_saved_by_a_new_sign_in");
  remember("rt_saved_by_a_new_sign_in");
  clock_->advance(1s);
  // The callers are told of a failed refresh, not of a lost sign-in, because the credentials now
  // stored are not the ones that were rejected.
  EXPECT_EQ(caller.get(), (CallResult{std::nullopt, ErrorKind::refreshFailed}));
  EXPECT_EQ(storedItem("refresh-token"), "rt_saved_by_a_new_sign_in");
  EXPECT_EQ(storedItem("access-token"), expired);
  EXPECT_FALSE(KeychainHelper::refreshCredentialRejectedFlag());
  EXPECT_TRUE(logged("access_token_refresh_rejected action=keep_replacement_credentials"));
  DeviceRevocation::shared().latestRun().wait();
  EXPECT_EQ(handlerRuns_, 0);
}

TEST_F(AccessTokenProviderTest, ARefreshThatMeetsANewSignInDropsItsResult) {
  const std::string expired = tokenExpiringAt(clock_->date() - 1h);
  signIn(expired);
  Fault delay;
  delay.kind = Fault::Kind::delay;
  delay.path = kRefreshSessionPath;
  // Longer than the 30 seconds the test waits for the request, so the reply cannot arrive by
  // itself before the new refresh token has been saved.
  delay.delay = 60s;
  delay.remaining = 1;
  addFault(delay);
  auto caller = requireOnTask();
  // Once the service holds the request, a sign-in stores new credentials; then the reply comes.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (refreshRequests() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The refresh has already sent the old refresh token by now, so its reply belongs to the
  // replaced sign-in. Storing that reply would overwrite the new credentials.
  ASSERT_EQ(refreshRequests(), 1U);
  KeychainHelper::saveRefreshToken("rt_saved_while_refreshing");
  remember("rt_saved_while_refreshing");
  server_->faults().clear();  // ends the delay
  EXPECT_EQ(caller.get(), (CallResult{std::nullopt, ErrorKind::refreshFailed}));
  EXPECT_EQ(storedItem("refresh-token"), "rt_saved_while_refreshing");
  EXPECT_EQ(storedItem("access-token"), expired);
  EXPECT_TRUE(logged("access_token_refresh_discarded reason=credentials_replaced"));
}

TEST_F(AccessTokenProviderTest, ALockedKeychainIsLocked) {
  signIn(tokenExpiringAt(clock_->date() - 1h));
  KeychainHelper::configure(keychain_, *settings_);  // a new process: nothing cached
  keychain_->inner.setLocked(true);
  // A locked keychain says nothing about whether credentials exist, so this must differ from
  // notAuthenticated, which would send the user to sign in again.
  EXPECT_EQ(require(), (CallResult{std::nullopt, ErrorKind::locked}));
  EXPECT_TRUE(logged("access_token_read_deferred reason=keychain_locked"));
  AccessTokenProvider::invalidateCachedAccessToken();
  EXPECT_TRUE(logged("access_token_invalidation_deferred reason=keychain_locked"));

  // The access token cached, the refresh token not: the refresh finds the keychain locked.
  keychain_->inner.setLocked(false);
  (void)KeychainHelper::loadAccessToken();
  keychain_->inner.setLocked(true);
  // This time the expired access token comes from the cache and the call gets one step further, to
  // reading the refresh token. It stops there, before a request is made.
  EXPECT_EQ(require(), (CallResult{std::nullopt, ErrorKind::locked}));
  EXPECT_TRUE(logged("access_token_refresh_deferred reason=keychain_locked"));
  EXPECT_EQ(refreshRequests(), 0U);
  keychain_->inner.setLocked(false);
}

TEST_F(AccessTokenProviderTest, MissingCredentialsAndKeychainFailures) {
  using Op = InMemoryKeychainBackend::Operation;
  // Nothing stored: notAuthenticated without a request.
  EXPECT_EQ(require(), (CallResult{std::nullopt, ErrorKind::notAuthenticated}));
  EXPECT_TRUE(logged("access_token_refresh_unavailable reason=refresh_token_missing"));
  EXPECT_EQ(refreshRequests(), 0U);

  // The refreshed token cannot be written: network, carrying the keychain's error.
  signIn(tokenExpiringAt(clock_->date() - 1h));
  // Add and update are both made to fail, so the write fails whichever of the two it uses.
  keychain_->inner.fail(Op::add, "access-token", kKeychainServiceFailure, 2);
  keychain_->inner.fail(Op::update, "access-token", kKeychainServiceFailure, 2);
  try {
    (void)AccessTokenProvider::requireAccessToken(server_->baseURL(), session_);
    // Reached only if the call returns. The service did issue a token, but handing out one that
    // was not stored would hide the failed write.
    ADD_FAILURE() << "a token that could not be stored was handed out";
  } catch (const AccessTokenProviderError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::network);
    EXPECT_TRUE(errorAs<KeychainError>(error.underlyingError()).has_value());
  }
  EXPECT_TRUE(logged("access_token_refresh_failed error_code=keychain_write"));
  keychain_->inner.clearFailures();
}

TEST_F(AccessTokenProviderTest, SessionVerdicts) {
  signIn();
  EXPECT_EQ(AccessTokenProvider::confirmSessionVerdict(server_->baseURL(), session_, 1'000'000'000), SessionVerdict::alive);

  Fault drop;
  drop.kind = Fault::Kind::drop;
  drop.path = kRefreshSessionPath;
  drop.remaining = 1;
  addFault(drop);
  // A dropped connection proves nothing about the session, so the verdict stays open and the
  // credentials are kept; the next step still finds a session to end.
  EXPECT_EQ(AccessTokenProvider::confirmSessionVerdict(server_->baseURL(), session_, 1'000'000'000),
            SessionVerdict::undetermined);
  EXPECT_TRUE(logged("session_verdict_undetermined action=keep_session"));
  EXPECT_TRUE(logged("access_token_refresh_failed error_code=network"));

  addFault(connectError(Code::unauthenticated, 9, 2));
  // Nothing advances the virtual clock in this test, so this call has to reach its verdict without
  // waiting on it.
  EXPECT_EQ(AccessTokenProvider::confirmSessionVerdict(server_->baseURL(), session_, 0), SessionVerdict::ended);
  DeviceRevocation::shared().latestRun().wait();
  EXPECT_EQ(handlerRuns_, 1);
}

TEST_F(AccessTokenProviderTest, ErrorsBridgeWithTheirCase) {
  const auto locked = bridgeError(AccessTokenProviderError::locked());
  EXPECT_EQ(locked.domain, "pandrel.core.AccessTokenProviderError");
  // Pins the number of this case, as 651 does for the network case. Reordering the cases would
  // change the codes seen by whoever compares them.
  EXPECT_EQ(locked.code, 4);
  const auto network = bridgeError(AccessTokenProviderError::network(
      std::make_exception_ptr(connect::HTTPError(connect::HTTPError::Code::timedOut, "timed out"))));
  EXPECT_EQ(network.code, 0);
  // The cause passed to network() has to survive bridging, so that a timeout can still be told
  // from other network errors.
  EXPECT_TRUE(static_cast<bool>(network.underlyingError));
}

}  // namespace
}  // namespace pandrel::core

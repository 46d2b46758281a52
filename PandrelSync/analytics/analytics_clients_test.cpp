// The install-attribution lookup and the push identity client against the stand-in service over
// real sockets, with faults injected there; the signed-in account in an in-memory keychain.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "analytics/install_attribution_client.h"
#include "analytics/push_identity_client.h"
#include "core/connect/curl_http_client.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/transient_request_retry.h"
#include "devserver_test_support.h"
#include "faults.h"
#include "runtime/clock.h"
#include "runtime/settings_store.h"
#include "runtime/task.h"
#include "services/telemetry.h"

namespace pandrel::analytics {
namespace {

using namespace std::chrono_literals;
using Channel = InstallAttribution::Channel;

// These paths both aim the faults and pick requests out of the server's record, so they must match
// what the clients send. With a wrong path the check that nothing was sent would pass without
// proving anything.
constexpr const char* kResolvePath = "/pandrel.productanalytics.v1.InstallAttributionService/ResolveInstallAttribution";
constexpr const char* kPushPath = "/pandrel.productanalytics.v1.PushIdentityService/GetPushIdentityToken";

devserver::Fault faultFrom(const nlohmann::json& json) { return devserver::Fault::fromJSON(json); }

// Each test has its own server, data folder and empty keychain, and so starts signed out until it
// calls signIn().
class AnalyticsClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver::startDevServer(folder_.path() / "data");
    settings_ = std::make_unique<runtime::SettingsStore>(folder_.path() / "settings.json");
    KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), *settings_);
  }
  void TearDown() override { server_->stop(); }

  // Registers a session with the server and stores its ids and tokens in the keychain, since the
  // push client is handed no credentials when it is made. `accessToken_` keeps the first access
  // token for comparison with the header sent.
  void signIn() {
    const devserver::IssuedSession session = devserver::registerMacBesidePhone(*server_, "mac-analytics");
    KeychainHelper::saveUserId(session.userID);
    KeychainHelper::saveDeviceId(session.deviceID);
    KeychainHelper::saveRefreshToken(session.refreshToken);
    KeychainHelper::saveAccessToken(session.accessToken);
    accessToken_ = session.accessToken;
  }
  // How `token` resolves from now on (a wire channel number, ids when given).
  void setAttribution(const std::string& token, int channel, std::optional<std::int64_t> campaign = std::nullopt,
                      std::optional<std::int64_t> adGroup = std::nullopt) {
    nlohmann::json body = {{"token", token}, {"channel", channel}};
    // An id that is not given is left out of the body, so the server sees it as absent and not as
    // zero.
    if (campaign) body["campaignId"] = *campaign;
    if (adGroup) body["adGroupId"] = *adGroup;
    httplib::Client control("127.0.0.1", server_->port());
    const auto reply = control.Post("/_control/install-attributions", body.dump(), "application/json");
    // Must come before the status check: a request that failed has no response to read. A failed
    // ASSERT ends this helper, not the test that called it.
    ASSERT_TRUE(reply) << "control request failed";
    ASSERT_EQ(reply->status, 200) << reply->body;
  }
  // The long default keeps a slow machine from failing a lookup that should succeed; the fault
  // cases pass a short time-out.
  InstallAttribution resolve(const std::string& token, std::chrono::milliseconds timeout = 30s) {
    return resolveInstallAttribution(token, InstallAttributionLookup{server_->baseURL(), session_, timeout});
  }

  // Declared first and so destroyed last, after the server that keeps its data in it.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<connect::HTTPClient> session_ = std::make_shared<connect::CurlHTTPClient>();
  std::string accessToken_;
};

TEST_F(AnalyticsClientsTest, AttributionFollowsTheRepliedChannel) {
  // Channel 3 is organic and 2 is search ads. Campaign 7 is set on an organic token to show that
  // ids are dropped for that channel.
  setAttribution("organic-7", 3, 7);
  setAttribution("ads-42", 2, 42);
  setAttribution("ads-both", 2, 42, 9);
  setAttribution("ads-none", 2);
  // Channels 0, 1 and 99 all come out as unknown, their campaign 5 dropped. 99 stands for a
  // channel this client has no name for, which must not count as an error.
  setAttribution("unspecified", 0, 5);
  setAttribution("unknown", 1, 5);
  setAttribution("future-99", 99, 5);
  struct Case {
    std::string token;
    InstallAttribution expected;
    AnalyticsProperties properties;
  };
  // Ids that are absent add no property: "ads-none" yields the channel alone. "never-set" was not
  // registered above, so it shows the server's answer for a token it does not know.
  const std::vector<Case> cases = {
      {"organic-7", {Channel::organic, std::nullopt, std::nullopt}, {{"install_channel", AnalyticsValue("organic")}}},
      {"ads-42",
       {Channel::appleSearchAds, 42, std::nullopt},
       {{"install_channel", AnalyticsValue("apple_search_ads")}, {"search_ads_campaign_id", AnalyticsValue(std::int64_t{42})}}},
      {"ads-both",
       {Channel::appleSearchAds, 42, 9},
       {{"install_channel", AnalyticsValue("apple_search_ads")},
        {"search_ads_campaign_id", AnalyticsValue(std::int64_t{42})},
        {"search_ads_ad_group_id", AnalyticsValue(std::int64_t{9})}}},
      {"ads-none", {Channel::appleSearchAds, std::nullopt, std::nullopt}, {{"install_channel", AnalyticsValue("apple_search_ads")}}},
      {"unspecified", InstallAttribution::unknownAttribution(), {{"install_channel", AnalyticsValue("unknown")}}},
      {"unknown", InstallAttribution::unknownAttribution(), {{"install_channel", AnalyticsValue("unknown")}}},
      {"future-99", InstallAttribution::unknownAttribution(), {{"install_channel", AnalyticsValue("unknown")}}},
      {"never-set", InstallAttribution::unknownAttribution(), {{"install_channel", AnalyticsValue("unknown")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const InstallAttribution attribution = resolve(c.token);
    EXPECT_EQ(attribution, c.expected);
    EXPECT_EQ(attribution.properties(), c.properties);
  }
}

// Signing in first gives the test its point: with an empty keychain there would be no credential
// to leak into the request.
TEST_F(AnalyticsClientsTest, AttributionCarriesNoCredentialsEvenWhenSignedIn) {
  signIn();
  setAttribution("organic", 3);
  EXPECT_EQ(resolve("organic").channel, Channel::organic);
  const auto requests = devserver::requestsTo(*server_, kResolvePath);
  // ASSERT, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[0].headers.at("content-type"), std::vector<std::string>{"application/proto"});
}

TEST_F(AnalyticsClientsTest, EveryFailedLookupIsUnknown) {
  // The token does resolve to organic, so an unknown result below comes from the fault and not
  // from the token.
  setAttribution("organic", 3);
  const std::string big(200 * 1024, 'x');
  // The cases fail at different stages: no answer in time, a broken connection, an error status,
  // and a status of 200 whose body is of no use. All must end in the same value, without an
  // exception reaching the caller.
  const std::vector<std::pair<const char*, nlohmann::json>> faults = {
      {"a reply past the time-out", {{"kind", "delay"}, {"delayMs", 3000}}},
      {"a dropped connection", {{"kind", "drop"}}},
      {"a reply cut off mid-body", {{"kind", "dropMidBody"}}},
      {"an error answer", {{"kind", "connectError"}, {"code", "internal"}}},
      {"a reply that is no protocol buffer",
       {{"kind", "status"}, {"status", 200}, {"body", "\xff\xff not a message"}, {"contentType", "application/proto"}}},
      {"a malformed error body", {{"kind", "status"}, {"status", 503}, {"body", "{\"code\": 12"}, {"contentType", "application/json"}}},
      {"an oversized reply", {{"kind", "status"}, {"status", 200}, {"body", big}, {"contentType", "application/proto"}}},
  };
  for (const auto& [what, fault] : faults) {
    SCOPED_TRACE(what);
    nlohmann::json rule = fault;
    rule["path"] = kResolvePath;
    // The fault hits one request. A lookup that tried again after a quick failure could reach the
    // healthy server and return organic, so an unknown result also speaks against a second try.
    rule["count"] = 1;
    // The rule is passed as a JSON value and not as text, since dump() throws on bytes such as
    // "\xff\xff" that are not UTF-8.
    server_->faults().add(faultFrom(rule));
    // The delayed reply takes 3000 ms, so a time-out of 500 ms runs out well before it.
    EXPECT_EQ(resolve("organic", 500ms), InstallAttribution::unknownAttribution());
    // Removes a fault that was not used up, which would otherwise hit the next case.
    server_->faults().clear();
  }
  EXPECT_EQ(resolve("organic").channel, Channel::organic);  // the lookup itself works
}

TEST_F(AnalyticsClientsTest, PushIdentityTokenForTheSignedInUser) {
  signIn();
  const PushIdentityClient client(server_->baseURL(), session_);
  const std::optional<std::string> token = client.token("distinct-1", "com.pandrel.ios");
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->starts_with("push-"));
  EXPECT_EQ(client.token("distinct-1", "com.pandrel.ios"), token);  // derived, so stable
  EXPECT_NE(client.token("", "com.pandrel.ios"), token);           // an empty distinct id is sent too
  const auto requests = devserver::requestsTo(*server_, kPushPath);
  // Three calls made three requests, even though the second asked for the same thing as the first:
  // the client does not cache the token.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].headers.at("authorization"), std::vector<std::string>{"Bearer " + accessToken_});
}

// A missing token alone could also mean that the server refused the request, so the record is
// checked to show that none was sent.
TEST_F(AnalyticsClientsTest, PushIdentityWithoutASessionSendsNothing) {
  const PushIdentityClient client(server_->baseURL(), session_);
  EXPECT_EQ(client.token("distinct-1", "com.pandrel.ios"), std::nullopt);
  EXPECT_TRUE(devserver::requestsTo(*server_, kPushPath).empty());
}

TEST_F(AnalyticsClientsTest, PushIdentityFailuresGiveNoToken) {
  signIn();
  const PushIdentityClient client(server_->baseURL(), session_);
  // An empty body is a valid protocol buffer message whose fields all have their defaults, so it
  // decodes to the token ""; the caller must get none instead. The refused token needs a count of
  // 2, because the client tries once more after a first 401.
  const std::vector<std::pair<const char*, nlohmann::json>> faults = {
      {"an empty token", {{"kind", "status"}, {"status", 200}, {"body", ""}, {"contentType", "application/proto"}}},
      {"an error answer", {{"kind", "connectError"}, {"code", "failed_precondition"}}},
      {"a reply that is no protocol buffer",
       {{"kind", "status"}, {"status", 200}, {"body", "\xff\xff not a message"}, {"contentType", "application/proto"}}},
      {"a malformed error body", {{"kind", "status"}, {"status", 400}, {"body", "<html>"}, {"contentType", "application/json"}}},
      {"a refused token, twice", {{"kind", "connectError"}, {"code", "unauthenticated"}, {"count", 2}}},
  };
  for (const auto& [what, fault] : faults) {
    SCOPED_TRACE(what);
    nlohmann::json rule = fault;
    rule["path"] = kPushPath;
    // With one fault and a healthy server behind it, a retry would bring back a token. The cases
    // without a count therefore also show that these failures are not retried.
    if (!rule.contains("count")) rule["count"] = 1;
    server_->faults().add(faultFrom(rule));
    EXPECT_EQ(client.token("distinct-1", "com.pandrel.ios"), std::nullopt);
    server_->faults().clear();
  }
}

TEST_F(AnalyticsClientsTest, PushIdentityRetriesOnceWithAFreshTokenAfter401) {
  signIn();
  const PushIdentityClient client(server_->baseURL(), session_);
  // The service derives the token from its inputs, so this answer is what the retried call must
  // give too. It is also the first of the three requests counted below.
  const std::optional<std::string> expected = client.token("distinct-1", "com.pandrel.ios");
  server_->faults().add(faultFrom({{"path", kPushPath}, {"count", 1}, {"kind", "connectError"}, {"code", "unauthenticated"}}));
  EXPECT_EQ(client.token("distinct-1", "com.pandrel.ios"), expected);
  const auto requests = devserver::requestsTo(*server_, kPushPath);
  // The first call, the refused attempt and its retry. The refresh between the last two goes to
  // another path and is not in this list.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].status, 401);
  EXPECT_EQ(requests[2].status, 200);
  EXPECT_NE(requests[2].headers.at("authorization"), requests[1].headers.at("authorization"));  // refreshed
}

TEST_F(AnalyticsClientsTest, PushIdentityRetriesTransientFailuresInVirtualTime) {
  signIn();
  const auto clock = std::make_shared<runtime::VirtualClock>();
  // The back-off's sleep and its reading of the time must use the same virtual clock; otherwise
  // advancing it would end the sleep without the retry logic seeing time pass.
  const PushIdentityClient client(server_->baseURL(), session_,
                                  {core::TransientRequestRetry::sleepOn(clock), core::TransientRequestRetry::clockOn(clock)});
  server_->faults().add(faultFrom({{"path", kPushPath}, {"count", 1}, {"kind", "status"}, {"status", 503}}));
  // token() blocks during the back-off, so it runs as a task and leaves this thread free to move
  // the clock. The lambda borrows `client`, which outlives the get() below.
  auto task = runtime::spawn([&] { return client.token("distinct-1", "com.pandrel.ios"); });
  // Advancing before the timer exists would move the time past nothing, and the task would then
  // wait for an advance that does not come.
  ASSERT_TRUE(clock->waitForPendingTimers(1));  // the back-off after the 503
  // One step has to cover the whole back-off, as the clock is not advanced again.
  clock->advance(10s);
  const std::optional<std::string> token = task.get();
  ASSERT_TRUE(token);
  const auto requests = devserver::requestsTo(*server_, kPushPath);
  // One failed attempt and one that succeeded: the retry stops at the first good answer.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].status, 503);
  EXPECT_EQ(requests[1].status, 200);
}

}  // namespace
}  // namespace pandrel::analytics

// Our analytics client against the stand-in's events proxy, over real sockets, its timers in
// virtual time: delivery and retries, identity, flags, person properties while anonymous, and the
// hosts it refuses.
#include "analytics/http_analytics_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "core/connect/curl_http_client.h"
#include "core/log.h"
#include "devserver_test_support.h"
#include "runtime/atomic_file_test_support.h"
#include "services/product_analytics.h"

namespace pandrel::analytics {
namespace {

using namespace std::chrono_literals;
using devserver::Fault;

// The real transport, counting what goes through it.
class CountingHTTPClient final : public connect::HTTPClient {
 public:
  // The count goes up before the transfer, so a request that fails or is cancelled counts too. It
  // is atomic because clients send from their own queue's thread while the test body reads it.
  connect::HTTPResponse perform(const connect::HTTPRequest& request, std::stop_token stop) override {
    ++count;
    return curl.perform(request, stop);
  }
  connect::CurlHTTPClient curl;
  std::atomic<int> count{0};
};

// Member order matters: the folder comes first because the server and the settings store are built
// on its path, and it is removed last. Tests keep their clients in local variables, so a client
// ends before the settings store it refers to.
class HTTPAnalyticsClientTest : public ::testing::Test {
 public:
  HTTPAnalyticsClientTest()
      : server_(devserver::startDevServer(data_.path())),
        clock_(std::make_shared<runtime::VirtualClock>()),
        http_(std::make_shared<CountingHTTPClient>()),
        settings_(std::make_unique<runtime::SettingsStore>(data_.path() / "settings.json")) {}

  // An empty `host` stands for the local server's own address, so a test of an empty host has to
  // build its client itself. Options stay at their defaults: no queue file, and a batch at 20
  // events or after 30 s of virtual time.
  std::unique_ptr<HTTPAnalyticsClient> makeClient(std::string host = "", std::string key = "key-1") {
    AnalyticsConfiguration configuration;
    configuration.projectKey = std::move(key);
    configuration.host = host.empty() ? server_->baseURL() + "/analytics" : host;
    configuration.personProfiles = AnalyticsConfiguration::PersonProfiles::identifiedOnly;
    auto client = std::make_unique<HTTPAnalyticsClient>(*settings_, http_, clock_);
    client->setup(configuration);
    return client;
  }
  std::vector<devserver::StoredAnalyticsEvent> stored() { return devserver::storedAnalyticsEvents(server_->database()); }
  // Counts every request that reached the path, including those a fault answered, whereas stored()
  // shows only the events that were accepted.
  std::size_t batchRequests() { return devserver::requestsTo(*server_, "/analytics/batch/").size(); }
  // A fault answers in place of the service, so nothing of that request is stored, even with
  // status 200. With `times` at 1 the next request to the path gets the real answer again.
  void fail(const std::string& path, int status, std::string body = "", int times = 1) {
    Fault fault;
    fault.path = path;
    fault.status = status;
    fault.body = std::move(body);
    fault.remaining = times;
    server_->faults().add(fault);
  }
  // Posts to the stand-in's control endpoints.
  void control(const std::string& path, const nlohmann::json& body) {
    connect::HTTPRequest request;
    request.url = server_->baseURL() + "/_control/" + path;
    request.body = body.dump();
    // Goes through `curl` directly, so control calls stay out of `count`. A failed ASSERT here
    // leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_EQ(http_->curl.perform(request, {}).statusCode, 200) << path;
  }

  devserver::TemporaryFolder data_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<CountingHTTPClient> http_;
  std::unique_ptr<runtime::SettingsStore> settings_;
};

TEST_F(HTTPAnalyticsClientTest, FailedOrGarbledAnswersAreRetriedAndEachEventIsKeptOnce) {
  auto client = makeClient();
  ASSERT_TRUE(client->waitUntilIdle());  // the flags of set-up
  fail("/analytics/batch/", 503);
  client->capture("first", AnalyticsProperties{{"n", 1}});
  client->capture("second", std::nullopt, std::nullopt, std::nullopt);
  client->flush();

  ASSERT_TRUE(clock_->waitForPendingTimers(1));  // the back-off after the 503
  // Added only once the back-off is pending, which means the 503 has been used up and this answer
  // is the one the second attempt meets.
  fail("/analytics/batch/", 200, "<html>busy</html>");
  clock_->advance(1s);
  ASSERT_TRUE(clock_->waitForPendingTimers(1));  // a longer back-off after the garbled answer
  EXPECT_EQ(stored().size(), 0u);
  // The first back-off is the default minimum of 1 s and the second is doubled to 2 s, so one more
  // second would not be enough to bring the third attempt.
  clock_->advance(2s);
  ASSERT_TRUE(client->waitUntilIdle());

  const auto events = stored();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "first");
  EXPECT_EQ(events[0].properties["n"], 1);
  EXPECT_EQ(events[0].apiKey, "key-1");
  EXPECT_EQ(events[1].event, "second");
  EXPECT_EQ(events[0].properties["$session_id"], client->sessionId());
  // Three attempts for one batch: the 503, the garbled 200 and the accepted one. Both events
  // travel in each, yet each is stored once.
  EXPECT_EQ(batchRequests(), 3u);
  EXPECT_EQ(client->queuedEventCount(), 0u);
}

TEST_F(HTTPAnalyticsClientTest, ARejectedBatchIsDroppedAndTheNextOneGoes) {
  auto client = makeClient();
  fail("/analytics/batch/", 400, "{\"error\":\"bad\"}");
  client->capture("dropped", AnalyticsProperties{});
  client->flush();
  // The clock is never moved, so becoming idle here shows that a 400 starts no back-off; a batch
  // kept for retry would hold the client busy until the wait ran out.
  ASSERT_TRUE(client->waitUntilIdle());
  client->capture("kept", AnalyticsProperties{});
  client->flush();
  ASSERT_TRUE(client->waitUntilIdle());
  const auto events = stored();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "kept");
}

TEST_F(HTTPAnalyticsClientTest, AStalledServiceBlocksNoCallerAndEnoughEventsSendThemselves) {
  auto client = makeClient();
  ASSERT_TRUE(client->waitUntilIdle());
  Fault stall;
  stall.kind = Fault::Kind::delay;
  stall.path = "/analytics/batch/";
  // Longer than the client's default request timeout of 10 s, so no normal answer can arrive while
  // the test runs.
  stall.delay = 60s;
  server_->faults().add(stall);

  // Twenty events start a batch by themselves; the service holds it.
  for (int i = 0; i < 20; ++i) client->capture("e" + std::to_string(i), AnalyticsProperties{});
  while (devserver::requestsTo(*server_, "/analytics/batch/").empty()) std::this_thread::yield();
  // Meanwhile every operation returns at once.
  client->capture("more", AnalyticsProperties{});
  client->identify("u-1");
  client->registerProperties({{"device_id_hash", "abc"}});
  // The new id shows at once, although the "$identify" event still waits behind the stalled batch.
  EXPECT_EQ(client->distinctId(), "u-1");
  EXPECT_EQ(client->featureFlag("x", false), std::nullopt);
  // This is the smart pointer's reset(), which destroys the client, not the client's own reset()
  // of the identity.
  client.reset();  // cuts the stalled request short
  EXPECT_EQ(stored().size(), 0u);
}

TEST_F(HTTPAnalyticsClientTest, EventsNotSentByOneClientGoWithTheNextOverTheSameQueueFile) {
  HTTPAnalyticsClientOptions options;
  options.queueFile = data_.path() / "ProductAnalytics" / "pending.json";
  AnalyticsConfiguration configuration;
  configuration.projectKey = "key-1";
  configuration.host = server_->baseURL() + "/analytics";
  // A process killed while it saved the queue left its temporary file: the next save removes it.
  std::filesystem::create_directories(options.queueFile->parent_path());
  const std::filesystem::path abandoned = runtime::plantAbandonedTemporary(*options.queueFile);
  {
    HTTPAnalyticsClient client(*settings_, http_, clock_, options);
    client.setup(configuration);
    client.capture("left", AnalyticsProperties{{"n", 1}});
    client.capture("over", AnalyticsProperties{{"n", 2}});
  }  // ends before its flush interval
  // Two events are below the default `flushAt` of 20 and the virtual clock never moves, so neither
  // trigger for a batch has come.
  EXPECT_EQ(stored().size(), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(options.queueFile->c_str(), &st), 0);
  // The mask leaves the permission bits and strips the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  // Counts the folder's entries: the queue file alone, with neither the planted temporary nor one
  // from the client's own saves beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(options.queueFile->parent_path()), {}), 1);

  HTTPAnalyticsClient next(*settings_, http_, clock_, options);
  // Read before setup(), so the constructor itself must have loaded the file.
  EXPECT_EQ(next.queuedEventCount(), 2u);
  next.setup(configuration);
  // No flush() and no clock step come before this, so events read back from the file have to start
  // going out at set-up.
  ASSERT_TRUE(next.waitUntilIdle());
  const auto events = stored();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "left");
  EXPECT_EQ(events[1].event, "over");
  // A third client over the same file finds nothing, because delivery also rewrote the file;
  // otherwise the next run would send both events again.
  EXPECT_EQ(HTTPAnalyticsClient(*settings_, http_, clock_, options).queuedEventCount(), 0u);
}

TEST_F(HTTPAnalyticsClientTest, IdentityOutlivesTheClientAndResetMakesANewAnonymousPerson) {
  auto client = makeClient();
  const std::string anonymous = client->anonymousId();
  EXPECT_EQ(client->distinctId(), anonymous);
  client->identify("u-1");
  client->identify("u-1");  // once is enough
  client->registerProperties({{"device_id_hash", "h1"}});
  client->capture("after", AnalyticsProperties{{"device_id_hash", "own"}});
  client->flush();
  ASSERT_TRUE(client->waitUntilIdle());

  auto events = stored();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "$identify");
  EXPECT_EQ(events[0].distinctId, "u-1");
  EXPECT_EQ(events[0].properties["$anon_distinct_id"], anonymous);
  EXPECT_EQ(events[1].distinctId, "u-1");
  EXPECT_EQ(events[1].properties["device_id_hash"], "own");  // the event's own value wins

  // Destroys the old client before the next is made. Assigning alone would build the new one first
  // and have two clients over one settings store for a moment.
  client.reset();
  client = makeClient();
  EXPECT_EQ(client->anonymousId(), anonymous);
  EXPECT_EQ(client->distinctId(), "u-1");
  const std::string session = client->sessionId();
  // The client's own reset(), unlike the pointer's above: the object lives on with a new anonymous
  // id and session.
  client->reset();
  EXPECT_NE(client->anonymousId(), anonymous);
  EXPECT_EQ(client->distinctId(), client->anonymousId());
  EXPECT_NE(client->sessionId(), session);
  client->capture("anonymous", AnalyticsProperties{});
  client->flush();
  ASSERT_TRUE(client->waitUntilIdle());
  events = stored();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].distinctId, client->anonymousId());
  EXPECT_FALSE(events[2].properties.contains("device_id_hash"));  // super properties went with the reset
}

TEST_F(HTTPAnalyticsClientTest, PersonPropertiesGoOnlyWithAnIdentifiedPerson) {
  auto client = makeClient();
  const AnalyticsProperties person{{"sync_source", "mac"}};
  // The same properties go in as both "$set" and "$set_once", so one capture checks that both are
  // held back while anonymous and both sent once identified.
  client->capture("anonymous", std::nullopt, person, person);
  client->setPersonProperties(person);
  client->identify("u-1");
  client->capture("identified", std::nullopt, person, person);
  client->setPersonProperties(person);
  client->flush();
  ASSERT_TRUE(client->waitUntilIdle());

  const auto events = stored();
  // Four and not five: the setPersonProperties() call made while anonymous leaves no event.
  ASSERT_EQ(events.size(), 4u);  // anonymous, $identify, identified, $set
  EXPECT_FALSE(events[0].properties.contains("$set"));
  EXPECT_FALSE(events[0].properties.contains("$set_once"));
  EXPECT_EQ(events[0].properties["$process_person_profile"], false);
  EXPECT_EQ(events[2].event, "identified");
  EXPECT_EQ(events[2].properties["$set"]["sync_source"], "mac");
  EXPECT_EQ(events[2].properties["$set_once"]["sync_source"], "mac");
  EXPECT_EQ(events[3].event, "$set");
  EXPECT_EQ(events[3].properties["$set"]["sync_source"], "mac");
}

TEST_F(HTTPAnalyticsClientTest, AnswersNestedPastTheJSONReadersBoundReadAsNone) {
  auto client = makeClient();
  ASSERT_TRUE(client->waitUntilIdle());
  // The flags beside a member nesting `depth` levels in all.
  const auto answer = [](int depth) {
    // The outer object is the first level, so `depth - 1` arrays make up the rest: 64 gives 63
    // brackets inside the object.
    return R"({"featureFlags":{"beta":true},"extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // 64 levels is the deepest answer still read and 65 the first refused. The empty optionals are
  // spelled out because all pairs in the list must have one type for it to be deduced.
  for (const auto& [depth, flag] : {std::pair{64, std::optional(AnalyticsValue(true))},
                                    std::pair{65, std::optional<AnalyticsValue>()},
                                    std::pair{100000, std::optional<AnalyticsValue>()}}) {
    fail("/analytics/flags/", 200, answer(depth));
    // The fault has to be in place first, since reset() starts a new flag fetch straight away.
    client->reset();
    ASSERT_TRUE(client->waitUntilIdle());
    EXPECT_EQ(client->featureFlag("beta", false), flag) << depth << " deep";
  }
}

TEST_F(HTTPAnalyticsClientTest, FlagsAreFetchedForTheDistinctIdAndMalformedAnswersReadAsNone) {
  control("analytics/flags", {{"flags", {{"onboarding-rating-question", "stars"}, {"beta", true}}}});
  // Flags set without a distinct id serve everyone else; these replace them for "u-1", so the
  // value read tells whose flags were fetched.
  control("analytics/flags", {{"distinctId", "u-1"}, {"flags", {{"onboarding-rating-question", "hearts"}}}});
  auto client = makeClient();
  ASSERT_TRUE(client->waitUntilIdle());
  EXPECT_EQ(client->featureFlag("onboarding-rating-question", false), AnalyticsValue("stars"));
  EXPECT_EQ(client->featureFlag("beta", false), AnalyticsValue(true));

  client->identify("u-1");
  client->flush();
  ASSERT_TRUE(client->waitUntilIdle());
  EXPECT_EQ(client->featureFlag("onboarding-rating-question", true), AnalyticsValue("hearts"));
  client->flush();
  ASSERT_TRUE(client->waitUntilIdle());
  const auto events = stored();
  // "$identify" and one flag event: the earlier reads passed false and captured nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event, "$feature_flag_called");
  EXPECT_EQ(events[1].properties["$feature_flag"], "onboarding-rating-question");
  EXPECT_EQ(events[1].properties["$feature_flag_response"], "hearts");

  // A garbled answer, then one of the wrong shape: no flags.
  for (const char* answer : {"not json", "{\"featureFlags\": [1, 2]}"}) {
    fail("/analytics/flags/", 200, answer);
    client->reset();
    ASSERT_TRUE(client->waitUntilIdle());
    // The service has "beta" on for this anonymous id and the fault serves only once, so a second
    // attempt would have read true. A malformed answer is therefore final, not retried.
    EXPECT_EQ(client->featureFlag("beta", false), std::nullopt) << answer;
  }
  // A failing service is asked again.
  fail("/analytics/flags/", 502);
  client->reset();
  ASSERT_TRUE(clock_->waitForPendingTimers(1));
  // One second is the default first back-off; the second attempt then meets the real answer.
  clock_->advance(1s);
  ASSERT_TRUE(client->waitUntilIdle());
  EXPECT_EQ(client->featureFlag("beta", false), AnalyticsValue(true));
}

TEST_F(HTTPAnalyticsClientTest, WithoutAUsableHostNothingIsSentAndTheLogSaysSoOnce) {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The writer holds references to this test's locals, so it must be taken out again before they
  // go. The lock covers lines logged from other threads.
  LogBackend::shared().setWriter([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  struct Case {
    std::string host, key, reason;
  };
  for (const Case& c : {Case{"", "key-1", "no_host"}, Case{"https://a.example", "", "no_key"},
                        Case{"http://analytics.example", "key-1", "insecure_host"},
                        Case{"analytics", "key-1", "invalid_host"}}) {
    AnalyticsConfiguration configuration;
    configuration.host = c.host;
    configuration.projectKey = c.key;
    HTTPAnalyticsClient client(*settings_, http_, clock_);
    client.setup(configuration);
    // Set up twice on purpose: four clients must leave four log lines, not eight.
    client.setup(configuration);
    client.capture("dropped", AnalyticsProperties{});
    client.identify("u-1");
    client.flush();
    EXPECT_FALSE(client.sending());
    EXPECT_EQ(client.queuedEventCount(), 0u);
    EXPECT_EQ(client.featureFlag("beta", true), std::nullopt);
    EXPECT_TRUE(client.waitUntilIdle());
    // The cases share one settings store, so without this the next client would start as "u-1" and
    // its identify() would change nothing.
    client.reset();
  }
  LogBackend::shared().setWriter(nullptr);
  // Covers flag fetches as well as batches, since all four clients share this transport.
  EXPECT_EQ(http_->count.load(), 0);
  std::vector<std::string> disabled;
  for (const std::string& line : lines) {
    if (line.find("product_analytics_disabled") != std::string::npos) disabled.push_back(line);
  }
  ASSERT_EQ(disabled.size(), 4u);
  EXPECT_NE(disabled[0].find("reason=no_host"), std::string::npos) << disabled[0];
  EXPECT_NE(disabled[2].find("reason=insecure_host"), std::string::npos) << disabled[2];
}

}  // namespace
}  // namespace pandrel::analytics

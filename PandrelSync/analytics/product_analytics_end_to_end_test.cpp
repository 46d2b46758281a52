// End to end: the stand-in as a child process; the facade over our HTTP client, whose identity lives
// in a settings file. start, identify, track and flush reach the stand-in in order; a later run over
// the same settings file identifies the same account without sending anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "analytics/http_analytics_client.h"
#include "analytics/product_analytics.h"
#include "core/connect/curl_http_client.h"
#include "core/log_hash.h"
#include "devserver_process.h"
#include "runtime/serial_queue.h"

namespace pandrel::analytics {
namespace {

class ProductAnalyticsEndToEndTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/pandrel-analytics-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    server_.start(PANDREL_DEVSERVER_PATH, dir_ / "devserver", {"--control"});
  }
  void TearDown() override {
    server_.stop();
    std::filesystem::remove_all(dir_);
  }

  // One run of the program's analytics: a fresh client and facade over the same settings file.
  struct Run {
    std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
    std::unique_ptr<runtime::SettingsStore> settings;
    std::shared_ptr<HTTPAnalyticsClient> client;
    std::unique_ptr<ProductAnalyticsFacade> facade;
    std::shared_ptr<runtime::SerialQueue> queue;
  };
  std::unique_ptr<Run> startRun() {
    auto run = std::make_unique<Run>();
    run->settings = std::make_unique<runtime::SettingsStore>(dir_ / "settings.json");
    run->client = std::make_shared<HTTPAnalyticsClient>(*run->settings, std::make_shared<connect::CurlHTTPClient>(),
                                                        run->clock);
    run->queue = std::make_shared<runtime::SerialQueue>("analytics", run->clock);
    run->facade = std::make_unique<ProductAnalyticsFacade>(
        run->client, run->queue, AnalyticsSettings{"phc-test", server_.baseURL() + "/analytics"});
    run->facade->start();
    return run;
  }
  // Waits for the facade's queue, then flushes the client and waits for it.
  static void flush(Run& run) {
    run.queue->sync([] {});
    run.client->flush();
    ASSERT_TRUE(run.client->waitUntilIdle());
  }
  nlohmann::json control(const std::string& path) {
    connect::CurlHTTPClient http;
    connect::HTTPRequest request;
    request.method = "GET";
    request.url = server_.baseURL() + "/_control/" + path;
    const auto response = http.perform(request, {});
    EXPECT_EQ(response.statusCode, 200) << response.body;
    return nlohmann::json::parse(response.body, nullptr, false);
  }
  std::size_t batchRequests() {
    std::size_t count = 0;
    const nlohmann::json log = control("requests");
    for (const auto& request : log["requests"]) {
      if (request["path"] == "/analytics/batch/") ++count;
    }
    return count;
  }

  std::filesystem::path dir_;
  devserver::DevServerProcess server_;
};

TEST_F(ProductAnalyticsEndToEndTest, IdentifyAndTrackReachTheServiceInOrderAndARestartSendsNothingAgain) {
  {
    auto run = startRun();
    run->facade->identify("u-1", "dev-1");
    run->facade->track(ProductAnalyticsEvent::AppOpened{});
    flush(*run);
  }
  const nlohmann::json stored = control("analytics/events");
  const nlohmann::json& events = stored["events"];
  ASSERT_EQ(events.size(), 3u) << events.dump();
  EXPECT_EQ(events[0]["event"], "$identify");
  EXPECT_EQ(events[1]["event"], "$merge_dangerously");
  EXPECT_EQ(events[1]["properties"]["alias"], LogHash::hash("u-1"));
  EXPECT_EQ(events[2]["event"], "app:open");
  EXPECT_EQ(events[2]["properties"]["platform"], "macos");
  EXPECT_EQ(events[2]["properties"]["device_id_hash"], LogHash::hash("dev-1"));
  for (const auto& event : events) {
    EXPECT_EQ(event["distinctId"], "u-1");
    EXPECT_EQ(event["apiKey"], "phc-test");
  }
  const std::size_t batches = batchRequests();

  {
    auto run = startRun();
    run->facade->identify("u-1", "dev-1");
    flush(*run);
  }
  EXPECT_EQ(control("analytics/events")["events"].size(), 3u);
  EXPECT_EQ(batchRequests(), batches);
}

}  // namespace
}  // namespace pandrel::analytics

// End to end: a process signed in through a private Secret Service scores its message count against
// the stand-in, seeded with other users' contributions. The ranking and the contribution key land
// under their exact keys in the standard settings file; a small move of the count asks nothing, a
// larger one asks again; a month later (on the service's clock and the caller's) the count is
// ranked in the new month's scope under a new key, after the month-old access token is refreshed.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "devserver_test_support.h"
#include "runtime/settings_store.h"
#include "services/anonymous_metrics.h"
#include "testing/child_output.h"
#include "testing/secret_service/secret_service_session.h"

namespace pandrel::analytics {
namespace {

constexpr const char* kIssueToken = "/pandrel.anonymousmetrics.v1.AnonymousMetricService/IssueToken";
constexpr const char* kScore = "/pandrel.anonymousmetrics.v1.AnonymousMetricService/Score";
constexpr const char* kRefreshSession = "/pandrel.auth.v1.AuthService/RefreshSession";
constexpr const char* kMacID = "6f1c1f5e-0000-4000-8000-00000000a11c";

class AnonymousMetricEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<testing::SecretServiceSession>(PANDREL_SECRET_SERVICE_SCRIPT);
    server_ = devserver::startDevServer(folder_.path());
    mac_ = devserver::registerMacBesidePhone(*server_, kMacID);
    // Thirty other users in each of two months, from 1,500 to 45,000 messages.
    std::vector<std::uint32_t> others;
    for (std::uint32_t i = 1; i <= 30; ++i) others.push_back(i * 1500);
    server_->database().transaction([&](devserver::Connection& db) {
      for (const char* scope : {"all_time_messages:2026-12", "all_time_messages:2027-01"}) {
        devserver::seedContributions(db, scope, anonymousmetrics::v1::METRIC_ALL_TIME_MESSAGES, others,
                                     server_->clock().nowMs());
      }
    });
  }

  std::map<std::string, std::string> child(std::vector<std::string> args) {
    return testing::runChild(*session_, PANDREL_ANONYMOUS_METRIC_TEST_CHILD, std::move(args));
  }
  std::map<std::string, std::string> score(const std::string& now, std::int64_t value) {
    return child({"score", server_->baseURL(), now, std::to_string(value)});
  }
  std::size_t count(const std::string& path) const { return devserver::requestsTo(*server_, path).size(); }

  devserver::TemporaryFolder folder_;
  std::unique_ptr<testing::SecretServiceSession> session_;
  std::unique_ptr<devserver::DevServer> server_;
  devserver::IssuedSession mac_;
};

TEST_F(AnonymousMetricEndToEndTest, RanksCachesAndRanksAgainInANewMonth) {
  ASSERT_EQ(child({"seed", mac_.accessToken, mac_.refreshToken, mac_.userID, mac_.deviceID})["seeded"], "1");

  auto out = score("2026-12-15T11:38:34Z", 41234);
  EXPECT_EQ(out["scope"], "all_time_messages:2026-12");
  EXPECT_EQ(out["available"], "1") << out["error"];
  EXPECT_EQ(out["sample_size"], "31");
  EXPECT_EQ(out["percentile"], "87");  // 27 of 31 contributions lie below 41,234
  EXPECT_EQ(out["top_percent"], "13");
  EXPECT_EQ(count(kIssueToken), 1u);
  EXPECT_EQ(count(kScore), 1u);

  // The settings file holds the ranking as data and the key as text, under their exact keys.
  const std::string settingsPath = out["settings"];
  ASSERT_TRUE(settingsPath.starts_with(session_->folder().string())) << settingsPath;
  const std::string scoreKey = "anonymousMetricScore." + mac_.userID + ".all_time_messages_2026-12.all_time_messages";
  const std::string keyKey =
      "anonymousMetricContributionKey." + mac_.userID + ".all_time_messages_2026-12.all_time_messages";
  runtime::SettingsStore settings{std::filesystem::path(settingsPath)};
  const auto data = settings.data(scoreKey);
  ASSERT_TRUE(data.has_value());
  const auto cached = nlohmann::json::parse(std::string(data->begin(), data->end()));
  EXPECT_EQ(cached["value"], 41234);
  EXPECT_EQ(cached["score"]["scope"], "all_time_messages:2026-12");
  EXPECT_EQ(cached["score"]["topPercent"], 13);
  const auto decemberKey = settings.string(keyKey);
  ASSERT_TRUE(decemberKey.has_value());
  EXPECT_EQ(decemberKey->size(), 73u);

  // A small move answers from the cache; a larger one asks again (token and score).
  out = score("2026-12-20T09:00:00Z", 41240);
  EXPECT_EQ(out["available"], "1");
  EXPECT_EQ(count(kIssueToken) + count(kScore), 2u);
  out = score("2026-12-20T09:00:00Z", 45000);
  EXPECT_EQ(out["percentile"], "93");  // 29 of 31 below
  EXPECT_EQ(count(kIssueToken) + count(kScore), 4u);
  settings.synchronize();
  EXPECT_EQ(settings.string(keyKey), decemberKey) << "one key per month";

  // A month later on both clocks: the service refuses the month-old access token once, the token is
  // refreshed, and the count is ranked in January's scope under a new key.
  server_->clock().advance(std::chrono::hours(24 * 31));
  out = score("2027-01-15T12:00:00Z", 45000);
  EXPECT_EQ(out["scope"], "all_time_messages:2027-01");
  EXPECT_EQ(out["available"], "1") << out["error"];
  EXPECT_EQ(count(kRefreshSession), 1u);
  EXPECT_EQ(count(kScore), 3u);
  settings.synchronize();
  const auto januaryKey =
      settings.string("anonymousMetricContributionKey." + mac_.userID + ".all_time_messages_2027-01.all_time_messages");
  ASSERT_TRUE(januaryKey.has_value());
  EXPECT_EQ(januaryKey->size(), 73u);
  EXPECT_NE(*januaryKey, *decemberKey);
  EXPECT_TRUE(settings.data("anonymousMetricScore." + mac_.userID + ".all_time_messages_2027-01.all_time_messages"));
  EXPECT_TRUE(settings.data(scoreKey)) << "old months stay";

  for (const auto& entry : server_->requests().entries()) {
    if (entry.path == kScore) {
      EXPECT_EQ(entry.headers.count("authorization"), 0u);
    } else if (entry.path == kIssueToken) {
      EXPECT_EQ(entry.headers.count("authorization"), 1u);
    }
  }
}

}  // namespace
}  // namespace pandrel::analytics

// End to end: a process signed in through a private Secret Service records 120 journey events from a
// pool task through the process's reporter, which uploads them to the stand-in running as a child
// process. The stand-in then holds every event with its session's "session_started", contiguous
// sequences per session and the user's bearer token, and the journal file holds no events.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/connect/curl_http_client.h"
#include "core/sha256_hex.h"
#include "crypto/sha256.h"
#include "devserver_process.h"
#include "journeys/journey_reporter.h"
#include "testing/child_output.h"
#include "testing/secret_service/secret_service_session.h"

namespace pandrel::journeys {
namespace {

// The service lists a digest of the bearer token it received, so the known access token is brought
// into the same lowercase hexadecimal form before the two are compared.
std::string sha256Hex(const std::string& text) { return sha256DigestLowercaseHex(crypto::sha256(text)); }

// A transport error or a status other than 200 gives a null value, and a body that is not JSON
// gives a discarded one, because parse runs with exceptions off. Neither is an object, which the
// check on the phone's reply relies on.
nlohmann::json controlGet(const std::string& baseURL, const std::string& path) {
  connect::HTTPRequest request;
  request.url = baseURL + path;
  request.method = "GET";
  const connect::HTTPResponse reply = connect::CurlHTTPClient().perform(request, {});
  if (reply.error || reply.statusCode != 200) return nlohmann::json();
  return nlohmann::json::parse(reply.body, nullptr, false);
}

TEST(JourneyUploadEndToEnd, RecordedEventsReachTheService) {
  std::unique_ptr<testing::SecretServiceSession> session;
  try {
    session = std::make_unique<testing::SecretServiceSession>(PANDREL_SECRET_SERVICE_SCRIPT);
  } catch (const std::exception& error) {
    GTEST_SKIP() << "no private Secret Service here: " << error.what();
  }
  devserver::DevServerProcess server;
  server.start(PANDREL_DEVSERVER_PATH, session->folder() / "devserver", {"--control"});
  const nlohmann::json phone = controlGet(server.baseURL(), "/_control/phone");
  ASSERT_TRUE(phone.is_object());
  const std::string accessToken = phone.at("accessToken");
  const std::string userID = phone.at("userId");
  const std::string deviceID = phone.at("deviceId");

  // Each call runs a separate process in the same session, so what "seed" stores in the Secret
  // Service is there for "record" to read.
  auto child = [&](std::vector<std::string> args) {
    return testing::runChild(*session, PANDREL_JOURNEY_UPLOAD_TEST_CHILD, std::move(args),
                             {"PANDREL_SERVER_URL=" + server.baseURL()}, std::chrono::seconds(120));
  };
  // Seeding comes first because the recording process takes its identity and token from the
  // keychain.
  ASSERT_EQ(child({"seed", accessToken, "refresh-unused", userID, deviceID})["seeded"], "1");
  auto out = child({"record", "120"});
  // A recording that succeeds prints no failure line, and the missing key then compares equal to
  // the empty string.
  ASSERT_EQ(out["failure"], "");
  EXPECT_EQ(out["pending"], "0");

  const nlohmann::json events = controlGet(server.baseURL(), "/_control/journeys/events").value("events", nlohmann::json());
  ASSERT_TRUE(events.is_array());
  ASSERT_EQ(events.size(), 121u);  // the session's "session_started" and the 120 events
  std::map<std::string, std::vector<std::int64_t>> sequences;
  std::size_t recorded = 0;
  for (const auto& stored : events) {
    EXPECT_EQ(stored.value("sourceId", ""), out["source"]);
    EXPECT_EQ(stored.value("userId", ""), userID);
    EXPECT_EQ(stored.value("deviceId", ""), deviceID);
    EXPECT_EQ(stored.value("bearerSha256", ""), sha256Hex(accessToken));
    const nlohmann::json& event = stored.at("event");
    const std::string name = event.value("name", "");
    sequences[event.value("sessionId", "")].push_back(event.value("sequence", std::int64_t{0}));
    if (name.starts_with("e2e_step_")) ++recorded;
    // A missing sequence also reads as 0, so an event without one fails here unless it is the
    // session's first.
    if (event.value("sequence", std::int64_t{0}) == 0) {
      EXPECT_EQ(name, "session_started");
    }
  }
  EXPECT_EQ(recorded, 120u);
  ASSERT_EQ(sequences.size(), 1u);
  for (auto& [id, numbers] : sequences) {
    // The order of the listing is not relied on. After sorting, position i must hold i, from 0 to
    // 120, so a gap and a duplicate both fail: 0, 1, 1, 3 breaks at position 2.
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<std::int64_t>(i)) << id;
  }

  const auto journal = readJourneyJournal(out["journal"]);
  ASSERT_TRUE(journal) << out["journal"];
  EXPECT_TRUE(journal->events.empty());
  // Emptying the journal must not unbind it from its owner.
  EXPECT_EQ(journal->ownerUserId, userID);
}

}  // namespace
}  // namespace pandrel::journeys

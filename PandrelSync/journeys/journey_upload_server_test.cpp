// The batch upload of the journey reporter against the stand-in service over real sockets, in
// virtual time on a manual main queue; the keychain in memory, the journal in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/access_token_provider.h"
#include "core/connect/curl_http_client.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "devserver_test_support.h"
#include "faults.h"
#include "journeys/journey_reporter.h"
#include "journeys/telemetry_url_session.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/settings_store.h"
#include "services/telemetry.h"

namespace pandrel::journeys {
namespace {

using namespace std::chrono_literals;
using Reporter = OnboardingJourneyReporter;

// Selects the logged upload requests and aims the faults, so token refreshes and other calls are
// neither counted nor disturbed.
constexpr const char* kUploadPath = "/pandrel.journeys.v1.JourneyService/UploadBatch";
const JourneyDeviceMetadata kUploadMetadata{"1.4.0", "812", "12.0.0", "Standard-PC", "x86_64", "release", false};

// A set leaves order out of the comparison between what was pending and what the service stored.
std::set<std::string> idsOf(const std::vector<OnboardingJourneyEvent>& events) {
  std::set<std::string> ids;
  for (const auto& event : events) ids.insert(event.id);
  return ids;
}

// Time is split in two here. The reporter's waits run on the virtual clock and pass when a test
// advances it, while requests travel over real sockets and take real time. Main-queue work runs
// when a test drives the queue, so a test can stop between sending a call and handling its answer.
// The usual order is signIn, then faults, then startWithPending, then settle and nextWait for each
// attempt.
class JourneyUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver::startDevServer(folder_.path() / "data");
    file_ = folder_.path() / "Pandrel" / "JourneyHistory" / "pending.json";
    clock_ = std::make_shared<runtime::VirtualClock>();
    queue_ = std::make_shared<runtime::ManualQueue>(clock_);
    mainQueue_ = std::make_unique<runtime::ScopedMainQueue>(queue_);
    settings_ = std::make_unique<runtime::SettingsStore>(folder_.path() / "settings.json");
    KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), *settings_);
    // The correlation is shared by the whole process, so a session published by an earlier test
    // would otherwise still be current.
    JourneyCorrelation::shared().update(std::nullopt);
  }
  void TearDown() override {
    // The reporter goes first, while the main queue it posts to and the service it calls still
    // exist.
    reporter_.reset();
    mainQueue_.reset();
    server_->stop();
  }

  // Call this before startWithPending, which copies the journal's owner from the keychain at that
  // moment. Without it the journal has no owner and uploads carry no credentials.
  void signIn() {
    session_ = devserver::registerMacBesidePhone(*server_, "mac-journeys");
    KeychainHelper::saveUserId(session_.userID);
    KeychainHelper::saveDeviceId(session_.deviceID);
    KeychainHelper::saveRefreshToken(session_.refreshToken);
    KeychainHelper::saveAccessToken(session_.accessToken);
  }

  // A stored journal of `count` pending events (a "session_started" and count - 1 steps) owned by the
  // keychain's owner, then a reporter over it, started: its upload task is under way.
  Reporter& startWithPending(std::size_t count, std::string baseURL = {}) {
    OnboardingJourneyBuffer journal;
    std::optional<std::string> user, device;
    if (auto stored = readOwner()) std::tie(user, device) = *stored;
    journal.bindOwner(user, device);
    // The count starts at 1 because the journal adds "session_started" itself: for 120, the steps
    // 1 to 119 follow it.
    for (std::size_t i = 1; i < count; ++i) journal.append("step_" + std::to_string(i), clock_->date(), kUploadMetadata);
    journal.wireVersion = 2;
    writeJournal(journal);
    return startReporter(std::move(baseURL));
  }
  // An empty baseURL means the fixture's own service. A journal that the reporter should find must
  // be on disk before this call. A reporter from an earlier call is replaced, so references to it
  // must not be used afterwards.
  Reporter& startReporter(std::string baseURL = {}) {
    JourneyUploadEndpoint endpoint{baseURL.empty() ? server_->baseURL() : std::move(baseURL), telemetryURLSession(),
                                   std::make_shared<connect::CurlHTTPClient>()};
    reporter_ = Reporter::create(file_, kUploadMetadata, endpoint);
    reporter_->start();
    return *reporter_;
  }
  // The outer optional is filled on both paths. When the user or the device cannot be loaded, both
  // come back empty, so a journal is never bound to half an owner.
  static std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> readOwner() {
    try {
      const std::string user = KeychainHelper::loadUserId();
      return std::make_pair(std::optional(user), std::optional(KeychainHelper::loadDeviceId()));
    } catch (...) {
      return std::make_pair(std::optional<std::string>(), std::optional<std::string>());
    }
  }
  void writeJournal(const OnboardingJourneyBuffer& journal) {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << coding::encodeJSON(journal);
  }

  // Runs main-queue work, waiting for the upload's token fetches and calls to come back, until
  // nothing is ready and nothing is out.
  void settle() {
    // Ready work runs before the check because it may start a call. With a call out, the loop
    // blocks in real time for up to 60 seconds until something reaches the queue, then starts
    // over. A failed assertion leaves this helper but not the calling test.
    for (;;) {
      queue_->runUntilIdle();
      if (reporter_->uploadCallsInFlight() == 0) return;
      ASSERT_TRUE(queue_->waitAndRun(60s)) << "an upload call did not come back";
    }
  }
  // The upload task's wait after the attempt that just ended; none when it waits for nothing.
  std::optional<std::chrono::seconds> nextWait() const {
    // Nothing moves the virtual clock between the attempt and this reading, so the difference is
    // the exact wait the task chose.
    const auto at = clock_->nextTimerAt();
    if (!at) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(*at - clock_->now());
  }
  // Advancing makes the upload task's timer due, and settle then carries the attempt through to
  // its answer.
  void waitAndAttempt(std::chrono::seconds wait) {
    clock_->advance(wait);
    settle();
  }
  std::vector<devserver::LoggedRequest> uploads() { return devserver::requestsTo(*server_, kUploadPath); }
  // The events each upload request carried (requests as logged, decoded).
  std::vector<int> batchSizes() {
    std::vector<int> sizes;
    for (const auto& entry : uploads()) {
      journeys::v1::UploadBatchRequest request;
      EXPECT_TRUE(request.ParseFromString(entry.bodyStart));
      // Requests that met a fault are counted too, so a batch that is sent again appears again in
      // the list.
      sizes.push_back(request.events_size());
    }
    return sizes;
  }
  void addFault(const nlohmann::json& rule) {
    // Works on a copy so that the caller's rule stays as it was, and limits the fault to the
    // upload call.
    nlohmann::json withPath = rule;
    withPath["path"] = kUploadPath;
    server_->faults().add(devserver::Fault::fromJSON(withPath));
  }
  // The service holds the next upload call `delayMs`; runs the main queue until the call is there.
  void holdNextUpload(int delayMs) {
    // The count is taken before the fault is added, so that a new entry in the log shows the held
    // call has arrived.
    const std::size_t before = uploads().size();
    addFault({{"kind", "delay"}, {"delayMs", delayMs}, {"count", 1}});
    // Gives up after 600 rounds of up to 100 ms, about a minute, without reporting it, so callers
    // check the number of uploads themselves. On success it returns while the answer is still
    // being held.
    for (int i = 0; i < 600 && uploads().size() == before; ++i) {
      queue_->runUntilIdle();
      queue_->waitAndRun(100ms);
    }
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the service
  // and the settings store that keep files in it.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  devserver::IssuedSession session_;
  std::filesystem::path file_;
  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> queue_;
  std::unique_ptr<runtime::ScopedMainQueue> mainQueue_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<Reporter> reporter_;
};

TEST_F(JourneyUploadTest, TheTelemetrySessionIsOneAndKeepsNoCookies) {
  std::vector<std::shared_ptr<connect::HTTPClient>> seen(4);
  std::vector<std::thread> threads;
  // Four threads race for the first use, so creating the session twice would show up as different
  // pointers.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = telemetryURLSession(); });
  for (auto& thread : threads) thread.join();
  for (const auto& session : seen) EXPECT_EQ(session, telemetryURLSession());

  // The fault serves as a route that answers 200 and sets a cookie. It has no count because both
  // requests below need it.
  server_->faults().add(devserver::Fault::fromJSON(
      {{"path", "/cookie-jar"}, {"kind", "status"}, {"status", 200}, {"headers", {{"Set-Cookie", "jar=1; Path=/"}}}}));
  connect::HTTPRequest request;
  request.url = server_->baseURL() + "/cookie-jar";
  request.method = "GET";
  for (int i = 0; i < 2; ++i) ASSERT_EQ(telemetryURLSession()->perform(request, {}).statusCode, 200);
  const auto requests = devserver::requestsTo(*server_, "/cookie-jar");
  ASSERT_EQ(requests.size(), 2u);
  // A session that kept cookies would send "jar=1" back with the second request.
  EXPECT_EQ(requests[1].headers.count("cookie"), 0u);
}

TEST_F(JourneyUploadTest, AcceptedBatchesOfFiftyThenTheTaskEnds) {
  signIn();
  Reporter& reporter = startWithPending(120);
  const std::set<std::string> pending = idsOf(reporter.buffer().events);
  // The handle is taken while the task runs, because the reporter gives up its own once the task
  // has ended.
  const runtime::TaskHandle task = reporter.sender();
  ASSERT_TRUE(task.valid());

  settle();
  // The first wait is 2 seconds even though the batch was accepted. After the next accepted batch
  // it is 1 second, and after the last 20 events no timer is left.
  EXPECT_EQ(nextWait(), 2s);
  waitAndAttempt(2s);
  EXPECT_EQ(nextWait(), 1s);
  waitAndAttempt(1s);
  EXPECT_EQ(nextWait(), std::nullopt);

  EXPECT_EQ(batchSizes(), (std::vector<int>{50, 50, 20}));
  EXPECT_TRUE(reporter.buffer().events.empty());
  EXPECT_FALSE(reporter.sender().valid());
  EXPECT_TRUE(task.isFinished());
  const auto stored = devserver::storedJourneyEvents(server_->database());
  ASSERT_EQ(stored.size(), 120u);
  std::set<std::string> storedIds;
  for (const auto& event : stored) {
    storedIds.insert(event.event.id());
    EXPECT_EQ(event.userID, session_.userID);
    EXPECT_EQ(event.deviceID, session_.deviceID);
    EXPECT_EQ(event.sourceID, reporter.buffer().sourceId);
  }
  EXPECT_EQ(storedIds, pending);
  // The same token serves the three batches, so no refresh happened between them.
  for (const auto& entry : uploads()) {
    EXPECT_EQ(entry.headers.at("authorization"), std::vector<std::string>{"Bearer " + session_.accessToken});
  }
  // The file is read back as well, since events left there would be sent again by the next
  // reporter.
  EXPECT_TRUE(readJourneyJournal(file_)->events.empty());
}

TEST_F(JourneyUploadTest, AnUnreachableServiceIsTriedWithDoublingWaits) {
  signIn();
  std::string unreachable;
  {
    // Starting and stopping a second service yields a well-formed address at which nothing listens
    // any more.
    devserver::TemporaryFolder other;
    auto stopped = devserver::startDevServer(other.path());
    unreachable = stopped->baseURL();
    stopped->stop();
  }
  Reporter& reporter = startWithPending(3, unreachable);
  const std::vector<OnboardingJourneyEvent> before = reporter.buffer().events;
  // The wait doubles from 2 to 256 seconds. The next doubling would give 512 and is held at 300,
  // where it stays.
  for (const int wait : {2, 4, 8, 16, 32, 64, 128, 256, 300, 300}) {
    settle();
    ASSERT_EQ(nextWait(), std::chrono::seconds(wait));
    clock_->advance(std::chrono::seconds(wait));
  }
  settle();
  EXPECT_EQ(nextWait(), 300s);
  // However many attempts fail, no event is dropped or changed.
  EXPECT_EQ(reporter.buffer().events, before);
  EXPECT_TRUE(reporter.sender().valid());
}

TEST_F(JourneyUploadTest, AnAcceptedAttemptAfterFailuresWaitsTheDoubledDelayOnce) {
  signIn();
  // The first three attempts lose their connection and the fourth gets through.
  addFault({{"kind", "drop"}, {"count", 3}});
  startWithPending(120);
  std::vector<std::chrono::seconds> waits;
  for (int attempt = 0; attempt < 6; ++attempt) {
    settle();
    if (const auto wait = nextWait()) {
      waits.push_back(*wait);
      clock_->advance(*wait);
    }
  }
  // The failed attempts wait 2, 4 and 8 seconds. The fourth is accepted but still waits the
  // doubled 16, the fifth returns to 1 second, and the sixth sends the last 20 events and waits
  // for nothing.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 1s}));
  // The first batch appears four times, three dropped and one accepted, before the second 50 and
  // the final 20.
  EXPECT_EQ(batchSizes(), (std::vector<int>{50, 50, 50, 50, 50, 20}));
  EXPECT_EQ(devserver::storedJourneyEvents(server_->database()).size(), 120u);
}

TEST_F(JourneyUploadTest, UnauthenticatedMarksTheTokenAndTheNextAttemptRefreshesIt) {
  signIn();
  addFault({{"kind", "connectError"}, {"code", "unauthenticated"}, {"count", 1}});
  // The counter belongs to the whole process, so the test compares against its value beforehand
  // rather than against zero.
  const std::size_t refusedBefore = core::AccessTokenProvider::refusedTokenCount();
  Reporter& reporter = startWithPending(10);
  settle();
  // A refused token says nothing against the events, so they stay pending for the next attempt.
  EXPECT_EQ(reporter.buffer().events.size(), 10u);
  EXPECT_EQ(core::AccessTokenProvider::refusedTokenCount(), refusedBefore + 1);
  waitAndAttempt(2s);
  EXPECT_TRUE(reporter.buffer().events.empty());
  const auto requests = uploads();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.at("authorization"), std::vector<std::string>{"Bearer " + session_.accessToken});
  // A different token on the second request shows that the refused one was replaced and not simply
  // tried again.
  EXPECT_NE(requests[1].headers.at("authorization"), requests[0].headers.at("authorization"));
}

TEST_F(JourneyUploadTest, RefusalsCloseTheJournal) {
  signIn();
  for (const char* code : {"permission_denied", "already_exists", "aborted"}) {
    SCOPED_TRACE(code);
    // Each code starts without leftover rules. startWithPending also writes a new journal, because
    // the one closed in the previous round would record nothing.
    server_->faults().clear();
    addFault({{"kind", "connectError"}, {"code", code}, {"count", 1}});
    Reporter& reporter = startWithPending(10);
    reporter.captureSession();  // a session is published ...
    ASSERT_TRUE(JourneyCorrelation::shared().current());
    const runtime::TaskHandle task = reporter.sender();
    settle();
    EXPECT_TRUE(reporter.buffer().events.empty());
    EXPECT_TRUE(reporter.buffer().completed);
    EXPECT_EQ(JourneyCorrelation::shared().current(), std::nullopt);  // ... and withdrawn
    EXPECT_TRUE(task.isFinished());
    EXPECT_FALSE(reporter.sender().valid());
    EXPECT_EQ(nextWait(), std::nullopt);
    // The closed state must reach the file, or a reporter created over it later would start
    // uploading again.
    EXPECT_TRUE(readJourneyJournal(file_)->completed);
    reporter.recordEvent("later");
    settle();
    EXPECT_TRUE(reporter.buffer().events.empty());  // a closed journal records nothing
  }
}

TEST_F(JourneyUploadTest, ASourceTokenTheServiceDoesNotKnowIsRefused) {
  // This upload, made signed out, is how the service comes to know the source together with its
  // token.
  Reporter& first = startWithPending(2);
  settle();
  ASSERT_TRUE(first.buffer().events.empty());
  // Another journal under the same source id with another token.
  OnboardingJourneyBuffer other;
  // Copied before startReporter replaces the reporter that first refers to. The source token is
  // left as the new journal made it, so it differs from the one the service knows.
  other.sourceId = first.buffer().sourceId;
  other.append("impostor", clock_->date(), kUploadMetadata);
  other.wireVersion = 2;
  writeJournal(other);
  Reporter& second = startReporter();
  settle();
  EXPECT_TRUE(second.buffer().completed);
  // The two events are those of the first journal, so nothing from the second was stored.
  EXPECT_EQ(devserver::storedJourneyEvents(server_->database()).size(), 2u);
}

TEST_F(JourneyUploadTest, ARejectedBatchIsDiscardedBehindAGap) {
  signIn();
  addFault({{"kind", "connectError"}, {"code", "invalid_argument"}, {"count", 1}});
  Reporter& reporter = startWithPending(70);
  // The first batch takes 50 of the 70 events, so these last 20 are what must survive. They are
  // copied before anything is sent.
  const std::vector<OnboardingJourneyEvent> rest(reporter.buffer().events.begin() + 50, reporter.buffer().events.end());
  settle();
  EXPECT_EQ(reporter.buffer().events, rest);
  EXPECT_TRUE(reporter.buffer().historyGap);
  EXPECT_EQ(reporter.buffer().historyGapAt, std::nullopt);
  EXPECT_EQ(nextWait(), 2s);  // moreToSend, after the first wait
  waitAndAttempt(2s);
  // The rejected 50 are not sent a second time; the next request goes straight on to the 20 behind
  // them.
  EXPECT_EQ(batchSizes(), (std::vector<int>{50, 20}));
  EXPECT_EQ(idsOf(reporter.buffer().events).size(), 0u);
}

TEST_F(JourneyUploadTest, SignedOutUploadsWithoutCredentials) {
  Reporter& reporter = startWithPending(5);
  settle();
  EXPECT_TRUE(reporter.buffer().events.empty());
  const auto requests = uploads();
  ASSERT_EQ(requests.size(), 1u);
  // Without a signed-in user the header is left out altogether, and the service stores the events
  // with neither a user nor a token digest.
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  const auto stored = devserver::storedJourneyEvents(server_->database());
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[0].userID, std::nullopt);
  EXPECT_EQ(stored[0].bearerSHA256, std::nullopt);
}

TEST_F(JourneyUploadTest, AJournalThatDoesNotTrackSendsNothing) {
  signIn();
  // No journal was written, so the reporter starts over an absent file. Its task still starts, but
  // it ends without making a request.
  Reporter& reporter = startReporter();
  const runtime::TaskHandle task = reporter.sender();
  settle();
  EXPECT_TRUE(task.isFinished());
  EXPECT_FALSE(reporter.sender().valid());
  EXPECT_TRUE(uploads().empty());
}

TEST_F(JourneyUploadTest, UnreadableTimesAndHugeSequencesStillGoThrough) {
  signIn();
  OnboardingJourneyBuffer journal;
  journal.bindOwner(session_.userID, session_.deviceID);
  journal.append("odd", clock_->date(), kUploadMetadata);
  // Both values are set after append, which fills in ordinary ones of its own.
  journal.events.back().occurredAt = "yesterday, around noon";
  journal.events.back().sequence = 5'000'000'000;
  journal.wireVersion = 2;
  writeJournal(journal);
  Reporter& reporter = startReporter();
  settle();
  EXPECT_TRUE(reporter.buffer().events.empty());  // the strict service took the batch
  const auto stored = devserver::storedJourneyEvents(server_->database());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].event.name(), "odd");
  // The unreadable time is sent as the earliest one a protobuf Timestamp allows, the start of year
  // 1, counted in seconds back from 1970.
  EXPECT_EQ(stored[1].event.occurred_at().seconds(), -62'135'596'800);
  EXPECT_EQ(stored[1].event.occurred_at().nanos(), 0);
  // The wire field has 32 bits, so 5,000,000,000 is held at the largest unsigned value. Plain
  // truncation would have given 705,032,704, a number that looks ordinary.
  EXPECT_EQ(stored[1].event.sequence(), 4'294'967'295u);
}

TEST_F(JourneyUploadTest, AcknowledgedEventsThatCannotBeStoredAreSentAgain) {
  signIn();
  Reporter& reporter = startWithPending(5);
  const std::vector<OnboardingJourneyEvent> before = reporter.buffer().events;
  // settle would also handle the answer, and the journal would be written before the file could be
  // replaced.
  queue_->runUntilIdle();  // the attempt is out; what comes back waits for the main queue
  // A folder where the journal file was: the next write fails.
  std::filesystem::remove(file_);
  std::filesystem::create_directory(file_);
  settle();
  // The service has accepted the events, but they stay pending because their removal could not be
  // recorded on disk.
  EXPECT_EQ(reporter.buffer().events, before);
  EXPECT_EQ(nextWait(), 2s);
  waitAndAttempt(2s);  // the journal still cannot be written: nothing goes out
  // Still the one request from before: an attempt first needs a journal it can write, and this
  // failure doubles the next wait to 4 seconds.
  EXPECT_EQ(uploads().size(), 1u);
  // Removes the empty folder, so the journal can be written again in its place.
  std::filesystem::remove(file_);
  waitAndAttempt(4s);
  EXPECT_TRUE(reporter.buffer().events.empty());
  const auto requests = uploads();
  ASSERT_EQ(requests.size(), 2u);
  // Equal bytes mean the same events with the same ids, not new ones recorded in their place.
  EXPECT_EQ(requests[0].bodyStart, requests[1].bodyStart);  // the same events again
  EXPECT_TRUE(readJourneyJournal(file_)->events.empty());
}

TEST_F(JourneyUploadTest, AnAnswerArrivingAfterASignOutIsIgnored) {
  signIn();
  Reporter& reporter = startWithPending(5);
  // The service knows this source with another token, and answers late: permission_denied.
  server_->database().transaction([&](devserver::Connection& db) {
    db.prepare("INSERT INTO journey_sources (source_id, token_sha256, first_seen_ms) VALUES (?, 'other', 0)")
        .bind(1, reporter.buffer().sourceId)
        .run();
  });
  const runtime::TaskHandle oldTask = reporter.sender();
  holdNextUpload(1500);
  ASSERT_EQ(uploads().size(), 1u);
  ASSERT_EQ(reporter.uploadCallsInFlight(), 1u);
  reporter.requestResetForLogout();
  // Carries out the reset without waiting for the held call, which is still on its way back under
  // the old source.
  queue_->runUntilIdle();
  EXPECT_FALSE(reporter.sender().valid());
  // Recording after the reset begins a new source with a task of its own, while the old answer is
  // still to come.
  reporter.recordEvent("after_sign_out");
  queue_->runUntilIdle();
  const runtime::TaskHandle newTask = reporter.sender();
  ASSERT_TRUE(newTask.valid());
  // Waits for both the late refusal and the new upload, so the checks below see the effect of
  // each.
  settle();
  EXPECT_TRUE(oldTask.isFinished());
  // Had the refusal been applied to the current journal, it would have closed it, as it does when
  // no sign-out comes between.
  EXPECT_FALSE(reporter.buffer().completed);  // the refusal of the old source changed nothing
  EXPECT_TRUE(newTask.isFinished());
  EXPECT_TRUE(reporter.buffer().events.empty());
  const auto stored = devserver::storedJourneyEvents(server_->database());
  ASSERT_EQ(stored.size(), 2u);  // the new source's "session_started" and event
  EXPECT_EQ(stored[1].event.name(), "after_sign_out");
  EXPECT_EQ(nextWait(), std::nullopt);
}

TEST_F(JourneyUploadTest, BadRepliesLeaveTheJournalForLater) {
  signIn();
  // One fault per attempt, in this order.
  addFault({{"kind", "status"}, {"status", 200}, {"body", "\xff\xff garbage"}, {"contentType", "application/proto"},
            {"count", 1}});
  // The error body breaks off in the middle of its JSON, so no error code can be read from it.
  addFault({{"kind", "status"}, {"status", 500}, {"body", "{\"code\":"}, {"contentType", "application/json"}, {"count", 1}});
  addFault({{"kind", "status"}, {"status", 502}, {"body", "<html>"}, {"contentType", "text/html"}, {"count", 1}});
  // Here the connection is lost while the reply is being read, after the service has already taken
  // the request.
  addFault({{"kind", "dropMidBody"}, {"count", 1}});
  Reporter& reporter = startWithPending(4);
  const std::vector<OnboardingJourneyEvent> before = reporter.buffer().events;
  for (const int wait : {2, 4, 8, 16}) {
    settle();
    EXPECT_EQ(reporter.buffer().events, before) << "before the wait of " << wait << " s";
    ASSERT_EQ(nextWait(), std::chrono::seconds(wait));
    clock_->advance(std::chrono::seconds(wait));
  }
  settle();
  EXPECT_TRUE(reporter.buffer().events.empty());
  // Four requests met the faults, one each, and the fifth was accepted.
  EXPECT_EQ(uploads().size(), 5u);
}

// Closing while a call is out (the service holds it a minute): the call is cancelled rather than
// waited out, the task ends, and later recordings reach the journal but start no upload.
TEST_F(JourneyUploadTest, ClosingCancelsTheCallOutAndStartsNoMoreUploads) {
  signIn();
  Reporter& reporter = startWithPending(5);
  const runtime::TaskHandle task = reporter.sender();
  // Held for a full minute, so a close that waited for the answer would clearly overrun the 30
  // seconds allowed below.
  holdNextUpload(60000);
  ASSERT_EQ(uploads().size(), 1u);
  ASSERT_EQ(reporter.uploadCallsInFlight(), 1u);

  // Measured on the real clock, because the virtual one does not move while close blocks.
  const auto closing = std::chrono::steady_clock::now();
  reporter.close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 30s);
  EXPECT_TRUE(reporter.closed());
  EXPECT_FALSE(reporter.sender().valid());
  EXPECT_TRUE(task.isFinished());
  queue_->runUntilIdle();
  EXPECT_EQ(reporter.uploadCallsInFlight(), 0u);
  EXPECT_EQ(reporter.buffer().events.size(), 5u);  // the cancelled call acknowledged nothing

  reporter.recordEvent("after_close");
  queue_->runUntilIdle();
  // The journal goes on recording after the close, so the event is kept although no task is
  // started to send it.
  EXPECT_EQ(reporter.buffer().events.back().name, "after_close");
  EXPECT_FALSE(reporter.sender().valid());
  EXPECT_EQ(reporter.uploadCallsInFlight(), 0u);
  EXPECT_EQ(nextWait(), std::nullopt);
  reporter.close();  // again: nothing more
  EXPECT_EQ(uploads().size(), 1u);
}

// A program's end while the upload's token refresh is still out (the service answers it late):
// the reporter is closed, then the keychain's settings store goes, as at the end of main. Nothing
// of the upload may touch the store after that; the end runs in a child process, where the address
// sanitizer turns a late use into a failed exit.
TEST_F(JourneyUploadTest, AProgramThatClosesTheReporterEndsCleanlyWithARefreshOut) {
  // In this style the child runs the test binary afresh up to the statement below instead of
  // continuing from a bare fork, which would be unreliable with the service's threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 3 if the refresh was not out at the moment of closing, so the case cannot
  // pass without being exercised, and with 4 if the reporter is not closed. _Exit skips
  // destructors, so TearDown plays no part in the result. The settings store goes only after
  // close, and the queue is then driven until the late answer has had its chance to run.
  EXPECT_EXIT(
      {
        signIn();
        KeychainHelper::saveAccessToken("unreadable");  // no expiry to read: the token fetch refreshes
        server_->faults().add(devserver::Fault::fromJSON(
            {{"path", "/pandrel.auth.v1.AuthService/RefreshSession"}, {"kind", "delay"}, {"delayMs", 300}, {"count", 1}}));
        Reporter& reporter = startWithPending(3);
        queue_->runUntilIdle();
        if (reporter.uploadCallsInFlight() != 1) std::_Exit(3);

        reporter.close();
        settings_.reset();
        // Whatever work was still out would come back now; the refresh is answered after 300 ms.
        if (queue_->readyCount() == 0) queue_->waitAndRun(10s);
        queue_->runUntilIdle();
        std::_Exit(reporter.closed() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pandrel::journeys

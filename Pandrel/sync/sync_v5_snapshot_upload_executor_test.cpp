// The snapshot upload executor and the session upload service against the stand-in service over
// real sockets: what is skipped, presigned, sent and finalized, the upload window, failures,
// resumption and the log lines.
#include "sync/sync_v5_snapshot_upload_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "crypto/encoding.h"
#include "crypto/sha256.h"
#include "devserver_test_support.h"
#include "runtime/task.h"
#include "sync/session_upload_service.h"
#include "sync/upload_error.h"
#include "sync/sync_test_support.h"
#include "sync/upload_test_server.h"
#include "sync/v1/snapshot.pb.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::syncrun {
namespace {

namespace fs = std::filesystem;
using UploadError = SyncRecordUploadService::UploadError;
using sync::SyncV5SnapshotStatus;

// Doubles as a filter for logged requests and, with an added asterisk, as the path pattern for
// faults that hit storage PUTs.
constexpr std::string_view kStoragePrefix = "/_storage/";
constexpr std::string_view kPresignPath = "/pandrel.sync.v1.SnapshotService/PresignSnapshotParts";
constexpr std::string_view kFinalizePath = "/pandrel.sync.v1.SnapshotService/FinalizeSnapshotUpload";
constexpr std::string_view kStartPath = "/pandrel.sync.v1.SnapshotService/StartSnapshotUpload";

// The cast gives the hash the raw bytes of the string, so zero bytes and values above 127 count
// like any others.
std::string hexSha256(const std::string& bytes) {
  return crypto::to_hex(crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// What the callbacks saw, in order, as text.
struct CallbackLog {
  // Guards events, since a run may be on a task's thread while the test's thread holds the same
  // log.
  std::mutex mutex;
  std::vector<std::string> events;
  // The returned callbacks capture this log by pointer, so the log must outlive the run that uses
  // them. The optional afterCommit is copied into the commit callback.
  SyncUploadCallbacks callbacks(std::function<void(std::int64_t)> afterCommit = {}) {
    SyncUploadCallbacks c;
    c.onPlan = [this](const SyncUploadPlanSnapshot& p) {
      // The order is committed parts, total parts, total bytes, committed bytes. Four parts of
      // 4006 bytes, with the first two held, give "4006 2001" at the end of the line.
      add("plan " + std::to_string(p.committedChunks) + " " + std::to_string(p.totalChunks) + " " +
          std::to_string(p.totalCiphertextBytes) + " " + std::to_string(p.committedCiphertextBytes));
    };
    c.onPartsCommitted = [this, afterCommit](std::int64_t committed, std::int64_t total) {
      add("committed " + std::to_string(committed) + "/" + std::to_string(total));
      // Runs after add() has released the mutex, so the hook may block, cancel the run or read the
      // log without a deadlock. The event is already recorded by then.
      if (afterCommit) afterCommit(committed);
    };
    c.onPartBytes = [this](const SyncUploadByteProgress& p) {
      // Names the part by its sequence, not its part number: part 3 with sequence 2 is logged as
      // "bytes 2 1000/1000".
      add("bytes " + std::to_string(p.sequence) + " " + std::to_string(p.bytesSent) + "/" + std::to_string(p.totalBytes));
    };
    c.onStage = [this](const SyncUploadStage& s) {
      // A stage without a label ends in "-", so that a missing label shows up in the expected
      // text.
      add("stage " + std::string(rawValue(s.kind)) + " " + std::to_string(s.sequence) + " " +
          std::to_string(s.totalChunks) + " " + s.label.value_or("-"));
    };
    return c;
  }
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // Returns a copy made under the lock, so callers can iterate over it without holding the mutex.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class SnapshotUploadExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service is shared by the tests, so faults and logged requests left by an earlier one
    // would distort the counts here.
    server().faults().clear();
    server().requests().clear();
  }
  // Clearing here too keeps a fault without a count, or one that was not used up, from reaching
  // whichever test uses the shared service next.
  void TearDown() override { server().faults().clear(); }

  static devserver::DevServer& server() { return testing::UploadTestServer::shared().server(); }

  // Parts numbered 1..n (or as given) with sequences 0..n-1 (or as given), each of `size` bytes.
  std::vector<PreparedSnapshotPart> makeParts(std::vector<std::int64_t> numbers, std::vector<std::int64_t> sequences = {},
                                              std::size_t size = 1000) {
    // Files and contents are keyed by part number, so a second call with the same number
    // overwrites both. When sequences are given, there must be one for each number.
    std::vector<PreparedSnapshotPart> parts;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      // Each part is one byte longer than the one before, so sizes tell parts apart: three parts
      // have 1000, 1001 and 1002 bytes, 3003 in all. The fill letter follows the number, so part 1
      // is all 'b' and part 99 (99 % 26 = 21) all 'v'.
      const std::string bytes(size + i, static_cast<char>('a' + (numbers[i] % 26)));
      const fs::path file = dir_ / ("part-" + std::to_string(numbers[i]) + ".bin");
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before an upload can read it.
      std::ofstream(file, std::ios::binary) << bytes;
      PreparedSnapshotPart part;
      part.partNumber = numbers[i];
      part.sequence = sequences.empty() ? static_cast<std::int64_t>(i) : sequences[i];
      part.chunkId = "chunk-" + std::to_string(numbers[i]);
      // The IV and the tag are fixed filler and the contents are plain letters; nothing is
      // encrypted here.
      part.ivBase64 = crypto::base64_encode(std::vector<std::uint8_t>(12, 1));
      part.authTagBase64 = crypto::base64_encode(std::vector<std::uint8_t>(16, 2));
      part.compressedSize = static_cast<std::int64_t>(bytes.size());
      part.originalSize = 4000;
      part.sizeBytes = static_cast<std::int64_t>(bytes.size());
      part.sha256 = hexSha256(bytes);
      part.fileURL = file;
      parts.push_back(part);
      // Kept so that startRequest() can hash the whole payload without reading the files back.
      contents_[numbers[i]] = bytes;
    }
    return parts;
  }

  sync::SyncV5SnapshotStartRequest startRequest(const std::string& snapshotId,
                                                const std::vector<PreparedSnapshotPart>& parts) const {
    // Size and hash cover the parts in the order of the vector, not by sequence. Every part must
    // come from makeParts(), as at() throws for a number it has not recorded.
    std::int64_t total = 0;
    std::string payload;
    for (const auto& part : parts) {
      total += part.sizeBytes;
      payload += contents_.at(part.partNumber);
    }
    // The 8 is what the completion log line later shows as covers_through_seq=8.
    return sync::SyncV5SnapshotStartRequest(snapshotId, testing::UploadTestServer::shared().userId(),
                                            sync::SyncV5SnapshotKind::full, 7, 8, total, hexSha256(payload), 5242880,
                                            10, 10, static_cast<std::int64_t>(parts.size()));
  }

  // No call to the snapshot service or to storage is on record. (The journey events the earlier runs
  // logged may reach the telemetry service at any time.)
  void expectNoUploadCalls() const {
    EXPECT_TRUE(requestsTo("/pandrel.sync.v1.SnapshotService/").empty());
    EXPECT_TRUE(requestsTo(kStoragePrefix).empty());
  }

  // Matches by prefix, so a service prefix collects all of its methods and a full path just one.
  // The entries keep the order of the log.
  std::vector<devserver::LoggedRequest> requestsTo(std::string_view prefix) const {
    std::vector<devserver::LoggedRequest> out;
    for (const auto& entry : server().requests().entries()) {
      if (entry.path.starts_with(prefix)) out.push_back(entry);
    }
    return out;
  }

  // The part numbers of the logged finalize request, in the order sent.
  std::vector<std::int64_t> finalizedNumbers() const {
    const auto finalizes = requestsTo(kFinalizePath);
    // A non-fatal check, because the ASSERT macros cannot be used in a function that returns a
    // value. With no finalize on record the result is empty, like that of an empty part list, and
    // this line is what tells the two apart.
    EXPECT_EQ(finalizes.size(), 1u);
    if (finalizes.empty()) return {};
    sync::v1::FinalizeSnapshotUploadRequest request;
    EXPECT_TRUE(request.ParseFromString(finalizes.back().bodyStart));
    std::vector<std::int64_t> numbers;
    for (const auto& part : request.parts()) numbers.push_back(part.part_number());
    return numbers;
  }

  // The storage PUTs' part numbers, in the order they arrived.
  std::vector<std::int64_t> putNumbers() const {
    std::vector<std::int64_t> numbers;
    for (const auto& entry : requestsTo(kStoragePrefix)) {
      // Takes the digits after the last "part-", so ".../fails-4/part-4" gives 4. Searching from
      // the end keeps a snapshot id that itself contains "part-" from being read as the number. A
      // part that was sent again is listed again.
      numbers.push_back(std::stoll(entry.path.substr(entry.path.rfind("part-") + 5)));
    }
    return numbers;
  }

  // Stores parts on the service before the run, as an earlier run would have.
  void storeAhead(const std::string& snapshotId, const std::vector<PreparedSnapshotPart>& all,
                  const std::vector<PreparedSnapshotPart>& stored) {
    // The start request describes only the parts in `all`, while `stored` may hold others, which
    // is how a test makes the service list a part the run does not know.
    testing::UploadTestServer::shared().storeParts(startRequest(snapshotId, all), stored);
    // Drops the requests made while storing, so that later checks count only what the run itself
    // sends.
    server().requests().clear();
  }

  fixtures::TempDir dir_{"pandrel-upload-executor"};
  std::map<std::int64_t, std::string> contents_;
  testing::LogLines log_;
};

TEST_F(SnapshotUploadExecutorTest, AnUploadWithoutPartsPlansNothingPresignsNothingAndFinalizesAnEmptyList) {
  const auto executor = testing::UploadTestServer::shared().executor(6);
  CallbackLog seen;
  const auto request = sync::SyncV5SnapshotStartRequest(std::string("empty-1"), testing::UploadTestServer::shared().userId(),
                                                        sync::SyncV5SnapshotKind::full, 7, 8, 0, hexSha256(""), 5242880,
                                                        0, 0, 0);
  // The stand-in refuses a snapshot without parts; what matters is what was sent.
  EXPECT_THROW((void)executor.run(request, {}, seen.callbacks()), UploadError);
  // The committing stage names the last sequence and the part count, "2 3" for three parts.
  // Without parts it reads "0 1", so the sequence does not go below 0 nor the count below 1.
  EXPECT_EQ(seen.all(), (std::vector<std::string>{"plan 0 0 0 0", "committed 0/0", "stage committing 0 1 -"}));
  EXPECT_TRUE(requestsTo(kPresignPath).empty());
  EXPECT_EQ(finalizedNumbers(), std::vector<std::int64_t>{});
  // The skip line belongs to runs whose parts are all held already; a run that has no parts does
  // not log it.
  EXPECT_TRUE(log_.linesStartingWith("sync-upload", "sync_snapshot_transfer_skipped").empty());
  EXPECT_EQ(log_.linesStartingWith("sync-upload", "sync_snapshot_finalize_started").size(), 1u);
  EXPECT_NE(log_.linesStartingWith("sync-upload", "sync_snapshot_finalize_started")[0].find("total_parts=0"),
            std::string::npos);
}

TEST_F(SnapshotUploadExecutorTest, PartsTheServiceHoldsAreNeitherPresignedNorSent) {
  const auto executor = testing::UploadTestServer::shared().executor(6);
  {
    SCOPED_TRACE("every part held");
    // Sequences 2, 0, 1 for parts 1, 2, 3 make sequence order differ from number order, so the
    // finalize must list 2, 3, 1.
    const auto parts = makeParts({1, 2, 3}, {2, 0, 1});
    storeAhead("held-all", parts, parts);
    CallbackLog seen;
    EXPECT_EQ(executor.run(startRequest("held-all", parts), parts, seen.callbacks()), SyncV5SnapshotStatus::active);
    const std::int64_t total = parts[0].sizeBytes + parts[1].sizeBytes + parts[2].sizeBytes;
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"plan 3 3 " + std::to_string(total) + " " + std::to_string(total),
                                                    "committed 3/3", "stage committing 2 3 -"}));
    EXPECT_TRUE(requestsTo(kPresignPath).empty());
    EXPECT_TRUE(requestsTo(kStoragePrefix).empty());
    EXPECT_EQ(finalizedNumbers(), (std::vector<std::int64_t>{2, 3, 1}));  // by sequence
    EXPECT_EQ(log_.linesStartingWith("sync-upload", "sync_snapshot_transfer_skipped").size(), 1u);
    EXPECT_TRUE(log_.linesStartingWith("sync-upload", "sync_snapshot_transfer_skipped")[0].starts_with("debug "));
  }
  {
    SCOPED_TRACE("the service lists 1, 2 and 99");
    server().requests().clear();
    // The first block logged its own skip line and milestones, which should not mix with those of
    // this run.
    log_.clear();
    const auto parts = makeParts({1, 2, 3, 4});
    // Part 99 is made on its own and left out of `parts`, so the start request still announces
    // four parts.
    auto extra = makeParts({99});
    storeAhead("held-some", parts, {parts[0], parts[1], extra[0]});
    CallbackLog seen;
    EXPECT_EQ(executor.run(startRequest("held-some", parts), parts, seen.callbacks()), SyncV5SnapshotStatus::active);
    const auto events = seen.all();
    ASSERT_GE(events.size(), 2u);
    std::int64_t total = 0;
    for (const auto& part : parts) total += part.sizeBytes;
    // The parts have 1000 to 1003 bytes, so this is "plan 3 4 4006 2001". The count of 3 includes
    // the listed part 99, while the committed bytes cover only parts 1 and 2.
    EXPECT_EQ(events[0], "plan 3 4 " + std::to_string(total) + " " + std::to_string(parts[0].sizeBytes + parts[1].sizeBytes));
    EXPECT_EQ(events[1], "committed 3/4");
    std::vector<std::string> commits;
    for (const auto& e : events) {
      if (e.starts_with("committed")) commits.push_back(e);
    }
    // The count starts from the three parts the service lists and rises by one for each part sent.
    // With 99 among them, sending parts 3 and 4 takes it to 5 of 4.
    EXPECT_EQ(commits, (std::vector<std::string>{"committed 3/4", "committed 4/4", "committed 5/4"}));
    auto sent = putNumbers();
    // With six slots both PUTs run at once and may arrive in either order.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(finalizedNumbers(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  }
}

TEST_F(SnapshotUploadExecutorTest, PartsOutOfSequenceAreSentInTheGivenOrderAndFinalizedInSequenceOrder) {
  // A window of 1 sends one part at a time, which makes the order of PUTs and events predictable
  // enough to compare exactly.
  const auto executor = testing::UploadTestServer::shared().executor(1);
  const auto parts = makeParts({3, 1, 2}, {2, 0, 1});
  CallbackLog seen;
  EXPECT_EQ(executor.run(startRequest("out-of-order", parts), parts, seen.callbacks()), SyncV5SnapshotStatus::active);
  EXPECT_EQ(putNumbers(), (std::vector<std::int64_t>{3, 1, 2}));
  EXPECT_EQ(finalizedNumbers(), (std::vector<std::int64_t>{1, 2, 3}));
  const auto events = seen.all();
  // Cuts off the plan and "committed 0/3" at the front and the committing stage at the end. What
  // remains shows that each part's commit is reported before its bytes.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end() - 1),
            (std::vector<std::string>{"committed 1/3", "bytes 2 1000/1000", "committed 2/3", "bytes 0 1001/1001",
                                      "committed 3/3", "bytes 1 1002/1002"}));

  // The six milestones, each once, at their levels.
  const std::vector<std::string> expected = {"notice sync_snapshot_upload_started upload_kind=bootstrap",
                                             "info sync_snapshot_presign_completed upload_kind=bootstrap",
                                             "info sync_snapshot_transfer_completed upload_kind=bootstrap",
                                             "info sync_snapshot_finalize_started upload_kind=bootstrap",
                                             "notice sync_snapshot_upload_completed upload_kind=bootstrap"};
  std::vector<std::string> milestones;
  for (const std::string& line : log_.lines("sync-upload")) {
    // The leading space makes the match start at the event name, and other lines of the category,
    // such as those about single parts, are left out.
    if (line.find(" sync_snapshot_") != std::string::npos) milestones.push_back(line);
  }
  // Fatal, because the checks below index into milestones.
  ASSERT_EQ(milestones.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(milestones[i].starts_with(expected[i])) << milestones[i];
  EXPECT_NE(milestones[0].find(" uploaded_parts=0"), std::string::npos);
  EXPECT_EQ(milestones[0].find("out-of-order"), std::string::npos);  // the snapshot id is masked
  EXPECT_NE(milestones[1].find(" pending_parts=3 hosts=127.0.0.1 "), std::string::npos) << milestones[1];
  EXPECT_NE(milestones[1].find(" max_concurrency=1"), std::string::npos);
  // 3003 is 1000 + 1001 + 1002, the sizes makeParts() gives three parts.
  EXPECT_NE(milestones[2].find(" uploaded_parts=3 uploaded_bytes=3003 "), std::string::npos) << milestones[2];
  EXPECT_NE(milestones[3].find(" total_parts=3"), std::string::npos);
  EXPECT_NE(milestones[4].find(" covers_through_seq=8"), std::string::npos);
}

// Storage answers part 2's PUT without keeping it: the finalize is refused for the missing part, and
// the run's error is the service's own detail.
TEST_F(SnapshotUploadExecutorTest, AFinalizeRefusedForAMissingPartShowsTheServicesDetail) {
  const auto executor = testing::UploadTestServer::shared().executor(6);
  const auto parts = makeParts({1, 2, 3});
  // The fault answers 200 in place of storage, so the run takes part 2 as uploaded and goes on to
  // finalize. It applies to a single request.
  server().faults().add(devserver::Fault::fromJSON(
      {{"path", "/_storage/snapshots/lost-2/part-2"}, {"kind", "status"}, {"status", 200}, {"count", 1}}));
  CallbackLog seen;
  try {
    (void)executor.run(startRequest("lost-2", parts), parts, seen.callbacks());
    ADD_FAILURE() << "finalized without part 2";
  } catch (const UploadError& error) {
    EXPECT_EQ(error.errorDescription(), "missing parts: 2");
  }
  // The refused finalize is not sent a second time.
  EXPECT_EQ(requestsTo(kFinalizePath).size(), 1u);
}

TEST_F(SnapshotUploadExecutorTest, TenPartsOnSlowStorageNeverHaveMoreThanSixPutsInFlight) {
  const auto executor = testing::UploadTestServer::shared().executor(6);
  // The first six PUTs are held long enough for all six to be under way before the first answers,
  // even on a loaded machine; the rest are merely slow.
  const std::string storage = std::string(kStoragePrefix) + "*";
  // The order of these two faults matters: the one limited to six requests must be used up before
  // the unlimited one takes over.
  server().faults().add(devserver::Fault::fromJSON({{"path", storage}, {"kind", "delay"}, {"delayMs", 1500}, {"count", 6}}));
  server().faults().add(devserver::Fault::fromJSON({{"path", storage}, {"kind", "delay"}, {"delayMs", 150}}));
  const auto parts = makeParts({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // Needs no lock: run() is called directly here and makes its commit callbacks on the calling
  // thread.
  std::vector<std::size_t> startedAtCommit;
  CallbackLog seen;
  const auto callbacks = seen.callbacks([&](std::int64_t committed) {
    // Skips the first report, "committed 0/10", which comes before any PUT and is not a
    // completion.
    if (committed > 0) startedAtCommit.push_back(requestsTo(kStoragePrefix).size());
  });
  server().requests().clear();
  EXPECT_EQ(executor.run(startRequest("ten-parts", parts), parts, callbacks), SyncV5SnapshotStatus::active);
  ASSERT_EQ(startedAtCommit.size(), 10u);
  // Only a collected completion starts the next part: the k-th completion has seen at most 5 + k.
  for (std::size_t k = 0; k < startedAtCommit.size(); ++k) EXPECT_LE(startedAtCommit[k], 6 + k) << k;
  // Exactly six shows that the window is also filled, not just kept within its limit.
  EXPECT_EQ(startedAtCommit[0], 6u);
  EXPECT_EQ(putNumbers().size(), 10u);
}

TEST_F(SnapshotUploadExecutorTest, AFailedPartStopsTheWindowAndNothingFollowsIt) {
  // The part upload's waits between attempts run on a virtual clock.
  auto clock = std::make_shared<runtime::VirtualClock>();
  const auto executor = testing::UploadTestServer::shared().executor(6, clock);
  const auto parts = makeParts({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // Parts 1 to 3 answer at once and free their slots for 7 to 9; 5 to 10 take long; storage refuses
  // part 4, so five uploads are running when it fails.
  for (int n : {5, 6, 7, 8, 9, 10}) {
    // Far longer than the test should take: the run has to end by aborting these PUTs, not by
    // waiting for them.
    server().faults().add(devserver::Fault::fromJSON(
        {{"path", "/_storage/snapshots/fails-4/part-" + std::to_string(n)}, {"kind", "delay"}, {"delayMs", 60000}}));
  }
  // Without a count the fault meets every attempt at part 4, so the retries fail as well.
  server().faults().add(devserver::Fault::fromJSON(
      {{"path", "/_storage/snapshots/fails-4/part-4"}, {"kind", "status"}, {"status", 400}, {"body", "<Error><Code>BadDigest</Code><Message>no</Message></Error>"}}));
  CallbackLog seen;
  // Runs as a task so that this thread is free to move the clock; called directly, run() would
  // wait for a retry timer that nobody advances.
  auto run = runtime::spawn([&] { return executor.run(startRequest("fails-4", parts), parts, seen.callbacks()); });
  while (!run.isFinished()) {
    // Jumps straight to the next due timer, so waits between attempts take no real time. When no
    // timer is set, the loop just yields and looks again.
    if (const auto due = clock->nextTimerAt()) clock->advanceTo(*due);
    std::this_thread::yield();
  }
  try {
    (void)run.get();
    ADD_FAILURE() << "uploaded";
  } catch (const UploadError& error) {
    EXPECT_EQ(error.status(), 400);
    EXPECT_TRUE(error.isStorageAnswer());
  }
  // Three retry lines mean that part 4 was tried four times before its error ended the run.
  EXPECT_EQ(log_.linesStartingWith("sync-upload", "sync_part_upload_retry upload_kind=bootstrap part=4").size(), 3u);
  server().faults().clear();  // ends the long delays
  // Part 10 never started, and no finalize.
  for (const std::int64_t n : putNumbers()) EXPECT_LE(n, 9);
  EXPECT_TRUE(requestsTo(kFinalizePath).empty());
  for (const std::string& event : seen.all()) EXPECT_FALSE(event.starts_with("stage")) << event;
  for (const std::string& event : seen.all()) {
    // How many of the three quick parts are collected before the failure depends on timing, so
    // none of these counts is required, but a higher one is an error.
    if (event.starts_with("committed") && event != "committed 0/10") {
      EXPECT_TRUE(event == "committed 1/10" || event == "committed 2/10" || event == "committed 3/10") << event;
    }
  }
}

TEST_F(SnapshotUploadExecutorTest, ARunCancelledMidTransferResumesWithoutResendingStoredParts) {
  const auto executor = testing::UploadTestServer::shared().executor(1);
  const auto parts = makeParts({1, 2, 3, 4});
  // Declared ahead of the callbacks because they capture it by reference to cancel the run from
  // within.
  runtime::Task<SyncV5SnapshotStatus> run;
  // The task may reach its second commit before the assignment to `run` below is done. The
  // callback waits for this flag, so it cancels the real task and does not touch `run` while it is
  // being assigned.
  std::atomic<bool> launched = false;
  CallbackLog seen;
  const auto callbacks = seen.callbacks([&](std::int64_t committed) {
    // With a window of 1, two commits mean that the first two parts in the list, 1 and 2, are
    // stored.
    if (committed == 2) {
      while (!launched) std::this_thread::yield();
      run.cancel();
    }
  });
  run = runtime::spawn([&] { return executor.run(startRequest("resumed", parts), parts, callbacks); });
  launched = true;
  // Only the fact that the cancelled run throws is checked, not the type.
  EXPECT_ANY_THROW(run.get());
  EXPECT_TRUE(requestsTo(kFinalizePath).empty());
  const auto firstPuts = putNumbers();
  // A lower bound, as a third PUT may already have gone out when the cancellation takes effect.
  ASSERT_GE(firstPuts.size(), 2u);

  // Leaves only the second run's PUTs and its single finalize to be counted.
  server().requests().clear();
  CallbackLog again;
  // The same snapshot id and parts make the service resume the earlier upload and report what it
  // already holds.
  EXPECT_EQ(executor.run(startRequest("resumed", parts), parts, again.callbacks()), SyncV5SnapshotStatus::active);
  // Parts 1 and 2 were stored before the cancellation: neither is sent again.
  for (const std::int64_t n : putNumbers()) EXPECT_GT(n, 2);
  EXPECT_EQ(finalizedNumbers(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // Asks the service what it stored, whereas the check above shows only what the finalize request
  // claimed.
  const auto stored = testing::UploadTestServer::shared().storedPartNumbers("resumed");
  EXPECT_EQ(stored, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(SnapshotUploadExecutorTest, TheSessionServiceAcceptsOnlyAnActiveSnapshotAndChecksThePayloadSize) {
  const auto executor = testing::UploadTestServer::shared().executor(6);
  // Writes the same three files of 3003 bytes on each call. totalBytes goes into the manifest as
  // given, so a session can claim a size its files do not have, which lets the limit be tested
  // without huge files.
  const auto makeSession = [&](const std::string& batchId, std::int64_t totalBytes) {
    const auto parts = makeParts({1, 2, 3});
    SyncBootstrapSession session;
    session.partsDirectory = dir_.path();
    session.manifest.userId = testing::UploadTestServer::shared().userId();
    session.manifest.batchId = batchId;
    session.manifest.payloadSha256 = startRequest(batchId, parts).payloadSha256();
    session.manifest.recordCount = 10;
    session.manifest.totalBytes = totalBytes;
    session.manifest.preferredPartSizeBytes = 5242880;
    for (const auto& part : parts) {
      // The manifest holds only the file name; preparedSnapshotPart() joins it to partsDirectory
      // again.
      session.manifest.parts.push_back(SyncBootstrapSessionPart{part.partNumber, part.sequence, part.chunkId,
                                                                part.ivBase64, part.authTagBase64, part.compressedSize,
                                                                part.originalSize, part.sizeBytes, part.sha256,
                                                                part.fileURL.filename().string()});
    }
    return session;
  };
  engine::PreparedSyncBootstrapBundle bundle;
  bundle.payloadSha256 = std::string(64, 'f');
  bundle.recordCount = 10;
  // Comes back as the message count of the start request, apart from the record count of 10.
  bundle.uploadSummary.messagesSent = 6;

  {
    SCOPED_TRACE("the mapping and the start request");
    const auto session = makeSession("v1-bootstrap-map", 3003);
    const auto prepared = preparedSnapshotPart(session, session.manifest.parts[1]);
    EXPECT_EQ(prepared.fileURL, dir_.path() / "part-2.bin");
    EXPECT_EQ(prepared.sequence, 1);
    const auto request = bootstrapStartRequest(bundle, session.manifest, 7, 8);
    EXPECT_EQ(request.snapshotId(), "v1-bootstrap-map");
    EXPECT_EQ(request.chunkCount(), 3);
    EXPECT_EQ(request.messageCount(), 6);
  }
  {
    SCOPED_TRACE("4294967297 bytes");
    CallbackLog seen;
    try {
      (void)uploadBootstrapSession(executor, bundle, makeSession("too-big", 4294967297), 7, 8, seen.callbacks());
      ADD_FAILURE() << "uploaded";
    } catch (const UploadError& error) {
      EXPECT_EQ(error.errorDescription(), "Bootstrap payload exceeds 4294967296 bytes");
    }
    // One byte over the limit of 2^32. The check comes after the presigning stage is announced but
    // before the first call to the service.
    EXPECT_EQ(seen.all(), std::vector<std::string>{"stage presigning 0 1 Preparing upload"});
    expectNoUploadCalls();
  }
  {
    SCOPED_TRACE("exactly 4294967296 bytes passes the check (the service then finds the sizes wrong)");
    try {
      (void)uploadBootstrapSession(executor, bundle, makeSession("at-limit", 4294967296), 7, 8);
      ADD_FAILURE() << "finalized";
    } catch (const UploadError& error) {
      EXPECT_NE(error.errorDescription(), "Bootstrap payload exceeds 4294967296 bytes");
    }
    // The one start request proves that the size check let the session through. The count holds
    // because the block before sent nothing to the service.
    EXPECT_EQ(requestsTo(kStartPath).size(), 1u);
  }
  {
    SCOPED_TRACE("no payload");
    // Removes the start request of the previous block, which expectNoUploadCalls() would otherwise
    // find.
    server().requests().clear();
    engine::PreparedSyncBootstrapBundle empty = bundle;
    empty.payloadSha256.clear();
    CallbackLog seen;
    // An empty payload hash marks a bundle with nothing to upload: the result has zero counts and
    // no batch id, and not even a stage is reported.
    EXPECT_EQ(uploadBootstrapSession(executor, empty, makeSession("none", 3003), 7, 8, seen.callbacks()),
              (SessionUploadResult{0, 0, std::nullopt}));
    EXPECT_TRUE(seen.all().empty());
    expectNoUploadCalls();
  }
  {
    SCOPED_TRACE("superseded");
    // The setting stays on the shared service until it is changed, so it also applies to runs
    // after this one.
    testing::UploadTestServer::shared().setFinalizeStatus("superseded");
    try {
      (void)uploadBootstrapSession(executor, bundle, makeSession("v1-bootstrap-superseded", 3003), 7, 8);
      ADD_FAILURE() << "accepted";
    } catch (const UploadError& error) {
      EXPECT_EQ(error.errorDescription(), "Bootstrap snapshot is no longer active");
    }
    // A status the protocol does not know is an error, never a success.
    testing::UploadTestServer::shared().setFinalizeStatus(99);
    EXPECT_THROW((void)uploadBootstrapSession(executor, bundle, makeSession("v1-bootstrap-unknown", 3003), 7, 8),
                 UploadError);
    // Puts the service's normal answer back; otherwise the block below and later tests would still
    // get status 99.
    testing::UploadTestServer::shared().setFinalizeStatus(nullptr);
  }
  {
    SCOPED_TRACE("active: the batch id comes back");
    // Three parts and ten records, with the manifest's batch id as the id of the accepted
    // snapshot.
    EXPECT_EQ(uploadBootstrapSession(executor, bundle, makeSession("v1-bootstrap-ok", 3003), 7, 8),
              (SessionUploadResult{3, 10, std::string("v1-bootstrap-ok")}));
  }
}

}  // namespace
}  // namespace pandrel::syncrun

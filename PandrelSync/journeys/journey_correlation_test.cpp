/*
 * Checks how a session and operation id follow a task, how device texts are cleaned and stored,
 * and how an operation's history comes out when all of this runs together. The correlation tests
 * share one process-wide instance, so the test that publishes a session clears it before and
 * after. The end-to-end test binds session and operation id in a spawned task and drives a history
 * on a virtual clock, which makes its elapsed time exact. The hashing helpers are covered at the
 * end.
 */
#include "journeys/journey_correlation.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/app_info.h"
#include "core/device_facts.h"
#include "core/log_hash.h"
#include "core/sha256_hex.h"
#include "journeys/journey_event_details.h"
#include "runtime/task.h"

namespace pandrel::journeys {
namespace {

using namespace std::chrono_literals;

TEST(JourneyDeviceMetadata, SanitizeKeepsPlainASCII) {
  struct Case {
    std::optional<std::string> input;
    std::string expected;
  };
  // The limit is 32, so 40 letters come back as 32. A Windows line break is one cluster of two
  // code units and goes whole, and bytes that are not UTF-8 leave nothing to keep, which gives
  // "unknown".
  for (const Case& c : std::vector<Case>{
           {"1.2 (45)", "1.245"},
           {"   ", "unknown"},
           {std::nullopt, "unknown"},
           {"Mac14,2", "Mac14,2"},
           {"M\u00e4c-1", "Mc-1"},
           {"e\u0301x", "x"},  // e with a combining accent is one character, dropped whole
           {"a\r\nb", "ab"},
           {std::string(40, 'z'), std::string(32, 'z')},
           {"\xff\xfe", "unknown"},
       }) {
    EXPECT_EQ(JourneyDeviceMetadata::sanitize(c.input, 32), c.expected) << c.input.value_or("(none)");
  }
}

TEST(JourneyDeviceMetadata, ChannelAndOperatingSystemVersion) {
  // Both channel names occur here, and "alpha" comes first in the address; "nightly" wins because
  // it is tried first.
  EXPECT_EQ(JourneyDeviceMetadata::channelFor("https://updates.example/alpha/nightly/feed.xml"), "nightly");
  // The search is case-sensitive, so "Beta" does not count as "beta".
  EXPECT_EQ(JourneyDeviceMetadata::channelFor("https://updates.example/Beta/feed.xml"), "release");
  EXPECT_EQ(JourneyDeviceMetadata::channelFor(""), "release");
  EXPECT_EQ(JourneyDeviceMetadata::channelFor("https://updates.example/stable-beta"), "beta");

  struct Case {
    std::optional<std::string> osRelease;
    std::string kernel;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "6.1.0-18-amd64", "12.0.0"},
           {"VERSION_ID=13.0.1\n", "", "13.0.1"},
           {"VERSION_ID=\"24.04\"\n", "", "24.4.0"},
           {"NAME=Arch\n", "6.1.0-18-amd64", "6.1.0"},
           {std::nullopt, "6.8", "6.8.0"},
           {"VERSION_ID=rolling\n", "5.15.153.1-microsoft", "5.15.153"},
       }) {
    EXPECT_EQ(device::operatingSystemVersion(c.osRelease, c.kernel), c.expected) << c.kernel;
  }
}

TEST(JourneyDeviceMetadata, CurrentReadsTheExecutablesInfoList) {
  // The build writes Info.plist beside this test binary.
  EXPECT_EQ(AppInfo::main().bundleIdentifier, "com.pandrel.pandrel_journeys_test");
  const JourneyDeviceMetadata metadata = JourneyDeviceMetadata::current();
  // Compares with the raw version, so this holds as long as the version in Info.plist passes
  // sanitize() unchanged: allowed characters and at most 32 of them.
  EXPECT_EQ(metadata.appVersion, AppInfo::main().shortVersion);
  EXPECT_FALSE(metadata.appBuild.empty());
  EXPECT_EQ(metadata.osVersion, device::operatingSystemVersion());
  // Two dots mean three parts, whichever source the version was read from.
  EXPECT_EQ(std::count(metadata.osVersion.begin(), metadata.osVersion.end(), '.'), 2);
  EXPECT_LE(metadata.model.size(), 64u);
  EXPECT_FALSE(metadata.simulator);
  // Data that is not a property list gives an AppInfo without an identifier rather than a failure.
  EXPECT_EQ(AppInfo::fromPropertyList("not a list").bundleIdentifier, std::nullopt);
}

TEST(JourneyDeviceMetadata, JSONFormNeedsEveryKey) {
  const JourneyDeviceMetadata metadata{"0.1.0", "7", "12.0.0", "Standard-PC", "x86_64", "release", false};
  const std::string json = coding::encodeJSON(metadata);
  // The whole text is compared, so this also fixes the order of the keys and the absence of
  // spaces.
  EXPECT_EQ(json,
            R"({"appVersion":"0.1.0","appBuild":"7","osVersion":"12.0.0","model":"Standard-PC",)"
            R"("architecture":"x86_64","channel":"release","simulator":false})");
  EXPECT_EQ(coding::decodeJSON<JourneyDeviceMetadata>(json).value(), metadata);
  std::string extra = json;
  // Position 1 is just behind the opening brace, so the unknown key is read first and has to be
  // ignored.
  extra.insert(1, R"("extra":1,)");
  EXPECT_EQ(coding::decodeJSON<JourneyDeviceMetadata>(extra).value(), metadata);
  // Cuts from the comma before the last key and puts the closing brace back, so the text stays
  // valid JSON and the missing key is the one thing wrong with it.
  const std::string missing = json.substr(0, json.find(R"(,"simulator")")) + "}";
  const auto failed = coding::decodeJSON<JourneyDeviceMetadata>(missing);
  ASSERT_TRUE(failed.isFailure());
  EXPECT_EQ(failed.error().kind(), coding::JSONDecodingErrorKind::keyNotFound);
}

TEST(JourneyCorrelation, ReportSessionIdFollowsTheRunsBinding) {
  JourneyCorrelation& correlation = JourneyCorrelation::shared();
  // The instance is shared by the whole process, so a session left by other code must go before
  // the first check.
  correlation.update(std::nullopt);
  EXPECT_EQ(correlation.reportSessionId(std::nullopt), std::nullopt);
  correlation.update(JourneySessionContext{"src", "PUBLISHED", "user", "device"});
  EXPECT_EQ(correlation.reportSessionId(std::nullopt), "PUBLISHED");
  EXPECT_EQ(correlation.reportSessionId("RUN"), std::nullopt);  // names a run outside its task

  // The bound id differs from the published one, which is still set, so the result shows which
  // source was used.
  const JourneySessionContext bound{"src", "BOUND", std::nullopt, std::nullopt};
  JourneyOperationContext::withSession(bound, [&] {
    EXPECT_EQ(correlation.reportSessionId("RUN"), "BOUND");
    EXPECT_EQ(correlation.reportSessionId(std::nullopt), "BOUND");
  });
  EXPECT_EQ(JourneyOperationContext::session(), std::nullopt);
  // Clears the published session again, so that tests running later in this process do not see it.
  correlation.update(std::nullopt);
}

TEST(JourneyOperationContext, BindingsReachSpawnedTasksNotDetachedOnes) {
  EXPECT_EQ(JourneyOperationContext::operationId(), std::nullopt);
  JourneyOperationContext::withOperationId("OUTER", [] {
    JourneyOperationContext::withOperationId("INNER", [] {
      EXPECT_EQ(JourneyOperationContext::operationId(), "INNER");
      // A spawned task sees the innermost binding of the task that started it, while a detached
      // one starts with none.
      EXPECT_EQ(runtime::spawn([] { return JourneyOperationContext::operationId(); }).get(), "INNER");
      EXPECT_EQ(runtime::detached([] { return JourneyOperationContext::operationId(); }).get(), std::nullopt);
    });
    // The end of the inner scope brings back the outer value instead of clearing it.
    EXPECT_EQ(JourneyOperationContext::operationId(), "OUTER");
    // Binding none hides the outer value.
    JourneyOperationContext::withOperationId(std::nullopt,
                                             [] { EXPECT_EQ(JourneyOperationContext::operationId(), std::nullopt); });
  });
  EXPECT_EQ(JourneyOperationContext::operationId(), std::nullopt);
}

// A task shaped like a sync run: session and operation id bound around its body, a detailed history
// driven through its stages on a virtual clock.
TEST(JourneyCorrelation, SyncRunShapedTaskEndToEnd) {
  runtime::VirtualClock clock;
  const JourneySessionContext session{"source-1", "SESSION-7", "user-1", "device-1"};
  const std::string operation = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  // The body captures the test's locals by reference; run.get() below waits for it while they are
  // still alive.
  auto run = runtime::spawn([&] {
    return JourneyOperationContext::withSession(session, [&] {
      return JourneyOperationContext::withOperationId(operation, [&] {
        using Stage = JourneyEventDetails::Stage;
        // A detailed history hands each entry back from record() at once, so the entries can be
        // collected as they occur.
        JourneyOperationHistory history(true, clock.date(), "trace-9");
        std::vector<JourneyOperationHistory::Entry> recorded = history.record("operation_started", clock.date());
        std::optional<Stage> active;
        for (const Stage stage : {Stage::prepare, Stage::uploadParts, Stage::finalize}) {
          auto append = [&](std::vector<JourneyOperationHistory::Entry> entries) {
            recorded.insert(recorded.end(), entries.begin(), entries.end());
          };
          // Closes the previous stage before the next one starts. There is none in the first
          // round, and the last stage is closed after the loop.
          if (active) append(history.record("operation_stage_completed", clock.date(), JourneyEventDetails(*active)));
          append(history.record("operation_stage_started", clock.date(), JourneyEventDetails(stage)));
          active = stage;
          // Time passes after a stage has started, so each of the three stages takes 1500 ms on
          // the virtual clock.
          clock.advance(1500ms);
        }
        // Taking element 0 relies on the history being detailed and not yet finished; otherwise
        // record() returns an empty list.
        recorded.push_back(history.record("operation_stage_completed", clock.date(), JourneyEventDetails(*active))[0]);
        // Must come after the last record(), since a finished history ignores further entries.
        const auto closing = history.finish(JourneyOperationHistory::Outcome::completed, clock.date(), active);
        recorded.insert(recorded.end(), closing.begin(), closing.end());
        EXPECT_EQ(JourneyCorrelation::shared().reportSessionId("RUN"), "SESSION-7");
        // The detached task has no bound session and the report names a run, so it gets none,
        // whatever is published.
        EXPECT_EQ(runtime::detached([] { return JourneyCorrelation::shared().reportSessionId("RUN"); }).get(),
                  std::nullopt);
        EXPECT_EQ(runtime::spawn([] { return JourneyOperationContext::operationId(); }).get(), operation);
        return recorded;
      });
    });
  });
  const std::vector<JourneyOperationHistory::Entry> entries = run.get();
  // One start entry, a started and a completed entry for each of three stages, and the closing
  // entry: 1 + 6 + 1.
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries.front().name, "operation_started");
  EXPECT_EQ(entries.front().sentryTraceId, "trace-9");
  const std::vector<std::pair<std::string, JourneyEventDetails::Stage>> pairs = {
      {"operation_stage_started", JourneyEventDetails::Stage::prepare},
      {"operation_stage_completed", JourneyEventDetails::Stage::prepare},
      {"operation_stage_started", JourneyEventDetails::Stage::uploadParts},
      {"operation_stage_completed", JourneyEventDetails::Stage::uploadParts},
      {"operation_stage_started", JourneyEventDetails::Stage::finalize},
      {"operation_stage_completed", JourneyEventDetails::Stage::finalize}};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Offset by one because entry 0 is the operation's start.
    EXPECT_EQ(entries[i + 1].name, pairs[i].first);
    EXPECT_EQ(entries[i + 1].details->stage(), pairs[i].second);
    // Stage entries carry no trace id; it travels on the first and the closing entry.
    EXPECT_EQ(entries[i + 1].sentryTraceId, std::nullopt);
  }
  EXPECT_EQ(entries.back().name, "operation_completed");
  // Three stages of 1500 ms each, measured from the date given to the constructor.
  EXPECT_EQ(entries.back().details->elapsedMs(), 4500);
  EXPECT_EQ(entries.back().sentryTraceId, "trace-9");
}

TEST(Sha256Hex, HashesExactlyTheGivenBytes) {
  auto hex = [](std::span<const std::uint8_t> bytes) {
    crypto::Sha256 hasher;
    sha256HashData(hasher, bytes);
    return sha256DigestLowercaseHex(hasher.finish());
  };
  EXPECT_EQ(hex(dataFromStringUTF8("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Both sides must hash the same UTF-8 bytes: the accented letter is the two bytes c3 a9.
  EXPECT_EQ(hex(dataFromStringUTF8("caf\u00e9")), LowercaseHex::sha256(std::string_view("caf\xc3\xa9")));
  const std::vector<std::uint8_t> larger = dataFromStringUTF8("xxabcxx");
  // Bytes 2 to 4 of "xxabcxx" are "abc", so hashing a view into a larger buffer must leave out the
  // bytes around it.
  EXPECT_EQ(hex(std::span(larger).subspan(2, 3)), hex(dataFromStringUTF8("abc")));
}

}  // namespace
}  // namespace pandrel::journeys

/*
 * Checks the two values that feed the journal, along with the JSON names of the screenshot page
 * and qualifier. The details tests separate two ways in: the constructor, which clamps or drops
 * numbers, and the JSON reader, which takes them as stored. The history tests drive one operation
 * through record() and finish() and compare the returned entries with what pending() and gapAt()
 * still hold. Times are offsets from one fixed instant, so results don't depend on the system
 * clock.
 */
#include "journeys/journey_event_details.h"

#include <gtest/gtest.h>

#include <chrono>

namespace pandrel::journeys {
namespace {

using namespace std::chrono_literals;
using Stage = JourneyEventDetails::Stage;
using History = JourneyOperationHistory;
const runtime::Date kStart = runtime::Date() + 1'700'000'000s;

TEST(JourneyEventDetails, ConstructorClampsAndDrops) {
  struct Case {
    std::optional<std::int64_t> status, elapsed, count;
    std::optional<std::int64_t> wantStatus, wantElapsed, wantCount;
  };
  // Each row gives status, elapsed time and count, then the wanted values in the same order.
  // Statuses 99 and 600 lie just outside the range and are dropped, while 100 and 599 stay. An
  // elapsed time of 90,000,000 comes down to 86,400,000, and a negative elapsed time or count
  // becomes 0 instead of absent.
  for (const Case& c : std::vector<Case>{
           {99, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
           {600, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
           {-1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
           {100, -5, 3'000'000'000, 100, 0, 2'000'000'000},
           {599, 90'000'000, -7, 599, 86'400'000, 0},
       }) {
    const JourneyEventDetails details(std::nullopt, c.status, c.elapsed, std::nullopt, std::nullopt, c.count);
    EXPECT_EQ(details.status(), c.wantStatus) << c.status.value_or(-99);
    EXPECT_EQ(details.elapsedMs(), c.wantElapsed);
    EXPECT_EQ(details.count(), c.wantCount);
  }
}

TEST(JourneyEventDetails, JSONForm) {
  EXPECT_EQ(coding::encodeJSON(JourneyEventDetails(Stage::uploadParts)), R"({"stage":"upload_parts"})");
  EXPECT_EQ(coding::encodeJSON(JourneyEventDetails()), "{}");
  const JourneyEventDetails full(Stage::finalize, 201, 15, ScreenshotPage::askHistory, ScreenshotQualifier::none, 3);
  const std::string json = coding::encodeJSON(full);
  // Keys come in the encoder's order, page first, not in the order of the constructor's arguments.
  // The comparison is on text, so reordering the encoder breaks it.
  EXPECT_EQ(json, R"({"page":"ask_history","qualifier":"","count":3,"stage":"finalize","status":201,"elapsedMs":15})");
  EXPECT_EQ(coding::decodeJSON<JourneyEventDetails>(json).value(), full);

  // Read back as stored, no clamping; unknown keys and nulls ignored.
  const auto read = coding::decodeJSON<JourneyEventDetails>(R"({"status":700,"count":null,"extra":1})");
  EXPECT_EQ(read.value().status(), 700);
  EXPECT_EQ(read.value().count(), std::nullopt);
  // In turn: an unknown stage name, a number given as a string, an unknown page, and an array
  // where an object is required.
  for (const char* bad : {R"({"stage":"upload"})", R"({"status":"200"})", R"({"page":"Home"})", "[]"}) {
    EXPECT_TRUE(coding::decodeJSON<JourneyEventDetails>(bad).isFailure()) << bad;
  }
}

TEST(ScreenshotPage, FormerNamesReadButAreNeverWritten) {
  // The former name gives the same case as the current one, so a value read under it is written
  // back as ask_history.
  EXPECT_EQ(coding::decodeJSON<ScreenshotPage>(R"("agent_chat_history")").value(), ScreenshotPage::askHistory);
  EXPECT_EQ(coding::decodeJSON<ScreenshotPage>(R"("ask_history")").value(), ScreenshotPage::askHistory);
  EXPECT_EQ(coding::encodeJSON(ScreenshotPage::askHistory), R"("ask_history")");
  const auto unknown = coding::decodeJSON<ScreenshotPage>(R"("Home")");
  ASSERT_TRUE(unknown.isFailure());
  EXPECT_EQ(unknown.error().kind(), coding::JSONDecodingErrorKind::dataCorrupted);
  EXPECT_EQ(unknown.error().debugDescription(), "Unknown page Home");
  EXPECT_EQ(fromRawValue<ScreenshotPage>("messages_list"), std::nullopt);
  EXPECT_EQ(allCases<ScreenshotPage>().size(), 36u);
  EXPECT_EQ(rawValue(ScreenshotPage::export_), "export");
  EXPECT_EQ(coding::encodeJSON(ScreenshotQualifier::none), R"("")");
  EXPECT_EQ(coding::decodeJSON<ScreenshotQualifier>(R"("")").value(), ScreenshotQualifier::none);
  EXPECT_TRUE(coding::decodeJSON<ScreenshotQualifier>(R"("none")").isFailure());
}

std::vector<std::string> names(const std::vector<History::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.name);
  return out;
}

TEST(JourneyOperationHistory, DetailedReturnsEachStepAtOnce) {
  History history(true, kStart, "trace-1");
  const auto started = history.record("operation_started", kStart);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].sentryTraceId, "trace-1");
  const auto step = history.record("operation_stage_started", kStart + 1s, JourneyEventDetails(Stage::prepare));
  ASSERT_EQ(step.size(), 1u);
  EXPECT_EQ(step[0].sentryTraceId, std::nullopt);
  EXPECT_TRUE(history.pending().empty());
  const auto closing = history.finish(History::Outcome::completed, kStart + 2h, Stage::persist);
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].name, "operation_completed");
  EXPECT_EQ(closing[0].sentryTraceId, "trace-1");
  // Two hours are 7,200,000 ms, below the one-day cap, so the value passes through the constructor
  // unchanged.
  EXPECT_EQ(closing[0].details, JourneyEventDetails(Stage::persist, std::nullopt, 7'200'000));
  // The first finish() is final: a second one, even with another outcome, and a later record()
  // both return nothing.
  EXPECT_TRUE(history.finish(History::Outcome::failed, kStart + 3h, std::nullopt).empty());
  EXPECT_TRUE(history.record("late", kStart + 4h).empty());
  EXPECT_TRUE(history.pending().empty());
}

TEST(JourneyOperationHistory, HeldBackStepsAppearOnlyOnFailure) {
  auto fill = [](History& history) {
    // Step i happens i seconds after the start, so a step's number can be read from its time.
    // Steps 0 to 127 are held; 128 and 129 are dropped.
    for (int i = 0; i < 130; ++i) history.record("step" + std::to_string(i), kStart + std::chrono::seconds(i));
  };
  History failing(false, kStart, std::nullopt);
  fill(failing);
  EXPECT_EQ(failing.pending().size(), 128u);
  EXPECT_EQ(failing.gapAt(), kStart + 128s);  // the 129th step's time
  const auto entries = failing.finish(History::Outcome::failed, kStart + 200s, Stage::uploadParts);
  // 128 held steps, one gap marker and the closing entry. That this equals the 130 steps fed in is
  // a coincidence.
  ASSERT_EQ(entries.size(), 130u);
  EXPECT_EQ(entries[127].name, "step127");
  EXPECT_EQ(entries[128].name, "history_gap");
  EXPECT_EQ(entries[128].occurredAt, kStart + 128s);
  EXPECT_EQ(entries[128].details, std::nullopt);
  EXPECT_EQ(entries[129].name, "operation_failed");
  EXPECT_TRUE(failing.pending().empty());

  History completing(false, kStart, std::nullopt);
  fill(completing);
  EXPECT_EQ(names(completing.finish(History::Outcome::completed, kStart + 200s, std::nullopt)),
            std::vector<std::string>{"operation_completed"});
  History cancelled(false, kStart, std::nullopt);
  fill(cancelled);
  EXPECT_EQ(names(cancelled.finish(History::Outcome::cancelled, kStart, std::nullopt)),
            std::vector<std::string>{"operation_cancelled"});
}

TEST(JourneyOperationHistory, ElapsedTimeIsClampedAndTruncated) {
  struct Case {
    runtime::Date end;
    std::int64_t elapsed;
  };
  // 30 hours are 108,000,000 ms and hit the one-day cap, an end before the start gives 0, and 1500
  // microseconds give 1 because the fraction is cut off; rounding would give 2.
  for (const Case& c : std::vector<Case>{{kStart + 2h, 7'200'000},
                                         {kStart + 30h, 86'400'000},
                                         {kStart - 5s, 0},
                                         {kStart + 1500us, 1}}) {
    History history(true, kStart, std::nullopt);
    EXPECT_EQ(history.finish(History::Outcome::completed, c.end, std::nullopt)[0].details->elapsedMs(), c.elapsed);
  }
}

}  // namespace
}  // namespace pandrel::journeys

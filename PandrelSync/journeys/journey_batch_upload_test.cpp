// The values of the batch upload: the status classes and the request built from journal events.
#include "journeys/journey_batch_upload.h"

#include <gtest/gtest.h>

#include <limits>

namespace pandrel::journeys {
namespace {

using Class = JourneyUploadStatusClass;

// The six texts all differ and simulator is true, the opposite of the field's default, so a
// swapped or uncopied field shows up in RequestFields.
const JourneyDeviceMetadata kMetadata{"1.4.0", "812", "12.0.0", "Standard-PC", "x86_64", "release", true};

// Leaves operation id, details and trace id unset, so that a test adds just the optional parts it
// wants to see in the request. Two events built here share id and session id and differ in
// sequence and time.
OnboardingJourneyEvent eventWith(std::int64_t sequence, std::string occurredAt) {
  OnboardingJourneyEvent event;
  event.id = "0b7c8f5e-4a4f-4d0c-9d8e-2f1a3b4c5d6e";
  event.sessionId = "6f1e2d3c-4b5a-4987-8a6b-5c4d3e2f1a0b";
  event.sequence = sequence;
  event.name = "sync_started";
  event.occurredAt = std::move(occurredAt);
  event.metadata = kMetadata;
  return event;
}

TEST(JourneyBatchUpload, StatusClasses) {
  // The cases sit on both edges of the accepted range: 199 and 300 are retryable, 200 and 299
  // accepted. The 4xx codes are listed singly because close neighbours act differently: 400, 401
  // and 403 fall in three classes.
  const std::vector<std::pair<int, Class>> cases = {
      {199, Class::retryable}, {200, Class::accepted},     {299, Class::accepted},  {300, Class::retryable},
      {400, Class::rejected},  {401, Class::unauthorized}, {403, Class::refused},   {409, Class::refused},
      {413, Class::rejected},  {422, Class::rejected},     {500, Class::retryable},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(journeyUploadStatusClass(status), expected) << status;
}

TEST(JourneyBatchUpload, RequestFields) {
  // The sequence is above the unsigned 32-bit range. It has to arrive as 4294967295; a plain
  // narrowing cast would wrap it to 705032704 and put the event out of order.
  OnboardingJourneyEvent plain = eventWith(5'000'000'000, "2026-03-01T08:15:30.042Z");
  // A negative sequence covers the lower end of the clamp: -3 has to arrive as 0.
  OnboardingJourneyEvent detailed = eventWith(-3, "2026-03-01T08:15:30Z");
  detailed.operationId = "run-1";
  detailed.sentryTraceId = "trace-1";
  // The arguments run stage, status, elapsed time, page, qualifier, count, so 503 is the status,
  // 1200 the milliseconds and 7 the count.
  detailed.details = JourneyEventDetails(JourneyEventDetails::Stage::uploadParts, 503, 1200, ScreenshotPage::home,
                                         ScreenshotQualifier::none, 7);

  const auto request = makeUploadBatchRequest("source", "token", {plain, detailed});
  EXPECT_EQ(request.schema_version(), 2u);
  EXPECT_EQ(request.platform(), journeys::v1::PLATFORM_MACOS);
  // The number is pinned beside the enumerator because protobuf sends the number, so renumbering
  // the enumerator would change the request without a compile error.
  EXPECT_EQ(request.platform(), 2);
  EXPECT_EQ(request.source_id(), "source");
  EXPECT_EQ(request.source_token(), "token");
  ASSERT_EQ(request.events_size(), 2);

  const auto& first = request.events(0);
  EXPECT_EQ(first.id(), plain.id);
  EXPECT_EQ(first.session_id(), plain.sessionId);
  EXPECT_EQ(first.sequence(), 4'294'967'295u);
  EXPECT_EQ(first.name(), "sync_started");
  // 08:15:30 UTC on 1 March 2026 in whole seconds; the .042 goes separately into nanos as 42 times
  // 1000000.
  EXPECT_EQ(first.occurred_at().seconds(), 1'772'352'930);
  EXPECT_EQ(first.occurred_at().nanos(), 42'000'000);
  EXPECT_EQ(first.metadata().app_version(), "1.4.0");
  EXPECT_EQ(first.metadata().app_build(), "812");
  EXPECT_EQ(first.metadata().os_version(), "12.0.0");
  EXPECT_EQ(first.metadata().model(), "Standard-PC");
  EXPECT_EQ(first.metadata().architecture(), "x86_64");
  EXPECT_EQ(first.metadata().channel(), "release");
  EXPECT_TRUE(first.metadata().simulator());
  EXPECT_FALSE(first.has_operation_id());
  EXPECT_FALSE(first.has_details());
  EXPECT_FALSE(first.has_sentry_trace_id());
  EXPECT_FALSE(first.has_sentry_event_id());

  const auto& second = request.events(1);
  EXPECT_EQ(second.sequence(), 0u);
  EXPECT_EQ(second.operation_id(), "run-1");
  EXPECT_EQ(second.sentry_trace_id(), "trace-1");
  EXPECT_FALSE(second.has_sentry_event_id());
  const auto& details = second.details();
  EXPECT_EQ(details.page(), "home");
  // Presence is asserted first because an unset protobuf string also reads as the empty text.
  ASSERT_TRUE(details.has_qualifier());
  EXPECT_EQ(details.qualifier(), "");  // `none` is sent as the empty text
  EXPECT_EQ(details.count(), 7u);
  EXPECT_EQ(details.stage(), "upload_parts");
  EXPECT_EQ(details.status(), 503u);
  EXPECT_EQ(details.elapsed_ms(), 1200u);

  const auto empty = makeJourneyDetails(JourneyEventDetails());
  EXPECT_FALSE(empty.has_page() || empty.has_qualifier() || empty.has_count() || empty.has_stage() ||
               empty.has_status() || empty.has_elapsed_ms());
}

TEST(JourneyBatchUpload, OccurredAtTexts) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // Nanos count forward from the whole second, also before 1970: one millisecond before the epoch
  // is second -1 plus 999000000 ns. An offset is taken off, so 09:15:30.042+01:00 is the same
  // instant as 08:15:30.042Z. A text with no zone at all counts as unreadable.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00.000Z", 0, 0},
      {"1969-12-31T23:59:59.999Z", -1, 999'000'000},
      {"2001-01-01T00:00:00.5Z", 978'307'200, 500'000'000},
      {"2026-03-01T09:15:30.042+01:00", 1'772'352'930, 42'000'000},
      {"0001-01-01T00:00:00Z", -62'135'596'800, 0},
      // Unreadable: the earliest instant a Timestamp can hold, so a strict service still takes the batch.
      {"not a time", -62'135'596'800, 0},
      {"", -62'135'596'800, 0},
      {"2026-03-01T08:15:30", -62'135'596'800, 0},
  };
  for (const Case& c : cases) {
    const auto timestamp = journeyEventTimestamp(c.text);
    EXPECT_EQ(timestamp.seconds(), c.seconds) << c.text;
    EXPECT_EQ(timestamp.nanos(), c.nanos) << c.text;
  }
}

}  // namespace
}  // namespace pandrel::journeys

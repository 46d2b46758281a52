/*
 * Pins the exact text of a log line, which events a filter lets through, and who keeps the
 * process-wide log destination. The clock and filter checks are tables of inputs with expected
 * results. The event test reads its lines back through a capture bound to its own thread, so it
 * installs nothing. The last test installs a subscriber for the whole process and nothing here
 * removes it, so it needs a process where none was installed before.
 */
#include "logging.h"

#include <gtest/gtest.h>

#include <chrono>

namespace engine::logging {
namespace {

using namespace std::chrono;

TEST(ShortLocalTime, FormatsLocalClockWithMilliseconds) {
  // 2024-03-01 13:03:09.007 UTC, one hour ahead locally.
  auto when = system_clock::time_point(seconds(1709298189) + milliseconds(7));
  struct Case {
    std::optional<long> offset;
    const char* expected;
  } cases[] = {
      {3600, "14:03:09.007"},
      {0, "13:03:09.007"},
      {-14 * 3600, "23:03:09.007"},  // previous day
      {93599, "15:03:08.007"},       // 25:59:59 ahead, the largest accepted offset
      {93600, "13:03:09.007"},       // out of range: UTC
      {-93600, "13:03:09.007"},
      {std::nullopt, "13:03:09.007"},  // offset unknown: UTC
  };
  for (const Case& c : cases) {
    std::string out;
    ShortLocalTime::format_time_at(out, when, c.offset);
    // An absent offset shows as -1, in the failure message only.
    EXPECT_EQ(out, c.expected) << (c.offset ? *c.offset : -1);
  }
}

// A bare target such as "engine::db" sets no default, so "engine::api" stays off even at Error.
// With "engine=error,engine::api=trace" both directives match "engine::api::metrics", and the
// longer one decides.
TEST(Filter, DirectivesSelectByLevelAndTarget) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"info", Level::Info, "engine::api::metrics", true},
      {"info", Level::Debug, "engine::api::metrics", false},
      {"warn,engine::contacts=debug", Level::Debug, "engine::contacts", true},
      {"warn,engine::contacts=debug", Level::Debug, "engine::contacts::avatars", true},
      {"warn,engine::contacts=debug", Level::Debug, "engine::contactsx", false},
      {"warn,engine::contacts=debug", Level::Info, "engine::db::util", false},
      {"engine::db", Level::Trace, "engine::db::util", true},
      {"engine::db", Level::Error, "engine::api", false},
      {"off", Level::Error, "engine::api", false},
      {"DEBUG", Level::Debug, "engine", true},
      {"engine=error,engine::api=trace", Level::Trace, "engine::api::metrics", true},
  };
  for (const Case& c : cases) {
    auto f = Filter::parse(c.filter);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(f.has_value()) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

// One bad directive rejects the whole text: "warn,loud" fails although "warn" alone would do.
TEST(Filter, UnparsableValuesAreRejected) {
  for (const char* text : {"", "  ", "!!!", "engine=loud", "=info", "engine db=info", "verbose", "warn,loud"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

TEST(Logging, EventLineHasLevelSpansMessageAndFields) {
  ScopedCapture capture("info");
  {
    Span outer(Level::Info, "engine::api::metrics", "get_lightweight_message_stats");
    Span inner(Level::Info, "engine::api::metrics", "load", {{"input_size", 3}});
    // Logged while both spans are open, so they prefix the line, outermost first. The events after
    // the block carry no prefix.
    error("engine::api::metrics", "conversation_count_failed", {{"error_type", "engine::error::EngineError"}});
  }
  info("engine::api::metrics", "messages_load_completed", {{"count", std::uint64_t{5}}, {"elapsed_ms", 12}});
  debug("engine::api::metrics", "dropped_debug_event");

  auto lines = capture.lines_without_time();
  // Two lines from three events: the capture's "info" filter drops the debug one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "ERROR get_lightweight_message_stats:load{input_size=3}: conversation_count_failed "
            "error_type=engine::error::EngineError");
  EXPECT_EQ(lines[1], " INFO messages_load_completed count=5 elapsed_ms=12");
  // The raw line starts with a time stamp and one space.
  const std::string& raw = capture.lines()[0];
  // The stamp fills indices 0 to 11, so reading the space at index 12 needs at least 13
  // characters.
  ASSERT_GE(raw.size(), 13u);
  EXPECT_EQ(raw[2], ':');
  EXPECT_EQ(raw[5], ':');
  EXPECT_EQ(raw[8], '.');
  EXPECT_EQ(raw[12], ' ');
}

TEST(Logging, InitIsIdempotentAndYieldsToAnEarlierSubscriber) {
  struct Counting : Subscriber {
    bool enabled(Level, std::string_view) const override { return true; }
    void write_line(std::string_view) override { ++lines; }
    int lines = 0;
  };
  auto mine = std::make_shared<Counting>();
  ASSERT_TRUE(install_subscriber(mine));
  init_engine_logging();
  init_engine_logging();
  EXPECT_FALSE(install_subscriber(std::make_shared<Counting>()));
  info("engine::test", "still_mine");
  // Exactly one line shows that neither init call displaced this subscriber, nor did the refused
  // second one.
  EXPECT_EQ(mine->lines, 1);
}

}  // namespace
}  // namespace engine::logging

// The journey journal as a value: sessions and their idle timeout, capacity and the history gap,
// owner binding, stale contexts, upload outcomes, pruning and the stored form.
#include "journeys/journey_journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "core/json_coding.h"

namespace pandrel::journeys {
namespace {

using namespace std::chrono_literals;
using Journal = OnboardingJourneyBuffer;

// 2026-03-01T08:15:30.042Z
const runtime::Date kT0 = runtime::Date() + 1'772'352'930'042ms;
// The two values differ, so a test that passes kOtherMetadata can tell whether an event took its
// session's metadata or the argument of the call.
const JourneyDeviceMetadata kMetadata{"1.4.0", "812", "12.0.0", "Standard-PC", "x86_64", "release", false};
const JourneyDeviceMetadata kOtherMetadata{"1.5.0", "900", "12.1.0", "Standard-PC", "x86_64", "beta", false};

std::vector<std::string> namesOf(const Journal& journal) {
  std::vector<std::string> names;
  for (const auto& event : journal.events) names.push_back(event.name);
  return names;
}

// A journal tracking one current session (started at kT0 with its "session_started") and `pending`
// events in all, every one of that session.
Journal journalWithPending(std::size_t pending) {
  Journal journal;
  journal.append("first", kT0, kMetadata);
  // Fills up by copying the last event instead of calling append, so none of append's capacity or
  // gap handling runs. Each copy needs its own id, because acknowledge and discard pick events by
  // id, and takes its number from the session's counter, which holds the next free one: the first
  // copy gets 2 and leaves 3.
  while (journal.events.size() < pending) {
    OnboardingJourneyEvent copy = journal.events.back();
    copy.id = journal_format::newIdentifier();
    copy.sequence = journal.sessions.at(copy.sessionId).sequence++;
    journal.events.push_back(std::move(copy));
  }
  // The loop ends with at least `pending` events, so this can only shrink the list, and does so
  // for 0 or 1. The session's counter would then still be 2.
  journal.events.resize(pending);
  return journal;
}

// Builds a fixed id of 36 characters, 24 of prefix and 12 digits, plus the closing zero that makes
// the buffer 37. The zero padding makes text order equal number order for n from 0 up, which the
// pruning test relies on when it says which sessions go first.
std::string sessionIdNumbered(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

TEST(JourneyJournal, FreshJournalAndIdentifiers) {
  const Journal journal;
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(journal.sourceId, uuid)) << journal.sourceId;
  EXPECT_TRUE(std::regex_match(journal.sourceToken, std::regex("[0-9a-f]{64}"))) << journal.sourceToken;
  // Each construction draws a new source id, so tests that compare whole journals must copy one
  // instead of building two.
  EXPECT_NE(Journal().sourceId, journal.sourceId);
  EXPECT_FALSE(journal.tracking || journal.completed || journal.historyGap);
  EXPECT_TRUE(journal.sessions.empty() && journal.events.empty());
  EXPECT_EQ(journal.wireVersion, std::nullopt);
  EXPECT_EQ(journal_format::occurredAtText(kT0), "2026-03-01T08:15:30.042Z");
}

TEST(JourneyJournal, FirstEventOpensASessionAndACompletedJournalRecordsNothing) {
  Journal journal;
  journal.append("app_foregrounded", kT0, kMetadata, std::nullopt, "OP-1");
  ASSERT_EQ(namesOf(journal), (std::vector<std::string>{"session_started", "app_foregrounded"}));
  EXPECT_TRUE(journal.tracking);
  ASSERT_TRUE(journal.sessionId);
  for (std::int64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(journal.events[i].sequence, i);
    EXPECT_EQ(journal.events[i].sessionId, *journal.sessionId);
    EXPECT_EQ(journal.events[i].metadata, kMetadata);
  }
  EXPECT_EQ(journal.events[0].operationId, std::nullopt);  // markers carry no operation
  EXPECT_EQ(journal.events[1].operationId, "OP-1");
  EXPECT_EQ(journal.events[1].occurredAt, "2026-03-01T08:15:30.042Z");
  EXPECT_EQ(journal.sessions.at(*journal.sessionId).sequence, 2);
  EXPECT_EQ(journal.lastActivity, kT0);

  Journal completed;
  completed.completed = true;
  // The copy keeps the random ids, so the comparison below covers the whole value and would also
  // show a changed tracking flag or a new session.
  const Journal before = completed;
  completed.append("x", kT0, kMetadata);
  EXPECT_EQ(completed.ensureSession(kT0, kMetadata), std::nullopt);
  EXPECT_EQ(completed, before);  // not even tracking
}

TEST(JourneyJournal, SessionIdleTimeout) {
  struct Case {
    const char* label;
    runtime::Duration after;
    bool newSession;
  };
  // The limit itself counts as idle: a pause of exactly 1800 s opens a new session, one
  // millisecond less does not. An event dated before the last one, as after the clock is set back,
  // stays in the session and moves lastActivity back with it.
  for (const Case& c : std::vector<Case>{
           {"1800 s", 1800s, true},
           {"1799.999 s", 1799999ms, false},
           {"earlier", -90s, false},
       }) {
    Journal journal;
    journal.append("first", kT0, kMetadata);
    const std::string firstSession = *journal.sessionId;
    journal.append("second", kT0 + c.after, kOtherMetadata);
    EXPECT_EQ(journal.lastActivity, kT0 + c.after) << c.label;
    if (c.newSession) {
      EXPECT_NE(*journal.sessionId, firstSession) << c.label;
      EXPECT_EQ(namesOf(journal), (std::vector<std::string>{"session_started", "first", "session_started", "second"}));
      // Numbering starts again in each session, so the second marker has sequence 0 although two
      // events stand before it.
      EXPECT_EQ(journal.events[2].sequence, 0);
      EXPECT_EQ(journal.events[3].metadata, kOtherMetadata);  // the new session's metadata
      EXPECT_EQ(journal.sessions.size(), 2u);
    } else {
      EXPECT_EQ(*journal.sessionId, firstSession) << c.label;
      EXPECT_EQ(namesOf(journal), (std::vector<std::string>{"session_started", "first", "second"}));
      EXPECT_EQ(journal.events[2].sequence, 2);
      EXPECT_EQ(journal.events[2].metadata, kMetadata);  // the session's metadata, not the argument
    }
  }
}

TEST(JourneyJournal, GapMarkerNeedsRoomForItselfAndTheEvent) {
  // The two times differ so that the marker's text shows its origin: the recorded gap time when
  // there is one, otherwise the time of the event that brings the marker in.
  const runtime::Date gapAt = kT0 + 5s;
  const runtime::Date eventAt = kT0 + 10s;
  struct Case {
    std::size_t pending;
    std::optional<runtime::Date> historyGapAt;
    std::vector<std::string> added;  // names appended after the pending ones
    bool gapStays;
    std::optional<runtime::Date> gapAtAfter;
    std::string markerTime;
  };
  // With a capacity of 2000, the marker and the event need two places. At 1998 both fit and the
  // gap closes. At 1999 one place is left, so the event goes in without the marker and the gap
  // stays open with its time. At 2000 the event is lost too.
  for (const Case& c : std::vector<Case>{
           {1998, gapAt, {"history_gap", "event"}, false, std::nullopt, journal_format::occurredAtText(gapAt)},
           {1998, std::nullopt, {"history_gap", "event"}, false, std::nullopt, journal_format::occurredAtText(eventAt)},
           {1999, gapAt, {"event"}, true, gapAt, ""},
           {2000, gapAt, {}, true, gapAt, ""},
           {2000, std::nullopt, {}, true, eventAt, ""},  // the first loss sets the time
       }) {
    Journal journal = journalWithPending(c.pending);
    journal.historyGap = true;
    journal.historyGapAt = c.historyGapAt;
    const std::int64_t nextSequence = journal.sessions.at(*journal.sessionId).sequence;
    journal.append("event", eventAt, kMetadata);
    const std::vector<std::string> names = namesOf(journal);
    const std::vector<std::string> added(names.begin() + static_cast<std::ptrdiff_t>(c.pending), names.end());
    EXPECT_EQ(added, c.added) << c.pending;
    EXPECT_EQ(journal.historyGap, c.gapStays) << c.pending;
    EXPECT_EQ(journal.historyGapAt, c.gapAtAfter) << c.pending;
    EXPECT_LE(journal.events.size(), Journal::kEventCapacity);
    // An empty markerTime stands for a case without a marker, where the index `pending` may lie
    // past the end.
    if (!c.markerTime.empty()) {
      EXPECT_EQ(journal.events[c.pending].occurredAt, c.markerTime);
      EXPECT_EQ(journal.events[c.pending].sequence, nextSequence);
      EXPECT_EQ(journal.events[c.pending + 1].sequence, nextSequence + 1);
    }
  }
  // Later losses keep the first loss time.
  Journal full = journalWithPending(2000);
  // No gap is open yet. The loss at kT0 + 10 s opens it and sets the time; the one a second later
  // must not move it.
  full.append("lost", eventAt, kMetadata);
  full.append("lost again", eventAt + 1s, kMetadata);
  EXPECT_EQ(full.historyGapAt, eventAt);
}

TEST(JourneyJournal, SessionsThatCannotStartOrHoldTheirMarker) {
  // A new session while 2000 events are pending: no "session_started", the gap opens, the event is
  // lost and lastActivity is the event time.
  Journal full = journalWithPending(2000);
  const std::string oldSession = *full.sessionId;
  full.append("late", kT0 + 1h, kMetadata);
  EXPECT_NE(*full.sessionId, oldSession);
  EXPECT_EQ(full.sessions.at(*full.sessionId).sequence, 0);
  EXPECT_EQ(full.events.size(), 2000u);
  EXPECT_TRUE(full.historyGap);
  EXPECT_EQ(full.historyGapAt, kT0 + 1h);
  EXPECT_EQ(full.lastActivity, kT0 + 1h);

  // 256 sessions and the idle timeout passed: the event is lost, sessionId names the expired one.
  Journal crowded;
  crowded.append("first", kT0, kMetadata);
  const std::string current = *crowded.sessionId;
  // The loop runs on the size of the map, not on i: the real session counts too, so 255 fillers
  // are added to reach 256.
  for (int i = 0; crowded.sessions.size() < Journal::kSessionCapacity; ++i) {
    crowded.sessions.emplace(sessionIdNumbered(i), Journal::Session{kMetadata, 0});
  }
  const Journal before = crowded;
  // ensureSession reports the failure by returning nothing. The append after it meets the same
  // limit; neither call prunes sessions to make room, as the size of 256 below shows.
  EXPECT_EQ(crowded.ensureSession(kT0 + 1h, kMetadata), std::nullopt);
  crowded.append("lost", kT0 + 1h, kMetadata);
  EXPECT_EQ(crowded.sessionId, current);
  EXPECT_EQ(crowded.events, before.events);
  EXPECT_EQ(crowded.sessions.size(), 256u);
  EXPECT_TRUE(crowded.historyGap);
  EXPECT_EQ(crowded.historyGapAt, kT0 + 1h);
  // Unlike the case of full events above, no new session was opened, so lastActivity stays at the
  // last event that was kept.
  EXPECT_EQ(crowded.lastActivity, kT0);
}

TEST(JourneyJournal, OwnerBinding) {
  using Owner = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    Owner from, to;
    bool newSource;
  };
  // The journal keeps its source while the owner only becomes more exact: from nobody to A, or
  // from A without a device to A with D. Replacing or removing a user or device that was already
  // set starts a new source, so events recorded for one owner do not end up under another.
  for (const Case& c : std::vector<Case>{
           {{std::nullopt, std::nullopt}, {"A", "D"}, false},
           {{"A", "D"}, {"B", "D"}, true},
           {{"A", "D"}, {std::nullopt, std::nullopt}, true},
           {{"A", std::nullopt}, {"A", "D"}, false},
           {{"A", "D"}, {"A", "E"}, true},
           {{"A", "D"}, {"A", "D"}, false},
       }) {
    Journal journal;
    journal.wireVersion = 2;
    journal.bindOwner(c.from.first, c.from.second);
    journal.append("before", kT0, kMetadata);
    const Journal before = journal;
    journal.bindOwner(c.to.first, c.to.second);
    const std::string label = c.from.first.value_or("-") + "," + c.from.second.value_or("-") + " -> " +
                              c.to.first.value_or("-") + "," + c.to.second.value_or("-");
    EXPECT_EQ(journal.ownerUserId, c.to.first) << label;
    EXPECT_EQ(journal.ownerDeviceId, c.to.second) << label;
    EXPECT_EQ(journal.sourceId != before.sourceId, c.newSource) << label;
    EXPECT_EQ(journal.sourceToken != before.sourceToken, c.newSource) << label;
    EXPECT_EQ(journal.wireVersion, 2) << label;
    if (c.newSource) {
      EXPECT_TRUE(journal.events.empty() && journal.sessions.empty()) << label;
      EXPECT_FALSE(journal.tracking) << label;
    } else {
      EXPECT_EQ(journal.events, before.events) << label;
    }
  }
}

TEST(JourneyJournal, CapturedContexts) {
  Journal journal;
  journal.bindOwner("A", "D");
  // Opens the session and its marker, which takes sequence 0; the captured event further down
  // therefore gets 1.
  const auto context = journal.ensureSession(kT0, kMetadata);
  ASSERT_TRUE(context);
  EXPECT_EQ(*context, (JourneySessionContext{journal.sourceId, *journal.sessionId, "A", "D"}));

  // A later event into the captured session, after the session ended, without touching lastActivity.
  journal.append("other", kT0 + 2h, kMetadata);
  // The append before this one, two hours on, opened a second session. Passing the context
  // bypasses that current session: the event goes into the first one, and lastActivity stays at
  // the time of "other", so a late result does not keep the current session alive.
  journal.append("captured", kT0 + 3h, kMetadata, context, "OP-9");
  EXPECT_EQ(journal.events.back().name, "captured");
  EXPECT_EQ(journal.events.back().sessionId, context->sessionId);
  EXPECT_EQ(journal.events.back().sequence, 1);
  EXPECT_EQ(journal.lastActivity, kT0 + 2h);

  struct Case {
    const char* label;
    JourneySessionContext context;
  };
  // Each case changes one field of a context that would be accepted, so each check in append is
  // met by itself.
  for (const Case& c : std::vector<Case>{
           {"another source", {"other-source", context->sessionId, "A", "D"}},
           {"unknown session", {journal.sourceId, "no-such-session", "A", "D"}},
           {"another account", {journal.sourceId, context->sessionId, "B", "D"}},
           {"another device", {journal.sourceId, context->sessionId, "A", "E"}},
       }) {
    Journal copy = journal;
    copy.append("dropped", kT0 + 3h, kMetadata, c.context);
    EXPECT_EQ(copy, journal) << c.label;
  }

  // Stale context (A) after the journal was re-bound to B: dropped, no gap.
  journal.bindOwner("B", "D");
  // Binding to B starts a new source, so the context fails on its source id as well as on its
  // account. The drop is not a loss in this journal's own history, hence no gap.
  journal.append("stale", kT0 + 4h, kMetadata, context);
  EXPECT_TRUE(journal.events.empty());
  EXPECT_FALSE(journal.historyGap);
  EXPECT_TRUE(journal.tracking);  // the one change a dropped event leaves
}

TEST(JourneyJournal, UploadOutcomes) {
  // Manual clock for the one place the journal reads the time.
  runtime::VirtualClock clock(kT0 + 1h);

  // Acknowledging ids of no pending event still writes the timeless gap's marker, at the current time.
  Journal acknowledged = journalWithPending(5);
  acknowledged.historyGap = true;
  acknowledged.acknowledge({"unknown"}, false, clock);
  EXPECT_EQ(acknowledged.events.size(), 6u);
  EXPECT_EQ(acknowledged.events.back().name, "history_gap");
  EXPECT_EQ(acknowledged.events.back().occurredAt, journal_format::occurredAtText(kT0 + 1h));
  EXPECT_FALSE(acknowledged.historyGap);
  EXPECT_EQ(acknowledged.historyGapAt, std::nullopt);

  // Acknowledging everything with completed: sessions are forgotten, lastActivity stays.
  Journal finished = journalWithPending(3);
  std::set<std::string> all;
  for (const auto& event : finished.events) all.insert(event.id);
  finished.acknowledge(all, true, clock);
  EXPECT_TRUE(finished.completed);
  EXPECT_TRUE(finished.events.empty() && finished.sessions.empty());
  EXPECT_EQ(finished.sessionId, std::nullopt);
  EXPECT_EQ(finished.lastActivity, kT0);

  // Discarding unknown ids changes nothing; one match removes it, opens a timeless gap and prunes.
  Journal discarded = journalWithPending(4);
  // With a gap time already set, the check below shows that discard resets it instead of keeping
  // it.
  discarded.historyGapAt = kT0;
  // Brings the map to 141 sessions, above the pruning threshold. The unknown id must leave all
  // 141, the matching one must cut them down to the threshold.
  for (int i = 0; i < 140; ++i) discarded.sessions.emplace(sessionIdNumbered(i), Journal::Session{kMetadata, 0});
  const Journal before = discarded;
  discarded.discard({"unknown"});
  EXPECT_EQ(discarded, before);
  const std::string rejected = discarded.events[1].id;
  discarded.discard({rejected, "unknown"});
  EXPECT_EQ(discarded.events.size(), 3u);
  EXPECT_EQ(discarded.events[1].id, before.events[2].id);  // order kept
  EXPECT_TRUE(discarded.historyGap);
  EXPECT_EQ(discarded.historyGapAt, std::nullopt);
  EXPECT_EQ(discarded.sessions.size(), Journal::kSessionPruningThreshold);
}

TEST(JourneyJournal, Pruning) {
  // 131 sessions: the current one, 100 referenced by pending events, 30 free; ids interleaved.
  Journal journal;
  journal.sessionId = sessionIdNumbered(0);
  std::vector<std::string> free;
  for (int i = 0; i < 131; ++i) {
    const std::string id = sessionIdNumbered(i);
    journal.sessions.emplace(id, Journal::Session{kMetadata, 1});
    if (i == 0) continue;
    // Multiples of 4 from 4 to 120 give the 30 free sessions; 124 and 128 then count as
    // referenced, which makes 100 events for the 130 sessions besides the current one.
    if (i % 4 == 0 && free.size() < 30) {
      free.push_back(id);
    } else {
      journal.events.push_back({journal_format::newIdentifier(), id, 0, "e", "", kMetadata, {}, {}, {}});
    }
  }
  ASSERT_EQ(free.size(), 30u);
  ASSERT_EQ(journal.events.size(), 100u);
  journal.pruneSessions();
  EXPECT_EQ(journal.sessions.size(), 128u);
  // Going from 131 sessions to 128 means three must go. They are the free ones with the lowest
  // ids, numbers 4, 8 and 12, while the other 27 free ones stay although nothing refers to them.
  for (std::size_t i = 0; i < free.size(); ++i) EXPECT_EQ(journal.sessions.contains(free[i]), i >= 3) << free[i];

  // 130 sessions all referenced (or current): none go.
  Journal referenced;
  for (int i = 0; i < 130; ++i) {
    // 129 sessions have an event and the one without is current, so pruning stays above 128 rather
    // than drop a session that is still needed.
    referenced.sessions.emplace(sessionIdNumbered(i), Journal::Session{kMetadata, 1});
    if (i > 0) referenced.events.push_back({"e" + std::to_string(i), sessionIdNumbered(i), 0, "e", "", kMetadata, {}, {}, {}});
  }
  referenced.sessionId = sessionIdNumbered(0);
  referenced.pruneSessions();
  EXPECT_EQ(referenced.sessions.size(), 130u);
}

TEST(JourneyJournal, StoredForm) {
  Journal journal;
  journal.bindOwner("user-1", "device-1");
  journal.wireVersion = 2;
  journal.append("api_response", kT0, kMetadata, std::nullopt, "OP-1", JourneyEventDetails(std::nullopt, 200, 31),
                 "trace-1");
  journal.historyGap = true;
  journal.historyGapAt = kT0 + 1500ms;
  const std::string json = coding::encodeJSON(journal);
  const auto decoded = coding::decodeJSON<Journal>(json);
  ASSERT_TRUE(decoded.isSuccess()) << decoded.error().what();
  EXPECT_EQ(decoded.value(), journal);
  EXPECT_EQ(coding::encodeJSON(decoded.value()), json);

  // Instants are seconds since 2001 (60 is written as an integer); event times are ISO 8601.
  const runtime::Date oneMinute = journal_format::dateFromReferenceSeconds(60);
  Journal timed;
  timed.lastActivity = oneMinute;
  timed.historyGapAt = oneMinute;
  timed.sessions.emplace("s", Journal::Session{kMetadata, 0});
  timed.tracking = true;
  const std::string timedJson = coding::encodeJSON(timed);
  // The comma and the brace after 60 are part of the search, so a form such as 60.0 would not
  // match.
  EXPECT_NE(timedJson.find(R"("lastActivity":60,)"), std::string::npos) << timedJson;
  EXPECT_NE(timedJson.find(R"("historyGapAt":60})"), std::string::npos) << timedJson;
  EXPECT_EQ(journal_format::occurredAtText(oneMinute), "2001-01-01T00:01:00.000Z");
  // kT0 is 1772352930.042 s after the start of 1970 and 2001 begins 978307200 s after it, which
  // leaves 794045730.042; the 1.5 s added give the value here.
  EXPECT_DOUBLE_EQ(journal_format::secondsSinceReferenceDate(kT0 + 1500ms), 794'045'731.542);

  // Stored instants read to the microsecond and write back unchanged.
  for (const char* seconds : {"60", "-1.5", "0.5", "794045731.000001", "-978307200", "7999999999.999999"}) {
    // The text lists the keys in the order the encoder writes them and leaves absent optionals
    // out, because the check compares whole strings. The largest value still has room for
    // microseconds: just below 8000000000 a double steps by about 0.00000095.
    const std::string text = std::string(R"({"sourceId":"s","sourceToken":"t","lastActivity":)") + seconds +
                             R"(,"sessions":{},"events":[],"completed":false,"tracking":true,"historyGap":false})";
    const auto read = coding::decodeJSON<Journal>(text);
    ASSERT_TRUE(read.isSuccess()) << seconds;
    EXPECT_EQ(coding::encodeJSON(read.value()), text) << seconds;
  }
  EXPECT_EQ(journal_format::dateFromReferenceSeconds(-978307200), runtime::Date());

  // Optionals missing or null read as absent; unknown keys are ignored.
  const std::string sparse =
      R"({"sourceId":"s","sourceToken":"t","ownerUserId":null,"sessions":{},"events":[],"completed":false,)"
      R"("tracking":true,"historyGap":false,"historyGapAt":null,"futureKey":[1,2]})";
  const auto sparseJournal = coding::decodeJSON<Journal>(sparse);
  ASSERT_TRUE(sparseJournal.isSuccess()) << sparseJournal.error().what();
  EXPECT_EQ(sparseJournal.value().wireVersion, std::nullopt);
  EXPECT_EQ(sparseJournal.value().ownerUserId, std::nullopt);
  EXPECT_EQ(sparseJournal.value().historyGapAt, std::nullopt);
  EXPECT_EQ(coding::encodeJSON(sparseJournal.value()),
            R"({"sourceId":"s","sourceToken":"t","sessions":{},"events":[],"completed":false,)"
            R"("tracking":true,"historyGap":false})");

  // Unreadable: missing required keys, wrong types, impossible values.
  struct Bad {
    std::string text;
    // Where decoding must report the failure: keys joined by dots, array positions in brackets,
    // empty when the document as a whole cannot be read.
    std::string path;
  };
  // Has no braces and leaves out tracking, so the cases built on it can close the object
  // themselves and add the key they test.
  const std::string base = R"("sourceId":"s","sourceToken":"t","sessions":{},"events":[],"completed":false,)"
                           R"("historyGap":false)";
  const std::string metadata = coding::encodeJSON(kMetadata);
  // A missing key is reported under its own path, as with tracking or events[0].sessionId. The
  // number 1 is not taken for true, nor the string "60" for a number, and 1e300 is a number but is
  // refused as an instant.
  for (const Bad& b : std::vector<Bad>{
           {"{" + base + "}", "tracking"},
           {"{" + base + R"(,"tracking":1})", "tracking"},
           {"{" + base + R"(,"tracking":true,"lastActivity":"60"})", "lastActivity"},
           {"{" + base + R"(,"tracking":true,"lastActivity":1e300})", "lastActivity"},
           {"{" + base + R"(,"tracking":true,"wireVersion":1.5})", "wireVersion"},
           {R"({"sourceId":"s","sourceToken":"t","sessions":{"x":{"metadata":)" + metadata +
                R"(,"sequence":-1}},"events":[],"completed":false,"tracking":true,"historyGap":false})",
            "sessions.x.sequence"},
           {R"({"sourceId":"s","sourceToken":"t","sessions":{},"events":[{"id":"e"}],"completed":false,)"
            R"("tracking":true,"historyGap":false})",
            "events[0].sessionId"},
           {R"({"sourceId":"s","sourceToken":"t","sessions":{},"events":[{"id":"e","sessionId":"x","sequence":0,)"
            R"("name":"n","occurredAt":"o","metadata":)" +
                metadata + R"(,"details":{"stage":"upload"}}],"completed":false,"tracking":true,"historyGap":false})",
            "events[0].details.stage"},
           {"[]", ""},
           {R"({"sourceId":"s")", ""},
       }) {
    const auto result = coding::decodeJSON<Journal>(b.text);
    ASSERT_TRUE(result.isFailure()) << b.text;
    EXPECT_EQ(result.error().codingPath(), b.path) << b.text;
  }
}

}  // namespace
}  // namespace pandrel::journeys

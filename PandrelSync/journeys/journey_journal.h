// The journey journal: the bounded record of journey events waiting to be uploaded.
//
// OnboardingJourneyBuffer is a plain value. It holds the journal's source identity (a random source
// id and token), the signed-in owner it is bound to, the journey sessions with their device
// metadata and next sequence numbers, the pending events in recording order, and a history-gap
// flag that remembers lost events so that one "history_gap" marker is written once there is room.
//
// Bounds: at most 2000 pending events and 256 sessions; a gap marker is written while recording only
// when the marker and the event both fit (at most 1998 pending); pruning after an upload outcome
// brings the sessions down towards 128, never removing the current session or one a pending event
// refers to. An event 1800 s or more after `lastActivity` starts a new session.
//
// The journal does no I/O, takes no locks and reads no settings. Every time comes in as an argument,
// except in acknowledge(), which reads the given clock for a gap marker that has no time of its own.
// No operation fails: refusals are silent (a completed journal records nothing; an event for a stale
// context is dropped; an event or session that does not fit opens or keeps the history gap).
//
// Stored form (decode / encode): one JSON object, optional fields left out when absent and read as
// absent when missing or null, unknown keys ignored; a missing required key or a wrong type makes the
// whole journal unreadable. Instants ("lastActivity", "historyGapAt") are JSON numbers of seconds
// since 2001-01-01T00:00:00Z, kept to the microsecond, written as integers when whole; an instant
// outside the range the program's dates can hold is unreadable. Event times ("occurredAt") are
// ISO 8601 text in UTC with milliseconds ("2026-03-01T08:15:30.042Z"). A session whose next sequence
// number is negative or cannot grow is unreadable too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json_coding.h"
#include "journeys/journey_correlation.h"
#include "journeys/journey_event_details.h"
#include "runtime/clock.h"

namespace pandrel::journeys {

// One pending event, with its session's metadata copied in.
struct OnboardingJourneyEvent {
  std::string id;
  std::string sessionId;
  std::int64_t sequence = 0;
  std::string name;
  std::string occurredAt;  // ISO 8601, UTC, three fractional digits
  JourneyDeviceMetadata metadata;
  std::optional<std::string> operationId;
  std::optional<JourneyEventDetails> details;
  std::optional<std::string> sentryTraceId;

  static OnboardingJourneyEvent decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const OnboardingJourneyEvent&, const OnboardingJourneyEvent&) = default;
};

class OnboardingJourneyBuffer {
 public:
  struct Session {
    JourneyDeviceMetadata metadata;  // captured when the session started
    std::int64_t sequence = 0;       // the sequence number the session's next event receives

    static Session decode(const coding::JSONValueReader& reader);
    void encode(coding::JSONValueWriter& writer) const;
    friend bool operator==(const Session&, const Session&) = default;
  };

  static constexpr std::size_t kEventCapacity = 2000;
  static constexpr std::size_t kMaxPendingForMarkerBeforeEvent = 1998;
  static constexpr std::size_t kSessionCapacity = 256;
  static constexpr std::size_t kSessionPruningThreshold = 128;
  static constexpr std::chrono::seconds kSessionIdleTimeout{1800};

  // A fresh journal: new source id and token, everything else empty, false or absent.
  OnboardingJourneyBuffer();

  std::string sourceId;
  std::string sourceToken;
  std::optional<std::string> ownerUserId;
  std::optional<std::string> ownerDeviceId;
  std::optional<std::string> sessionId;       // the current session, if any
  std::optional<runtime::Date> lastActivity;  // latest activity in the current session
  std::map<std::string, Session> sessions;    // by session id, in byte order of the ids
  std::vector<OnboardingJourneyEvent> events;  // oldest first
  std::optional<std::int64_t> wireVersion;
  bool completed = false;  // nothing more is recorded
  bool tracking = false;   // something was recorded or a session requested
  bool historyGap = false;
  std::optional<runtime::Date> historyGapAt;  // first loss since the gap opened, if known

  // Replaces the journal by a fresh one, keeping `wireVersion`.
  void resetSource();

  // Binds the journal to the signed-in owner. A bound id that changes or becomes absent starts a
  // new source (at most once per call); an id that was absent never does.
  void bindOwner(const std::optional<std::string>& userId, const std::optional<std::string>& deviceId);

  // Continues the current session (less than 1800 s after `lastActivity`, or earlier than it) or
  // starts a new one with a "session_started" event. None when completed, or when a new session is
  // needed and 256 exist (the gap opens at `at`).
  std::optional<JourneySessionContext> ensureSession(runtime::Date at, const JourneyDeviceMetadata& metadata);

  // Records one event, writing a pending gap marker first when both fit. With a context, the event
  // goes only into that session and only while the context matches this journal's source, owner and
  // sessions; otherwise it is dropped without a gap. Without one, ensureSession() picks the session.
  // `metadata` is used only when a new session starts.
  void append(const std::string& name, runtime::Date at, const JourneyDeviceMetadata& metadata,
              const std::optional<JourneySessionContext>& context = std::nullopt,
              const std::optional<std::string>& operationId = std::nullopt,
              const std::optional<JourneyEventDetails>& details = std::nullopt,
              const std::optional<std::string>& sentryTraceId = std::nullopt);

  // After an upload the service accepted: removes those events, writes a pending gap marker into the
  // current session when at most 1999 are pending (at `historyGapAt`, or `clock`'s date when the gap
  // has no time), stores `completed` (a completed journal with nothing pending forgets its sessions)
  // and prunes.
  void acknowledge(const std::set<std::string>& sentIds, bool completed,
                   const runtime::Clock& clock = *runtime::Clock::system());

  // After an upload the service rejected: removes those events; when any went, opens a gap without
  // a time and prunes. Ids of no pending event change nothing.
  void discard(const std::set<std::string>& rejectedIds);

  // While more than 128 sessions exist, removes the unreferenced ones that are not current, smallest
  // ids first.
  void pruneSessions();

  // Opens the history gap; the earliest loss time stays.
  void markHistoryGap(runtime::Date at);

  static OnboardingJourneyBuffer decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;

  friend bool operator==(const OnboardingJourneyBuffer&, const OnboardingJourneyBuffer&) = default;

 private:
  struct Undecoded {};
  explicit OnboardingJourneyBuffer(Undecoded) {}

  // Appends event `name` at `at` to session `session` (which has an entry) and advances its sequence.
  void writeEvent(const std::string& session, const std::string& name, runtime::Date at,
                  const std::optional<std::string>& operationId = std::nullopt,
                  const std::optional<JourneyEventDetails>& details = std::nullopt,
                  const std::optional<std::string>& sentryTraceId = std::nullopt);
};

// Journal identifiers and times.
namespace journal_format {
// A new random UUID, canonical and lower case (36 characters).
std::string newIdentifier();
// Two new UUIDs joined without "-": 64 lower-case hexadecimal digits.
std::string newSourceToken();
// "2001-01-01T00:01:00.000Z" for the instant one minute after the reference date.
std::string occurredAtText(runtime::Date date);
// Seconds since 2001-01-01T00:00:00Z, and back (kept to the microsecond).
double secondsSinceReferenceDate(runtime::Date date);
runtime::Date dateFromReferenceSeconds(double seconds);
}  // namespace journal_format

}  // namespace pandrel::journeys

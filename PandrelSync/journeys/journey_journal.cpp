/*
 * Keeps the bounded journal of journey events and converts it to and from its stored JSON. An
 * event enters through append(), which takes the session from a given context or from
 * ensureSession(), writes a waiting gap marker if there is room, and hands over to writeEvent()
 * for the id, sequence number and metadata. What doesn't fit is remembered in the historyGap flag
 * and its time, which append() and acknowledge() later turn into a marker event. Upload outcomes
 * come back through acknowledge() and discard(), which remove events by id and then prune
 * sessions. Methods share the public fields directly, so callers must serialize their calls.
 */
#include "journeys/journey_journal.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/iso8601_instant.h"
#include "crypto/random.h"

namespace pandrel::journeys {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSessionStarted = "session_started";
constexpr const char* kHistoryGap = "history_gap";

// 2001-01-01T00:00:00Z in seconds since 1970.
constexpr std::chrono::seconds kReferenceDateOffset{978'307'200};
// Stored instants are read to the microsecond. Within this many seconds of the reference date a
// double still tells microseconds apart (its step stays below one microsecond), and the date fits
// the program's 64-bit nanosecond dates (about 292 years either side of 1970). Further instants make
// the journal unreadable.
constexpr double kMaxReferenceSeconds = 8.0e9;
// Sequence numbers a stored session may resume from: the integers JSON readers agree on, far beyond
// anything a journal reaches, and far enough from the 64-bit limit that counting on cannot overflow.
constexpr std::int64_t kMaxStoredSessionSequence = std::int64_t{1} << 53;

// An instant in the stored form: a JSON number of seconds since the reference date.
struct ReferenceInstant {
  runtime::Date date;

  static ReferenceInstant decode(const coding::JSONValueReader& reader) {
    const double seconds = reader.readDouble();
    // The comparison is negated so that NaN, for which it is false, is refused too. It must come
    // before the conversion, whose cast to a 64-bit integer is undefined for a double out of
    // range.
    if (!(std::fabs(seconds) <= kMaxReferenceSeconds)) {
      reader.failDataCorrupted("Instant " + std::to_string(seconds) + " is outside the representable dates.");
    }
    return {journal_format::dateFromReferenceSeconds(seconds)};
  }

  void encode(coding::JSONValueWriter& writer) const {
    const auto micros = std::chrono::round<std::chrono::microseconds>(date.time_since_epoch()) -
                        std::chrono::duration_cast<std::chrono::microseconds>(kReferenceDateOffset);
    // One minute after the reference date is 60,000,000 microseconds and is written as 60; half a
    // second more is written as 60.5. The remainder test works for instants before the reference
    // date as well.
    if (micros.count() % 1'000'000 == 0) {
      writer.writeInt64(micros.count() / 1'000'000);
    } else {
      writer.writeDouble(static_cast<double>(micros.count()) / 1e6);
    }
  }
};

// A session's next sequence number as stored: from 0 to kMaxStoredSessionSequence.
struct StoredSessionSequence {
  std::int64_t value;

  static StoredSessionSequence decode(const coding::JSONValueReader& reader) {
    const std::int64_t value = reader.readInt64();
    if (value < 0 || value > kMaxStoredSessionSequence) {
      reader.failDataCorrupted("Sequence " + std::to_string(value) + " is out of range.");
    }
    return {value};
  }
};

// The journal holds plain dates; ReferenceInstant exists just to give them their stored form.
// wrap() and unwrap() convert at that border and keep an absent date absent.
std::optional<ReferenceInstant> wrap(const std::optional<runtime::Date>& date) {
  if (!date) return std::nullopt;
  return ReferenceInstant{*date};
}

std::optional<runtime::Date> unwrap(const std::optional<ReferenceInstant>& instant) {
  if (!instant) return std::nullopt;
  return instant->date;
}

}  // namespace

// ---- Identifiers and times ----

namespace journal_format {

// Throws when no random bytes can be had, and so can the operations that need an id, such as
// resetSource() and writeEvent().
std::string newIdentifier() {
  auto uuid = crypto::uuid_v4();
  if (!uuid.ok()) throw std::runtime_error("the system's random source failed");
  return std::move(uuid).value();
}

std::string newSourceToken() {
  std::string token = newIdentifier() + newIdentifier();
  // Two identifiers of 36 characters make 72, and dropping their eight hyphens leaves 64.
  token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
  // The cast to unsigned char is required: tolower() is undefined for negative char values.
  for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return token;
}

std::string occurredAtText(runtime::Date date) { return core::ISO8601Instant::string(date); }

// Does the same arithmetic as ReferenceInstant::encode, so a change to the rounding or the offset
// belongs in both.
double secondsSinceReferenceDate(runtime::Date date) {
  const auto micros = std::chrono::round<std::chrono::microseconds>(date.time_since_epoch()) -
                      std::chrono::duration_cast<std::chrono::microseconds>(kReferenceDateOffset);
  return static_cast<double>(micros.count()) / 1e6;
}

runtime::Date dateFromReferenceSeconds(double seconds) {
  // Whole seconds and the fraction apart, both exact, so the microseconds round correctly.
  const double whole = std::trunc(seconds);
  // For -1.25 the whole part is -1 and the fraction gives -250,000 microseconds, so both parts
  // carry the same sign and add up correctly. The range isn't checked here:
  // ReferenceInstant::decode does that first, and other callers must pass seconds that fit.
  const auto micros = std::chrono::seconds(static_cast<std::int64_t>(whole)) +
                      std::chrono::microseconds(std::llround((seconds - whole) * 1e6)) + kReferenceDateOffset;
  return runtime::Date(std::chrono::duration_cast<runtime::Duration>(micros));
}

}  // namespace journal_format

// ---- Records ----

OnboardingJourneyEvent OnboardingJourneyEvent::decode(const coding::JSONValueReader& reader) {
  const coding::JSONObjectReader object = reader.readObject();
  OnboardingJourneyEvent event;
  event.id = object.decode<std::string>("id");
  event.sessionId = object.decode<std::string>("sessionId");
  event.sequence = object.decode<std::int64_t>("sequence");
  event.name = object.decode<std::string>("name");
  event.occurredAt = object.decode<std::string>("occurredAt");
  event.metadata = object.decode<JourneyDeviceMetadata>("metadata");
  event.operationId = object.decodeIfPresent<std::string>("operationId");
  event.details = object.decodeIfPresent<JourneyEventDetails>("details");
  event.sentryTraceId = object.decodeIfPresent<std::string>("sentryTraceId");
  return event;
}

void OnboardingJourneyEvent::encode(coding::JSONValueWriter& writer) const {
  coding::JSONObjectWriter object = writer.writeObject();
  object.encode("id", id);
  object.encode("sessionId", sessionId);
  object.encode("sequence", sequence);
  object.encode("name", name);
  object.encode("occurredAt", occurredAt);
  object.encode("metadata", metadata);
  object.encodeIfPresent("operationId", operationId);
  object.encodeIfPresent("details", details);
  object.encodeIfPresent("sentryTraceId", sentryTraceId);
}

OnboardingJourneyBuffer::Session OnboardingJourneyBuffer::Session::decode(const coding::JSONValueReader& reader) {
  const coding::JSONObjectReader object = reader.readObject();
  Session session;
  session.metadata = object.decode<JourneyDeviceMetadata>("metadata");
  // Reads through StoredSessionSequence for its range check, since writeEvent() goes on counting
  // from this number. encode() writes the plain integer, which has the same JSON form.
  session.sequence = object.decode<StoredSessionSequence>("sequence").value;
  return session;
}

void OnboardingJourneyBuffer::Session::encode(coding::JSONValueWriter& writer) const {
  coding::JSONObjectWriter object = writer.writeObject();
  object.encode("metadata", metadata);
  object.encode("sequence", sequence);
}

OnboardingJourneyBuffer OnboardingJourneyBuffer::decode(const coding::JSONValueReader& reader) {
  const coding::JSONObjectReader object = reader.readObject();
  // Uses the private constructor, because the default one would draw a random source id and token
  // just to have them overwritten.
  OnboardingJourneyBuffer journal{Undecoded{}};
  journal.sourceId = object.decode<std::string>("sourceId");
  journal.sourceToken = object.decode<std::string>("sourceToken");
  journal.ownerUserId = object.decodeIfPresent<std::string>("ownerUserId");
  journal.ownerDeviceId = object.decodeIfPresent<std::string>("ownerDeviceId");
  journal.sessionId = object.decodeIfPresent<std::string>("sessionId");
  journal.lastActivity = unwrap(object.decodeIfPresent<ReferenceInstant>("lastActivity"));
  journal.sessions = object.decode<std::map<std::string, Session>>("sessions");
  journal.events = object.decode<std::vector<OnboardingJourneyEvent>>("events");
  journal.wireVersion = object.decodeIfPresent<std::int64_t>("wireVersion");
  journal.completed = object.decode<bool>("completed");
  journal.tracking = object.decode<bool>("tracking");
  journal.historyGap = object.decode<bool>("historyGap");
  journal.historyGapAt = unwrap(object.decodeIfPresent<ReferenceInstant>("historyGapAt"));
  return journal;
}

void OnboardingJourneyBuffer::encode(coding::JSONValueWriter& writer) const {
  coding::JSONObjectWriter object = writer.writeObject();
  object.encode("sourceId", sourceId);
  object.encode("sourceToken", sourceToken);
  object.encodeIfPresent("ownerUserId", ownerUserId);
  object.encodeIfPresent("ownerDeviceId", ownerDeviceId);
  object.encodeIfPresent("sessionId", sessionId);
  object.encodeIfPresent("lastActivity", wrap(lastActivity));
  object.encode("sessions", sessions);
  object.encode("events", events);
  object.encodeIfPresent("wireVersion", wireVersion);
  object.encode("completed", completed);
  object.encode("tracking", tracking);
  object.encode("historyGap", historyGap);
  object.encodeIfPresent("historyGapAt", wrap(historyGapAt));
}

// ---- Operations ----

OnboardingJourneyBuffer::OnboardingJourneyBuffer()
    : sourceId(journal_format::newIdentifier()), sourceToken(journal_format::newSourceToken()) {}

void OnboardingJourneyBuffer::resetSource() {
  // Saved first because the assignment below replaces the whole value, including pending events,
  // sessions, owner and the completed flag.
  const std::optional<std::int64_t> keptWireVersion = wireVersion;
  *this = OnboardingJourneyBuffer();
  wireVersion = keptWireVersion;
}

void OnboardingJourneyBuffer::bindOwner(const std::optional<std::string>& userId,
                                        const std::optional<std::string>& deviceId) {
  if (ownerUserId && ownerUserId != userId) resetSource();
  // After a reset on the line above, ownerDeviceId is absent and this test can't succeed, which
  // limits a call to one reset. The new ids must be stored after both tests, since a reset clears
  // them.
  if (ownerDeviceId && ownerDeviceId != deviceId) resetSource();
  ownerUserId = userId;
  ownerDeviceId = deviceId;
}

void OnboardingJourneyBuffer::markHistoryGap(runtime::Date at) {
  historyGap = true;
  // Tests the time and not the flag, so a gap that discard() opened without a time takes the time
  // of the next loss.
  if (!historyGapAt) historyGapAt = at;
}

void OnboardingJourneyBuffer::writeEvent(const std::string& session, const std::string& name, runtime::Date at,
                                         const std::optional<std::string>& operationId,
                                         const std::optional<JourneyEventDetails>& details,
                                         const std::optional<std::string>& sentryTraceId) {
  // at() throws if the session has no entry, so callers insert or look it up first. They also
  // check the event capacity, which isn't tested here.
  Session& entry = sessions.at(session);
  // The metadata is the session's, captured at its start, not what the caller passed to append().
  events.push_back(OnboardingJourneyEvent{journal_format::newIdentifier(), session, entry.sequence, name,
                                          journal_format::occurredAtText(at), entry.metadata, operationId, details,
                                          sentryTraceId});
  // Advances only once the event is stored, so written events of a session are numbered without
  // holes: session_started normally gets 0 and the next event 1.
  entry.sequence += 1;
}

std::optional<JourneySessionContext> OnboardingJourneyBuffer::ensureSession(runtime::Date at,
                                                                            const JourneyDeviceMetadata& metadata) {
  if (completed) return std::nullopt;
  tracking = true;
  // A gap of 1799 s continues the session and one of exactly 1800 s ends it. A time before
  // lastActivity gives a negative difference and also continues.
  const bool continues = sessionId && lastActivity && at - *lastActivity < kSessionIdleTimeout;
  if (continues) {
    lastActivity = at;
  } else {
    // Leaves the current session and lastActivity as they were. Room comes back when acknowledge()
    // or discard() prunes, or when the source is reset.
    if (sessions.size() >= kSessionCapacity) {
      markHistoryGap(at);
      return std::nullopt;
    }
    const std::string session = journal_format::newIdentifier();
    sessionId = session;
    sessions.insert_or_assign(session, Session{metadata, 0});
    // With 2000 events pending the session still opens and only its start event is lost. Its
    // sequence stays at 0 for the first event that fits.
    if (events.size() < kEventCapacity) {
      writeEvent(session, kSessionStarted, at);
    } else {
      markHistoryGap(at);
    }
    lastActivity = at;
  }
  return JourneySessionContext{sourceId, *sessionId, ownerUserId, ownerDeviceId};
}

void OnboardingJourneyBuffer::append(const std::string& name, runtime::Date at, const JourneyDeviceMetadata& metadata,
                                     const std::optional<JourneySessionContext>& context,
                                     const std::optional<std::string>& operationId,
                                     const std::optional<JourneyEventDetails>& details,
                                     const std::optional<std::string>& sentryTraceId) {
  if (completed) return;
  tracking = true;

  std::string session;
  if (context) {
    // Account and device are compared only when the context has them. A context taken before
    // sign-in therefore still matches after bindOwner() fills in absent ids, whereas resetSource()
    // invalidates older contexts through the new source id.
    const bool matches = context->sourceId == sourceId && sessions.contains(context->sessionId) &&
                         (!context->accountId || ownerUserId == context->accountId) &&
                         (!context->deviceId || ownerDeviceId == context->deviceId);
    if (!matches) return;
    session = context->sessionId;
  } else {
    const std::optional<JourneySessionContext> opened = ensureSession(at, metadata);
    // No gap is marked here, because ensureSession() has already done so when it refused for lack
    // of room.
    if (!opened) return;
    session = opened->sessionId;
  }

  // With 1998 pending, the marker makes 1999 and the event 2000. With 1999 pending, the event goes
  // in alone and the gap stays open. Writing the marker first gives it the lower sequence number.
  if (historyGap && events.size() <= kMaxPendingForMarkerBeforeEvent) {
    historyGap = false;
    const runtime::Date gapTime = historyGapAt.value_or(at);
    if (sessions.contains(session)) {
      writeEvent(session, kHistoryGap, gapTime);
    } else {
      // Reached when ensureSession() continued a current session that has no entry, which a stored
      // journal can contain, since decode() doesn't compare the two.
      historyGap = true;
    }
    historyGapAt.reset();
  }

  // The size is tested again because a session start or a marker may have been added since the
  // call began.
  if (events.size() < kEventCapacity && sessions.contains(session)) {
    writeEvent(session, name, at, operationId, details, sentryTraceId);
  } else {
    markHistoryGap(at);
  }
}

void OnboardingJourneyBuffer::acknowledge(const std::set<std::string>& sentIds, bool completedFlag,
                                          const runtime::Clock& clock) {
  // Matching by id keeps events that were recorded while the upload was under way.
  std::erase_if(events, [&](const OnboardingJourneyEvent& event) { return sentIds.contains(event.id); });
  // One free place is enough here, unlike in append(), because no event follows the marker.
  if (historyGap && sessionId && events.size() <= kEventCapacity - 1) {
    const runtime::Date gapTime = historyGapAt ? *historyGapAt : clock.date();
    if (sessions.contains(*sessionId)) writeEvent(*sessionId, kHistoryGap, gapTime);
    historyGap = false;
    historyGapAt.reset();
  }
  // Stored after the marker is written, so a journal can be completed with that marker still
  // pending. Its sessions then stay until a later acknowledge() empties the events.
  completed = completedFlag;
  if (completed && events.empty()) {
    sessions.clear();
    sessionId.reset();
  }
  pruneSessions();
}

void OnboardingJourneyBuffer::discard(const std::set<std::string>& rejectedIds) {
  const std::size_t removed =
      std::erase_if(events, [&](const OnboardingJourneyEvent& event) { return rejectedIds.contains(event.id); });
  if (removed == 0) return;
  historyGap = true;
  // Clears a time noted earlier as well. Unless another loss sets a new one, the marker takes the
  // time of the next append() or of the clock in acknowledge().
  historyGapAt.reset();
  pruneSessions();
}

void OnboardingJourneyBuffer::pruneSessions() {
  if (sessions.size() <= kSessionPruningThreshold) return;
  std::set<std::string> referenced;
  for (const OnboardingJourneyEvent& event : events) referenced.insert(event.sessionId);
  // Stops as soon as 128 are left: of 131 sessions with ten removable, the first three in id order
  // go. If too few are removable, the count stays above 128. A context for a removed session no
  // longer matches in append().
  for (auto it = sessions.begin(); it != sessions.end() && sessions.size() > kSessionPruningThreshold;) {
    // An absent sessionId compares unequal to each key, so without a current session only the
    // references from pending events protect an entry.
    if (it->first == sessionId || referenced.contains(it->first)) {
      ++it;
    } else {
      it = sessions.erase(it);
    }
  }
}

}  // namespace pandrel::journeys

// The journey batch upload: how pending journal events go to "/pandrel.journeys.v1.JourneyService/
// UploadBatch", and how the service's answers are read.
//
// The upload itself is part of OnboardingJourneyReporter (journey_reporter.h), since it reads and
// changes the reporter's journal: one upload task at a time, on the main queue, sends the oldest 50
// or fewer pending events per request and applies the answer (JourneyUploadStatusClass). The access
// token and the call itself are blocking, so each runs on the shared pool and its result comes back
// through the main queue, where the generation, source id and owner are checked again before
// anything is applied. Between attempts the task waits on the main queue (after()): 2 s before the
// second attempt, then 1 s after an attempt that left more to send, or twice the last wait (at
// most 300 s) after one that has to be tried again. Nothing is logged.
//
// This file holds the pieces that are values: the outcome and status classes, and the request's
// events built from journal events.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/connect/http_client.h"
#include "journeys/journey_event_details.h"
#include "journeys/journey_journal.h"
#include "journeys/v1/journeys.pandrel.h"

namespace pandrel::journeys {

// The result of one upload attempt.
enum class JourneyUploadOutcome {
  finished = 0,    // the task ends
  moreToSend = 1,  // attempt again; the wait after that attempt is 1 s
  retryLater = 2,  // attempt again; the wait after that attempt doubles, at most 300 s
};

// How an HTTP status acts on the journal.
enum class JourneyUploadStatusClass {
  accepted,      // 200 ... 299: the sent events are acknowledged
  unauthorized,  // 401: the access token is marked as rejected, nothing changes
  refused,       // 403, 409: every event is dropped and the journal closed
  rejected,      // 400, 413, 422: the sent events are discarded behind a history gap
  retryable,     // any other status
};

JourneyUploadStatusClass journeyUploadStatusClass(int httpStatus);

// Where and how the reporter uploads.
struct JourneyUploadEndpoint {
  std::string baseURL;
  // Carries the upload requests (the telemetry session in the program).
  std::shared_ptr<connect::HTTPClient> session;
  // Carries an access-token refresh (the shared URL session in the program).
  std::shared_ptr<connect::HTTPClient> tokenSession;
  // Time-out of one upload request.
  std::chrono::milliseconds timeout{20000};

  // ServerConfiguration's base URL, the telemetry session, the shared URL session, 20 s.
  static JourneyUploadEndpoint standard();
};

// The most events one request carries.
inline constexpr std::size_t kJourneyUploadBatchSize = 50;

// One event of the request: its ids, name and metadata as recorded; the sequence clamped to
// 0 ... 4294967295; `occurred_at` from the ISO 8601 text (journeyEventTimestamp); operation id,
// details and trace id only when present; never a crash reporter event id.
journeys::v1::JourneyEvent makeJourneyEvent(const OnboardingJourneyEvent& event);

// The details present, each as its field: page and qualifier texts ("" for no qualifier), the
// stage's text, count, status and elapsed time clamped to 0 ... 4294967295.
journeys::v1::Details makeJourneyDetails(const JourneyEventDetails& details);

// The instant of an event's ISO 8601 text, to the nanosecond; a text that does not read as one gives
// the earliest instant a Timestamp can hold, 0001-01-01T00:00:00Z (-62135596800 s), so that the
// event still goes out (an instant before that would make the service refuse the whole batch).
google::protobuf::Timestamp journeyEventTimestamp(std::string_view occurredAt);

// The request for `events` of the journal's source: schema version 2, macOS.
journeys::v1::UploadBatchRequest makeUploadBatchRequest(const std::string& sourceId, const std::string& sourceToken,
                                                        const std::vector<OnboardingJourneyEvent>& events);

}  // namespace pandrel::journeys

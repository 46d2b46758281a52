// pandrel.journeys.v1.JourneyService: batches of journey events (services/telemetry.h).

#include <google/protobuf/util/json_util.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "devserver.h"
#include "services/telemetry.h"
#include "text_util.h"

namespace pandrel::devserver {
namespace {

using rpc::Code;
namespace journeysV1 = pandrel::journeys::v1;

// The error text in `validate` spells this number out, as it does the batch limit below, so a
// change here needs the same change there.
constexpr std::uint32_t kSchemaVersion = 2;
constexpr int kMaxBatchEvents = 50;
// The range a Timestamp may hold: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
constexpr std::int64_t kMinTimestampSeconds = -62'135'596'800;
constexpr std::int64_t kMaxTimestampSeconds = 253'402'300'799;

// journey_sources ties a source id to the hash of its token; journey_events holds the events.
// UNIQUE (source_id, event_id) is what lets an upload be repeated without duplicates, while two
// sources may use the same event id independently.
void createJourneyTables(Database& database) {
  database.transaction([](Connection& db) {
    db.execute(R"sql(
      CREATE TABLE IF NOT EXISTS journey_sources (
        source_id TEXT PRIMARY KEY,
        token_sha256 TEXT NOT NULL,
        first_seen_ms INTEGER NOT NULL
      );
      CREATE TABLE IF NOT EXISTS journey_events (
        row_id INTEGER PRIMARY KEY AUTOINCREMENT,
        source_id TEXT NOT NULL,
        event_id TEXT NOT NULL,
        user_id TEXT,
        device_id TEXT,
        bearer_sha256 TEXT,
        received_at_ms INTEGER NOT NULL,
        event_json TEXT NOT NULL,
        UNIQUE (source_id, event_id)
      );
    )sql");
  });
}

std::string jsonOf(const google::protobuf::Message& message) {
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(message, &json);
  return json;
}

// Does not return, because `fail` leaves by an exception. `validate` relies on that: its checks
// are plain statements in sequence, and the first that fails ends the call.
void invalid(const std::string& message) { fail(Code::invalidArgument, message, common::v1::ERROR_REASON_COMMON_VALIDATION); }

// Checks the entire batch before anything is written, so one bad event rejects all of them. A
// batch without events passes.
void validate(const journeysV1::UploadBatchRequest& request) {
  if (request.schema_version() != kSchemaVersion) invalid("schema_version must be 2");
  if (request.platform() == journeysV1::PLATFORM_UNSPECIFIED) invalid("platform is not named");
  if (request.source_id().empty() || request.source_token().empty()) invalid("source_id and source_token are required");
  // Exactly 50 events are accepted; 51 are refused.
  if (request.events_size() > kMaxBatchEvents) invalid("a batch holds at most 50 events");
  for (const journeysV1::JourneyEvent& event : request.events()) {
    if (event.id().empty() || event.session_id().empty() || event.name().empty()) {
      invalid("every event needs an id, a session id and a name");
    }
    // An unset occurred_at reads as 0 seconds and 0 nanos and passes. The bounds matter because
    // protobuf's JSON conversion rejects timestamps outside them, and events are stored as JSON
    // through `jsonOf`. Nanos of 999999999 are accepted, 1000000000 are not.
    const auto& at = event.occurred_at();
    if (at.seconds() < kMinTimestampSeconds || at.seconds() > kMaxTimestampSeconds || at.nanos() < 0 ||
        at.nanos() > 999'999'999) {
      invalid("occurred_at of event " + event.id() + " is outside the Timestamp range");
    }
  }
}

}  // namespace

// Creates the tables, then registers the upload handler. An upload passes through optional
// authentication, validation, a check of the source token and finally the inserts, the last two
// within one transaction. Source id and token identify the sender whether or not a user is signed
// in; the bearer only adds user and device to the rows.
void addJourneyService(ServiceEnvironment& env) {
  using Methods = journeysV1::JourneyServiceClient::Metadata::Methods;
  createJourneyTables(env.database);

  env.router.addUnary<journeysV1::UploadBatchRequest, journeysV1::UploadBatchResponse>(
      Methods::uploadBatch, [&env](const journeysV1::UploadBatchRequest& request, const CallContext& context) {
        // Signed out, the application uploads without credentials; a bearer it sends must be valid.
        std::optional<Caller> caller;
        std::optional<std::string> bearerHash;
        // Presence of the header decides, not its content: a header with a bad token goes to
        // `authenticate` and is not treated as signed out. This runs before `validate`, so a bad
        // bearer is reported ahead of a bad batch.
        if (context.http.has_header("Authorization")) {
          caller = env.accounts.authenticate(context);
          bearerHash = hex(sha256Bytes(context.bearerToken()));
        }
        validate(request);
        // Only the hash is stored and compared, so the source token itself never reaches the
        // tables.
        const std::string tokenHash = hex(sha256Bytes(request.source_token()));
        // Read once, so that all events of a batch, and the source if it is new, carry the same
        // time.
        const std::int64_t nowMs = env.clock.nowMs();
        env.database.transaction([&](Connection& db) {
          // The first upload to name a source id claims it with its token, and later ones must
          // bring the same token. Lookup and insert share the transaction with the events. A valid
          // batch without events still registers its source.
          auto known = db.prepare("SELECT token_sha256 FROM journey_sources WHERE source_id = ?");
          known.bind(1, request.source_id());
          if (known.step()) {
            if (known.text(0) != tokenHash) {
              fail(Code::permissionDenied, "the source token does not match the source",
                   common::v1::ERROR_REASON_COMMON_FORBIDDEN);
            }
          } else {
            db.prepare("INSERT INTO journey_sources (source_id, token_sha256, first_seen_ms) VALUES (?, ?, ?)")
                .bind(1, request.source_id())
                .bind(2, tokenHash)
                .bind(3, nowMs)
                .run();
          }
          for (const journeysV1::JourneyEvent& event : request.events()) {
            // OR IGNORE skips an event whose id this source already sent. If "e1" arrives signed
            // out and is sent again after sign-in, the first row stays, with its NULL user and its
            // original receipt time.
            db.prepare(
                  "INSERT OR IGNORE INTO journey_events (source_id, event_id, user_id, device_id, bearer_sha256, "
                  "received_at_ms, event_json) VALUES (?, ?, ?, ?, ?, ?, ?)")
                .bind(1, request.source_id())
                .bind(2, event.id())
                .bind(3, caller ? std::optional<std::string>(caller->userID) : std::nullopt)
                .bind(4, caller ? std::optional<std::string>(caller->deviceID) : std::nullopt)
                .bind(5, bearerHash)
                .bind(6, nowMs)
                .bind(7, jsonOf(event))
                .run();
          }
        });
        journeysV1::UploadBatchResponse reply;
        reply.set_completed(false);
        return reply;
      });
}

// Reads back what the upload handler wrote, in insertion order. It creates the tables itself, so
// it also works on a database where the service was never registered, and then returns an empty
// vector.
std::vector<StoredJourneyEvent> storedJourneyEvents(Database& database) {
  createJourneyTables(database);
  return database.transaction([](Connection& db) {
    std::vector<StoredJourneyEvent> out;
    auto query = db.prepare(
        "SELECT source_id, user_id, device_id, bearer_sha256, received_at_ms, event_json FROM journey_events "
        "ORDER BY row_id");
    while (query.step()) {
      StoredJourneyEvent stored;
      stored.sourceID = query.text(0);
      // NULL in the user, device and bearer columns becomes an empty optional, which marks an
      // event uploaded without credentials.
      stored.userID = query.optionalText(1);
      stored.deviceID = query.optionalText(2);
      stored.bearerSHA256 = query.optionalText(3);
      stored.receivedAtMs = query.integer(4);
      (void)google::protobuf::util::JsonStringToMessage(query.text(5), &stored.event);
      out.push_back(std::move(stored));
    }
    return out;
  });
}

namespace {

// Turns each event back into JSON text and parses that, so it nests as an object in the list.
// User, device and bearer hash are left out when absent rather than written as null, so a reader
// should test for the key.
nlohmann::json journeyEventList(const std::vector<StoredJourneyEvent>& events) {
  nlohmann::json list = nlohmann::json::array();
  for (const StoredJourneyEvent& stored : events) {
    nlohmann::json item = {{"sourceId", stored.sourceID},
                           {"receivedAtMs", stored.receivedAtMs},
                           {"event", nlohmann::json::parse(jsonOf(stored.event))}};
    if (stored.userID) item["userId"] = *stored.userID;
    if (stored.deviceID) item["deviceId"] = *stored.deviceID;
    if (stored.bearerSHA256) item["bearerSha256"] = *stored.bearerSHA256;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

// Answers this one route and returns false for the rest, without touching the response, so that
// the caller can try other handlers.
bool serveJourneyControl(DevServer& server, const std::string& route, const httplib::Request&,
                         httplib::Response& response) {
  if (route != "GET journeys/events") return false;
  response.status = 200;
  response.set_content(nlohmann::json{{"events", journeyEventList(storedJourneyEvents(server.database()))}}.dump(),
                       "application/json");
  return true;
}

}  // namespace pandrel::devserver

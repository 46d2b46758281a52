// pandrel.sync.v1.ReportService: sync failure and run reports, behind a bearer token. Each accepted
// report is kept as it came (its JSON form, optional fields present only when sent) with the
// account and device its bearer token names and the SHA-256 of that token, in the table
// "sync_reports", made here when missing. Nothing is checked beyond the token: the service only
// collects telemetry.

#include <google/protobuf/util/json_util.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "devserver.h"
#include "services/services.h"
#include "sync/v1/report.pandrel.h"
#include "text_util.h"

namespace pandrel::devserver {

namespace reports = pandrel::sync::v1;

namespace {

// These values are written to the kind column and used again to select from it. Changing one would
// hide the reports already stored under the old value.
constexpr const char* kFailureKind = "failure";
constexpr const char* kRunKind = "run";

// Called at registration and again before each read, so reading works even on a database where
// addReportService has not run. IF NOT EXISTS makes the repeated calls harmless.
void createReportTable(Database& database) {
  database.transaction([](Connection& db) {
    db.execute(R"sql(
      CREATE TABLE IF NOT EXISTS sync_reports (
        report_id INTEGER PRIMARY KEY AUTOINCREMENT,
        kind TEXT NOT NULL,
        user_id TEXT NOT NULL,
        device_id TEXT NOT NULL,
        bearer_sha256 TEXT NOT NULL,
        received_at_ms INTEGER NOT NULL,
        request_json TEXT NOT NULL
      );
    )sql");
  });
}

// Used both for the stored text and for the control listing, so a request has the same JSON form
// in each.
std::string reportJson(const google::protobuf::Message& message) {
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(message, &json);
  return json;
}

// Shared by both report calls; kind is what tells their rows apart, so it must match the type of
// the request. There is no duplicate check, and a report sent twice gives two rows.
void store(ServiceEnvironment& env, const CallContext& context, const Caller& caller, const char* kind,
           const google::protobuf::Message& request) {
  // The table receives this hash in place of the token, which still allows reports sent with the
  // same token to be matched with each other.
  const std::string bearerHash = hex(sha256Bytes(context.bearerToken()));
  env.database.transaction([&](Connection& db) {
    db.prepare("INSERT INTO sync_reports (kind, user_id, device_id, bearer_sha256, received_at_ms, request_json) "
               "VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, kind)
        .bind(2, caller.userID)
        .bind(3, caller.deviceID)
        .bind(4, bearerHash)
        .bind(5, env.clock.nowMs())
        .bind(6, reportJson(request))
        .run();
  });
}

// Request must be the message type that was stored under kind, because each row's JSON is parsed
// back into it. The public functions below fix the right pairs. Rows come back in the order they
// were inserted, and no matching rows gives an empty list.
template <class Request>
std::vector<StoredReport<Request>> storedReports(Database& database, const char* kind) {
  return database.transaction([&](Connection& db) {
    std::vector<StoredReport<Request>> out;
    auto query = db.prepare(
        "SELECT user_id, device_id, bearer_sha256, received_at_ms, request_json FROM sync_reports WHERE kind = ? "
        "ORDER BY report_id");
    query.bind(1, kind);
    while (query.step()) {
      StoredReport<Request> report;
      // The numbers are positions in the SELECT list, counted from 0. The kind column is not
      // selected, as the caller already knows it.
      report.userID = query.text(0);
      report.deviceID = query.text(1);
      report.bearerSHA256 = query.text(2);
      report.receivedAtMs = query.integer(3);
      (void)google::protobuf::util::JsonStringToMessage(query.text(4), &report.request);
      out.push_back(std::move(report));
    }
    return out;
  });
}

// Turns each request back into JSON text and parses that, so it is nested in the listing as an
// object and not as a quoted string.
template <class Request>
nlohmann::json reportList(const std::vector<StoredReport<Request>>& reports) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& report : reports) {
    list.push_back({{"userId", report.userID},
                    {"deviceId", report.deviceID},
                    {"bearerSha256", report.bearerSHA256},
                    {"receivedAtMs", report.receivedAtMs},
                    {"request", nlohmann::json::parse(reportJson(report.request))}});
  }
  return list;
}

}  // namespace

// The table is made before the handlers are registered, so the first report already finds it. The
// handlers hold env by reference, and it must live as long as they can be called.
void addReportService(ServiceEnvironment& env) {
  using Methods = reports::ReportServiceClient::Metadata::Methods;
  createReportTable(env.database);

  env.router.addUnary<reports::ReportFailureRequest, reports::ReportFailureResponse>(
      Methods::reportFailure, [&env](const reports::ReportFailureRequest& request, const CallContext& context) {
        // The caller is authenticated while the arguments are evaluated, before store() begins. If
        // that throws, no row is written.
        store(env, context, env.accounts.authenticate(context), kFailureKind, request);
        return reports::ReportFailureResponse();
      });

  env.router.addUnary<reports::ReportRunRequest, reports::ReportRunResponse>(
      Methods::reportRun, [&env](const reports::ReportRunRequest& request, const CallContext& context) {
        // Follows the same path as a failure report and differs only in the kind and the message
        // type.
        store(env, context, env.accounts.authenticate(context), kRunKind, request);
        return reports::ReportRunResponse();
      });
}

// Creating the table and reading it are two transactions, one after the other.
std::vector<StoredReport<sync::v1::ReportFailureRequest>> storedFailureReports(Database& database) {
  createReportTable(database);
  return storedReports<sync::v1::ReportFailureRequest>(database, kFailureKind);
}

std::vector<StoredReport<sync::v1::ReportRunRequest>> storedRunReports(Database& database) {
  createReportTable(database);
  return storedReports<sync::v1::ReportRunRequest>(database, kRunKind);
}

bool serveReportControl(DevServer& server, const std::string& route, const httplib::Request&,
                        httplib::Response& response) {
  if (route != "GET sync/reports") return false;
  // The two lists are read separately, so a report that arrives between the reads can show up
  // under runs while one of the same moment is absent from failures.
  const nlohmann::json body = {{"failures", reportList(storedFailureReports(server.database()))},
                               {"runs", reportList(storedRunReports(server.database()))}};
  response.status = 200;
  response.set_content(body.dump(), "application/json");
  return true;
}

}  // namespace pandrel::devserver

// The services the stand-in serves, one handler file each. A new service adds its file, one
// declaration here and one line in addAllServices() (services.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devices/v1/pairing.pandrel.h"
#include "service_environment.h"
#include "sync/v1/key.pandrel.h"
#include "sync/v1/onboarding_run.pandrel.h"
#include "sync/v1/report.pandrel.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pandrel::devserver {

class DevServer;

void addAuthService(ServiceEnvironment& environment);
void addDeviceService(ServiceEnvironment& environment);
void addPairingService(ServiceEnvironment& environment);
void addSyncSnapshotService(ServiceEnvironment& environment);
void addSyncCatchUpService(ServiceEnvironment& environment);
void addKeyService(ServiceEnvironment& environment);
void addOnboardingRunService(ServiceEnvironment& environment);
void addReportService(ServiceEnvironment& environment);
void addAnonymousMetricService(ServiceEnvironment& environment);

void addAllServices(ServiceEnvironment& environment);

// The ClaimPairing step for a signed-in caller; the simulated phone uses it too.
devices::v1::ClaimPairingResponse claimPairing(ServiceEnvironment& environment, const Caller& caller,
                                               const devices::v1::ClaimPairingRequest& request);

// Fails the call with `code` and an ErrorInfo of `infoReason`, a sync `Refusal` of `reason` beside it.
[[noreturn]] void refuse(rpc::Code code, const std::string& message, sync::v1::RefusalReason reason,
                         common::v1::ErrorReason infoReason);

// The simulated phone moves the run `runID` (none: its account's newest open run) to
// receiving_on_iphone, or to completed with the applied sequence and record count, as the phone's
// own UpdateRunProgress and CompleteRun would. Throws RpcError as those calls would fail, and
// std::invalid_argument for any other status.
sync::v1::OnboardingRun movePhoneRun(ServiceEnvironment& environment, const Caller& phone,
                                     const std::optional<std::string>& runID, sync::v1::RunStatus status,
                                     std::uint32_t appliedSeq = 0, std::uint32_t recordCount = 0);

// A sync report as the report service kept it: the account and device its bearer token named, the
// token's SHA-256 (hex), when it arrived and the request as sent.
template <class Request>
struct StoredReport {
  std::string userID;
  std::string deviceID;
  std::string bearerSHA256;
  std::int64_t receivedAtMs = 0;
  Request request;
};
std::vector<StoredReport<sync::v1::ReportFailureRequest>> storedFailureReports(Database& database);
std::vector<StoredReport<sync::v1::ReportRunRequest>> storedRunReports(Database& database);

// GET /_control/sync/reports: {"failures": [...], "runs": [...]}, each {"userId", "deviceId",
// "bearerSha256", "receivedAtMs", "request"} with the request in its JSON form. Returns false for
// any other route (`route` is "METHOD path-after-prefix").
bool serveReportControl(DevServer& server, const std::string& route, const httplib::Request& request,
                        httplib::Response& response);

// The crash-reporting endpoint (services/crash_report_service.cpp): POST /api/<project>/store/ keeps
// one event; serveCrashStore returns false for a path outside kCrashStorePrefix.
inline constexpr std::string_view kCrashStorePrefix = "/api/";
bool serveCrashStore(DevServer& server, const httplib::Request& request, httplib::Response& response);
// GET /_control/crash/events: {"events": [{"projectId", "publicKey", "receivedAtMs", "event"}]}, oldest
// first, each event as it arrived.
bool serveCrashControl(DevServer& server, const std::string& route, const httplib::Request& request,
                       httplib::Response& response);

}  // namespace pandrel::devserver

// A failed sync run's reports end to end, through the process's shared reporters: inside a task
// shaped like a sync run (its journey session and run token bound), a real call to the stand-in
// outlives a short time-out, is classified against ServerConfiguration's base URL and reported as
// an upload failure beside the run's report. The stand-in stores both with the signed-in account's
// bearer token.
//
// The shared reporters read PANDREL_SERVER_URL and the settings folder once, so this test has a
// binary of its own and sets both before anything reads them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "core/app_info.h"
#include "core/connect_unary_http_client.h"
#include "core/device_facts.h"
#include "core/server_configuration.h"
#include "journeys/journey_correlation.h"
#include "journeys/sync_report_senders.h"
#include "journeys/sync_report_test_support.h"
#include "runtime/task.h"
#include "text_util.h"

namespace pandrel::journeys {
namespace {

using namespace std::chrono_literals;

TEST(SyncReportsEndToEnd, AFailedRunSendsBothReports) {
  devserver::TemporaryFolder folder;
  auto server = devserver::startDevServer(folder.path() / "data");
  ASSERT_EQ(::setenv("PANDREL_SERVER_URL", server->baseURL().c_str(), 1), 0);
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1), 0);
  ASSERT_EQ(core::ServerConfiguration::baseURL(), server->baseURL());

  KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), runtime::SettingsStore::standard());
  const devserver::IssuedSession signedIn = server->phoneSession();
  KeychainHelper::saveUserId(signedIn.userID);
  KeychainHelper::saveRefreshToken(signedIn.refreshToken);
  KeychainHelper::saveAccessToken(signedIn.accessToken);
  ReportLogLines log;

  // The service holds the device list for a minute; the run's call gives up after 200 ms.
  devserver::Fault hold;
  hold.kind = devserver::Fault::Kind::delay;
  hold.delay = 60s;
  hold.path = "/pandrel.devices.v1.DeviceService/ListDevices";
  server->faults().add(hold);

  const std::string runToken = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  const JourneySessionContext journey{"source-1", "journey-session-1", signedIn.userID, signedIn.deviceID};
  const std::string osVersion = device::operatingSystemVersion();
  const std::string appBuild = AppInfo::main().buildVersion.value_or("unknown");

  runtime::spawn([&] {
    JourneyOperationContext::withSession(journey, [&] {
      JourneyOperationContext::withOperationId(runToken, [&] {
        const auto started = std::chrono::steady_clock::now();
        connect::HTTPRequest request;
        request.url = core::ServerConfiguration::baseURL() + hold.path;
        request.headers["content-type"] = {"application/proto"};
        request.timeout = 200ms;
        const connect::HTTPResponse reply = core::sharedURLSession()->perform(request, {});
        ASSERT_TRUE(reply.error.has_value());
        const auto elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

        const auto classification = SyncFailureClassifier::classify(std::make_exception_ptr(*reply.error),
                                                                    core::ServerConfiguration::baseURL());
        SyncFailureReport::Input failure;
        failure.platform = SyncFailurePlatform::macos;
        failure.appBuild = appBuild;
        failure.osVersion = osVersion;
        failure.trigger = "onboarding";
        failure.stage = SyncFailureStage::upload;
        failure.errorClass = classification.errorClass;
        failure.errorDomain = classification.errorDomain;
        failure.errorCode = classification.errorCode;
        failure.hostClass = classification.hostClass;
        failure.elapsedMs = elapsedMs;
        failure.runId = runToken;
        SyncFailureReporter::shared().report(SyncFailureReport(failure));

        SyncRunReport::Input run;
        run.appBuild = appBuild;
        run.osVersion = osVersion;
        run.trigger = "onboarding";
        run.outcome = SyncRunReport::Outcome::failure;
        run.traceId = runToken;
        run.totalMs = elapsedMs;
        run.recordCount = 0;
        run.partCount = 0;
        SyncRunReporter::shared().report(SyncRunReport(run));
      });
    });
  }).get();
  server->faults().clear();

  ASSERT_TRUE(log.waitFor("sync_failure_report_sent stage=upload error_class=network_timeout"));
  ASSERT_TRUE(log.waitForContaining("sync_run_report_sent outcome=failure mode=full total_ms="));
  const auto failures = devserver::storedFailureReports(server->database());
  ASSERT_EQ(failures.size(), 1u);

  const std::string bearer = devserver::hex(devserver::sha256Bytes(signedIn.accessToken));
  const auto& failure = failures[0];
  EXPECT_EQ(failure.userID, signedIn.userID);
  EXPECT_EQ(failure.bearerSHA256, bearer);
  EXPECT_EQ(failure.request.journey_session_id(), "journey-session-1");
  EXPECT_EQ(static_cast<int>(failure.request.error_class()), 2);
  EXPECT_EQ(failure.request.error_domain(), "NSURLErrorDomain");
  EXPECT_EQ(failure.request.error_code(), -1001);
  EXPECT_EQ(static_cast<int>(failure.request.host_class()), 1);
  EXPECT_EQ(static_cast<int>(failure.request.stage()), 2);
  EXPECT_EQ(failure.request.os_version(), osVersion);
  EXPECT_EQ(failure.request.run_id(), runToken);
  EXPECT_GE(failure.request.elapsed_ms(), 200u);

  const auto storedRuns = devserver::storedRunReports(server->database());
  ASSERT_EQ(storedRuns.size(), 1u);
  EXPECT_EQ(storedRuns[0].bearerSHA256, bearer);
  EXPECT_EQ(storedRuns[0].request.journey_session_id(), "journey-session-1");
  EXPECT_EQ(storedRuns[0].request.os_version(), osVersion);
  EXPECT_EQ(storedRuns[0].request.trace_id(), runToken);
  EXPECT_EQ(static_cast<int>(storedRuns[0].request.outcome()), 2);
  EXPECT_TRUE(storedRuns[0].request.has_record_count());

  // Both admissions are on the lists in the settings folder.
  EXPECT_EQ(SyncFailureReportThrottle::storedDates(std::string(SyncFailureReporter::recentTimestampsKey),
                                                   runtime::SettingsStore::standard()).size(), 1u);
  EXPECT_EQ(SyncFailureReportThrottle::storedDates(std::string(SyncRunReporter::recentTimestampsKey),
                                                   runtime::SettingsStore::standard()).size(), 1u);
  server->stop();
}

}  // namespace
}  // namespace pandrel::journeys

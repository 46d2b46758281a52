// The failure report's cleaning and bounds, its journey session id inside and outside a run's task,
// and the classification of errors and HTTP statuses.
#include "journeys/sync_failure_report.h"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/connect/http_client.h"
#include "core/error_bridge.h"
#include "journeys/journey_correlation.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace pandrel::journeys {
namespace {

using Class = SyncFailureErrorClass;
using Host = SyncFailureHostClass;
using Classification = SyncFailureClassifier::Classification;

// Sets only the fields that are not optional, so error domain, error code, host class, elapsed
// time and run id stay absent until a test fills them in.
SyncFailureReport::Input baseInput() {
  SyncFailureReport::Input input;
  input.platform = SyncFailurePlatform::macos;
  input.appBuild = "45";
  input.osVersion = "14.5.0";
  input.trigger = "manual";
  input.stage = SyncFailureStage::upload;
  input.errorClass = Class::networkOffline;
  return input;
}

TEST(SyncReportTextRules, TriggerToken) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Replacement counts Unicode scalars, not bytes: the six bytes of three accented letters give
  // three underscores. Only empty input becomes "unknown"; text made up wholly of replaced
  // characters does not.
  const std::vector<Case> cases = {
      {"On Boarding!", "on_boarding_"},
      {"", "unknown"},
      {"\xC3\xA9\xC3\xA0\xC3\xBC", "___"},  // three letters outside ASCII: one "_" each, not "unknown"
      {"\xC4\xB0x", "i_x"},                 // capital I with dot above lowercases to two scalars
      {"manual", "manual"},
      {"a_b-c.d", "a_b-c_d"},
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "__"},  // thumbs up with a skin tone: two scalars
      {"\xFF", "_"},                               // a byte that is not UTF-8 counts as one scalar
  };
  for (const Case& c : cases) EXPECT_EQ(reportTriggerToken(c.input, 48), c.expected) << c.input;

  // The dotted capital grows the trigger by one scalar before the cut.
  EXPECT_EQ(reportTriggerToken(std::string(47, 'a') + "\xC4\xB0", 48), std::string(47, 'a') + "i");
  // The limit holds for the lowercased text: 60 capitals come out as 48 small letters.
  EXPECT_EQ(reportTriggerToken(std::string(60, 'X'), 48), std::string(48, 'x'));
}

// Unlike the trigger rule, this filter keeps capitals and dots, and leaves empty text empty.
TEST(SyncReportTextRules, TextFilter) {
  // The space and the opening bracket each become an underscore, hence two in a row before 45.
  EXPECT_EQ(reportTextScalarFilter("1.2 (45)", 32), "1.2__45_");
  EXPECT_EQ(reportTextScalarFilter("14.5.0", 64), "14.5.0");
  EXPECT_EQ(reportTextScalarFilter("", 64), "");
  EXPECT_EQ(reportTextScalarFilter("Ab-_.z\xC3\xA9", 64), "Ab-_.z_");  // case kept, é is one "_"
  EXPECT_EQ(reportTextScalarFilter(std::string(40, 'b'), 32), std::string(32, 'b'));
}

// One input object is changed step by step and reported twice, so the second report still has the
// trigger, error code and stage set for the first. The third report starts from a fresh base
// input.
TEST(SyncFailureReport, CleansAndBoundsEveryField) {
  SyncFailureReport::Input input = baseInput();
  input.appBuild = "1.2 (45)";
  input.trigger = "On Boarding!";
  // Longer than the 64 allowed, so the report keeps the first 64 letters.
  input.errorDomain = std::string(80, 'd');
  input.errorCode = -1009;
  // A negative elapsed time is raised to 0, not dropped, in contrast to an error code out of
  // range.
  input.elapsedMs = -5;
  input.runId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  const SyncFailureReport report(input);
  EXPECT_EQ(report.appBuild(), "1.2__45_");
  EXPECT_EQ(report.osVersion(), "14.5.0");
  EXPECT_EQ(report.trigger(), "on_boarding_");
  EXPECT_EQ(report.errorDomain(), std::string(64, 'd'));
  EXPECT_EQ(report.errorCode(), -1009);
  EXPECT_EQ(report.elapsedMs(), 0);
  EXPECT_EQ(report.runId(), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(report.stage(), SyncFailureStage::upload);
  EXPECT_EQ(report.errorClass(), Class::networkOffline);
  EXPECT_EQ(report.hostClass(), std::nullopt);

  input.appBuild = std::string(40, '7');
  input.errorDomain = "";
  // This is 25 hours in milliseconds; the report holds it at 24 hours, 86,400,000.
  input.elapsedMs = 90'000'000;
  // An emoji with a skin tone is two scalars, so the run id is cleaned to two underscores.
  input.runId = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
  const SyncFailureReport second(input);
  EXPECT_EQ(second.appBuild(), std::string(32, '7'));
  EXPECT_EQ(second.errorDomain(), std::optional<std::string>(""));  // present and empty
  EXPECT_EQ(second.elapsedMs(), 86'400'000);
  EXPECT_EQ(second.runId(), "__");

  // Absent values must stay absent: a default of 0 or empty text could not be told from a real
  // one.
  const SyncFailureReport absent(baseInput());
  EXPECT_EQ(absent.errorDomain(), std::nullopt);
  EXPECT_EQ(absent.errorCode(), std::nullopt);
  EXPECT_EQ(absent.elapsedMs(), std::nullopt);
  EXPECT_EQ(absent.runId(), std::nullopt);
}

// Both limits are inclusive, so a million passes with either sign and one step beyond yields no
// code. The zero case shows that a present 0 is not taken for an absent code.
TEST(SyncFailureReport, ErrorCodesBeyondAMillionAreDroppedNotClamped) {
  const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> cases = {
      {1'000'000, 1'000'000}, {-1'000'000, -1'000'000}, {1'000'001, std::nullopt}, {-1'000'001, std::nullopt},
      {0, 0}};
  for (const auto& [code, expected] : cases) {
    SyncFailureReport::Input input = baseInput();
    input.errorCode = code;
    EXPECT_EQ(SyncFailureReport(input).errorCode(), expected) << code;
  }
}

// The published session is state shared through JourneyCorrelation::shared(), so the order of the
// updates matters here, and the last one clears it so that later tests do not see it.
TEST(SyncFailureReport, SessionIdComesFromTheRunsTask) {
  JourneyCorrelation::shared().update(JourneySessionContext{"source", "published-session", std::nullopt, std::nullopt});
  SyncFailureReport::Input withRun = baseInput();
  withRun.runId = "RUN-1";

  // Inside a run's task (and a task it spawns) the bound session wins, run id or not.
  const JourneySessionContext bound{"source", "run-session", std::nullopt, std::nullopt};
  // The report is built in a task started from inside the bound scope, which checks that a child
  // task inherits the session. Each get() waits for its task, so the locals captured by reference
  // outlive their use, and the inner one finishes before withSession returns.
  const auto inside = runtime::spawn([&] {
    return JourneyOperationContext::withSession(bound, [&] {
      return runtime::spawn([&] { return SyncFailureReport(withRun).journeySessionId(); }).get();
    });
  }).get();
  EXPECT_EQ(inside, "run-session");

  // Outside any run: none for a report naming a run, the published session otherwise.
  EXPECT_EQ(SyncFailureReport(withRun).journeySessionId(), std::nullopt);
  EXPECT_EQ(SyncFailureReport(baseInput()).journeySessionId(), "published-session");
  // Clears the published session, after which a report without a run id has no session either.
  JourneyCorrelation::shared().update(std::nullopt);
  EXPECT_EQ(SyncFailureReport(baseInput()).journeySessionId(), std::nullopt);

  // Equal arguments on the same task give equal reports.
  EXPECT_EQ(SyncFailureReport(withRun), SyncFailureReport(withRun));
  // With the published session cleared, both reports have no session id, so the run id alone makes
  // them differ.
  EXPECT_NE(SyncFailureReport(withRun), SyncFailureReport(baseInput()));
}

// Checks a few spellings by hand, because a round trip alone would also pass with a misspelt raw
// value.
TEST(SyncFailureEnumerations, RawValuesRoundTripExactly) {
  EXPECT_EQ(rawValue(SyncFailureStage::liveEvent), "live_event");
  EXPECT_EQ(rawValue(SyncFailureStage::keyExchange), "key_exchange");
  EXPECT_EQ(rawValue(Class::http4xx), "http_4xx");
  EXPECT_EQ(rawValue(Class::uploadInProgress), "upload_in_progress");
  EXPECT_EQ(rawValue(Host::storage), "storage");
  EXPECT_EQ(rawValue(SyncFailurePlatform::macos), "macos");
  for (const Class c : allCases<Class>()) EXPECT_EQ(fromRawValue<Class>(rawValue(c)), c);
  for (const SyncFailureStage s : allCases<SyncFailureStage>()) EXPECT_EQ(fromRawValue<SyncFailureStage>(rawValue(s)), s);
  // Parsing is exact: neither another letter case nor the enumerator's own spelling is accepted.
  EXPECT_EQ(fromRawValue<Class>("TLS"), std::nullopt);
  EXPECT_EQ(fromRawValue<SyncFailureStage>("liveEvent"), std::nullopt);
  // The counts catch a case that is added or removed. Wire numbers follow from a case's position,
  // so inserting one in the middle would shift the numbers of those after it.
  EXPECT_EQ(allCases<Class>().size(), 16u);
  EXPECT_EQ(allCases<SyncFailureStage>().size(), 9u);
}

// Wraps the transport's own error type as classify receives it. Cases that leave the failing URL
// empty expect the host class unknown.
std::exception_ptr urlError(connect::HTTPError::Code code, std::string failingURL = {}) {
  return std::make_exception_ptr(connect::HTTPError(code, "from the test", std::move(failingURL)));
}

// Runs classify on errors from the transport, on task cancellation, on an error with its own
// domain and on an empty pointer, then covers further codes through plain domain errors.
TEST(SyncFailureClassifier, ClassifiesErrors) {
  constexpr const char* kAPI = "https://api.pandrel.example";
  using Code = connect::HTTPError::Code;
  const std::string domain = "NSURLErrorDomain";
  struct Case {
    const char* name;
    std::exception_ptr error;
    Classification expected;
  };
  // Each expected value lists class, domain, code and host class in that order. The upper-case and
  // port 8443 rows match the API because only host names are compared, without regard to case. The
  // two cancellation rows differ on purpose: the URL one keeps domain, code and host, the task one
  // has none. An empty error yields a present but empty domain and code 0, not absent values.
  const std::vector<Case> cases = {
      {"timed out, API host in upper case", urlError(Code::timedOut, "HTTPS://API.PANDREL.EXAMPLE/pandrel.x/Y"),
       {Class::networkTimeout, domain, -1001, Host::api}},
      {"no failing URL", urlError(Code::cannotConnectToHost), {Class::networkOffline, domain, -1004, Host::unknown}},
      {"storage host", urlError(Code::networkConnectionLost, "https://bucket.storage.example/part-1"),
       {Class::networkOffline, domain, -1005, Host::storage}},
      {"API host on another port and path", urlError(Code::cannotFindHost, "https://api.pandrel.example:8443/x"),
       {Class::networkOffline, domain, -1003, Host::api}},
      {"URL cancelled", urlError(Code::cancelled, "https://api.pandrel.example/x"),
       {Class::cancelled, domain, -999, Host::api}},
      {"TLS", urlError(Code::secureConnectionFailed, "https://s.example/"), {Class::tls, domain, -1200, Host::storage}},
      {"other URL error", urlError(Code::badServerResponse, "not a url"),
       {Class::networkOther, domain, -1011, Host::unknown}},
      {"DNS", urlError(Code::dnsLookupFailed), {Class::networkOffline, domain, -1006, Host::unknown}},
      {"task cancellation", std::make_exception_ptr(runtime::CancellationError()), {Class::cancelled, {}, {}, {}}},
      {"an error of its own kind",
       std::make_exception_ptr(core::DomainError("pandrel.sync.Upload", 7, "no")),
       {Class::unknown, std::string("pandrel.sync.Upload"), 7, std::nullopt}},
      {"an empty error", nullptr, {Class::unknown, std::string(), 0, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(SyncFailureClassifier::classify(c.error, kAPI), c.expected) << c.name;

  // The TLS failures the table lists (-1200 ... -1206), and the offline codes the transport never raises.
  for (std::int64_t code : {-1200, -1201, -1202, -1203, -1204, -1205, -1206}) {
    // A DomainError is not the transport's HTTPError, so this also shows that the class follows
    // from the bridged domain and code and not from the C++ type.
    const auto error = std::make_exception_ptr(core::DomainError(domain, code, "tls"));
    EXPECT_EQ(SyncFailureClassifier::classify(error, kAPI).errorClass, Class::tls) << code;
  }
  for (std::int64_t code : {-1009, -1020, -1018}) {
    const auto error = std::make_exception_ptr(core::DomainError(domain, code, "offline"));
    EXPECT_EQ(SyncFailureClassifier::classify(error, kAPI).errorClass, Class::networkOffline) << code;
  }

  // An API base URL without a host makes every failing host a storage host.
  EXPECT_EQ(SyncFailureClassifier::classify(urlError(Code::timedOut, "https://api.pandrel.example/"), "nohost").hostClass,
            Host::storage);
}

// Probes both sides of the limits: 399 and 600 fall outside, 400, 499 and 599 inside.
TEST(SyncFailureClassifier, ClassifiesHTTPStatuses) {
  const std::string http = "HTTP";
  struct Case {
    std::int64_t status;
    Host given;
    Classification expected;
  };
  // For 499 the given host class is unknown and must come back as a present value, while 302 must
  // have none at all. The status 5,000,000 is kept whole, since the classifier sets no bound; the
  // report's constructor would drop it as a code beyond a million.
  const std::vector<Case> cases = {
      {503, Host::storage, {Class::http5xx, http, 503, Host::storage}},
      {302, Host::api, {Class::unknown, http, 302, std::nullopt}},
      {399, Host::api, {Class::unknown, http, 399, std::nullopt}},
      {400, Host::api, {Class::http4xx, http, 400, Host::api}},
      {499, Host::unknown, {Class::http4xx, http, 499, Host::unknown}},
      {599, Host::api, {Class::http5xx, http, 599, Host::api}},
      {600, Host::api, {Class::unknown, http, 600, std::nullopt}},
      {5'000'000, Host::api, {Class::unknown, http, 5'000'000, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyncFailureClassifier::classify(c.status, c.given), c.expected) << c.status;
  }
}

}  // namespace
}  // namespace pandrel::journeys

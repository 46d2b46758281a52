/*
 * Cleans a caller's input into a failure report, and sorts errors and HTTP statuses into the
 * classes such a report carries. The two halves do not call each other: a Classification holds the
 * same four error fields as the report's Input, which can be filled from it. Limits are applied
 * only in the report's constructor, so a classification may still hold a domain or code that the
 * report will cut or drop.
 */
#include "journeys/sync_failure_report.h"

#include <algorithm>
#include <utility>

#include "core/connect/http_client.h"
#include "core/error_bridge.h"
#include "core/url.h"
#include "journeys/journey_correlation.h"
#include "runtime/clock.h"

namespace pandrel::journeys {
namespace {

// Maps only A to Z and ignores the locale; the unsigned char parameter keeps bytes above 127 from
// turning negative, and they pass through unchanged.
std::string asciiLowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

}  // namespace

// The session lookup gets the run id as given, not the filtered copy kept in runId_, because
// filtering can change or shorten it. Input values are read and not moved from, so runId can be
// used twice.
SyncFailureReport::SyncFailureReport(Input input)
    : platform_(input.platform),
      journeySessionId_(JourneyCorrelation::shared().reportSessionId(input.runId)),
      appBuild_(reportTextScalarFilter(input.appBuild, maxAppBuildLength)),
      osVersion_(reportTextScalarFilter(input.osVersion, maxOSVersionLength)),
      trigger_(reportTriggerToken(input.trigger, maxTriggerLength)),
      stage_(input.stage),
      errorClass_(input.errorClass),
      errorDomain_(reportOptionalTextScalarFilter(input.errorDomain, maxErrorDomainLength)),
      errorCode_(input.errorCode && *input.errorCode >= -maxErrorCodeMagnitude && *input.errorCode <= maxErrorCodeMagnitude
                     ? input.errorCode
                     : std::nullopt),
      hostClass_(input.hostClass),
      elapsedMs_(reportBounded(input.elapsedMs, maxElapsedMs)),
      runId_(reportOptionalTextScalarFilter(input.runId, maxRunIdLength)) {}

SyncFailureHostClass SyncFailureClassifier::hostClass(const std::optional<std::string>& failingURL,
                                                      std::string_view apiBaseURL) {
  if (!failingURL) return SyncFailureHostClass::unknown;
  const auto failing = core::URL::parse(*failingURL);
  // Text that does not parse, or parses without a host, is treated like a missing URL. This comes
  // before the API URL is looked at, so unknown wins when neither has a host.
  if (!failing || !failing->host()) return SyncFailureHostClass::unknown;
  const auto api = core::URL::parse(apiBaseURL);
  if (!api || !api->host()) return SyncFailureHostClass::storage;
  // Scheme, port and path play no part: the API host on port 8443 is still api.
  return asciiLowercase(*failing->host()) == asciiLowercase(*api->host()) ? SyncFailureHostClass::api
                                                                          : SyncFailureHostClass::storage;
}

SyncFailureClassifier::Classification SyncFailureClassifier::classify(const std::exception_ptr& error,
                                                                      std::string_view apiBaseURL) {
  // Tested before bridging so that a cancelled task carries no domain or code; a cancelled URL
  // request takes the switch below and keeps both.
  if (core::errorAs<runtime::CancellationError>(error)) return {SyncFailureErrorClass::cancelled, {}, {}, {}};

  const core::BridgedError form = core::bridgeError(error);
  if (form.domain != core::kURLErrorDomain) {
    // The host class is left absent here, which is not the same as the value unknown.
    return {SyncFailureErrorClass::unknown, form.domain, form.code, std::nullopt};
  }

  using Code = connect::HTTPError::Code;
  // Stays in place for any URL loading code the switch does not list, such as -1011.
  SyncFailureErrorClass errorClass = SyncFailureErrorClass::networkOther;
  switch (form.code) {
    case static_cast<std::int64_t>(Code::cancelled):
      errorClass = SyncFailureErrorClass::cancelled;
      break;
    case -1200: case -1201: case -1202: case -1203: case -1204: case -1205: case -1206:
      errorClass = SyncFailureErrorClass::tls;
      break;
    case static_cast<std::int64_t>(Code::timedOut):
      errorClass = SyncFailureErrorClass::networkTimeout;
      break;
    // not connected to the internet, connection lost, data not allowed, roaming off, cannot find
    // host, cannot connect, DNS lookup failed
    case -1009: case -1005: case -1020: case -1018: case -1003: case -1004: case -1006:
      errorClass = SyncFailureErrorClass::networkOffline;
      break;
    default:
      break;
  }
  return {errorClass, std::string(core::kURLErrorDomain), form.code, hostClass(form.failingURL, apiBaseURL)};
}

SyncFailureClassifier::Classification SyncFailureClassifier::classify(std::int64_t httpStatus,
                                                                      SyncFailureHostClass hostClass) {
  // A status such as 302 leaves with this starting value, while 503 gets http5xx and the caller's
  // host class.
  Classification result{SyncFailureErrorClass::unknown, std::string("HTTP"), httpStatus, std::nullopt};
  if (httpStatus >= 400 && httpStatus <= 499) result.errorClass = SyncFailureErrorClass::http4xx;
  if (httpStatus >= 500 && httpStatus <= 599) result.errorClass = SyncFailureErrorClass::http5xx;
  if (httpStatus >= 400 && httpStatus <= 599) result.hostClass = hostClass;
  return result;
}

}  // namespace pandrel::journeys

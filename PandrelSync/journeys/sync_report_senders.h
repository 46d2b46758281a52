// The two senders of sync reports and the throttle they share.
//
// SyncFailureReporter sends each SyncFailureReport through "/pandrel.sync.v1.ReportService/
// ReportFailure"; SyncRunReporter sends each SyncRunReport through ".../ReportRun". Both:
//   - admit a report only while fewer than their cap (10 failure reports, 60 run reports) were
//     admitted in the last 3600 seconds, by a list of admission dates kept in the settings store
//     ("syncFailureReporter.recentTimestamps", "syncRunReporter.recentTimestamps"), so the limit
//     holds across restarts;
//   - send an admitted report from a detached task of the shared pool that holds its own copies of
//     the report, base URL and URL session, so report() never waits for the network and the send
//     outlives the caller's task;
//   - send with the user's access token ("authorization: Bearer ..."), and nothing without one;
//   - try once, keep nothing, and log the outcome at debug level on the "sync-session" logger:
//     "sync_failure_report_sent stage=... error_class=...", "sync_run_report_sent outcome=... mode=...
//     total_ms=...", or "..._dropped reason=throttled|no_access_token|transport|rejected status=N".
//
// report() is safe from any thread: each reporter serialises its admissions (read, decide, write)
// with its own mutex. A reporter's fields never change after construction.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connect/http_client.h"
#include "core/server_configuration.h"
#include "journeys/sync_failure_report.h"
#include "journeys/sync_run_report.h"
#include "runtime/clock.h"
#include "runtime/settings_store.h"

namespace pandrel::journeys {

class SyncFailureReportThrottle {
 public:
  SyncFailureReportThrottle() = delete;

  // The failure reporter's cap, and the window of both reporters.
  static constexpr std::size_t maxReportsPerWindow = 10;
  static constexpr double window = 3600;

  struct Admission {
    bool allowed = false;
    std::vector<runtime::Date> recent;
  };

  // Keeps, in order, the dates d of `recent` with now - window < d <= now (a date exactly at the
  // cutoff, and one in the future left by a clock that moved back, are dropped). With `cap` or more
  // left the report is refused; otherwise `now` is appended and it is admitted. Pure.
  static Admission admit(runtime::Date now, const std::vector<runtime::Date>& recent, std::size_t cap,
                         double windowSeconds);

  // Applies admit() (3600-second window) to the list stored under `key` and writes the new list
  // back, admitted or not. A missing value, a value that is not an array, or an array holding
  // anything but dates reads as empty (and is replaced).
  static bool admitStored(const std::string& key, runtime::SettingsStore& defaults, runtime::Date now,
                          std::size_t cap);

  // The list stored under `key` as admitStored() reads it.
  static std::vector<runtime::Date> storedDates(const std::string& key, const runtime::SettingsStore& defaults);
};

// How one send ended.
struct ReportSendOutcome {
  enum class Kind {
    sent,           // the service accepted the request
    noAccessToken,  // no usable access token; no request was made
    rejected,       // the service answered with an error; `status` is the HTTP status of its code
    transport,      // the request failed in transport, or its deadline passed
  };
  Kind kind = Kind::sent;
  int status = 0;

  static ReportSendOutcome sent() { return {Kind::sent, 0}; }
  static ReportSendOutcome noAccessToken() { return {Kind::noAccessToken, 0}; }
  static ReportSendOutcome rejected(int status) { return {Kind::rejected, status}; }
  static ReportSendOutcome transport() { return {Kind::transport, 0}; }
  friend bool operator==(const ReportSendOutcome&, const ReportSendOutcome&) = default;
};

// Where a reporter sends and keeps its list, and what it dates admissions with.
using ReportSession = std::shared_ptr<connect::HTTPClient>;
using ReportDateSource = std::function<runtime::Date()>;

// The deadline of one report request.
inline constexpr std::chrono::milliseconds kReportRequestTimeout{15000};

// What both reporters are made of: the four fields, fixed at construction, and the admission of a
// report under the reporter's own mutex.
class ThrottledReporter {
 public:
  ThrottledReporter(const ThrottledReporter&) = delete;
  ThrottledReporter& operator=(const ThrottledReporter&) = delete;

  const core::ServerEnvironment& environment() const { return environment_; }
  const ReportSession& session() const { return session_; }

 protected:
  // `session` not null; `defaults` must outlive the reporter; `clock` may be called from any thread.
  ThrottledReporter(std::string baseURL, ReportSession session, runtime::SettingsStore& defaults,
                    ReportDateSource clock);
  ~ThrottledReporter() = default;

  // SyncFailureReportThrottle::admitStored on the list under `key`, dated by the reporter's clock.
  bool admit(std::string_view key, std::size_t cap);

 private:
  core::ServerEnvironment environment_;
  ReportSession session_;
  runtime::SettingsStore& defaults_;
  ReportDateSource clock_;
  std::mutex admission_;
};

class SyncFailureReporter final : public ThrottledReporter {
 public:
  static constexpr std::string_view recentTimestampsKey = "syncFailureReporter.recentTimestamps";

  SyncFailureReporter(std::string baseURL, ReportSession session, runtime::SettingsStore& defaults,
                      ReportDateSource clock)
      : ThrottledReporter(std::move(baseURL), std::move(session), defaults, std::move(clock)) {}

  // The process's reporter: ServerConfiguration's base URL, the shared URL session, the standard
  // settings store and the system date. Made on first use, never destroyed.
  static SyncFailureReporter& shared();

  // Admits the report or logs it as throttled, and when admitted starts its send; returns without
  // waiting for the send. Never fails.
  void report(const SyncFailureReport& report);

  // One send: the access token for `baseURL` (none: noAccessToken), then one ReportFailure call with
  // a new RPC client over `session` (deadline `timeout`, requests not compressed). Blocks.
  static ReportSendOutcome send(const SyncFailureReport& report, const std::string& baseURL, const ReportSession& session,
                                std::chrono::milliseconds timeout = kReportRequestTimeout);
};

class SyncRunReporter final : public ThrottledReporter {
 public:
  static constexpr std::string_view recentTimestampsKey = "syncRunReporter.recentTimestamps";
  static constexpr std::size_t maxReportsPerWindow = 60;

  SyncRunReporter(std::string baseURL, ReportSession session, runtime::SettingsStore& defaults, ReportDateSource clock)
      : ThrottledReporter(std::move(baseURL), std::move(session), defaults, std::move(clock)) {}

  // As SyncFailureReporter::shared().
  static SyncRunReporter& shared();

  // As SyncFailureReporter::report().
  void report(const SyncRunReport& report);

  // As SyncFailureReporter::send(), with one ReportRun call.
  static ReportSendOutcome send(const SyncRunReport& report, const std::string& baseURL, const ReportSession& session,
                                std::chrono::milliseconds timeout = kReportRequestTimeout);
};

}  // namespace pandrel::journeys

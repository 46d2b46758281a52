// The crash and error reporter: the program's own small client of a crash-reporting service.
//
// It keeps a scope (tags, a user, contexts and a ring of the newest breadcrumbs), turns captured
// messages and events into JSON files in an outbox under Application Support and POSTs them to the
// store endpoint its DSN names (crash_dsn.h); a file leaves the outbox only on a 2xx answer. It
// catches crashes (fatal signals and std::terminate) with handlers that write a small crash record
// from memory prepared in advance; the next start turns that record into an event and answers
// crashedLastRun(). Transactions with child spans measure work the program starts itself.
//
// Every breadcrumb passes the before-breadcrumb hook when it is added and every event passes the
// before-send hook before it is stored; transactions carry only their names, numbers and tags and
// are stored as they are. Hooks run on the thread that adds or captures.
//
// Files: <folder>/outbox/*.json (events and transactions waiting to be sent), <folder>/running
// (present while a started process runs; removed on a clean exit) and <folder>/crash.record (the
// last crash). The folder and the outbox are made mode 0700, files 0600.
//
// Before start() every operation does nothing. A reporter started without a usable DSN keeps its
// scope and runs its hooks but stores, sends and catches nothing; it logs once why.
//
// Threads: every member is safe from any thread. Sending runs on a serial queue of the shared pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/crash/crash_event.h"
#include "runtime/clock.h"

namespace pandrel::connect {
class HTTPClient;
}

namespace pandrel::crash {

class CrashReporter;

// The scope every event is captured in. Changed only through CrashReporter::configureScope (which
// serialises the changes) and by the reporter itself.
class CrashScope {
 public:
  const std::map<std::string, std::string>& tags() const { return tags_; }
  void setTag(const std::string& key, std::string value) { tags_[key] = std::move(value); }
  void removeTag(const std::string& key) { tags_.erase(key); }

  const std::optional<CrashUser>& user() const { return user_; }
  void setUser(std::optional<CrashUser> user) { user_ = std::move(user); }

  const std::map<std::string, CrashData>& contexts() const { return contexts_; }
  void setContext(const std::string& name, CrashData context) { contexts_[name] = std::move(context); }
  void removeContext(const std::string& name) { contexts_.erase(name); }

  const CrashData& extra() const { return extra_; }
  void setExtra(const std::string& key, nlohmann::json value) { extra_[key] = std::move(value); }

  // Oldest first; at most the reporter's maximum.
  const std::vector<CrashBreadcrumb>& breadcrumbs() const { return breadcrumbs_; }
  void clearBreadcrumbs() { breadcrumbs_.clear(); }

  // {"tags", "user", "contexts", "extra", "breadcrumbs"}; the reverse ignores what it cannot read.
  nlohmann::json toJSON() const;
  static CrashScope fromJSON(const nlohmann::json& json);

 private:
  friend class CrashReporter;
  std::map<std::string, std::string> tags_;
  std::optional<CrashUser> user_;
  std::map<std::string, CrashData> contexts_;
  CrashData extra_;
  std::vector<CrashBreadcrumb> breadcrumbs_;
};

struct CrashReporterOptions {
  std::string dsn;  // empty: nothing is stored or sent
  std::string environment = "production";
  std::optional<std::string> releaseName;
  bool sendDefaultPii = false;              // on: the user record may carry the host's user name
  bool enableAutoBreadcrumbTracking = true;  // "app.lifecycle" breadcrumbs when activity changes
  bool enableNetworkBreadcrumbs = true;       // kept for the set-up; our transports add none
  bool enableCaptureFailedRequests = true;    // likewise
  std::size_t maxBreadcrumbs = 100;
  bool enableAutoPerformanceTracing = true;  // kept for the set-up; nothing starts transactions itself
  std::optional<double> tracesSampleRate;    // none or 0: transactions are not sent; 1: all are
  bool enableAppHangTracking = true;         // kept for the set-up; no hang watchdog on Linux
  bool enableUncaughtExceptionReporting = false;  // also catch std::terminate
  bool asyncStacktraces = false;                  // kept for the set-up
  std::function<void(CrashScope&)> initialScope;
  std::function<std::optional<CrashBreadcrumb>(CrashBreadcrumb)> beforeBreadcrumb;
  std::function<std::optional<CrashEvent>(CrashEvent)> beforeSend;

  // Where the reporter keeps its files (default: Application Support's "CrashReports").
  std::optional<std::filesystem::path> folder;
  // Dates of breadcrumbs and events (default: the system clock).
  std::shared_ptr<runtime::Clock> clock;
  // The HTTP client of the outbox (default: libcurl).
  std::shared_ptr<connect::HTTPClient> httpClient;
  // Install the signal and terminate handlers (off in tests that crash nothing).
  bool installCrashHandlers = true;
};

enum class SpanStatus { ok, cancelled, internalError };
std::string_view spanStatusName(SpanStatus status);  // "ok", "cancelled", "internal_error"

// A span of a transaction; the transaction itself is its root span. Safe from any thread. A span
// that is finished ignores later changes; finishing the root sends the transaction (its
// unfinished children are finished with it, status "deadline_exceeded").
class CrashSpan {
 public:
  struct State;
  CrashSpan(std::shared_ptr<State> state, std::size_t index) : state_(std::move(state)), index_(index) {}

  const std::string& traceId() const;  // 32 hexadecimal digits, the same for all of a transaction
  std::string spanId() const;          // 16 hexadecimal digits
  std::string operation() const;
  bool isFinished() const;

  std::shared_ptr<CrashSpan> startChild(std::string operation);
  void setData(const std::string& key, nlohmann::json value);
  void setTag(const std::string& key, std::string value);
  void finish();
  void finish(SpanStatus status);

 private:
  void finish(std::optional<SpanStatus> status);
  std::shared_ptr<State> state_;
  std::size_t index_;
};

class CrashReporter {
 public:
  CrashReporter();
  // Closes the reporter as on a clean exit (see close()).
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // The process's reporter, never destroyed; a clean exit (std::exit or returning from main)
  // closes it.
  static CrashReporter& shared();

  // The first call starts the reporter and returns true; later calls change nothing and return
  // false. With a usable DSN: reads what the last run left (a crash record becomes an event, sent
  // with whatever the outbox holds), marks this run as running and installs the crash handlers.
  bool start(CrashReporterOptions options);
  bool isStarted() const;
  // Started with a usable DSN.
  bool isEnabled() const;
  // Whether the last run of the program ended in a crash the handlers recorded.
  bool crashedLastRun() const;

  // Runs `change` on the scope under the reporter's lock (not before start).
  void configureScope(const std::function<void(CrashScope&)>& change);
  CrashScope scope() const;

  // Dates the breadcrumb when it has no date, runs the before-breadcrumb hook and keeps what it
  // returns in the scope's ring, the oldest leaving past the maximum.
  void addBreadcrumb(CrashBreadcrumb breadcrumb);

  // Captures an event in the current scope: release, environment, tags, user, contexts, extra and
  // breadcrumbs are filled in, then the before-send hook runs and the result is stored and sent.
  // Returns the event id, or none when nothing was stored.
  std::optional<std::string> captureMessage(std::string message, CrashLevel level = CrashLevel::info);
  std::optional<std::string> captureEvent(CrashEvent event);

  // A transaction not bound to the scope; sent when it finishes (with the sample rate's chance).
  std::shared_ptr<CrashSpan> startTransaction(std::string name, std::string operation);

  // Waits up to `timeout` until the outbox has been sent (or a send failed); true when the queue
  // of sends is idle.
  bool flush(std::chrono::milliseconds timeout);

  // A clean end: removes the running marker and the crash handlers. Later captures still work.
  void close();

  // The reporter's folder (none before start).
  std::optional<std::filesystem::path> folder() const;

  // Used by transactions when they finish.
  void storeTransaction(const nlohmann::json& payload);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pandrel::crash

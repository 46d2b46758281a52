/*
 * Collects events, breadcrumbs and transaction timings, stores them in an outbox on disk and sends
 * them from a serial queue. start() must come first: it sets up the shared State, turns a crash
 * record left by the previous run into an event and installs the crash handlers. Captured events
 * are filled from the scope, passed through the caller's hook, stored and then sent in a scheduled
 * round, so a report is on disk before the network is tried. Spans of a transaction share one
 * CrashSpan::State, and finishing the root hands the whole tree to the reporter. Hooks that filter
 * events and breadcrumbs run with the reporter's mutex released.
 */
#include "core/crash/crash_reporter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "core/connect/curl_http_client.h"
#include "core/crash/crash_dsn.h"
#include "core/crash/crash_outbox.h"
#include "core/crash/crash_signal_capture.h"
#include "core/device_facts.h"
#include "core/log.h"
#include "runtime/app_folders.h"
#include "runtime/application_activity.h"
#include "runtime/notification_center.h"
#include "runtime/serial_queue.h"
#include "runtime/subscription.h"

namespace pandrel::crash {

namespace {

using json = nlohmann::json;

Logger appLogger() { return PandrelLog::logger(PandrelLogCategory::app); }

std::string hexId(std::size_t digits) { return newEventId().substr(0, digits); }

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// What the reporter knows of the machine and the program, as the platform's reporter gathers it.
std::map<std::string, CrashData> automaticContexts() {
  CrashData device;
  if (auto model = device::hardwareModel()) {
    device["model"] = *model;
    device["model_id"] = *model;
  }
  device["arch"] = architecture();
  device["family"] = "Linux";
  device["simulator"] = false;
  // sysconf() returns -1 for a value it cannot give, hence the tests for above zero. The cast
  // comes before the product so that it is computed in 64 bits: 4194304 pages of 4096 bytes give
  // 17179869184. The free memory is the figure at start(), the one caller.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long available = ::sysconf(_SC_AVPHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) device["memory_size"] = static_cast<std::int64_t>(pages) * pageSize;
  if (available > 0 && pageSize > 0) device["free_memory"] = static_cast<std::int64_t>(available) * pageSize;
  if (auto host = device::hostName()) device["name"] = *host;
  if (const char* locale = std::getenv("LANG"); locale != nullptr && *locale != '\0') device["locale"] = locale;
  CrashData os;
  os["name"] = "Linux";
  os["version"] = device::operatingSystemVersion();
  return {{"device", device}, {"os", os}};
}

}  // namespace

// ---- scope ----

json CrashScope::toJSON() const {
  // Has to stay in step with fromJSON(), which reads the same keys back in a later run. "user" is
  // left out when none is set, while the other keys are written even when empty.
  json out = json::object();
  out["tags"] = tags_;
  if (user_) out["user"] = crash::toJSON(*user_);
  json contexts = json::object();
  for (const auto& [name, context] : contexts_) {
    json entries = json::object();
    for (const auto& [key, value] : context) entries[key] = value;
    contexts[name] = entries;
  }
  out["contexts"] = contexts;
  json extra = json::object();
  for (const auto& [key, value] : extra_) extra[key] = value;
  out["extra"] = extra;
  json breadcrumbs = json::array();
  for (const auto& breadcrumb : breadcrumbs_) breadcrumbs.push_back(crash::toJSON(breadcrumb));
  out["breadcrumbs"] = breadcrumbs;
  return out;
}

CrashScope CrashScope::fromJSON(const json& in) {
  // Takes what it can and skips parts of the wrong type without failing: tags {"a":"x","b":3}
  // yield just "a". The "release" that publishScopeLocked() adds is not part of a scope; start()
  // reads it separately.
  CrashScope scope;
  if (!in.is_object()) return scope;
  if (auto tags = in.find("tags"); tags != in.end() && tags->is_object()) {
    for (const auto& [key, value] : tags->items()) {
      if (value.is_string()) scope.tags_[key] = value.get<std::string>();
    }
  }
  if (auto user = in.find("user"); user != in.end()) scope.user_ = userFromJSON(*user);
  if (auto contexts = in.find("contexts"); contexts != in.end() && contexts->is_object()) {
    for (const auto& [name, context] : contexts->items()) {
      if (!context.is_object()) continue;
      CrashData data;
      for (const auto& [key, value] : context.items()) data[key] = value;
      scope.contexts_[name] = std::move(data);
    }
  }
  if (auto extra = in.find("extra"); extra != in.end() && extra->is_object()) {
    for (const auto& [key, value] : extra->items()) scope.extra_[key] = value;
  }
  if (auto breadcrumbs = in.find("breadcrumbs"); breadcrumbs != in.end() && breadcrumbs->is_array()) {
    for (const auto& value : *breadcrumbs) {
      if (auto breadcrumb = breadcrumbFromJSON(value)) scope.breadcrumbs_.push_back(std::move(*breadcrumb));
    }
  }
  return scope;
}

// ---- reporter ----

struct CrashReporter::State {
  // Guards the scope, the options and the flags. It is not recursive, so a callback run while it
  // is held must not call a reporter method that locks it.
  mutable std::mutex mutex;
  bool started = false;
  // Becomes true once, in start(), when the DSN and the folder are usable, and stays true even
  // after close(). Code that finds it true may use the outbox, the DSN, the client and the queue.
  bool enabled = false;
  bool crashedLastRun = false;
  // Tells close() whether there are handlers to remove, and publishScopeLocked() whether a
  // snapshot is needed.
  bool handlersInstalled = false;
  CrashReporterOptions options;
  CrashScope scope;
  std::shared_ptr<runtime::Clock> clock = runtime::Clock::system();
  std::optional<CrashDSN> dsn;
  std::optional<std::filesystem::path> folder;
  std::optional<CrashOutbox> outbox;
  std::shared_ptr<connect::HTTPClient> http;
  std::unique_ptr<runtime::SerialQueue> queue;
  // Atomic because callers set it without the mutex and the queue's job clears it.
  std::atomic<bool> sendScheduled{false};
  std::vector<runtime::Subscription> observers;

  // Both paths dereference `folder`, so they may be used only after start() has set it.
  std::filesystem::path markerFile() const { return *folder / "running"; }
  std::filesystem::path recordFile() const { return *folder / "crash.record"; }

  // One round of sending at a time on the queue; a round asked for while one waits is that round.
  // Only once enabled (the outbox, the DSN and the queue never change afterwards).
  void scheduleSend() {
    // exchange() returns the old value, so of several callers only the first queues a round.
    if (sendScheduled.exchange(true)) return;
    queue->async([this] {
      // Cleared before sending, not after: a report stored once send() has listed the files can
      // then ask for another round. Cleared afterwards, that request would be swallowed and the
      // report would wait for some later one.
      sendScheduled.store(false);
      const CrashOutbox::SendResult result = outbox->send(*dsn, *http);
      // Crash and error reports, and the performance records of runs, are named apart: a run's
      // timings are no crash.
      const std::size_t reports = result.sent - result.sentPerformanceRecords;
      if (reports > 0) appLogger().info("crash_reports_sent count=%{public}zu", reports);
      if (result.sentPerformanceRecords > 0) {
        appLogger().info("performance_records_sent count=%{public}zu", result.sentPerformanceRecords);
      }
    });
  }

  // Caller holds the mutex.
  void publishScopeLocked() {
    // Must run after each change of the scope, or a crash would be recorded with an outdated one.
    // The whole scope is serialised each time, so the cost grows with the number of breadcrumbs.
    if (!handlersInstalled) return;
    json snapshot = scope.toJSON();
    if (options.releaseName) snapshot["release"] = *options.releaseName;
    CrashSignalCapture::publishScope(snapshot.dump(-1, ' ', false, json::error_handler_t::replace));
  }

  // The event filled from `from` as the platform's reporter does (the event's own values win).
  void applyScope(CrashEvent& event, const CrashScope& from) const {
    // try_emplace() leaves existing keys alone. Contexts merge by name, not by entry: an event
    // with its own "device" context gets nothing from the scope's "device". Breadcrumbs are taken
    // as a whole list, and only when the event has none. The caller holds the mutex, since the
    // options are read here.
    if (event.eventId.empty()) event.eventId = newEventId();
    if (event.timestamp == runtime::Date{}) event.timestamp = clock->date();
    if (!event.release) event.release = options.releaseName;
    if (!event.environment) event.environment = options.environment;
    for (const auto& [key, value] : from.tags()) event.tags.try_emplace(key, value);
    if (!event.user) event.user = from.user();
    for (const auto& [name, context] : from.contexts()) event.contexts.try_emplace(name, context);
    for (const auto& [key, value] : from.extra()) event.extra.try_emplace(key, value);
    if (event.breadcrumbs.empty()) event.breadcrumbs = from.breadcrumbs();
  }
};

CrashReporter::CrashReporter() : state_(std::make_unique<State>()) {}

CrashReporter::~CrashReporter() {
  // The order matters: the observers hold `this` and must be gone before the state is, and the
  // queue must finish while the members its job uses, such as `sendScheduled`, still exist.
  close();
  state_->observers.clear();
  state_->queue.reset();  // waits for a send in progress
}

CrashReporter& CrashReporter::shared() {
  // Never deleted, so it stays usable while static objects are destroyed at exit. Its destructor
  // therefore does not run, which is why start() registers close() with atexit.
  static CrashReporter* reporter = new CrashReporter();
  return *reporter;
}

bool CrashReporter::start(CrashReporterOptions options) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  // One start per reporter, also after close(). True means that this call did the starting, not
  // that reporting is enabled: a missing or malformed DSN returns true as well, and a second
  // attempt with a good DSN returns false.
  if (s.started) return false;
  s.started = true;
  s.options = std::move(options);
  if (s.options.clock) s.clock = s.options.clock;
  s.scope.contexts_ = automaticContexts();
  if (s.options.sendDefaultPii) {
    if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') {
      CrashUser record;
      record.username = std::string(user);
      s.scope.user_ = std::move(record);
    }
  }
  // Runs with the mutex held, so the callback may change only the scope it is given; calling back
  // into the reporter, for example addBreadcrumb(), would deadlock.
  if (s.options.initialScope) s.options.initialScope(s.scope);

  if (s.options.enableAutoBreadcrumbTracking) {
    // Registered before the DSN is checked, so breadcrumbs gather even when reporting is disabled.
    // A notification delivered on another thread during start() waits in addBreadcrumb() for the
    // mutex.
    auto lifecycle = [this](const char* state) {
      CrashBreadcrumb breadcrumb;
      breadcrumb.category = "app.lifecycle";
      breadcrumb.type = "navigation";
      breadcrumb.data["state"] = state;
      addBreadcrumb(std::move(breadcrumb));
    };
    auto& center = runtime::NotificationCenter::defaultCenter();
    s.observers.push_back(
        center.addObserver(kApplicationDidBecomeActiveNotification, [lifecycle](const auto&) { lifecycle("foreground"); }));
    s.observers.push_back(
        center.addObserver(kApplicationDidResignActiveNotification, [lifecycle](const auto&) { lifecycle("background"); }));
  }

  if (s.options.dsn.empty()) {
    appLogger().notice("crash_reporting_disabled reason=no_dsn");
    return true;
  }
  s.dsn = CrashDSN::parse(s.options.dsn);
  if (!s.dsn) {
    appLogger().error("crash_reporting_disabled reason=%{public}s",
                      CrashDSN::isPlainHTTPBeyondThisMachine(s.options.dsn) ? "insecure_dsn" : "malformed_dsn");
    return true;
  }
  s.folder = s.options.folder.value_or(runtime::AppFolders::applicationSupport() / "CrashReports");
  if (!runtime::AppFolders::ensureFolder(*s.folder)) {
    appLogger().error("crash_reporting_disabled reason=folder");
    return true;
  }
  ::chmod(s.folder->c_str(), 0700);
  // Set before the outbox, client and queue exist, which is sound only because the mutex is held
  // until they do.
  s.enabled = true;
  // A subfolder of its own keeps the marker and the crash record out of pending(), which would
  // take them for reports.
  s.outbox.emplace(*s.folder / "outbox");
  s.http = s.options.httpClient ? s.options.httpClient : std::make_shared<connect::CurlHTTPClient>();
  s.queue = std::make_unique<runtime::SerialQueue>("crash-reporter");

  // What the last run left: a crash record becomes this run's first event.
  std::error_code ignored;
  // Has to be looked up before the marker is written again below. A marker alone shows only that
  // the last run never reached close(), for instance because it was killed; only a readable record
  // counts as a crash.
  const bool markerLeft = std::filesystem::exists(s.markerFile(), ignored);
  std::optional<CrashEvent> crashEvent;
  if (std::filesystem::exists(s.recordFile(), ignored)) {
    const auto bytes = readFile(s.recordFile());
    const auto record = bytes ? CrashSignalCapture::parseRecord(*bytes) : std::nullopt;
    if (!record) {
      appLogger().error("crash_record_unreadable action=dropped");
    } else {
      s.crashedLastRun = true;
      const CrashScope saved = record->scope ? CrashScope::fromJSON(*record->scope) : CrashScope();
      CrashEvent event;
      event.level = CrashLevel::fatal;
      // A record without a usable time is dated now, at this start.
      event.timestamp = record->time > 0 ? dateFromSecondsSince1970(record->time) : s.clock->date();
      if (record->scope) {
        if (auto release = record->scope->find("release"); release != record->scope->end() && release->is_string()) {
          // Set before applyScope(), which fills only an empty release. A crash in release 1.0
          // found by release 1.1 is thus still reported under 1.0.
          event.release = release->get<std::string>();
        }
      }
      CrashException exception;
      exception.handled = false;
      exception.frames = record->frames;
      if (record->kind == "terminate") {
        exception.type = record->exceptionType.value_or("std::terminate");
        exception.value = record->exceptionMessage.value_or("terminate called");
        exception.mechanism = "terminate";
      } else {
        exception.type = CrashSignalCapture::signalName(record->signal);
        exception.value = CrashSignalCapture::signalDescription(record->signal);
        exception.mechanism = "signalhandler";
      }
      event.exceptions.push_back(std::move(exception));
      // Filled from the saved scope, not the current one, so the tags and breadcrumbs are those of
      // the run that crashed. The environment is not saved and comes from this run's options.
      s.applyScope(event, saved);
      crashEvent = std::move(event);
    }
    // Removed whether it could be read or not, so that one crash is not reported at each start.
    // This comes before the handlers are installed, so that it cannot delete a record of this run.
    std::filesystem::remove(s.recordFile(), ignored);
  } else if (markerLeft) {
    appLogger().notice("crash_reporting_previous_run_unfinished crashed=false");
  }
  if (std::ofstream marker(s.markerFile(), std::ios::trunc); marker) marker << ::getpid() << '\n';
  ::chmod(s.markerFile().c_str(), 0600);

  if (s.options.installCrashHandlers) {
    s.handlersInstalled =
        CrashSignalCapture::install(s.recordFile(), s.options.enableUncaughtExceptionReporting);
    // Publishes at once, so that a crash before the first scope change already carries the
    // automatic contexts.
    s.publishScopeLocked();
  }
  // Only the shared reporter is closed at exit; another instance is closed by its destructor.
  if (this == &shared()) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit([] { shared().close(); }); });
  }
  // Released before the hook runs, since a hook that captures a message would otherwise block on
  // this mutex.
  lock.unlock();

  if (crashEvent) {
    // The hook sees the crash like any other event; the event already carries the last run's scope.
    std::optional<CrashEvent> event = std::move(crashEvent);
    // An empty result from the hook discards the crash; crashedLastRun() still answers true.
    if (s.options.beforeSend) event = s.options.beforeSend(std::move(*event));
    if (event) s.outbox->store(toJSON(*event), s.clock->date());
  }
  // Send what the outbox holds, this crash and what earlier runs could not send.
  s.scheduleSend();
  return true;
}

bool CrashReporter::isStarted() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

bool CrashReporter::isEnabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->enabled;
}

bool CrashReporter::crashedLastRun() const {
  std::lock_guard lock(state_->mutex);
  return state_->crashedLastRun;
}

std::optional<std::filesystem::path> CrashReporter::folder() const {
  std::lock_guard lock(state_->mutex);
  return state_->folder;
}

void CrashReporter::configureScope(const std::function<void(CrashScope&)>& change) {
  std::lock_guard lock(state_->mutex);
  if (!state_->started) return;
  // Runs under the mutex, so the change and its snapshot are one step for other threads. The
  // callback must not call the reporter. Before start() the change is ignored, not kept for later.
  change(state_->scope);
  state_->publishScopeLocked();
}

CrashScope CrashReporter::scope() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy; changing it has no effect on the reporter, for which configureScope() is the
  // way.
  return state_->scope;
}

void CrashReporter::addBreadcrumb(CrashBreadcrumb breadcrumb) {
  State& s = *state_;
  std::function<std::optional<CrashBreadcrumb>(CrashBreadcrumb)> hook;
  {
    std::lock_guard lock(s.mutex);
    if (!s.started || s.options.maxBreadcrumbs == 0) return;
    // The hook is copied under the lock and called without it, so it may use the reporter itself.
    // Between the two locks another thread may add its breadcrumb, so the list follows the order
    // of arrival, not strictly the timestamps.
    hook = s.options.beforeBreadcrumb;
    if (breadcrumb.timestamp == runtime::Date{}) breadcrumb.timestamp = s.clock->date();
  }
  std::optional<CrashBreadcrumb> kept = hook ? hook(std::move(breadcrumb)) : std::optional(std::move(breadcrumb));
  if (!kept) return;
  std::lock_guard lock(s.mutex);
  auto& ring = s.scope.breadcrumbs_;
  ring.push_back(std::move(*kept));
  // Drops from the front and keeps the newest: with a maximum of 100 and 101 entries, end() - 100
  // is begin() + 1, so one goes. The maximum is not 0 here, as that case returned above.
  if (ring.size() > s.options.maxBreadcrumbs) ring.erase(ring.begin(), ring.end() - static_cast<std::ptrdiff_t>(s.options.maxBreadcrumbs));
  s.publishScopeLocked();
}

std::optional<std::string> CrashReporter::captureMessage(std::string message, CrashLevel level) {
  CrashEvent event;
  event.message = std::move(message);
  event.level = level;
  return captureEvent(std::move(event));
}

std::optional<std::string> CrashReporter::captureEvent(CrashEvent event) {
  State& s = *state_;
  std::function<std::optional<CrashEvent>(CrashEvent)> hook;
  {
    std::lock_guard lock(s.mutex);
    // Unlike breadcrumbs, events need an enabled reporter, because the outbox exists only then.
    if (!s.enabled) return std::nullopt;
    s.applyScope(event, s.scope);
    hook = s.options.beforeSend;
  }
  std::optional<CrashEvent> kept = hook ? hook(std::move(event)) : std::optional(std::move(event));
  if (!kept) return std::nullopt;
  // The hook may have changed or cleared the id. store() refuses an invalid one, and the id
  // returned to the caller must be the one in the file.
  if (kept->eventId.empty() || !isEventId(kept->eventId)) kept->eventId = newEventId();
  if (!s.outbox->store(toJSON(*kept), s.clock->date())) return std::nullopt;
  s.scheduleSend();
  // An id means the event was stored, not that it was sent; no id means reporting is disabled, the
  // hook dropped the event or the write failed.
  return kept->eventId;
}

void CrashReporter::storeTransaction(const json& payload) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    // Transactions skip both applyScope() and the beforeSend hook, so no user, tags or breadcrumbs
    // of the scope are added; only the release and the environment are.
    if (!s.enabled || !payload.is_object()) return;
  }
  json filled = payload;
  {
    std::lock_guard lock(s.mutex);
    if (s.options.releaseName) filled["release"] = *s.options.releaseName;
    filled["environment"] = s.options.environment;
  }
  if (s.outbox->store(filled, s.clock->date())) s.scheduleSend();
}

bool CrashReporter::flush(std::chrono::milliseconds timeout) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    // There is no queue to wait for when disabled, so this counts as done.
    if (!s.enabled) return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The queue runs jobs in order, so this one completes after the rounds queued before it. True
  // therefore says those rounds ended, not that they delivered anything. The promise is shared
  // because the job may still run after a timeout has ended this call.
  s.queue->async([done] { done->set_value(); });
  return future.wait_for(timeout) == std::future_status::ready;
}

void CrashReporter::close() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // Can be called repeatedly: the flag prevents a second uninstall, and removing a missing marker
  // does nothing. With the marker gone, the next start sees an orderly end. Capturing and sending
  // still work afterwards.
  if (s.handlersInstalled) {
    CrashSignalCapture::uninstall();
    s.handlersInstalled = false;
  }
  if (s.enabled && s.folder) {
    std::error_code ignored;
    std::filesystem::remove(s.markerFile(), ignored);
  }
}

// ---- transactions ----

std::string_view spanStatusName(SpanStatus status) {
  switch (status) {
    case SpanStatus::ok: return "ok";
    case SpanStatus::cancelled: return "cancelled";
    case SpanStatus::internalError: return "internal_error";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

struct CrashSpan::State {
  struct Span {
    std::string spanId;
    std::optional<std::string> parentId;
    std::string operation;
    runtime::Date start;
    // Empty while the span is open; once set, the setters and finish() leave the span unchanged.
    std::optional<runtime::Date> end;
    std::optional<std::string> status;
    CrashData data;
    std::map<std::string, std::string> tags;
  };
  std::mutex mutex;
  // A plain pointer that owns nothing: the reporter must still exist when the root span finishes.
  CrashReporter* reporter = nullptr;  // none: the transaction is not sent
  std::shared_ptr<runtime::Clock> clock;
  std::string name;
  std::string traceId;
  // Handles keep an index instead of a pointer, because push_back() may move the elements. Spans
  // are never removed, so an index stays valid.
  std::vector<Span> spans;  // [0] is the transaction

  json payload() const {
    // The caller holds the mutex, and startTransaction() has already added the root, so front()
    // exists.
    const Span& root = spans.front();
    json out = {{"event_id", newEventId()},
                {"type", "transaction"},
                {"transaction", name},
                {"platform", "native"},
                {"start_timestamp", secondsSince1970(root.start)},
                {"timestamp", secondsSince1970(root.end.value_or(root.start))}};
    json trace = {{"trace_id", traceId}, {"span_id", root.spanId}, {"op", root.operation}};
    if (root.status) trace["status"] = *root.status;
    if (!root.data.empty()) trace["data"] = root.data;
    out["contexts"] = {{"trace", trace}};
    if (!root.tags.empty()) out["tags"] = root.tags;
    // The list is flat and nesting is told by ids: for root A with child B and grandchild C it
    // holds B with parent A and C with parent B.
    json children = json::array();
    for (std::size_t i = 1; i < spans.size(); ++i) {
      const Span& span = spans[i];
      json child = {{"trace_id", traceId},
                    {"span_id", span.spanId},
                    {"parent_span_id", span.parentId.value_or(root.spanId)},
                    {"op", span.operation},
                    {"start_timestamp", secondsSince1970(span.start)},
                    {"timestamp", secondsSince1970(span.end.value_or(span.start))}};
      if (span.status) child["status"] = *span.status;
      if (!span.data.empty()) child["data"] = span.data;
      if (!span.tags.empty()) child["tags"] = span.tags;
      children.push_back(std::move(child));
    }
    out["spans"] = children;
    return out;
  }
};

// Needs no lock: the id is set before the first handle is given out and does not change.
const std::string& CrashSpan::traceId() const { return state_->traceId; }

std::string CrashSpan::spanId() const {
  std::lock_guard lock(state_->mutex);
  return state_->spans[index_].spanId;
}

std::string CrashSpan::operation() const {
  std::lock_guard lock(state_->mutex);
  return state_->spans[index_].operation;
}

bool CrashSpan::isFinished() const {
  std::lock_guard lock(state_->mutex);
  // Finishing the root ends the whole transaction, so it counts for each child too.
  return state_->spans[index_].end.has_value() || state_->spans.front().end.has_value();
}

std::shared_ptr<CrashSpan> CrashSpan::startChild(std::string operation) {
  std::lock_guard lock(state_->mutex);
  State::Span span;
  span.spanId = hexId(16);
  span.parentId = state_->spans[index_].spanId;
  span.operation = std::move(operation);
  span.start = state_->clock->date();
  // Closing it at its own start makes later setData(), setTag() and finish() calls do nothing,
  // while the caller still gets a usable handle.
  if (state_->spans.front().end) span.end = span.start;  // a child of a finished transaction goes nowhere
  state_->spans.push_back(std::move(span));
  return std::make_shared<CrashSpan>(state_, state_->spans.size() - 1);
}

void CrashSpan::setData(const std::string& key, json value) {
  std::lock_guard lock(state_->mutex);
  auto& span = state_->spans[index_];
  if (!span.end) span.data[key] = std::move(value);
}

void CrashSpan::setTag(const std::string& key, std::string value) {
  std::lock_guard lock(state_->mutex);
  auto& span = state_->spans[index_];
  if (!span.end) span.tags[key] = std::move(value);
}

void CrashSpan::finish() { finish(std::optional<SpanStatus>()); }
void CrashSpan::finish(SpanStatus status) { finish(std::optional<SpanStatus>(status)); }

void CrashSpan::finish(std::optional<SpanStatus> status) {
  json payload;
  CrashReporter* reporter = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    auto& span = state_->spans[index_];
    // The first finish() wins, so neither the end time nor the status can be overwritten, and a
    // transaction is handed over at most once.
    if (span.end) return;
    span.end = state_->clock->date();
    if (status) span.status = std::string(spanStatusName(*status));
    // A child only notes its end; sending is left to the root, at index 0.
    if (index_ != 0) return;
    // Children still open end with the root: one started at second 4 under a root finished at
    // second 10 is recorded as 6 seconds long. The root is skipped, as its end was set above.
    for (auto& child : state_->spans) {
      if (!child.end) {
        child.end = span.end;
        child.status = "deadline_exceeded";
      }
    }
    if (state_->reporter == nullptr) return;
    reporter = state_->reporter;
    payload = state_->payload();
  }
  // Called after the span mutex is released, so other spans are not held up by the file write.
  reporter->storeTransaction(payload);
}

std::shared_ptr<CrashSpan> CrashReporter::startTransaction(std::string name, std::string operation) {
  auto state = std::make_shared<CrashSpan::State>();
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    state->clock = s.clock;
    const double rate = s.options.tracesSampleRate.value_or(0);
    // No rate counts as 0 and sends nothing; 1 or more sends each transaction without a draw. At
    // 0.25 a draw of 0.10 is sampled and one of 0.60 is not.
    bool sampled = rate >= 1;
    if (!sampled && rate > 0) {
      thread_local std::mt19937_64 random{std::random_device{}()};
      sampled = std::uniform_real_distribution<double>(0, 1)(random) < rate;
    }
    // A transaction that is not sampled still returns a working span, so callers need no special
    // case; finish() just finds no reporter and stops.
    if (s.enabled && sampled) state->reporter = this;
  }
  state->name = std::move(name);
  state->traceId = newEventId();
  CrashSpan::State::Span root;
  root.spanId = hexId(16);
  root.operation = std::move(operation);
  root.start = state->clock->date();
  state->spans.push_back(std::move(root));
  return std::make_shared<CrashSpan>(state, 0);
}

}  // namespace pandrel::crash

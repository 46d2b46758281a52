/*
 * Queues product events in memory and, if a path is given, in a file, posts them in batches and
 * fetches the feature flags of the current person. setup() comes first: until then, or when it
 * refuses the host, captured events are dropped. Batches and flag fetches run one at a time on a
 * serial queue, while callers on other threads only change state under one mutex. Methods ending
 * in Locked expect that mutex to be held; it is released during a request. Identity and registered
 * properties live in the settings store and outlast the run.
 */
#include "analytics/http_analytics_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <exception>
#include <utility>
#include <vector>

#include "core/json_coding.h"
#include "core/log.h"
#include "core/url.h"
#include "journeys/journey_journal.h"
#include "runtime/app_folders.h"
#include "runtime/atomic_file.h"

namespace pandrel::analytics {

namespace {

constexpr const char* kIdentifyEvent = "$identify";
constexpr const char* kFlagCalledEvent = "$feature_flag_called";
constexpr const char* kBatchPath = "/batch/";
constexpr const char* kFlagsPath = "/flags/";

Logger analyticsLogger() { return PandrelLog::logger(PandrelLogCategory::analytics); }

// "2026-01-01T00:00:00.000Z"
std::string timestampText(runtime::Date date) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  std::int64_t seconds = ms / 1000;
  std::int64_t millis = ms % 1000;
  // Division truncates toward zero, so an instant before 1970 leaves a negative remainder. For -1
  // ms the parts 0 and -1 become second -1 and 999 ms, printed as 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return text;
}

// The host as the base of the two paths, or the reason nothing may be sent to it.
struct Destination {
  std::string base;
  // Empty when sending is allowed; otherwise a short word for the log, and `base` is empty.
  std::string refusal;
};

Destination destinationOf(const AnalyticsConfiguration& configuration) {
  if (configuration.host.empty()) return {"", "no_host"};
  if (configuration.projectKey.empty()) return {"", "no_key"};
  const std::optional<core::URL> url = core::URL::parse(configuration.host);
  if (!url || !url->scheme() || !url->host() || url->user() || url->query() || url->fragment()) {
    return {"", "invalid_host"};
  }
  // The project key travels in the body: never in clear beyond this machine.
  if (!core::isSecureOrLoopback(*url)) return {"", "insecure_host"};
  std::string base = configuration.host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {base, ""};
}

// Timeouts, rate limits and server errors may pass, so the same request is worth repeating. Other
// statuses such as 400 would come back the same, and a batch refused that way is given up.
bool retryableStatus(int status) { return status == 408 || status == 429 || status >= 500; }

runtime::SettingsValue settingsValueOf(const AnalyticsValue& value) {
  if (value.isText()) return runtime::SettingsValue(value.text());
  if (value.isInteger()) return runtime::SettingsValue(value.integer());
  return runtime::SettingsValue(value.boolean());
}

// Reverse of settingsValueOf. A stored value of another type gives nullopt, and the event is then
// built without that property.
std::optional<AnalyticsValue> analyticsValueOf(const runtime::SettingsValue& value) {
  if (const auto* text = value.as<std::string>()) return AnalyticsValue(*text);
  if (const auto* number = value.as<std::int64_t>()) return AnalyticsValue(*number);
  if (const auto* flag = value.as<bool>()) return AnalyticsValue(*flag);
  return std::nullopt;
}

}  // namespace

HTTPAnalyticsClient::HTTPAnalyticsClient(runtime::SettingsStore& settings, std::shared_ptr<connect::HTTPClient> http,
                                         std::shared_ptr<runtime::Clock> clock, HTTPAnalyticsClientOptions options)
    : settings_(settings),
      http_(std::move(http)),
      clock_(std::move(clock)),
      options_(options),
      sessionId_(journeys::journal_format::newIdentifier()),
      sender_(std::make_unique<runtime::SerialQueue>(std::string(kBundleIdentifier) + ".product-analytics.sender",
                                                     clock_)) {
  // Runs without the lock, as no other thread can know the object yet. The loaded events wait in
  // the queue until setup() allows sending.
  loadQueue();
}

HTTPAnalyticsClient::~HTTPAnalyticsClient() {
  stop_.request_stop();
  {
    // The lock covers only the timer and is given back before sender_ is reset. A running
    // sendBatch or fetchFlags needs the mutex to finish, so waiting for it with the lock held
    // would deadlock.
    std::lock_guard lock(mutex_);
    sendTimer_.cancel();
  }
  sender_.reset();  // waits for a request in flight, which the stop above cuts short
}

// ---- Set-up and identity ----

void HTTPAnalyticsClient::setup(AnalyticsConfiguration configuration) {
  const Destination destination = destinationOf(configuration);
  std::lock_guard lock(mutex_);
  // Only the first call counts; a later one with another host or key changes nothing.
  if (setUp_) return;
  setUp_ = true;
  configuration_ = std::move(configuration);
  host_ = destination.base;
  sending_ = destination.refusal.empty();
  // Done even when sending is refused, so the anonymous id exists and stays the same for later
  // runs.
  loadOrMakeAnonymousIdLocked();
  if (!sending_) {
    analyticsLogger().notice("product_analytics_disabled reason=%{public}s", destination.refusal);
    return;
  }
  scheduleFlagFetchLocked();
  if (!queue_.empty()) scheduleSendLocked(runtime::Duration::zero());  // what an earlier run left
}

// An empty stored id counts as missing and is replaced. Callers hold the mutex, so two threads
// cannot each make an id.
std::string HTTPAnalyticsClient::loadOrMakeAnonymousIdLocked() {
  if (auto stored = settings_.string(kAnonymousIdKey); stored && !stored->empty()) return *stored;
  const std::string made = journeys::journal_format::newIdentifier();
  settings_.set(kAnonymousIdKey, made);
  return made;
}

std::string HTTPAnalyticsClient::anonymousId() {
  std::lock_guard lock(mutex_);
  return loadOrMakeAnonymousIdLocked();
}

std::string HTTPAnalyticsClient::distinctId() {
  std::lock_guard lock(mutex_);
  if (auto stored = settings_.string(kDistinctIdKey); stored && !stored->empty()) return *stored;
  return loadOrMakeAnonymousIdLocked();
}

bool HTTPAnalyticsClient::identifiedLocked() const {
  const auto distinct = settings_.string(kDistinctIdKey);
  // A distinct id equal to the anonymous one does not count as identified, and neither does an
  // empty one.
  return distinct && !distinct->empty() && distinct != settings_.string(kAnonymousIdKey);
}

void HTTPAnalyticsClient::reset() {
  std::lock_guard lock(mutex_);
  // The three keys change in one update, so the new anonymous id is not stored beside the old
  // person's id or properties. Events already queued keep the distinct id and session they were
  // built with.
  settings_.update({{kAnonymousIdKey, runtime::SettingsValue(journeys::journal_format::newIdentifier())},
                    {kDistinctIdKey, std::nullopt},
                    {kSuperPropertiesKey, std::nullopt}});
  sessionId_ = journeys::journal_format::newIdentifier();
  scheduleFlagFetchLocked();
}

void HTTPAnalyticsClient::identify(const std::string& distinctId) {
  std::lock_guard lock(mutex_);
  if (distinctId.empty()) return;
  const std::string anonymous = loadOrMakeAnonymousIdLocked();
  const auto current = settings_.string(kDistinctIdKey);
  // Without a stored id the comparison is with the anonymous one. Identifying the same person
  // again thus sends no event and keeps the fetched flags.
  if (current.value_or(anonymous) == distinctId) return;
  // Stored before the event is built: enqueueLocked reads the distinct id and the identified state
  // from the settings, so the event goes out under the new id and carries the anonymous one as a
  // property.
  settings_.set(kDistinctIdKey, distinctId);
  enqueueLocked(kIdentifyEvent, AnalyticsProperties{{"$anon_distinct_id", anonymous}}, std::nullopt, std::nullopt);
  scheduleFlagFetchLocked();
}

// ---- Properties and sessions ----

void HTTPAnalyticsClient::registerProperties(const AnalyticsProperties& properties) {
  std::lock_guard lock(mutex_);
  runtime::SettingsValue::Dictionary stored = settings_.dictionary(kSuperPropertiesKey).value_or(
      runtime::SettingsValue::Dictionary{});
  // Merges into what is stored: a key given again gets the new value, the others stay.
  for (const auto& [key, value] : properties) stored.insert_or_assign(key, settingsValueOf(value));
  settings_.set(kSuperPropertiesKey, std::move(stored));
}

void HTTPAnalyticsClient::unregister(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto stored = settings_.dictionary(kSuperPropertiesKey);
  // Writes the settings only if the key was there.
  if (!stored || stored->erase(key) == 0) return;
  settings_.set(kSuperPropertiesKey, std::move(*stored));
}

void HTTPAnalyticsClient::startSession() {
  std::lock_guard lock(mutex_);
  sessionId_ = journeys::journal_format::newIdentifier();
}

std::string HTTPAnalyticsClient::sessionId() const {
  std::lock_guard lock(mutex_);
  return sessionId_;
}

void HTTPAnalyticsClient::setPersonProperties(const AnalyticsProperties& properties) {
  std::lock_guard lock(mutex_);
  if (properties.empty()) return;
  // "$set" on an event of its own, as the service takes person updates.
  enqueueLocked("$set", {}, properties, std::nullopt);
}

// ---- Events ----

void HTTPAnalyticsClient::capture(const std::string& event, const AnalyticsProperties& properties) {
  std::lock_guard lock(mutex_);
  enqueueLocked(event, properties, std::nullopt, std::nullopt);
}

void HTTPAnalyticsClient::capture(const std::string& event, const std::optional<AnalyticsProperties>& properties,
                                  const std::optional<AnalyticsProperties>& personProperties,
                                  const std::optional<AnalyticsProperties>& personPropertiesOnce) {
  std::lock_guard lock(mutex_);
  enqueueLocked(event, properties.value_or(AnalyticsProperties{}), personProperties, personPropertiesOnce);
}

// The way into the queue for all events. It merges the registered properties, adds session, ids
// and time as they are now, saves the queue and arranges a send. Later changes of person or
// session do not touch an event once it is queued.
void HTTPAnalyticsClient::enqueueLocked(const std::string& event, AnalyticsProperties properties,
                                        const std::optional<AnalyticsProperties>& set,
                                        const std::optional<AnalyticsProperties>& setOnce) {
  if (!setUp_ || !sending_) return;
  const bool identified = identifiedLocked();
  // Under identifiedOnly this turns true only after identify(). Without it the person properties
  // are left out of the event.
  const bool profiles =
      configuration_.personProfiles == AnalyticsConfiguration::PersonProfiles::always ||
      (configuration_.personProfiles == AnalyticsConfiguration::PersonProfiles::identifiedOnly && identified);
  // Such an event exists only to carry person properties, and without a profile it would be empty.
  if (event == "$set" && !profiles) return;

  if (auto stored = settings_.dictionary(kSuperPropertiesKey)) {
    // emplace leaves existing keys alone: with a registered plan "free" and an event plan "pro",
    // "pro" is sent.
    for (const auto& [key, value] : *stored) {
      if (auto converted = analyticsValueOf(value)) properties.emplace(key, *converted);  // the event's own win
    }
  }
  nlohmann::json json = toJSON(properties);
  // Assigned after the merge, so these three keys replace anything a caller or a registered
  // property put under the same names.
  json["$session_id"] = sessionId_;
  json["$lib"] = "pandrel-linux";
  json["$process_person_profile"] = profiles;
  if (profiles && set && !set->empty()) json["$set"] = toJSON(*set);
  if (profiles && setOnce && !setOnce->empty()) json["$set_once"] = toJSON(*setOnce);

  const std::string anonymous = loadOrMakeAnonymousIdLocked();
  Queued queued;
  // Numbers only rise and follow the order of the queue, which lets sendBatch tell which events a
  // finished batch covered.
  queued.sequence = nextSequence_++;
  queued.event = {{"event", event},
                  {"distinct_id", settings_.string(kDistinctIdKey).value_or(anonymous)},
                  {"uuid", journeys::journal_format::newIdentifier()},
                  {"timestamp", timestampText(clock_->date())},
                  {"properties", std::move(json)}};
  queue_.push_back(std::move(queued));
  if (queue_.size() > options_.maxQueueSize) {
    // The oldest event goes; a batch in flight still holds its own copy.
    queue_.pop_front();
    // Logged for the first dropped event only, as a full queue would otherwise write a line for
    // each new one.
    if (droppedEvents_++ == 0) {
      analyticsLogger().error("product_analytics_queue_full capacity=%{public}zu", options_.maxQueueSize);
    }
  }
  saveQueueLocked();
  // A full batch goes at once. Otherwise the first event starts the interval and later ones do not
  // push it back, so a steady trickle cannot delay sending forever.
  if (queue_.size() >= options_.flushAt) {
    scheduleSendLocked(runtime::Duration::zero());
  } else if (!sendScheduled_) {
    scheduleSendLocked(options_.flushInterval);
  }
}

void HTTPAnalyticsClient::flush() {
  std::lock_guard lock(mutex_);
  // Forced, so a waiting retry is brought forward. While a batch is in flight it has no effect.
  if (!queue_.empty()) scheduleSendLocked(runtime::Duration::zero(), true);
}

void HTTPAnalyticsClient::scheduleSendLocked(runtime::Duration delay, bool force) {
  if (inFlight_) return;  // the batch in flight schedules what follows it
  if (backingOff_ && !force) return;  // only flush() cuts a back-off short
  // A send already planned is kept unless the new one is due at once; then the planned one is
  // cancelled below, so that no two are pending.
  if (sendScheduled_ && delay > runtime::Duration::zero()) return;
  backingOff_ = false;
  sendTimer_.cancel();
  sendScheduled_ = true;
  if (delay <= runtime::Duration::zero()) {
    sendTimer_ = sender_->async([this] { sendBatch(); });
  } else {
    sendTimer_ = sender_->after(delay, [this] { sendBatch(); });
  }
}

// Runs on the sender queue. It copies up to maxBatchSize events, posts them without the lock, then
// retries later or removes them. They stay in the queue and its file until an answer settles them,
// so a process that ends mid-request can send them in its next run.
void HTTPAnalyticsClient::sendBatch() {
  nlohmann::json batch = nlohmann::json::array();
  std::uint64_t lastSequence = 0;
  std::string projectKey;
  {
    std::lock_guard lock(mutex_);
    sendScheduled_ = false;
    backingOff_ = false;
    projectKey = configuration_.projectKey;
    if (queue_.empty() || stop_.stop_requested()) {
      notifyIfIdleLocked();
      return;
    }
    inFlight_ = true;
    for (const Queued& queued : queue_) {
      if (batch.size() >= options_.maxBatchSize) break;
      batch.push_back(queued.event);
      // Events are removed later by this number and not by count, because a full queue may drop
      // some during the request. If 1 to 3 were sent and 1 was dropped meanwhile, only 2 and 3 go;
      // removing three would lose the unsent 4.
      lastSequence = queued.sequence;
    }
  }
  // Taken before the move below empties the array; the log lines need it.
  const std::size_t count = batch.size();
  // post() takes the mutex itself, so it has to be free here. That also lets capture() go on
  // during a slow request.
  const connect::HTTPResponse response =
      post(kBatchPath, {{"api_key", projectKey}, {"batch", std::move(batch)}});

  bool delivered = false;
  bool retry = false;
  if (response.error) {
    retry = true;
  } else if (response.statusCode >= 200 && response.statusCode < 300) {
    const auto answer = coding::parseJSON(response.body);
    // A success status is not enough: the body must be a JSON object. A login page answered with
    // 200 by some network in between leads to a retry and not to lost events.
    delivered = answer && answer->is_object();
    retry = !delivered;
  } else {
    retry = retryableStatus(response.statusCode);
  }

  std::lock_guard lock(mutex_);
  inFlight_ = false;
  // Leaves the queue and its file as they are, since a request cut short by the destructor says
  // nothing about delivery.
  if (stop_.stop_requested()) return;
  if (retry) {
    // The wait starts at the minimum and doubles up to the maximum: with 1 s and 30 s it runs 1,
    // 2, 4, 8, 16, 30, 30. A settled batch sets it back to zero.
    retryDelay_ = retryDelay_ <= runtime::Duration::zero() ? options_.minRetryDelay
                                                           : std::min(retryDelay_ * 2, options_.maxRetryDelay);
    analyticsLogger().info("product_analytics_batch_retry events=%{public}zu status=%{public}d delay_ms=%{public}lld",
                           count, response.statusCode,
                           static_cast<long long>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(retryDelay_).count()));
    sendScheduled_ = true;
    // Makes scheduleSendLocked ignore new events during the wait, so a busy program does not undo
    // the back-off.
    backingOff_ = true;
    sendTimer_ = sender_->after(retryDelay_, [this] { sendBatch(); });
    return;
  }
  retryDelay_ = runtime::Duration::zero();
  // A refused batch is removed like a delivered one; kept at the front, it would block the events
  // behind it.
  if (!delivered) {
    analyticsLogger().error("product_analytics_batch_rejected events=%{public}zu status=%{public}d", count,
                            response.statusCode);
  }
  while (!queue_.empty() && queue_.front().sequence <= lastSequence) queue_.pop_front();
  saveQueueLocked();
  // Once sending, what is left goes at once.
  if (!queue_.empty()) scheduleSendLocked(runtime::Duration::zero());
  notifyIfIdleLocked();
}

connect::HTTPResponse HTTPAnalyticsClient::post(const std::string& path, const nlohmann::json& body) {
  connect::HTTPRequest request;
  {
    std::lock_guard lock(mutex_);
    request.url = host_ + path;
  }
  request.method = "POST";
  request.headers["content-type"] = {"application/json"};
  request.body = body.dump();
  request.timeout = options_.requestTimeout;
  request.maxResponseBytes = 1024 * 1024;
  // Blocks the sender queue until the reply, an error, the timeout or the stop from the
  // destructor.
  return http_->perform(request, stop_.get_token());
}

// ---- Flags ----

void HTTPAnalyticsClient::scheduleFlagFetchLocked() {
  flags_.clear();  // an earlier person's flags never answer for this one
  if (!setUp_ || !sending_) return;
  // Makes fetches and retries begun earlier out of date: they find another number and leave
  // without touching the flags.
  const std::uint64_t generation = ++flagGeneration_;
  flagsPending_ = true;
  sender_->async([this, generation] { fetchFlags(generation, 1); });
}

void HTTPAnalyticsClient::fetchFlags(std::uint64_t generation, int attempt) {
  std::string distinct;
  std::string projectKey;
  {
    std::lock_guard lock(mutex_);
    // Checked here and again after the request, because the person may change while it is under
    // way and the reply would then belong to someone else.
    if (generation != flagGeneration_ || stop_.stop_requested()) return;
    projectKey = configuration_.projectKey;
    const std::string anonymous = loadOrMakeAnonymousIdLocked();
    distinct = settings_.string(kDistinctIdKey).value_or(anonymous);
  }
  const connect::HTTPResponse response =
      post(kFlagsPath, {{"api_key", projectKey}, {"distinct_id", distinct}});

  std::lock_guard lock(mutex_);
  if (generation != flagGeneration_ || stop_.stop_requested()) return;
  const bool failed = response.error || retryableStatus(response.statusCode);
  if (failed && attempt < options_.maxFlagAttempts) {
    // Doubles with each attempt: one, two, then four times the minimum delay. flagsPending_ stays
    // true meanwhile, so waitUntilIdle also waits for the retries.
    const runtime::Duration delay = options_.minRetryDelay * (1 << (attempt - 1));
    sender_->after(delay, [this, generation, attempt] { fetchFlags(generation, attempt + 1); });
    return;
  }
  flagsPending_ = false;
  flags_.clear();
  if (!failed && response.statusCode >= 200 && response.statusCode < 300) {
    const auto answer = coding::parseJSON(response.body);
    if (answer && answer->is_object()) {
      const auto found = answer->find("featureFlags");
      if (found != answer->end() && found->is_object()) {
        for (const auto& [key, value] : found->items()) {
          // Only booleans and strings become flags. From {"a": true, "b": "x", "c": 3}, a and b
          // are kept and c is left out.
          if (value.is_boolean()) flags_.insert_or_assign(key, AnalyticsValue(value.get<bool>()));
          if (value.is_string()) flags_.insert_or_assign(key, AnalyticsValue(value.get<std::string>()));
        }
      }
    }
  } else {
    analyticsLogger().info("product_analytics_flags_unavailable status=%{public}d", response.statusCode);
  }
  notifyIfIdleLocked();
}

std::optional<AnalyticsValue> HTTPAnalyticsClient::featureFlag(const std::string& key, bool sendFeatureFlagEvent) {
  std::lock_guard lock(mutex_);
  std::optional<AnalyticsValue> value;
  // Reads only what has been fetched and does not wait. An unknown flag and one not yet fetched
  // both give nullopt, and the event then has no "$feature_flag_response".
  if (const auto found = flags_.find(key); found != flags_.end()) value = found->second;
  if (sendFeatureFlagEvent) {
    AnalyticsProperties properties{{"$feature_flag", key}};
    if (value) properties.insert_or_assign("$feature_flag_response", *value);
    enqueueLocked(kFlagCalledEvent, std::move(properties), std::nullopt, std::nullopt);
  }
  return value;
}

// ---- The queue file ----

void HTTPAnalyticsClient::loadQueue() {
  if (!options_.queueFile) return;
  std::ifstream in(*options_.queueFile, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  const auto stored = nlohmann::json::parse(text.str(), nullptr, false);
  if (stored.is_discarded() || !stored.is_array()) return;  // replaced by the next write
  for (const auto& event : stored) {
    // An entry without a name or uuid is skipped and the others are kept.
    if (!event.is_object() || !event.contains("event") || !event.contains("uuid")) continue;
    // Sequence numbers are not in the file, so the events get new ones in file order, ahead of
    // those captured in this run.
    queue_.push_back(Queued{nextSequence_++, event});
  }
  while (queue_.size() > options_.maxQueueSize) queue_.pop_front();
}

void HTTPAnalyticsClient::saveQueueLocked() {
  if (!options_.queueFile) return;
  const std::filesystem::path& file = *options_.queueFile;
  // Without the folder nothing is written, but the events stay in memory and can still be sent.
  if (!runtime::AppFolders::ensureFolder(file.parent_path())) return;
  nlohmann::json events = nlohmann::json::array();
  // The whole queue is written each time, including events in flight, so the file matches the
  // queue after each change.
  for (const Queued& queued : queue_) events.push_back(queued.event);
  const std::string bytes = events.dump();
  // What a process killed mid-write left goes first; the file is private (0600).
  runtime::removeAbandonedTemporaries(file.parent_path());
  if (runtime::replaceFileAtomically(file, bytes)) analyticsLogger().error("product_analytics_queue_not_saved");
}

// ---- State ----

void HTTPAnalyticsClient::notifyIfIdleLocked() {
  // Same condition as in waitUntilIdle. The places that can make it true, the end of a batch or of
  // a flag fetch, call this with the lock held, so a waiter does not miss the change.
  if (queue_.empty() && !inFlight_ && !flagsPending_) idle_.notify_all();
}

bool HTTPAnalyticsClient::waitUntilIdle(std::chrono::milliseconds safety) {
  std::unique_lock lock(mutex_);
  // Returns at once if already idle, and false if the time runs out first. Events waiting for a
  // retry are still in the queue, so they count as work left.
  return idle_.wait_for(lock, safety, [&] { return queue_.empty() && !inFlight_ && !flagsPending_; });
}

bool HTTPAnalyticsClient::sending() const {
  std::lock_guard lock(mutex_);
  return sending_;
}

std::size_t HTTPAnalyticsClient::queuedEventCount() const {
  std::lock_guard lock(mutex_);
  // Includes the events of a batch in flight, which leave the queue only once it is settled.
  return queue_.size();
}

}  // namespace pandrel::analytics

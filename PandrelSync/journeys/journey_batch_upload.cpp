// The batch upload: the values of journey_batch_upload.h and the upload task of
// OnboardingJourneyReporter.

#include "journeys/journey_batch_upload.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "core/access_token_provider.h"
#include "core/bearer_header.h"
#include "core/connect/connect_client.h"
#include "core/connect_unary_http_client.h"
#include "core/iso8601_instant.h"
#include "core/server_configuration.h"
#include "core/server_error_model.h"
#include "journeys/journey_reporter.h"
#include "journeys/telemetry_url_session.h"
#include "runtime/main_queue.h"
#include "runtime/task.h"

namespace pandrel::journeys {
namespace {

namespace wire = pandrel::journeys::v1;

constexpr std::uint32_t kSchemaVersion = 2;
constexpr int kFirstDelaySeconds = 2;
constexpr int kMaxDelaySeconds = 300;
// 0001-01-01T00:00:00Z, the earliest instant a Timestamp can hold.
constexpr std::int64_t kEarliestTimestampSeconds = -62'135'596'800;

// Saturates instead of wrapping: -1 gives 0, not 4294967295, and 5000000000 gives 4294967295.
std::uint32_t clampedUInt32(std::int64_t value) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

// How one call ended: the HTTP status of its answer, or no answer at all.
struct CallResult {
  // When set, `status` carries no answer, and sendBatch's callback returns before reading it.
  bool transportFailure = false;
  int status = 200;
};

}  // namespace

// The class decides what applyUploadAnswer does with the batch. Anything not listed, such as 404,
// 429 or 500, counts as retryable and leaves the events pending.
JourneyUploadStatusClass journeyUploadStatusClass(int httpStatus) {
  if (httpStatus >= 200 && httpStatus <= 299) return JourneyUploadStatusClass::accepted;
  if (httpStatus == 400 || httpStatus == 413 || httpStatus == 422) return JourneyUploadStatusClass::rejected;
  if (httpStatus == 403 || httpStatus == 409) return JourneyUploadStatusClass::refused;
  if (httpStatus == 401) return JourneyUploadStatusClass::unauthorized;
  return JourneyUploadStatusClass::retryable;
}

JourneyUploadEndpoint JourneyUploadEndpoint::standard() {
  return JourneyUploadEndpoint{core::ServerConfiguration::baseURL(), telemetryURLSession(), core::sharedURLSession()};
}

google::protobuf::Timestamp journeyEventTimestamp(std::string_view occurredAt) {
  google::protobuf::Timestamp timestamp;
  const std::optional<runtime::Date> date = core::ISO8601Instant::date(occurredAt);
  // An unreadable time does not hold the event back; it goes out with the earliest instant.
  if (!date) {
    timestamp.set_seconds(kEarliestTimestampSeconds);
    return timestamp;
  }
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(date->time_since_epoch());
  // Timestamp wants nanos that are never negative, so seconds round down: half a second before the
  // epoch becomes -1 s and 500000000 ns. Truncation would give 0 s and -500000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  timestamp.set_seconds(std::max<std::int64_t>(seconds.count(), kEarliestTimestampSeconds));
  timestamp.set_nanos(seconds.count() < kEarliestTimestampSeconds ? 0
                                                                  : static_cast<std::int32_t>((sinceEpoch - seconds).count()));
  return timestamp;
}

// Only values that are present are set; a count that is present but negative goes out as 0.
wire::Details makeJourneyDetails(const JourneyEventDetails& details) {
  wire::Details out;
  if (details.page()) out.set_page(std::string(rawValue(*details.page())));
  if (details.qualifier()) out.set_qualifier(std::string(rawValue(*details.qualifier())));
  if (details.count()) out.set_count(clampedUInt32(*details.count()));
  if (details.stage()) out.set_stage(std::string(rawValue(*details.stage())));
  if (details.status()) out.set_status(clampedUInt32(*details.status()));
  if (details.elapsedMs()) out.set_elapsed_ms(clampedUInt32(*details.elapsedMs()));
  return out;
}

wire::JourneyEvent makeJourneyEvent(const OnboardingJourneyEvent& event) {
  wire::JourneyEvent out;
  out.set_id(event.id);
  out.set_session_id(event.sessionId);
  out.set_sequence(clampedUInt32(event.sequence));
  out.set_name(event.name);
  *out.mutable_occurred_at() = journeyEventTimestamp(event.occurredAt);
  wire::Metadata& metadata = *out.mutable_metadata();
  metadata.set_app_version(event.metadata.appVersion);
  metadata.set_app_build(event.metadata.appBuild);
  metadata.set_os_version(event.metadata.osVersion);
  metadata.set_model(event.metadata.model);
  metadata.set_architecture(event.metadata.architecture);
  metadata.set_channel(event.metadata.channel);
  metadata.set_simulator(event.metadata.simulator);
  if (event.operationId) out.set_operation_id(*event.operationId);
  // mutable_details() creates the submessage, so calling it for an event without details would
  // send an empty one.
  if (event.details) *out.mutable_details() = makeJourneyDetails(*event.details);
  if (event.sentryTraceId) out.set_sentry_trace_id(*event.sentryTraceId);
  return out;
}

wire::UploadBatchRequest makeUploadBatchRequest(const std::string& sourceId, const std::string& sourceToken,
                                                const std::vector<OnboardingJourneyEvent>& events) {
  wire::UploadBatchRequest request;
  request.set_schema_version(kSchemaVersion);
  request.set_source_id(sourceId);
  request.set_source_token(sourceToken);
  request.set_platform(wire::PLATFORM_MACOS);
  for (const OnboardingJourneyEvent& event : events) *request.add_events() = makeJourneyEvent(event);
  return request;
}

// ---- The upload task ----

// What the task keeps between its steps. Only the main queue touches it.
struct OnboardingJourneyReporter::UploadTask {
  // The reporter's generation when the task was scheduled. A step that finds another generation in
  // the reporter ends the task without applying its result.
  std::string generation;
  // The handle in `sender_` is built on this same core, which is how cancelling the handle reaches
  // cancelled().
  std::shared_ptr<runtime::detail::TaskCore> core = std::make_shared<runtime::detail::TaskCore>();
  // Seconds to wait after the current attempt if the task goes on.
  int delay = kFirstDelaySeconds;
  bool ended = false;

  bool cancelled() const { return core->stop.stop_requested(); }
  // Several paths may end the same task, for example close() and a step that comes later; only the
  // first marks the core done.
  void end() {
    if (std::exchange(ended, true)) return;
    core->markDone(nullptr);
  }
};

// Counts the jobs running off the main queue so that close() can wait for them. Jobs hold it by
// shared pointer, so it outlives the reporter if a job does.
struct OnboardingJourneyReporter::PoolWork {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
  std::stop_source stop;  // requested by close()

  void begin() {
    std::lock_guard lock(mutex);
    ++running;
  }
  void end() {
    std::lock_guard lock(mutex);
    if (--running == 0) idle.notify_all();
  }
  void waitUntilIdle() {
    std::unique_lock lock(mutex);
    // The condition is tested before the first wait, so an idle pool returns at once, and again
    // after every wake-up.
    idle.wait(lock, [&] { return running == 0; });
  }
};

// Runs `work` off the main queue and hands its result to `then` on the main queue. If the reporter
// is closed or gone, `then` is dropped without a call, and so is any outcome handler inside it;
// that is why close() ends the task itself.
template <class Result>
void OnboardingJourneyReporter::offMainQueue(std::function<Result(std::stop_token)> work,
                                             std::function<void(OnboardingJourneyReporter&, Result)> then) {
  if (closed_) return;
  if (!poolWork_) poolWork_ = std::make_shared<PoolWork>();
  // Counted before the job starts; otherwise close() could see zero while a job was about to run.
  poolWork_->begin();
  ++uploadCallsInFlight_;
  // The weak pointer keeps a long call from holding the reporter alive. The queue is captured too,
  // so the job can post its result without going through the reporter.
  runtime::detached([queue = runtime::mainQueuePtr(), weak = weak_from_this(), pool = poolWork_,
                     work = std::move(work), then = std::move(then)]() mutable {
    Result result = work(pool->stop.get_token());
    queue->async([weak, then = std::move(then), result = std::move(result)]() mutable {
      const auto self = weak.lock();
      if (!self) return;
      // Lowered before the closed check, so the count stays balanced for calls that return after
      // close().
      --self->uploadCallsInFlight_;
      if (self->closed_) return;
      then(*self, std::move(result));
    });
    // Last: the queue above is part of what close() waits for.
    pool->end();
  });
}

// Works in two steps. On the main queue it marks the reporter closed, which keeps offMainQueue
// from starting more jobs; then, outside the queue, it asks running jobs to stop and waits for
// them. After the first step the job count can only fall.
void OnboardingJourneyReporter::close() {
  const std::shared_ptr<PoolWork> pool = runtime::mainQueue().sync([this] {
    closed_ = true;
    stopUpload();
    // A task with a call out ends now too: the call's answer is not applied once closed.
    if (const auto task = uploadTask_.lock()) task->end();
    // `poolWork_` belongs to the main queue, so the pointer is fetched inside the block. It is
    // null if no job was ever started.
    return poolWork_;
  });
  if (!pool) return;
  // Reaches the call through the stop token given to `work`, so the wait need not last until the
  // call's timeout.
  pool->stop.request_stop();
  pool->waitUntilIdle();
}

void OnboardingJourneyReporter::scheduleUpload() {
  // Counts every request, including those that start no task.
  ++uploadRequests_;
  if (!upload_ || closed_ || sender_.valid()) return;  // at most one upload task
  auto task = std::make_shared<UploadTask>();
  task->generation = generation_;
  uploadTask_ = task;
  sender_ = runtime::TaskHandle(task->core);
  // The first round runs in a later turn of the queue, after `sender_` is set; a round that
  // finishes clears that handle.
  runtime::mainQueue().async([weak = weak_from_this(), task] { runUploadRound(weak, task); });
}

// Leaves `sender_` empty, so scheduleUpload can start a new task even while the old one's call is
// still out.
void OnboardingJourneyReporter::stopUpload() {
  sender_.cancel();
  sender_ = runtime::TaskHandle();
  uploadWait_.cancel();
  uploadWait_ = runtime::CancelHandle();
  // A task waiting between attempts ends now; one with a call in flight ends when the call returns.
  if (waitingTask_) std::exchange(waitingTask_, nullptr)->end();
}

// One round is one attempt: uploadNextBatch reports an outcome, and afterUploadAttempt either ends
// the task or sets a timer that comes back here. Only weak pointers to the reporter are carried
// along, so a waiting task does not keep it alive.
void OnboardingJourneyReporter::runUploadRound(const std::weak_ptr<OnboardingJourneyReporter>& weak,
                                               const std::shared_ptr<UploadTask>& task) {
  if (task->cancelled()) return task->end();
  const auto self = weak.lock();
  if (!self || self->generation_ != task->generation) return task->end();
  self->uploadNextBatch(task, [weak, task](JourneyUploadOutcome outcome) { afterUploadAttempt(weak, task, outcome); });
}

void OnboardingJourneyReporter::afterUploadAttempt(const std::weak_ptr<OnboardingJourneyReporter>& weak,
                                                   const std::shared_ptr<UploadTask>& task,
                                                   JourneyUploadOutcome outcome) {
  const auto self = weak.lock();
  // A sign-out has already cleared `sender_`: leave it alone.
  if (!self || self->generation_ != task->generation) return task->end();
  if (outcome == JourneyUploadOutcome::finished) {
    // Cleared so that the next scheduleUpload finds no valid handle and can start a task.
    self->sender_ = runtime::TaskHandle();
    return task->end();
  }
  if (task->cancelled()) return task->end();
  // This attempt's wait is the delay set before its outcome was known; the outcome sets the next.
  const int wait = task->delay;
  // Repeated failures wait 2, 4, 8 and so on up to 256, then 300 seconds. After a first batch that
  // leaves more to send, the wait is still 2 seconds and only the following one drops to 1; a
  // failure then doubles from there.
  const int next = outcome == JourneyUploadOutcome::moreToSend ? 1 : std::min(task->delay * 2, kMaxDelaySeconds);
  // Held strongly so that stopUpload can end a task whose timer will not fire.
  self->waitingTask_ = task;
  self->uploadWait_ = runtime::mainQueue().after(std::chrono::seconds(wait), [weak, task, next] {
    // Another task may be waiting by now, so the slot is emptied only if it still holds this one.
    if (const auto reporter = weak.lock(); reporter && reporter->waitingTask_ == task) reporter->waitingTask_.reset();
    if (task->cancelled()) return task->end();
    task->delay = next;
    runUploadRound(weak, task);
  });
}

// Prepares one attempt: binds the buffer to the current owner, stores it, copies a batch and, for
// a signed-in user, fetches a token before sendBatch. `done` gets the outcome, at once or from a
// later turn of the main queue.
void OnboardingJourneyReporter::uploadNextBatch(const std::shared_ptr<UploadTask>& task, OutcomeHandler done) {
  const std::optional<Owner> owner = currentOwner();
  if (!owner) return done(JourneyUploadOutcome::retryLater);
  const std::string previousSource = buffer_.sourceId;
  buffer_.bindOwner(owner->userId, owner->deviceId);
  // Binding can change the source id; the new one is published and stored before anything is sent
  // under it.
  if (buffer_.sourceId != previousSource) {
    publishSession();
    persist();
  }
  // Read after binding, because the later steps compare it with the buffer to notice a change of
  // source.
  const std::string sourceId = buffer_.sourceId;
  if (!buffer_.tracking) return done(JourneyUploadOutcome::finished);
  if (buffer_.completed && buffer_.events.empty()) return done(JourneyUploadOutcome::finished);
  if (!persist()) return done(JourneyUploadOutcome::retryLater);  // nothing goes out that cannot be stored
  // The count may be 0: an empty buffer that is not completed still sends a batch without events,
  // and an accepted answer then finishes the task if nothing was added meanwhile.
  const std::size_t count = std::min(buffer_.events.size(), kJourneyUploadBatchSize);
  // A copy; the events stay in the buffer until an answer removes them.
  std::vector<OnboardingJourneyEvent> batch(buffer_.events.begin(), buffer_.events.begin() + count);

  // Without a user there is no token to fetch, and sendBatch sets no authorization header for a
  // null one.
  if (!owner->userId) return sendBatch(task, *owner, sourceId, std::move(batch), nullptr, std::move(done));
  const JourneyUploadEndpoint& endpoint = *upload_;
  offMainQueue<BearerToken>(
      [baseURL = endpoint.baseURL, session = endpoint.tokenSession](std::stop_token) -> BearerToken {
        // Every failure becomes a null token, which means retry later. An exception leaving this
        // function would skip the pool->end() in offMainQueue, and close() waits on that count.
        try {
          return std::make_shared<const crypto::SecretBytes>(
              core::AccessTokenProvider::requireAccessToken(baseURL, session));
        } catch (...) {
          return nullptr;
        }
      },
      [task, owner = *owner, sourceId, batch = std::move(batch), done = std::move(done)](
          OnboardingJourneyReporter& self, BearerToken token) mutable {
        if (!token) return done(JourneyUploadOutcome::retryLater);
        // The owner may have changed while the token was fetched; the batch must not go out with a
        // token that belongs to someone else.
        const std::optional<Owner> now = currentOwner();
        if (!now || *now != owner) return done(JourneyUploadOutcome::retryLater);
        self.sendBatch(task, owner, sourceId, std::move(batch), std::move(token), std::move(done));
      });
}

void OnboardingJourneyReporter::sendBatch(const std::shared_ptr<UploadTask>& task, const Owner& owner,
                                          const std::string& sourceId, std::vector<OnboardingJourneyEvent> batch,
                                          BearerToken accessToken, OutcomeHandler done) {
  if (generation_ != task->generation) return done(JourneyUploadOutcome::finished);
  // Asks for another round, which builds a new batch under the new source, instead of backing off
  // as after a failure.
  if (buffer_.sourceId != sourceId) return done(JourneyUploadOutcome::moreToSend);

  const JourneyUploadEndpoint& endpoint = *upload_;
  // Built here because it reads the buffer, which the job off the main queue must not touch.
  wire::UploadBatchRequest request = makeUploadBatchRequest(buffer_.sourceId, buffer_.sourceToken, batch);
  offMainQueue<CallResult>(
      [endpoint, request = std::move(request), accessToken = std::move(accessToken)](std::stop_token stop) {
        connect::ConnectClientOptions options;
        options.baseURL = endpoint.baseURL;
        options.defaultTimeout = endpoint.timeout;
        options.compressRequestsFromBytes = std::nullopt;
        const wire::JourneyServiceClient client(std::make_shared<connect::ConnectClient>(
            std::make_shared<core::ConnectUnaryHTTPClient>(endpoint.session), std::move(options)));
        rpc::CallOptions call;
        call.timeout = endpoint.timeout;
        // The token that close() triggers.
        call.stopToken = std::move(stop);
        if (accessToken) core::setBearerToken(call.headers, "authorization", *accessToken);
        const auto response = client.uploadBatch(request, call);  // its `completed` is not read
        const rpc::ConnectError* error = response.error();
        // The default result has status 200, so a call without an error counts as accepted.
        if (!error) return CallResult{};
        // Tested before the status, since a call that got no answer has none to map.
        if (core::transportFailure(*error)) return CallResult{true, 0};
        return CallResult{false, core::httpStatus(error->code)};
      },
      [task, owner, sourceId, batch = std::move(batch), done = std::move(done)](OnboardingJourneyReporter& self,
                                                                               CallResult result) {
        // Whatever changed while the call was out wins over its answer.
        if (self.generation_ != task->generation) return done(JourneyUploadOutcome::finished);
        if (self.buffer_.sourceId != sourceId) return done(JourneyUploadOutcome::moreToSend);
        // With no owner the task backs off; with a different one it goes round again soon. In both
        // cases the answer is not applied and the events stay in the buffer.
        const std::optional<Owner> now = currentOwner();
        if (!now) return done(JourneyUploadOutcome::retryLater);
        if (*now != owner) return done(JourneyUploadOutcome::moreToSend);
        if (result.transportFailure) return done(JourneyUploadOutcome::retryLater);
        done(self.applyUploadAnswer(owner, batch, result.status));
      });
}

// Turns the answer into a buffer change and an outcome. For accepted and rejected batches the
// change counts only once stored; if storing fails, the earlier buffer is put back and the batch
// is tried again.
JourneyUploadOutcome OnboardingJourneyReporter::applyUploadAnswer(const Owner& owner,
                                                                  const std::vector<OnboardingJourneyEvent>& batch,
                                                                  int status) {
  // Events are matched by id, not by position, because the buffer may have changed while the call
  // was out.
  std::set<std::string> ids;
  for (const OnboardingJourneyEvent& event : batch) ids.insert(event.id);
  switch (journeyUploadStatusClass(status)) {
    case JourneyUploadStatusClass::accepted: {
      OnboardingJourneyBuffer before = buffer_;
      buffer_.acknowledge(ids, false, runtime::mainQueue().clock());
      if (!persist()) {
        buffer_ = std::move(before);  // the events stay pending and go again
        return JourneyUploadOutcome::retryLater;
      }
      publishSession();
      const std::optional<Owner> now = currentOwner();
      if (!now) return JourneyUploadOutcome::retryLater;
      if (*now != owner) return JourneyUploadOutcome::moreToSend;
      // Events beyond the batch size, or added during the call, keep the task going.
      return buffer_.events.empty() ? JourneyUploadOutcome::finished : JourneyUploadOutcome::moreToSend;
    }
    case JourneyUploadStatusClass::unauthorized:
      // Makes the next attempt fetch a fresh token instead of repeating the one just turned down.
      core::AccessTokenProvider::invalidateCachedAccessToken();
      return JourneyUploadOutcome::retryLater;
    case JourneyUploadStatusClass::refused:
      // Drops every pending event, not just the batch, and marks the buffer completed, so a later
      // round with nothing pending ends in uploadNextBatch without a call. Unlike the other cases,
      // this change stays in memory even if it cannot be stored.
      buffer_.events.clear();
      buffer_.completed = true;
      publishSession();
      persist();
      return JourneyUploadOutcome::finished;
    case JourneyUploadStatusClass::rejected: {
      OnboardingJourneyBuffer before = buffer_;
      // Dropped rather than retried, so that a batch the server will not take does not block the
      // events behind it.
      buffer_.discard(ids);
      if (!persist()) {
        buffer_ = std::move(before);
        return JourneyUploadOutcome::retryLater;
      }
      publishSession();
      return buffer_.events.empty() ? JourneyUploadOutcome::finished : JourneyUploadOutcome::moreToSend;
    }
    case JourneyUploadStatusClass::retryable:
      return JourneyUploadOutcome::retryLater;
  }
  return JourneyUploadOutcome::retryLater;
}

}  // namespace pandrel::journeys

// HTTPAnalyticsClient: the program's own product-analytics client, sending JSON over HTTP to the
// analytics host.
//
// Identity. It keeps the anonymous id, the distinct id and the super properties in the settings
// store ("productAnalytics.anonymousId", "productAnalytics.distinctId",
// "productAnalytics.superProperties"), so they outlive the process, and a session id in memory (a
// new one at set-up and at every startSession() or reset()). An identify sends "$identify" with the
// anonymous id it links; a reset makes a new anonymous id the distinct id and drops the super
// properties.
//
// Events. A capture becomes one JSON event {"event", "distinct_id", "uuid", "timestamp",
// "properties"}: the super properties, then the event's own (which win on a shared key),
// "$session_id", and "$set" / "$set_once" for person properties. With person profiles for
// identified persons only, nothing about the person is sent while the client is anonymous (no
// "$set", no "$set_once", setPersonProperties() does nothing, and "$process_person_profile" is
// false). Events wait in a bounded queue (`maxQueueSize`; when it is full the oldest is dropped,
// and the log says so), kept in `queueFile` when one is given (written whole after every change to a
// private temporary file renamed over it, mode 0600 in a 0700 folder, removing first what processes
// killed mid-write left there (runtime/atomic_file.h), and read back by the next
// client over the same file, so what the program had not sent when it ended goes with the next
// run), and go out as POST {host}/batch/ {"api_key", "batch": [...]} in
// batches of at most `maxBatchSize`, once `flushAt` events wait, after `flushInterval`, or on flush().
// A batch is delivered when the answer is 2xx with a JSON object; a transport failure (a stalled
// answer times out after `requestTimeout`), 408, 429, 5xx or a 2xx with anything else in it is tried
// again after a back-off from `minRetryDelay` doubling to `maxRetryDelay`, with later events kept
// behind it; any other answer drops the batch with a log line. Every event carries a UUID, so the
// service can drop a batch it receives twice.
//
// Flags. POST {host}/flags/ {"api_key", "distinct_id"} after set-up and after every identity change;
// the answer's "featureFlags" object (key to a Boolean or a text) replaces what is kept. Flags of
// an earlier person are forgotten at once; a fetch that fails is tried again (up to
// `maxFlagAttempts`), an answer that is not such an object reads as no flags. featureFlag() only
// reads what is kept and, when asked, captures "$feature_flag_called" with "$feature_flag" and
// "$feature_flag_response".
//
// Where. An empty host or key, or a host that is not an https origin (plain http only to this
// machine: 127.0.0.1, ::1, localhost), sends nothing at all: captures are dropped, the identity is
// still kept, and set-up logs "product_analytics_disabled reason=..." once.
//
// Threads. Every operation is safe from any thread and returns at once; requests run on a serial
// queue of the client's own on the shared pool, timed by `clock` (virtual in tests). The destructor
// cancels a request in flight and waits for the sending queue; events still queued stay in the
// queue file (without one they are dropped).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "analytics/analytics_client.h"
#include "core/connect/http_client.h"
#include "runtime/cancel_handle.h"
#include "runtime/clock.h"
#include "runtime/serial_queue.h"
#include "runtime/settings_store.h"

namespace pandrel::analytics {

struct HTTPAnalyticsClientOptions {
  std::size_t flushAt = 20;
  runtime::Duration flushInterval = std::chrono::seconds(30);
  std::size_t maxQueueSize = 1000;
  std::size_t maxBatchSize = 50;
  std::chrono::milliseconds requestTimeout{10000};
  runtime::Duration minRetryDelay = std::chrono::seconds(1);
  runtime::Duration maxRetryDelay = std::chrono::minutes(5);
  int maxFlagAttempts = 3;
  // Where queued events outlive the process; none: memory only.
  std::optional<std::filesystem::path> queueFile;
};

class HTTPAnalyticsClient final : public AnalyticsClient {
 public:
  static constexpr const char* kAnonymousIdKey = "productAnalytics.anonymousId";
  static constexpr const char* kDistinctIdKey = "productAnalytics.distinctId";
  static constexpr const char* kSuperPropertiesKey = "productAnalytics.superProperties";

  // `settings`, `http` and `clock` must outlive the client (the shared pointers are kept).
  HTTPAnalyticsClient(runtime::SettingsStore& settings, std::shared_ptr<connect::HTTPClient> http,
                      std::shared_ptr<runtime::Clock> clock, HTTPAnalyticsClientOptions options = {});
  ~HTTPAnalyticsClient() override;
  HTTPAnalyticsClient(const HTTPAnalyticsClient&) = delete;
  HTTPAnalyticsClient& operator=(const HTTPAnalyticsClient&) = delete;

  void setup(AnalyticsConfiguration configuration) override;
  std::string distinctId() override;
  std::string anonymousId() override;
  void reset() override;
  void identify(const std::string& distinctId) override;
  void capture(const std::string& event, const AnalyticsProperties& properties) override;
  void capture(const std::string& event, const std::optional<AnalyticsProperties>& properties,
               const std::optional<AnalyticsProperties>& personProperties,
               const std::optional<AnalyticsProperties>& personPropertiesOnce) override;
  void registerProperties(const AnalyticsProperties& properties) override;
  void unregister(const std::string& key) override;
  void setPersonProperties(const AnalyticsProperties& properties) override;
  void startSession() override;
  std::optional<AnalyticsValue> featureFlag(const std::string& key, bool sendFeatureFlagEvent) override;

  // Sends what is queued now, without waiting for `flushAt` or the interval.
  void flush();
  // Blocks (real time, at most `safety`) until no event is queued or being sent, the flags are
  // fetched, and no request runs; false when that did not happen in time (a back-off waits on the
  // clock, which a test moves).
  bool waitUntilIdle(std::chrono::milliseconds safety = std::chrono::seconds(30));

  // Whether set-up found a host and key to send to.
  bool sending() const;
  std::size_t queuedEventCount() const;
  std::string sessionId() const;

 private:
  struct Queued {
    std::uint64_t sequence = 0;
    nlohmann::json event;
  };

  std::string loadOrMakeAnonymousIdLocked();
  bool identifiedLocked() const;
  void enqueueLocked(const std::string& event, AnalyticsProperties properties,
                     const std::optional<AnalyticsProperties>& set, const std::optional<AnalyticsProperties>& setOnce);
  void scheduleSendLocked(runtime::Duration delay, bool force = false);
  void sendBatch();
  void scheduleFlagFetchLocked();
  void fetchFlags(std::uint64_t generation, int attempt);
  connect::HTTPResponse post(const std::string& path, const nlohmann::json& body);
  void notifyIfIdleLocked();
  void loadQueue();
  void saveQueueLocked();

  runtime::SettingsStore& settings_;
  std::shared_ptr<connect::HTTPClient> http_;
  std::shared_ptr<runtime::Clock> clock_;
  HTTPAnalyticsClientOptions options_;
  std::stop_source stop_;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  AnalyticsConfiguration configuration_;
  bool setUp_ = false;
  bool sending_ = false;
  std::string host_;
  std::string sessionId_;
  std::deque<Queued> queue_;
  std::uint64_t nextSequence_ = 1;
  bool sendScheduled_ = false;
  bool inFlight_ = false;
  bool backingOff_ = false;
  runtime::CancelHandle sendTimer_;
  runtime::Duration retryDelay_{0};
  std::map<std::string, AnalyticsValue, std::less<>> flags_;
  std::uint64_t flagGeneration_ = 0;
  bool flagsPending_ = false;
  std::size_t droppedEvents_ = 0;

  // Last: destroyed first, so no work of it runs against a half-destroyed client.
  std::unique_ptr<runtime::SerialQueue> sender_;
};

}  // namespace pandrel::analytics

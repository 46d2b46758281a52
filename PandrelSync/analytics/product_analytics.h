// Product analytics: the one road by which the program sends analytics events.
//
// `ProductAnalytics` is the process-wide facade the program calls (static operations over one
// shared `ProductAnalyticsFacade`, which sends through our own HTTPAnalyticsClient (its unsent events
// kept in "ProductAnalytics/pending.json" in Application Support) to the host and
// key of the settings "PANDREL_ANALYTICS_HOST" and "PANDREL_ANALYTICS_KEY"; both empty by default,
// and then nothing is sent). `ProductAnalyticsFacade` is the same machinery over a given client and
// queue, for tests.
//
// Nothing reaches the client before start(); calls made before it are dropped, not queued. After it,
// every client call except the one-time set-up and the flag read runs on the serial analytics queue,
// in the order the operations were called. Event names, property maps, the trimmed account id and
// the device hash are computed on the calling thread, so a capture carries the state of the moment it
// was called. No operation fails, waits for the network or holds a lock across a client call; all
// are safe from any thread.
//
// Started before set up: the started flag is set before the client is configured, so a second
// start (also a concurrent one) does nothing. Work from an operation that passed the started check
// while the set-up was still running is held and handed to the queue, in order, once the set-up is
// done; a flag read in that window waits for the set-up.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics_client.h"
#include "analytics/person_properties.h"
#include "analytics/product_analytics_event.h"
#include "runtime/clock.h"
#include "runtime/queue.h"

namespace pandrel::analytics {

// Returns a push-identity token for the two texts, or none. Runs in a task of its own.
using PushIdentityProvider =
    std::function<std::optional<std::string>(const std::string& first, const std::string& second)>;

// Where analytics goes: the project key and the service's host. Empty host or key: nothing is sent.
struct AnalyticsSettings {
  std::string projectKey;
  std::string host;

  static constexpr const char* kHostVariable = "PANDREL_ANALYTICS_HOST";
  static constexpr const char* kKeyVariable = "PANDREL_ANALYTICS_KEY";
  // Read from the environment; each unset one is empty.
  static AnalyticsSettings fromEnvironment();
};

class ProductAnalyticsFacade {
 public:
  // The event that merges the person known under an alias into the identified one, its property,
  // and the super property with the device's hash.
  static constexpr const char* kMergeEvent = "$merge_dangerously";
  static constexpr const char* kAliasProperty = "alias";
  static constexpr const char* kDeviceHashProperty = "device_id_hash";
  // A background span of at least this long makes the next foreground a new session.
  static constexpr runtime::Duration kSessionGap = std::chrono::seconds(300);

  // A facade over `client`, running client work on `queue` (whose clock also dates set-once person
  // properties). Both are kept alive by the facade.
  ProductAnalyticsFacade(std::shared_ptr<AnalyticsClient> client, std::shared_ptr<runtime::Queue> queue,
                         AnalyticsSettings settings);
  ProductAnalyticsFacade(const ProductAnalyticsFacade&) = delete;
  ProductAnalyticsFacade& operator=(const ProductAnalyticsFacade&) = delete;

  // The process's facade: our HTTP client over the standard settings store, the system clock and
  // the analytics queue ("com.pandrel.Pandrel.product-analytics"), settings from the environment.
  // Made on first use; never destroyed.
  static ProductAnalyticsFacade& shared();

  // Configures and sets up the client once (on the calling thread): no automatic lifecycle or screen
  // events, no method interception, flag reads report themselves only when asked, person profiles
  // only for identified persons, and a push-identity hook when `pushIdentity` is given.
  void start(PushIdentityProvider pushIdentity = {});
  // Binds the analytics identity to the account (trimmed; empty counts as none) and the device's
  // hash to every later event (see the .cpp for the steps).
  void identify(const std::optional<std::string>& accountID, const std::optional<std::string>& deviceID);
  void track(const ProductAnalyticsEvent& event, const std::optional<ProductPersonProperties>& person = std::nullopt) {
    enqueueCapture(event, person);
  }
  // Captures the event with its properties; its "$set" merged with the person's (the person's value
  // wins on a shared key) and its "$set_once". Empty maps go to the client as none.
  void enqueueCapture(const ProductAnalyticsEvent& event,
                      const std::optional<ProductPersonProperties>& person = std::nullopt);
  // The flag's variant when its value is a text; none for any other value, or before start. Read on
  // the calling thread, reported as a read.
  std::optional<std::string> variant(ProductFeatureFlag flag);
  // Sets the person's properties; nothing when there are none.
  void setPersonProperties(const ProductPersonProperties& person);
  // The foreground clock: entering the foreground may start an analytics session (the first time, or
  // after 300 s or more in the background); leaving it captures "app:foreground_end" with the span.
  void appWillEnterForeground(runtime::Date at);
  void appDidEnterBackground(runtime::Date at);

  bool started() const;
  const std::shared_ptr<AnalyticsClient>& client() const { return client_; }

 private:
  struct ForegroundClock {
    std::optional<runtime::Date> since;
    std::optional<runtime::Date> leftAt;
    bool hasEntered = false;
  };

  // Runs `work` on the analytics queue once the client is set up (at once when it is).
  void submit(runtime::Work work);
  void waitUntilSetUp();

  std::shared_ptr<AnalyticsClient> client_;
  std::shared_ptr<runtime::Queue> queue_;
  AnalyticsSettings settings_;

  // The analytics lock: the started flag and the foreground clock, nothing else.
  mutable std::mutex lock_;
  bool started_ = false;
  ForegroundClock foreground_;

  // Work that passed the started check before the set-up finished.
  std::mutex gate_;
  std::condition_variable setUp_;
  bool ready_ = false;
  std::vector<runtime::Work> held_;
};

// The process-wide facade's operations, as the program calls them.
namespace ProductAnalytics {
inline void start(PushIdentityProvider pushIdentity = {}) { ProductAnalyticsFacade::shared().start(std::move(pushIdentity)); }
inline void identify(const std::optional<std::string>& accountID, const std::optional<std::string>& deviceID) {
  ProductAnalyticsFacade::shared().identify(accountID, deviceID);
}
inline void track(const ProductAnalyticsEvent& event, const std::optional<ProductPersonProperties>& person = std::nullopt) {
  ProductAnalyticsFacade::shared().track(event, person);
}
inline void enqueueCapture(const ProductAnalyticsEvent& event,
                           const std::optional<ProductPersonProperties>& person = std::nullopt) {
  ProductAnalyticsFacade::shared().enqueueCapture(event, person);
}
inline std::optional<std::string> variant(ProductFeatureFlag flag) { return ProductAnalyticsFacade::shared().variant(flag); }
inline void setPersonProperties(const ProductPersonProperties& person) {
  ProductAnalyticsFacade::shared().setPersonProperties(person);
}
inline void appWillEnterForeground(runtime::Date at) { ProductAnalyticsFacade::shared().appWillEnterForeground(at); }
inline void appDidEnterBackground(runtime::Date at) { ProductAnalyticsFacade::shared().appDidEnterBackground(at); }
}  // namespace ProductAnalytics

}  // namespace pandrel::analytics

/*
 * Turns analytics calls into closures that run one after another against the client. Apart from
 * start(), an operation first checks the started flag, and those that send something build their
 * data on the caller's thread and pass a closure to submit(), which parks it in held_ or gives it
 * to the queue. start() sets the flag, configures the client, then empties held_ and wakes waiting
 * flag reads. lock_ and gate_ are never held together: the first guards the flag and the
 * foreground times, the second the hand-over.
 */
#include "analytics/product_analytics.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "analytics/http_analytics_client.h"
#include "core/connect/curl_http_client.h"
#include "core/log.h"
#include "core/log_hash.h"
#include "runtime/app_folders.h"
#include "runtime/serial_queue.h"
#include "runtime/settings_store.h"
#include "runtime/task.h"

namespace pandrel::analytics {

namespace {

std::optional<AnalyticsProperties> unlessEmpty(AnalyticsProperties properties) {
  if (properties.empty()) return std::nullopt;
  return properties;
}

std::string environmentValue(const char* name) {
  // getenv gives null for an unset variable, and building a std::string from null is undefined.
  // The text is copied because a later change to the environment may invalidate the pointer.
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

AnalyticsSettings AnalyticsSettings::fromEnvironment() {
  return AnalyticsSettings{environmentValue(kKeyVariable), environmentValue(kHostVariable)};
}

ProductAnalyticsFacade::ProductAnalyticsFacade(std::shared_ptr<AnalyticsClient> client,
                                               std::shared_ptr<runtime::Queue> queue, AnalyticsSettings settings)
    : client_(std::move(client)), queue_(std::move(queue)), settings_(std::move(settings)) {}

ProductAnalyticsFacade& ProductAnalyticsFacade::shared() {
  // The static's initialiser runs once even when several threads arrive together. The object is on
  // the heap and never deleted, so threads still running at exit can go on using it.
  static ProductAnalyticsFacade* facade = [] {
    auto clock = runtime::Clock::system();
    HTTPAnalyticsClientOptions options;
    // Without a support folder, queueFile keeps the default from the options.
    if (const std::filesystem::path support = runtime::AppFolders::applicationSupport(); !support.empty()) {
      options.queueFile = support / "ProductAnalytics" / "pending.json";
    }
    auto client = std::make_shared<HTTPAnalyticsClient>(runtime::SettingsStore::standard(),
                                                        std::make_shared<connect::CurlHTTPClient>(), clock, options);
    auto queue = std::make_shared<runtime::SerialQueue>(std::string(kBundleIdentifier) + ".product-analytics", clock);
    return new ProductAnalyticsFacade(std::move(client), std::move(queue), AnalyticsSettings::fromEnvironment());
  }();
  return *facade;
}

bool ProductAnalyticsFacade::started() const {
  std::lock_guard lock(lock_);
  return started_;
}

void ProductAnalyticsFacade::submit(runtime::Work work) {
  // The test and the push happen under one lock. Otherwise work could land in held_ just after
  // start() had emptied it, and would stay there.
  std::lock_guard lock(gate_);
  if (!ready_) {
    held_.push_back(std::move(work));
    return;
  }
  queue_->async(std::move(work));
}

void ProductAnalyticsFacade::waitUntilSetUp() {
  std::unique_lock lock(gate_);
  // The predicate covers spurious wake-ups and returns at once when the set-up is already done.
  // Before start() this would block, so callers check started() first.
  setUp_.wait(lock, [&] { return ready_; });
}

void ProductAnalyticsFacade::start(PushIdentityProvider pushIdentity) {
  {
    std::lock_guard lock(lock_);
    if (started_) return;
    started_ = true;
  }
  AnalyticsConfiguration configuration;
  configuration.projectKey = settings_.projectKey;
  configuration.host = settings_.host;
  configuration.captureApplicationLifecycleEvents = false;
  configuration.captureScreenViews = false;
  configuration.interceptPlatformMethods = false;
  configuration.sendFeatureFlagEvent = false;
  configuration.personProfiles = AnalyticsConfiguration::PersonProfiles::identifiedOnly;
  if (pushIdentity) {
    configuration.pushIdentity = [provider = std::move(pushIdentity)](
                                     const std::string& first, const std::string& second,
                                     std::function<void(std::optional<std::string>)> completion) {
      // The provider runs in its own task, so the hook returns at once. The two texts are captured
      // by copy because the references may be gone by then, and the provider is copied, not moved,
      // so the hook can be called again.
      runtime::spawn([provider, first, second, completion = std::move(completion)] {
        std::optional<std::string> token;
        try {
          token = provider(first, second);
        } catch (const std::exception&) {
          token.reset();  // the completion is called whatever the provider did
        }
        completion(std::move(token));
      });
    };
  }
  // Runs outside both locks and before ready_ is set: other threads can go on submitting, and none
  // of their closures reaches an unconfigured client.
  client_->setup(std::move(configuration));

  std::vector<runtime::Work> held;
  {
    std::lock_guard lock(gate_);
    ready_ = true;
    // Handed over under the gate, so nothing submitted from now on can overtake them.
    for (runtime::Work& work : held_) queue_->async(std::move(work));
    held_.clear();
  }
  setUp_.notify_all();
}

void ProductAnalyticsFacade::identify(const std::optional<std::string>& accountID,
                                      const std::optional<std::string>& deviceID) {
  if (!started()) return;
  std::optional<std::string> account;
  if (accountID) {
    account = std::string(trimWhitespaceAndNewlines(*accountID));
    if (account->empty()) account.reset();
  }
  std::optional<std::string> deviceHash =
      LogHash::hashNonempty(deviceID ? std::optional<std::string_view>(*deviceID) : std::nullopt);
  std::optional<std::string> alias;
  // Hashed here, before account is moved into the closure below. alias is therefore set exactly
  // when account is, which makes *alias valid there.
  if (account) alias = LogHash::hash(*account);

  submit([client = client_, account = std::move(account), alias = std::move(alias),
          deviceHash = std::move(deviceHash)] {
    // The ids are read on the queue, not by the caller, because an identify() queued earlier may
    // still change them. Example: the client is at "u-1" and "u-2" comes in. The ids differ and
    // "u-1" is not the anonymous id, so the client is reset, identified as "u-2" and sent the
    // merge event. A second call with "u-2" skips all of that.
    const std::string distinct = client->distinctId();
    const bool identified = distinct != client->anonymousId();
    if (!account) {
      if (identified) client->reset();
    } else if (*account != distinct) {
      if (identified) client->reset();
      client->identify(*account);
      client->capture(kMergeEvent, AnalyticsProperties{{kAliasProperty, *alias}});
    }
    // Runs even when the account is unchanged, so a device id that is gone also takes its property
    // away.
    if (deviceHash) {
      client->registerProperties(AnalyticsProperties{{kDeviceHashProperty, *deviceHash}});
    } else {
      client->unregister(kDeviceHashProperty);
    }
  });
}

void ProductAnalyticsFacade::enqueueCapture(const ProductAnalyticsEvent& event,
                                            const std::optional<ProductPersonProperties>& person) {
  if (!started()) return;
  std::string name(event.name());
  AnalyticsProperties properties = event.properties();
  AnalyticsProperties set = event.personProperties();
  AnalyticsProperties setOnce = event.personPropertiesOnce(queue_->clock());
  if (person) mergeReplacing(set, person->analyticsProperties());

  submit([client = client_, name = std::move(name), properties = unlessEmpty(std::move(properties)),
          set = unlessEmpty(std::move(set)), setOnce = unlessEmpty(std::move(setOnce))] {
    client->capture(name, properties, set, setOnce);
  });
}

std::optional<std::string> ProductAnalyticsFacade::variant(ProductFeatureFlag flag) {
  if (!started()) return std::nullopt;
  waitUntilSetUp();
  // Goes straight to the client, so an identify() still waiting in the queue does not yet count.
  const std::optional<AnalyticsValue> value = client_->featureFlag(std::string(rawValue(flag)), true);
  if (!value || !value->isText()) return std::nullopt;
  return value->text();
}

void ProductAnalyticsFacade::setPersonProperties(const ProductPersonProperties& person) {
  if (!started()) return;
  AnalyticsProperties properties = person.analyticsProperties();
  if (properties.empty()) return;
  submit([client = client_, properties = std::move(properties)] { client->setPersonProperties(properties); });
}

void ProductAnalyticsFacade::appWillEnterForeground(runtime::Date at) {
  if (!started()) return;
  bool newSession = false;
  {
    std::lock_guard lock(lock_);
    // A second enter without a leave in between is ignored, which keeps the first start time of
    // the span.
    if (foreground_.since) return;
    foreground_.since = at;
    // Left at 1000 s and back at 1299 s is a gap of 299 s, so the session goes on; back at 1300 s
    // starts a new one.
    newSession = !foreground_.hasEntered || !foreground_.leftAt || at - *foreground_.leftAt >= kSessionGap;
    foreground_.hasEntered = true;
  }
  if (newSession) submit([client = client_] { client->startSession(); });
}

void ProductAnalyticsFacade::appDidEnterBackground(runtime::Date at) {
  if (!started()) return;
  std::int64_t foregroundMs = 0;
  {
    std::lock_guard lock(lock_);
    if (!foreground_.since) return;
    // Takes the start time and clears it, so a repeated leave stops at the check above and sends
    // no second event.
    const runtime::Date since = *std::exchange(foreground_.since, std::nullopt);
    foreground_.leftAt = at;
    // Stays 0 when the clock has not moved forward; otherwise the part below a millisecond is cut
    // off.
    if (at > since) foregroundMs = std::chrono::duration_cast<std::chrono::milliseconds>(at - since).count();
  }
  // Must stay outside the block above: enqueueCapture() calls started(), which takes lock_, and a
  // std::mutex cannot be locked twice by one thread.
  enqueueCapture(ProductAnalyticsEvent::AppForegroundEnded{foregroundMs});
}

}  // namespace pandrel::analytics

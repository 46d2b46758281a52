// AnalyticsClient: the product-analytics client as the analytics facade (product_analytics.h) uses
// it, and nothing more: a configuration with the options the facade sets, the identity (distinct and
// anonymous ids, reset, identify), captures, super properties, person properties, sessions and
// feature flags. HTTPAnalyticsClient (http_analytics_client.h) is the program's own implementation;
// tests hand the facade a recording client.
//
// Threads: the facade calls setup() and featureFlag() on its caller's thread and everything else on
// its serial analytics queue, so an implementation must accept those two from any thread while the
// queue is busy. No operation may block on the network.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "analytics/analytics_properties.h"

namespace pandrel::analytics {

struct AnalyticsConfiguration {
  // Which persons get a profile on the service.
  enum class PersonProfiles { always, identifiedOnly, never };

  // Asked by the client for a push-identity token: the two texts, and a completion the hook calls
  // exactly once with the token or none.
  using PushIdentityHook = std::function<void(const std::string& first, const std::string& second,
                                              std::function<void(std::optional<std::string>)> completion)>;

  std::string projectKey;
  // The service's origin ("https://analytics.example"); empty: nothing is sent.
  std::string host;

  // The options below start at the client's defaults; the facade turns them as it needs.
  bool captureApplicationLifecycleEvents = true;
  bool captureScreenViews = true;
  bool interceptPlatformMethods = true;
  // Whether a flag read reports itself as a "$feature_flag_called" event unless the read says.
  bool sendFeatureFlagEvent = true;
  PersonProfiles personProfiles = PersonProfiles::always;
  PushIdentityHook pushIdentity;
};

class AnalyticsClient {
 public:
  virtual ~AnalyticsClient() = default;

  // Sets the client up once, before any other operation.
  virtual void setup(AnalyticsConfiguration configuration) = 0;

  // The id events are sent under, and the id of this installation's anonymous person; the two are
  // equal while nobody is identified.
  virtual std::string distinctId() = 0;
  virtual std::string anonymousId() = 0;
  // Forgets the identified person: a new anonymous id becomes the distinct id, super properties go.
  virtual void reset() = 0;
  // Sends later events under `distinctId`, linked to the anonymous person.
  virtual void identify(const std::string& distinctId) = 0;

  // Captures a named event with its properties.
  virtual void capture(const std::string& event, const AnalyticsProperties& properties) = 0;
  // Captures a named event with optional properties and person properties to set ("$set") and to
  // set once ("$set_once").
  virtual void capture(const std::string& event, const std::optional<AnalyticsProperties>& properties,
                       const std::optional<AnalyticsProperties>& personProperties,
                       const std::optional<AnalyticsProperties>& personPropertiesOnce) = 0;

  // Super properties: added to every later event until unregistered.
  virtual void registerProperties(const AnalyticsProperties& properties) = 0;
  virtual void unregister(const std::string& key) = 0;

  // Sets person properties ("$set") on the current person.
  virtual void setPersonProperties(const AnalyticsProperties& properties) = 0;
  // Starts a new analytics session.
  virtual void startSession() = 0;

  // The flag's value for the current person as last fetched, or none; a read reports itself as a
  // "$feature_flag_called" event when `sendFeatureFlagEvent` says so.
  virtual std::optional<AnalyticsValue> featureFlag(const std::string& key, bool sendFeatureFlagEvent) = 0;
};

}  // namespace pandrel::analytics

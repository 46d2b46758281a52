/*
 * Merges property maps under either rule and turns a map into JSON, giving each value the JSON
 * type of the kind it holds.
 */
#include "analytics/analytics_properties.h"

#include <nlohmann/json.hpp>

namespace pandrel::analytics {

void mergeKeeping(AnalyticsProperties& properties, const AnalyticsProperties& incoming) {
  for (const auto& [key, value] : incoming) properties.try_emplace(key, value);
}

void mergeReplacing(AnalyticsProperties& properties, const AnalyticsProperties& incoming) {
  for (const auto& [key, value] : incoming) properties.insert_or_assign(key, value);
}

nlohmann::json toJSON(const AnalyticsProperties& properties) {
  // Starting from an object makes an empty map come out as {} rather than null.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : properties) {
    if (value.isText()) {
      object[key] = value.text();
    } else if (value.isInteger()) {
      object[key] = value.integer();
    } else {
      // Neither text nor integer leaves only a Boolean, so this read cannot hit the wrong kind.
      object[key] = value.boolean();
    }
  }
  return object;
}

}  // namespace pandrel::analytics

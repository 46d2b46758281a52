// The two small settings stores that keep anonymous ranking cheap and stable, one entry per
// (user, scope, metric):
//   AnonymousMetricScoreCache            the last ranking with the value that was ranked, so the
//                                        service is asked again only when the value has moved;
//   AnonymousMetricContributionKeyStore  one random contribution key, made on first use, so every
//                                        token request for that scope and metric carries the same key.
//
// Keys: the store's prefix, the user identifier as given, ".", the scope with every ":" made "_",
// ".", the metric's raw value; for user u-42 and all_time_messages:2026-12,
// "anonymousMetricScore.u-42.all_time_messages_2026-12.all_time_messages". A new scope gives new
// entries; old ones are never removed here.
//
// Both hold a reference to the settings store, which must outlive them. Neither locks: the settings
// store is safe from any thread, and racing writers simply leave the last write.
#pragma once

#include <optional>
#include <string>

#include "analytics/anonymous_metric_scopes.h"
#include "runtime/settings_store.h"

namespace pandrel::analytics {

// The settings key of one entry under `prefix`.
std::string anonymousMetricEntryKey(const std::string& prefix, const std::string& userId, const std::string& scope,
                                    AnonymousMetricKind metric);

class AnonymousMetricScoreCache {
 public:
  static constexpr const char* defaultsKeyPrefix = "anonymousMetricScore.";

  explicit AnonymousMetricScoreCache(runtime::SettingsStore& defaults) : defaults_(defaults) {}

  // The cached record; none without a user (the store is not read), when nothing is stored, when the
  // entry is not data, or when it does not decode (the entry is then left for the next save).
  std::optional<CachedAnonymousMetricScore> load(const std::optional<std::string>& userId, const std::string& scope,
                                                 AnonymousMetricKind metric) const;
  // Stores the record as UTF-8 JSON data under the key of its own scope and metric, replacing what
  // was there. Without a user nothing happens. Never fails.
  void save(const CachedAnonymousMetricScore& record, const std::optional<std::string>& userId) const;

 private:
  runtime::SettingsStore& defaults_;
};

class AnonymousMetricContributionKeyStore {
 public:
  static constexpr const char* defaultsKeyPrefix = "anonymousMetricContributionKey.";
  // A stored text of at least this many characters is accepted as a key.
  static constexpr std::size_t kMinimumKeyLength = 32;

  explicit AnonymousMetricContributionKeyStore(runtime::SettingsStore& defaults) : defaults_(defaults) {}

  // The stored key when it has at least 32 characters; otherwise a new one (two upper-case random
  // UUIDs joined by "-", 73 characters), stored in place of the old text first. Never fails.
  std::string key(const std::string& userId, const std::string& scope, AnonymousMetricKind metric) const;

 private:
  runtime::SettingsStore& defaults_;
};

}  // namespace pandrel::analytics

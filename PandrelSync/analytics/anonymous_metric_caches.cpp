/*
 * Builds one settings key per user, scope and metric, and reads or writes the entry behind it.
 * Both stores use the same key builder with different prefixes, so their entries stay apart in a
 * shared settings store. Neither keeps a copy in memory; each call that needs an entry goes to the
 * settings. An unreadable score counts as absent, while an unacceptable contribution key is
 * replaced.
 */
#include "analytics/anonymous_metric_caches.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "crypto/random.h"

namespace pandrel::analytics {
namespace {

std::string upperCaseUUID() {
  auto uuid = crypto::uuid_v4();
  // The kernel's random source does not fail once the system is up; without it no key can be made.
  if (!uuid.ok()) throw std::runtime_error("no random source for a contribution key");
  std::string text = std::move(uuid).value();
  // The lambda takes unsigned char because toupper is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Characters as Unicode scalar values: every UTF-8 byte that does not continue a sequence.
std::size_t characterCount(const std::string& text) {
  // Continuation bytes have the form 10xxxxxx. For the bytes C3 A9, C3 masks to C0 and is counted,
  // while A9 masks to 80 and is not, giving one character.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string anonymousMetricEntryKey(const std::string& prefix, const std::string& userId, const std::string& scope,
                                    AnonymousMetricKind metric) {
  // Only this copy loses its colons; a saved record keeps its scope as it was.
  std::string scopePart = scope;
  std::replace(scopePart.begin(), scopePart.end(), ':', '_');
  return prefix + userId + "." + scopePart + "." + std::string(rawValue(metric));
}

std::optional<CachedAnonymousMetricScore> AnonymousMetricScoreCache::load(const std::optional<std::string>& userId,
                                                                          const std::string& scope,
                                                                          AnonymousMetricKind metric) const {
  if (!userId) return std::nullopt;
  const auto data = defaults_.data(anonymousMetricEntryKey(defaultsKeyPrefix, *userId, scope, metric));
  if (!data) return std::nullopt;
  // The view borrows the bytes of data, which lives until the function returns.
  auto decoded = coding::decodeJSON<CachedAnonymousMetricScore>(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  if (decoded.isFailure()) return std::nullopt;
  return std::move(decoded).value();
}

void AnonymousMetricScoreCache::save(const CachedAnonymousMetricScore& record,
                                     const std::optional<std::string>& userId) const {
  if (!userId) return;
  std::string json;
  // Encoding comes before the write, so a throw leaves the earlier entry as it was.
  try {
    json = coding::encodeJSON(record);
  } catch (const std::exception&) {
    return;
  }
  defaults_.set(anonymousMetricEntryKey(defaultsKeyPrefix, *userId, record.score.scope, record.score.metric),
                runtime::SettingsValue::Data(json.begin(), json.end()));
}

std::string AnonymousMetricContributionKeyStore::key(const std::string& userId, const std::string& scope,
                                                     AnonymousMetricKind metric) const {
  const std::string entry = anonymousMetricEntryKey(defaultsKeyPrefix, userId, scope, metric);
  // An entry that is not text gives no string here and is handled like a short one.
  if (auto stored = defaults_.string(entry); stored && characterCount(*stored) >= kMinimumKeyLength) {
    return *stored;
  }
  std::string fresh = upperCaseUUID() + "-" + upperCaseUUID();
  // Stored before it is returned, so the next call for the same user, scope and metric finds this
  // key.
  defaults_.set(entry, fresh);
  return fresh;
}

}  // namespace pandrel::analytics

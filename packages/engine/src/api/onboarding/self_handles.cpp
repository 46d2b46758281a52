/*
 * Chooses between three sources: no destinations gives an absent list, a collection that is not
 * plain sends the question to the loader, and otherwise the collected pairs are split by
 * direction.
 */
#include "api/onboarding/self_handles.h"

#include <set>

#include "db/upload/loading.h"

namespace engine::api::onboarding {

Result<std::optional<std::vector<std::string>>> self_handles(
    db::Connection& connection, const std::optional<db::message::onboarding::DestinationCallerIds>& destinations) {
  using Out = std::optional<std::vector<std::string>>;
  if (!destinations) return Out{};
  if (!destinations->plain) return db::upload::loading::load_self_handles(connection);
  // Sets drop duplicates and sort, so the result does not depend on the order of the pairs.
  std::set<std::string> received;
  std::set<std::string> sent;
  for (const auto& [from_me, destination] : destinations->distinct)
    db::upload::insert_handle(destination, from_me ? sent : received);
  const std::set<std::string>& chosen = received.empty() ? sent : received;  // byte order
  return Out{std::vector<std::string>(chosen.begin(), chosen.end())};
}

}  // namespace engine::api::onboarding

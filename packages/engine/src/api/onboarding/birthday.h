// The birthday rule of the onboarding deck: a received group message wishing a happy birthday stays only
// when it is addressed to the user by name; wishes to other members of a group are left out.
#pragma once

#include <string>
#include <unordered_set>

#include "api/onboarding_tunnel_curation/candidate.h"

namespace engine::api::onboarding {

// Lower-cased words of the user's own given or display names.
using OwnNameWords = std::unordered_set<std::string>;

// Whether `candidate` may stay in the deck. Pure; the set is only looked up.
bool passes_birthday_filter(const OwnNameWords& own_name_words,
                            const onboarding_tunnel_curation::TunnelMessageCandidate& candidate);

}  // namespace engine::api::onboarding

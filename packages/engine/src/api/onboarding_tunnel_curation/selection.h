// Deck selection: draws the onboarding deck from the curation pools in nine quota passes, rebalances
// received against sent messages, interleaves the two and builds the deck messages. The same candidate
// list with the same arguments always gives the same deck.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/onboarding_tunnel_curation/candidate.h"
#include "api/onboarding_tunnel_curation/scoring.h"
#include "api/types.h"

namespace engine::api::onboarding_tunnel_curation {

// The selection of one curation call. The hash containers are only looked up, never iterated.
struct SelectionState {
  std::vector<Scored> selected;  // in the order chosen
  std::unordered_set<std::string> selected_texts;
  std::unordered_map<std::string, std::uint64_t> conversation_counts;
  std::unordered_map<std::uint64_t, std::uint64_t> bucket_counts;
};

// One quota pass over `pool`: chooses entries until `limit` entries are chosen in all, at most
// `conversation_cap` per conversation and, in a first sweep, at most `bucket_cap` per time bucket; a
// second sweep without the bucket cap runs when the first ran out of entries below the limit.
void take_from_pool(SelectionState& state, const CurationPools& pools, const std::vector<Scored>& pool,
                    std::uint64_t limit, std::uint64_t conversation_cap, std::uint64_t bucket_cap);

// Makes received messages at least 58 % of the selection where the pools allow: swaps the latest sent
// picks of conversations with more than one pick for received entries of the highlight and warm pools
// that are not chosen yet, keeping every conversation below `per_conversation`.
void balance_incoming(SelectionState& state, const CurationPools& pools, std::uint64_t per_conversation);

// Picks the deck from `candidates`. Never fails; an empty list means no deck.
std::vector<OnboardingTunnelDeckMessage> curate_messages(std::vector<TunnelMessageCandidate> candidates,
                                                         std::uint64_t target_deck_count,
                                                         std::uint64_t min_deck_size,
                                                         std::uint64_t max_messages_per_conversation);

// The received/sent interleave of a selection: received, sent, received, received, sent, ... until one
// side runs out and the other fills the rest.
std::vector<Scored> interleave(const std::vector<Scored>& selected,
                               const std::vector<TunnelMessageCandidate>& candidates);

}  // namespace engine::api::onboarding_tunnel_curation

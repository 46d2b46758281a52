// Curation scoring: prepares every candidate's text, drops texts mass-sent to many conversations, and
// turns the survivors into ten ordered pools of Scored entries, each a differently scored or filtered
// view of the same candidates. Pure computation; nothing outlives a call, and no result depends on the
// iteration order of a hash container.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/onboarding_tunnel_curation/candidate.h"
#include "api/onboarding_tunnel_curation/lexicons.h"

namespace engine::api::onboarding_tunnel_curation {

// A text longer than this many graphemes that occurs in this many conversations is a chain message.
inline constexpr std::uint64_t kSpreadGraphemeLimit = 40;
inline constexpr std::size_t kSpreadConversationLimit = 3;
inline constexpr std::uint64_t kTimeBuckets = 18;

struct CurationPools {
  std::vector<TunnelMessageCandidate> candidates;  // the kept candidates, in input order
  std::vector<PreparedText> texts;                 // index-aligned with `candidates`
  std::unordered_map<std::string, std::uint64_t> conversation_sizes;
  std::int64_t min_date = 0;
  std::int64_t max_date = 0;
  std::vector<Scored> highlight_pool;
  std::vector<Scored> warm_pool;
  std::vector<Scored> humour_pool;
  std::vector<Scored> reacted_pool;
  std::vector<Scored> strong_incoming_pool;
  std::vector<Scored> strong_outgoing_pool;
  std::vector<Scored> direct_warm_pool;
  std::vector<Scored> signal_pool;
  std::vector<Scored> filler_pool;
  std::vector<Scored> early_pool;
};

// Builds the pools from a non-empty candidate list; none when no candidate survives the spread check.
std::optional<CurationPools> build_curation_pools(std::vector<TunnelMessageCandidate> candidates);

// The time bucket, 0 (oldest) to 17, of `date` within [min_date, max_date].
std::uint64_t time_bucket(std::int64_t date, std::int64_t min_date, std::int64_t max_date);

// The fixed per-message jitter of the filler score: 64-bit FNV-1a of `id`, modulo 10000.
std::uint64_t filler_jitter(std::string_view id);

}  // namespace engine::api::onboarding_tunnel_curation

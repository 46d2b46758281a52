/*
 * Turns scored pools into the final deck. curate_messages builds the pools and runs take_from_pool
 * over them in a fixed order, and the passes share one SelectionState, so what an early pass picks
 * uses up texts, conversation room and bucket room for the later ones. If the minimum size is
 * reached, balance_incoming then trades sent picks for received ones. interleave comes last,
 * because the balance step relies on the order in which entries were chosen. Entries refer to
 * candidates and texts by index, so both lists must keep their order throughout.
 */
#include "api/onboarding_tunnel_curation/selection.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "api/onboarding_tunnel_curation/text.h"

namespace engine::api::onboarding_tunnel_curation {
namespace {

// The share of received messages that the balance aims for.
constexpr double kIncomingShare = 0.58;

// Adds without wrapping: the test runs before the sum is formed. A conversation maximum of the
// largest 64-bit value stays that large after adding 2, where a wrapped sum of 1 would turn it
// into a tight cap.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t clamp(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return std::min(std::max(v, lo), hi); }

// Rounds down: 0.82 of 30 is 24.6 and gives 24. The factors used here are below 1, which keeps the
// product within the 64-bit range for the cast.
std::uint64_t floor_times(double factor, std::uint64_t x) {
  return static_cast<std::uint64_t>(factor * static_cast<double>(x));
}

// Uses find, so asking about an unseen conversation gives 0 without adding an entry.
std::uint64_t count_of(const std::unordered_map<std::string, std::uint64_t>& counts, const std::string& key) {
  const auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

std::uint64_t bucket_of(const CurationPools& pools, const Scored& e) {
  return time_bucket(pools.candidates[e.index].message_date, pools.min_date, pools.max_date);
}

}  // namespace

void take_from_pool(SelectionState& state, const CurationPools& pools, const std::vector<Scored>& pool,
                    std::uint64_t limit, std::uint64_t conversation_cap, std::uint64_t bucket_cap) {
  if (state.selected.size() >= limit || pool.empty()) return;
  // The second sweep starts again at the top of the pool. Entries taken in the first are passed
  // over because their text is already in selected_texts. The conversation cap holds in both
  // sweeps; only the bucket cap is lifted.
  for (const bool enforce_buckets : {true, false}) {
    for (const Scored& e : pool) {
      if (state.selected.size() >= limit) return;
      const TunnelMessageCandidate& c = pools.candidates[e.index];
      const std::string& text = pools.texts[e.index].normalized_text;
      if (state.selected_texts.contains(text)) continue;
      if (count_of(state.conversation_counts, c.chat_guid) >= conversation_cap) continue;
      const std::uint64_t bucket = bucket_of(pools, e);
      if (enforce_buckets) {
        const auto it = state.bucket_counts.find(bucket);
        if ((it == state.bucket_counts.end() ? 0 : it->second) >= bucket_cap) continue;
      }
      state.selected.push_back(e);
      state.selected_texts.insert(text);
      ++state.conversation_counts[c.chat_guid];
      // Counted in the second sweep too, so a bucket may end above its cap and then stays closed
      // to the first sweeps of later passes with the same or a lower cap.
      ++state.bucket_counts[bucket];
    }
  }
}

void balance_incoming(SelectionState& state, const CurationPools& pools, std::uint64_t per_conversation) {
  const auto& cs = pools.candidates;
  std::unordered_set<std::uint64_t> chosen;
  for (const Scored& e : state.selected) chosen.insert(e.index);
  // Highlight entries come before warm ones, and an entry in both pools is listed twice. Once its
  // first copy is swapped in, its text blocks the second.
  std::vector<Scored> reserve;
  for (const auto* pool : {&pools.highlight_pool, &pools.warm_pool})
    for (const Scored& e : *pool)
      if (!cs[e.index].is_from_me && !chosen.contains(e.index)) reserve.push_back(e);
  if (reserve.empty()) return;

  const auto n = static_cast<std::uint64_t>(state.selected.size());
  const auto k = static_cast<std::uint64_t>(std::count_if(state.selected.begin(), state.selected.end(),
                                                          [&](const Scored& e) { return !cs[e.index].is_from_me; }));
  const auto share = static_cast<std::uint64_t>(std::ceil(kIncomingShare * static_cast<double>(n)));
  // With 10 picks, 2 of them received, and a reserve of 3, this is min(6, 10, 5) = 5, so three
  // swaps are tried. It is an upper bound: the loop stops early when no partner fits.
  const std::uint64_t goal = std::min({share, n, add(k, reserve.size())});
  if (goal <= k) return;

  // Moves forward only, across all swaps. A reserve entry passed over once is not tried again,
  // even if a later swap frees its text or conversation.
  std::size_t cursor = 0;
  for (std::uint64_t swap = 0; swap < goal - k; ++swap) {
    const Scored* incoming = nullptr;
    for (; cursor < reserve.size(); ++cursor) {
      const Scored& e = reserve[cursor];
      const TunnelMessageCandidate& c = cs[e.index];
      if (!state.selected_texts.contains(pools.texts[e.index].normalized_text) &&
          count_of(state.conversation_counts, c.chat_guid) < per_conversation) {
        incoming = &e;
        ++cursor;
        break;
      }
    }
    if (incoming == nullptr) return;

    auto outgoing = state.selected.end();
    // Walks back from the end to find the latest sent pick. The count above 1 means a swap never
    // removes the last pick of a conversation.
    for (auto it = state.selected.end(); it != state.selected.begin();) {
      --it;
      const TunnelMessageCandidate& c = cs[it->index];
      if (c.is_from_me && count_of(state.conversation_counts, c.chat_guid) > 1) {
        outgoing = it;
        break;
      }
    }
    // Nothing has been changed for this swap yet, so returning here leaves the selection and its
    // counts in step.
    if (outgoing == state.selected.end()) return;

    // Copied first, because erase invalidates the iterator. `incoming` stays valid, since it
    // points into reserve, which no longer changes.
    const std::uint64_t out_index = outgoing->index;
    state.selected.erase(outgoing);
    state.selected_texts.erase(pools.texts[out_index].normalized_text);
    auto& out_count = state.conversation_counts[cs[out_index].chat_guid];
    if (out_count > 0) --out_count;

    state.selected.push_back(*incoming);
    state.selected_texts.insert(pools.texts[incoming->index].normalized_text);
    ++state.conversation_counts[cs[incoming->index].chat_guid];
  }
}

std::vector<Scored> interleave(const std::vector<Scored>& selected,
                               const std::vector<TunnelMessageCandidate>& candidates) {
  std::vector<Scored> received;
  std::vector<Scored> sent;
  for (const Scored& e : selected) (candidates[e.index].is_from_me ? sent : received).push_back(e);
  std::vector<Scored> deck;
  deck.reserve(selected.size());
  std::size_t r = 0;
  std::size_t s = 0;
  for (std::size_t position = 0; position < selected.size(); ++position) {
    const bool want_sent = position % 3 == 1;
    // When the received side is used up, a sent entry must remain, because the two sides together
    // hold selected.size() entries. When the sent side is used up, its turns fall to the received
    // side.
    if ((want_sent && s < sent.size()) || r == received.size()) deck.push_back(sent[s++]);
    else deck.push_back(received[r++]);
  }
  return deck;
}

std::vector<OnboardingTunnelDeckMessage> curate_messages(std::vector<TunnelMessageCandidate> candidates,
                                                         std::uint64_t target_deck_count,
                                                         std::uint64_t min_deck_size,
                                                         std::uint64_t max_messages_per_conversation) {
  if (candidates.empty()) return {};
  std::optional<CurationPools> built = build_curation_pools(std::move(candidates));
  if (!built) return {};
  const CurationPools& pools = *built;

  const std::uint64_t x = target_deck_count;
  const std::uint64_t c = max_messages_per_conversation;
  // An even share per time bucket plus 3, at least 8: a target of 120 gives 7 + 3 = 10, a target
  // of 0 gives 8.
  const auto b = std::max<std::uint64_t>(
      add(static_cast<std::uint64_t>(std::ceil(static_cast<double>(x) / 18.0)), 3), 8);
  const std::uint64_t wide_cap = std::max<std::uint64_t>(add(c, 2), 4);
  const std::uint64_t narrow_cap = clamp(c, 3, 5);

  SelectionState state;
  // Read before each pass, so limits written as n() plus a quota grant that pass its own room on
  // top of what is chosen so far.
  const auto n = [&] { return static_cast<std::uint64_t>(state.selected.size()); };
  // This limit is not held to x, so a target of 0 still admits ten early messages.
  take_from_pool(state, pools, pools.early_pool, clamp(x / 7, 10, 32), wide_cap, add(b, 8));
  // The limit is a total and not a quota: for a target of 120 this pass stops at 98 picks, early
  // ones included.
  take_from_pool(state, pools, pools.strong_incoming_pool, std::min(x, std::max<std::uint64_t>(floor_times(0.82, x), 24)),
                 wide_cap, add(b, 4));
  take_from_pool(state, pools, pools.strong_outgoing_pool,
                 std::min(x, add(n(), std::min(x, std::max<std::uint64_t>(floor_times(0.46, x), 14)))), wide_cap,
                 add(b, 4));
  take_from_pool(state, pools, pools.humour_pool, std::min(x, add(n(), std::min(x, std::max<std::uint64_t>(x / 5, 8)))),
                 narrow_cap, std::max<std::uint64_t>(b / 2, 6));
  // May fill the deck up to the target; the passes after it add something only if this pool ran
  // short.
  take_from_pool(state, pools, pools.signal_pool, x, c, b);
  take_from_pool(state, pools, pools.reacted_pool, std::min(x, add(n(), clamp(x / 5, 14, 36))), narrow_cap,
                 std::max<std::uint64_t>(b / 2, 8));
  take_from_pool(state, pools, pools.direct_warm_pool, std::min(x, add(n(), clamp(x / 10, 4, 14))), wide_cap, add(b, 4));
  take_from_pool(state, pools, pools.warm_pool, std::min(x, add(n(), clamp(x / 14, 3, 10))), add(c, 2), add(b, 8));
  // Adds at most four fillers, so a deck may still end below the minimum size, and it then skips
  // the balance step.
  if (n() < min_deck_size)
    take_from_pool(state, pools, pools.filler_pool, std::min(x, add(n(), std::min<std::uint64_t>(x, 4))), add(c, 1),
                   add(b, 6));

  if (n() >= min_deck_size && n() >= 1) balance_incoming(state, pools, c);
  if (state.selected.empty()) return {};
  return to_deck_messages(pools.candidates, interleave(state.selected, pools.candidates));
}

}  // namespace engine::api::onboarding_tunnel_curation

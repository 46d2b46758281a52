/*
 * Sorts harvested messages into scored pools that overlap in part. Long texts repeated across
 * conversations are dropped first; the remaining candidates and their prepared texts move into
 * parallel lists, and pool entries point into these by position. One pass then scores each
 * candidate for the highlight, warm, humour and filler pools, each with its own entry test and
 * formula. After sorting, the other pools are picked from the highlight and warm pools and mostly
 * inherit their order, so sorting has to come before picking.
 */
#include "api/onboarding_tunnel_curation/scoring.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "api/onboarding_tunnel_curation/unicode_text.h"

namespace engine::api::onboarding_tunnel_curation {
namespace {

// Grows by 0.42 per reaction up to five: 0.45 for one, 1.29 for three, 2.13 for five or more. Zero
// is handled first, since subtracting 1 from it would wrap.
double reaction_term(std::uint64_t r) {
  return r == 0 ? 0.0 : 0.45 + 0.42 * static_cast<double>(std::min<std::uint64_t>(r, 5) - 1);
}

// Same shape for laugh reactions, with the limit at three: 0.95, 1.33, then 1.71.
double laugh_term(std::uint64_t h) {
  return h == 0 ? 0.0 : 0.95 + 0.38 * static_cast<double>(std::min<std::uint64_t>(h, 3) - 1);
}

// The part of routine_score that warmth does not offset, never below zero, so warmth cancels the
// penalty but earns no bonus here. With no reaction, "Sorry for the delay, busy day" gives 1.34 -
// 0.4 * 0.24 = 1.244.
double routine_excess(const PreparedText& t, double reaction) {
  if (t.routine_score <= 0.0) return 0.0;
  return std::max(0.0, t.routine_score - (t.moment_score + 0.4 * t.emotion_word_score + 0.35 * reaction));
}

// The terms every scorer shares, computed once per candidate.
struct Terms {
  double reaction = 0.0;
  double laugh = 0.0;
  double excess = 0.0;
  // Grows slowly with the number of kept messages in the conversation, at most 0.28.
  double conversation = 0.0;
};

// A reaction halves the emotion bar and nearly halves the moment bar: one "love" (0.38) is too
// little alone but enough once somebody has reacted.
bool strong(const PreparedText& t, std::uint64_t r) {
  return t.has_signature_phrase || t.emotion_word_score >= 0.56 || t.moment_score >= 0.8 ||
         (r > 0 && (t.emotion_word_score >= 0.28 || t.moment_score >= 0.42 || t.energy_score >= 0.34));
}

// Looser than strong: with a reaction, emotion or moment above zero will do, and a laugh reaction
// in a direct conversation is enough by itself.
bool shows_signal(const PreparedText& t, const TunnelMessageCandidate& c) {
  return t.has_signature_phrase || t.emotion_word_score >= 0.56 || t.moment_score >= 0.8 ||
         (c.reaction_count > 0 && (t.emotion_word_score > 0.0 || t.moment_score > 0.0 || t.energy_score >= 0.34)) ||
         (c.haha_reaction_count > 0 && c.is_direct_conversation);
}

// Bytewise ascending: a proper prefix sorts first.
bool id_less(const std::string& a, const std::string& b) { return a < b; }

// A stable sort leaves entries that tie on everything, even the id, in candidate order, so equal
// input gives equal output.
template <typename Less>
void sort_pool(std::vector<Scored>& pool, Less less) {
  std::stable_sort(pool.begin(), pool.end(), less);
}

// Keeps the order of the source pool, so what is picked from a sorted pool needs no sorting again.
template <typename Keep>
std::vector<Scored> filter(const std::vector<Scored>& pool, Keep keep) {
  std::vector<Scored> out;
  for (const Scored& e : pool)
    if (keep(e)) out.push_back(e);
  return out;
}

}  // namespace

// Maps a date to its share of the range. Dates outside the range go to the nearest end, and a
// range without length gives bucket 0.
std::uint64_t time_bucket(std::int64_t date, std::int64_t min_date, std::int64_t max_date) {
  if (max_date <= min_date) return 0;
  // The difference of two 64-bit dates may not fit in 64 bits, so it is taken in 128.
  const auto span = static_cast<double>(static_cast<__int128>(max_date) - min_date);
  const auto offset = static_cast<double>(static_cast<__int128>(date) - min_date);
  // The upper bound stays below 1 so that max_date does not get an index equal to kTimeBuckets.
  const double x = std::clamp(offset / span, 0.0, 0.999);
  return static_cast<std::uint64_t>(static_cast<double>(kTimeBuckets) * x);
}

// A 64-bit FNV-1a hash of the id, cut to 0 to 9999. It replaces a random number, so the same id
// gets the same value in each run. The multiplication is meant to wrap, which is well defined for
// unsigned types.
std::uint64_t filler_jitter(std::string_view id) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char byte : id) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  }
  return hash % 10000;
}

// Takes the list by value because kept candidates are moved out of it. Positions in the pools
// refer to the kept list, not to the input.
std::optional<CurationPools> build_curation_pools(std::vector<TunnelMessageCandidate> candidates) {
  std::vector<PreparedText> texts = prepare_texts(candidates);

  // Spread check: long texts found in several conversations are chain messages.
  std::vector<bool> keep(candidates.size(), true);
  {
    // Keys and guids are views into texts and candidates, so the map must be gone before the
    // strings are moved; the enclosing block ends its life in time.
    std::unordered_map<std::string_view, std::unordered_set<std::string_view>> conversations_by_text;
    std::vector<bool> long_text(candidates.size(), false);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // Counted afresh on normalized_text, because the stored grapheme_count still includes
      // punctuation.
      long_text[i] = unicode::grapheme_count(texts[i].normalized_text) > kSpreadGraphemeLimit;
      // A set of guids, so a text repeated within one conversation counts once.
      if (long_text[i]) conversations_by_text[texts[i].normalized_text].insert(candidates[i].chat_guid);
    }
    // Needs a second loop, as the number of conversations is known only after all candidates are
    // seen.
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (long_text[i] && conversations_by_text[texts[i].normalized_text].size() >= kSpreadConversationLimit)
        keep[i] = false;
  }

  CurationPools p;
  const auto kept = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true));
  p.candidates.reserve(kept);
  p.texts.reserve(kept);
  // Both lists are filled in the same step, which keeps p.texts[i] the measures of
  // p.candidates[i].
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!keep[i]) continue;
    p.candidates.push_back(std::move(candidates[i]));
    p.texts.push_back(std::move(texts[i]));
  }
  // Must come before front() below, which needs at least one candidate.
  if (p.candidates.empty()) return std::nullopt;

  p.min_date = p.max_date = p.candidates.front().message_date;
  for (const TunnelMessageCandidate& c : p.candidates) {
    // Dropped messages are already gone, so they affect neither the sizes nor the date range.
    ++p.conversation_sizes[c.chat_guid];
    p.min_date = std::min(p.min_date, c.message_date);
    p.max_date = std::max(p.max_date, c.message_date);
  }

  const std::size_t n = p.candidates.size();
  std::vector<Terms> terms(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TunnelMessageCandidate& c = p.candidates[i];
    Terms& t = terms[i];
    t.reaction = reaction_term(c.reaction_count);
    t.laugh = laugh_term(c.haha_reaction_count);
    t.excess = routine_excess(p.texts[i], t.reaction);
    const auto size = p.conversation_sizes.find(c.chat_guid);
    const double s = size == p.conversation_sizes.end() ? 1.0 : static_cast<double>(size->second);
    // One message gives about 0.06 and nine give 0.2; the cap takes hold from 25 messages on.
    t.conversation = std::min(0.2 * std::log10(s + 1.0), 0.28);
  }

  for (std::size_t i = 0; i < n; ++i) {
    const TunnelMessageCandidate& c = p.candidates[i];
    const PreparedText& x = p.texts[i];
    const Terms& t = terms[i];
    const std::uint64_t r = c.reaction_count;
    const std::uint64_t h = c.haha_reaction_count;

    // A short reply such as "thank you" is long enough but gets in only with a reaction.
    if (x.grapheme_count >= 8 && !x.is_excluded && (!x.is_short_reply || r >= 1)) {
      // Alone in its conversation and without reactions, "i love you so much" gets 5.2 + 0.38 +
      // 0.06, and 0.22 more for the love signal, about 5.86.
      double score = x.phrase_score + x.moment_score + x.emotion_word_score + x.energy_score + t.reaction +
                     t.conversation - t.excess;
      if (x.has_love_signal) score += 0.22;
      if (x.has_tender_emoji) score += 0.08;
      if (x.has_laughter) score += 0.24;
      if (x.has_safety_word) score += 0.16;
      if (x.has_gratitude_phrase) score += 0.18;
      if (x.has_greeting) score += 0.12;
      if (score > 0.9) p.highlight_pool.push_back({i, score});
    }

    if (x.grapheme_count >= 10 && !x.is_excluded && x.word_count >= 3 && x.word_count <= 18 &&
        (!x.is_short_reply || r >= 1)) {
      // phrase_score is left out, so this pool favours other texts than the highlights. "i love
      // you so much", alone and without reactions, reaches about 0.54 and stays out; one reaction
      // adds 0.36 and takes it past 0.82.
      double score = 0.55 * x.moment_score + 0.65 * x.emotion_word_score + 0.55 * x.energy_score +
                     0.8 * t.reaction + 0.8 * t.conversation - 0.7 * t.excess;
      if (x.has_greeting) score += 0.18;
      if (x.has_affection_word) score += 0.24;
      if (x.has_arrival_phrase) score += 0.24;
      if (x.has_care_phrase) score += 0.18;
      if (score > 0.82) p.warm_pool.push_back({i, score});
    }

    // A laugh reaction in a direct conversation is required. There is no score threshold, so
    // whatever passes this test enters the pool.
    if (c.is_direct_conversation && h >= 1 && x.grapheme_count >= 4 && !x.is_excluded && x.word_count <= 18 &&
        unicode::grapheme_count(c.text) <= 140 && (!x.is_short_reply || r >= 2)) {
      double score = 3.1 + t.laugh + 0.45 * t.reaction + 0.55 * t.conversation + 0.5 * x.moment_score +
                     0.35 * x.emotion_word_score + 0.35 * x.energy_score - 0.45 * t.excess;
      if (x.has_laugh_marker) score += 0.18;
      p.humour_pool.push_back({i, score});
    }

    if (x.grapheme_count >= 12 && !x.is_excluded && x.word_count >= 4 && x.word_count <= 18 &&
        unicode::grapheme_count(c.text) <= 120 && !x.is_short_reply && t.excess < 0.6) {
      const auto b = static_cast<double>(time_bucket(c.message_date, p.min_date, p.max_date));
      const auto j = static_cast<double>(filler_jitter(c.id));
      // The first part falls from 1.0 in bucket 0 to 0.72 in bucket 17, which favours older
      // messages; the second adds 0.72 to just under 0.96 by id, so messages of similar date are
      // mixed.
      const double score = (1.0 - 0.28 * b / 17.0) + (0.72 + 0.24 * j / 10000.0) + 0.22 * t.reaction +
                           0.16 * t.laugh + 0.22 * x.emotion_word_score + 0.2 * x.energy_score - 0.8 * t.excess;
      p.filler_pool.push_back({i, score});
    }
  }

  // The comparators look candidates up by position, so p.candidates must not change from here on.
  const auto& cs = p.candidates;
  sort_pool(p.highlight_pool, [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (cs[a.index].reaction_count != cs[b.index].reaction_count)
      return cs[a.index].reaction_count > cs[b.index].reaction_count;
    return id_less(cs[a.index].id, cs[b.index].id);
  });
  sort_pool(p.warm_pool, [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (cs[a.index].reaction_count != cs[b.index].reaction_count)
      return cs[a.index].reaction_count > cs[b.index].reaction_count;
    return id_less(cs[a.index].id, cs[b.index].id);
  });
  // Laugh reactions break ties before the general count does.
  sort_pool(p.humour_pool, [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (cs[a.index].haha_reaction_count != cs[b.index].haha_reaction_count)
      return cs[a.index].haha_reaction_count > cs[b.index].haha_reaction_count;
    if (cs[a.index].reaction_count != cs[b.index].reaction_count)
      return cs[a.index].reaction_count > cs[b.index].reaction_count;
    return id_less(cs[a.index].id, cs[b.index].id);
  });
  sort_pool(p.filler_pool, [&](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return id_less(cs[a.index].id, cs[b.index].id);
  });

  // Entries keep their highlight score, but the order changes: reaction count leads and the score
  // only breaks ties.
  p.reacted_pool = filter(p.highlight_pool, [&](const Scored& e) { return cs[e.index].reaction_count > 0; });
  sort_pool(p.reacted_pool, [&](const Scored& a, const Scored& b) {
    if (cs[a.index].reaction_count != cs[b.index].reaction_count)
      return cs[a.index].reaction_count > cs[b.index].reaction_count;
    if (a.score != b.score) return a.score > b.score;
    return id_less(cs[a.index].id, cs[b.index].id);
  });

  // Shared by the two strong pools, which differ only in who sent the message.
  const auto strong_entry = [&](const Scored& e, bool from_me) {
    const TunnelMessageCandidate& c = cs[e.index];
    return c.is_from_me == from_me && c.is_direct_conversation && e.score >= 1.45 &&
           strong(p.texts[e.index], c.reaction_count);
  };
  p.strong_incoming_pool = filter(p.highlight_pool, [&](const Scored& e) { return strong_entry(e, false); });
  p.strong_outgoing_pool = filter(p.highlight_pool, [&](const Scored& e) { return strong_entry(e, true); });
  // Has a lower score bar than the strong pools and also admits group conversations.
  p.signal_pool = filter(p.highlight_pool, [&](const Scored& e) {
    return e.score >= 1.3 && shows_signal(p.texts[e.index], cs[e.index]);
  });

  std::unordered_set<std::uint64_t> highlighted;
  highlighted.reserve(p.highlight_pool.size());
  for (const Scored& e : p.highlight_pool) highlighted.insert(e.index);
  // Received messages come first and sent ones after them, each group in warm order, so the pool
  // as a whole is not sorted by score.
  for (const bool from_me : {false, true}) {
    for (const Scored& e : p.warm_pool) {
      const TunnelMessageCandidate& c = cs[e.index];
      if (c.is_direct_conversation && c.is_from_me == from_me && !highlighted.contains(e.index))
        p.direct_warm_pool.push_back(e);
    }
  }

  // When all dates are equal there is no early part, and early_pool stays empty.
  if (p.max_date > p.min_date) {
    // The end of the first third of the range, itself included: dates from 1000 to 4000 give 2000.
    const auto cutoff =
        static_cast<std::int64_t>(p.min_date + (static_cast<__int128>(p.max_date) - p.min_date) / 3);
    // Highlights come before warm entries. A candidate in both pools is entered twice, each time
    // with that pool's score.
    for (const auto* pool : {&p.highlight_pool, &p.warm_pool})
      for (const Scored& e : *pool)
        if (cs[e.index].message_date <= cutoff) p.early_pool.push_back(e);
  }
  return p;
}

}  // namespace engine::api::onboarding_tunnel_curation

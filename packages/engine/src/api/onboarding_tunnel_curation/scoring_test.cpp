/*
 * Checks build_curation_pools and its helpers time_bucket and filler_jitter against values worked
 * out by hand. A test lists its messages as Spec rows, make() turns them into candidates, and the
 * resulting pools are compared by score or, through ids(), by message id in pool order. The size
 * of a conversation feeds into the score, so rows that share a chat influence each other, and
 * adding one can shift the expected numbers of its neighbours. pad() uses this to steer a score
 * exactly onto a threshold.
 */
#include "api/onboarding_tunnel_curation/scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "api/onboarding_tunnel_curation/pool_ids_test_support.h"

namespace engine::api::onboarding_tunnel_curation {
namespace {

// Rows are brace-initialised in field order and may stop early, so new fields belong at the end; a
// row without the trailing values is a received message in a direct conversation with no
// reactions.
struct Spec {
  std::string id;
  std::string chat;
  std::string text;
  std::int64_t date = 0;
  std::uint64_t reactions = 0;
  std::uint64_t hahas = 0;
  bool direct = true;
  bool from_me = false;
};

std::vector<TunnelMessageCandidate> make(const std::vector<Spec>& specs) {
  std::vector<TunnelMessageCandidate> out;
  for (const Spec& s : specs) {
    TunnelMessageCandidate c;
    c.id = s.id;
    c.chat_guid = s.chat;
    c.text = s.text;
    c.message_date = s.date;
    c.reaction_count = s.reactions;
    c.haha_reaction_count = s.hahas;
    c.is_direct_conversation = s.direct;
    c.is_from_me = s.from_me;
    out.push_back(c);
  }
  return out;
}

// The expected share of a conversation with s kept candidates: 1 gives about 0.06, 9 give 0.2, and
// from 25 on the cap of 0.28 holds.
double conversation_term(double s) { return std::min(0.2 * std::log10(s + 1.0), 0.28); }

TEST(CurationScoring, TimeBuckets) {
  // With a span of 1000 a bucket is 1000 / 18, about 55.6 wide, so 55 is still in bucket 0 and 56
  // is in bucket 1. The newest date would come out as 18 and is held at 17. Dates outside the
  // range go to the nearest end, and an empty or reversed range gives 0.
  struct Case {
    std::int64_t date, min, max;
    std::uint64_t bucket;
  } cases[] = {
      {0, 0, 1000, 0},      {55, 0, 1000, 0},     {56, 0, 1000, 1},  {500, 0, 1000, 9},
      {1000, 0, 1000, 17},  {999, 0, 1000, 17},   {-5, 0, 1000, 0},  {5000, 0, 1000, 17},
      {7, 7, 7, 0},         {7, 9, 3, 0},
      {INT64_MAX, INT64_MIN, INT64_MAX, 17},  // the span does not overflow
      {0, INT64_MIN, INT64_MAX, 9},
  };
  for (const Case& c : cases) EXPECT_EQ(time_bucket(c.date, c.min, c.max), c.bucket) << c.date;
}

TEST(CurationScoring, FillerJitterIsFnv1a) {
  // With no bytes to mix in, the hash is still its start value, so this pins the start value and
  // the next line pins one full round.
  EXPECT_EQ(filler_jitter(""), 14695981039346656037ULL % 10000);
  EXPECT_EQ(filler_jitter("a"), 0xaf63dc4c8601ec8cULL % 10000);
}

TEST(CurationScoring, SpreadCheckDropsLongTextsInThreeConversations) {
  const std::string long41(41, 'x');
  const std::string long40(40, 'y');
  // The check needs both a length above 40 and three different conversations. The b rows occur
  // three times but in two conversations only, and the y rows reach four conversations with
  // exactly 40 graphemes, so both groups stay.
  auto pools = build_curation_pools(make({
      {"a1", "c1", long41}, {"a2", "c2", long41}, {"a3", "c3", long41 + "!"},  // same normalised text
      {"b1", "c1", long41 + "z"}, {"b2", "c2", long41 + "z"}, {"b3", "c2", long41 + "z"},  // 2 conversations
      {"y1", "c1", long40}, {"y2", "c2", long40}, {"y3", "c3", long40}, {"y4", "c4", long40},
  }));
  ASSERT_TRUE(pools.has_value());
  // Wraps every kept candidate in an entry, in input order, so that ids() can list the candidates
  // themselves and not a pool.
  EXPECT_EQ(ids(*pools, [&] {
              std::vector<Scored> all;
              for (std::uint64_t i = 0; i < pools->candidates.size(); ++i) all.push_back({i, 0});
              return all;
            }()),
            (std::vector<std::string>{"b1", "b2", "b3", "y1", "y2", "y3", "y4"}));
  EXPECT_EQ(pools->texts.size(), 7u);
  // Sizes count kept candidates only: b2, b3 and y2 make 3 for c2, where the dropped a2 would have
  // made it 4.
  EXPECT_EQ(pools->conversation_sizes.at("c2"), 3u);
  EXPECT_EQ(pools->conversation_sizes.at("c3"), 1u);

  // When every text is dropped, the result is an empty optional and not a set of empty pools.
  EXPECT_FALSE(build_curation_pools(make({{"a1", "c1", long41}, {"a2", "c2", long41}, {"a3", "c3", long41}})));
}

TEST(CurationScoring, ScoresOfOneLovingMessage) {
  auto pools = build_curation_pools(make({{"m1", "c1", "i love you so much", 1000, 0, 0, true, false}}));
  ASSERT_TRUE(pools.has_value());
  // The message is alone in its conversation, so the term is 0.2 * log10(2), about 0.06.
  const double c = conversation_term(1);
  ASSERT_EQ(pools->highlight_pool.size(), 1u);
  EXPECT_NEAR(pools->highlight_pool[0].score, 5.2 + 0.38 + c + 0.22, 1e-9);
  // In numbers: 0.247 + 0.048 + 0.24 is about 0.54.
  EXPECT_TRUE(pools->warm_pool.empty());  // 0.65 * 0.38 + 0.8 * C + 0.24 stays below 0.82
  EXPECT_TRUE(pools->humour_pool.empty());
  ASSERT_EQ(pools->filler_pool.size(), 1u);
  // The jitter is taken from the function itself, so this test checks its weight of 0.24 in the
  // filler score and not the hash.
  const double jitter = static_cast<double>(filler_jitter("m1"));
  EXPECT_NEAR(pools->filler_pool[0].score, 1.0 + 0.72 + 0.24 * jitter / 10000 + 0.22 * 0.38, 1e-9);
  EXPECT_EQ(pools->strong_incoming_pool.size(), 1u);
  EXPECT_TRUE(pools->strong_outgoing_pool.empty());
  EXPECT_EQ(pools->signal_pool.size(), 1u);
  EXPECT_TRUE(pools->early_pool.empty());  // one date only
  EXPECT_EQ(pools->min_date, 1000);
  EXPECT_EQ(pools->max_date, 1000);
}

TEST(CurationScoring, HumourPoolTakesDirectMessagesWithLaughs) {
  auto pools = build_curation_pools(make({
      {"h1", "c1", "that dog in the hat haha", 0, 1, 2, true, false},
      {"h2", "c2", "group joke here", 0, 1, 2, false, false},   // not direct
      {"h3", "c1", "no laughs here at all", 0, 3, 0, true, false},  // no haha reaction
      {"h4", "c1", "lol", 0, 1, 1, true, true},                   // short reply, one reaction
      {"h5", "c1", "haha", 0, 2, 1, true, true},                  // short reply, two reactions
  }));
  ASSERT_TRUE(pools.has_value());
  EXPECT_EQ(ids(*pools, pools->humour_pool), (std::vector<std::string>{"h1", "h5"}));
  // The conversation term counts all four c1 rows, including h3 and h4, which do not enter the
  // pool.
  const double c = conversation_term(4);
  // h1: 3.1 + L(2) + 0.45 R(1) + 0.55 C + laugh marker
  EXPECT_NEAR(pools->humour_pool[0].score, 3.1 + 1.33 + 0.45 * 0.45 + 0.55 * c + 0.18, 1e-9);
}

TEST(CurationScoring, ShortRepliesNeedReactions) {
  auto pools = build_curation_pools(make({
      {"s0", "c1", "see you there", 0, 0, 0},
      {"s1", "c2", "thank you", 0, 1, 0},
  }));
  ASSERT_TRUE(pools.has_value());
  // "see you there" without reactions: neither highlight, warm nor filler.
  for (const auto* pool : {&pools->highlight_pool, &pools->warm_pool, &pools->filler_pool})
    for (const Scored& e : *pool) EXPECT_NE(pools->candidates[e.index].id, "s0");
  // With one reaction a short reply may be scored: 0.45 + C stays below 0.9, so it is not highlighted,
  // but it is not blocked either (checked by the reaction order below).
  auto reacted = build_curation_pools(make({{"s2", "c1", "see you there", 0, 5, 0}}));
  ASSERT_TRUE(reacted.has_value());
  ASSERT_EQ(reacted->highlight_pool.size(), 1u);  // 2.13 + C
  EXPECT_EQ(reacted->reacted_pool.size(), 1u);
}

TEST(CurationScoring, OrdersBreakTiesByReactionsThenId) {
  auto pools = build_curation_pools(make({
      {"b", "c1", "miss you so much", 0, 0, 0},
      {"a", "c1", "miss you so much!", 0, 0, 0},
      {"c", "c1", "miss you so much!!", 0, 1, 0},
      {"ab", "c1", "miss you so much.", 0, 0, 0},
  }));
  ASSERT_TRUE(pools.has_value());
  // The input order is b, a, c, ab, so the expected order cannot come from the list itself. The
  // entry with a reaction leads, and the others follow by plain string comparison, in which "a"
  // comes before "ab".
  EXPECT_EQ(ids(*pools, pools->highlight_pool), (std::vector<std::string>{"c", "a", "ab", "b"}));
  EXPECT_EQ(ids(*pools, pools->reacted_pool), (std::vector<std::string>{"c"}));
}

TEST(CurationScoring, ReactedPoolOrdersByReactionCount) {
  auto pools = build_curation_pools(make({
      {"x", "c1", "i love you so much", 0, 1, 0},
      {"y", "c2", "that was fun today", 0, 4, 0},
      {"z", "c3", "proud of you kiddo", 0, 2, 0},
      {"w", "c4", "nothing at all here", 0, 0, 0},
  }));
  ASSERT_TRUE(pools.has_value());
  // The pool follows the count 4, 2, 1 and not the warmth of the text: x has the loving text that
  // scores above 5.2 in an earlier test, yet it comes last. Without a reaction w is absent.
  EXPECT_EQ(ids(*pools, pools->reacted_pool), (std::vector<std::string>{"y", "z", "x"}));
}

// Conversations padded with plain texts to a given number of kept candidates (for the conversation term).
void pad(std::vector<Spec>& specs, const std::string& chat, std::size_t size) {
  // Counts the rows the chat already has, so `size` is the final total: c30 starts with two rows
  // and gets 28 more. The number in each padding text keeps the texts distinct, and a chat that is
  // already large enough gets none.
  std::size_t have = 0;
  for (const Spec& s : specs) have += s.chat == chat;
  for (std::size_t i = have; i < size; ++i) specs.push_back({chat + "-pad" + std::to_string(i), chat, "pad " + std::to_string(i) + " of it"});
}

TEST(CurationScoring, PoolThresholdsAreExact) {
  // Highlight: 0.3 + 0.16 + 0.16 (grateful, laugh, best) + 0.28 (30 candidates) = 0.9 exactly, which is
  // not above 0.9; "sweet" lifts the twin above it.
  // Strong incoming: 0.6 (grateful, thankful) + 0.2 (capitals) + 0.45 (one reaction) + 0.2 (9 candidates)
  // = 1.45 exactly, which is enough; with 8 candidates in the conversation it falls short.
  std::vector<Spec> specs = {
      {"at_0.9", "c30", "grateful we laugh the best"},
      {"above_0.9", "c30", "grateful we laugh the best, sweet"},
      {"at_1.45", "c9", "GRATEFUL AND THANKFUL", 0, 1},
      {"below_1.45", "c8", "GRATEFUL AND THANKFUL TOO", 0, 1},
  };
  // Padding has to come after all real rows are listed, because it fills up to a total. The sizes
  // set the term: 30 is past the cap and gives 0.28, 9 gives 0.2, and 8 gives about 0.191.
  pad(specs, "c30", 30);
  pad(specs, "c9", 9);
  pad(specs, "c8", 8);
  auto pools = build_curation_pools(make(specs));
  ASSERT_TRUE(pools.has_value());
  std::map<std::string, double> highlight;
  for (const Scored& e : pools->highlight_pool) highlight[pools->candidates[e.index].id] = e.score;
  EXPECT_FALSE(highlight.contains("at_0.9"));
  EXPECT_TRUE(highlight.contains("above_0.9"));
  // operator[] on the map would insert a score of 0 for an absent id, and 0 would pass the
  // less-than check below, so presence is asserted first.
  ASSERT_TRUE(highlight.contains("at_1.45"));
  // Compared without a tolerance, because membership at the threshold depends on the exact double;
  // adding the terms in another order could change its last bit.
  EXPECT_EQ(highlight["at_1.45"], 1.45);
  ASSERT_TRUE(highlight.contains("below_1.45"));
  EXPECT_LT(highlight["below_1.45"], 1.45);
  EXPECT_EQ(ids(*pools, pools->strong_incoming_pool), (std::vector<std::string>{"at_1.45"}));
}

TEST(CurationScoring, DerivedPools) {
  auto pools = build_curation_pools(make({
      {"in", "c1", "proud of you", 0, 0, 0, true, false},
      {"out", "c2", "proud of you always", 10, 0, 0, true, true},
      {"group", "c3", "proud of you all", 20, 0, 0, false, false},
      // Warm but not highlighted: the affection and arrival bonuses count only in the warm score.
      {"warm", "c4", "miss the sweet lake, waiting outside", 30, 0, 0, true, false},
      {"warm_me", "c5", "miss our sweet lake, waiting outside", 40, 0, 0, true, true},
      {"late", "c6", "proud of you forever", 90, 0, 0, true, false},
  }));
  ASSERT_TRUE(pools.has_value());
  // "group" has the same phrase but is not a direct conversation, and it is in neither of the two
  // strong pools.
  EXPECT_EQ(ids(*pools, pools->strong_incoming_pool), (std::vector<std::string>{"in", "late"}));
  EXPECT_EQ(ids(*pools, pools->strong_outgoing_pool), (std::vector<std::string>{"out"}));
  // Direct warm entries not in the highlight pool: received first, then sent.
  EXPECT_EQ(ids(*pools, pools->direct_warm_pool), (std::vector<std::string>{"warm", "warm_me"}));
  // The early third reaches date 30: highlight entries, then warm entries.
  std::vector<std::string> early = ids(*pools, pools->early_pool);
  // Dates run from 0 to 90, so the third ends at 30 and includes it: "in", "out" and "group" come
  // from the highlight pool and "warm" sits right on the limit. "warm_me" at 40 and "late" at 90
  // are outside.
  EXPECT_EQ(early.back(), "warm");
  EXPECT_EQ(early.size(), 4u);
}

}  // namespace
}  // namespace engine::api::onboarding_tunnel_curation

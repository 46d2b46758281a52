/*
 * Tests the selection steps first one by one and then through curate_messages. The step tests use
 * board() to build pools by hand, without any scoring, so that pool order, dates and texts are
 * fully controlled; BalanceBoard adds a selection that is already filled. The tests of the whole
 * path start from plain candidates and depend on the real scoring, so they mostly check properties
 * such as size, caps and order of sent and received messages. Their texts come from word(),
 * because a repeated normalised text is chosen only once.
 */
#include "api/onboarding_tunnel_curation/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "api/onboarding_tunnel_curation/pool_ids_test_support.h"

namespace engine::api::onboarding_tunnel_curation {
namespace {

// One candidate of a hand-built board. Its position in the list is the index that Scored entries
// use to refer to it.
struct Row {
  std::string id;
  std::string chat;
  std::int64_t date = 0;
  bool from_me = false;
  std::string text;  // used as the normalised text
};

// Pools built by hand: candidates and normalised texts only; pools are filled by each test.
CurationPools board(const std::vector<Row>& rows, std::int64_t min_date, std::int64_t max_date) {
  CurationPools p;
  for (const Row& r : rows) {
    TunnelMessageCandidate c;
    c.id = r.id;
    c.chat_guid = r.chat;
    c.message_date = r.date;
    c.is_from_me = r.from_me;
    c.text = r.text;
    p.candidates.push_back(c);
    // Of the prepared text only normalized_text is set, the one field of it that the selection
    // steps read. It must be pushed once per candidate to keep both lists aligned.
    PreparedText t;
    t.normalized_text = r.text;
    p.texts.push_back(t);
  }
  p.min_date = min_date;
  p.max_date = max_date;
  return p;
}

// All scores are equal, since a quota pass goes by the order of the pool and does not look at the
// score.
std::vector<Scored> entries(std::initializer_list<std::uint64_t> indices) {
  std::vector<Scored> out;
  for (std::uint64_t i : indices) out.push_back({i, 1.0});
  return out;
}

TEST(DeckSelection, QuotaPass) {
  const CurationPools p = board(
      {
          {"c0", "A", 0, false, "t0"},
          {"c1", "A", 0, false, "t1"},
          {"c2", "B", 0, false, "t2"},
          {"c3", "B", 0, false, "t0"},  // the same normalised text as c0
          {"c4", "C", 100, false, "t4"},
          {"c5", "A", 100, false, "t5"},
      },
      0, 100);
  const std::vector<Scored> pool = entries({0, 1, 2, 3, 4, 5});
  // Date 0 falls into bucket 0 and date 100 into bucket 17. With a bucket cap of 2, the first
  // sweep takes c0 and c1, refuses c2 because bucket 0 is full, passes over c3 for its text and
  // takes c4 and c5; the second sweep then adds c2. With a conversation cap of 1, c1 and c5 are
  // refused in both sweeps because A already has c0.
  struct Case {
    const char* name;
    std::uint64_t limit, conversation_cap, bucket_cap;
    std::vector<std::string> chosen;
  } cases[] = {
      {"limit", 2, 10, 10, {"c0", "c1"}},
      {"zero limit", 0, 10, 10, {}},
      {"conversation cap and duplicate text", 10, 1, 10, {"c0", "c2", "c4"}},
      {"bucket cap, then a second sweep", 10, 10, 2, {"c0", "c1", "c4", "c5", "c2"}},
      {"limit reached in the first sweep", 4, 10, 2, {"c0", "c1", "c4", "c5"}},
      {"bucket cap 1", 10, 10, 1, {"c0", "c4", "c1", "c2", "c5"}},
      {"zero bucket cap admits only in the second sweep", 10, 10, 0, {"c0", "c1", "c2", "c4", "c5"}},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, as counts and texts would otherwise carry over from the one
    // before.
    SelectionState state;
    take_from_pool(state, p, pool, c.limit, c.conversation_cap, c.bucket_cap);
    EXPECT_EQ(ids(p, state.selected), c.chosen) << c.name;
  }
}

TEST(DeckSelection, QuotaPassCarriesCountsOver) {
  // The oldest and newest date are equal, which puts all three candidates into bucket 0.
  const CurationPools p = board({{"a", "A", 0, false, "x"}, {"b", "A", 0, false, "y"}, {"c", "B", 0, false, "z"}}, 0, 0);
  SelectionState state;
  take_from_pool(state, p, entries({0}), 10, 5, 5);
  // The limit counts every chosen entry, and the conversation count of A is already 1.
  take_from_pool(state, p, entries({0, 1, 2}), 2, 1, 5);
  EXPECT_EQ(ids(p, state.selected), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(state.conversation_counts.at("A"), 1u);
  EXPECT_EQ(state.bucket_counts.at(0), 2u);
  // An empty pool returns at once, although the limit of 10 would leave room.
  take_from_pool(state, p, {}, 10, 10, 10);
  EXPECT_EQ(state.selected.size(), 2u);
}

TEST(DeckSelection, Interleave) {
  // The first case fills positions 1 and 4 with sent entries. In the second the only received
  // entry is used at position 0, so sent entries take all the rest, including position 2, which
  // would be a received turn.
  struct Case {
    std::vector<Row> rows;  // in selection order
    std::vector<std::string> deck;
  } cases[] = {
      {{{"R1", "", 0, false, ""}, {"R2", "", 0, false, ""}, {"S1", "", 0, true, ""}, {"R3", "", 0, false, ""},
        {"S2", "", 0, true, ""}, {"R4", "", 0, false, ""}, {"R5", "", 0, false, ""}},
       {"R1", "S1", "R2", "R3", "S2", "R4", "R5"}},
      {{{"S1", "", 0, true, ""}, {"S2", "", 0, true, ""}, {"R1", "", 0, false, ""}, {"S3", "", 0, true, ""}},
       {"R1", "S1", "S2", "S3"}},
      {{{"S1", "", 0, true, ""}, {"S2", "", 0, true, ""}}, {"S1", "S2"}},
      {{{"R1", "", 0, false, ""}, {"R2", "", 0, false, ""}}, {"R1", "R2"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    const CurationPools p = board(c.rows, 0, 0);
    std::vector<Scored> selected;
    for (std::uint64_t i = 0; i < c.rows.size(); ++i) selected.push_back({i, 0});
    EXPECT_EQ(ids(p, interleave(selected, p.candidates)), c.deck);
  }
}

// 5 received and 15 sent chosen (sent in 5 conversations of 3), 10 received in the reserve.
struct BalanceBoard {
  // Indices 0 to 4 are r1 to r5, 5 to 19 are s1 to s15, and 20 to 29 are x1 to x10. The sent
  // conversations are S0 with s1 to s3 up to S4 with s13 to s15. Both pools start empty, and each
  // test fills the reserve it needs.
  CurationPools pools;
  SelectionState state;

  BalanceBoard() {
    std::vector<Row> rows;
    for (int i = 1; i <= 5; ++i) rows.push_back({"r" + std::to_string(i), "R" + std::to_string(i), 0, false, "r" + std::to_string(i)});
    for (int i = 1; i <= 15; ++i)
      rows.push_back({"s" + std::to_string(i), "S" + std::to_string((i - 1) / 3), 0, true, "s" + std::to_string(i)});
    for (int i = 1; i <= 10; ++i) rows.push_back({"x" + std::to_string(i), "X" + std::to_string(i), 0, false, "x" + std::to_string(i)});
    pools = board(rows, 0, 0);
    // Selects the first 20 rows only, which leaves the x rows free. Texts and counts are updated
    // along with the list, as take_from_pool does; bucket counts are left out because the balance
    // step does not read them.
    for (std::uint64_t i = 0; i < 20; ++i) {
      const auto& c = pools.candidates[i];
      state.selected.push_back({i, 1.0});
      state.selected_texts.insert(pools.texts[i].normalized_text);
      ++state.conversation_counts[c.chat_guid];
    }
  }
};

TEST(DeckSelection, IncomingBalanceSwapsLatestSentOfBusyConversations) {
  BalanceBoard b;
  // x1 to x5 go into the highlight pool and x6 to x10 into the warm pool, so the seventh swap has
  // to reach into the warm pool.
  for (std::uint64_t i = 20; i < 25; ++i) b.pools.highlight_pool.push_back({i, 2.0});
  for (std::uint64_t i = 25; i < 30; ++i) b.pools.warm_pool.push_back({i, 1.0});
  // From the end, s15 and s14 leave, then s13 is the last pick of S4 and stays. In the same way
  // s12 and s11 leave S3, s9 and s8 leave S2, and s6 leaves S1, which makes seven.
  balance_incoming(b.state, b.pools, 8);
  // goal = min(ceil(0.58 * 20), 20, 5 + 10) = 12: seven swaps.
  EXPECT_EQ(ids(b.pools, b.state.selected),
            (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "s1", "s2", "s3", "s4", "s5", "s7", "s10",
                                      "s13", "x1", "x2", "x3", "x4", "x5", "x6", "x7"}));
  EXPECT_FALSE(b.state.selected_texts.contains("s15"));
  EXPECT_TRUE(b.state.selected_texts.contains("x7"));
  EXPECT_EQ(b.state.conversation_counts.at("S4"), 1u);
  EXPECT_EQ(b.state.conversation_counts.at("X7"), 1u);
}

TEST(DeckSelection, IncomingBalanceSkipsUnfitReserveAndStops) {
  {
    // Reserve entries whose text is chosen, whose conversation is full, or that are already chosen are
    // passed over.
    BalanceBoard b;
    b.pools.texts[20].normalized_text = "r1";            // x1's text is already in the deck
    b.pools.candidates[21].chat_guid = "S0";             // x2's conversation is at the cap of 3 below
    b.pools.highlight_pool = {{0, 5.0}, {20, 2.0}, {21, 2.0}, {22, 2.0}};  // r1 is chosen already
    // x3 replaces s15 in the first swap. The second swap finds the reserve at its end and returns
    // before anything is removed, so s14 stays.
    balance_incoming(b.state, b.pools, 3);
    // goal = min(12, 20, 5 + 3) = 8: three swaps wanted, one fit entry.
    EXPECT_EQ(b.state.selected.size(), 20u);
    EXPECT_EQ(ids(b.pools, b.state.selected).back(), "x3");
    EXPECT_EQ(std::count(b.state.selected.begin(), b.state.selected.end(), Scored{22, 2.0}), 1);
    EXPECT_FALSE(b.state.selected_texts.contains("s15"));
    EXPECT_TRUE(b.state.selected_texts.contains("s14"));
  }
  {
    // No sent pick of a conversation with two or more picks: nothing changes.
    CurationPools p = board({{"r", "A", 0, false, "r"}, {"s", "B", 0, true, "s"}, {"x", "C", 0, false, "x"}}, 0, 0);
    // One swap is wanted, as ceil(0.58 * 2) is 2 and one pick is received. "x" would fit, but "s"
    // is the only pick of B and may not leave.
    p.highlight_pool = {{2, 1.0}};
    SelectionState state;
    for (std::uint64_t i = 0; i < 2; ++i) {
      state.selected.push_back({i, 1.0});
      state.selected_texts.insert(p.texts[i].normalized_text);
      ++state.conversation_counts[p.candidates[i].chat_guid];
    }
    balance_incoming(state, p, 8);
    EXPECT_EQ(ids(p, state.selected), (std::vector<std::string>{"r", "s"}));
  }
  {
    // An empty reserve leaves the selection as it is.
    BalanceBoard b;
    balance_incoming(b.state, b.pools, 8);
    EXPECT_EQ(b.state.selected.size(), 20u);
    EXPECT_EQ(ids(b.pools, b.state.selected).back(), "s15");
  }
}

// Builds input for the whole path. Reaction counts are not set here; a test that needs them sets
// them on the result.
TunnelMessageCandidate candidate(std::string id, std::string chat, std::string text, std::int64_t date, bool from_me,
                                 bool direct = true) {
  TunnelMessageCandidate c;
  c.id = std::move(id);
  c.chat_guid = std::move(chat);
  c.text = std::move(text);
  c.message_date = date;
  c.is_from_me = from_me;
  c.is_direct_conversation = direct;
  return c;
}

const char* const kWords[] = {"lake", "tacos", "movie", "beach", "concert", "garden", "roadtrip", "puppy",
                              "pizza", "museum", "snow", "hike", "boat", "party", "dinner", "picnic"};

// Two words picked by the two base-16 digits of i, so the result is different for each i below 256
// and then repeats. Tests with more messages combine it with further text.
std::string word(std::size_t i) { return std::string(kWords[i % 16]) + " " + kWords[(i / 16) % 16]; }

TEST(DeckSelection, EmptyInputsGiveEmptyDecks) {
  EXPECT_TRUE(curate_messages({}, 2500, 18, 8).empty());
  // Nothing scores: a single short reply.
  EXPECT_TRUE(curate_messages({candidate("a", "A", "ok", 0, false)}, 2500, 18, 8).empty());
}

TEST(DeckSelection, TargetZeroStillTakesTenEarlyMessages) {
  std::vector<TunnelMessageCandidate> cs;
  for (std::size_t i = 0; i < 60; ++i)
    cs.push_back(candidate("m" + std::to_string(100 + i), "chat" + std::to_string(i % 10),
                           "i miss you and the " + word(i), static_cast<std::int64_t>(i), i % 2 == 0));
  // The early pass has a limit of 10 even for a target of 0, and the limits of all later passes
  // come out as 0. Ten is below the minimum of 18, so no balancing follows either.
  const auto deck = curate_messages(cs, 0, 18, 8);
  ASSERT_EQ(deck.size(), 10u);
  // The number in the id minus 100 is the date. Dates run from 0 to 59, so the oldest third ends
  // at 19.
  for (const auto& m : deck) EXPECT_LE(std::stoi(m.id.substr(1)) - 100, 19) << m.id;  // the oldest third
}

TEST(DeckSelection, FillerPassTopsUpSmallDecks) {
  std::vector<TunnelMessageCandidate> cs;
  for (std::size_t i = 0; i < 30; ++i)
    cs.push_back(candidate("f" + std::to_string(i), "chat" + std::to_string(i), "we walked to the " + word(i) + " today",
                           static_cast<std::int64_t>(i), false));
  // Only the filler pass contributes here, and it adds at most four. The deck is returned although
  // it is smaller than the minimum of 18.
  EXPECT_EQ(curate_messages(cs, 2500, 18, 8).size(), 4u);
}

TEST(DeckSelection, ConversationCapAndBalanceOverAMixedHistory) {
  std::vector<TunnelMessageCandidate> cs;
  const char* const warm[] = {"i love you", "miss you", "proud of you", "thinking of you", "so happy for you",
                              "made my day"};
  for (std::size_t i = 0; i < 600; ++i) {
    // Each run of 12 messages covers all twelve chats once and is wholly sent or wholly received;
    // one run in four is received. So every chat has both kinds, and the sent picks far outnumber
    // the received ones before balancing.
    const bool from_me = (i / 12) % 4 != 0;  // mostly sent
    cs.push_back(candidate("id" + std::to_string(i), "chat" + std::to_string(i % 12),
                           std::string(warm[i % 6]) + " " + word(i) + " " + word(i / 7), static_cast<std::int64_t>(i) * 1000,
                           from_me, i % 12 < 8));
  }
  const auto deck = curate_messages(cs, 2500, 18, 8);
  ASSERT_GE(deck.size(), 18u);
  std::map<std::string, int> per_chat;
  std::set<std::string> seen;
  for (const auto& m : deck) {
    const auto& c = *std::find_if(cs.begin(), cs.end(), [&](const auto& x) { return x.id == m.id; });
    ++per_chat[c.chat_guid];
    EXPECT_TRUE(seen.insert(m.id).second);
  }
  // The bound is 10 and not 8, because several passes allow two more than the given maximum per
  // conversation. Balancing adds only to conversations below 8, so it cannot exceed the bound.
  for (const auto& [chat, n] : per_chat) EXPECT_LE(n, 10) << chat;
  // The interleave: position 1 of every 3 is sent while sent ones remain, the others received while
  // received ones remain.
  std::size_t received = std::count_if(deck.begin(), deck.end(), [](const auto& m) { return !m.isOutgoing; });
  std::size_t sent = deck.size() - received;
  ASSERT_GT(received, 0u);
  ASSERT_GT(sent, 0u);
  // Replays the interleave from the two totals alone, counting each side down. The conditional
  // expression yields the counter itself, so the decrement at the end of the loop hits the side
  // just used.
  for (std::size_t pos = 0; pos < deck.size(); ++pos) {
    const bool want_sent = pos % 3 == 1;
    const bool expect_sent = (want_sent && sent > 0) || received == 0;
    ASSERT_EQ(deck[pos].isOutgoing, expect_sent) << pos;
    --(expect_sent ? sent : received);
  }
}

TEST(DeckSelection, OnlySentMessagesStayInSelectionOrder) {
  std::vector<TunnelMessageCandidate> cs;
  for (std::size_t i = 0; i < 30; ++i)
    cs.push_back(candidate("s" + std::to_string(i), "chat" + std::to_string(i % 5), "love you " + word(i),
                           static_cast<std::int64_t>(i), true));
  // With no received message the reserve is empty, so balancing changes nothing, and the
  // interleave has only the sent side to draw from at every position.
  const auto deck = curate_messages(cs, 2500, 18, 8);
  ASSERT_FALSE(deck.empty());
  for (const auto& m : deck) EXPECT_TRUE(m.isOutgoing);
}

TEST(DeckSelection, InputOrderDoesNotChangeTheDeck) {
  std::vector<TunnelMessageCandidate> cs;
  const char* const texts[] = {"i love you", "haha that was hilarious", "good night", "home safe", "congrats!!",
                               "thank you for everything", "we walked to the"};
  for (std::size_t i = 0; i < 400; ++i) {
    // 7919 and 1000 share no factor, so the 400 ids are all different, which matters because the
    // id is the last tie-breaker. Dates repeat every 97 messages, which produces many ties on
    // time. The seven openings together with word(i) keep all texts distinct.
    auto c = candidate("g" + std::to_string(i * 7919 % 1000), "chat" + std::to_string(i % 17),
                       std::string(texts[i % 7]) + " " + word(i), static_cast<std::int64_t>(i % 97) * 3600000,
                       i % 3 == 0, i % 17 < 11);
    c.reaction_count = i % 5 == 0 ? i % 4 : 0;
    c.haha_reaction_count = i % 10 == 0 ? 1 : 0;
    cs.push_back(c);
  }
  const auto reference = curate_messages(cs, 120, 18, 8);
  // Reaching 18 means the balance step ran as well, so it is covered by the comparison below.
  ASSERT_GE(reference.size(), 18u);
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    // Each round shuffles the previous order further. The index of a candidate changes with every
    // shuffle, so the decks can only be equal if no ordering falls back on the index.
    std::shuffle(cs.begin(), cs.end(), rng);
    EXPECT_EQ(curate_messages(cs, 120, 18, 8), reference);
  }
}

}  // namespace
}  // namespace engine::api::onboarding_tunnel_curation

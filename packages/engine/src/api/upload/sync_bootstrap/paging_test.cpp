/*
 * Tests that upload records are cut into bootstrap pages at the right points, and that sanitising
 * drops oversized images together with the references to them. The helpers run a spooling call
 * into an in-memory string writer, then slice that string by the planned fragment lengths, so a
 * test can compare both the page plan and the bytes of each page. Some tests pass a slice on to
 * write_page_envelope and check the finished JSON document. Cancel callbacks double as counters,
 * which pins down how often spooling polls.
 */
#include "api/upload/sync_bootstrap/paging.h"

#include <gtest/gtest.h>

#include "api/upload/sync_bootstrap/sanitize.h"

#include <nlohmann/json.hpp>

namespace engine::api::upload::sync_bootstrap::paging {
namespace {

using models::UploadContact;
using models::UploadConversation;
using models::UploadRecords;

// A conversation whose JSON is exactly `bytes` long.
UploadConversation conversation_of_size(std::string id, size_t bytes) {
  UploadConversation c{std::move(id), std::string(), {}, {}, std::nullopt, 0, 0};
  std::string probe;
  models::append_json(probe, c);
  // The probe was measured with an empty title already present, and an 'x' needs no escape, so
  // each one adds exactly one byte. The subtraction is unsigned: `bytes` must be at least the
  // probe's length.
  c.title = std::string(bytes - probe.size(), 'x');
  return c;
}

models::UploadMessage message(std::string id) {
  models::UploadMessage m;
  m.id = std::move(id);
  return m;
}

struct Spooled {
  std::vector<BootstrapPagePlan> plan;
  std::vector<std::string> fragments;
};

// Fragments lie back to back in the writer, so a page starts at the sum of the earlier lengths.
// The header page has length 0 and yields an empty fragment, which keeps fragments[i] lined up
// with plan[i].
Spooled spooled(const StringSpoolWriter& writer, const Result<std::vector<BootstrapPagePlan>>& plan) {
  EXPECT_TRUE(plan.ok());
  // EXPECT_TRUE does not stop the test, so a failed plan has to leave here before it is
  // dereferenced.
  if (!plan.ok()) return {};
  Spooled s{*plan, {}};
  size_t at = 0;
  for (const auto& p : s.plan) {
    s.fragments.push_back(writer.data.substr(at, p.fragment_length));
    at += p.fragment_length;
  }
  // Catches lengths that add up to less or more than was spooled; substr alone would hide an
  // excess by cutting the last fragment short.
  EXPECT_EQ(at, writer.data.size());
  return s;
}

Spooled spool(const UploadRecords& records, std::uint64_t bound = kDefaultPageBound, WorkerPool* workers = nullptr,
              const CancelCheck& should_cancel = {}) {
  StringSpoolWriter writer;
  auto plan = spool_pages(records, writer, bound, should_cancel, workers);
  return spooled(writer, plan);
}

// Spools a copy of `records` letting its messages go; the copy's message list must be left empty.
Spooled spool_taking(const UploadRecords& records, std::uint64_t bound, WorkerPool* workers,
                     const CancelCheck& should_cancel) {
  UploadRecords copy = records;
  StringSpoolWriter writer;
  auto plan = spool_pages_taking_messages(copy, writer, bound, should_cancel, workers);
  EXPECT_TRUE(copy.messages.empty());
  return spooled(writer, plan);
}

TEST(Paging, ListsSerialisedOnWorkersSpoolTheSameBytesAndPolls) {
  // Several runs of items, of uneven sizes, cut into many pages.
  UploadRecords records;
  for (int i = 0; i < 13000; i++) {
    models::UploadMessage& m = records.messages.emplace_back(message("m" + std::to_string(i)));
    m.text = std::string(static_cast<std::size_t>(i % 97), 'a' + static_cast<char>(i % 26));
    m.sent_at = 1700000000000 + i;
  }
  for (int i = 0; i < 5000; i++) records.conversations.push_back(conversation_of_size("c" + std::to_string(i), 200 + i % 40));
  int alone_polls = 0;
  // The counter never drops below zero, so this callback counts the polls without ever cancelling.
  const Spooled alone = spool(records, 64 * 1024, nullptr, [&] { return ++alone_polls < 0; });
  // Conversations of 200 to 239 bytes fill about 17 pages of 64 KiB, so passing 20 means that the
  // messages span several pages too.
  ASSERT_GT(alone.plan.size(), 20u);
  for (std::size_t workers : {1u, 3u}) {
    WorkerPool pool(workers);
    int polls = 0;
    const Spooled several = spool(records, 64 * 1024, &pool, [&] { return ++polls < 0; });
    EXPECT_EQ(several.plan, alone.plan) << workers;
    EXPECT_EQ(several.fragments, alone.fragments) << workers;
    // Equal counts mean that using workers neither skips nor adds a chance to cancel.
    EXPECT_EQ(polls, alone_polls) << workers;
  }
  // Letting the messages go as they are spooled, with and without workers, writes the same bytes.
  for (std::size_t workers : {0u, 1u, 3u}) {
    // With 0 workers the pool is still passed as a non-null pointer, a different case from the
    // nullptr run above.
    WorkerPool pool(workers);
    int polls = 0;
    const Spooled taking = spool_taking(records, 64 * 1024, &pool, [&] { return ++polls < 0; });
    EXPECT_EQ(taking.plan, alone.plan) << workers;
    EXPECT_EQ(taking.fragments, alone.fragments) << workers;
    EXPECT_EQ(polls, alone_polls) << workers;
  }
}

TEST(Paging, EmptyRecordsGiveTheHeaderPageAlone) {
  UploadRecords records;
  Spooled s = spool(records);
  ASSERT_EQ(s.plan, (std::vector<BootstrapPagePlan>{{0, kHeaderPage}}));
  // The page count of 3 is written as given; it is not checked against the plan, which has one
  // page here.
  auto doc = write_page_envelope("u1", 1700000000000, records, s.plan[0], 0, 3, "");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(*doc,
            R"({"version":2,"page_index":0,"page_count":3,"user_id":"u1","synced_at":1700000000000,"conversations":[],)"
            R"("messages":[],"calls":[],"contacts":{},"image_assets":{},"self_handles":[],"avatars_included":true})");
  EXPECT_EQ(doc->size(), 202u);
}

TEST(Paging, ListPagesAreCutByExactLength) {
  UploadRecords records;
  for (int i = 0; i < 3; i++) records.conversations.push_back(conversation_of_size("c" + std::to_string(i), 2000000));
  Spooled s = spool(records);
  ASSERT_EQ(s.plan.size(), 3u);
  // Two items and the comma between them make 4,000,001 bytes, and the list brackets add 2. The
  // third item would take the page past the default bound, so it starts the next one.
  EXPECT_EQ(s.plan[1], (BootstrapPagePlan{2 + 4000001, kConversationsPage}));
  EXPECT_EQ(s.plan[2], (BootstrapPagePlan{2 + 2000000, kConversationsPage}));

  UploadRecords big;
  big.conversations.push_back(conversation_of_size("a", 5000000));
  big.conversations.push_back(conversation_of_size("b", 200));
  Spooled b = spool(big);
  ASSERT_EQ(b.plan.size(), 3u);
  // An item of 5,000,000 bytes is neither split nor refused: it gets a page of its own, and even a
  // 200-byte neighbour goes to the next page.
  EXPECT_EQ(b.plan[1].fragment_length, 5000002u);
  EXPECT_EQ(b.plan[2].fragment_length, 202u);
}

TEST(Paging, MapEntriesAreCutByEstimateInKeyOrder) {
  UploadRecords records;
  // Value JSON {"name":"..."} of 100 bytes with a 10-byte key counts 118 toward the bound.
  std::string name(100 - std::string(R"({"name":""})").size(), 'n');
  // Inserted out of order on purpose, so that the pages below show the order of the keys and not
  // of insertion.
  records.contacts["bbbbbbbbbb"] = UploadContact{name, std::nullopt, std::nullopt};
  records.contacts["aaaaaaaaaa"] = UploadContact{name, std::nullopt, std::nullopt};
  records.contacts["cccccccccc"] = UploadContact{name, std::nullopt, std::nullopt};
  // Each entry counts 100 + 10 + 8 = 118, so two make 236. The fragment itself is shorter, 229
  // bytes: two entries of 113, a comma and two braces.
  Spooled exact = spool(records, 236);  // two entries fit exactly
  ASSERT_EQ(exact.plan.size(), 3u);
  EXPECT_EQ(exact.fragments[1].substr(0, 14), "{\"aaaaaaaaaa\":");
  EXPECT_NE(exact.fragments[1].find("\"bbbbbbbbbb\""), std::string::npos);
  EXPECT_EQ(exact.fragments[2].substr(0, 14), "{\"cccccccccc\":");
  // The two entries' real 229 bytes would still fit in 235, so this split shows that the estimate
  // decides, not the written length.
  EXPECT_EQ(spool(records, 235).plan.size(), 4u);  // one byte less: one entry a page
}

TEST(Paging, KindOrderAndSplicedEnvelopes) {
  UploadRecords records;
  records.contacts["+1555"] = UploadContact{"Ann", std::nullopt, "h1"};
  records.image_assets["h1"] = "AAAA";
  records.conversations.push_back(conversation_of_size("c1", 200));
  models::UploadCall call;
  call.id = "call1";
  call.normalized_handle = "+1555";
  records.calls.push_back(call);
  records.messages.push_back(message("m1"));
  records.messages.push_back(message("m2"));
  records.self_handles = {"+1999", "me@x.org"};
  records.self_display_name = "Me";
  records.self_avatar_hash = "h1";
  Spooled s = spool(records);
  std::vector<std::uint8_t> kinds;
  for (const auto& p : s.plan) kinds.push_back(p.kind);
  // With one small group of records for each kind, the plan holds one page per kind in ascending
  // order, the header first.
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));

  // Holds a quote, a backslash and text that looks like an empty messages member, to test both the
  // escaping and the place where the fragment is spliced in.
  const std::string user = R"(u"1\ "messages":[])";
  const std::uint32_t count = static_cast<std::uint32_t>(s.plan.size());
  for (std::uint32_t i = 0; i < count; i++) {
    auto doc = write_page_envelope(user, 42, records, s.plan[i], i, count, s.fragments[i]);
    ASSERT_TRUE(doc.ok());
    auto parsed = nlohmann::json::parse(*doc);
    EXPECT_EQ(parsed["user_id"], user);
    EXPECT_EQ(parsed["page_count"], count);
    EXPECT_EQ(parsed["avatars_included"], true);
    // The self fields travel on the header page alone; later pages leave the keys out instead of
    // writing them empty.
    EXPECT_EQ(parsed.contains("self_handles"), i == 0);
    EXPECT_EQ(parsed.contains("self_display_name"), i == 0);
    // Member order is fixed: version first, avatars_included last.
    EXPECT_EQ(doc->rfind("{\"version\":2,\"page_index\":", 0), 0u);
    // Checked on the raw text because nlohmann::json sorts object keys by default, so the parsed
    // form cannot show their order. The expected ending is 25 characters long.
    EXPECT_EQ(doc->substr(doc->size() - 25), ",\"avatars_included\":true}");
  }
  auto messages = write_page_envelope(user, 42, records, s.plan[5], 5, count, s.fragments[5]);
  auto parsed = nlohmann::json::parse(*messages);
  ASSERT_EQ(parsed["messages"].size(), 2u);
  EXPECT_EQ(parsed["messages"][1]["id"], "m2");
  EXPECT_TRUE(parsed["conversations"].empty());
  EXPECT_EQ(parsed["user_id"], user);  // the quoted user id was not taken for the placeholder
}

TEST(Paging, CancellationAtStartAndEvery256thItem) {
  UploadRecords records;
  for (int i = 0; i < 600; i++) records.messages.push_back(message("m" + std::to_string(i)));
  // With 600 messages there are four polls, so each value stops the run at a different one: 1 at
  // the start, 2 at item 0, 3 at item 256 and 4 at item 512.
  for (int cancel_at : {1, 2, 3, 4}) {
    int polls = 0;
    StringSpoolWriter writer;
    auto r = spool_pages(records, writer, kDefaultPageBound, [&] { return ++polls == cancel_at; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "operation cancelled");
  }
  int polls = 0;
  StringSpoolWriter writer;
  ASSERT_TRUE(spool_pages(records, writer, kDefaultPageBound, [&] { ++polls; return false; }).ok());
  EXPECT_EQ(polls, 4);  // start, items 0, 256, 512
  // Cancelled while letting the messages go, on workers: the records written and those not yet are
  // all freed, none twice (the sanitizers' build checks), and the list is left empty.
  for (int cancel_at : {1, 2, 4}) {
    UploadRecords taken;
    for (int i = 0; i < 3000; i++) {
      // Ids this long are kept on the heap, so a message freed twice or never is visible to the
      // sanitizers.
      taken.messages.push_back(message("a message guid longer than a short string " + std::to_string(i)));
      taken.messages.back().text = std::string(40 + i % 50, 't');
    }
    WorkerPool pool(2);
    int asked = 0;
    StringSpoolWriter partial;
    // The small bound cuts many pages, so a cancel at the fourth poll comes after some pages have
    // been formed and while later messages are still waiting.
    auto r = spool_pages_taking_messages(taken, partial, 1024, [&] { return ++asked == cancel_at; }, &pool);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "operation cancelled");
    EXPECT_TRUE(taken.messages.empty());
  }
}

TEST(Sanitize, RemovesOversizedAssetsAndTheirReferences) {
  const std::string hash_a(64, 'a'), hash_b(64, 'b'), hash_c(64, 'c');
  UploadRecords records;
  // The 64-character key and 40 further bytes count toward the record: 255,896 + 104 = 256,000,
  // which shows that the limit itself is still allowed.
  records.image_assets[hash_a] = std::string(255896, 'A');  // record of exactly 256,000 bytes: stays
  records.image_assets[hash_b] = std::string(255900, 'B');  // 256,004 bytes: removed
  records.image_assets[hash_c] = "small";
  records.conversations.push_back(UploadConversation{"c1", std::nullopt, {}, {}, hash_b, 0, 0});
  // A second conversation with the same removed hash checks that clearing does not stop at the
  // first match.
  records.conversations.push_back(UploadConversation{"c2", std::nullopt, {}, {}, hash_b, 0, 0});
  records.conversations.push_back(UploadConversation{"c3", std::nullopt, {}, {}, hash_a, 0, 0});
  records.contacts["x"] = UploadContact{std::nullopt, std::nullopt, hash_b};
  records.contacts["y"] = UploadContact{"Y", std::nullopt, hash_c};
  records.self_avatar_hash = hash_b;
  records.messages.push_back(message("m"));

  auto out = sanitize_records(records);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->image_assets.size(), 2u);
  EXPECT_TRUE(out->image_assets.contains(hash_a));
  EXPECT_FALSE(out->conversations[0].group_photo_hash);
  EXPECT_FALSE(out->conversations[1].group_photo_hash);
  EXPECT_EQ(out->conversations[2].group_photo_hash, hash_a);
  EXPECT_EQ(out->contacts.at("x"), UploadContact{});  // stays, written as {}
  EXPECT_EQ(out->contacts.at("y").avatar_hash, hash_c);
  EXPECT_FALSE(out->self_avatar_hash);
  EXPECT_EQ(out->messages, records.messages);

  // Takes away the oversized asset and what pointed to it, so nothing is left to remove and the
  // result must equal the input.
  records.image_assets.erase(hash_b);
  records.conversations.clear();
  records.contacts.erase("x");
  records.self_avatar_hash = hash_a;
  auto unchanged = sanitize_records(records);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(*unchanged, records);
}

}  // namespace
}  // namespace engine::api::upload::sync_bootstrap::paging

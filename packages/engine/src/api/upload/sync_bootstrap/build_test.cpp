/*
 * Runs the bundle build against Messages databases written into a temporary folder, then checks
 * the returned record, the staging folder, the progress reports and the log. The BundleBuild
 * fixture supplies the database, the output path and a short way to call the build;
 * RecordingReporter is passed in to collect reports and, when asked, to cancel. Successful bundles
 * are usually opened again by open_pages, which undoes sealing, compression and packing step by
 * step, so tests compare page documents rather than ciphertext. Subclasses of the reporter use its
 * callbacks to act in the middle of a build, by adding rows or making writes fail. SharedStaging
 * extends the fixture with a second local account that owns or plants things at the output path.
 */
#include "api/upload/sync_bootstrap/build.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "api/upload/sync_bootstrap/bad_history_test_support.h"
#include "api/upload/sync_bootstrap/part_files_test_support.h"
#include "api/upload/sync_bootstrap/parts.h"
#include "crypto/aes_gcm.h"
#include "crypto/encoding.h"
#include "crypto/sha256.h"
#include "logging.h"
#include "lzfse/lzfse.h"
#include "testing/demo_home.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"
#include "testing/other_account.h"

namespace engine::api::upload::sync_bootstrap {
namespace {

namespace fs = std::filesystem;
using pandrel::fixtures::MessagesDb;
using pandrel::fixtures::TempDir;

// The bytes 0, 1, ... 31: a fixed key of the one accepted length, so repeated builds derive their
// batch key from the same input.
std::vector<std::uint8_t> sync_key() {
  std::vector<std::uint8_t> key(32);
  for (int i = 0; i < 32; i++) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Records every report; answers should_cancel true on its `cancel_at`-th question (0: never).
class RecordingReporter : public SyncBootstrapBuildProgressReporter {
 public:
  explicit RecordingReporter(int cancel_at = 0) : cancel_at_(cancel_at) {}
  void on_progress(const SyncBootstrapBuildProgress& progress) override { reports.push_back(progress); }
  // Counts before comparing, so the first question is number 1 and a cancel_at_ of 0 can never
  // match. With cancel_at_ 3 the answers are false, false, true, then false again: the build has
  // to act on a single true, since asking once more would let it go on.
  bool should_cancel() override { return ++questions == cancel_at_; }
  std::vector<SyncBootstrapBuildProgress> reports;
  int questions = 0;

 private:
  int cancel_at_;
};

// Opens every part independently: derive the key, AES-GCM open, LZFSE decode, unpack.
std::vector<std::string> open_pages(const PreparedSyncBootstrapBundle& bundle, std::span<const std::uint8_t> key) {
  // The key depends on the batch id as well as on the sync key, so the id must come from the
  // bundle being opened. Failures here use EXPECT because gtest's ASSERT macros return without a
  // value and this function returns the pages.
  auto batch_key = derive_batch_key(key, bundle.batchId);
  EXPECT_TRUE(batch_key.ok());
  auto cipher = pandrel::crypto::Aes256Gcm::create(batch_key->bytes());
  std::vector<std::string> pages;
  for (const auto& part : bundle.parts) {
    // The IV and the authentication tag come from the part's record and not from its file, so a
    // file can't be opened without the bundle that describes it. Nothing is passed as associated
    // data.
    auto opened = cipher->open(read_file(part.filePath), part.iv, part.authTag, {});
    EXPECT_TRUE(opened.ok());
    auto decoded = pandrel::lzfse::decode(*opened);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    const auto& payload = decoded.output;
    EXPECT_EQ(payload.size(), part.originalSize);
    std::string text(payload.begin(), payload.end());
    // A payload without the marker is one page document as it stands; only a payload that starts
    // with the marker is unpacked below.
    if (text.rfind("PANDREL_BOOTSTRAP_PART_V1\n", 0) != 0) {
      pages.push_back(text);
      continue;
    }
    // Reads four bytes as a big-endian number: 00 00 01 02 gives 258. Each byte is widened to 32
    // unsigned bits before the shift, since a promoted int shifted by 24 could reach the sign bit.
    auto u32 = [&](size_t at) {
      return (std::uint32_t(payload[at]) << 24) | (std::uint32_t(payload[at + 1]) << 16) |
             (std::uint32_t(payload[at + 2]) << 8) | std::uint32_t(payload[at + 3]);
    };
    // The marker, its newline included, is 26 bytes long. After it come a page count and then, for
    // each page, a length and that many bytes: two pages of 5 and 7 bytes make 26 + 4 + (4 + 5) +
    // (4 + 7) = 50 bytes.
    size_t at = 26;
    std::uint32_t count = u32(at);
    at += 4;
    for (std::uint32_t i = 0; i < count; i++) {
      std::uint32_t length = u32(at);
      at += 4;
      pages.push_back(text.substr(at, length));
      at += length;
    }
    // The cursor has to stop exactly at the end. This also catches a length that is too large for
    // the last page: substr would quietly shorten the text, but `at` still advances by the stated
    // length and ends past the payload.
    EXPECT_EQ(at, payload.size());
  }
  return pages;
}

// Gives each test its own temporary folder. The output path is only named here, not created, so a
// test that needs something at that path beforehand has to put it there itself.
class BundleBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // No call history in these tests.
    setenv("PANDREL_CALL_HISTORY_DB_PATH", "", 1);
    // Neither "staging" nor "batch" exists yet, so a build has to create the parent folder as
    // well.
    out_ = dir_ / "staging" / "batch";
  }

  // Writes two conversations, one direct and one group, and deals the messages out in threes:
  // received and sent ones go to the direct chat, every third to the group. 600 messages give 400
  // direct and 200 group ones. The emoji puts multi-byte UTF-8 into the texts.
  std::string write_history(int messages) {
    MessagesDb db;
    auto ann = db.add_handle("+14155552671");
    auto bob = db.add_handle("bob@example.com");
    auto direct = db.add_direct_chat(ann);
    auto group = db.add_group_chat({ann, bob}, "Trip");
    for (int i = 0; i < messages; i++) {
      if (i % 3 == 0) db.add_received(direct, ann, "hello number " + std::to_string(i));
      else if (i % 3 == 1) db.add_sent(direct, "reply " + std::to_string(i) + " 🎉");
      else db.add_received(group, bob, "group note " + std::to_string(i));
    }
    auto path = dir_ / "chat.db";
    db.write(path);
    return path.string();
  }

  // Calls the exported operation with fixed ids. The user id holds quotes and a backslash, so a
  // page parses back to the same id only if the build escapes it for JSON. The address book path
  // names a folder that is never made, which the build has to accept as having no contacts.
  PreparedSyncBootstrapBundle build(const std::string& chat_db, SyncBootstrapBuildProgressReporter* reporter,
                                    std::span<const std::uint8_t> key, const BundleLimits& limits = {}) {
    return prepare_sync_bootstrap_bundle_with_progress(chat_db, (dir_ / "no-contacts").string(), "user \"1\"\\",
                                                       "device", key, "b1", 0, out_.string(), reporter, limits);
  }

  TempDir dir_{"pandrel-bundle"};
  fs::path out_;
};

// Each case has one fault only: the wrong key lengths, one byte to either side of 32, come with a
// good database, and the bad database paths come with a key of the right length. The folder is
// filled beforehand to show that a failure this early neither empties nor removes it.
TEST_F(BundleBuild, ArgumentFailuresLeaveTheOutputAlone) {
  std::string chat = write_history(3);
  fs::create_directories(out_);
  std::ofstream(out_ / "keep.txt") << "x";
  struct Case {
    std::string chat;
    size_t key_size;
    const char* error;
  } cases[] = {
      {chat, 31, "crypto failure: sync key must be 32 bytes"},
      {chat, 33, "crypto failure: sync key must be 32 bytes"},
      {"", 32, "upload failed: chat db path missing"},
      {(dir_ / "missing.db").string(), 32, "upload failed: chat db path missing"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> key(c.key_size, 7);
    auto bundle = build(c.chat, nullptr, key);
    EXPECT_FALSE(bundle.uploadSummary.success);
    EXPECT_EQ(bundle.uploadSummary.errorMessage, c.error);
    EXPECT_EQ(bundle.payloadSha256, "");
    // The batch id and the staging path are filled in even on failure, so a caller can tell which
    // build the error belongs to.
    EXPECT_EQ(bundle.batchId, "b1");
    EXPECT_EQ(bundle.stagingDirectoryPath, out_.string());
    EXPECT_TRUE(bundle.parts.empty());
    EXPECT_TRUE(fs::exists(out_ / "keep.txt"));
  }
}

// The stale file shows that a build clears what an earlier one left in the folder. With nothing to
// upload the folder stays, empty, and the build still counts as a success.
TEST_F(BundleBuild, EmptyHistoryGivesAnEmptyBundle) {
  MessagesDb empty;
  empty.write(dir_ / "chat.db");
  fs::create_directories(out_);
  std::ofstream(out_ / "stale.bin") << "old";
  RecordingReporter reporter;
  auto key = sync_key();
  auto bundle = build((dir_ / "chat.db").string(), &reporter, key);
  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  // With no parts the hash is taken over zero bytes, which gives SHA-256 of the empty input. A
  // failed build has an empty string here instead, so the two can be told apart.
  EXPECT_EQ(bundle.payloadSha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(bundle.recordCount, 0u);
  EXPECT_TRUE(bundle.parts.empty());
  EXPECT_TRUE(fs::is_directory(out_));
  EXPECT_TRUE(fs::is_empty(out_));
  // There are no pages, so planning is followed directly by bundle_ready and no building_parts
  // report appears.
  std::vector<SyncBootstrapBuildProgress> expected = {
      {"collecting", 0, 0, 0, 0}, {"collected", 0, 0, 0, 0},     {"sanitizing", 0, 0, 0, 0},
      {"planning_pages", 0, 0, 0, 0}, {"bundle_ready", 0, 0, 0, 0},
  };
  EXPECT_EQ(reporter.reports, expected);
}

TEST_F(BundleBuild, FullHistoryRoundTripsWithTheProgressSequence) {
  std::string chat = write_history(600);
  RecordingReporter reporter;
  auto key = sync_key();
  BundleLimits limits;
  limits.page_bound = 16 * 1024;   // several message pages
  limits.batch_bound = 48 * 1024;  // several parts
  auto bundle = build(chat, &reporter, key, limits);
  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  // At least two parts are needed, or the hash check below could not tell whether the parts are
  // taken in order.
  ASSERT_GT(bundle.parts.size(), 1u);
  EXPECT_FALSE(fs::exists(out_ / "pages.spool.tmp"));

  // Every file in the staging folder is a part, and the payload hash covers them in order.
  pandrel::crypto::Sha256 all;
  std::uint64_t part_bytes = 0;
  for (const auto& part : bundle.parts) {
    auto bytes = read_file(part.filePath);
    all.update(bytes);
    part_bytes += bytes.size();
    EXPECT_EQ(bytes.size(), part.sizeBytes);
  }
  auto digest = all.finish();
  EXPECT_EQ(bundle.payloadSha256, pandrel::crypto::to_hex(digest));
  EXPECT_EQ(bundle.uploadPayloadBytes, part_bytes);
  // Equal counts mean no spool, temporary or stray file is left beside the parts.
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(out_), fs::directory_iterator())),
            bundle.parts.size());

  auto pages = open_pages(bundle, key);
  const std::uint64_t page_count = pages.size();
  std::uint64_t messages = 0, conversations = 0, page_bytes = 0;
  int last_kind = -1;
  for (std::uint64_t i = 0; i < page_count; i++) {
    // Only the page documents are summed. The marker, count and length fields of packed parts are
    // left out, and rawPayloadBytes is expected to leave them out too.
    page_bytes += pages[i].size();
    auto doc = nlohmann::json::parse(pages[i]);
    EXPECT_EQ(doc["version"], 2);
    EXPECT_EQ(doc["page_index"], i);
    EXPECT_EQ(doc["page_count"], page_count);
    EXPECT_EQ(doc["user_id"], "user \"1\"\\");
    EXPECT_EQ(doc["synced_at"], bundle.syncedAt);
    messages += doc["messages"].size();
    conversations += doc["conversations"].size();
    // Ranks a page by the first kind of record it holds: the opening page is 0, then contacts,
    // image assets, conversations, calls, and 5 for what remains, the messages. Ranks may repeat
    // but not fall, so 0, 3, 5, 5 passes and 0, 5, 3 fails. A reader going through pages in order
    // thus has a conversation before its messages.
    int kind = i == 0 ? 0 : !doc["contacts"].empty() ? 1 : !doc["image_assets"].empty() ? 2 : !doc["conversations"].empty() ? 3 : !doc["calls"].empty() ? 4 : 5;
    EXPECT_GE(kind, last_kind);
    last_kind = kind;
  }
  EXPECT_EQ(messages, bundle.uploadSummary.messagesSent);
  EXPECT_EQ(messages, 600u);
  EXPECT_EQ(conversations, bundle.uploadSummary.conversationsSent);
  EXPECT_EQ(bundle.rawPayloadBytes, page_bytes);

  // The reports: collecting, collected, sanitizing, planning, building (start, per page, per part), ready.
  const auto& r = reporter.reports;
  const std::uint64_t R = bundle.recordCount;
  // Five opening reports and the closing one. Fewer would make the fixed indexes below run past
  // the end or land on the last report.
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r[0], (SyncBootstrapBuildProgress{"collecting", 0, 0, 0, 0}));
  EXPECT_EQ(r[1].phase, "collected");
  EXPECT_EQ(r[2], (SyncBootstrapBuildProgress{"sanitizing", 0, 0, 0, 0}));
  EXPECT_EQ(r[3], (SyncBootstrapBuildProgress{"planning_pages", 0, R, R, 0}));
  EXPECT_EQ(r[4], (SyncBootstrapBuildProgress{"building_parts", 0, page_count, R, 0}));
  EXPECT_EQ(r.back(), (SyncBootstrapBuildProgress{"bundle_ready", page_count, page_count, R, part_bytes}));
  std::uint64_t page_reports = 0, part_reports = 0, last_doc_bytes = 0;
  for (size_t i = 5; i + 1 < r.size(); i++) {
    ASSERT_EQ(r[i].phase, "building_parts");
    // Page and part reports share one phase, so they are told apart by their numbers. A page
    // report continues the sequence: one more completed than the pages counted so far, and a
    // larger running total of document bytes. After 3 pages and 45,000 bytes, {completed 4, bytes
    // 60,000} counts as a page, while {completed 4, bytes 9,000} counts as a part.
    if (r[i].byteCount > last_doc_bytes && r[i].completed == page_reports + 1 && r[i].byteCount <= page_bytes &&
        page_reports < page_count) {
      page_reports++;
      last_doc_bytes = r[i].byteCount;
    } else {
      part_reports++;
    }
  }
  EXPECT_EQ(page_reports, page_count);
  EXPECT_EQ(part_reports, bundle.parts.size());
}

// A first build that is never cancelled counts the questions; then one build is cancelled at each
// of them in turn. The counting build leaves a finished folder behind, so the cancellation at k =
// 1 also has to remove a folder made by an earlier build.
TEST_F(BundleBuild, CancellationAtEveryPollRemovesTheOutput) {
  std::string chat = write_history(40);
  auto key = sync_key();
  RecordingReporter counting;
  ASSERT_TRUE(build(chat, &counting, key).uploadSummary.success);
  const int polls = counting.questions;
  // Guards the loop: with hardly any polls it would pass while testing almost nothing.
  ASSERT_GT(polls, 8);
  for (int k = 1; k <= polls; k++) {
    RecordingReporter reporter(k);
    auto bundle = build(chat, &reporter, key);
    EXPECT_FALSE(bundle.uploadSummary.success) << k;
    EXPECT_EQ(bundle.uploadSummary.errorMessage, "operation cancelled") << k;
    EXPECT_FALSE(fs::exists(out_)) << k;
  }
}

// Learns the page count from a build under the default maximum, then sets the maximum to exactly
// that count and to one less, so both sides of the limit are tested without fixing a number that
// depends on the fixture.
TEST_F(BundleBuild, TooManyPagesFailsBeforeAnyPartIsWritten) {
  std::string chat = write_history(30);
  auto key = sync_key();
  BundleLimits limits;
  limits.page_bound = 1;  // one record a page
  RecordingReporter probe;
  auto ok = build(chat, &probe, key, limits);
  ASSERT_TRUE(ok.uploadSummary.success);
  // The closing report carries the page count as its total.
  const std::uint64_t pages = probe.reports.back().total;

  limits.max_pages = pages;  // exactly at the maximum succeeds
  EXPECT_TRUE(build(chat, nullptr, key, limits).uploadSummary.success);

  limits.max_pages = pages - 1;
  // Capturing starts only now, so the failure line found below can't come from the builds before.
  logging::ScopedCapture capture("info");
  auto failed = build(chat, nullptr, key, limits);
  EXPECT_EQ(failed.uploadSummary.errorMessage, "upload failed: bootstrap page count " + std::to_string(pages) +
                                                   " exceeds server maximum of " + std::to_string(pages - 1));
  EXPECT_FALSE(fs::exists(out_));  // a failed build takes its folder with it
  EXPECT_TRUE(capture.contains("sync_bootstrap_prepare_failed error_type=engine::error::EngineError"));
  // The records had been collected before the page count was checked, but a failed build reports
  // none of them as sent. There is no status code because no request was made.
  EXPECT_EQ(failed.uploadSummary.messagesSent, 0u);
  EXPECT_FALSE(failed.uploadSummary.statusCode.has_value());
}

TEST_F(BundleBuild, RealisticHomeEndToEnd) {
  auto home = pandrel::fixtures::write_demo_home(dir_ / "home");
  // Replaces the empty path from SetUp, so this test does have calls. SetUp of the next test in
  // this fixture sets it back to empty.
  setenv("PANDREL_CALL_HISTORY_DB_PATH", home.store("call_history").c_str(), 1);
  const auto realistic = pandrel::fixtures::realistic_messages();
  // The identifier of a conversation the build must leave out. The loops below look for it both
  // among the conversations and in the messages, since a message pointing to a missing
  // conversation would be just as wrong.
  const std::string filtered_guid = realistic.db.chat_guid(realistic.filtered_chat);
  auto key = sync_key();
  RecordingReporter reporter;
  auto bundle = prepare_sync_bootstrap_bundle_with_progress(
      home.store("messages").string(), (dir_ / "home" / "Library/Application Support/AddressBook").string(), "u-42",
      "device", key, "batch-e2e", 0, out_.string(), &reporter);
  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  EXPECT_EQ(reporter.reports.back().phase, "bundle_ready");

  auto pages = open_pages(bundle, key);
  std::uint64_t conversations = 0, messages = 0, calls = 0, contacts = 0, assets = 0;
  // Gathers the picture hashes that group photos, contacts and the user's own avatar refer to, and
  // separately the hashes of the pictures carried. They are compared only after the last page,
  // because a reference and its picture may be on different pages.
  std::set<std::string> named_hashes, asset_hashes;
  int last_kind = -1;
  for (size_t i = 0; i < pages.size(); i++) {
    auto doc = nlohmann::json::parse(pages[i]);
    EXPECT_EQ(doc["version"], 2);
    EXPECT_EQ(doc["page_count"], pages.size());
    EXPECT_EQ(doc["user_id"], "u-42");
    // Only the opening page carries the user's own handles.
    EXPECT_EQ(doc.contains("self_handles"), i == 0);
    int kind = i == 0 ? 0 : !doc["contacts"].empty() ? 1 : !doc["image_assets"].empty() ? 2 : !doc["conversations"].empty() ? 3 : !doc["calls"].empty() ? 4 : 5;
    EXPECT_GE(kind, last_kind);
    last_kind = kind;
    for (const auto& c : doc["conversations"]) {
      EXPECT_NE(c["id"], filtered_guid);
      if (c.contains("group_photo_hash")) named_hashes.insert(c["group_photo_hash"]);
    }
    for (const auto& m : doc["messages"]) {
      // The check for the key has to come first: in nlohmann::json, operator[] on a const object
      // with a missing key is undefined behaviour.
      if (m.contains("conversation_id")) {
        EXPECT_NE(m["conversation_id"], filtered_guid);
      }
    }
    for (const auto& [handle, c] : doc["contacts"].items()) {
      if (c.contains("avatar_hash")) named_hashes.insert(c["avatar_hash"]);
    }
    for (const auto& [hash, data] : doc["image_assets"].items()) asset_hashes.insert(hash);
    if (i == 0 && doc.contains("self_avatar_hash")) named_hashes.insert(doc["self_avatar_hash"]);
    conversations += doc["conversations"].size();
    messages += doc["messages"].size();
    calls += doc["calls"].size();
    contacts += doc["contacts"].size();
    assets += doc["image_assets"].size();
  }
  const auto& summary = bundle.uploadSummary;
  EXPECT_EQ(conversations, summary.conversationsSent);
  EXPECT_EQ(messages, summary.messagesSent);
  EXPECT_EQ(calls, summary.callsSent);
  EXPECT_GT(calls, 0u);
  EXPECT_GT(contacts, 0u);
  EXPECT_GT(assets, 0u);
  EXPECT_EQ(named_hashes, asset_hashes);  // every picture named is carried, and nothing else
  // At least, not exactly: the record count also includes those of the user's own handles that are
  // not contact keys, and these are not added up above.
  EXPECT_GE(bundle.recordCount, conversations + messages + calls + contacts + assets);

  pandrel::crypto::Sha256 all;
  for (const auto& part : bundle.parts) all.update(read_file(part.filePath));
  EXPECT_EQ(bundle.payloadSha256, pandrel::crypto::to_hex(all.finish()));
}

// The wall-clock time of the export is the only thing two builds of one home may disagree on in their
// pages (and so in the sizes of their parts); the build times and stage timings in the log vary too.
std::string without_time(std::string text, std::uint64_t synced_at) {
  // The stamp includes this build's own value, not just the field name. A page carrying any other
  // time keeps its number and fails the comparison, so the masking can't hide it.
  const std::string stamp = "\"synced_at\":" + std::to_string(synced_at);
  // Searching on from the same position can't loop forever, since the replacement has a T where
  // the stamp has a number.
  for (auto at = text.find(stamp); at != std::string::npos; at = text.find(stamp, at)) {
    text.replace(at, stamp.size(), "\"synced_at\":T");
  }
  return text;
}

// Masks the log values that vary between equal builds: "build_ms=127 parts=3" becomes "build_ms=N
// parts=3". The text "_ms=" matches the end of every field named that way. upload_payload_bytes is
// masked too, because a different timestamp in the pages can change how well they compress.
std::vector<std::string> log_without_times(const logging::ScopedCapture& capture) {
  std::vector<std::string> lines;
  for (std::string line : capture.lines_without_time()) {
    for (std::string_view field : {"_ms=", "upload_payload_bytes="}) {
      for (auto at = line.find(field); at != std::string::npos; at = line.find(field, at + field.size())) {
        const auto value = at + field.size();
        // A value ends at the next space, or at the end of the line when it is the last field.
        const auto end = line.find(' ', value);
        line.replace(value, (end == std::string::npos ? line.size() : end) - value, "N");
      }
    }
    lines.push_back(line);
  }
  return lines;
}

// Builds one home with different numbers of workers and expects the same pages, reports, log lines
// and counts, once the values that depend on the time are masked. The build without any workers is
// the reference for the others.
TEST_F(BundleBuild, OneWorkerAndSeveralBuildTheSameBundle) {
  auto home = pandrel::fixtures::write_demo_home(dir_ / "home");
  setenv("PANDREL_CALL_HISTORY_DB_PATH", home.store("call_history").c_str(), 1);
  const std::string addressbook = (dir_ / "home" / "Library/Application Support/AddressBook").string();
  auto key = sync_key();
  BundleLimits limits;
  limits.page_bound = 6 * 1024;              // many pages
  limits.batch_bound = 40 * 1024;            // several parts, most of them packed
  limits.max_sealed_part_bytes = 7 * 1024;   // and some batches sealing too large, then halved

  // What one build leaves for comparison. All builds use the same output folder, so the files
  // named in a kept bundle are replaced by the next build; the pages are therefore opened before
  // build_with returns.
  struct Built {
    PreparedSyncBootstrapBundle bundle;
    std::vector<std::string> pages;
    std::vector<SyncBootstrapBuildProgress> reports;
    std::vector<std::string> log;
  };
  auto build_with = [&](std::optional<std::size_t> workers, const BundleLimits& bounds) {
    BundleLimits with_workers = bounds;
    with_workers.workers = workers;
    RecordingReporter reporter;
    logging::ScopedCapture capture("debug");
    Built built;
    built.bundle = prepare_sync_bootstrap_bundle_with_progress(home.store("messages").string(), addressbook, "u-7",
                                                               "device", key, "batch-w", 0, out_.string(), &reporter,
                                                               with_workers);
    EXPECT_TRUE(built.bundle.uploadSummary.success) << built.bundle.uploadSummary.errorMessage.value_or("");
    std::uint64_t document_bytes = 0;
    std::set<std::uint64_t> page_report_bytes;  // what the page reports carry; part reports carry part sizes
    for (const auto& page : open_pages(built.bundle, key)) {
      // Collects the running totals, not the single sizes: pages of 100, 150 and 120 bytes give
      // 100, 250 and 370, the numbers the page reports carry.
      page_report_bytes.insert(document_bytes += page.size());
      built.pages.push_back(without_time(page, built.bundle.syncedAt));
    }
    for (auto report : reporter.reports) {
      // A report whose bytes match none of those totals is a part's. Its byte count, like that of
      // the closing report, is a sealed size that can shift with the timestamp, so it is cleared;
      // the phase, the counts and the order are still compared.
      if (report.phase == "bundle_ready" || (report.phase == "building_parts" && report.completed > 0 &&
                                             !page_report_bytes.contains(report.byteCount))) {
        report.byteCount = 0;
      }
      built.reports.push_back(report);
    }
    built.log = log_without_times(capture);
    return built;
  };

  // The pictures are resized once per process; every build below finds them made.
  BundleLimits unbounded = limits;
  unbounded.max_sealed_part_bytes = kMaxSealedPartBytes;
  // Has two uses: it makes the pictures before any log is compared, and it gives the part count
  // without halving that the next check needs.
  const Built unsplit = build_with(0, unbounded);

  const Built one = build_with(0, limits);
  // More parts than in the unsplit build proves that the path for oversized batches ran. Without
  // this check the comparison could pass and never exercise it.
  ASSERT_GT(one.bundle.parts.size(), unsplit.bundle.parts.size()) << "some batches were halved";
  // The last entry is unset, which stands for one worker per usable core; it appears as 99 in
  // failure messages.
  for (std::optional<std::size_t> workers : {std::optional<std::size_t>(1), std::optional<std::size_t>(2),
                                             std::optional<std::size_t>(5), std::optional<std::size_t>()}) {
    const Built several = build_with(workers, limits);
    const std::size_t label = workers.value_or(99);
    ASSERT_EQ(several.pages.size(), one.pages.size()) << label;
    for (std::size_t i = 0; i < one.pages.size(); i++) EXPECT_EQ(several.pages[i], one.pages[i]) << label << " page " << i;
    EXPECT_EQ(several.reports, one.reports) << label;
    EXPECT_EQ(several.log, one.log) << label;
    const auto &a = one.bundle, &b = several.bundle;
    EXPECT_EQ(b.recordCount, a.recordCount);
    EXPECT_EQ(b.rawPayloadBytes, a.rawPayloadBytes);
    EXPECT_EQ(b.uploadSummary.messagesSent, a.uploadSummary.messagesSent);
    EXPECT_EQ(b.uploadSummary.conversationsSent, a.uploadSummary.conversationsSent);
    EXPECT_EQ(b.uploadSummary.callsSent, a.uploadSummary.callsSent);
    ASSERT_EQ(b.parts.size(), a.parts.size());
    for (std::size_t i = 0; i < a.parts.size(); i++) {
      EXPECT_EQ(b.parts[i].partNumber, a.parts[i].partNumber);
      EXPECT_EQ(b.parts[i].originalSize, a.parts[i].originalSize);
      // Both builds derive the batch key from the same sync key and batch id, and AES-GCM must not
      // use one IV twice under one key. So this field has to differ even where the contents agree.
      EXPECT_NE(b.parts[i].iv, a.parts[i].iv);  // sealed afresh
    }
  }
}

// Rows added to the Messages database while the build reads it: the build goes on with the messages
// there were when it began reading them, with one worker and with several.
TEST_F(BundleBuild, MessagesAddedDuringTheBuildAreLeftForTheNextOne) {
  // A history written ahead of its readers, as the Messages app writes its database.
  auto write_growing_history = [&] {
    // Removes the -wal and -shm files along with the database. Left behind from the previous
    // round, they would lie beside a new database they don't belong to.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir_ / ("chat.db" + std::string(suffix)));
    const std::string chat = write_history(1500);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(chat.c_str(), &db), SQLITE_OK);
    // In write-ahead mode another connection can commit while a reader keeps its snapshot, which
    // is what the test depends on. SQLite stores this mode in the database file, so it lasts after
    // the connection closes.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    return chat;
  };
  // Doubles the messages (new ROWIDs, guids of their own) at the first question asked between rows
  // of the message table: the fourth of the collection (its start, the load's start, the statement
  // prepared, then one every 256 rows).
  class GrowingReporter : public RecordingReporter {
   public:
    explicit GrowingReporter(std::string chat) : chat_(std::move(chat)) {}
    bool should_cancel() override {
      // The counter moves only while the latest report is "collecting", as the conditions before
      // it stop the evaluation otherwise. Comparing with 4 makes the insertion happen once,
      // however many questions follow.
      if (!reports.empty() && reports.back().phase == "collecting" && ++collecting_questions_ == 4) {
        grown = true;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(chat_.c_str(), &db), SQLITE_OK);
        std::string columns;
        // Takes the column names from the table itself, so the copy works whatever columns the
        // fixture has. ROWID is left out so that SQLite assigns new ones, and guid because the
        // copy needs one of its own.
        sqlite3_stmt* info = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('message') WHERE name NOT IN ('ROWID', 'guid')", -1,
                           &info, nullptr);
        while (sqlite3_step(info) == SQLITE_ROW) {
          columns += std::string(", ") + reinterpret_cast<const char*>(sqlite3_column_text(info, 0));
        }
        sqlite3_finalize(info);
        // Copies each message under a changed guid: "A" becomes "A-later". With 1500 messages the
        // table holds 3000 afterwards.
        const std::string insert = "INSERT INTO message (guid" + columns + ") SELECT guid || '-later'" + columns +
                                   " FROM message";
        EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
      }
      return RecordingReporter::should_cancel();
    }
    // Shows that the insertion point was reached. If the polling changed and it never was, the
    // expected count of 1500 would hold for no good reason.
    bool grown = false;

   private:
    std::string chat_;
    int collecting_questions_ = 0;
  };
  auto key = sync_key();
  for (std::optional<std::size_t> workers : {std::optional<std::size_t>(0), std::optional<std::size_t>(3)}) {
    const std::string chat = write_growing_history();
    GrowingReporter reporter(chat);
    BundleLimits limits;
    limits.workers = workers;
    auto bundle = build(chat, &reporter, key, limits);
    EXPECT_TRUE(reporter.grown);
    ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
    // 1500 and not 3000: the copies were committed during the read but stay outside it. The pages
    // are counted as well below, so the summary and the contents can't disagree.
    EXPECT_EQ(bundle.uploadSummary.messagesSent, 1500u) << *workers;
    std::uint64_t message_records = 0;
    for (const auto& page : open_pages(bundle, key)) message_records += nlohmann::json::parse(page)["messages"].size();
    EXPECT_EQ(message_records, bundle.uploadSummary.messagesSent) << *workers;
    std::filesystem::remove_all(out_);
  }
}

// A message far larger than a page (the benchmark builds one of 100 MB; 3 MiB here over pages of
// 1 MiB): when it
// compresses well it travels alone on its page, whole; when its part cannot be sealed small enough
// the build fails with the service's size error and takes its folder with it.
TEST_F(BundleBuild, AHugeMessageTravelsAloneOrFailsAsTooLargeToSeal) {
  auto key = sync_key();
  // Three times the page bound set below, so the message can't fit on a page within the bound.
  const std::uint64_t huge = 3 * 1024 * 1024;
  write_history_with_huge_message(dir_ / "huge.db", huge, HugeTextKind::Repeated);
  BundleLimits limits;
  limits.page_bound = 1024 * 1024;
  auto bundle = build((dir_ / "huge.db").string(), nullptr, key, limits);
  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  EXPECT_EQ(bundle.uploadSummary.messagesSent, 5u);
  std::vector<std::size_t> messages_per_page;
  for (const auto& page : open_pages(bundle, key)) {
    const auto messages = nlohmann::json::parse(page)["messages"];
    if (messages.empty()) continue;
    messages_per_page.push_back(messages.size());
    for (const auto& message : messages) {
      const std::string text = message.value("text", "");
      // The short neighbours are skipped; only the page with the huge text must hold a single
      // message, unshortened and unchanged.
      if (text.size() < huge) continue;
      EXPECT_EQ(messages.size(), 1u);
      EXPECT_EQ(text.size(), huge);
      EXPECT_EQ(text.find_first_not_of('a'), std::string::npos);
    }
  }
  // The two messages before the huge one share a page, it has its own, and the two after it start
  // a new one. So the page is closed on both sides of it and the order is kept.
  EXPECT_EQ(messages_per_page, (std::vector<std::size_t>{2, 1, 2}));
  fs::remove_all(out_);

  // Random digits halve at best: 3 MiB of them cannot seal into a 1 MiB part.
  write_history_with_huge_message(dir_ / "random.db", huge, HugeTextKind::Random);
  limits.max_sealed_part_bytes = 1024 * 1024;
  auto failed = build((dir_ / "random.db").string(), nullptr, key, limits);
  ASSERT_FALSE(failed.uploadSummary.success);
  const std::string error = failed.uploadSummary.errorMessage.value_or("");
  // The page number is left open, and the size only has to have seven digits, as it depends on the
  // random text. The limit is exact: 1024 * 1024 = 1048576.
  EXPECT_TRUE(std::regex_match(
      error, std::regex("upload failed: bootstrap page [0-9]+ encrypted size [0-9]{7} exceeds server maximum of 1048576")))
      << error;
  EXPECT_FALSE(fs::exists(out_));
}

// One conversation holding all the messages (the benchmark builds one of a million; 20,000 here,
// on pages of 128 KiB): every message arrives once, in order, over many pages and parts.
TEST_F(BundleBuild, AChatOfManyMessagesArrivesWholeAndInOrder) {
  // The messages are numbered from 0 to 19,999, so the number in each text tells its place.
  constexpr std::int64_t kCount = 20000;
  write_history_with_long_chat(dir_ / "long.db", kCount);
  auto key = sync_key();
  BundleLimits limits;
  limits.page_bound = 128 * 1024;
  limits.batch_bound = 512 * 1024;
  limits.workers = 3;
  auto bundle = build((dir_ / "long.db").string(), nullptr, key, limits);
  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  EXPECT_EQ(bundle.uploadSummary.conversationsSent, 1u);
  EXPECT_EQ(bundle.uploadSummary.messagesSent, static_cast<std::uint64_t>(kCount));
  EXPECT_GT(bundle.parts.size(), 1u);
  // The texts read in page order (a scan, not a parse: parsing megabytes of JSON under the
  // sanitizers would take longer than the build).
  std::int64_t next = 0;
  std::size_t message_pages = 0;
  // The closing quote, the colon and the opening quote stand without spaces, so the scan relies on
  // pages being written as compact JSON.
  const std::string text_key = "\"text\":\"message ";
  for (const auto& page : open_pages(bundle, key)) {
    if (page.find(text_key) != std::string::npos) message_pages++;
    for (auto at = page.find(text_key); at != std::string::npos; at = page.find(text_key, at + 1)) {
      // Compares up to the closing quote, so "message 1" can't pass for "message 10". `next` runs
      // on across pages: a message lost, repeated or out of place makes the very next comparison
      // fail, and ASSERT stops there instead of reporting thousands of followers.
      const std::string expected = text_key + std::to_string(next) + " of a long chat\"";
      ASSERT_EQ(page.compare(at, expected.size(), expected), 0) << page.substr(at, expected.size());
      next++;
    }
  }
  EXPECT_EQ(next, kCount);
  // Checks that the chat really was spread over many pages, so the order was tested across page
  // breaks too.
  EXPECT_GT(message_pages, 10u);
}

// Repeats the cancellation test while batches are being sealed on other threads. The folder has to
// be gone when the build returns, so no worker may still write a part after the removal.
TEST_F(BundleBuild, CancellationWithWorkersRemovesTheOutputAtEveryPoll) {
  std::string chat = write_history(120);
  auto key = sync_key();
  BundleLimits limits;
  limits.page_bound = 1500;
  limits.batch_bound = 4000;  // many small batches in flight at once
  // The build without workers sets the expected number of questions. If the number depended on the
  // threads, a given k would not name the same point in each run.
  limits.workers = 0;
  RecordingReporter alone;
  ASSERT_TRUE(build(chat, &alone, key, limits).uploadSummary.success);
  limits.workers = 3;
  RecordingReporter counting;
  ASSERT_TRUE(build(chat, &counting, key, limits).uploadSummary.success);
  EXPECT_EQ(counting.questions, alone.questions);  // the same polls, all on the caller's thread
  for (int k = 1; k <= counting.questions; k++) {
    RecordingReporter reporter(k);
    auto bundle = build(chat, &reporter, key, limits);
    EXPECT_EQ(bundle.uploadSummary.errorMessage, "operation cancelled") << k;
    EXPECT_FALSE(fs::exists(out_)) << k;
  }
}

TEST_F(BundleBuild, StagingIsPrivateAndLinksAreNeverFollowed) {
  std::string chat = write_history(20);
  auto key = sync_key();
  auto bundle = build(chat, nullptr, key);
  ASSERT_TRUE(bundle.uploadSummary.success);
  // Exactly 0700 for the folder, and 0600 for each part below. The mask keeps just the permission
  // bits of owner, group and others.
  EXPECT_EQ(fs::status(out_).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& part : bundle.parts) {
    EXPECT_EQ(fs::status(part.filePath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }

  // A link at the output path is refused, and what it points to is left alone, cancelled or not.
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "precious.txt") << "keep";
  // Clears the folder of the first build, because a link can't be made where a name is already
  // taken.
  fs::remove_all(out_);
  fs::create_directory_symlink(elsewhere, out_);
  auto refused = build(chat, nullptr, key);
  EXPECT_FALSE(refused.uploadSummary.success);
  EXPECT_EQ(refused.uploadSummary.errorMessage, "i/o failure: output directory is a symbolic link");
  // Cancels at the first question, so the result is the cancellation and not the refusal of the
  // link. The clean-up after it still meets the link and must neither go through it nor remove it.
  RecordingReporter cancel_at_once(1);
  auto cancelled = build(chat, &cancel_at_once, key);
  EXPECT_EQ(cancelled.uploadSummary.errorMessage, "operation cancelled");
  EXPECT_TRUE(fs::exists(elsewhere / "precious.txt"));
  EXPECT_TRUE(fs::is_symlink(out_));

  // A regular file at the output path is refused too.
  fs::remove(out_);
  // The link itself was removed just before, not its target, so this creates a plain file at the
  // output path.
  std::ofstream(out_) << "not a directory";
  auto not_dir = build(chat, nullptr, key);
  EXPECT_EQ(not_dir.uploadSummary.errorMessage, "i/o failure: output path is not a directory");
  EXPECT_TRUE(fs::is_regular_file(out_));
}

// Every name under `root` with its size, for comparing a folder before and after a build.
std::map<std::string, std::uintmax_t> listing(const fs::path& root) {
  std::map<std::string, std::uintmax_t> names;
  if (!fs::exists(root)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders are listed with size 0, so one left behind empty still shows up. Contents are not
    // read: a file rewritten at the same size would look unchanged.
    names[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return names;
}

// Fails every file write once the first part is on disk: the file size limit drops to zero (with
// SIGXFSZ ignored, a write past it fails with EFBIG), so the second part's write fails.
class FailSecondPartWrite : public RecordingReporter {
 public:
  // The default action of SIGXFSZ ends the process, so it has to be ignored before the limit is
  // lowered for the write to return an error instead.
  FailSecondPartWrite() { std::signal(SIGXFSZ, SIG_IGN); }
  ~FailSecondPartWrite() override { restore(); }
  void on_progress(const SyncBootstrapBuildProgress& progress) override {
    RecordingReporter::on_progress(progress);
    // The byte count skips the opening report of the phase, which carries 0. `limited_` keeps
    // later reports from saving the lowered limit as if it were the original one.
    if (progress.phase == "building_parts" && progress.byteCount > 0 && !limited_) {
      ::getrlimit(RLIMIT_FSIZE, &saved_);
      rlimit none = saved_;
      // Only the soft limit goes down. The hard limit stays, so restore() can raise the soft one
      // again without privileges.
      none.rlim_cur = 0;
      limited_ = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
    }
  }
  // May be called twice: the test calls it as soon as the build returns, and the destructor again,
  // which then does nothing. The limit applies to the whole process, so it must not outlast the
  // build.
  void restore() {
    if (limited_) ::setrlimit(RLIMIT_FSIZE, &saved_);
    limited_ = false;
  }

 private:
  rlimit saved_{};
  bool limited_ = false;
};

TEST_F(BundleBuild, AFailedBuildLeavesTheOutputFolderAsItWas) {
  std::string chat = write_history(60);
  auto key = sync_key();
  BundleLimits limits;
  limits.page_bound = 2000;
  limits.batch_bound = 3000;  // several parts
  fs::create_directories(out_.parent_path());
  std::ofstream(out_.parent_path() / "neighbour.txt") << "stays";
  // Taken after the database and the neighbour file are written, so only what the build leaves
  // behind can make a difference. The neighbour would also reveal a clean-up that removed the
  // parent folder.
  const auto before = listing(dir_.path());

  FailSecondPartWrite reporter;
  auto failed = build(chat, &reporter, key, limits);
  // Comes before the assertions, as a failed ASSERT leaves the test at once, and the second build
  // below needs to write files again.
  reporter.restore();
  ASSERT_FALSE(failed.uploadSummary.success);
  EXPECT_EQ(failed.uploadSummary.errorMessage.value_or(""), "i/o failure: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(out_));  // no part, no ".tmp" file, no folder
  EXPECT_EQ(listing(dir_.path()), before);

  // The same build without the fault writes more than one part, so the fault hit the second.
  auto built = build(chat, nullptr, key, limits);
  ASSERT_TRUE(built.uploadSummary.success);
  EXPECT_GT(built.parts.size(), 1u);
}

// Tries the key check at two entry points: the derivation itself, and the writing step called
// directly, which doesn't have the exported operation's own checks in front of it.
TEST_F(BundleBuild, KeysOfAnyOtherLengthAreRefusedWhereverABatchKeyIsDerived) {
  for (std::size_t size : {0u, 1u, 16u, 31u, 33u, 64u}) {
    std::vector<std::uint8_t> key(size, 7);
    auto derived = derive_batch_key(key, "b1");
    ASSERT_FALSE(derived.ok()) << size;
    EXPECT_EQ(derived.error().display(), "crypto failure: sync key must be 32 bytes") << size;

    models::UploadRecords records;
    // One blank message, so there is something to seal; an export without records produces no
    // parts.
    records.messages.emplace_back();
    auto written = write_pages_and_parts("u", key, "b1", 0, out_.string(), std::move(records), nullptr);
    ASSERT_FALSE(written.ok()) << size;
    EXPECT_EQ(written.error().display(), "crypto failure: sync key must be 32 bytes") << size;
    // The key is refused before the output folder is prepared, so nothing appears at the path.
    EXPECT_FALSE(fs::exists(out_)) << size;
  }
}

// A folder shared with another local account, like the system's temporary folder.
class SharedStaging : public BundleBuild {
 protected:
  void SetUp() override {
    // The base fixture goes first, since it sets the output path that is replaced below. When the
    // other account can't be used, the skip returns from here and gtest doesn't run the test body.
    BundleBuild::SetUp();
    if (!pandrel::fixtures::can_act_as_other_account()) GTEST_SKIP() << pandrel::fixtures::kOtherAccountSkipMessage;
    shared_ = dir_ / "shared";
    fs::create_directories(shared_);
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(shared_.c_str(), 01777);
    // Moves the output into the shared folder. With the modes above, the other account can pass
    // through the temporary folder and create entries in the shared one, while the sticky bit
    // keeps it from removing entries that are not its own.
    out_ = shared_ / "batch";
  }

  // Runs `probe` as the other account; the test fails when that is impossible after all.
  int as_other(const std::function<int()>& probe) {
    // Returns the probe's own result, by convention 0 for success. When the switch of account
    // fails the answer is -1, which no probe here returns, so the caller's comparison fails as
    // well.
    auto code = pandrel::fixtures::run_as_other_account(probe);
    EXPECT_TRUE(code.has_value()) << "could not act as the other account";
    return code.value_or(-1);
  }

  fs::path shared_;
};

TEST_F(SharedStaging, AFolderTheOtherAccountMadeIsRefusedAndLeftAlone) {
  std::string chat = write_history(20);
  auto key = sync_key();
  // One folder open to everyone and one closed: both must be refused, because the owner decides
  // and not whether writing would be possible.
  for (mode_t mode : {0777, 0700}) {
    fs::remove_all(out_);
    const std::string out = out_.string();
    // The mode given to mkdir is reduced by the umask, so chmod sets it again exactly.
    ASSERT_EQ(as_other([&] { return ::mkdir(out.c_str(), mode) == 0 && ::chmod(out.c_str(), mode) == 0 ? 0 : 1; }),
              0);
    auto refused = build(chat, nullptr, key);
    EXPECT_FALSE(refused.uploadSummary.success);
    EXPECT_EQ(refused.uploadSummary.errorMessage.value_or(""),
              "i/o failure: staging folder " + out + " belongs to another user");
    struct stat st {};
    // The owner is still the other account, so the build did not replace the folder with one of
    // its own under the same name.
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pandrel::fixtures::kOtherUid);
    EXPECT_TRUE(fs::is_empty(out_)) << "nothing of the user's was written into it";
  }
}

TEST_F(SharedStaging, LinksPlantedAtTheSpoolAndPartNamesAreNeverWrittenThrough) {
  std::string chat = write_history(40);
  auto key = sync_key();
  // Small bounds, so that at least three parts are written and each planted name is one the build
  // really uses.
  BundleLimits limits;
  limits.page_bound = 2000;
  limits.batch_bound = 3000;
  // The user's own folder, left open to everyone, and the other account's traps inside it: a hard
  // link to its world-writable file at the spool's name, symbolic links at part names to a file of
  // the user's and to the trap.
  fs::create_directories(out_);
  ::chmod(out_.c_str(), 0777);
  const fs::path mine = dir_ / "mine.txt";
  std::ofstream(mine) << "the user's own file";
  const std::string trap = (shared_ / "trap").string(), out = out_.string(), mine_path = mine.string();
  ASSERT_EQ(as_other([&] {
              int fd = ::open(trap.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
              // fchmod undoes the umask and leaves the file writable for everyone. A write through
              // one of the links would therefore succeed and show up in its size, instead of being
              // stopped by permissions.
              if (fd < 0 || ::fchmod(fd, 0666) != 0) return 1;
              ::close(fd);
              // The spool's name gets a hard link, which is no symbolic link and can't be
              // recognised as one when opened. The part names get symbolic links, two at temporary
              // names and one at a final name. Returning 2 here and 1 above shows which step
              // failed.
              bool planted = ::link(trap.c_str(), (out + "/pages.spool.tmp").c_str()) == 0 &&
                             ::symlink(trap.c_str(), (out + "/part-00001.bin.tmp").c_str()) == 0 &&
                             ::symlink(mine_path.c_str(), (out + "/part-00002.bin.tmp").c_str()) == 0 &&
                             ::symlink(trap.c_str(), (out + "/part-00003.bin").c_str()) == 0;
              return planted ? 0 : 2;
            }),
            0);

  // The folder belongs to the user, so unlike a foreign one it is accepted even though it was open
  // to everyone; the build has to clear the traps and carry on.
  auto bundle = build(chat, nullptr, key, limits);
  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  ASSERT_GE(bundle.parts.size(), 3u);
  EXPECT_EQ(fs::file_size(trap), 0u);
  EXPECT_EQ(fs::file_size(mine), std::string("the user's own file").size());
  // Each part holds at least one page, so the parts open correctly and none of them is an emptied
  // trap.
  EXPECT_GE(open_pages(bundle, key).size(), bundle.parts.size());

  // Everything the build made is the user's own and closed to the other account.
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The folder was 0777 before the build, so the build tightened the mode of a folder that already
  // existed.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(out_)) {
    // lstat looks at the entry itself, so a symbolic link left in place is seen as a link and not
    // as the file it points to.
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << entry.path();
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    // A second link would mean the file is still reachable under a name outside this folder, as
    // the hard link at the spool's name was.
    EXPECT_EQ(st.st_nlink, 1u) << entry.path();
    files.push_back(entry.path().string());
  }
  EXPECT_EQ(files.size(), bundle.parts.size());
  // The probe returns how many things the other account could open, the parts and the folder
  // listing together, so 0 means none.
  EXPECT_EQ(as_other([&] {
              int readable = 0;
              for (const auto& file : files) {
                int fd = ::open(file.c_str(), O_RDONLY);
                if (fd >= 0) ++readable, ::close(fd);
              }
              int listing_fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY);
              if (listing_fd >= 0) ++readable, ::close(listing_fd);
              return readable;
            }),
            0);
}

}  // namespace
}  // namespace engine::api::upload::sync_bootstrap

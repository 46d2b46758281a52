#include "api/upload/sync_bootstrap/build.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "api/upload/sync_bootstrap/parts.h"
#include "crypto/aes_gcm.h"
#include "crypto/encoding.h"
#include "crypto/sha256.h"
#include "logging.h"
#include "lzfse/lzfse.h"
#include "testing/demo_home.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"

namespace engine::api::upload::sync_bootstrap {
namespace {

namespace fs = std::filesystem;
using pandrel::fixtures::MessagesDb;
using pandrel::fixtures::TempDir;

std::vector<std::uint8_t> sync_key() {
  std::vector<std::uint8_t> key(32);
  for (int i = 0; i < 32; i++) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Records every report; answers should_cancel true on its `cancel_at`-th question (0: never).
class RecordingReporter : public SyncBootstrapBuildProgressReporter {
 public:
  explicit RecordingReporter(int cancel_at = 0) : cancel_at_(cancel_at) {}
  void on_progress(const SyncBootstrapBuildProgress& progress) override { reports.push_back(progress); }
  bool should_cancel() override { return ++questions == cancel_at_; }
  std::vector<SyncBootstrapBuildProgress> reports;
  int questions = 0;

 private:
  int cancel_at_;
};

// Opens every part independently: derive the key, AES-GCM open, LZFSE decode, unpack.
std::vector<std::string> open_pages(const PreparedSyncBootstrapBundle& bundle, std::span<const std::uint8_t> key) {
  auto batch_key = derive_batch_key(key, bundle.batchId);
  EXPECT_TRUE(batch_key.ok());
  auto cipher = pandrel::crypto::Aes256Gcm::create(*batch_key);
  std::vector<std::string> pages;
  for (const auto& part : bundle.parts) {
    auto opened = cipher->open(read_file(part.filePath), part.iv, part.authTag, {});
    EXPECT_TRUE(opened.ok());
    auto decoded = pandrel::lzfse::decode(*opened);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    const auto& payload = decoded.output;
    EXPECT_EQ(payload.size(), part.originalSize);
    std::string text(payload.begin(), payload.end());
    if (text.rfind("PANDREL_BOOTSTRAP_PART_V1\n", 0) != 0) {
      pages.push_back(text);
      continue;
    }
    auto u32 = [&](size_t at) {
      return (std::uint32_t(payload[at]) << 24) | (std::uint32_t(payload[at + 1]) << 16) |
             (std::uint32_t(payload[at + 2]) << 8) | std::uint32_t(payload[at + 3]);
    };
    size_t at = 26;
    std::uint32_t count = u32(at);
    at += 4;
    for (std::uint32_t i = 0; i < count; i++) {
      std::uint32_t length = u32(at);
      at += 4;
      pages.push_back(text.substr(at, length));
      at += length;
    }
    EXPECT_EQ(at, payload.size());
  }
  return pages;
}

class BundleBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // No call history in these tests.
    setenv("PANDREL_CALL_HISTORY_DB_PATH", "", 1);
    out_ = dir_ / "staging" / "batch";
  }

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

  PreparedSyncBootstrapBundle build(const std::string& chat_db, SyncBootstrapBuildProgressReporter* reporter,
                                    std::span<const std::uint8_t> key, const BundleLimits& limits = {}) {
    return prepare_sync_bootstrap_bundle_with_progress(chat_db, (dir_ / "no-contacts").string(), "user \"1\"\\",
                                                       "device", key, "b1", 0, out_.string(), reporter, limits);
  }

  TempDir dir_{"pandrel-bundle"};
  fs::path out_;
};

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
    EXPECT_EQ(bundle.batchId, "b1");
    EXPECT_EQ(bundle.stagingDirectoryPath, out_.string());
    EXPECT_TRUE(bundle.parts.empty());
    EXPECT_TRUE(fs::exists(out_ / "keep.txt"));
  }
}

TEST_F(BundleBuild, EmptyHistoryGivesAnEmptyBundle) {
  MessagesDb empty;
  empty.write(dir_ / "chat.db");
  fs::create_directories(out_);
  std::ofstream(out_ / "stale.bin") << "old";
  RecordingReporter reporter;
  auto key = sync_key();
  auto bundle = build((dir_ / "chat.db").string(), &reporter, key);
  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  EXPECT_EQ(bundle.payloadSha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(bundle.recordCount, 0u);
  EXPECT_TRUE(bundle.parts.empty());
  EXPECT_TRUE(fs::is_directory(out_));
  EXPECT_TRUE(fs::is_empty(out_));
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
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(out_), fs::directory_iterator())),
            bundle.parts.size());

  auto pages = open_pages(bundle, key);
  const std::uint64_t page_count = pages.size();
  std::uint64_t messages = 0, conversations = 0, page_bytes = 0;
  int last_kind = -1;
  for (std::uint64_t i = 0; i < page_count; i++) {
    page_bytes += pages[i].size();
    auto doc = nlohmann::json::parse(pages[i]);
    EXPECT_EQ(doc["version"], 2);
    EXPECT_EQ(doc["page_index"], i);
    EXPECT_EQ(doc["page_count"], page_count);
    EXPECT_EQ(doc["user_id"], "user \"1\"\\");
    EXPECT_EQ(doc["synced_at"], bundle.syncedAt);
    messages += doc["messages"].size();
    conversations += doc["conversations"].size();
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

TEST_F(BundleBuild, CancellationAtEveryPollRemovesTheOutput) {
  std::string chat = write_history(40);
  auto key = sync_key();
  RecordingReporter counting;
  ASSERT_TRUE(build(chat, &counting, key).uploadSummary.success);
  const int polls = counting.questions;
  ASSERT_GT(polls, 8);
  for (int k = 1; k <= polls; k++) {
    RecordingReporter reporter(k);
    auto bundle = build(chat, &reporter, key);
    EXPECT_FALSE(bundle.uploadSummary.success) << k;
    EXPECT_EQ(bundle.uploadSummary.errorMessage, "operation cancelled") << k;
    EXPECT_FALSE(fs::exists(out_)) << k;
  }
}

TEST_F(BundleBuild, TooManyPagesFailsBeforeAnyPartIsWritten) {
  std::string chat = write_history(30);
  auto key = sync_key();
  BundleLimits limits;
  limits.page_bound = 1;  // one record a page
  RecordingReporter probe;
  auto ok = build(chat, &probe, key, limits);
  ASSERT_TRUE(ok.uploadSummary.success);
  const std::uint64_t pages = probe.reports.back().total;

  limits.max_pages = pages;  // exactly at the maximum succeeds
  EXPECT_TRUE(build(chat, nullptr, key, limits).uploadSummary.success);

  limits.max_pages = pages - 1;
  logging::ScopedCapture capture("info");
  auto failed = build(chat, nullptr, key, limits);
  EXPECT_EQ(failed.uploadSummary.errorMessage, "upload failed: bootstrap page count " + std::to_string(pages) +
                                                   " exceeds server maximum of " + std::to_string(pages - 1));
  EXPECT_TRUE(fs::is_directory(out_));
  EXPECT_TRUE(fs::is_empty(out_));  // no part file and no spool
  EXPECT_TRUE(capture.contains("sync_bootstrap_prepare_failed error_type=engine::error::EngineError"));
  EXPECT_EQ(failed.uploadSummary.messagesSent, 0u);
  EXPECT_FALSE(failed.uploadSummary.statusCode.has_value());
}

TEST_F(BundleBuild, RealisticHomeEndToEnd) {
  auto home = pandrel::fixtures::write_demo_home(dir_ / "home");
  setenv("PANDREL_CALL_HISTORY_DB_PATH", home.store("call_history").c_str(), 1);
  const auto realistic = pandrel::fixtures::realistic_messages();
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
  std::set<std::string> named_hashes, asset_hashes;
  int last_kind = -1;
  for (size_t i = 0; i < pages.size(); i++) {
    auto doc = nlohmann::json::parse(pages[i]);
    EXPECT_EQ(doc["version"], 2);
    EXPECT_EQ(doc["page_count"], pages.size());
    EXPECT_EQ(doc["user_id"], "u-42");
    EXPECT_EQ(doc.contains("self_handles"), i == 0);
    int kind = i == 0 ? 0 : !doc["contacts"].empty() ? 1 : !doc["image_assets"].empty() ? 2 : !doc["conversations"].empty() ? 3 : !doc["calls"].empty() ? 4 : 5;
    EXPECT_GE(kind, last_kind);
    last_kind = kind;
    for (const auto& c : doc["conversations"]) {
      EXPECT_NE(c["id"], filtered_guid);
      if (c.contains("group_photo_hash")) named_hashes.insert(c["group_photo_hash"]);
    }
    for (const auto& m : doc["messages"]) {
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
  EXPECT_GE(bundle.recordCount, conversations + messages + calls + contacts + assets);

  pandrel::crypto::Sha256 all;
  for (const auto& part : bundle.parts) all.update(read_file(part.filePath));
  EXPECT_EQ(bundle.payloadSha256, pandrel::crypto::to_hex(all.finish()));
}

TEST_F(BundleBuild, StagingIsPrivateAndLinksAreNeverFollowed) {
  std::string chat = write_history(20);
  auto key = sync_key();
  auto bundle = build(chat, nullptr, key);
  ASSERT_TRUE(bundle.uploadSummary.success);
  EXPECT_EQ(fs::status(out_).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& part : bundle.parts) {
    EXPECT_EQ(fs::status(part.filePath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }

  // A link at the output path is refused, and what it points to is left alone, cancelled or not.
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "precious.txt") << "keep";
  fs::remove_all(out_);
  fs::create_directory_symlink(elsewhere, out_);
  auto refused = build(chat, nullptr, key);
  EXPECT_FALSE(refused.uploadSummary.success);
  EXPECT_EQ(refused.uploadSummary.errorMessage, "i/o failure: output directory is a symbolic link");
  RecordingReporter cancel_at_once(1);
  auto cancelled = build(chat, &cancel_at_once, key);
  EXPECT_EQ(cancelled.uploadSummary.errorMessage, "operation cancelled");
  EXPECT_TRUE(fs::exists(elsewhere / "precious.txt"));
  EXPECT_TRUE(fs::is_symlink(out_));

  // A regular file at the output path is refused too.
  fs::remove(out_);
  std::ofstream(out_) << "not a directory";
  auto not_dir = build(chat, nullptr, key);
  EXPECT_EQ(not_dir.uploadSummary.errorMessage, "i/o failure: output path is not a directory");
  EXPECT_TRUE(fs::is_regular_file(out_));
}

}  // namespace
}  // namespace engine::api::upload::sync_bootstrap

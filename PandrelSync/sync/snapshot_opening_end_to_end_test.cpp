// The receiving side against the real writer: the engine builds a snapshot bundle from a generated
// home, and every part and every page is opened with this layer's code alone (the batch key from
// the sync key in the keychain, the chunk opened and decompressed, the part payload unpacked, each
// page read as a SyncBootstrapPage), then checked byte for byte against what the engine wrote.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/upload/sync_bootstrap/build.h"
#include "core/json_coding.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "crypto/encoding.h"
#include "crypto/sha256.h"
#include "crypto/symmetric_key.h"
#include "runtime/settings_store.h"
#include "sync/chunked_sync_support.h"
#include "sync/sync_record_envelopes.h"
#include "testing/demo_home.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::sync {
namespace {

namespace fs = std::filesystem;
namespace bootstrap = engine::api::upload::sync_bootstrap;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kUserId = "user-e2e";
// The newline belongs to the magic, which is 26 bytes long: in a packed payload the page count
// sits at offset 26, the first page length at 30 and the first page at 34.
constexpr std::string_view kPackedMagic = "PANDREL_BOOTSTRAP_PART_V1\n";

// A file that can't be opened reads as no bytes instead of raising an error, so a missing part
// surfaces in the digest and size checks of the first test.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Bytes 0xa0 to 0xbf, the same on each call, so the key handed to the engine and the one stored in
// the keychain agree.
Bytes syncKeyBytes() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  return key;
}

// The page documents of one opened part payload: the payload itself when it is one document, else
// the packed container (the magic, a big-endian u32 count, then per page a big-endian u32 length and
// its bytes, and nothing after the last page).
std::vector<std::string> unpackPages(const Bytes& payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  // Without the magic the whole payload counts as one document, even when it is empty; whether it
  // is a page at all is settled later by the JSON decoding.
  if (!text.starts_with(kPackedMagic)) return {std::string(text)};
  std::size_t at = kPackedMagic.size();
  // Reads four bytes at `at` and moves past them. The subtraction can't wrap, because `at` starts
  // within the payload and each advance follows a check that enough bytes remain.
  auto u32 = [&]() {
    if (payload.size() - at < 4) throw std::runtime_error("packed part cut short");
    // Each byte is widened before its shift, so the top byte can't run into the sign bit of an
    // int. The bytes 00 00 01 02 give 256 + 2 = 258.
    const std::uint32_t value = (std::uint32_t{payload[at]} << 24) | (std::uint32_t{payload[at + 1]} << 16) |
                                (std::uint32_t{payload[at + 2]} << 8) | std::uint32_t{payload[at + 3]};
    at += 4;
    return value;
  };
  const std::uint32_t count = u32();
  std::vector<std::string> pages;
  // The count is not used to reserve memory: one that is larger than the payload can hold ends in
  // a throw as soon as a length or a page runs short.
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t length = u32();
    if (payload.size() - at < length) throw std::runtime_error("packed page cut short");
    pages.emplace_back(text.substr(at, length));
    at += length;
  }
  if (at != payload.size()) throw std::runtime_error("bytes after the last packed page");
  return pages;
}

// The page document the bundle builder writes for what `page` holds: the members in its order, each
// record as this layer's record body writes it.
std::string rewrittenPage(const SyncBootstrapPage& page) {
  // Each record goes through its own encoder and is parsed back into ordered_json, which keeps the
  // members as written where plain nlohmann::json would sort them by name. Starting from array()
  // makes an empty list come out as [] and not as null.
  auto records = [](const auto& list) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& record : list) array.push_back(nlohmann::ordered_json::parse(coding::encodeJSON(record)));
    return array;
  };
  // The assignments below fix the member order of the output. The test compares bytes, so swapping
  // two of them breaks it although the JSON would mean the same.
  nlohmann::ordered_json document;
  document["version"] = page.version();
  document["page_index"] = page.pageIndex();
  document["page_count"] = page.pageCount();
  document["user_id"] = page.userId();
  document["synced_at"] = page.syncedAt();
  document["conversations"] = records(page.conversations());
  document["messages"] = records(page.messages());
  document["calls"] = records(page.calls());
  // Set before the loop so that a page without contacts still writes {}; otherwise the member
  // would be missing. The image assets below need the same.
  document["contacts"] = nlohmann::ordered_json::object();
  for (const auto& [handle, contact] : page.contacts()) {
    document["contacts"][handle] = nlohmann::ordered_json::parse(coding::encodeJSON(contact));
  }
  document["image_assets"] = nlohmann::ordered_json::object();
  for (const auto& [hash, data] : page.imageAssets()) document["image_assets"][hash] = data;
  // An absent optional leaves its member out instead of writing null, as happens with self_handles
  // from the second page on.
  if (page.selfHandles()) document["self_handles"] = *page.selfHandles();
  if (page.selfDisplayName()) document["self_display_name"] = *page.selfDisplayName();
  if (page.selfAvatarHash()) document["self_avatar_hash"] = *page.selfAvatarHash();
  document["avatars_included"] = page.avatarsIncluded();
  return document.dump();
}

class SnapshotOpening : public ::testing::Test {
 protected:
  // The order matters: the home has to be written before its call history path is known, and the
  // keychain needs its backend and settings before a key can be saved. The in-memory backend keeps
  // the test key out of the system keychain.
  void SetUp() override {
    home_ = fixtures::write_demo_home(dir_ / "home");
    setenv("PANDREL_CALL_HISTORY_DB_PATH", home_.store("call_history").c_str(), 1);
    settings_ = std::make_unique<runtime::SettingsStore>(dir_ / "settings.json");
    KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), *settings_);
    KeychainHelper::saveSyncKey(crypto::SymmetricKey::fromBytes(syncKeyBytes()).value(), kUserId);
  }
  // The variable belongs to the whole process, so leaving it set would point later tests at a home
  // that is gone.
  void TearDown() override { unsetenv("PANDREL_CALL_HISTORY_DB_PATH"); }

  // The engine gets the raw key as an argument, while the opening side goes through the keychain.
  // The batch ID is part of the output folder's name, so several builds within one test don't
  // write over each other.
  engine::api::PreparedSyncBootstrapBundle build(const std::string& batchId, const bootstrap::BundleLimits& limits) {
    const Bytes key = syncKeyBytes();
    return bootstrap::prepare_sync_bootstrap_bundle_with_progress(
        home_.store("messages").string(), (home_.home / "Library/Application Support/AddressBook").string(),
        std::string(kUserId), "mac-1", key, batchId, 0, (dir_ / ("bundle-" + batchId)).string(), nullptr, limits);
  }

  // Declared first and therefore destroyed last, after the members whose files lie inside it.
  fixtures::TempDir dir_{"pandrel-snapshot-opening"};
  fixtures::DemoHome home_;
  std::unique_ptr<runtime::SettingsStore> settings_;
};

// Builds the same home under three sets of limits, opens the parts in order and collects their
// pages in one list, then checks that list as a whole against the bundle's summary.
TEST_F(SnapshotOpening, EveryPartAndPageTheEngineWritesOpens) {
  struct Build {
    const char* name;
    std::string batchId;
    bootstrap::BundleLimits limits;
    bool singlePageParts;  // some parts hold one page document as it stands
    bool packedParts;      // some parts pack several
  };
  bootstrap::BundleLimits small;
  small.page_bound = 8 * 1024;
  small.batch_bound = 24 * 1024;
  // A page is longer than one byte, so with this bound no second page fits beside the first and
  // each part holds exactly one.
  bootstrap::BundleLimits pagePerPart = small;
  pagePerPart.batch_bound = 1;
  const Build builds[] = {
      {"as shipped", "batch-default", {}, false, true},
      {"small pages and batches", "batch-small", small, false, true},
      {"one page per part", "batch-pages", pagePerPart, true, false},
  };

  for (const Build& b : builds) {
    SCOPED_TRACE(b.name);
    const auto bundle = build(b.batchId, b.limits);
    ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
    ASSERT_FALSE(bundle.parts.empty());

    const crypto::SecretBytes batchKey = ChunkedSyncSupport::deriveBatchKey(kUserId, bundle.batchId);
    // Runs over the sealed bytes of the parts one after another, so the final digest matches only
    // if the parts are taken in bundle order.
    crypto::Sha256 allParts;
    std::vector<SyncBootstrapPage> pages;
    std::size_t singlePageParts = 0, packedParts = 0;
    for (const auto& part : bundle.parts) {
      SCOPED_TRACE("part " + std::to_string(part.partNumber));
      const Bytes sealed = readFile(part.filePath);
      allParts.update(sealed);
      EXPECT_EQ(crypto::to_hex(crypto::sha256(sealed)), part.sha256);
      EXPECT_EQ(sealed.size(), part.sizeBytes);
      // The sealed file is as long as the compressed data: the authentication tag travels beside
      // it in part.authTag and adds nothing to the file.
      EXPECT_EQ(sealed.size(), part.compressedSize);

      const Bytes payload = ChunkedSyncSupport::decryptChunk(part.iv, part.authTag, sealed, batchKey.span(), {});
      EXPECT_EQ(payload.size(), part.originalSize);
      const std::vector<std::string> documents = unpackPages(payload);
      (documents.size() == 1 ? singlePageParts : packedParts) += 1;
      for (const std::string& document : documents) {
        auto page = coding::decodeJSON<SyncBootstrapPage>(document);
        // The message after the assertion is evaluated only on failure, so error() is not called
        // on a page that decoded.
        ASSERT_TRUE(page.isSuccess()) << page.error().what();
        // Everything the engine wrote was read: the page writes back to the very same bytes.
        EXPECT_EQ(rewrittenPage(page.value()), document);
        pages.push_back(std::move(page).value());
      }
    }
    EXPECT_EQ(crypto::to_hex(allParts.finish()), bundle.payloadSha256);
    // A false flag is a claim too: it demands that no part of that kind turned up, not merely that
    // none was expected.
    EXPECT_EQ(singlePageParts > 0, b.singlePageParts);
    EXPECT_EQ(packedParts > 0, b.packedParts);

    std::uint64_t conversations = 0, messages = 0, calls = 0, contacts = 0, assets = 0;
    // Page numbers run on across part borders. If two parts held 3 and 2 pages, the indexes would
    // be 0 to 4 and each page would give 5 as the page count.
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const SyncBootstrapPage& page = pages[i];
      EXPECT_EQ(page.pageIndex(), static_cast<std::int64_t>(i));
      EXPECT_EQ(page.pageCount(), static_cast<std::int64_t>(pages.size()));
      EXPECT_EQ(page.userId(), kUserId);
      EXPECT_EQ(page.syncedAt(), static_cast<std::int64_t>(bundle.syncedAt));
      EXPECT_EQ(page.selfHandles().has_value(), i == 0);
      conversations += page.conversations().size();
      messages += page.messages().size();
      calls += page.calls().size();
      contacts += page.contacts().size();
      assets += page.imageAssets().size();
    }
    EXPECT_EQ(conversations, bundle.uploadSummary.conversationsSent);
    EXPECT_EQ(messages, bundle.uploadSummary.messagesSent);
    EXPECT_EQ(calls, bundle.uploadSummary.callsSent);
    // Keeps the comparisons above from passing as 0 == 0. Contacts and assets are not compared
    // with the summary here, so for them this is the only check on the totals.
    EXPECT_GT(messages, 0u);
    EXPECT_GT(calls, 0u);
    EXPECT_GT(contacts, 0u);
    EXPECT_GT(assets, 0u);
  }
}

// Each case changes one input of an otherwise correct call, so a refusal can be traced to that
// input.
TEST_F(SnapshotOpening, APartOpensOnlyWithItsOwnBatchKeyAndUnchangedBytes) {
  const auto bundle = build("batch-1", {});
  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  const auto& part = bundle.parts.front();
  const Bytes sealed = readFile(part.filePath);
  Bytes changed = sealed;
  // XOR with a nonzero mask is certain to change the byte, whatever its value.
  changed[changed.size() / 2] ^= 0x80;

  const crypto::SecretBytes right = ChunkedSyncSupport::deriveBatchKey(kUserId, "batch-1");
  const crypto::SecretBytes otherBatch = ChunkedSyncSupport::deriveBatchKey(kUserId, "batch-2");
  const Bytes aad = {'p', '1'};
  // The members are references to locals of the test, so those have to outlive the loop; this is
  // why the empty associated data has a name.
  struct Case {
    const char* name;
    const Bytes& bytes;
    const crypto::SecretBytes& key;
    const Bytes& aad;
  };
  const Bytes none;
  const Case cases[] = {
      {"another batch's key", sealed, otherBatch, none},
      {"a changed byte", changed, right, none},
      {"associated data the engine did not seal", sealed, right, aad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)ChunkedSyncSupport::decryptChunk(part.iv, part.authTag, c.bytes, c.key.span(), c.aad);
      ADD_FAILURE() << "opened";
    } catch (const ChunkedSyncSupport::CipherError& error) {
      // The kind matters: the refusal must come from the authentication check and not from a later
      // step, such as decompression, stumbling over garbage.
      EXPECT_EQ(error.kind(), crypto::ErrorKind::AuthenticationFailure);
    }
  }
  // The counterpart to the cases: with the right key, unchanged bytes and no associated data the
  // same part opens.
  EXPECT_FALSE(ChunkedSyncSupport::decryptChunk(part.iv, part.authTag, sealed, right.span(), {}).empty());
}

}  // namespace
}  // namespace pandrel::sync

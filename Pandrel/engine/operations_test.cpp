// The ten operations through the bridge against the same operations called on the engine directly, over
// a realistic home. The engine is linked twice here: once behind the bridge's shared library and once
// as its static core, whose internals are hidden from each other.
#include "engine/operations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/metrics/location.h"
#include "api/metrics/stats.h"
#include "api/onboarding/harvest.h"
#include "api/upload/sync_bootstrap/build.h"
#include "testing/demo_home.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::engine {
namespace {

namespace fs = std::filesystem;
using pandrel::fixtures::TempDir;

// Points HOME at another directory for the lifetime of the object. The environment belongs to the
// process, so the bridged engine and the directly called one both see the change.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    // A HOME that was absent before is removed again; setting it to an empty string would leave a
    // different environment behind.
    if (old_) setenv("HOME", old_->c_str(), 1);
    else unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

// Writes a new demo home into a temporary directory for each test and keeps its message store and
// address book paths as the strings the operations take.
class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    demo_ = pandrel::fixtures::write_demo_home(dir_ / "home");
    // Not undone after a test; the next SetUp overwrites it with the path in its own demo home.
    setenv("PANDREL_CALL_HISTORY_DB_PATH", demo_.store("call_history").c_str(), 1);
    chat_ = demo_.store("messages").string();
    contacts_ = (dir_ / "home" / "Library/Application Support/AddressBook").string();
  }

  TempDir dir_{"pandrel-operations"};
  pandrel::fixtures::DemoHome demo_;
  std::string chat_;
  std::string contacts_;
};

// Timings differ from run to run; everything else must agree.
template <typename Stats>
void clear_timings(Stats& s) {
  // Works on any type with these four fields, so the bridge's record and the engine's own pass
  // through the same code.
  s.sentCountMs = s.topContactMs = s.wordsMs = s.totalMs = 0;
}

// Uses the directly called engine as the reference: the same input goes through both ways, and the
// results are compared field by field.
TEST_F(Operations, AgreeWithTheEngineCalledDirectly) {
  // Needed for the path and size lookups, which take no argument and depend on HOME; the other
  // operations here are given their paths.
  ScopedHome home(dir_ / "home");
  EXPECT_EQ(getEffectiveChatDbPath(), ::engine::api::metrics::get_effective_chat_db_path());
  // Agreement alone would also hold if both lookups found nothing, so the path is checked against
  // the demo store as well.
  EXPECT_EQ(getEffectiveChatDbPath(), chat_);
  EXPECT_EQ(getChatDbSize(), ::engine::api::metrics::get_chat_db_size());
  EXPECT_EQ(getTotalConversationsForPath(chat_), ::engine::api::metrics::get_total_conversations_for_path(chat_));
  EXPECT_EQ(getAnonymousMetricMessageCountForPath(chat_),
            ::engine::api::metrics::get_anonymous_metric_message_count_for_path(chat_));
  EXPECT_EQ(getUniqueContactCountForPath(chat_), ::engine::api::metrics::get_unique_contact_count_for_path(chat_));
  // Two absent counts would compare equal too; this shows that a real count crossed the bridge.
  EXPECT_TRUE(getTotalConversationsForPath(chat_).has_value());

  auto bridged = getLightweightMessageStats(chat_, contacts_, 7);
  auto direct = ::engine::api::metrics::get_lightweight_message_stats(chat_, contacts_, 7);
  ASSERT_TRUE(bridged.success);
  // The demo messages hold enough different words to fill the limit, so exactly 7 must come back.
  EXPECT_EQ(bridged.topWords.size(), 7u);
  clear_timings(bridged);
  clear_timings(direct);
  EXPECT_EQ(bridged.totalSentMessages, direct.totalSentMessages);
  EXPECT_EQ(bridged.topContactHandle, direct.topContactHandle);
  EXPECT_EQ(bridged.topContactDisplayName, direct.topContactDisplayName);
  EXPECT_EQ(bridged.topContactAvatarData, direct.topContactAvatarData);
  EXPECT_EQ(bridged.uniqueContactCount, direct.uniqueContactCount);
  EXPECT_EQ(bridged.firstMessageAtMs, direct.firstMessageAtMs);
  // Fatal on purpose: the loop indexes both lists by the direct one's size and would read past the
  // end of a shorter bridged list.
  ASSERT_EQ(bridged.topWords.size(), direct.topWords.size());
  for (size_t i = 0; i < direct.topWords.size(); i++) {
    EXPECT_EQ(bridged.topWords[i].word, direct.topWords[i].word);
    EXPECT_EQ(bridged.topWords[i].count, direct.topWords[i].count);
  }
  ASSERT_EQ(bridged.messagesPerYear.size(), direct.messagesPerYear.size());

  auto deck = harvestOnboardingTunnelDeck(chat_, contacts_, 20, 3);
  auto direct_deck = ::engine::api::onboarding::harvest_onboarding_tunnel_deck(chat_, contacts_, 20, 3);
  // Two empty decks would pass the comparison below without comparing a single message.
  ASSERT_FALSE(deck.empty());
  ASSERT_EQ(deck.size(), direct_deck.size());
  for (size_t i = 0; i < deck.size(); i++) {
    EXPECT_EQ(deck[i].id, direct_deck[i].id);
    EXPECT_EQ(deck[i].text, direct_deck[i].text);
    EXPECT_EQ(deck[i].isOutgoing, direct_deck[i].isOutgoing);
    EXPECT_EQ(deck[i].senderDisplayName, direct_deck[i].senderDisplayName);
    EXPECT_EQ(deck[i].senderKey, direct_deck[i].senderKey);
  }

  std::vector<std::uint8_t> key(32, 0x5a);
  // Filled in the field order of BundleArguments: the 0 is operationSeedMs and the last value the
  // output directory. The two builds write to separate directories, so neither touches the other's
  // files.
  BundleArguments args{chat_, contacts_, "user-1", "device-1", crypto::SecretBytes(key), "batch-1", 0,
                       (dir_ / "bridged").string()};
  // The null reporter takes the path on which the bridge puts its silent reporter in place.
  auto bundle = prepareSyncBootstrapBundleWithProgress(args, nullptr);
  auto direct_bundle = ::engine::api::upload::sync_bootstrap::prepare_sync_bootstrap_bundle_with_progress(
      chat_, contacts_, "user-1", "device-1", key, "batch-1", 0, (dir_ / "direct").string(), nullptr);
  ASSERT_TRUE(bundle.uploadSummary.success) << bundle.uploadSummary.errorMessage.value_or("");
  EXPECT_EQ(bundle.batchId, "batch-1");
  EXPECT_EQ(bundle.recordCount, direct_bundle.recordCount);
  EXPECT_EQ(bundle.rawPayloadBytes, direct_bundle.rawPayloadBytes);
  // Sealed sizes may differ by a few bytes: each build stamps its own time into the pages before they
  // are compressed.
  EXPECT_EQ(bundle.uploadSummary.messagesSent, direct_bundle.uploadSummary.messagesSent);
  EXPECT_EQ(bundle.uploadSummary.callsSent, direct_bundle.uploadSummary.callsSent);
  ASSERT_EQ(bundle.parts.size(), direct_bundle.parts.size());
  for (size_t i = 0; i < bundle.parts.size(); i++) {
    EXPECT_EQ(bundle.parts[i].originalSize, direct_bundle.parts[i].originalSize);
    // The IV and the tag are checked by length only; their bytes aren't compared between the
    // builds.
    EXPECT_EQ(bundle.parts[i].iv.size(), 12u);
    EXPECT_EQ(bundle.parts[i].authTag.size(), 16u);
    EXPECT_TRUE(fs::exists(bundle.parts[i].filePath));
  }
}

// Compares with literal texts, not with the direct engine, so a change of wording on the way
// through the bridge shows up. The failures arrive inside the returned records, without an
// exception.
TEST_F(Operations, EngineTextsComeBackExactly) {
  auto stats = getLightweightMessageStats((dir_ / "missing.db").string(), "", std::nullopt);
  EXPECT_FALSE(stats.success);
  EXPECT_EQ(stats.errorMessage, "Messages database not found");
  // The directory exists, so this gets past the "not found" answer above and meets the next check.
  auto folder = getLightweightMessageStats(dir_.path().string(), "", std::nullopt);
  EXPECT_EQ(folder.errorMessage, "the Messages database path is not a file");

  // Each case breaks one argument and keeps the other valid: a good path with a key one byte
  // short, then a 32-byte key with an empty path. That ties each message to its cause.
  struct Case {
    std::string chat;
    size_t key_size;
    const char* error;
  } cases[] = {
      {chat_, 31, "crypto failure: sync key must be 32 bytes"},
      {"", 32, "upload failed: chat db path missing"},
  };
  for (const Case& c : cases) {
    BundleArguments args{c.chat, contacts_, "u", "d", crypto::SecretBytes(std::vector<std::uint8_t>(c.key_size, 1)),
                         "b", 0, (dir_ / "out").string()};
    auto bundle = prepareSyncBootstrapBundleWithProgress(args, nullptr);
    EXPECT_FALSE(bundle.uploadSummary.success);
    EXPECT_EQ(bundle.uploadSummary.errorMessage, c.error);
  }
  // An empty path gives an absent count, not zero, and below an empty deck.
  EXPECT_FALSE(getTotalConversationsForPath("").has_value());
  EXPECT_TRUE(harvestOnboardingTunnelDeck("", "", 10, 3).empty());
}

// Stays outside the fixture because it has to start from a home without a message store.
TEST(OperationsLocation, SizeInMebibytesAndNoCandidate) {
  TempDir dir("pandrel-operations-size");
  {
    // The inner scope restores HOME before the store is created, so the second half begins with
    // its own ScopedHome.
    ScopedHome home(dir.path());
    EXPECT_EQ(getEffectiveChatDbPath(), "");
    EXPECT_EQ(getChatDbSize(), 0.0);
  }
  fs::create_directories(dir / "Library/Messages");
  {
    // 3145728 bytes is 3 * 1024 * 1024, so the size must be exactly 3.0; units of a million bytes
    // would give 3.145728. The temporary stream closes at the end of the statement, which puts all
    // the bytes in the file before it is measured. Zeros are enough, as the size lookup doesn't
    // need a valid database.
    std::ofstream(dir / "Library/Messages/chat.db", std::ios::binary) << std::string(3145728, '\0');
  }
  ScopedHome home(dir.path());
  EXPECT_EQ(getEffectiveChatDbPath(), (dir / "Library/Messages/chat.db").string());
  EXPECT_EQ(getChatDbSize(), 3.0);
}

}  // namespace
}  // namespace pandrel::engine

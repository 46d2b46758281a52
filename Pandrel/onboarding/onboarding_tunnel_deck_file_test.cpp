// The deck file's text and its reading and writing, with outside bytes of every kind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "onboarding/onboarding_tunnel_deck_file.h"
#include "onboarding/onboarding_tunnel_deck_test_support.h"
#include "runtime/atomic_file_test_support.h"

namespace pandrel::onboarding {
namespace {

using testing::PrivateHome;
using warp::WarpTunnelChat;
using warp::WarpTunnelMessage;

// The second message carries what the first leaves out, a sender key and a chat, so the two
// expected texts show that an absent optional field gets no key at all, not a null.
TEST(OnboardingTunnelDeckFileTest, WritesCompactJSONWithEscapedSolidi) {
  const std::vector<WarpTunnelMessage> deck = {
      {"a", "x/y", true, "Ann", std::nullopt, std::nullopt},
      {"b", "https://e.x/ \"q\" \u00e9", false, std::nullopt, "k/1", WarpTunnelChat::group("A/B")},
  };
  EXPECT_EQ(encodeTunnelDeck({deck[0]}),
            R"({"version":2,"messages":[{"id":"a","text":"x\/y","isOutgoing":true,"senderDisplayName":"Ann"}]})");
  EXPECT_EQ(encodeTunnelDeck(deck),
            "{\"version\":2,\"messages\":[{\"id\":\"a\",\"text\":\"x\\/y\",\"isOutgoing\":true,\"senderDisplayName\":"
            "\"Ann\"},{\"id\":\"b\",\"text\":\"https:\\/\\/e.x\\/ \\\"q\\\" \u00e9\",\"isOutgoing\":false,\"senderKey\":"
            "\"k\\/1\",\"chat\":{\"group\":{\"name\":\"A\\/B\"}}}]}");
  // An empty deck still encodes as a full object. Decoding it gives an empty vector, the same
  // answer as for a refused text, so callers cannot tell the two apart.
  EXPECT_EQ(encodeTunnelDeck({}), R"({"version":2,"messages":[]})");
  EXPECT_EQ(decodeTunnelDeck(encodeTunnelDeck(deck)), deck);
}

TEST(OnboardingTunnelDeckFileTest, ReadsOnlyAVersionTwoDeckAndAnythingElseAsEmpty) {
  // The message that every case expecting one message must decode to, whether its solidus is
  // escaped and whatever its key order.
  const WarpTunnelMessage ann{"a", "x/y", true, "Ann", std::nullopt, std::nullopt};
  const std::string good = R"({"version":2,"messages":[{"id":"a","text":"x/y","isOutgoing":true,"senderDisplayName":"Ann"}]})";
  // Without a depth limit, a parser that recurses per bracket could run out of stack on this text.
  std::string deep(100000, '[');
  std::string hugeDeck = R"({"version":2,"messages":[)";
  // The comma goes before each message except the first, which keeps the array valid JSON. All
  // 3000 share one id and outnumber a full deck of 2500, so the case also shows that decoding
  // neither drops duplicates nor caps the count.
  for (int i = 0; i < 3000; ++i) hugeDeck += std::string(i ? "," : "") + R"({"id":"m","text":"t","isOutgoing":false})";
  hugeDeck += "]}";
  struct Case {
    const char* label;
    std::string text;
    std::size_t expected;  // messages
  };
  // One message without isOutgoing empties the whole deck; the good one before it is not kept. The
  // NUL case passes its length, 13 + 1 + 14 = 28 bytes, because a string built from the bare
  // literal would end at the NUL. The 80 brackets sit under an unknown key that would otherwise be
  // ignored, so skipped values count towards the depth limit too.
  const Case cases[] = {
      {"unescaped solidus", good, 1},
      {"other key orders", R"({"messages":[{"senderDisplayName":"Ann","isOutgoing":true,"text":"x\/y","id":"a"}],"version":2,"x":0})", 1},
      {"a long deck", hugeDeck, 3000},
      {"version 1", R"({"version":1,"messages":[{"id":"a","text":"x","isOutgoing":true}]})", 0},
      {"no version", R"({"messages":[{"id":"a","text":"x","isOutgoing":true}]})", 0},
      {"version as text", R"({"version":"2","messages":[]})", 0},
      {"no messages", R"({"version":2})", 0},
      {"null messages", R"({"version":2,"messages":null})", 0},
      {"one bad message", R"({"version":2,"messages":[{"id":"a","text":"x","isOutgoing":true},{"id":"b","text":"y"}]})", 0},
      {"truncated", good.substr(0, good.size() - 3), 0},
      {"empty", "", 0},
      {"not UTF-8", "{\"version\":2,\"messages\":[{\"id\":\"a\",\"text\":\"\xff\xfe\",\"isOutgoing\":true}]}", 0},
      {"a NUL byte", std::string("{\"version\":2,\0\"messages\":[]}", 28), 0},
      {"deeply nested", deep, 0},
      {"nested in a message", R"({"version":2,"messages":[{"id":"a","text":"x","isOutgoing":true,"x":)" + std::string(80, '[') + std::string(80, ']') + "}]}", 0},
      {"huge version", R"({"version":1e400,"messages":[]})", 0},
      {"huge integer version", R"({"version":123456789012345678901234567890,"messages":[]})", 0},
      {"fractional version", R"({"version":2.5,"messages":[]})", 0},
      {"an array", R"([2,[]])", 0},
      {"two values", good + good, 0},
  };
  for (const auto& c : cases) {
    const auto deck = decodeTunnelDeck(c.text);
    EXPECT_EQ(deck.size(), c.expected) << c.label;
    // The 3000-message deck is checked by its size alone, as its messages differ from ann.
    if (c.expected == 1) {
      EXPECT_EQ(deck.front(), ann) << c.label;
    }
  }
}

TEST(OnboardingTunnelDeckFileTest, ReadsOnlyRegularFilesOfBoundedSize) {
  const PrivateHome home;
  const auto folder = home.path("files");
  std::filesystem::create_directories(folder / "a-folder");
  // Not a deck, yet it is read back as it stands: reading checks the kind and size of the file and
  // leaves the content to decodeTunnelDeck.
  std::ofstream(folder / "deck") << "{}";
  // Hundreds of megabytes in the file's place, without using the disk (a sparse file).
  const auto large = folder / "large";
  std::ofstream(large) << "[";
  // 300 << 20 is 314572800 bytes against a limit of 32 << 20, or 33554432, so the size from fstat
  // refuses the file before a byte is read.
  std::filesystem::resize_file(large, 300u << 20);
  // The target is readable by itself, so a refusal can only come from the link.
  std::filesystem::create_symlink(folder / "deck", folder / "link");

  EXPECT_EQ(readTunnelDeckFile(folder / "deck"), "{}");
  EXPECT_EQ(readTunnelDeckFile(folder / "missing"), std::nullopt);
  EXPECT_EQ(readTunnelDeckFile(folder / "a-folder"), std::nullopt);
  EXPECT_EQ(readTunnelDeckFile(large), std::nullopt);
  EXPECT_EQ(readTunnelDeckFile(folder / "link"), std::nullopt);
  // A device that never ends: it is refused for not being a regular file, before the read loop
  // starts.
  if (::access("/dev/zero", R_OK) == 0) {
    EXPECT_EQ(readTunnelDeckFile("/dev/zero"), std::nullopt);
  }
}

TEST(OnboardingTunnelDeckFileTest, ReplacesTheFileWholeAndPrivately) {
  const PrivateHome home;
  // Comes first because it also makes the folder, which the mode check and the planted temporary
  // file need.
  const auto file = tunnelDeckFileURL();
  EXPECT_EQ(file, home.deckFile());
  EXPECT_EQ(testing::modeOf(file.parent_path()), 0700u);
  // A process killed while it wrote the deck left its temporary file; the next write removes it.
  const auto abandoned = runtime::plantAbandonedTemporary(file);

  const mode_t previous = ::umask(0);  // even a permissive umask never opens the file to others
  // The results are kept and asserted only after the umask is restored: the umask belongs to the
  // whole process, and a failing ASSERT returns at once, which would leave it at 0 for later
  // tests.
  const bool first = writeTunnelDeckFile(file, "old old old");
  // Shorter than the first text, so a write over the old bytes without truncation would show as a
  // leftover tail.
  const bool second = writeTunnelDeckFile(file, "new");
  ::umask(previous);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(testing::readAll(file), "new");
  EXPECT_EQ(testing::modeOf(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  // Nothing else is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{std::string(kTunnelDeckFileName)});

  // A folder in the file's place stays, and the write fails without leaving anything.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(writeTunnelDeckFile(file, "new"));
  EXPECT_TRUE(std::filesystem::is_directory(file));
  // The one entry left is the folder itself, so the failed write removed its temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  // Writing does not make missing parent folders; that is left to the caller.
  EXPECT_FALSE(writeTunnelDeckFile(home.path("missing/folder") / kTunnelDeckFileName, "new"));
}

// A plain file in the place of the data folder makes ensureFolder fail, which sends
// tunnelDeckFileURL to the temporary folder.
TEST(OnboardingTunnelDeckFileTest, LivesInTheTemporaryFolderWithoutApplicationSupport) {
  const PrivateHome home;
  std::ofstream(home.path("data")) << "a file where the data folder should be";
  EXPECT_EQ(tunnelDeckFileURL(), home.path("tmp") / "Pandrel" / kTunnelDeckFileName);
  EXPECT_EQ(testing::modeOf(home.path("tmp") / "Pandrel"), 0700u);
}

}  // namespace
}  // namespace pandrel::onboarding

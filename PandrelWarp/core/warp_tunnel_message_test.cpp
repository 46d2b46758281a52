// The tunnel message's sender rule, hashing and JSON form: the stored deck's key-by-key format.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/warp_tunnel_message.h"
#include "core/warp_tunnel_message_coding.h"

namespace pandrel::warp {
namespace {

using coding::JSONDecodingErrorKind;

// Id, text and direction are fixed because the sender rule does not depend on them; the cases vary
// only the name, the key and the chat.
WarpTunnelMessage message(std::optional<std::string> name, std::optional<std::string> key,
                          std::optional<WarpTunnelChat> chat) {
  return {"m", "hello", false, std::move(name), std::move(key), std::move(chat)};
}

TEST(WarpTunnelMessageTest, ShowsSenderMetaInGroupsOrWithANonEmptySender) {
  struct Case {
    const char* label;
    WarpTunnelMessage message;
    bool expected;
  };
  // Absent and empty senders are listed separately because both must count as no sender. An empty
  // name must not hide a usable key, and a group gives true even when both sender fields are
  // empty.
  const Case cases[] = {
      {"direct, empty name, no key", message("", std::nullopt, WarpTunnelChat::direct()), false},
      {"direct, empty name and key", message("", "", WarpTunnelChat::direct()), false},
      {"no chat, no sender", message(std::nullopt, std::nullopt, std::nullopt), false},
      {"no chat, key only", message(std::nullopt, "k", std::nullopt), true},
      {"no chat, empty name, key", message("", "k", std::nullopt), true},
      {"direct, name", message("Ann", std::nullopt, WarpTunnelChat::direct()), true},
      {"unnamed group, no sender", message(std::nullopt, std::nullopt, WarpTunnelChat::group(std::nullopt)), true},
      {"named group, empty sender", message("", "", WarpTunnelChat::group("Family")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.showsSenderMeta(), c.expected) << c.label;
}

// A set merges two values only when they hash alike and also compare equal, so a size of 1 for a
// and its copy checks both together.
TEST(WarpTunnelMessageTest, EqualMessagesHashAlike) {
  const WarpTunnelMessage a{"a", "x", true, "Ann", "k", WarpTunnelChat::group("Family")};
  WarpTunnelMessage b = a;
  std::unordered_set<WarpTunnelMessage> set{a, b};
  EXPECT_EQ(set.size(), 1u);
  // Dropping only the group's name must make a different message, so the nested chat has to take
  // part in equality.
  b.chat = WarpTunnelChat::group(std::nullopt);
  set.insert(b);
  EXPECT_EQ(set.size(), 2u);
  // Two separately built values are hashed, so the result has to depend on the contents and not on
  // the object.
  EXPECT_EQ(std::hash<WarpTunnelChat>()(WarpTunnelChat::direct()), std::hash<WarpTunnelChat>()(WarpTunnelChat::direct()));
}

TEST(WarpTunnelMessageCodingTest, DecodesEveryShapeOrFailsAtItsPath) {
  struct Case {
    std::optional<WarpTunnelMessage> expected;  // none: decoding fails as below
    JSONDecodingErrorKind kind = JSONDecodingErrorKind::typeMismatch;
    const char* path = "";
    // Null skips the text check. The cases that set it point into invalidKeys, which therefore has
    // to outlive the table.
    const char* description = nullptr;  // checked when given
  };
  // The escaped slash \/ is valid JSON for a plain one, so the text must decode to x/y, as bare
  // expects. The head has no braces, which lets json() append further keys; each addition brings
  // its own leading comma.
  const std::string head = R"("id":"a","text":"x\/y","isOutgoing":true)";
  auto json = [&head](const std::string& rest) { return "{" + head + rest + "}"; };
  const WarpTunnelMessage bare{"a", "x/y", true, std::nullopt, std::nullopt, std::nullopt};
  auto with = [&bare](std::optional<WarpTunnelChat> chat) {
    WarpTunnelMessage m = bare;
    m.chat = std::move(chat);
    return m;
  };
  const std::string invalidKeys = "Invalid number of keys found, expected one.";
  const std::vector<std::pair<std::string, Case>> cases = {
      {json(""), {bare}},
      {json(R"(,"senderDisplayName":null,"senderKey":null,"chat":null)"), {bare}},
      {json(R"(,"senderDisplayName":"Ann","senderKey":"k","unknown":[1,{"a":null}])"),
       {WarpTunnelMessage{"a", "x/y", true, "Ann", "k", std::nullopt}}},
      {R"({"isOutgoing":false,"text":"t","id":"b"})", {WarpTunnelMessage{"b", "t", false, {}, {}, {}}}},
      {json(R"(,"chat":{"direct":{}})"), {with(WarpTunnelChat::direct())}},
      {json(R"(,"chat":{"direct":{"ignored":1},"other":true})"), {with(WarpTunnelChat::direct())}},
      {json(R"(,"chat":{"group":{}})"), {with(WarpTunnelChat::group(std::nullopt))}},
      {json(R"(,"chat":{"group":{"name":null}})"), {with(WarpTunnelChat::group(std::nullopt))}},
      {json(R"(,"chat":{"group":{"name":"Family"}})"), {with(WarpTunnelChat::group("Family"))}},
      // Required keys: missing, null or of another type.
      {R"({"id":"a","text":"x"})", {std::nullopt, JSONDecodingErrorKind::keyNotFound, "isOutgoing"}},
      {R"({"id":"a","text":"x","isOutgoing":"true"})", {std::nullopt, JSONDecodingErrorKind::typeMismatch, "isOutgoing"}},
      {R"({"id":"a","text":"x","isOutgoing":1})", {std::nullopt, JSONDecodingErrorKind::typeMismatch, "isOutgoing"}},
      {R"({"id":null,"text":"x","isOutgoing":true})", {std::nullopt, JSONDecodingErrorKind::valueNotFound, "id"}},
      {R"({"id":7,"text":"x","isOutgoing":true})", {std::nullopt, JSONDecodingErrorKind::typeMismatch, "id"}},
      {R"(["a","x",true])", {std::nullopt, JSONDecodingErrorKind::typeMismatch, ""}},
      // Optional keys of the wrong type.
      {json(R"(,"senderKey":5)"), {std::nullopt, JSONDecodingErrorKind::typeMismatch, "senderKey"}},
      {json(R"(,"senderDisplayName":false)"), {std::nullopt, JSONDecodingErrorKind::typeMismatch, "senderDisplayName"}},
      {json(R"(,"chat":"direct")"), {std::nullopt, JSONDecodingErrorKind::typeMismatch, "chat"}},
      // Chats: exactly one recognised key, whose value is an object.
      {json(R"(,"chat":{})"), {std::nullopt, JSONDecodingErrorKind::typeMismatch, "chat", invalidKeys.c_str()}},
      {json(R"(,"chat":{"other":{}})"), {std::nullopt, JSONDecodingErrorKind::typeMismatch, "chat", invalidKeys.c_str()}},
      {json(R"(,"chat":{"direct":{},"group":{}})"), {std::nullopt, JSONDecodingErrorKind::typeMismatch, "chat", invalidKeys.c_str()}},
      {json(R"(,"chat":{"direct":true})"), {std::nullopt, JSONDecodingErrorKind::typeMismatch, "chat.direct"}},
      {json(R"(,"chat":{"direct":null})"), {std::nullopt, JSONDecodingErrorKind::valueNotFound, "chat.direct"}},
      {json(R"(,"chat":{"group":[]})"), {std::nullopt, JSONDecodingErrorKind::typeMismatch, "chat.group"}},
      {json(R"(,"chat":{"group":{"name":3}})"), {std::nullopt, JSONDecodingErrorKind::typeMismatch, "chat.group.name"}},
  };
  // A case with an expected message must decode to exactly that; any other must fail with the
  // given kind and path. An empty path means the top-level value itself was wrong, as with the
  // array case, while chat.group.name points three keys down.
  for (const auto& [text, c] : cases) {
    const auto decoded = coding::decodeJSON<WarpTunnelMessage>(text);
    if (c.expected) {
      // The assertion ends the test here, since value() below is meaningful only after success.
      // The streamed error() is evaluated only when the assertion fails, so it is not called on a
      // decoded message.
      ASSERT_TRUE(decoded.isSuccess()) << text << ": " << decoded.error().what();
      EXPECT_EQ(decoded.value(), *c.expected) << text;
    } else {
      ASSERT_FALSE(decoded.isSuccess()) << text;
      EXPECT_EQ(decoded.error().kind(), c.kind) << text << ": " << decoded.error().what();
      EXPECT_EQ(decoded.error().codingPath(), c.path) << text;
      if (c.description != nullptr) {
        EXPECT_EQ(decoded.error().debugDescription(), c.description) << text;
      }
    }
  }
}

// The first message is valid and the second has both chat keys. The whole decode fails, with no
// partial list, and the path counts from zero, so the second element is [1].
TEST(WarpTunnelMessageCodingTest, OneBadMessageFailsTheWholeList) {
  const std::string list = R"([{"id":"a","text":"x","isOutgoing":true},)"
                           R"({"id":"b","text":"y","isOutgoing":false,"chat":{"direct":{},"group":{}}}])";
  const auto decoded = coding::decodeJSON<std::vector<WarpTunnelMessage>>(list);
  ASSERT_FALSE(decoded.isSuccess());
  EXPECT_EQ(decoded.error().codingPath(), "[1].chat");
  EXPECT_EQ(decoded.error().debugDescription(), "Invalid number of keys found, expected one.");
}

// The output is compared as exact text, which fixes key order and spacing as well as content.
// Absent senders leave their keys out, but empty strings are written as "", so the two stay
// distinct after reading back.
TEST(WarpTunnelMessageCodingTest, WritesOnlyPresentKeysInFieldOrderAndReadsThemBack) {
  struct Case {
    WarpTunnelMessage message;
    const char* json;
  };
  const Case cases[] = {
      {{"a", "x", false, std::nullopt, std::nullopt, std::nullopt}, R"({"id":"a","text":"x","isOutgoing":false})"},
      {{"a", "x", true, "Ann", std::nullopt, std::nullopt}, R"({"id":"a","text":"x","isOutgoing":true,"senderDisplayName":"Ann"})"},
      {{"a", "x", true, std::nullopt, "k", WarpTunnelChat::direct()},
       R"({"id":"a","text":"x","isOutgoing":true,"senderKey":"k","chat":{"direct":{}}})"},
      {{"a", "x", true, "", "", WarpTunnelChat::group(std::nullopt)},
       R"({"id":"a","text":"x","isOutgoing":true,"senderDisplayName":"","senderKey":"","chat":{"group":{}}})"},
      {{"a", "x", true, std::nullopt, std::nullopt, WarpTunnelChat::group("Family")},
       R"({"id":"a","text":"x","isOutgoing":true,"chat":{"group":{"name":"Family"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coding::encodeJSON(c.message), c.json);
    // Reading starts from the expected text and not from the encoder's output, so a mistake made
    // alike in writing and reading cannot cancel itself out.
    const auto back = coding::decodeJSON<WarpTunnelMessage>(c.json);
    ASSERT_TRUE(back.isSuccess()) << c.json;
    EXPECT_EQ(back.value(), c.message) << c.json;
  }
  // An unnamed group survives the round trip as a group, never as direct.
  const auto group = coding::decodeJSON<WarpTunnelChat>(R"({"group":{}})");
  // An unnamed group and a direct chat both have {} as their value, so only the key tells them
  // apart. Success is asserted first because value() is read next.
  ASSERT_TRUE(group.isSuccess());
  EXPECT_NE(group.value(), WarpTunnelChat::direct());
}

}  // namespace
}  // namespace pandrel::warp

// The message read from a storage error body stays short and quick whatever the body holds: it
// becomes part of a run's error text.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "sync/sync_upload_transport.h"

namespace pandrel::syncrun {
namespace {

constexpr std::size_t kMaxMessageBytes = 512;
constexpr std::string_view kEllipsis = "\u2026";

TEST(ServerErrorMessageBounds, LongBodiesGiveAMessageCutAtACharacter) {
  struct Case {
    const char* name;
    std::string body;
    std::string start;  // what the message begins with
  };
  const Case cases[] = {
      {"JSON message", R"({"message":")" + std::string(10000, 'x') + R"("})", "xxx"},
      {"JSON error", R"({"error":")" + std::string(3000, 'e') + R"("})", "eee"},
      {"XML message", "<Error><Code>Slow</Code><Message>" + std::string(6000, 'm') + "</Message></Error>", "mmm"},
      {"text", "<html>" + std::string(5000, 'p') + "</html>", "<html>ppp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = SyncUploadTransport::serverErrorMessage(c.body);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->rfind(c.start, 0), 0u);
    EXPECT_LE(message->size(), kMaxMessageBytes + kEllipsis.size());
    EXPECT_TRUE(message->ends_with(kEllipsis));
  }
  // A cut never splits a character: 'é' is two bytes, and the cut falls inside the 256th.
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "\xc3\xa9";
  const auto message = SyncUploadTransport::serverErrorMessage(R"({"message":"a)" + accents + R"("})");
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "a" + accents.substr(0, 510) + std::string(kEllipsis));
  // A short message is whole.
  EXPECT_EQ(SyncUploadTransport::serverErrorMessage(R"({"message":"quota exceeded"})"), "quota exceeded");
}

TEST(ServerErrorMessageBounds, NestingPastTheReadersBoundIsNoJSON) {
  const auto nested = [](int depth) {
    return R"({"message":"deep","extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(SyncUploadTransport::serverErrorMessage(nested(64)), "deep");
  // Read as text instead: the body itself, short enough here to be whole.
  EXPECT_EQ(SyncUploadTransport::serverErrorMessage(nested(65)), nested(65));

  const std::string megabytes = R"({"message":"deep","extra":)" + std::string(8 * 1024 * 1024, '[');
  const auto start = std::chrono::steady_clock::now();
  const auto message = SyncUploadTransport::serverErrorMessage(megabytes);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(message);
  EXPECT_LE(message->size(), kMaxMessageBytes + kEllipsis.size());
}

}  // namespace
}  // namespace pandrel::syncrun

#include "optional_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace engine {
namespace {

// Each way of making one reads back as the std::optional<std::string> it stands for.
TEST(OptionalText, ReadsAsTheOptionalStringItStandsFor) {
  const std::string long_text(100000, 'x');
  struct Case {
    const char* name;
    OptionalText text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"default", OptionalText(), std::nullopt},
      {"nullopt", OptionalText(std::nullopt), std::nullopt},
      {"absent optional", OptionalText(std::optional<std::string>()), std::nullopt},
      {"empty text", OptionalText(""), std::string()},
      {"empty optional text", OptionalText(std::optional<std::string>("")), std::string()},
      {"short", OptionalText("+1555"), std::string("+1555")},
      {"with a NUL", OptionalText(std::string_view("a\0b", 3)), std::string("a\0b", 3)},
      {"long", OptionalText(long_text), long_text},
      {"emoji", OptionalText("caf\xc3\xa9 \xf0\x9f\x98\x82"), std::string("caf\xc3\xa9 \xf0\x9f\x98\x82")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.has_value(), c.expected.has_value());
    EXPECT_EQ(static_cast<bool>(c.text), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(*c.text, *c.expected);
      EXPECT_EQ(c.text->size(), c.expected->size());
      EXPECT_TRUE(c.text == *c.expected);
      EXPECT_FALSE(c.text == std::nullopt);
    } else {
      EXPECT_TRUE(c.text == std::nullopt);
      EXPECT_FALSE(c.text == "") << "an absent text equals no text, not even the empty one";
    }
    EXPECT_TRUE(c.text == OptionalText(c.expected));
  }
  // Absent and empty differ; texts differ by their bytes.
  EXPECT_FALSE(OptionalText() == OptionalText(""));
  EXPECT_FALSE(OptionalText("a") == OptionalText("b"));
  EXPECT_FALSE(OptionalText("a") == OptionalText("ab"));
}

// Copies share the text and each keeps it after the others go; assignment and reset let go of it.
TEST(OptionalText, CopiesShareTheTextAndOutliveTheOriginal) {
  auto original = std::make_unique<OptionalText>(std::string(64, 'g'));
  OptionalText copy = *original;
  OptionalText assigned;
  assigned = copy;
  EXPECT_EQ((*original)->data(), copy->data()) << "a copy shares the block";
  original.reset();
  EXPECT_EQ(*copy, std::string(64, 'g'));
  OptionalText moved = std::move(copy);
  EXPECT_FALSE(copy.has_value());  // NOLINT(bugprone-use-after-move): moving empties the source
  EXPECT_EQ(*moved, std::string(64, 'g'));
  assigned = OptionalText("other");
  EXPECT_EQ(*assigned, "other");
  const OptionalText& itself = assigned;
  assigned = itself;  // self-assignment keeps the text
  EXPECT_EQ(*assigned, "other");
  moved.reset();
  EXPECT_FALSE(moved.has_value());
  assigned = std::nullopt;
  EXPECT_FALSE(assigned.has_value());
}

// Equal texts come back as one block, up to the interner's capacity; past it, as blocks of their own
// that still read the same.
TEST(OptionalText, TheInternerSharesRepeatedTextsUpToItsCapacity) {
  TextInterner shared(2);
  const OptionalText a1 = shared.share("chat-a");
  const OptionalText b1 = shared.share(std::string("chat-b"));
  const OptionalText c1 = shared.share("chat-c");  // past the capacity
  const OptionalText a2 = shared.share(std::string("chat-a"));
  const OptionalText c2 = shared.share("chat-c");
  EXPECT_EQ(a1->data(), a2->data());
  EXPECT_EQ(*b1, "chat-b");
  EXPECT_NE(c1->data(), c2->data());
  EXPECT_EQ(c1, c2);
  EXPECT_EQ(*shared.share(""), "");
}

// The texts an interner handed out outlive it, and copies of one block are made and dropped on
// several threads at once (the records are freed on the workers).
TEST(OptionalText, SharedBlocksAreCopiedAndReleasedOnSeveralThreads) {
  std::vector<OptionalText> texts;
  {
    TextInterner shared;
    for (int i = 0; i < 1000; ++i) texts.push_back(shared.share("+15551234567"));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&texts, t] {
      for (int round = 0; round < 100; ++round) {
        std::vector<OptionalText> copies(texts.begin() + t * 250, texts.begin() + (t + 1) * 250);
        for (const OptionalText& copy : copies) ASSERT_EQ(*copy, "+15551234567");
      }
      for (int i = t * 250; i < (t + 1) * 250; ++i) texts[static_cast<std::size_t>(i)].reset();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const OptionalText& text : texts) EXPECT_FALSE(text.has_value());
}

}  // namespace
}  // namespace engine

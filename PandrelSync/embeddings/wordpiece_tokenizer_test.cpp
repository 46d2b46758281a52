/*
 * Checks the tokenizer's public calls against a small handmade vocabulary, and the emoji word
 * table that normalisation draws on. Most tests build a tokenizer in memory, run one call and turn
 * the resulting ids back into token strings, so the expectations read as text. Case tables drive
 * the checks of text splitting, framing and vocabulary lines, while the file-reading path gets
 * real files in a temporary directory. The last test needs a process in which the emoji table has
 * not been touched yet, since it is about the table's first use.
 */
#include "wordpiece_tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include <unicode/unistr.h>

#include "emoji_words.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::embeddings {
namespace {

// A handmade vocabulary: the special tokens first, then whole words and "##" pieces.
const char kVocabulary[] =
    "[PAD]\n[UNK]\n[CLS]\n[SEP]\n"
    "naive\ncafe\ni\nlove\nyou\n!\nhappy\ndon\n'\nt\na\n##b\n##c\nplay\n##ing\nw\nlong\n##er\n";

// Ids follow line order, so here [PAD] is 0, [UNK] 1, [CLS] 2 and [SEP] 3. The last three differ
// from the fallbacks 100, 101 and 102, so a special token that was not looked up shows as a wrong
// id.
WordPieceTokenizer tokenizer(std::int64_t maxLength = 128) {
  return WordPieceTokenizer::fromVocabularyBytes(kVocabulary, maxLength);
}

// at() throws for an id without an entry, so a stray id fails the test instead of vanishing from
// the result.
std::vector<std::string> tokens(const WordPieceTokenizer& t, const std::vector<std::int32_t>& ids) {
  std::vector<std::string> out;
  for (const std::int32_t id : ids) out.push_back(t.idToToken().at(id));
  return out;
}

// Puts one space between the words and none at the ends: repeat("w", 3) is "w w w".
std::string repeat(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

TEST(WordPieceTokenizer, NormalisesAndSplitsText) {
  struct Case {
    std::string text;
    std::string normalized;
    std::vector<std::string> words;
  };
  // The emoji's word comes with a space on each side. "😀😀" becomes " happy  happy " and the outer
  // trim leaves "happy  happy"; in "I ❤️ you!" these spaces add to the ones already there.
  // Splitting then drops them all.
  const std::vector<Case> cases = {
      {"NAÏVE Café", "naive cafe", {"naive", "cafe"}},
      {"I ❤️ you!", "i  love  you!", {"i", "love", "you", "!"}},
      {"😀😀", "happy  happy", {"happy", "happy"}},
      {"❤", "❤", {"❤"}},                      // U+2764 without U+FE0F is not the key
      {"👍🏽", "👍🏽", {"👍🏽"}},                // a skin-toned emoji is another cluster
      {"don't!", "don't!", {"don", "'", "t", "!"}},
      {"ΣΑΣ", "σασ", {"σασ"}},                 // never the final sigma
      {" \t\u2028abc123\u0085\r\n", "abc123", {"abc123"}},
      {"你好世界", "你好世界", {"你好世界"}},
      {"   ", "", {}},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b", {"a", "\xEF\xBF\xBD", "b"}},  // invalid byte: U+FFFD, a symbol
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WordPieceTokenizer::normalize(c.text), c.normalized) << c.text;
    EXPECT_EQ(WordPieceTokenizer::preTokenize(WordPieceTokenizer::normalize(c.text)), c.words) << c.text;
  }
}

TEST(WordPieceTokenizer, EncodesFramedPaddedSequences) {
  // With length 8, [CLS] and the pieces must stay below 7 tokens, so at most 5 pieces fit. In "i i
  // i i abc i" the frame start and four words make 5, "abc" would make 8, and filling stops there
  // although the last "i" alone would still fit.
  const WordPieceTokenizer t = tokenizer(8);
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
    int real;
  };
  const std::vector<Case> cases = {
      {"", {"[CLS]", "[SEP]", "[PAD]", "[PAD]", "[PAD]", "[PAD]", "[PAD]", "[PAD]"}, 2},
      {" \n ", {"[CLS]", "[SEP]", "[PAD]", "[PAD]", "[PAD]", "[PAD]", "[PAD]", "[PAD]"}, 2},
      {"I ❤️ you!", {"[CLS]", "i", "love", "you", "!", "[SEP]", "[PAD]", "[PAD]"}, 6},
      {"abbc", {"[CLS]", "a", "##b", "##b", "##c", "[SEP]", "[PAD]", "[PAD]"}, 6},
      {"abxc", {"[CLS]", "a", "##b", "[UNK]", "##c", "[SEP]", "[PAD]", "[PAD]"}, 6},
      // A symbol is a word of its own, so the "c" after it starts a word and has no piece.
      {"ab☃c", {"[CLS]", "a", "##b", "[UNK]", "[UNK]", "[SEP]", "[PAD]", "[PAD]"}, 6},
      {"☃", {"[CLS]", "[UNK]", "[SEP]", "[PAD]", "[PAD]", "[PAD]", "[PAD]", "[PAD]"}, 3},
      {"Longer playing", {"[CLS]", "long", "##er", "play", "##ing", "[SEP]", "[PAD]", "[PAD]"}, 6},
      // A word whose pieces would fill the last place is dropped with every later word, even short ones.
      {"i i i i abc i", {"[CLS]", "i", "i", "i", "i", "[SEP]", "[PAD]", "[PAD]"}, 6},
  };
  for (const Case& c : cases) {
    const EncodedText encoded = t.encode(c.text);
    EXPECT_EQ(tokens(t, encoded.inputIds), c.tokens) << c.text;
    // `real` counts [CLS] and [SEP] as well as the pieces, so the ones run from the start through
    // [SEP].
    std::vector<std::int32_t> mask(8, 0);
    std::fill(mask.begin(), mask.begin() + c.real, 1);
    EXPECT_EQ(encoded.attentionMask, mask) << c.text;
  }
}

TEST(WordPieceTokenizer, KeepsWholeWordsUpToOneBelowTheLength) {
  const WordPieceTokenizer t = tokenizer(128);
  const EncodedText encoded = t.encode(repeat("w", 200));
  ASSERT_EQ(encoded.inputIds.size(), 128u);
  // [CLS] and 125 words make 126 tokens, the most that is still below 127. [SEP] takes index 126,
  // which leaves index 127 for padding.
  EXPECT_EQ(std::count(encoded.attentionMask.begin(), encoded.attentionMask.end(), 1), 127);
  EXPECT_EQ(t.idToToken().at(encoded.inputIds[126]), "[SEP]");
  EXPECT_EQ(encoded.inputIds[127], t.padTokenId());
  EXPECT_EQ(std::count(encoded.inputIds.begin(), encoded.inputIds.end(), t.vocab().at("w")), 125);

  // Below two the frame alone is longer than the length.
  EXPECT_EQ(tokenizer(1).encode("w").inputIds.size(), 2u);
}

TEST(WordPieceTokenizer, EncodesPairsCutAtPieces) {
  const WordPieceTokenizer t = tokenizer(128);
  // A is cut to 128 - 4 = 124 pieces. With [CLS] and its [SEP] that fills indexes 0 to 125, so B
  // gets index 126 and the closing [SEP] index 127.
  const EncodedPair full = t.encodePair(repeat("w", 200), repeat("i", 200));
  ASSERT_EQ(full.inputIds.size(), 128u);
  EXPECT_EQ(std::count(full.inputIds.begin(), full.inputIds.end(), t.vocab().at("w")), 124);
  EXPECT_EQ(std::count(full.inputIds.begin(), full.inputIds.end(), t.vocab().at("i")), 1);
  EXPECT_EQ(std::count(full.attentionMask.begin(), full.attentionMask.end(), 1), 128);
  EXPECT_EQ(std::count(full.tokenTypeIds.begin(), full.tokenTypeIds.end(), 1), 2);  // B and the last [SEP]
  EXPECT_EQ(t.idToToken().at(full.inputIds[125]), "[SEP]");
  EXPECT_EQ(t.idToToken().at(full.inputIds[127]), "[SEP]");

  // The limit for A is 10 - 4 = 6, just what "abbc" (4) and "playing" (2) need. [CLS], A and [SEP]
  // take 8 places and the closing [SEP] one more, so B keeps "you" and loses "!".
  const WordPieceTokenizer small = tokenizer(10);
  const EncodedPair cut = small.encodePair("abbc playing", "you!");
  // A gets 6 pieces (cut inside "playing"), B the 1 that fits.
  EXPECT_EQ(tokens(small, cut.inputIds),
            (std::vector<std::string>{"[CLS]", "a", "##b", "##b", "##c", "play", "##ing", "[SEP]", "you", "[SEP]"}));
  // An empty second text still gets its closing [SEP], which carries type 1; padding goes back to
  // type 0.
  const EncodedPair shortPair = small.encodePair("i", "");
  EXPECT_EQ(tokens(small, shortPair.inputIds),
            (std::vector<std::string>{"[CLS]", "i", "[SEP]", "[SEP]", "[PAD]", "[PAD]", "[PAD]", "[PAD]", "[PAD]",
                                      "[PAD]"}));
  EXPECT_EQ(shortPair.attentionMask, (std::vector<std::int32_t>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(shortPair.tokenTypeIds, (std::vector<std::int32_t>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(WordPieceTokenizer, DecodesJoiningContinuationPieces) {
  const WordPieceTokenizer t = tokenizer();
  const auto& v = t.vocab();
  // [UNK] stays in the text, unlike the three frame tokens.
  EXPECT_EQ(t.decode({v.at("[CLS]"), v.at("play"), v.at("##ing"), v.at("[UNK]"), v.at("[SEP]"), v.at("[PAD]")}),
            "playing [UNK]");
  // Ids 9999 and -1 have no entry. A "##" piece with nothing before it still loses its mark, and
  // "!" gets a space like any other token, so the original spacing does not come back.
  EXPECT_EQ(t.decode({9999, v.at("##b"), -1, v.at("you"), v.at("!")}), "b you !");
  EXPECT_EQ(t.decode({}), "");
}

TEST(WordPieceTokenizer, ReadsVocabularyLines) {
  struct Case {
    std::string what;
    std::string bytes;
    std::vector<std::pair<std::string, std::int64_t>> ids;
  };
  const std::vector<Case> cases = {
      {"LF", "x\ny\nz\n", {{"x", 0}, {"y", 1}, {"z", 2}}},
      {"CR LF", "x\r\ny\r\nz\r\n", {{"x", 0}, {"y", 1}, {"z", 2}}},
      {"U+2028 and U+0085", "x\u2028y\u0085z", {{"x", 0}, {"y", 1}, {"z", 2}}},
      {"empty lines take no id", "\n\nx\n\n\ny", {{"x", 0}, {"y", 1}}},
      {"spaces belong to the token", " x \ny", {{" x ", 0}, {"y", 1}}},
      {"a repeated line keeps the later id", "x\ny\nx", {{"x", 2}, {"y", 1}}},
  };
  for (const Case& c : cases) {
    const WordPieceTokenizer t = WordPieceTokenizer::fromVocabularyBytes(c.bytes, 8);
    // The size check catches extra entries, such as an empty line stored as a token. In the
    // repeated-line case two entries remain although the ids run up to 2.
    EXPECT_EQ(t.vocab().size(), c.ids.size()) << c.what;
    for (const auto& [token, id] : c.ids) EXPECT_EQ(t.vocab().at(token), id) << c.what << ": " << token;
  }
  // Both ids of the repeated line still decode, even though looking up "x" gives only the later
  // one.
  const WordPieceTokenizer repeated = WordPieceTokenizer::fromVocabularyBytes("x\ny\nx", 8);
  EXPECT_EQ(repeated.decode({0, 2}), "x x");

  // Without the special tokens in the vocabulary, the fixed ids stay in force.
  const WordPieceTokenizer bare = WordPieceTokenizer::fromVocabularyBytes("hello\n", 8);
  EXPECT_EQ(bare.unknownTokenId(), 100);
  EXPECT_EQ(bare.clsTokenId(), 101);
  EXPECT_EQ(bare.sepTokenId(), 102);
  EXPECT_EQ(bare.padTokenId(), 0);
}

TEST(WordPieceTokenizer, ReportsAnUnreadableVocabularyFile) {
  fixtures::TempDir dir;
  EXPECT_THROW(WordPieceTokenizer(dir / "missing.txt", 128), VocabularyReadError);
  const auto latin1 = dir / "latin1.txt";
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is read. A lone 0xE9 followed by a line feed is not valid UTF-8.
  std::ofstream(latin1, std::ios::binary) << "caf\xe9\n";
  try {
    WordPieceTokenizer t(latin1, 128);
    FAIL() << "a file that is not UTF-8 was read";
  } catch (const VocabularyReadError& error) {
    EXPECT_EQ(error.path(), latin1);
    EXPECT_NE(std::string(error.what()).find("not UTF-8"), std::string::npos);
  }
  const auto good = dir / "vocab.txt";
  std::ofstream(good, std::ios::binary) << kVocabulary;
  EXPECT_EQ(WordPieceTokenizer(good, 16).encode("naive").inputIds.size(), 16u);
}

TEST(WordPieceTokenizer, LongUnknownWordsCostLinearTime) {
  // A 200,000-cluster word that matches nothing: every cluster becomes [UNK] without trying
  // candidates longer than the longest vocabulary entry.
  const WordPieceTokenizer t = tokenizer();
  // Trying every remaining length at each position would take about 20 billion candidates. The
  // longest entry here has 5 bytes, which bounds the tries per position. No time is asserted; a
  // loss of the bound shows as a very long run.
  const std::string word(200000, 'q');
  const std::vector<std::int64_t> pieces = t.wordPieces(word);
  EXPECT_EQ(pieces.size(), 200000u);
  const auto& v = t.vocab();
  EXPECT_EQ(t.wordPieces("abc"), (std::vector<std::int64_t>{v.at("a"), v.at("##b"), v.at("##c")}));
  // Only the cluster that matches nothing becomes [UNK]; matching goes on after it with "##".
  EXPECT_EQ(t.wordPieces("ab☃c"), (std::vector<std::int64_t>{v.at("a"), v.at("##b"), v.at("[UNK]"), v.at("##c")}));
  EXPECT_TRUE(t.wordPieces("").empty());
}

TEST(EmojiWords, HoldTheWholeList) {
  const auto& words = emojiWords();
  std::set<std::string_view> keys;
  std::set<std::string_view> texts;
  int single = 0, selector = 0, joined = 0;
  for (const EmojiWord& word : words) {
    keys.insert(word.emoji);
    texts.insert(word.text);
    // The key is converted to UTF-16, where length() counts code units, so countChar32() is used
    // to count an emoji outside the basic plane as one.
    const icu::UnicodeString key = icu::UnicodeString::fromUTF8(icu::StringPiece(word.emoji.data(), word.emoji.size()));
    const int codePoints = key.countChar32();
    if (codePoints == 1) ++single;
    if (codePoints == 2 && key.char32At(key.length() - 1) == 0xFE0F) ++selector;
    // Four code points with a joiner inside, such as heart, U+FE0F, U+200D, fire.
    if (codePoints == 4 && key.indexOf(char16_t{0x200D}) > 0) ++joined;
  }
  // The three shapes add up to the distinct keys: 360 + 47 + 3 = 410. There are only 350 distinct
  // texts because several emoji share a word.
  EXPECT_EQ(keys.size(), 410u);
  EXPECT_EQ(single, 360);
  EXPECT_EQ(selector, 47);
  EXPECT_EQ(joined, 3);
  EXPECT_EQ(texts.size(), 350u);
  EXPECT_EQ(emojiWordFor(u"\U0001F602"), "laughing");
  EXPECT_EQ(emojiWordFor(u"\u2764\uFE0F\u200D\U0001F525"), "passion");
  EXPECT_EQ(emojiWordFor(u"\U0001F3F3\uFE0F\u200D\U0001F308"), "rainbow flag");
  EXPECT_EQ(emojiWordFor(u"\u2764"), std::nullopt);
}

TEST(EmojiWords, FirstUseFromEightThreadsAtOnce) {
  // Each test runs in a process of its own, so this is the table's first use.
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&results, i] { results[i] = WordPieceTokenizer::normalize("😀 🍕 ☕"); });
  }
  for (auto& thread : threads) thread.join();
  // Three spaces: one after the first word, the one in the text, and one before the next word.
  for (const std::string& result : results) EXPECT_EQ(result, "happy   pizza   coffee");
}

}  // namespace
}  // namespace pandrel::embeddings

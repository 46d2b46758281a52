/*
 * Checks the text rules, the sender labels and the unicode helpers beneath them, mostly through
 * tables of inputs and expected results. Two tests instead compare a shortcut with a reference:
 * the ASCII grapheme count with ICU's own iterator, and the phrase search with std::string::find.
 * The sender and deck tests build their input with the candidate helper, which fixes the fields
 * those tests do not vary. Rows often sit right at a limit, so changing a threshold or a phrase in
 * the code should break a row here.
 */
#include "api/onboarding_tunnel_curation/text.h"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "api/onboarding_tunnel_curation/phrase_search.h"
#include "api/onboarding_tunnel_curation/unicode_text.h"

namespace engine::api::onboarding_tunnel_curation {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// ASCII texts are counted without ICU: the count must be ICU's all the same, controls and CR LF included.
TEST(CurationText, GraphemeCountOfAsciiIsIcus) {
  // Bytes 1 to 127 in one string. NUL is left out here and covered by its own text below.
  std::string every_ascii;
  for (int c = 1; c < 128; ++c) every_ascii.push_back(static_cast<char>(c));
  // The text with an embedded NUL is built with an explicit length of 10, because construction
  // from a plain literal would stop after "nul".
  const std::string texts[] = {"a", "hello there", "\r\n", "\n\r", "\r\r\n\n", "a\r\nb\rc\nd", "tab\there",
                               std::string("nul\0inside", 10), "#*0123456789", "\x1B[0m", every_ascii};
  UErrorCode status = U_ZERO_ERROR;
  // Uses the root locale, as the code under test does, so both sides follow the same break rules.
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  ASSERT_TRUE(U_SUCCESS(status));
  for (const std::string& text : texts) {
    it->setText(icu::UnicodeString::fromUTF8(text));
    std::size_t expected = 0;
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++expected;
    EXPECT_EQ(unicode::grapheme_count(text), expected) << text;
  }
}

// The byte-pair summary only skips searches that would fail: every answer is plain substring search.
TEST(CurationText, PhraseSearchAnswersAsSubstringSearch) {
  // The long text puts its only "zq" after 500 other bytes, so a search that looked at just the
  // beginning would fail. "LOVE" shows that the search itself does not fold case.
  const std::string texts[] = {"", "a", "love you", "i love you so much", "LOVE", "caf\u00E9 \u2764\uFE0F",
                               std::string(500, 'a') + "zq", std::string("nul\0love", 8)};
  // Covers the lengths where a search based on byte pairs needs care: the empty phrase, which find
  // reports in any text including the empty one, and phrases of a single byte. "qz" is "zq"
  // reversed, so its bytes occur in the long text but not in that order.
  const std::string phrases[] = {"", "l", "lo", "love", "you so", "ch", "\u2764\uFE0F", "\u00E9", "aaaa",
                                 "zq", "qz", std::string("\0l", 2), "much more"};
  for (const std::string& text : texts) {
    // One Searched object answers all the phrases for a text, so the answers must not depend on
    // earlier lookups.
    const Searched searched(text);
    for (const std::string& phrase : phrases)
      EXPECT_EQ(searched.contains(phrase), text.find(phrase) != std::string::npos) << text << " / " << phrase;
  }
}

TEST(CurationText, CollapseWhitespace) {
  // Both fields are C strings, so a row cannot hold a NUL. In the hex-escape row the letters are v
  // and w because a hex digit such as "a" right after \x0C would be read as part of the escape.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"two\t\u00A0\nwords", "two words"},
      {"  lead and trail  ", "lead and trail"},
      {"a\u2003b\u3000c\u2028d", "a b c d"},  // em space, ideographic space, line separator
      {"zero\u200Bwidth", "zero\u200Bwidth"},  // U+200B is not White_Space
      {"caf\u00E9  ol\u00E9", "caf\u00E9 ol\u00E9"},
      {"\x0B\x0Cv\x1Fw\x1C", "v\x1Fw\x1C"},  // VT and FF are White_Space, the separators 1C to 1F are not
      {"a\u0085b", "a b"},                      // NEXT LINE is
  };
  for (const Case& c : cases) EXPECT_EQ(collapse_whitespace(c.in), c.out) << c.in;
}

// Runs the whole path of collapsing, lower-casing and exclusion. Rows with a digit sit on both
// sides of the 12-grapheme limit, while the dinner row shows that a time is fine in a longer text.
// The accepted rows also prove that the result keeps its original case, although the rules saw a
// lower-cased copy.
TEST(CurationText, PrepareCandidateText) {
  struct Case {
    const char* in;
    optional<string> out;
  } cases[] = {
      {"   \n\t ", nullopt},
      {"see you at 5", string("see you at 5")},    // a digit and 12 graphemes
      {"call me at5", nullopt},                    // a digit and 11 graphemes
      {"call me at 5", string("call me at 5")},    // 12 graphemes with a digit passes
      {"ok at 5 then", string("ok at 5 then")},    // 12 graphemes
      {"be there 5", nullopt},                     // 10 graphemes with a digit
      {"meet at 5 pm", string("meet at 5 pm")},    // 12 graphemes
      {"at 5pm ok?", nullopt},
      {"Dinner is at 7:30 tonight, bring the salad", string("Dinner is at 7:30 tonight, bring the salad")},
      {"  Keep   The Case ", string("Keep The Case")},
      {"Check https://example.com now", nullopt},
      {"WWW.EXAMPLE.COM is down", nullopt},  // lower-cased before the test
      {"Your Verification Code is here", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare_candidate_text(c.in), c.out) << c.in;
}

// Calls the rule directly, so the inputs must already be lower-cased and collapsed. Most excluded
// rows are meant to trip one rule: "50% off today only" has 18 graphemes, so its digits alone
// would not exclude it and the percent sign decides. Likewise "your code is 4821 use it wisely ok"
// is too long for the digit rule and falls to the phrase "code is".
TEST(CurationText, ExcludedText) {
  struct Case {
    const char* in;
    bool excluded;
  } cases[] = {
      {"", false},
      {"http://x", true},
      {"see https://x.y", true},
      {"go to www.site", true},
      {"50% off today only", true},
      {"code 1234", true},                     // digit, 9 graphemes
      {"\u0663\u0664 apples", true},           // Arabic-Indic digits (Nd), short
      {"\u2163 apples", false},               // Roman numeral four is Nl, not a digit
      {"my number 12", false},                 // 12 graphemes
      {"lets get hotpot tonight please", true},  // "otp" inside hotpot
      {"your code is 4821 use it wisely ok", true},
      {"she liked \u201Cdinner tonight\u201D", true},
      {"she liked \"dinner tonight\"", false},  // only the curly quotation mark
      {"what time are we leaving", true},
      {"copy and paste this to your friends", true},
      {"if you're reading this you are loved", true},
      {"tag someone who needs this", true},
      {"i really love you so much", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_excluded_text(c.in), c.excluded) << c.in;
}

// Covers the three ways to be an identifier: the "any:" prefix, "chat" together with "guid", and
// two marks plus a digit. "Any;-;+15551234567" lacks the prefix, since a semicolon follows "Any",
// and is caught by its three marks and its digits.
TEST(CurationText, LooksLikeIdentifier) {
  struct Case {
    const char* in;
    bool identifier;
  } cases[] = {
      {"+15551234567", false},            // one mark
      {"a;b;1", true},                    // two ';' and a digit
      {"a;b;c", false},                   // no digit
      {"  ANY:foo", true},                // after collapsing and lower-casing
      {"Any;-;+15551234567", true},
      {"Chat123 GUID", true},
      {"chat with guido", true},          // both words present
      {"<+1 555>", true},                 // three marks and a digit
      {"sam@example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_identifier(c.in), c.identifier) << c.in;
}

TEST(CurationText, NormalizeWordsAndNameKey) {
  struct Case {
    const char* in;
    const char* words;
  } cases[] = {
      {"", ""},
      {"Hello, world!", "Hello world"},
      {"...!!!", ""},
      {"it's 5 o'clock", "it s 5 o clock"},
      {"caf\u00E9 na\u0308ive", "caf\u00E9 na\u0308ive"},  // combining mark kept
      {"\u00BD cup", "\u00BD cup"},                         // No kept
      {"love \u2665 you", "love you"},
      {"\u2764\uFE0F", "\uFE0F"},  // the variation selector is a mark
      {"\u65E5\u672C\u8A9E\uFF01", "\u65E5\u672C\u8A9E"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_words(c.in), c.words) << c.in;
  // The exclamation mark first becomes a trailing space, which is then removed, so the key ends at
  // the last letter.
  EXPECT_EQ(name_key("  Ann   LEE! "), "ann lee");
  // Lower-casing must reach beyond ASCII here, otherwise the same name in capitals would give a
  // different key.
  EXPECT_EQ(name_key("\u00C9LODIE"), "\u00E9lodie");
}

TEST(CurationText, FirstGraphemes) {
  // Asking for more graphemes than there are returns the whole text.
  EXPECT_EQ(first_graphemes("abc", 5), "abc");
  EXPECT_EQ(first_graphemes("abcdef", 3), "abc");
  EXPECT_EQ(first_graphemes("", 3), "");
  // A family emoji and a flag are one grapheme each; a combining accent stays with its letter.
  EXPECT_EQ(first_graphemes("\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F1EB\U0001F1F7x", 2),
            "\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F1EB\U0001F1F7");
  EXPECT_EQ(first_graphemes("e\u0301e\u0301", 1), "e\u0301");
  // Four code points but two graphemes: the letter with its accent, and the pair of regional
  // indicators that form a flag.
  EXPECT_EQ(unicode::grapheme_count("e\u0301\U0001F1EB\U0001F1F7"), 2u);
  // Scalars are the cruder unit used when no break iterator is available; here the cut separates
  // the accent from its letter.
  EXPECT_EQ(unicode::first_scalars("e\u0301x", 1), "e");
}

// The rows follow the order of the decisions: no usable handle, an e-mail address, four or more
// digits, and otherwise a cut to 18 graphemes. "123" has too few digits for the bullet form and is
// returned as it is. In the long address the local part is cut after 18 characters, which leaves
// "averyveryverylongu". The last row checks that digits outside ASCII are counted and copied
// whole.
TEST(CurationText, HandleLabel) {
  struct Case {
    optional<string> handle;
    optional<string> label;
  } cases[] = {
      {nullopt, nullopt},
      {string("  "), nullopt},
      {string("+1 (555) 123-4567"), string("\u20224567")},
      {string("5551234567"), string("\u20224567")},
      {string("sam@example.com"), string("sam")},
      {string(" sam @example.com"), string("sam")},
      {string("@example.com"), nullopt},
      {string("123"), string("123")},
      {string("averyveryverylongusername@x.io"), string("averyveryverylongu")},
      {string("ShortCodeNameThatIsLong"), string("ShortCodeNameThatI")},
      {string("any:+15551234567"), nullopt},
      {string("\u0661\u0662\u0663\u0664\u0665"), string("\u2022\u0662\u0663\u0664\u0665")},
  };
  for (const Case& c : cases) EXPECT_EQ(handle_label(c.handle), c.label) << c.handle.value_or("<none>");
}

// Builds a candidate from the fields the sender functions read; the id, chat guid and text are
// fixed, and a test that needs other values overwrites them afterwards.
TunnelMessageCandidate candidate(optional<string> handle, optional<string> name, optional<string> chat_name,
                                 bool from_me) {
  TunnelMessageCandidate c;
  c.id = "G1";
  c.chat_guid = "chat-1";
  c.text = "hello there friend";
  c.chat_display_name = std::move(chat_name);
  c.sender_handle_id = std::move(handle);
  c.sender_display_name = std::move(name);
  c.is_from_me = from_me;
  return c;
}

// The handle wins when it is usable, and the name steps in when the handle is blank or looks like
// an identifier. "any;-;chat123" counts as one through its two semicolons and its digits. Unlike
// labels, keys are not shortened: "Ann Lee" keeps both words and the phone number all its digits.
TEST(CurationText, SenderKey) {
  struct Case {
    optional<string> handle;
    optional<string> name;
    optional<string> key;
  } cases[] = {
      {nullopt, nullopt, nullopt},
      {string("+15551234567"), string("Ann Lee"), string("+15551234567")},
      {string(" sam@x.io "), nullopt, string("sam@x.io")},
      {nullopt, string("  Ann   Lee "), string("Ann Lee")},
      {string("any;-;chat123"), string("Ann Lee"), string("Ann Lee")},
      {string("any;-;chat123"), nullopt, nullopt},
      {string("   "), string("Ann Lee"), string("Ann Lee")},
      {nullopt, string("any:1;2"), nullopt},
  };
  // The conversation name and the direction are held constant because the key does not depend on
  // them.
  for (const Case& c : cases)
    EXPECT_EQ(sender_key_for(candidate(c.handle, c.name, nullopt, false)), c.key)
        << c.handle.value_or("<none>") << " / " << c.name.value_or("<none>");
}

// "chat123456;guid" has only one mark, so it is the pair "chat" and "guid" that makes it an
// identifier. In the last row the blank contact name is skipped and the label comes from the
// handle's local part.
TEST(CurationText, SenderDisplayName) {
  struct Case {
    optional<string> handle;
    optional<string> name;
    optional<string> chat_name;
    bool from_me;
    optional<string> label;
  } cases[] = {
      // Received: the contact's first word, else the handle label; the conversation name is not used.
      {string("+15551234567"), string("Ann Lee"), string("Book Club"), false, string("Ann")},
      {string("+15551234567"), nullopt, string("Book Club"), false, string("\u20224567")},
      {nullopt, nullopt, nullopt, false, nullopt},
      // Sent into a named conversation: the conversation name, cut to 24 graphemes.
      {string("+15551234567"), nullopt, string("Book Club"), true, string("Book Club")},
      {string("+15551234567"), string("Ann Lee"), string("The Extremely Long Group Chat Name"), true,
       string("The Extremely Long Group")},
      // A conversation named like the contact falls back to the contact's first word.
      {string("+15551234567"), string("Ann Lee"), string(" ann  LEE "), true, string("Ann")},
      // An identifier-like conversation name is ignored.
      {string("+15551234567"), string("Ann Lee"), string("chat123456;guid"), true, string("Ann")},
      {string("sam@x.io"), string("   "), nullopt, true, string("sam")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sender_display_name_for(candidate(c.handle, c.name, c.chat_name, c.from_me)), c.label)
        << c.chat_name.value_or("<none>");
}

TEST(CurationText, ToDeckMessages) {
  std::vector<TunnelMessageCandidate> cs = {candidate(string("+15551234567"), string("Ann Lee"), nullopt, false),
                                            candidate(nullopt, nullopt, string("Trip"), true)};
  cs[1].id = "G2";
  cs[1].text = "on my way now";
  // The selection lists candidate 1 before candidate 0, so the deck has to follow the selection's
  // order and not that of the candidates. The first number of each pair is the index.
  const auto deck = to_deck_messages(cs, {{1, 2.0}, {0, 1.0}});
  ASSERT_EQ(deck.size(), 2u);
  // A sent message without handle or contact name still gets a label from its conversation, but no
  // sender key, because the conversation name is never used as a key.
  EXPECT_EQ(deck[0], (OnboardingTunnelDeckMessage{"G2", "on my way now", true, string("Trip"), nullopt}));
  EXPECT_EQ(deck[1], (OnboardingTunnelDeckMessage{"G1", "hello there friend", false, string("Ann"),
                                                  string("+15551234567")}));
}

}  // namespace
}  // namespace engine::api::onboarding_tunnel_curation

/*
 * Checks, with tables of input and expected result, three ways of keeping private details out of
 * text. CrashTextSanitizer::sanitize swaps parts for placeholders, collapses white space and caps
 * the length; CrashBreadcrumbFilter::filter drops a whole breadcrumb or single data entries
 * instead of rewriting them; SupportTextRedactor::redactPairingURLs removes only the tail of
 * pairing links. The last two tests put all three through ill-formed UTF-8, 1 MiB inputs and six
 * threads at once. The tests share nothing declared here but constants, so they do not depend on
 * each other's order.
 */
#include "core/crash_report_redaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace pandrel {
namespace {

using nlohmann::json;

// A count of zero or less gives an empty string. The count is an int, so the size_t quotients
// passed further down are narrowed; the largest, 1048576 / 3 = 349525, fits easily.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Without digits or spaces, neither the number rule nor white-space collapsing can touch this
// text, so only the length of the quoted passage decides the result.
const std::string k40 = repeat("abcdefghij", 4);  // 40 characters, no digits, no spaces
// One character past the longest quoted passage that is left alone. It is built from k40 during
// start-up, so it has to stay below k40 in this file.
const std::string k41 = k40 + "k";
// A family emoji: five code points (three people joined by two zero-width joiners), one character.
const std::string kFamily = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
// U+2026, one character but three bytes in UTF-8. The sanitizer puts it after the text it keeps,
// so a cut result is one character longer than the limit.
const std::string kEllipsis = "\xe2\x80\xa6";
const std::string kUUID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// The number rows show that separators count towards the length of a number: 12.34.56 has six
// digits but spans eight characters and is replaced, while 1234567 has seven digits, spans seven
// characters and stays. The URL row with an address in its query fixes precedence: the result must
// be one "<url>", not a URL with "<email>" inside it.
TEST(CrashTextSanitizerTest, RulesTable) {
  struct Case {
    std::string input;
    // Empty when nothing but white space is left, which is a different result from an empty
    // string.
    std::optional<std::string> output;
  } cases[] = {
      // URLs of any scheme, and an address inside one stays inside the one "<url>".
      {"failed to load https://api.example.com/v1/runs?id=7 now", "failed to load <url> now"},
      {"GET https://example.com/reset?email=jane.doe@example.com failed", "GET <url> failed"},
      {"ftp://files.example.org/a and myapp+x://y", "<url> and <url>"},
      {"9http://x", "9<url>"},              // a scheme begins with a letter
      {"see \"https://x.io/a\"", "see \"<url>\""},  // quotes end a URL
      {"https:// x", "https:// x"},         // nothing after "://"
      // E-mail addresses.
      {"contact jane.doe+tag@mail.example.org today", "contact <email> today"},
      {"user@localhost or a@b.c", "user@localhost or a@b.c"},  // no dot, one-letter top level
      // Paths under the top-level folders, not after a word character or another slash.
      {"could not open /Users/jane/Library/Messages/chat.db for reading",
       "could not open <path> for reading"},
      {"a/Users/b", "a/Users/b"},
      {"x //Users/jane", "x //Users/jane"},
      {"(/private/var/folders/x)", "(<path>"},  // the path runs to the next space or quote
      {"'/tmp/Pandrel/part-1'", "'<path>'"},
      {"/Usersx/jane /Users", "/Usersx/jane /Users"},
      // Linux homes, the runtime folder and mount points.
      {"staged /home/jane/.local/share/Pandrel/part-0003.bin (42 bytes)",
       "staged <path> (42 bytes)"},
      {"/root/.cache/x /run/user/1000/bus /media/jane/USB /mnt/jane /opt/jane /srv/jane",
       "<path> <path> <path> <path> <path> <path>"},
      {"a/home/b /homework/x /root /run/jane", "a/home/b /homework/x /root /run/jane"},
      // Quoted passages of 41 or more characters, in the four quote styles.
      {"said \"" + k40 + "\"", "said \"" + k40 + "\""},
      {"said \"" + k41 + "\"", "said \"<text>\""},
      {"said \xe2\x80\x9c" + k40 + "\xe2\x80\x9d", "said \xe2\x80\x9c" + k40 + "\xe2\x80\x9d"},
      {"said \xe2\x80\x9c" + k41 + "\xe2\x80\x9d", "said \xe2\x80\x9c<text>\xe2\x80\x9d"},
      {"said \xe2\x80\x98" + k40 + "\xe2\x80\x99", "said \xe2\x80\x98" + k40 + "\xe2\x80\x99"},
      {"said \xe2\x80\x98" + k41 + "\xe2\x80\x99", "said \xe2\x80\x98<text>\xe2\x80\x99"},
      {"said '" + k40 + "'", "said '" + k40 + "'"},
      {"said '" + k41 + "'", "said '<text>'"},
      {"\"" + k41, "\"" + k41},  // never closed
      // Numbers.
      {"code 1234567", "code 1234567"},
      {"code 12345678", "code <number>"},
      {"on 2026-12-16", "on <number>"},
      {"call +44 20 7946 0958 now", "call <number> now"},
      {"call (555) 123-4567", "call (<number>"},
      {"v1.2.3 and 12.34.56", "v1.2.3 and <number>"},
      // White space.
      {"a\tb\n\nc   d  ", "a b c d"},
      {"\r\n a\xc2\xa0\xe2\x80\xa8" "b\xe3\x80\x80", "a b"},  // no-break, line separator, ideographic
      {" \t\n\r ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CrashTextSanitizer::sanitize(c.input), c.output) << c.input;
  }
  // An absent input cannot be a row of the table, whose input is a plain string, so it is checked
  // here.
  EXPECT_EQ(CrashTextSanitizer::sanitize(std::nullopt), std::nullopt);
}

// A character here is what a reader sees as one, not a byte or a code point. The family emoji is
// 18 bytes and five code points but counts as one, so with 239 letters after it the text is
// exactly 240 long and stays whole; counting bytes (257) or code points (244) would cut it.
TEST(CrashTextSanitizerTest, LengthInCharacters) {
  const std::string a240 = std::string(240, 'a');
  struct Case {
    std::string input;
    // Limits the text kept before the ellipsis, not the whole result: a limit of 0 turns "abc"
    // into the ellipsis alone, and a limit of 3 leaves it unchanged.
    std::size_t maxLength;
    std::string output;
  } cases[] = {
      {a240, 240, a240},
      {a240 + "b", 240, a240 + kEllipsis},
      {kFamily + std::string(239, 'a'), 240, kFamily + std::string(239, 'a')},
      {kFamily + std::string(240, 'a'), 240, kFamily + std::string(239, 'a') + kEllipsis},
      {repeat(kFamily, 241), 240, repeat(kFamily, 240) + kEllipsis},
      {"  " + std::string(120, 'a') + "   " + std::string(120, 'b'), 240,
       std::string(120, 'a') + " " + std::string(119, 'b') + kEllipsis},  // counted after collapsing
      {"abc", 0, kEllipsis},
      {"abc", 3, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CrashTextSanitizer::sanitize(c.input, c.maxLength), c.output);
  }
  // Calls that pass no limit rely on this value, among them the 1 MiB checks further down that
  // expect 240 letters and an ellipsis.
  EXPECT_EQ(CrashTextSanitizer::defaultMaxLength, 240u);
}

// Categories must match exactly, letter case included. A message may be absent or empty, but one
// over 80 characters, or one with a slash, a question mark, an @ or seven digits in a row, costs
// the whole breadcrumb. Only unbroken digits count, unlike in the sanitizer: "12-34-56-78" is kept
// here although it has eight.
TEST(CrashBreadcrumbFilterTest, CategoryAndMessage) {
  using CrashBreadcrumbFilter::filter;
  struct Case {
    std::string category;
    std::optional<std::string> message;
    bool kept;
  } cases[] = {
      {"navigation", "opened settings", true},
      {"network", "opened settings", false},
      {"Navigation", "opened settings", false},
      {"", std::nullopt, false},
      {"api", std::nullopt, true},
      {"app.lifecycle", "", true},
      {"navigation", "opened /Users/jane/notes", false},
      {"navigation", "opened notes/today", false},
      {"sync", "what?", false},
      {"sync", "jane@example", false},
      {"sync", "pandrel:x", true},
      {"sync", "see scheme://x", false},
      {"sync", "batch 123456789012 failed", false},
      {"sync", "batch 123456 failed", true},
      {"sync", "batch 1234567", false},
      {"sync", "batch \xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7", false},  // Arabic-Indic
      {"sync", "12-34-56-78", true},
      {"ui.lifecycle", std::string(80, 'x'), true},
      {"ui.lifecycle", std::string(81, 'x'), false},
      {"ui.lifecycle", repeat(kFamily, 80), true},
      {"ui.lifecycle", repeat(kFamily, 81), false},
      {"sync", "bad \xff byte", false},
  };
  for (const auto& c : cases) {
    const auto result = filter(c.category, c.message, std::nullopt);
    EXPECT_EQ(result.has_value(), c.kept) << c.category << " " << c.message.value_or("(none)");
    // EXPECT_EQ does not end the test, so a breadcrumb dropped by mistake still gets here and must
    // not be dereferenced.
    if (result) {
      // A kept breadcrumb carries its message unaltered, so an absent message stays absent and an
      // empty one stays empty; no data given comes back as empty data. The extra parentheses keep
      // the commas inside the braces from splitting the macro's arguments.
      EXPECT_EQ(*result,
                (CrashBreadcrumbFilter::FilteredBreadcrumb{c.category, c.message, {}}));
    }
  }
}

// A refused entry goes alone: of user and ms only ms remains, and the breadcrumb survives even
// when no entry is left. The key decides which values pass, so run_id takes a UUID but neither 42
// nor "run-42". Under state a UUID is judged as ordinary text and passes, its longest run of
// digits being four.
TEST(CrashBreadcrumbFilterTest, DataEntries) {
  using CrashBreadcrumbFilter::Data;
  struct Case {
    const char* what;
    Data data;
    Data kept;
  } cases[] = {
      {"number", {{"ms", 12}}, {{"ms", 12}}},
      {"fraction", {{"ms", 12.5}}, {{"ms", 12.5}}},
      {"negative", {{"ms", -3}}, {{"ms", -3}}},
      {"Boolean", {{"ms", true}}, {}},
      {"safe text", {{"screen", "settings"}, {"from", "a"}, {"to", "b"}},
       {{"screen", "settings"}, {"from", "a"}, {"to", "b"}}},
      {"80 characters", {{"screen", std::string(80, 's')}}, {{"screen", std::string(80, 's')}}},
      {"81 characters", {{"screen", std::string(81, 's')}}, {}},
      {"text with a slash", {{"route", "a/b"}, {"stage", "upload"}}, {{"stage", "upload"}}},
      {"text with digits", {{"status", "code 1234567"}, {"state", "ok"}}, {{"state", "ok"}}},
      {"null, list and object", {{"status", nullptr}, {"state", json::array({1})}, {"to", json::object()}}, {}},
      {"lower-case UUID", {{"run_id", kUUID}}, {{"run_id", kUUID}}},
      {"upper-case UUID", {{"import_id", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"}},
       {{"import_id", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"}}},
      {"upper-case run_id", {{"run_id", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"}},
       {{"run_id", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"}}},
      {"identifier that is not a UUID", {{"run_id", "run-42"}}, {}},
      {"UUID without hyphens", {{"run_id", "3f2504e04f8941d39a0c0305e82c3301"}}, {}},
      {"identifier as a number", {{"run_id", 42}}, {}},
      {"unknown key", {{"user", "jane"}, {"ms", 3}}, {{"ms", 3}}},
      {"identifier under an ordinary key is just text", {{"state", kUUID}}, {{"state", kUUID}}},
  };
  for (const auto& c : cases) {
    const auto result = CrashBreadcrumbFilter::filter("sync", "tick", c.data);
    // Stops the test here, because the next lines read through the optional.
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(result->data, c.kept) << c.what;
    EXPECT_EQ(result->message, "tick");
  }
}

// Names run from 1 to 120 characters, and the accented letter shows that letters outside ASCII are
// refused.
TEST(CrashReportValuesTest, NamesAndIdentifiers) {
  struct NameCase {
    std::string text;
    bool valid;
  } names[] = {
      {"a", true},
      {std::string(120, 'n'), true},
      {std::string(121, 'n'), false},
      {"", false},
      {"sync.upload_part-2", true},
      {"upload part", false},
      {"upload/part", false},
      {"caf\xc3\xa9", false},
      {"upload:part", false},
  };
  for (const auto& c : names) EXPECT_EQ(isValidCrashReportName(c.text), c.valid) << c.text;

  // The refused rows each break one thing: one digit too few or too many, braces, a letter that is
  // not hexadecimal, or a first hyphen moved by one place. That last one still has 36 characters,
  // so a check of length and character set alone would let it through.
  struct IdentifierCase {
    std::string text;
    bool valid;
  } identifiers[] = {
      {kUUID, true},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", true},
      {"3F2504E0-4f89-41D3-9a0c-0305E82C3301", true},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", false},
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330g", false},
      {"3f2504e04-f89-41d3-9a0c-0305e82c3301", false},
      {"", false},
  };
  for (const auto& c : identifiers) {
    EXPECT_EQ(isValidCrashReportIdentifier(c.text), c.valid) << c.text;
  }
}

// Punctuation that closes a sentence or bracket stays outside the match, so "K7Q2MX?" keeps its
// question mark after the placeholder. The /p/ must come directly after the host, which is why
// /a/p/ and /pp/ links stay. Upper-case rows show what is rewritten: the pair? form comes back
// wholly in lower case, while the /p/ form keeps its scheme and host as found and only /p/ itself
// turns lower case.
TEST(SupportTextRedactorTest, Table) {
  struct Case {
    std::string input;
    std::string output;
  } cases[] = {
      {"Open pandrel://pair?c=K7Q2MX&t=tok_123&s=secret-abc.",
       "Open pandrel://pair?[REDACTED]."},
      {"(pandrel://pair?c=K7Q2MX&t=tok), then", "(pandrel://pair?[REDACTED]), then"},
      {"<pandrel://pair?c=K7>", "<pandrel://pair?[REDACTED]>"},
      {"Link: https://pandrel.example/p/K7Q2MX#t=tok&s=sec-9",
       "Link: https://pandrel.example/p/[REDACTED]"},
      {"http://127.0.0.1:8080/p/K7Q2MX?t=tok&s=sec!", "http://127.0.0.1:8080/p/[REDACTED]!"},
      {"https://pandrel.example/p/K7Q2MX?", "https://pandrel.example/p/[REDACTED]?"},
      // Links of other paths and other schemes stay.
      {"https://pandrel.example/docs/pairing?x=1", "https://pandrel.example/docs/pairing?x=1"},
      {"https://pandrel.example/pp/K7Q2MX", "https://pandrel.example/pp/K7Q2MX"},
      {"https://pandrel.example/a/p/K7Q2MX", "https://pandrel.example/a/p/K7Q2MX"},
      {"pandrel://settings?tab=1", "pandrel://settings?tab=1"},
      {"pandrel://pair", "pandrel://pair"},
      // Letter case is ignored.
      {"PANDREL://PAIR?C=K7&T=X", "pandrel://pair?[REDACTED]"},
      {"HTTPS://PANDREL.EXAMPLE/P/K7Q2MX#T=1", "HTTPS://PANDREL.EXAMPLE/p/[REDACTED]"},
      // The path form of the deep link, and the scheme's links of other hosts.
      {"pandrel://pair/p/K7Q2MX?t=tok&s=sec.", "pandrel://pair/p/[REDACTED]."},
      {"pandrel://pair/p/K7Q2MX", "pandrel://pair/p/[REDACTED]"},
      {"Pandrel://Pair/P/K7Q2MX?T=x", "Pandrel://Pair/p/[REDACTED]"},
      {"pandrel://open/p/K7Q2MX#t=tok&s=sec", "pandrel://open/p/[REDACTED]"},
      // Everything else, byte for byte.
      {"  two  spaces\t\ttabs\n\nlines \xf0\x9f\x91\x8d ", "  two  spaces\t\ttabs\n\nlines \xf0\x9f\x91\x8d "},
      {"jane@example.com /home/jane 12345678", "jane@example.com /home/jane 12345678"},
      {"", ""},
      {"two pandrel://pair?c=1 and pandrel://pair?c=2;", "two pandrel://pair?[REDACTED] and pandrel://pair?[REDACTED];"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SupportTextRedactor::redactPairingURLs(c.input), c.output) << c.input;
  }
}

// Text from outside: ill-formed UTF-8, and inputs of 1 MiB shaped to make a backtracking engine
// slow.
TEST(CrashRedactionBadInputTest, NeverFails) {
  // Each bad byte, and the lead byte cut off at the end, becomes one U+FFFD. The literals are
  // split before "b" because b is a hexadecimal digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(CrashTextSanitizer::sanitize("a\xff\xfe" "b \xc3"), "a\xef\xbf\xbd\xef\xbf\xbd" "b \xef\xbf\xbd");
  // Ill-formed bytes are replaced by the redactor too, so its output equals the input outside the
  // links only for well-formed text. The link is still found directly after a replaced byte.
  EXPECT_EQ(SupportTextRedactor::redactPairingURLs("x\xffpandrel://pair?c=1 \xc0"),
            "x\xef\xbf\xbdpandrel://pair?[REDACTED] \xef\xbf\xbd");

  const std::size_t mebibyte = 1 << 20;
  const std::string run(mebibyte, 'a');
  std::string random(mebibyte, '\0');
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 generator(7);
  for (char& c : random) c = static_cast<char>(generator());
  // Several rows start a pattern over and over or never finish it, such as opening quotes with no
  // closing one or an @ with no dot after it; these make a matcher that retries from every
  // position do the most work.
  const std::string inputs[] = {
      run,
      run + "_b://x",
      "a@" + run,
      repeat("\xe2\x80\x9c", mebibyte / 3),
      repeat("\xe2\x80\x98", mebibyte / 3),
      "\"" + run,
      std::string(mebibyte, '1'),
      "1" + std::string(mebibyte, ' '),
      "pandrel://pair?" + run,
      "https://h/p/" + run + "~",
      repeat("pandrel://pair/p/", mebibyte / 17),
      repeat("https://", mebibyte / 8),
      random,
  };
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& input : inputs) {
    // No input is only white space, so a result is due even for the digit followed by a mebibyte
    // of spaces, which shrinks to "1".
    EXPECT_TRUE(CrashTextSanitizer::sanitize(input).has_value());
    EXPECT_FALSE(SupportTextRedactor::redactPairingURLs(input).empty());
    // Every input is far over the 80 characters a message may have, so the filter must drop each
    // one.
    EXPECT_FALSE(CrashBreadcrumbFilter::filter("sync", input, CrashBreadcrumbFilter::Data{{"state", input}})
                     .has_value());
  }
  // One limit for all 39 calls, three for each of the 13 inputs. The steady clock keeps changes of
  // the system time out of the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  EXPECT_EQ(CrashTextSanitizer::sanitize(run), std::string(240, 'a') + kEllipsis);
  // Shows that the rules see the whole text before it is cut. Cutting to 240 characters first
  // would lose the closing quote, and the start of the passage would stay in the result.
  EXPECT_EQ(CrashTextSanitizer::sanitize("\"" + run + "\""), "\"<text>\"");
  EXPECT_EQ(CrashTextSanitizer::sanitize(std::string(mebibyte, '7')), "<number>");
}

// Every operation may run on many threads at once, the first calls included (the rules are compiled
// on first use).
TEST(CrashRedactionConcurrencyTest, SameResultsOnEveryThread) {
  const std::string inputs[] = {
      "Open pandrel://pair?c=K7&t=x&s=y. Mail jane@example.com",
      "staged /home/jane/part-1 at +44 20 7946 0958",
      "said \xe2\x80\x9c" + k41 + "\xe2\x80\x9d and https://h.example/p/K7#t=1",
      kFamily + std::string(300, 'x'),
  };
  struct Results {
    std::vector<std::optional<std::string>> sanitized;
    std::vector<std::string> redacted;
    std::vector<bool> kept;
  };
  // Only reads the shared inputs and builds its result in a local, so the threads have no changing
  // data in common except what the tested functions hold themselves.
  auto run = [&] {
    Results r;
    for (const std::string& input : inputs) {
      r.sanitized.push_back(CrashTextSanitizer::sanitize(input));
      r.redacted.push_back(SupportTextRedactor::redactPairingURLs(input));
      r.kept.push_back(CrashBreadcrumbFilter::filter("sync", input, CrashBreadcrumbFilter::Data{{"ms", 1}}).has_value());
    }
    return r;
  };
  // Sized in full before any thread starts: each thread keeps a reference to its own element, and
  // growing the vector later would leave those references dangling.
  std::vector<Results> results(6);
  {
    // The surrounding block matters: leaving it destroys the jthreads, which joins them, so every
    // result is complete before it is read below.
    std::vector<std::jthread> threads;
    for (Results& r : results) threads.emplace_back([&r, &run] { r = run(); });
  }
  // Worked out after the threads have ended. Doing it before them would compile the rules on this
  // thread, and the threads would no longer race on the first calls.
  const Results expected = run();
  for (const Results& r : results) {
    EXPECT_EQ(r.sanitized, expected.sanitized);
    EXPECT_EQ(r.redacted, expected.redacted);
    EXPECT_EQ(r.kept, expected.kept);
  }
}

}  // namespace
}  // namespace pandrel

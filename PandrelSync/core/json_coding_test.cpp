/*
 * Exercises the JSON reader and writer with GoogleTest, using two small records, an enumeration
 * and the built-in types. Several tests are tables: a row pairs JSON text with the value or error
 * kind it should give, and a loop decodes the row and compares. Decoding goes from the entry point
 * through a value reader to the type's static decode, which takes members by key; an error thrown
 * there comes back as a failed outcome. Encoding runs the other way and is compared as exact text,
 * so member order matters. The tests share no mutable state and can run in any order.
 */
#include "core/json_coding.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <variant>

namespace pandrel {

// Stands outside the unnamed namespace below because the `RawValueTable` specialisation that names
// it must be declared in `pandrel`, where the template lives.
enum class Colour { deepRed, blue };
template <>
struct RawValueTable<Colour> {
  // Goes into the error text for an unknown case, as in "Cannot initialize Colour from invalid
  // String value Blue".
  static constexpr std::string_view typeName = "Colour";
  // The texts follow the order of the enumerators: `deepRed` is written as "deep_red" and `blue`
  // as "blue". Reordering one list without the other would swap the meanings.
  static constexpr std::array<std::string_view, 2> values = {"deep_red", "blue"};
};

namespace coding {
namespace {

using Kind = JSONDecodingErrorKind;

// A small two-level record: a batch of events, read in the order seq, created_at.
struct Event {
  std::int64_t seq;
  std::string createdAt;
  std::optional<Colour> colour;

  // The statement order is part of what is tested: each read throws at its first problem, so a
  // missing seq is reported even when created_at is wrong too. Separate statements fix that order.
  static Event decode(const JSONValueReader& reader) {
    const JSONObjectReader object = reader.readObject();
    auto seq = object.decode<std::int64_t>("seq");
    auto createdAt = object.decode<std::string>("created_at");
    auto colour = object.decodeIfPresent<Colour>("colour");
    return Event{seq, std::move(createdAt), colour};
  }
  // The order of these calls is the member order in the text, which the writer test compares
  // literally.
  void encode(JSONValueWriter& writer) const {
    JSONObjectWriter object = writer.writeObject();
    object.encode("seq", seq);
    object.encode("created_at", createdAt);
    object.encodeIfPresent("colour", colour);
  }
};

// Has no encode member. That compiles because the template code that would call it is instantiated
// only for types that are really encoded.
struct Batch {
  std::vector<Event> events;
  std::optional<std::string> note;

  static Batch decode(const JSONValueReader& reader) {
    const JSONObjectReader object = reader.readObject();
    // Adds two steps to the coding path, the key and the array position, before `Event` adds its
    // own key. A third event without created_at therefore fails at "events[2].created_at".
    auto events = object.decode<std::vector<Event>>("events");
    auto note = object.decodeIfPresent<std::string>("note");
    return Batch{std::move(events), std::move(note)};
  }
};

struct ErrorCase {
  const char* json;
  Kind kind;
  const char* path;
};

TEST(JSONCoding, DecodingErrorsNameTheirKindAndPath) {
  // An empty path has two sources here: a wrong top-level value, such as [] or null, and text
  // refused by the parser before any member is read. The row with the byte 0xFF belongs to the
  // second group, so its path is empty and not "note".
  const ErrorCase cases[] = {
      {R"({"events":[{"seq":1,"created_at":"a"},{"seq":2,"created_at":"b"},{"seq":3}]})", Kind::keyNotFound,
       "events[2].created_at"},
      {R"({"events":[{"seq":1,"created_at":null}]})", Kind::valueNotFound, "events[0].created_at"},
      {R"({"events":[{"seq":"1","created_at":"x"}]})", Kind::typeMismatch, "events[0].seq"},
      {R"({"events":[{"seq":true,"created_at":"x"}]})", Kind::typeMismatch, "events[0].seq"},
      {R"({"events":[{"seq":1.5,"created_at":"x"}]})", Kind::dataCorrupted, "events[0].seq"},
      {R"({"events":[{"seq":1,"created_at":"x","colour":"Blue"}]})", Kind::dataCorrupted, "events[0].colour"},
      {R"({"events":[{"seq":1,"created_at":"x","colour":1}]})", Kind::typeMismatch, "events[0].colour"},
      // The first field in reading order wins: seq is missing before created_at is looked at.
      {R"({"events":[{"created_at":5}]})", Kind::keyNotFound, "events[0].seq"},
      {R"({"events":[null]})", Kind::valueNotFound, "events[0]"},
      {R"({"events":{}})", Kind::typeMismatch, "events"},
      {R"({"events":null})", Kind::valueNotFound, "events"},
      {R"({})", Kind::keyNotFound, "events"},
      {R"({"events":[],"note":5})", Kind::typeMismatch, "note"},
      {R"([])", Kind::typeMismatch, ""},
      {R"(null)", Kind::valueNotFound, ""},
      {R"({"events":[)", Kind::dataCorrupted, ""},
      {R"({"events":[]} x)", Kind::dataCorrupted, ""},
      {"", Kind::dataCorrupted, ""},
      {"{\"events\":[],\"note\":\"\xff\"}", Kind::dataCorrupted, ""},
      {R"({"events":[]} // comment)", Kind::dataCorrupted, ""},
  };
  for (const auto& c : cases) {
    const auto result = decodeJSON<Batch>(c.json);
    // Must stop the test on success, because the next lines call `error()`, which has a meaning
    // only for a failure.
    ASSERT_TRUE(result.isFailure()) << c.json;
    EXPECT_EQ(result.error().kind(), c.kind) << c.json << ": " << result.error().what();
    EXPECT_EQ(result.error().codingPath(), c.path) << c.json;
  }
}

TEST(JSONCoding, ErrorTextSaysKindAndPath) {
  const auto result = decodeJSON<Batch>(R"({"events":[{"seq":1}]})");
  ASSERT_TRUE(result.isFailure());
  // The missing key shows up twice: as the last step of the path and in the description.
  EXPECT_STREQ(result.error().what(), R"(key not found at events[0].created_at: No value associated with key "created_at".)");
}

TEST(JSONCoding, OptionalMembersReadMissingAndNullAsNone) {
  // An empty string is a present value and must stay distinct from none. The last row also shows
  // that an unknown member is skipped whatever it contains, nested null included.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"events":[]})", std::nullopt},
      {R"({"events":[],"note":null})", std::nullopt},
      {R"({"events":[],"note":""})", std::string()},
      {R"({"events":[],"note":"hi","other":[1,{"deep":null}]})", std::string("hi")},
  };
  for (const auto& [json, note] : cases) {
    const auto result = decodeJSON<Batch>(json);
    ASSERT_TRUE(result.isSuccess()) << json << ": " << result.error().what();
    EXPECT_EQ(result.value().note, note) << json;
  }
}

TEST(JSONCoding, IntegersAreWidthChecked) {
  using Expected = std::variant<std::int64_t, Kind>;
  // Rows sit on both sides of each limit. 9223372036854775808 is one above the int64 maximum,
  // though it still fits an unsigned 64-bit integer, so a plain cast would turn it negative.
  // 9.3e18 is a whole number but lies above 2^63, about 9.22e18, and 1.5 fails for its fraction.
  const std::pair<const char*, Expected> int64Cases[] = {
      {"0", std::int64_t{0}},
      {"-1", std::int64_t{-1}},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", Kind::dataCorrupted},
      {"18446744073709551615", Kind::dataCorrupted},
      {"-9223372036854775809", Kind::dataCorrupted},
      {"100000000000000000000000", Kind::dataCorrupted},
      {"1.0", std::int64_t{1}},
      {"1e3", std::int64_t{1000}},
      {"-0.0", std::int64_t{0}},
      {"1.5", Kind::dataCorrupted},
      {"1e300", Kind::dataCorrupted},
      {"9.3e18", Kind::dataCorrupted},
      {"true", Kind::typeMismatch},
      {"false", Kind::typeMismatch},
      {R"("1")", Kind::typeMismatch},
      {"null", Kind::valueNotFound},
  };
  for (const auto& [json, expected] : int64Cases) {
    const auto result = decodeJSON<std::int64_t>(json);
    // The alternative held by the variant chooses the check: an integer means success with that
    // value, a `Kind` means failure of that kind.
    if (std::holds_alternative<std::int64_t>(expected)) {
      ASSERT_TRUE(result.isSuccess()) << json << ": " << result.error().what();
      EXPECT_EQ(result.value(), std::get<std::int64_t>(expected)) << json;
    } else {
      ASSERT_TRUE(result.isFailure()) << json;
      EXPECT_EQ(result.error().kind(), std::get<Kind>(expected)) << json;
    }
  }

  // Expected values stay 64-bit so that both tables share one `Expected` type; the decoded 32-bit
  // result is widened for the comparison.
  const std::pair<const char*, Expected> int32Cases[] = {
      {"2147483647", std::int64_t{2147483647}},
      {"-2147483648", std::int64_t{-2147483648}},
      {"2147483648", Kind::dataCorrupted},
      {"-2147483649", Kind::dataCorrupted},
      {"true", Kind::typeMismatch},
  };
  for (const auto& [json, expected] : int32Cases) {
    const auto result = decodeJSON<std::int32_t>(json);
    if (std::holds_alternative<std::int64_t>(expected)) {
      ASSERT_TRUE(result.isSuccess()) << json;
      EXPECT_EQ(result.value(), std::get<std::int64_t>(expected)) << json;
    } else {
      ASSERT_TRUE(result.isFailure()) << json;
      EXPECT_EQ(result.error().kind(), std::get<Kind>(expected)) << json;
    }
  }
}

TEST(JSONCoding, BooleansAndNumbersDoNotMix) {
  // Here `nullopt` stands for a type mismatch, so 1 and 0 must not pass as true and false.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"true", true}, {"false", false}, {"1", std::nullopt}, {"0", std::nullopt}, {R"("true")", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    const auto result = decodeJSON<bool>(json);
    if (expected) {
      ASSERT_TRUE(result.isSuccess()) << json;
      EXPECT_EQ(result.value(), *expected);
    } else {
      ASSERT_TRUE(result.isFailure()) << json;
      EXPECT_EQ(result.error().kind(), Kind::typeMismatch) << json;
    }
  }
  EXPECT_EQ(decodeJSON<double>("2.5").value(), 2.5);
  // An integer literal is accepted where a double is asked for; the reverse holds only for whole
  // values such as 1.0.
  EXPECT_EQ(decodeJSON<double>("7").value(), 7.0);
  EXPECT_EQ(decodeJSON<double>("true").error().kind(), Kind::typeMismatch);
}

TEST(JSONCoding, DictionariesAndListsOfText) {
  using Headers = std::map<std::string, std::string>;
  const auto headers = decodeJSON<Headers>(R"({"b":"1","a":"2"})");
  ASSERT_TRUE(headers.isSuccess());
  EXPECT_EQ(headers.value(), (Headers{{"a", "2"}, {"b", "1"}}));
  EXPECT_TRUE(decodeJSON<Headers>("{}").value().empty());
  // Keys are read in sorted order, so "a" decodes first and the failure comes from "b". One bad
  // value fails the whole map.
  const auto bad = decodeJSON<Headers>(R"({"a":"x","b":1})");
  ASSERT_TRUE(bad.isFailure());
  EXPECT_EQ(bad.error().kind(), Kind::typeMismatch);
  EXPECT_EQ(bad.error().codingPath(), "b");

  const auto nested = decodeJSON<std::vector<std::vector<std::int64_t>>>("[[1],[2,\"3\"]]");
  ASSERT_TRUE(nested.isFailure());
  // With no key above the arrays, the path begins with a bracket: outer position 1, then inner
  // position 1, where "3" is text.
  EXPECT_EQ(nested.error().codingPath(), "[1][1]");
}

TEST(JSONCoding, NestingDepthIsBounded) {
  const auto nestedArrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // At the bound the text parses and only the shape is wrong; one level deeper is refused outright.
  const auto atBound = decodeJSON<Batch>(nestedArrays(kMaxJSONNestingDepth));
  // 64 nested arrays get through the parser, so the failure comes from `Batch` asking for an
  // object and finding an array.
  ASSERT_TRUE(atBound.isFailure());
  EXPECT_EQ(atBound.error().kind(), Kind::typeMismatch);
  for (int depth : {kMaxJSONNestingDepth + 1, 20000}) {
    const auto tooDeep = decodeJSON<Batch>(nestedArrays(depth));
    ASSERT_TRUE(tooDeep.isFailure());
    EXPECT_EQ(tooDeep.error().kind(), Kind::dataCorrupted) << depth;
    EXPECT_EQ(tooDeep.error().codingPath(), "") << depth;
  }
  // The depth sits in a member `Batch` never asks for, yet the text is refused: the bound applies
  // while parsing, before unknown members can be ignored. The object and 200 arrays make 201
  // levels.
  const auto deepObjects = decodeJSON<Batch>(R"({"events":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}");
  ASSERT_TRUE(deepObjects.isFailure());
  EXPECT_EQ(deepObjects.error().kind(), Kind::dataCorrupted);
}

// Refusing deep nesting ends the parse there: the rest of the text is not read. Timed against
// reading one plain string of the same length, so the machine's speed and load cancel out; the
// parser that skipped on after its refusal took some hundred times longer than that reference.
TEST(JSONCoding, RefusedNestingEndsTheParseAtOnce) {
  constexpr std::size_t kLength = 4 << 20;
  const std::string deep(kLength, '[');
  // The two quotes count towards the length, so both texts are exactly 4194304 bytes.
  const std::string flat = "\"" + std::string(kLength - 2, 'a') + "\"";
  const auto timed = [](const std::string& text, bool accepted) {
    const auto start = std::chrono::steady_clock::now();
    // The parsed result is a temporary destroyed at the end of this statement, so freeing it is
    // part of the measured time.
    EXPECT_EQ(parseJSON(text).has_value(), accepted);
    return std::chrono::steady_clock::now() - start;
  };
  const auto reference = timed(flat, true);
  auto refusal = timed(deep, false);
  // Keeps the fastest of three refusals, so that one run delayed by other load does not fail the
  // test.
  for (int run = 0; run < 2; ++run) refusal = std::min(refusal, timed(deep, false));
  // Passes only if the refusal takes less than a quarter of the reference time.
  EXPECT_LT(refusal * 4, reference) << "refusal " << std::chrono::duration<double>(refusal).count() << " s, reading "
                                    << std::chrono::duration<double>(reference).count() << " s";
  const auto refused = decodeJSON<std::vector<std::int64_t>>(deep + "]");
  ASSERT_TRUE(refused.isFailure());
  EXPECT_EQ(refused.error().kind(), Kind::dataCorrupted);
  // The 64 is spelled out, so changing `kMaxJSONNestingDepth` means changing this text too.
  EXPECT_NE(std::string(refused.error().what()).find("nests deeper than 64 levels"), std::string::npos);
}

TEST(JSONCoding, WriterKeepsOrderAndLeavesOutAbsentValues) {
  const Event plain{7, "2026-12-16T09:00:00.000Z", std::nullopt};
  EXPECT_EQ(encodeJSON(plain), R"({"seq":7,"created_at":"2026-12-16T09:00:00.000Z"})");
  const Event coloured{-1, "", Colour::deepRed};
  EXPECT_EQ(encodeJSON(coloured), R"({"seq":-1,"created_at":"","colour":"deep_red"})");
  EXPECT_EQ(encodeJSON(std::vector<Event>{}), "[]");
  EXPECT_EQ(encodeJSON(std::vector<Event>{plain, coloured}),
            "[" + encodeJSON(plain) + "," + encodeJSON(coloured) + "]");
  // `std::map` iterates in key order, so "a" is written before "z" although it was listed second.
  EXPECT_EQ(encodeJSON(std::map<std::string, std::string>{{"z", "1"}, {"a", "\"q\"\n"}}), R"({"a":"\"q\"\n","z":"1"})");
  // The single byte 0xFF becomes the three bytes EF BF BD, which are U+FFFD in UTF-8.
  EXPECT_EQ(encodeJSON(std::string("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
  EXPECT_EQ(encodeJSON(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");

  // Round trip through the reader.
  const auto back = decodeJSON<Event>(encodeJSON(coloured));
  ASSERT_TRUE(back.isSuccess());
  EXPECT_EQ(back.value().colour, Colour::deepRed);
}

TEST(JSONCoding, AlreadyParsedValuesDecodeTheSameWay) {
  const auto parsed = nlohmann::json::parse(R"({"events":[{"seq":1,"created_at":"a"},{"seq":2}]})");
  // The reader points into `parsed`, which must outlive the call. Paths start at the value handed
  // in, so they match those from decoding text.
  const auto result = decodeJSONValue<Batch>(parsed);
  ASSERT_TRUE(result.isFailure());
  EXPECT_EQ(result.error().kind(), Kind::keyNotFound);
  EXPECT_EQ(result.error().codingPath(), "events[1].created_at");
  const auto event = decodeJSONValue<Event>(parsed["events"][0]);
  ASSERT_TRUE(event.isSuccess());
  EXPECT_EQ(event.value().createdAt, "a");
}

// Leaves its slot untouched, which would otherwise come out as null, a value the writer promises
// never to produce.
struct WritesNothing {
  void encode(JSONValueWriter&) const {}
};

TEST(JSONCoding, WriterRefusesWhatJSONCannotHold) {
  EXPECT_THROW(encodeJSON(std::nan("")), std::domain_error);
  EXPECT_THROW(encodeJSON(std::numeric_limits<double>::infinity()), std::domain_error);
  EXPECT_THROW(encodeJSON(WritesNothing{}), std::logic_error);
  // Checks the same rule one level down: the vector holds one element, and the array writer tests
  // its slot right after encoding it.
  EXPECT_THROW(encodeJSON(std::vector<WritesNothing>(1)), std::logic_error);
}

TEST(JSONCoding, RawValueEnumerations) {
  EXPECT_EQ(rawValue(Colour::deepRed), "deep_red");
  EXPECT_EQ(fromRawValue<Colour>("blue"), Colour::blue);
  // Matching is exact: letter case, a leading space, empty text and a hyphen in place of the
  // underscore each give none.
  for (const char* text : {"Blue", " blue", "", "deep-red"}) EXPECT_EQ(fromRawValue<Colour>(text), std::nullopt) << text;
  // The hash is taken from the raw text, so it equals the hash of the same `string_view`.
  EXPECT_EQ(RawValueHash<Colour>{}(Colour::blue), std::hash<std::string_view>{}("blue"));
  std::unordered_set<Colour, RawValueHash<Colour>> set{Colour::blue, Colour::blue, Colour::deepRed};
  EXPECT_EQ(set.size(), 2U);
}

}  // namespace
}  // namespace coding
}  // namespace pandrel

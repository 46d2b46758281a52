/*
 * Checks the blob parser, the choice between the two columns, and the agreement of both columns in
 * a fixture database. The extract tests feed hand-built bytes and then blobs made by the fixture
 * encoder. The column tests run against a real one-row SQLite statement built by Row, and the last
 * test compares archive and text column for stored messages. The table-driven tests attach the
 * case name to their expectations, so a failing entry can be found.
 */
#include "db/message/attributed_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "db/util.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"

namespace engine::db::message::attributed_body {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fx = pandrel::fixtures;

// Builds a blob from header bytes followed by text. A tail given as a literal ends at its first
// zero byte, so zeros belong in `values`.
Bytes bytes(std::initializer_list<int> values, std::string_view tail = "") {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// The entries isolate single branches of the parser and the decoder. In "16-bit length" the bytes
// 03 00 give 3 | (0 << 8) = 3, which takes in exactly "abc"; with 04 00 the payload would need one
// byte more than the blob has. In "sequence cut by the length" a length of 2 admits only 41 F0, so
// the decoder sees a truncated sequence although its other bytes follow in the blob.
TEST(AttributedBodyExtract, LengthFormsAndMalformedLayouts) {
  struct Case {
    const char* name;
    Bytes blob;
    std::optional<std::string> expected;
  } cases[] = {
      {"one-byte length", bytes({0x04, 0x0B, 0x01, 0x2B, 0x05}, "Hello"), "Hello"},
      {"one-byte length past the end", bytes({0x04, 0x0B, 0x01, 0x2B, 0x06}, "Hello"), std::nullopt},
      {"16-bit length", bytes({0x01, 0x2B, 0x81, 0x03, 0x00}, "abc"), "abc"},
      {"32-bit length", bytes({0x01, 0x2B, 0x82, 0x03, 0x00, 0x00, 0x00}, "abc"), "abc"},
      {"16-bit length past the end", bytes({0x01, 0x2B, 0x81, 0x04, 0x00}, "abc"), std::nullopt},
      {"32-bit length past the end", bytes({0x01, 0x2B, 0x82, 0xFF, 0xFF, 0xFF, 0xFF}, "abc"), std::nullopt},
      {"16-bit length cut short", bytes({0x01, 0x2B, 0x81, 0x03}), std::nullopt},
      {"32-bit length cut short", bytes({0x01, 0x2B, 0x82, 0x03, 0x00, 0x00}), std::nullopt},
      {"marker at the end", bytes({0x41, 0x42, 0x01, 0x2B}), std::nullopt},
      {"zero length", bytes({0x01, 0x2B, 0x00}), std::nullopt},
      {"zero length with bytes after", bytes({0x01, 0x2B, 0x00}, "abc"), std::nullopt},
      {"length byte 0x80", bytes({0x01, 0x2B, 0x80, 0x01}), std::nullopt},
      {"length byte 0x83", bytes({0x01, 0x2B, 0x83, 0x01, 0x00, 0x00, 0x00, 0x00}, "a"), std::nullopt},
      {"length byte 0xFF", bytes({0x01, 0x2B, 0xFF}, "abc"), std::nullopt},
      {"only the first marker counts", bytes({0x01, 0x2B, 0x80, 0x01, 0x2B, 0x02}, "ok"), std::nullopt},
      {"no marker", bytes({0x04, 0x0B}, "streamtyped"), std::nullopt},
      {"marker bytes reversed", bytes({0x2B, 0x01, 0x02}, "ok"), std::nullopt},
      {"empty blob", Bytes{}, std::nullopt},
      {"one byte", bytes({0x01}), std::nullopt},
      {"marker later in the blob", bytes({0x00, 0x01, 0x01, 0x2B, 0x02}, "ok!"), "ok"},
      {"invalid byte replaced", bytes({0x01, 0x2B, 0x02, 0xFF, 0x41}), "\uFFFDA"},
      {"truncated sequence replaced once", bytes({0x01, 0x2B, 0x03, 0xE2, 0x82, 0x41}), "\uFFFDA"},
      {"surrogate bytes replaced one by one", bytes({0x01, 0x2B, 0x03, 0xED, 0xA0, 0x80}), "\uFFFD\uFFFD\uFFFD"},
      {"overlong form replaced", bytes({0x01, 0x2B, 0x02, 0xC0, 0xAF}), "\uFFFD\uFFFD"},
      {"sequence cut by the length", bytes({0x01, 0x2B, 0x02, 0x41, 0xF0, 0x9F, 0x98, 0x80}), "A\uFFFD"},
      {"white space kept", bytes({0x01, 0x2B, 0x03}, " a "), " a "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_text(c.blob), c.expected) << c.name;
  }
}

// Round trip through the fixture encoder, with sizes on both sides of each change of length form.
// The multi-byte texts matter because the stored length counts bytes, not characters. A failure
// names the size as well, which tells the long runs apart.
TEST(AttributedBodyExtract, ReadsArchivedStringsOfEveryLength) {
  const std::string emoji_run(40, 'x');
  const std::vector<std::string> texts = {
      "Hello",
      "Caf\u00E9 cr\u00E8me \u2615",
      "\u304A\u8A95\u751F\u65E5\u304A\u3081\u3067\u3068\u3046\U0001F382",
      "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466 family",
      std::string(127, 'a'),      // the longest one-byte length
      std::string(128, 'b'),      // the 16-bit form begins
      std::string(32767, 'c'),    // the longest 16-bit length
      std::string(32768, 'd'),    // the 32-bit form begins
      std::string(100000, 'e'),
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(extract_text(fx::attributed_body(text)), text) << text.size() << " bytes";
  }
}

// A one-row statement whose columns hold the given values.
class Row {
 public:
  // Parameters are numbered from 1 but result columns from 0, so `text` is parameter 1 and column
  // 0. The single step makes the row current, which the column reads need.
  Row(const fx::SqlValue& text, const fx::SqlValue& body) {
    connection_ = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
    statement_ = connection_->prepare("SELECT ? AS message_text, ? AS message_attributed_body").value();
    bind(1, text);
    bind(2, body);
    EXPECT_TRUE(*statement_.step());
  }
  const Statement& statement() const { return statement_; }

 private:
  // A void function of its own because the ASSERT_* macros return without a value and GoogleTest
  // does not allow them in a constructor. A value that matches none of the four typed alternatives
  // is bound as NULL.
  void bind(int index, const fx::SqlValue& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) ASSERT_TRUE(statement_.bind_int64(index, *i).ok());
    else if (const auto* d = std::get_if<double>(&v)) ASSERT_TRUE(statement_.bind_double(index, *d).ok());
    else if (const auto* s = std::get_if<std::string>(&v)) ASSERT_TRUE(statement_.bind_text(index, *s).ok());
    else if (const auto* b = std::get_if<fx::SqlBlob>(&v)) ASSERT_TRUE(statement_.bind_blob(index, b->bytes).ok());
    else ASSERT_TRUE(statement_.bind_null(index).ok());
  }
  // Declared before statement_ so that it is destroyed after it: members go in reverse order, and
  // a SQLite statement should be finalized before its connection closes.
  std::unique_ptr<Connection> connection_;
  Statement statement_;
};

TEST(AttributedBodyTextOrBody, ChoosesTheColumnOrTheArchive) {
  const fx::SqlBlob hello{fx::attributed_body("Hello from the archive")};
  // The marker is present but 0x80 is no accepted length form, so this body yields no text rather
  // than an error.
  const fx::SqlBlob broken{bytes({0x01, 0x2B, 0x80})};
  struct Case {
    const char* name;
    fx::SqlValue text;
    fx::SqlValue body;
    std::optional<std::string> expected;  // when it succeeds
    bool fails = false;
  } cases[] = {
      {"text and no body", std::string("hi"), nullptr, "hi"},
      {"neither", nullptr, nullptr, std::nullopt},
      {"body only", nullptr, hello, "Hello from the archive"},
      {"empty text wins over the body", std::string(""), hello, ""},
      {"text wins over the body", std::string("typed"), hello, "typed"},
      {"unusable body", nullptr, broken, std::nullopt},
      {"body of the wrong type", std::string("hi"), std::int64_t{7}, std::nullopt, true},
      {"body stored as text", nullptr, std::string("not a blob"), std::nullopt, true},
      {"text stored as a blob", fx::SqlBlob{bytes({0x68, 0x69})}, nullptr, std::nullopt, true},
      {"text stored as a number", std::int64_t{42}, nullptr, std::nullopt, true},
      {"text with invalid UTF-8", std::string("\xFF\xFE"), hello, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Row row(c.text, c.body);
    auto result = text_or_attributed_body(row.statement(), 0, 1);
    if (c.fails) {
      EXPECT_FALSE(result.ok()) << c.name;
    } else {
      // Stops before the dereference below, which needs a successful result.
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().to_string();
      EXPECT_EQ(*result, c.expected) << c.name;
    }
  }
}

// Row has columns 0 and 1, so 2 is the first position past the end. The text at column 0 is
// present and valid, so the first expectation can fail only on the body position.
TEST(AttributedBodyTextOrBody, BodyPositionBeyondTheColumnsIsAnError) {
  Row row(std::string("hi"), nullptr);
  EXPECT_FALSE(text_or_attributed_body(row.statement(), 0, 2).ok());
  EXPECT_FALSE(read_blob(row.statement(), 5).ok());
  EXPECT_FALSE(read_blob(row.statement(), -1).ok());
}

// The query takes only rows that have both columns, so the text column can serve as the expected
// value for the archive.
TEST(AttributedBodyFixture, EveryArchivedBodyOfTheRealisticDatabaseDecodesToItsText) {
  fx::TempDir dir;
  fx::realistic_messages().db.write(dir / "chat.db");
  auto connection = util::open_read_only_connection((dir / "chat.db").string());
  ASSERT_TRUE(connection.ok());
  auto statement = (*connection)->prepare(
      "SELECT text, attributedBody FROM message WHERE attributedBody IS NOT NULL AND text IS NOT NULL");
  ASSERT_TRUE(statement.ok());
  int checked = 0;
  while (*statement->step()) {
    auto text = statement->get_text(0);
    ASSERT_TRUE(text.ok());
    // The span points into the current row, so it is used up within this iteration, before the
    // next step.
    auto body = read_blob(*statement, 1);
    ASSERT_TRUE(body.ok() && body->has_value());
    if (*text == "see this") continue;  // the rich link, whose archive holds more than its text
    EXPECT_EQ(extract_text(**body), *text);
    checked++;
  }
  // Without this the test would pass even if the query returned no rows.
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace engine::db::message::attributed_body

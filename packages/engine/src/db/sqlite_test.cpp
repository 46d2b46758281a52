#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace engine::db {
namespace {

// Text columns are read strictly: well-formed UTF-8 only, wherever in the value a bad byte sits.
TEST(StatementText, AcceptsOnlyWellFormedUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::string ascii16 = "sixteen ascii ch";
  const Case cases[] = {
      {"", true},
      {ascii16, true},
      {ascii16 + "caf\xC3\xA9 \xF0\x9F\x98\x82", true},
      {"\xE2\x82\xAC" + ascii16, true},
      {ascii16 + "\xFF", false},                     // never a UTF-8 byte, after a long ASCII run
      {ascii16 + "abcdefg\xC3", false},              // truncated at the very end
      {"ab\xC0\xAF" + ascii16, false},               // overlong
      {ascii16 + "\xED\xA0\x80" + ascii16, false},   // a surrogate
      {ascii16 + "\xF4\x90\x80\x80", false},         // past U+10FFFF
      {"12345678\x80" + ascii16, false},             // stray continuation right after eight ASCII bytes
  };
  auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(connection.ok());
  for (const Case& c : cases) {
    auto statement = (*connection)->prepare("SELECT CAST(? AS TEXT)");
    ASSERT_TRUE(statement.ok());
    ASSERT_TRUE(statement->bind_blob(1, {reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}).ok());
    ASSERT_TRUE(statement->step().ok());
    auto text = statement->get_text(0);
    EXPECT_EQ(text.ok(), c.valid) << c.bytes;
    auto view = statement->get_text_view(0);  // the same checks without the copy
    EXPECT_EQ(view.ok(), c.valid) << c.bytes;
    if (view.ok()) EXPECT_EQ(*view, c.bytes);
    if (text.ok()) {
      EXPECT_EQ(*text, c.bytes);
    } else {
      EXPECT_EQ(text.error().kind, SqliteError::Kind::Utf8);
    }
  }
}

}  // namespace
}  // namespace engine::db

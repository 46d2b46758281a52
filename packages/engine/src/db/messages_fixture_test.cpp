// Checks of the Messages database fixture itself (testing/messages_db.h): the files it writes must look
// like the real ones to every reader, whatever schema variant is chosen.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fstream>
#include <iterator>
#include <set>

#include "db/message/attributed_body.h"
#include "db/util.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"

namespace engine::db {
namespace {

namespace fx = pandrel::fixtures;

// Reads in binary mode so that no platform translates line endings and the comparison below sees
// the exact bytes on disk.
std::vector<char> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a query for one number: the first column of the first row. The query must yield a row, and
// that column must hold an INTEGER, because get_int64 reports a type error for NULL or text.
// COUNT(*) meets both needs even on an empty table.
std::int64_t scalar(Connection& c, const std::string& sql) {
  auto s = c.prepare(sql);
  EXPECT_TRUE(s.ok()) << sql;
  EXPECT_TRUE(*s->step());
  return *s->get_int64(0);
}

// Builds the fixture twice from scratch instead of writing one object twice, so a value that
// differs between builds, such as a clock reading or a random id, would show up as a byte
// difference.
TEST(MessagesFixture, SameCallsWriteTheSameBytes) {
  fx::TempDir dir;
  fx::realistic_messages().db.write(dir / "a.db");
  fx::realistic_messages().db.write(dir / "b.db");
  EXPECT_EQ(read_file(dir / "a.db"), read_file(dir / "b.db"));
}

TEST(MessagesFixture, SchemaVariantsAndDateUnits) {
  for (fx::MessagesSchema schema : {fx::MessagesSchema::modern(), fx::MessagesSchema::legacy()}) {
    // One flag of the schema stands for the whole variant: the column checks below expect the
    // listed columns to be present together or absent together.
    const bool modern = schema.attributed_body;
    fx::MessagesDb db(schema);
    const auto h = db.add_handle("+15550000001");
    const auto chat = db.add_direct_chat(h);
    // The date is a leap day, so a calendar conversion that mishandles 29 February would miss the
    // expected value below.
    db.add_received(chat, h, "hello", fx::unix_ms(2024, 2, 29, 13, 45, 10));
    fx::TempDir dir;
    db.write(dir / "chat.db");
    auto c = util::open_read_only_connection((dir / "chat.db").string()).value();
    for (const char* column : {"attributedBody", "item_type", "associated_message_guid", "associated_message_type",
                               "associated_message_emoji", "group_title", "group_action_type", "is_system_message",
                               "destination_caller_id", "other_handle"}) {
      // Comparing with the flag tests both directions: the modern schema must have the column and
      // the legacy one must lack it.
      EXPECT_EQ(*util::table_has_column(*c, "message", column), modern) << column;
    }
    EXPECT_EQ(*util::table_has_column(*c, "chat", "is_filtered"), modern);
    EXPECT_EQ(*util::table_has_column(*c, "chat", "properties"), modern);
    EXPECT_EQ(*util::table_has_column(*c, "chat_message_join", "message_date"), modern);
    // 2024-02-29 13:45:10 UTC is 730907110 seconds after 2001-01-01.
    EXPECT_EQ(scalar(*c, "SELECT date FROM message"), modern ? 730907110000000000 : 730907110);
    // Ties the two epochs together: 2001-01-01 is 978307200 seconds after 1970, here in
    // milliseconds. The year query in the last test adds the same offset: 730907110 + 978307200 =
    // 1709214310, which falls in 2024.
    EXPECT_EQ(fx::unix_ms(2001, 1, 1, 0, 0, 0), 978307200000);
  }
}

TEST(MessagesFixture, GroupPhotoPropertiesAreABinaryPropertyList) {
  struct Case {
    std::vector<std::pair<std::string, fx::PlistValue>> entries;
  } cases[] = {
      {{{"groupPhotoGuid", std::string("A7C4E1B2-3D5F")}}},
      {{{"groupPhotoGuid", std::string("")}, {"n", std::int64_t{-5}}}},
      {{{"groupPhotoGuid", std::int64_t{70000}}, {"caf\u00E9 \U0001F3D5", std::string("\u00FCber")}}},
      {{{"groupPhotoGuid", fx::SqlBlob{{1, 2, 3}}}, {std::string(40, 'k'), std::string(300, 'v')}}},
  };
  for (const Case& c : cases) {
    auto bytes = fx::binary_plist_dictionary(c.entries);
    // Starts as null so that a failed parse is caught by the assertion below.
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);
    // The loop only proves that the expected keys exist; the equal size rules out extra ones.
    EXPECT_EQ(plist_dict_get_size(root), c.entries.size());
    for (const auto& [key, value] : c.entries) {
      plist_t item = plist_dict_get_item(root, key.c_str());
      ASSERT_NE(item, nullptr) << key;
      if (const auto* s = std::get_if<std::string>(&value)) {
        ASSERT_EQ(plist_get_node_type(item), PLIST_STRING);
        char* text = nullptr;
        // libplist hands back an allocated copy of the string, which the caller has to free.
        plist_get_string_val(item, &text);
        EXPECT_EQ(std::string(text), *s);
        free(text);
      } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
        ASSERT_EQ(plist_get_node_type(item), PLIST_UINT);
        uint64_t v = 0;
        plist_get_uint_val(item, &v);
        // The value is read as unsigned, so -5 arrives as 18446744073709551611, and the cast turns
        // it back into -5.
        EXPECT_EQ(static_cast<std::int64_t>(v), *i);
      } else {
        ASSERT_EQ(plist_get_node_type(item), PLIST_DATA);
      }
    }
    // Frees the whole tree. The items fetched above belong to the root and must not be freed
    // separately.
    plist_free(root);
  }
}

TEST(MessagesFixture, RealisticDatabaseHoldsWhatItPromises) {
  fx::TempDir dir;
  fx::RealisticMessages r = fx::realistic_messages();
  // Asks for a write-ahead log, so the queries below also show that a read-only connection can
  // read a database with a -wal file beside it.
  r.db.write(dir / "chat.db", {.wal = true});
  EXPECT_TRUE(std::filesystem::file_size(dir / "chat.db-wal") > 0);
  auto c = util::open_read_only_connection((dir / "chat.db").string()).value();
  EXPECT_GE(scalar(*c, "SELECT COUNT(*) FROM message"), 300);
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM chat"), static_cast<std::int64_t>(r.db.chat_count()));
  // These rows carry their text only in attributedBody, so a reader that looks at the text column
  // alone would miss them.
  EXPECT_GE(scalar(*c, "SELECT COUNT(*) FROM message WHERE text IS NULL AND attributedBody IS NOT NULL"), 10);
  EXPECT_EQ(scalar(*c, "SELECT COUNT(DISTINCT associated_message_type) FROM message WHERE associated_message_type "
                       "BETWEEN 2000 AND 3006"),
            8);
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM message WHERE associated_message_type = 2006 AND "
                       "associated_message_emoji IS NOT NULL") > 0, true);
  EXPECT_GT(scalar(*c, "SELECT COUNT(*) FROM message_attachment_join"), 5);
  EXPECT_GT(scalar(*c, "SELECT COUNT(*) FROM message WHERE item_type IN (1, 2, 3)"), 2);
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM message WHERE is_system_message = 1"), 1);
  // The fixture hands out the row ids of its special cases, so these checks do not depend on
  // insertion order. A message in two chats comes back twice from a plain join with
  // chat_message_join, and one in no chat does not come back at all.
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM chat_message_join WHERE message_id = " +
                           std::to_string(r.message_in_two_chats)), 2);
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM chat_message_join WHERE message_id = " +
                           std::to_string(r.message_in_no_chat)), 0);
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM chat_message_join WHERE chat_id = " + std::to_string(r.empty_chat)), 0);
  EXPECT_EQ(scalar(*c, "SELECT is_filtered FROM chat WHERE ROWID = " + std::to_string(r.filtered_chat)), 2);
  EXPECT_GT(scalar(*c, "SELECT COUNT(*) FROM handle WHERE id LIKE 'urn:%'"), 0);
  // Years 2019 to 2024, non-Latin scripts and emoji in the texts.
  EXPECT_EQ(scalar(*c, "SELECT COUNT(DISTINCT strftime('%Y', date / 1000000000 + 978307200, 'unixepoch')) FROM message"),
            6);
  auto s = c->prepare("SELECT text, attributedBody FROM message");
  ASSERT_TRUE(s.ok());
  std::set<std::string> scripts;
  while (*s->step()) {
    // NULL has to be tested first, since get_text treats it as a type error. An empty result then
    // falls back to attributedBody.
    std::string text = s->is_null(0) ? "" : *s->get_text(0);
    if (text.empty() && !s->is_null(1)) {
      // The span points into memory owned by SQLite and is valid only until the next step, so it
      // is decoded within the same iteration.
      auto body = s->raw_bytes(1);
      text = message::attributed_body::extract_text(body).value_or("");
    }
    // Either of two letters is enough to count a script as present.
    if (text.find("\u3042") != std::string::npos || text.find("\u304A") != std::string::npos) scripts.insert("ja");
    if (text.find("\u041F") != std::string::npos || text.find("\u0421") != std::string::npos) scripts.insert("ru");
    if (text.find("\u0634") != std::string::npos || text.find("\u0645") != std::string::npos) scripts.insert("ar");
    if (text.find("\U0001F602") != std::string::npos) scripts.insert("emoji");
  }
  // Comparing whole sets demands that each of the four was found in at least one message.
  EXPECT_EQ(scripts, (std::set<std::string>{"ja", "ru", "ar", "emoji"}));
  // Group photo properties decode.
  auto p = c->prepare("SELECT properties FROM chat WHERE properties IS NOT NULL");
  ASSERT_TRUE(p.ok() && *p->step());
  // The bytes belong to the current row, so the statement must not be stepped again before they
  // are parsed.
  auto bytes = p->raw_bytes(0);
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
  ASSERT_NE(root, nullptr);
  EXPECT_NE(plist_dict_get_item(root, "groupPhotoGuid"), nullptr);
  plist_free(root);
}

}  // namespace
}  // namespace engine::db

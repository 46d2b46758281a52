#include "db/upload/loading.h"

#include <gtest/gtest.h>

#include <fstream>

#include "db/util.h"
#include "logging.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"

namespace engine::db::upload {
namespace {

namespace fx = pandrel::fixtures;
using message::model::DbMessage;

std::int64_t count_rows(const std::filesystem::path& path, const std::string& sql) {
  auto c = util::open_read_only_connection(path.string());
  EXPECT_TRUE(c.ok());
  auto s = (*c)->prepare(sql);
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(*s->step());
  return *s->get_int64(0);
}

std::size_t count_lines(const logging::ScopedCapture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : capture.lines_without_time()) n += line.find(text) != std::string::npos;
  return n;
}

TEST(LoadMessages, LoadsEveryRowOfTheRealisticDatabaseWithoutWritingIt) {
  for (bool wal : {false, true}) {
    fx::TempDir dir;
    fx::RealisticMessages fixture = fx::realistic_messages();
    const auto path = dir / "chat.db";
    fixture.db.write(path, {.wal = wal});
    const auto before = fx::DatabaseFileSnapshot::take(path);
    ASSERT_EQ(before.files.count("-wal"), wal ? 1u : 0u);

    logging::ScopedCapture capture("debug");
    auto loaded = loading::load_messages(path.string());
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    const auto expected = count_rows(
        path, "SELECT COUNT(*) FROM message LEFT JOIN chat_message_join ON chat_message_join.message_id = message.ROWID");
    EXPECT_EQ(static_cast<std::int64_t>(loaded->messages.size()), expected);
    EXPECT_TRUE(capture.contains("chat_db_message_row_load_completed count=" + std::to_string(expected) +
                                 " skipped_rows=0"));
    EXPECT_EQ(count_lines(capture, "skipping_malformed"), 0u);
    for (const auto& line : capture.lines_without_time()) {
      EXPECT_EQ(line.find("+1555"), std::string::npos) << line;
      EXPECT_EQ(line.find("@example"), std::string::npos) << line;
      EXPECT_EQ(line.find(dir.path().string()), std::string::npos) << line;
    }

    // The body-only message has its text; the message in no chat comes once without a chat.
    int body_only = 0, no_chat = 0;
    for (const DbMessage& m : loaded->messages) {
      if (m.guid == fixture.db.message_guid(fixture.body_only_message)) {
        body_only++;
        EXPECT_EQ(m.text, "This one lives only in the archive \U0001F4E6");
      }
      if (m.guid == fixture.db.message_guid(fixture.message_in_no_chat)) {
        no_chat++;
        EXPECT_EQ(m.chat_guid, std::nullopt);
      }
    }
    EXPECT_EQ(body_only, 1);
    EXPECT_EQ(no_chat, 1);
    EXPECT_EQ(self_handles_from_messages(loaded->messages), fixture.self_handles);

    EXPECT_EQ(fx::DatabaseFileSnapshot::take(path), before) << (wal ? "wal" : "rollback journal");
  }
}

TEST(LoadMessages, SkipsAndCountsMalformedRows) {
  fx::MessagesDb db;
  const auto alice = db.add_handle("+15550001111");
  const auto chat = db.add_direct_chat(alice);
  for (int i = 0; i < 5; i++) db.add_received(chat, alice, "good " + std::to_string(i));
  fx::MalformedMessages bad = fx::add_malformed_messages(db, chat, alice);
  db.add_received(chat, alice, "good at the end");
  fx::TempDir dir;
  db.write(dir / "chat.db");

  logging::ScopedCapture capture("debug");
  auto loaded = loading::load_messages((dir / "chat.db").string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(loaded->messages.size(), 6u);
  EXPECT_EQ(loaded->messages.back().text, "good at the end");
  EXPECT_TRUE(capture.contains("chat_db_message_row_load_completed count=6 skipped_rows=" +
                               std::to_string(bad.total())));
  struct KindCount {
    const char* word;
    std::size_t count;
  } kinds[] = {
      {"error_kind=from_sql_conversion_failure", bad.conversion_failures.size()},
      {"error_kind=integral_value_out_of_range", bad.out_of_range.size()},
      {"error_kind=invalid_column_type", bad.wrong_type.size()},
  };
  for (const auto& k : kinds) EXPECT_EQ(count_lines(capture, k.word), k.count) << k.word;
  for (const auto& line : capture.lines_without_time()) {
    if (line.find("skipping_malformed_chat_db_message_row") != std::string::npos) {
      EXPECT_EQ(line.rfind("ERROR", 0), 0u) << line;
    }
  }
}

TEST(LoadMessages, CancellationIsAskedAtFixedPoints) {
  fx::MessagesDb db;
  const auto alice = db.add_handle("+15550001111");
  const auto chat = db.add_direct_chat(alice);
  for (int i = 0; i < 600; i++) db.add_received(chat, alice, "message " + std::to_string(i));
  fx::TempDir dir;
  db.write(dir / "chat.db");
  const std::string path = (dir / "chat.db").string();

  // Asked before opening, after preparing, before rows 256 and 512, and at the end.
  int asks = 0;
  auto never = [&] {
    asks++;
    return false;
  };
  auto loaded = loading::load_messages(path, never);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(asks, 5);
  EXPECT_EQ(loaded->messages.size(), 600u);

  for (int stop_at = 1; stop_at <= 5; stop_at++) {
    int n = 0;
    auto result = loading::load_messages(path, [&] { return ++n == stop_at; });
    ASSERT_FALSE(result.ok()) << stop_at;
    EXPECT_EQ(result.error().display(), "operation cancelled");
    EXPECT_EQ(n, stop_at);
  }
  // A check that answers true at once stops before the database is looked at.
  auto early = loading::load_messages((dir / "missing.db").string(), [] { return true; });
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().kind(), EngineError::Kind::Cancelled);
}

// Read in ROWID ranges on workers, the load gives what one pass gives: the messages in order, the
// skipped rows logged where they stand, the same cancellation questions, and stops at each of them.
TEST(LoadMessages, RangesOnWorkersGiveWhatOnePassGives) {
  fx::MessagesDb db;
  const auto alice = db.add_handle("+15550001111");
  const auto chat = db.add_direct_chat(alice);
  const auto group = db.add_group_chat({alice}, "Both");
  for (int i = 0; i < 400; i++) db.add_received(i % 7 == 0 ? group : chat, alice, "early " + std::to_string(i));
  fx::add_malformed_messages(db, chat, alice);
  for (int i = 0; i < 300; i++) db.add_sent(chat, "late " + std::to_string(i));
  fx::TempDir dir;
  db.write(dir / "chat.db");
  const std::string path = (dir / "chat.db").string();

  struct Load {
    std::optional<loading::LoadedMessages> loaded;
    std::vector<std::string> log;
    int questions = 0;
  };
  auto load_with = [&](std::size_t workers, int cancel_at) {
    WorkerPool pool(workers);
    logging::ScopedCapture capture("debug");
    Load load;
    auto result = loading::load_messages(path, [&] { return ++load.questions == cancel_at; }, &pool);
    if (result) load.loaded = std::move(*result);
    else EXPECT_EQ(result.error().kind(), EngineError::Kind::Cancelled);
    load.log = capture.lines_without_time();
    return load;
  };
  const Load one = load_with(0, 0);
  ASSERT_TRUE(one.loaded);
  ASSERT_EQ(one.loaded->messages.size(), 700u);
  for (std::size_t workers : {1, 3}) {
    const Load several = load_with(workers, 0);
    ASSERT_TRUE(several.loaded) << workers;
    EXPECT_TRUE(several.loaded->messages == one.loaded->messages) << workers;
    EXPECT_EQ(several.log, one.log) << workers;
    EXPECT_EQ(several.questions, one.questions) << workers;
  }
  for (int k = 1; k <= one.questions; k++) {
    const Load stopped = load_with(3, k);
    EXPECT_FALSE(stopped.loaded) << k;
    EXPECT_EQ(stopped.questions, k);
  }
}

TEST(LoadMessages, FilesThatCannotBeReadFailTheLoad) {
  fx::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  std::ofstream(dir / "junk.db") << std::string(4096, 'j');
  {
    fx::MessagesDb db;
    db.write(dir / "no_message.db");
    auto c = Connection::open((dir / "no_message.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c.ok() && (*c)->execute("DROP TABLE message").ok());
  }
  // A database cut off in the middle of its pages, as an interrupted copy leaves it.
  fx::realistic_messages().db.write(dir / "whole.db");
  std::filesystem::copy_file(dir / "whole.db", dir / "truncated.db");
  std::filesystem::resize_file(dir / "truncated.db", std::filesystem::file_size(dir / "whole.db") / 3);
  struct Case {
    std::string path;
    std::string display_prefix;
  } cases[] = {
      {(dir / "truncated.db").string(), "sqlite error: database disk image is malformed"},
      {(dir / "missing.db").string(), "the Messages database was not found"},
      {(dir / "folder").string(), "the Messages database path is not a file"},
      {(dir / "junk.db").string(), "sqlite error: file is not a database"},
      {(dir / "no_message.db").string(), "sqlite error: no such table: message"},
  };
  for (const Case& c : cases) {
    auto result = loading::load_messages(c.path);
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error().display().rfind(c.display_prefix, 0), 0u) << result.error().display();
  }
}

DbMessage with_destination(std::optional<std::string> destination, bool from_me) {
  DbMessage m;
  m.guid = "G";
  m.destination_caller_id = std::move(destination);
  m.is_from_me = from_me;
  return m;
}

TEST(SelfHandles, ReceivedFirstThenSentWithTelSplitAndBlanksIgnored) {
  struct Case {
    const char* name;
    ChunkedList<DbMessage> messages;
    std::vector<std::string> expected;
  } cases[] = {
      {"received wins over sent",
       {with_destination("me@example.com", false), with_destination("+15550000000", true),
        with_destination("+15551111111", false)},
       {"+15551111111", "me@example.com"}},
      {"sent when nothing received", {with_destination("+15550000000", true), with_destination(std::nullopt, false)},
       {"+15550000000"}},
      {"tel prefix gives two handles", {with_destination("tel:+15550000000", false)},
       {"+15550000000", "tel:+15550000000"}},
      {"bare tel prefix is kept alone", {with_destination("tel:", false)}, {"tel:"}},
      {"upper-case prefix is not split", {with_destination("TEL:+1555", false)}, {"TEL:+1555"}},
      {"blanks ignored, surroundings trimmed",
       {with_destination(" \t ", false), with_destination("\u00A0me@example.com\n", false)},
       {"me@example.com"}},
      {"blank received falls back to sent", {with_destination("  ", false), with_destination("a@b.c", true)},
       {"a@b.c"}},
      {"none", {with_destination(std::nullopt, false)}, {}},
      {"duplicates collapse, byte order", {with_destination("b", false), with_destination("B", false),
                                          with_destination("b", false), with_destination("+1", false)},
       {"+1", "B", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(self_handles_from_messages(c.messages), c.expected) << c.name;
}

TEST(SelfHandles, QueryOnAnOpenConnection) {
  struct Case {
    const char* name;
    fx::MessagesSchema schema;
    std::vector<std::pair<std::optional<std::string>, std::optional<std::int64_t>>> rows;  // destination, is_from_me
    std::optional<std::vector<std::string>> expected;
  } cases[] = {
      {"received destinations", fx::MessagesSchema::modern(),
       {{"+15550000000", 0}, {"me@example.com", 1}, {"tel:+15552222222", 0}, {std::nullopt, 0}},
       std::vector<std::string>{"+15550000000", "+15552222222", "tel:+15552222222"}},
      {"only sent", fx::MessagesSchema::modern(), {{"me@example.com", 1}, {"  ", 0}},
       std::vector<std::string>{"me@example.com"}},
      {"NULL is_from_me counts as received", fx::MessagesSchema::modern(),
       {{"me@example.com", 1}, {"+1555", std::nullopt}}, std::vector<std::string>{"+1555"}},
      {"no destinations", fx::MessagesSchema::modern(), {{std::nullopt, 0}}, std::vector<std::string>{}},
      {"column missing", fx::MessagesSchema::legacy(), {{"+1555", 0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    fx::MessagesDb db(c.schema);
    const auto h = db.add_handle("+15550001111");
    const auto chat = db.add_direct_chat(h);
    for (const auto& [destination, from_me] : c.rows) {
      fx::MessageOptions o{.chats = {chat}, .handle = h, .text = "x", .destination_caller_id = destination};
      if (from_me) o.is_from_me = *from_me != 0;
      else o.raw = {{"is_from_me", nullptr}};
      db.add_message(o);
    }
    fx::TempDir dir;
    db.write(dir / "chat.db");
    auto connection = util::open_read_only_connection((dir / "chat.db").string());
    ASSERT_TRUE(connection.ok());
    auto handles = loading::load_self_handles(**connection);
    ASSERT_TRUE(handles.ok()) << c.name << ": " << handles.error().display();
    EXPECT_EQ(*handles, c.expected) << c.name;
  }
}

TEST(SelfHandles, QueryFailsOnAnUnreadableIsFromMe) {
  fx::MessagesDb db;
  const auto h = db.add_handle("+15550001111");
  const auto chat = db.add_direct_chat(h);
  db.add_message({.chats = {chat}, .handle = h, .text = "x", .destination_caller_id = "+1555",
                  .raw = {{"is_from_me", std::string("yes")}}});
  fx::TempDir dir;
  db.write(dir / "chat.db");
  auto connection = util::open_read_only_connection((dir / "chat.db").string());
  ASSERT_TRUE(connection.ok());
  auto handles = loading::load_self_handles(**connection);
  ASSERT_FALSE(handles.ok());
  EXPECT_EQ(handles.error().kind(), EngineError::Kind::Sqlite);
}

TEST(SelfHandles, RealisticDatabaseAgreesWithTheLoadedMessages) {
  fx::TempDir dir;
  fx::RealisticMessages fixture = fx::realistic_messages();
  fixture.db.write(dir / "chat.db");
  auto connection = util::open_read_only_connection((dir / "chat.db").string());
  ASSERT_TRUE(connection.ok());
  auto handles = loading::load_self_handles(**connection);
  ASSERT_TRUE(handles.ok());
  EXPECT_EQ(*handles, fixture.self_handles);
}

TEST(InsertHandle, TrimsAndSplitsTel) {
  struct Case {
    std::string_view handle;
    std::set<std::string> expected;
  } cases[] = {
      {"+15550000000", {"+15550000000"}},
      {"  a@b.c  ", {"a@b.c"}},
      {"tel:+1555", {"tel:+1555", "+1555"}},
      {" tel:+1555 ", {"tel:+1555", "+1555"}},
      {"tel:", {"tel:"}},
      {"\u2003", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> set;
    insert_handle(c.handle, set);
    EXPECT_EQ(set, c.expected) << c.handle;
  }
}

}  // namespace
}  // namespace engine::db::upload

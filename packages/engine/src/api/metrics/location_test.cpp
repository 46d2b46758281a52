/*
 * Tests where the Messages database is looked for, the size reported for it, and the two counts
 * taken from it. The location tests point HOME at a temporary directory through ScopedHome and lay
 * out files, links or directories there. The count tests write fixture databases, compare the
 * results with separately written SQL or with hand-marked rows, and capture the log to tell silent
 * failures from logged ones. HOME and the current directory belong to the whole process, so tests
 * that change them put them back.
 */
#include "api/metrics/location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "db/util.h"
#include "logging.h"
#include "testing/demo_home.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"

namespace engine::api::metrics {
namespace {

namespace fs = std::filesystem;
namespace fx = pandrel::fixtures;

// Sets HOME (or unsets it) for the life of the object and restores it afterwards.
class ScopedHome {
 public:
  // An absent value unsets HOME, while an empty string leaves it set but empty; the candidate
  // cases need both.
  explicit ScopedHome(std::optional<std::string> value) {
    // The value is copied at once, because the setenv or unsetenv below may invalidate the pointer
    // from getenv.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value) ::setenv("HOME", value->c_str(), 1);
    else ::unsetenv("HOME");
  }
  ~ScopedHome() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  // Absent when HOME was not set before, so that the destructor unsets it again instead of leaving
  // it empty.
  std::optional<std::string> saved_;
};

// The content need not be a database: the location functions only ask the file system whether the
// path exists and how large it is.
void write_bytes(const fs::path& path, std::size_t size) {
  // An ofstream does not create missing parent directories, so they are made first.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

TEST(ChatDbLocation, CandidatesFollowHome) {
  struct Case {
    std::optional<std::string> home;
    std::vector<std::string> expected;
  } cases[] = {
      {"/home/ann", {"/home/ann/Library/Messages/chat.db", "/home/ann/Library/Application Support/Chat/chat.db"}},
      {"/home/ann/", {"/home/ann/Library/Messages/chat.db", "/home/ann/Library/Application Support/Chat/chat.db"}},
      {"/", {"/Library/Messages/chat.db", "/Library/Application Support/Chat/chat.db"}},
      {std::nullopt, {"Library/Messages/chat.db", "Library/Application Support/Chat/chat.db"}},
      {"", {"Library/Messages/chat.db", "Library/Application Support/Chat/chat.db"}},
      {"/home/\xFF\xFE", {"Library/Messages/chat.db", "Library/Application Support/Chat/chat.db"}},
  };
  for (const Case& c : cases) {
    // Lives for one turn of the loop, so the old HOME is back before the next case sets its own.
    ScopedHome home(c.home);
    EXPECT_EQ(chat_db_candidates(), c.expected) << c.home.value_or("(unset)");
  }
}

TEST(ChatDbLocation, FirstExistingCandidateGivesPathAndSize) {
  struct Case {
    const char* name;
    std::optional<std::size_t> first;   // bytes of the first candidate, none when missing
    std::optional<std::size_t> second;  // bytes of the second
    bool first_is_directory = false;
    int expected;                       // 0: none, 1: first, 2: second
    // Not used when the first candidate is a directory; that row's -1.0 is replaced below.
    double size = 0.0;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, false, 0, 0.0},
      {"only the second", std::nullopt, 3145728, false, 2, 3.0},
      {"both: the first wins", 1000, 3145728, false, 1, 0.00095367431640625},
      {"empty file", 0, std::nullopt, false, 1, 0.0},
      {"directory in the first place", std::nullopt, 3145728, true, 1, -1.0},
  };
  for (const Case& c : cases) {
    fx::TempDir dir;
    ScopedHome home(dir.path().string());
    const fs::path first = dir / "Library/Messages/chat.db";
    const fs::path second = dir / "Library/Application Support/Chat/chat.db";
    if (c.first) write_bytes(first, *c.first);
    if (c.second) write_bytes(second, *c.second);
    if (c.first_is_directory) fs::create_directories(first);
    // An empty path is the expected answer when neither candidate exists.
    const std::string expected_path = c.expected == 0 ? "" : c.expected == 1 ? first.string() : second.string();
    EXPECT_EQ(get_effective_chat_db_path(), expected_path) << c.name;
    double size = c.size;
    // The size of a directory depends on the file system, so the expected value is taken from stat
    // here instead of from the table.
    if (c.first_is_directory) {
      struct stat st {};
      ASSERT_EQ(::stat(first.c_str(), &st), 0);
      size = static_cast<double>(st.st_size) / 1048576.0;
    }
    // Exact comparison works because dividing by 2^20 only shifts the exponent: 1000 bytes give
    // exactly 0.00095367431640625.
    EXPECT_EQ(get_chat_db_size(), size) << c.name;
  }
}

TEST(ChatDbLocation, SymbolicLinksAreFollowed) {
  fx::TempDir dir;
  ScopedHome home(dir.path().string());
  write_bytes(dir / "elsewhere/real.db", 2097152);
  fs::create_directories(dir / "Library/Messages");
  fs::create_symlink(dir / "elsewhere/real.db", dir / "Library/Messages/chat.db");
  fs::create_symlink(dir / "nowhere.db", dir / "dangling.db");
  // The path returned is the link's own, not its target's.
  EXPECT_EQ(get_effective_chat_db_path(), (dir / "Library/Messages/chat.db").string());
  // The size is the target's: 2097152 bytes are 2 MiB.
  EXPECT_EQ(get_chat_db_size(), 2.0);
  // This removes the link and not its target, and frees the name for the dangling link that
  // follows.
  fs::remove(dir / "Library/Messages/chat.db");
  fs::create_symlink(dir / "nowhere.db", dir / "Library/Messages/chat.db");  // dangling: not there
  EXPECT_EQ(get_effective_chat_db_path(), "");
}

TEST(ChatDbLocation, RelativeCandidatesWithoutHome) {
  fx::TempDir dir;
  // Relative candidates resolve against the current directory, so the test moves into the
  // temporary one and must return afterwards.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  {
    ScopedHome home(std::nullopt);
    // Written through the full path but found through the relative one. 524288 bytes are half a
    // MiB.
    write_bytes(dir / "Library/Application Support/Chat/chat.db", 524288);
    EXPECT_EQ(get_effective_chat_db_path(), "Library/Application Support/Chat/chat.db");
    EXPECT_EQ(get_chat_db_size(), 0.5);
  }
  // Restored before dir goes out of scope, so the process is not left standing in the temporary
  // directory.
  fs::current_path(previous);
}

// Independent SQL for the metric count: distinct counted messages joined to an unfiltered chat.
std::uint64_t independent_metric_count(const fs::path& path, bool has_is_filtered) {
  auto c = db::util::open_read_only_connection(path.string());
  EXPECT_TRUE(c.ok());
  // Uses IFNULL, two inequalities and DISTINCT over a join where the tested query has COALESCE,
  // NOT IN and EXISTS, so that a slip in one form is not repeated in the other. A message in two
  // open chats gives two joined rows, which DISTINCT counts once.
  std::string sql =
      "SELECT COUNT(DISTINCT m.ROWID) FROM message AS m JOIN chat_message_join AS j ON j.message_id = m.ROWID "
      "JOIN chat AS c ON c.ROWID = j.chat_id WHERE IFNULL(m.is_system_message, 0) = 0 AND "
      "IFNULL(m.group_action_type, 0) = 0 AND IFNULL(m.item_type, 0) <> 2 AND IFNULL(m.item_type, 0) <> 3";
  // The caller states whether the column exists, because naming it on a table without it would
  // make prepare fail.
  if (has_is_filtered) sql += " AND IFNULL(c.is_filtered, 0) = 0";
  auto s = (*c)->prepare(sql);
  EXPECT_TRUE(s.ok());
  // This also does the work: the statement has no row to read from until step has run.
  EXPECT_TRUE(*s->step());
  return static_cast<std::uint64_t>(*s->get_int64(0));
}

TEST(ChatDbCounts, RealisticDatabaseAgreesWithIndependentSql) {
  fx::TempDir dir;
  fx::RealisticMessages fixture = fx::realistic_messages();
  const fs::path path = dir / "chat.db";
  fixture.db.write(path, {.wal = true});
  // Compared with a second snapshot at the end, to show that counting leaves the database files as
  // they were.
  const auto before = fx::DatabaseFileSnapshot::take(path);
  logging::ScopedCapture capture("trace");
  EXPECT_EQ(get_total_conversations_for_path(path.string()), fixture.db.chat_count());
  const auto metric = get_anonymous_metric_message_count_for_path(path.string());
  ASSERT_TRUE(metric.has_value());
  EXPECT_EQ(*metric, independent_metric_count(path, true));
  // The two bounds keep the agreement above from being trivial: the fixture has plenty of counted
  // messages, and the rules leave some messages out.
  EXPECT_GT(*metric, 200u);
  EXPECT_LT(*metric, fixture.db.message_count());
  // Counts that succeed log nothing, even with the capture at trace level.
  EXPECT_EQ(capture.lines().size(), 0u);
  EXPECT_EQ(fx::DatabaseFileSnapshot::take(path), before);
}

// Each row puts one message into the database and marks whether the metric should count it. The
// chats cover unfiltered, filtered with 1 and 2, and a NULL filter, which counts as unfiltered. A
// single unfiltered chat is enough for a message to count, even if it is also in a filtered one.
TEST(ChatDbCounts, WhichMessagesCount) {
  fx::MessagesDb db;
  const auto h = db.add_handle("+15550000001");
  const auto open_chat = db.add_direct_chat(h);
  const auto other_open = db.add_group_chat({h}, "G");
  const auto spam = db.add_direct_chat(h, {.guid = "SMS;-;spam", .is_filtered = 2});
  const auto unknown = db.add_direct_chat(h, {.guid = "SMS;-;unknown", .is_filtered = 1});
  const auto null_filter = db.add_direct_chat(h, {.guid = "SMS;-;null", .is_filtered = std::nullopt});
  struct Row {
    const char* name;
    fx::MessageOptions options;
    bool counted;
  } rows[] = {
      {"plain", {.chats = {open_chat}, .handle = h, .text = "a"}, true},
      {"item type 1", {.chats = {open_chat}, .text = "b", .item_type = 1}, true},
      {"item type 2", {.chats = {open_chat}, .item_type = 2, .group_title = "x"}, false},
      {"item type 3", {.chats = {open_chat}, .item_type = 3}, false},
      {"system", {.chats = {open_chat}, .text = "c", .is_system_message = 1}, false},
      {"group action", {.chats = {open_chat}, .group_action_type = 1}, false},
      {"three NULLs",
       {.chats = {open_chat}, .text = "d", .item_type = std::nullopt, .group_action_type = std::nullopt,
        .is_system_message = std::nullopt},
       true},
      {"two open chats", {.chats = {open_chat, other_open}, .text = "e"}, true},
      {"open and spam", {.chats = {spam, open_chat}, .text = "f"}, true},
      {"only filtered", {.chats = {spam, unknown}, .text = "g"}, false},
      {"NULL filter", {.chats = {null_filter}, .text = "h"}, true},
      {"no chat", {.text = "i"}, false},
      {"reaction", {.chats = {open_chat}, .text = "Loved", .associated_message_guid = "p:0/x",
                    .associated_message_type = 2000}, true},
  };
  std::uint64_t expected = 0;
  for (auto& r : rows) {
    db.add_message(r.options);
    // A bool adds 0 or 1, so the 13 rows bring this to 7.
    expected += r.counted;
  }
  fx::TempDir dir;
  db.write(dir / "chat.db");
  EXPECT_EQ(get_anonymous_metric_message_count_for_path((dir / "chat.db").string()), expected);
  // The conversation count ignores the filter, so all five chats above are included.
  EXPECT_EQ(get_total_conversations_for_path((dir / "chat.db").string()), 5u);

  // Without chat.is_filtered every counted message in any chat counts.
  fx::MessagesSchema no_filter;
  no_filter.chat_is_filtered = false;
  fx::MessagesDb unfiltered(no_filter);
  const auto h2 = unfiltered.add_handle("+15550000001");
  const auto a = unfiltered.add_direct_chat(h2);
  const auto b = unfiltered.add_direct_chat(h2, {.guid = "SMS;-;b", .is_filtered = 2});  // not written
  unfiltered.add_message({.chats = {a}, .text = "x"});
  unfiltered.add_message({.chats = {b}, .text = "y"});
  unfiltered.add_message({.text = "z"});
  fx::TempDir dir2;
  unfiltered.write(dir2 / "chat.db");
  // x and y count although b was given a filter value, because the column is absent; z belongs to
  // no chat and is left out.
  EXPECT_EQ(get_anonymous_metric_message_count_for_path((dir2 / "chat.db").string()), 2u);
  EXPECT_EQ(independent_metric_count(dir2 / "chat.db", false), 2u);
}

// Runs both counts on paths that fail at different stages. Failures at the path checks must be
// silent; later ones must give exactly one ERROR event for each count that fails.
TEST(ChatDbCounts, FailuresGiveAbsentCountsAndOneErrorEventAfterThePathChecks) {
  fx::TempDir dir;
  fs::create_directory(dir / "folder");
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is opened as a database.
  std::ofstream(dir / "junk.db") << std::string(4096, 'j');
  // Its chat table is present but empty, so conversations come out as 0 while the metric query
  // fails on the message columns it lacks.
  fx::MessagesDb(fx::MessagesSchema::legacy()).write(dir / "legacy.db");
  {
    fx::MessagesDb db;
    db.write(dir / "no_chat.db");
    // Opened for writing to drop the table; the enclosing block closes the connection before the
    // counts open the file.
    auto c = db::Connection::open((dir / "no_chat.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c.ok() && (*c)->execute("DROP TABLE chat").ok());
  }
  fx::realistic_messages().db.write(dir / "whole.db");
  fs::copy_file(dir / "whole.db", dir / "truncated.db");
  // Keeps the first third, so the file still begins like a database but its later pages are gone.
  fs::resize_file(dir / "truncated.db", fs::file_size(dir / "whole.db") / 3);
  struct Case {
    const char* name;
    std::string path;
    bool conversations_fail;  // absent with an event
    bool metric_fails;
    bool silent;  // absent without any event
    std::uint64_t conversations = 0;
  } cases[] = {
      {"empty path", "", true, true, true},
      {"missing file", (dir / "missing.db").string(), true, true, true},
      {"missing parent", (dir / "nowhere/chat.db").string(), true, true, true},
      {"directory", (dir / "folder").string(), true, true, false},
      {"not a database", (dir / "junk.db").string(), true, true, false},
      {"legacy columns missing", (dir / "legacy.db").string(), false, true, false, 0},
      {"no chat table", (dir / "no_chat.db").string(), true, true, false},
      {"truncated", (dir / "truncated.db").string(), true, true, false},
  };
  for (const Case& c : cases) {
    logging::ScopedCapture capture("trace");
    const auto conversations = get_total_conversations_for_path(c.path);
    const auto metric = get_anonymous_metric_message_count_for_path(c.path);
    if (c.conversations_fail) {
      EXPECT_EQ(conversations, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(conversations, c.conversations) << c.name;
    }
    if (c.metric_fails) {
      EXPECT_EQ(metric, std::nullopt) << c.name;
    }
    const auto all = capture.lines_without_time();
    // Silent cases stop here: both of their fail flags are set, so the code below would expect two
    // events.
    if (c.silent) {
      EXPECT_TRUE(all.empty()) << c.name;
      continue;
    }
    // The opener may warn about a pragma on a foreign file; the operation's own events are ERRORs.
    std::vector<std::string> lines;
    // With position 0, rfind can match only at the start of the line, which makes this a prefix
    // test.
    for (const auto& line : all)
      if (line.rfind("ERROR", 0) == 0) lines.push_back(line);
    // The events are expected in the order of the calls above, conversations first, and comparing
    // whole lists also catches an extra or repeated event.
    std::vector<std::string> expected;
    if (c.conversations_fail)
      expected.push_back("ERROR conversation_count_failed error_type=engine::error::EngineError");
    if (c.metric_fails)
      expected.push_back("ERROR anonymous_metric_message_count_failed error_type=engine::error::EngineError");
    EXPECT_EQ(lines, expected) << c.name;
  }
  // Asking for a count must not create the database file.
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
}

// Joins the two halves: the path found through HOME is passed straight to the counts.
TEST(ChatDbCounts, DemoHomeAnswersEveryOperation) {
  fx::TempDir dir;
  fx::DemoHome demo = fx::write_demo_home(dir / "home");
  ScopedHome home((dir / "home").string());
  const std::string path = get_effective_chat_db_path();
  EXPECT_EQ(path, demo.store("messages").string());
  EXPECT_GT(get_chat_db_size(), 0.0);
  EXPECT_TRUE(get_total_conversations_for_path(path).has_value());
  EXPECT_TRUE(get_anonymous_metric_message_count_for_path(path).has_value());
}

TEST(ChatDbCounts, QuerySingleCountRules) {
  auto connection = db::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  ASSERT_TRUE(connection->execute("CREATE TABLE t (x)").ok());
  // An absent value means the query must fail. Only the first row is read, so 7 wins over 9. The
  // empty table yields no row, -1 is negative, 2.5 and 'x' are not integers, and the statement
  // with a parameter is refused before it runs.
  struct Case {
    const char* sql;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"SELECT 7", 7},        {"SELECT 7 UNION ALL SELECT 9", 7}, {"SELECT x FROM t", std::nullopt},
      {"SELECT -1", std::nullopt}, {"SELECT 2.5", std::nullopt}, {"SELECT ?", std::nullopt},
      {"SELECT 'x'", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = query_single_count(*connection, c.sql);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.sql;
      EXPECT_EQ(*r, *c.value);
    } else {
      EXPECT_FALSE(r.ok()) << c.sql;
    }
  }
}

// Compares the text exactly, line feeds included, since it is pasted into larger statements. An
// empty qualifier must leave bare column names.
TEST(ChatDbCounts, ConditionsText) {
  EXPECT_EQ(counted_message_condition("message."),
            "COALESCE(message.is_system_message, 0) = 0\n"
            "AND COALESCE(message.group_action_type, 0) = 0\n"
            "AND COALESCE(message.item_type, 0) NOT IN (2, 3)\n");
  EXPECT_EQ(counted_message_condition(""),
            "COALESCE(is_system_message, 0) = 0\nAND COALESCE(group_action_type, 0) = 0\n"
            "AND COALESCE(item_type, 0) NOT IN (2, 3)\n");
}

}  // namespace
}  // namespace engine::api::metrics

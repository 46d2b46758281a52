/*
 * Lists the chats of a Messages database, latest message first, through one SELECT whose shape
 * follows the schema it finds. load_conversations opens and closes the connection around
 * query_recent, which builds the SELECT text, fills a temporary table of latest dates when the
 * join table has a message_date column, then prepares, steps and converts. The table must exist
 * before the SELECT is prepared, because SQLite resolves table names at that point. Each row is
 * read as a RawConversation and becomes a DbConversation that owns its data. A failed read ends
 * the call without a partial list.
 */
#include "db/conversation.h"

#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/util.h"
#include "logging.h"

namespace engine::db::conversation {
namespace {

constexpr std::string_view kTarget = "engine::db::conversation";
constexpr std::int64_t kAppleEpochUnixMs = 978307200000;
// Must equal the char(31) that GROUP_CONCAT uses in build_conversation_select_sql, or
// split_participants would return the joined string as a single handle.
constexpr char kSeparator = '\x1F';

// Each chat's latest join-row date, as MAX(message_date) grouped by chat_id gives it (NULL chats, which
// join nothing, left out), for a temporary table the conversation query joins. Grouping in chat order
// would walk the primary key's index and look each of a million rows up in the table; sorting them by
// chat instead holds them all in memory. The rows are read once in table order and each chat's latest
// date kept in a map of a few thousand chats (gather_last_message_dates); for join rows holding other
// than whole numbers, this statement folds them into the table with SQLite's own comparisons.
constexpr std::string_view kCreateLastMessageDates =
    "DROP TABLE IF EXISTS temp.last_message_dates;\n"
    "CREATE TEMP TABLE last_message_dates (chat_id PRIMARY KEY, chat_last_message_timestamp);\n";
// The WHERE clause also keeps SQLite from parsing ON CONFLICT as a join condition of the SELECT. A
// kept NULL gives way to whatever comes next, while an incoming NULL makes the comparison NULL and
// falls to ELSE: dates NULL, 5, NULL, 3 leave 5.
constexpr std::string_view kFoldLastMessageDates =
    "INSERT INTO temp.last_message_dates (chat_id, chat_last_message_timestamp)\n"
    "    SELECT chat_id, message_date FROM chat_message_join NOT INDEXED WHERE chat_id IS NOT NULL\n"
    "    ON CONFLICT (chat_id) DO UPDATE SET chat_last_message_timestamp = CASE\n"
    "        WHEN chat_last_message_timestamp IS NULL OR excluded.chat_last_message_timestamp > chat_last_message_timestamp\n"
    "        THEN excluded.chat_last_message_timestamp ELSE chat_last_message_timestamp END;\n";

// Fills temp.last_message_dates: each chat in the order its first join row comes, with its latest date
// (NULL when all of its dates are NULL), as the statement above leaves it.
SqlResult<void> gather_last_message_dates(Connection& connection) {
  auto scan = connection.prepare(
      "SELECT chat_id, message_date FROM chat_message_join NOT INDEXED WHERE chat_id IS NOT NULL");
  if (!scan) return scan.error();
  sqlite3_stmt* row = scan->handle();
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> latest;
  std::unordered_map<std::int64_t, std::size_t> positions;
  while (true) {
    auto more = scan->step();
    if (!more) return more.error();
    if (!*more) break;
    const int date_type = sqlite3_column_type(row, 1);
    // One value of another type, such as 1.5, abandons the in-memory pass, since
    // sqlite3_column_int64 would convert it and lose the exact comparison. Nothing has been
    // written yet, so the SQL fold starts over from the whole join table. The scan is released
    // first because SQLite refuses to drop a table while a SELECT is still running on the
    // connection.
    if (sqlite3_column_type(row, 0) != SQLITE_INTEGER || (date_type != SQLITE_INTEGER && date_type != SQLITE_NULL)) {
      *scan = Statement();
      if (auto created = connection.execute(kCreateLastMessageDates); !created) return created;
      return connection.execute(kFoldLastMessageDates);
    }
    const std::int64_t chat_id = sqlite3_column_int64(row, 0);
    // size() is the index a new entry will get and is ignored for a known chat: chat ids 7, 9, 7
    // give positions 0, 1 and 0 again.
    auto [position, first] = positions.try_emplace(chat_id, latest.size());
    if (first) latest.emplace_back(chat_id, std::nullopt);
    // The entry made above stays, so a chat with only NULL dates still gets a row.
    if (date_type == SQLITE_NULL) continue;
    const std::int64_t date = sqlite3_column_int64(row, 1);
    auto& kept = latest[position->second].second;
    if (!kept || date > *kept) kept = date;
  }
  *scan = Statement();

  // The temp schema can be written even when the database itself is open read-only. The script
  // starts with a DROP, so rows left by an earlier call on this connection cannot mix in.
  if (auto created = connection.execute(kCreateLastMessageDates); !created) return created;
  auto insert = connection.prepare(
      "INSERT INTO temp.last_message_dates (chat_id, chat_last_message_timestamp) VALUES (?1, ?2)");
  if (!insert) return insert.error();
  for (const auto& [chat_id, date] : latest) {
    if (auto bound = insert->bind_int64(1, chat_id); !bound) return bound;
    if (auto bound = date ? insert->bind_int64(2, *date) : insert->bind_null(2); !bound) return bound;
    if (auto done = insert->step(); !done) return done.error();
    insert->reset();
  }
  return {};
}

// Drops empty pieces, so a separator at either end or a doubled one adds nothing; a missing value
// gives an empty list. The last round sets start one past the size, which ends the loop.
std::vector<std::string> split_participants(const std::optional<std::string>& joined) {
  std::vector<std::string> out;
  if (!joined) return out;
  std::size_t start = 0;
  while (start <= joined->size()) {
    std::size_t end = joined->find(kSeparator, start);
    if (end == std::string::npos) end = joined->size();
    if (end > start) out.emplace_back(joined->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Dividing before adding keeps the sum within 64 bits: 800000000000000000 becomes 800000000000 and
// then 1778307200000. A chat without a date gets 0, not the start of 2001.
DbConversation to_db_conversation(RawConversation raw) {
  DbConversation c;
  c.guid = std::move(raw.chat_guid);
  c.display_name = std::move(raw.chat_display_name);
  c.participant_handles = split_participants(raw.chat_participant_handles);
  c.last_message_at_ms =
      raw.chat_last_message_timestamp ? *raw.chat_last_message_timestamp / 1000000 + kAppleEpochUnixMs : 0;
  c.filter_status = raw.chat_filter_status;
  return c;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Finds columns by alias, so the SELECT list may be reordered, but these names must match its AS
// names.
SqlResult<RawConversationColumns> RawConversationColumns::resolve(const Statement& statement) {
  RawConversationColumns c;
  const std::pair<std::string_view, int*> aliases[] = {
      {"chat_guid", &c.chat_guid},
      {"chat_display_name", &c.chat_display_name},
      {"chat_last_message_timestamp", &c.chat_last_message_timestamp},
      {"chat_participant_handles", &c.chat_participant_handles},
      {"chat_filter_status", &c.chat_filter_status},
  };
  for (const auto& [alias, slot] : aliases) {
    auto position = statement.column_index(alias);
    if (!position) return position.error();
    *slot = *position;
  }
  return c;
}

SqlResult<RawConversation> RawConversation::from_row(const Statement& row, const RawConversationColumns& c) {
  RawConversation r;
  auto guid = row.get_text(c.chat_guid);
  if (!guid) return guid.error();
  r.chat_guid = std::move(*guid);
  auto name = row.get_optional_text(c.chat_display_name);
  if (!name) return name.error();
  r.chat_display_name = std::move(*name);
  auto last = row.get_optional_int64(c.chat_last_message_timestamp);
  if (!last) return last.error();
  r.chat_last_message_timestamp = *last;
  auto participants = row.get_optional_text(c.chat_participant_handles);
  if (!participants) return participants.error();
  r.chat_participant_handles = std::move(*participants);
  auto status = row.get_int64(c.chat_filter_status);
  if (!status) return status.error();
  // Checked before the narrowing cast, which would keep only the low 32 bits: 2 to the power of 40
  // would turn into 0 and look like the default status.
  if (*status < std::numeric_limits<std::int32_t>::min() || *status > std::numeric_limits<std::int32_t>::max())
    return SqliteError::out_of_range(c.chat_filter_status, *status);
  r.chat_filter_status = static_cast<std::int32_t>(*status);
  return r;
}

// Only writes the text. When message_date exists the text names temp.last_message_dates, which
// gather_last_message_dates must have created before the text is prepared.
SqlResult<std::string> build_conversation_select_sql(Connection& connection) {
  auto has_is_filtered = util::table_has_column(connection, "chat", "is_filtered");
  if (!has_is_filtered) return has_is_filtered.error();
  auto has_message_date = util::table_has_column(connection, "chat_message_join", "message_date");
  if (!has_message_date) return has_message_date.error();

  std::string sql = "WITH last_messages AS (\n";
  if (*has_message_date) {
    sql +=
        "    SELECT\n"
        "        chat_id,\n"
        "        chat_last_message_timestamp\n"
        "    FROM temp.last_message_dates\n";
  } else {
    // Join rows without a date leave message as the source; both branches yield the same two
    // column names, so the rest of the query is shared.
    sql +=
        "    SELECT\n"
        "        chat_message_join.chat_id AS chat_id,\n"
        "        MAX(message.date) AS chat_last_message_timestamp\n"
        "    FROM chat_message_join\n"
        "    JOIN message ON message.ROWID = chat_message_join.message_id\n"
        "    GROUP BY chat_message_join.chat_id\n";
  }
  // Handles are sorted in an inner step so that GROUP_CONCAT receives them in ascending order. It
  // skips NULL ids, and a chat with no other handles gets NULL, which becomes an empty list.
  sql +=
      "),\n"
      "raw_participants AS (\n"
      "    SELECT\n"
      "        chat_handle_join.chat_id AS chat_id,\n"
      "        handle.id AS handle_id\n"
      "    FROM chat_handle_join\n"
      "    JOIN handle ON handle.ROWID = chat_handle_join.handle_id\n"
      "    ORDER BY chat_handle_join.chat_id, handle.id\n"
      "),\n"
      "participants AS (\n"
      "    SELECT\n"
      "        chat_id,\n"
      "        GROUP_CONCAT(handle_id, char(31)) AS chat_participant_handles\n"
      "    FROM raw_participants\n"
      "    GROUP BY chat_id\n"
      ")\n"
      "SELECT\n"
      "    chat.guid AS chat_guid,\n"
      "    chat.display_name AS chat_display_name,\n";
  sql += *has_is_filtered ? "    COALESCE(chat.is_filtered, 0) AS chat_filter_status,\n"
                          : "    0 AS chat_filter_status,\n";
  // The LEFT JOINs keep chats that have no messages or no participants. The date is the sole sort
  // key, so chats with equal dates, or with none, have no set order among themselves.
  sql +=
      "    last_messages.chat_last_message_timestamp AS chat_last_message_timestamp,\n"
      "    participants.chat_participant_handles AS chat_participant_handles\n"
      "FROM chat\n"
      "LEFT JOIN last_messages ON last_messages.chat_id = chat.ROWID\n"
      "LEFT JOIN participants ON participants.chat_id = chat.ROWID\n"
      "ORDER BY last_messages.chat_last_message_timestamp DESC NULLS LAST\n";
  return sql;
}

Result<std::vector<DbConversation>> query_recent(Connection& connection, std::optional<std::uint64_t> limit) {
  logging::Span span(logging::Level::Info, kTarget, "query_recent");
  auto built = build_conversation_select_sql(connection);
  if (!built) return to_engine_error(built.error());
  // Probed again because the built text does not report which branch it took; the two must agree,
  // or the SELECT would name a table that was not filled.
  auto has_message_date = util::table_has_column(connection, "chat_message_join", "message_date");
  if (!has_message_date) return to_engine_error(has_message_date.error());
  if (*has_message_date) {
    if (auto gathered = gather_last_message_dates(connection); !gathered) return to_engine_error(gathered.error());
  }
  std::string sql = std::move(*built);
  // The built text ends in a newline, trimmed so that LIMIT takes the very next line. A limit of 0
  // returns no rows, unlike nullopt, which adds no clause.
  if (limit) sql = trim(sql) + "\nLIMIT " + std::to_string(*limit);

  auto statement = connection.prepare(sql);
  if (!statement) return to_engine_error(statement.error());
  auto columns = RawConversationColumns::resolve(*statement);
  if (!columns) return to_engine_error(columns.error());

  std::vector<DbConversation> conversations;
  while (true) {
    auto more = statement->step();
    if (!more) return to_engine_error(more.error());
    if (!*more) break;
    auto raw = RawConversation::from_row(*statement, *columns);
    if (!raw) return to_engine_error(raw.error());
    conversations.push_back(to_db_conversation(std::move(*raw)));
  }
  logging::debug(kTarget, "built_conversations", {{"count", conversations.size()}});
  *statement = Statement();  // done with the dates table
  // The SELECT had to be released first, as an open reader blocks the drop. The result is ignored
  // because the next call drops a leftover table itself, which also covers the early error returns
  // above.
  if (*has_message_date) (void)connection.execute("DROP TABLE IF EXISTS temp.last_message_dates");
  return conversations;
}

Result<std::vector<DbConversation>> load_conversations(const std::string& chat_db_path,
                                                       std::optional<std::uint64_t> limit) {
  ENGINE_TRY_VOID(util::ensure_sqlite_initialized());
  ENGINE_TRY(std::unique_ptr<Connection> connection, util::open_read_only_connection(chat_db_path));
  // The query scans the join table once and the small chat and handle tables: mapped, the scan would
  // bring the message rows stored between the join rows into the process's memory too.
  util::use_single_pass_reading(*connection);
  auto result = query_recent(*connection, limit);
  connection.reset();  // closed here; a failure to close is of no consequence to a reader
  return result;
}

}  // namespace engine::db::conversation

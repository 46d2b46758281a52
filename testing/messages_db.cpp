/*
 * Builds a SQLite database laid out like the one macOS Messages keeps, for use as a test fixture.
 * The add_ methods collect rows in memory and return row ids; write() then creates the file and
 * turns the collected rows into tables. An id is the row's position in its list plus one, so a
 * handle must exist before a direct chat names it, a chat before add_sent(), and a message before
 * a reaction or attachment refers to it. The schema given at construction decides which optional
 * columns exist and the unit of dates. Constraint violations and unknown columns surface as
 * exceptions from write().
 */
#include "testing/messages_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace pandrel::fixtures {
namespace {

namespace fs = std::filesystem;

// The tables as a recent macOS release lays them out. Optional columns are marked with the schema
// flag that keeps them; everything else is always there.
struct ColumnDef {
  const char* name;
  const char* decl;
  // Null means the column is unconditional. Otherwise this points at a bool inside MessagesSchema,
  // so one static list can serve any schema object: `schema.*flag` reads the switch for the schema
  // at hand.
  bool MessagesSchema::*flag = nullptr;
};

// The order here only sets the column order of CREATE TABLE, because inserts name their columns. A
// column that add_message() does not fill takes its DEFAULT, or NULL where none is declared:
// `is_spam` becomes 0 and `date_edited` NULL. `guid` is unique, so giving two messages the same
// explicit guid makes write() throw.
const std::vector<ColumnDef>& message_columns() {
  static const std::vector<ColumnDef> columns = {
      {"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
      {"guid", "TEXT UNIQUE"},
      {"text", "TEXT"},
      {"replace", "INTEGER DEFAULT 0"},
      {"service_center", "TEXT"},
      {"handle_id", "INTEGER DEFAULT 0"},
      {"subject", "TEXT"},
      {"country", "TEXT"},
      {"attributedBody", "BLOB", &MessagesSchema::attributed_body},
      {"version", "INTEGER DEFAULT 0"},
      {"type", "INTEGER DEFAULT 0"},
      {"service", "TEXT"},
      {"account", "TEXT"},
      {"account_guid", "TEXT"},
      {"error", "INTEGER DEFAULT 0"},
      {"date", "INTEGER"},
      {"date_read", "INTEGER"},
      {"date_delivered", "INTEGER"},
      {"is_delivered", "INTEGER DEFAULT 0"},
      {"is_finished", "INTEGER DEFAULT 0"},
      {"is_emote", "INTEGER DEFAULT 0"},
      {"is_from_me", "INTEGER DEFAULT 0"},
      {"is_empty", "INTEGER DEFAULT 0"},
      {"is_delayed", "INTEGER DEFAULT 0"},
      {"is_auto_reply", "INTEGER DEFAULT 0"},
      {"is_prepared", "INTEGER DEFAULT 0"},
      {"is_read", "INTEGER DEFAULT 0"},
      {"is_system_message", "INTEGER DEFAULT 0", &MessagesSchema::is_system_message},
      {"is_sent", "INTEGER DEFAULT 0"},
      {"has_dd_results", "INTEGER DEFAULT 0"},
      {"is_service_message", "INTEGER DEFAULT 0"},
      {"is_forward", "INTEGER DEFAULT 0"},
      {"was_downgraded", "INTEGER DEFAULT 0"},
      {"is_archive", "INTEGER DEFAULT 0"},
      {"cache_has_attachments", "INTEGER DEFAULT 0"},
      {"cache_roomnames", "TEXT"},
      {"was_data_detected", "INTEGER DEFAULT 0"},
      {"was_deduplicated", "INTEGER DEFAULT 0"},
      {"is_audio_message", "INTEGER DEFAULT 0"},
      {"is_played", "INTEGER DEFAULT 0"},
      {"date_played", "INTEGER"},
      {"item_type", "INTEGER DEFAULT 0", &MessagesSchema::item_type},
      {"other_handle", "INTEGER DEFAULT 0", &MessagesSchema::other_handle},
      {"group_title", "TEXT", &MessagesSchema::group_title},
      {"group_action_type", "INTEGER DEFAULT 0", &MessagesSchema::group_action_type},
      {"share_status", "INTEGER DEFAULT 0"},
      {"share_direction", "INTEGER DEFAULT 0"},
      {"is_expirable", "INTEGER DEFAULT 0"},
      {"expire_state", "INTEGER DEFAULT 0"},
      {"message_action_type", "INTEGER DEFAULT 0"},
      {"message_source", "INTEGER DEFAULT 0"},
      {"associated_message_guid", "TEXT", &MessagesSchema::associated_message_guid},
      {"associated_message_type", "INTEGER DEFAULT 0", &MessagesSchema::associated_message_type},
      {"balloon_bundle_id", "TEXT"},
      {"payload_data", "BLOB"},
      {"expressive_send_style_id", "TEXT"},
      {"associated_message_range_location", "INTEGER DEFAULT 0"},
      {"associated_message_range_length", "INTEGER DEFAULT 0"},
      {"time_expressive_send_played", "INTEGER"},
      {"message_summary_info", "BLOB"},
      {"ck_sync_state", "INTEGER DEFAULT 0"},
      {"ck_record_id", "TEXT"},
      {"ck_record_change_tag", "TEXT"},
      {"destination_caller_id", "TEXT", &MessagesSchema::destination_caller_id},
      {"is_corrupt", "INTEGER DEFAULT 0"},
      {"reply_to_guid", "TEXT"},
      {"sort_id", "INTEGER"},
      {"is_spam", "INTEGER DEFAULT 0"},
      {"has_unseen_mention", "INTEGER DEFAULT 0"},
      {"thread_originator_guid", "TEXT"},
      {"thread_originator_part", "TEXT"},
      {"syndication_ranges", "TEXT"},
      {"synced_syndication_ranges", "TEXT"},
      {"was_delivered_quietly", "INTEGER DEFAULT 0"},
      {"did_notify_recipient", "INTEGER DEFAULT 0"},
      {"date_retracted", "INTEGER"},
      {"date_edited", "INTEGER"},
      {"was_detonated", "INTEGER DEFAULT 0"},
      {"part_count", "INTEGER"},
      {"is_stewie", "INTEGER DEFAULT 0"},
      {"is_kt_verified", "INTEGER DEFAULT 0"},
      {"is_sos", "INTEGER DEFAULT 0"},
      {"is_critical", "INTEGER DEFAULT 0"},
      {"bia_reference_id", "TEXT"},
      {"fallback_hash", "TEXT"},
      {"associated_message_emoji", "TEXT", &MessagesSchema::associated_message_emoji},
      {"is_pending_satellite_send", "INTEGER DEFAULT 0"},
      {"needs_relay", "INTEGER DEFAULT 0"},
      {"schedule_type", "INTEGER DEFAULT 0"},
      {"schedule_state", "INTEGER DEFAULT 0"},
      {"sent_or_received_off_grid", "INTEGER DEFAULT 0"},
  };
  return columns;
}

const std::vector<ColumnDef>& chat_columns() {
  static const std::vector<ColumnDef> columns = {
      {"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
      {"guid", "TEXT UNIQUE"},
      {"style", "INTEGER"},
      {"state", "INTEGER"},
      {"account_id", "TEXT"},
      {"properties", "BLOB", &MessagesSchema::chat_properties},
      {"chat_identifier", "TEXT"},
      {"service_name", "TEXT"},
      {"room_name", "TEXT"},
      {"account_login", "TEXT"},
      {"is_archived", "INTEGER DEFAULT 0"},
      {"last_addressed_handle", "TEXT"},
      {"display_name", "TEXT"},
      {"group_id", "TEXT"},
      {"is_filtered", "INTEGER DEFAULT 0", &MessagesSchema::chat_is_filtered},
      {"successful_query", "INTEGER"},
      {"engram_id", "TEXT"},
      {"server_change_token", "TEXT"},
      {"ck_sync_state", "INTEGER DEFAULT 0"},
      {"original_group_id", "TEXT"},
      {"last_read_message_timestamp", "INTEGER DEFAULT 0"},
      {"cloudkit_record_id", "TEXT"},
      {"last_addressed_sim_id", "TEXT"},
      {"is_blackholed", "INTEGER DEFAULT 0"},
      {"syndication_date", "INTEGER DEFAULT 0"},
      {"syndication_type", "INTEGER DEFAULT 0"},
      {"is_recovered", "INTEGER DEFAULT 0"},
      {"is_deleting_incoming_messages", "INTEGER DEFAULT 0"},
  };
  return columns;
}

// Two handles with the same id and service break the UNIQUE rule when write() inserts them. SQLite
// treats NULLs as distinct there, so several handles without an id can share a service.
const char* kHandleTable =
    "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT, country TEXT, "
    "service TEXT NOT NULL, uncanonicalized_id TEXT, person_centric_id TEXT, UNIQUE (id, service))";
// Both guid columns are NOT NULL, which is why add_attachment() fills them, using one value for
// the two.
const char* kAttachmentTable =
    "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, "
    "created_date INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT, mime_type TEXT, "
    "transfer_state INTEGER DEFAULT 0, is_outgoing INTEGER DEFAULT 0, user_info BLOB, transfer_name TEXT, "
    "total_bytes INTEGER DEFAULT 0, is_sticker INTEGER DEFAULT 0, sticker_user_info BLOB, attribution_info BLOB, "
    "hide_attachment INTEGER DEFAULT 0, ck_sync_state INTEGER DEFAULT 0, ck_server_change_token_blob BLOB, "
    "ck_record_id TEXT, original_guid TEXT UNIQUE NOT NULL, is_commsafety_sensitive INTEGER DEFAULT 0)";
// The pair is unique, so a participant listed twice in one chat makes write() throw.
const char* kChatHandleJoin =
    "CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, "
    "handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE(chat_id, handle_id))";
const char* kMessageAttachmentJoin =
    "CREATE TABLE message_attachment_join (message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, "
    "attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE, UNIQUE(message_id, attachment_id))";
// Several statements in one string, which works because sqlite3_exec runs them in turn. They must
// come after the tables are created, and the columns they index carry no schema flag, so they hold
// for any schema.
const char* kIndexes =
    "CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);"
    "CREATE INDEX message_idx_handle ON message(handle_id, date);"
    "CREATE INDEX message_idx_date ON message(date);"
    "CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join(handle_id);"
    "CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join(message_id);"
    "CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));"
    "INSERT INTO _SqliteDatabaseProperties VALUES ('_ClientVersion', '18026');";

// Columns whose flag is off are left out entirely. The separator hangs on `first` rather than on
// the index, so a skipped column leaves no stray comma.
std::string create_table(const char* table, const std::vector<ColumnDef>& columns, const MessagesSchema& schema) {
  std::string sql = std::string("CREATE TABLE ") + table + " (";
  bool first = true;
  for (const ColumnDef& c : columns) {
    if (c.flag && !(schema.*c.flag)) continue;
    if (!first) sql += ", ";
    first = false;
    sql += c.name;
    sql += " ";
    sql += c.decl;
  }
  return sql + ")";
}

// True only for a known column that the schema switches off. An unknown name gives false, so it
// stays in the row and SQLite reports it when the insert is prepared, instead of it vanishing
// silently.
bool column_absent(const std::vector<ColumnDef>& columns, const MessagesSchema& schema, std::string_view name) {
  for (const ColumnDef& c : columns) {
    if (name == c.name) return c.flag && !(schema.*c.flag);
  }
  return false;
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// The error text is copied into the exception before unwinding closes the connection that owns it.
// A null handle is what sqlite3_open_v2 leaves when it cannot allocate one, hence the fixed text.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error("messages fixture: " + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // SQLite allocated this text, so it is copied first and then released with sqlite3_free before
    // the throw. The statement is cut to 200 characters to keep the message readable.
    std::string message = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("messages fixture: " + message + " in: " + sql.substr(0, 200));
  }
}

// SQLite reads the value in place: it must outlive the statement (insert() finalizes it before the
// values go), so long texts are not copied once more.
void bind(sqlite3* db, sqlite3_stmt* stmt, int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt, index, *d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    // The length is passed explicitly, so text is not cut at an embedded zero byte.
    rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
  } else {
    const auto& b = std::get<SqlBlob>(value).bytes;
    // SQLite binds NULL when the pointer is null, whatever the size, so an empty blob whose data()
    // is null is stored as NULL and not as a zero-length blob.
    rc = sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_STATIC);
  }
  if (rc != SQLITE_OK) fail(db, "bind");
}

// Values go through parameters, but the table and column names are pasted into the SQL as they
// are, including names that came in through raw columns. A column the table lacks therefore fails
// at the prepare step.
void insert(sqlite3* db, const std::string& table, const std::vector<std::pair<std::string, SqlValue>>& values) {
  std::string sql = "INSERT INTO " + table + " (";
  std::string params;
  for (std::size_t k = 0; k < values.size(); k++) {
    if (k) {
      sql += ", ";
      params += ", ";
    }
    sql += values[k].first;
    params += "?";
  }
  sql += ") VALUES (" + params + ")";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) fail(db, "prepare " + sql);
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw);
  // SQLite numbers parameters from 1, so values[0] goes to index 1.
  for (std::size_t k = 0; k < values.size(); k++) bind(db, raw, static_cast<int>(k + 1), values[k].second);
  if (sqlite3_step(raw) != SQLITE_DONE) fail(db, "insert into " + table);
}

// The SplitMix64 generator. It advances the caller's state, so successive calls on one state give
// different numbers, and its arithmetic relies on unsigned wrap-around.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Gives the same string for the same counter, so fixtures are identical from run to run. Callers
// keep their counters apart: chats start from 1000000 for the account and 2000000 for the group,
// attachments from 3000000, and messages use a running counter. The text is 36 characters plus the
// terminator, which fits the buffer. The fixed bits make the third group start with 4 and the
// fourth with 8, 9, A or B, as in a random (version 4) UUID.
std::string uuid(std::uint64_t counter) {
  std::uint64_t state = counter * 7919 + 17;
  std::uint64_t a = splitmix64(state);
  std::uint64_t b = splitmix64(state);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(0x4000 | (a & 0x0FFF)),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

SqlValue optional_text(const std::optional<std::string>& v) {
  if (v) return *v;
  return nullptr;
}
SqlValue optional_int(const std::optional<std::int64_t>& v) {
  if (v) return *v;
  return nullptr;
}

}  // namespace

MessagesSchema MessagesSchema::modern() { return MessagesSchema{}; }

// Starts from the struct's defaults and clears each flag that the column lists test, plus the date
// column of the chat-message join. A new optional column needs its flag cleared here too if the
// old layout lacked it. Dates switch to whole seconds.
MessagesSchema MessagesSchema::legacy() {
  MessagesSchema s;
  s.attributed_body = false;
  s.item_type = false;
  s.associated_message_guid = false;
  s.associated_message_type = false;
  s.associated_message_emoji = false;
  s.group_title = false;
  s.group_action_type = false;
  s.is_system_message = false;
  s.destination_caller_id = false;
  s.other_handle = false;
  s.chat_is_filtered = false;
  s.chat_properties = false;
  s.chat_message_join_message_date = false;
  s.date_unit = DateUnit::Seconds;
  return s;
}

// Takes the fields as UTC and does not check their ranges. For 2020-01-06 09:00:00 the year counts
// as 2019, because years start in March here; that gives era 5, year-of-era 19, day-of-year 311,
// day-of-era 7250 and 18267 days since 1970, so the result is 1578301200000.
std::int64_t unix_ms(int year, int month, int day, int hour, int minute, int second) {
  // Days from the civil date (H. Hinnant's algorithm).
  int y = year - (month <= 2 ? 1 : 0);
  // Integer division rounds towards zero, so negative years are shifted by 399 first to land in
  // the right 400-year era.
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  // Months count from March as 0, which puts January at 10 and February at 11. The leap day is
  // then the last day of the year and needs no special case.
  int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the number of days from 0000-03-01 to
  // 1970-01-01.
  std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return ((days * 24 + hour) * 60 + minute) * 60000 + static_cast<std::int64_t>(second) * 1000;
}

// Seconds drop the fraction while the other unit scales milliseconds to nanoseconds: 1999 ms after
// the epoch becomes 1 or 1999000000. The division rounds towards zero, so a time less than a
// second before the epoch gives 0.
std::int64_t apple_date(std::int64_t unix_ms, DateUnit unit) {
  std::int64_t apple_ms = unix_ms - kAppleEpochUnixSeconds * 1000;
  if (unit == DateUnit::Seconds) return apple_ms / 1000;
  return apple_ms * 1000000;
}

MessagesDb::MessagesDb(MessagesSchema schema) : schema_(schema), clock_ms_(unix_ms(2020, 1, 6, 9, 0, 0)) {}

// Each step is 7 minutes 13 seconds, so messages without an explicit time get distinct, rising
// dates. The first one in a fresh fixture falls at 09:07:13 on the starting day.
std::int64_t MessagesDb::next_time() {
  clock_ms_ += 7 * 60 * 1000 + 13 * 1000;
  return clock_ms_;
}

void MessagesDb::put(Row& row, std::string column, SqlValue value) const {
  row.values.emplace_back(std::move(column), std::move(value));
}

// Runs after the computed columns so that raw values win. A column already in the row is replaced
// in place, which keeps its position; a new one is appended without asking the schema, so naming a
// column the schema dropped makes write() throw.
void MessagesDb::apply_raw(Row& row, const std::vector<RawColumn>& raw) {
  for (const RawColumn& r : raw) {
    auto it = std::find_if(row.values.begin(), row.values.end(), [&](const auto& v) { return v.first == r.column; });
    if (it != row.values.end()) it->second = r.value;
    else row.values.emplace_back(r.column, r.value);
  }
}

std::int64_t MessagesDb::add_handle(std::optional<std::string> id, HandleOptions options) {
  Row row;
  std::int64_t rowid = static_cast<std::int64_t>(handles_.size()) + 1;
  put(row, "ROWID", rowid);
  // Must stay the second value in the row: add_chat() reads the handle's id from values[1].
  put(row, "id", optional_text(id));
  put(row, "country", optional_text(options.country));
  put(row, "service", options.service);
  put(row, "uncanonicalized_id", optional_text(id));
  put(row, "person_centric_id", nullptr);
  apply_raw(row, options.raw);
  handles_.push_back(std::move(row));
  return rowid;
}

// Without an explicit style, exactly one participant means a direct chat, and none or several mean
// a group. Only the first participant of a direct chat is looked up, and an unknown id there
// throws std::out_of_range before anything is stored.
std::int64_t MessagesDb::add_chat(std::vector<std::int64_t> participants, ChatOptions options) {
  std::int64_t rowid = static_cast<std::int64_t>(chats_.size()) + 1;
  int style = options.style.value_or(participants.size() == 1 ? kDirectChatStyle : kGroupChatStyle);
  std::string identifier;
  if (style == kDirectChatStyle && participants.size() == 1) {
    const auto& id = handles_.at(static_cast<std::size_t>(participants[0] - 1)).values[1].second;
    // Reads the stored row rather than the original argument, so an id replaced through raw
    // columns is followed. A missing or non-text id becomes "unknown".
    identifier = std::holds_alternative<std::string>(id) ? std::get<std::string>(id) : "unknown";
  } else {
    char buf[32];
    // Padded to 15 digits, and the modulus keeps the number within them. Chat 1 becomes
    // "chat000000007340033". The result depends only on the row id, so it is stable between runs.
    std::snprintf(buf, sizeof buf, "chat%015lld", static_cast<long long>(rowid * 7340033 % 999999999999937));
    identifier = buf;
  }
  // The middle part tells direct from group chats: service "iMessage" with identifier "a" gives
  // "iMessage;-;a" for a direct chat and "iMessage;+;a" for a group.
  std::string guid =
      options.guid.value_or(options.service + (style == kDirectChatStyle ? ";-;" : ";+;") + identifier);
  Row row;
  put(row, "ROWID", rowid);
  put(row, "guid", guid);
  put(row, "style", static_cast<std::int64_t>(style));
  put(row, "state", std::int64_t{3});
  put(row, "account_id", uuid(1000000 + static_cast<std::uint64_t>(rowid)));
  if (schema_.chat_properties) put(row, "properties", options.properties ? SqlValue(SqlBlob{*options.properties}) : nullptr);
  put(row, "chat_identifier", identifier);
  put(row, "service_name", options.service);
  put(row, "room_name", style == kGroupChatStyle ? SqlValue(identifier) : nullptr);
  // An unnamed group gets NULL, but an unnamed direct chat gets an empty string, so readers meet
  // both forms of "no name".
  put(row, "display_name", options.display_name ? SqlValue(*options.display_name)
                                                : (style == kGroupChatStyle ? SqlValue(nullptr) : SqlValue(std::string())));
  put(row, "group_id", uuid(2000000 + static_cast<std::uint64_t>(rowid)));
  if (schema_.chat_is_filtered) put(row, "is_filtered", optional_int(options.is_filtered));
  apply_raw(row, options.raw);
  chats_.push_back(std::move(row));
  // Holds the guid computed above; a guid replaced through raw columns changes the row but not
  // what chat_guid() returns.
  chat_info_.push_back({guid, participants});
  for (std::int64_t h : participants) chat_handles_.emplace_back(rowid, h);
  return rowid;
}

std::int64_t MessagesDb::add_direct_chat(std::int64_t handle, ChatOptions options) {
  options.style = options.style.value_or(kDirectChatStyle);
  return add_chat({handle}, std::move(options));
}

// A style set in the options still wins over the group default. Thanks to that default, a group
// with a single handle stays a group, which plain add_chat() would make a direct chat.
std::int64_t MessagesDb::add_group_chat(std::vector<std::int64_t> handles, std::optional<std::string> display_name,
                                        ChatOptions options) {
  options.style = options.style.value_or(kGroupChatStyle);
  if (display_name) options.display_name = std::move(display_name);
  return add_chat(std::move(handles), std::move(options));
}

std::int64_t MessagesDb::add_message(MessageOptions o) {
  std::int64_t rowid = static_cast<std::int64_t>(messages_.size()) + 1;
  // The counter advances even when a guid is supplied, because the argument of value_or is always
  // evaluated. Giving one message its own guid thus leaves the generated guids of later messages
  // unchanged.
  std::string guid = o.guid.value_or(uuid(++guid_counter_));
  // Zero stands for "no time given".
  std::int64_t at = o.at_ms != 0 ? o.at_ms : next_time();
  // The clock only moves forward. A later explicit time becomes the base for the next automatic
  // one, while a backdated message leaves the sequence alone.
  if (at > clock_ms_) clock_ms_ = at;
  std::int64_t date = apple_date(at, schema_.date_unit);

  // The text column and the archived attributed string, as the schema allows.
  bool text_column = true;
  // Must be built before the row, since filling the text column moves the string out of `o.text`.
  // Explicit bytes win over the body mode. If the schema has no attributedBody column the mode is
  // ignored, so even Body::Only leaves its text in the text column.
  SqlValue body = nullptr;
  if (schema_.attributed_body) {
    if (o.attributed_body) {
      body = SqlBlob{*o.attributed_body};
    } else {
      switch (o.body) {
        case Body::Auto:
          if (o.text) body = SqlBlob{attributed_body(*o.text)};
          break;
        case Body::None:
          break;
        case Body::Only:
          if (o.text) body = SqlBlob{attributed_body(*o.text)};
          text_column = false;
          break;
        case Body::Separate:
          if (o.body_text) body = SqlBlob{attributed_body(*o.body_text)};
          break;
      }
    }
  }

  Row row;
  auto col = [&](const char* name, SqlValue value) {
    // Leaves out columns the schema lacks, because an insert naming them would fail. Optional
    // fields without a value are still written as an explicit NULL, which overrides the column's
    // DEFAULT 0.
    if (!column_absent(message_columns(), schema_, name)) put(row, name, std::move(value));
  };
  col("ROWID", rowid);
  col("guid", guid);
  // Moved, not copied: a long text is written once.
  col("text", text_column && o.text ? SqlValue(std::move(*o.text)) : SqlValue(nullptr));
  col("handle_id", o.handle);
  col("attributedBody", std::move(body));
  col("version", std::int64_t{10});
  col("service", o.service);
  col("account", o.is_from_me ? SqlValue(std::string("E:me@example.com")) : SqlValue(nullptr));
  col("date", date);
  col("date_read", o.date_read_ms ? SqlValue(apple_date(o.date_read_ms, schema_.date_unit)) : SqlValue(std::int64_t{0}));
  col("date_delivered", o.is_from_me ? SqlValue(date) : SqlValue(std::int64_t{0}));
  col("is_delivered", std::int64_t{1});
  col("is_finished", std::int64_t{1});
  col("is_from_me", std::int64_t{o.is_from_me ? 1 : 0});
  col("is_read", std::int64_t{o.is_from_me ? 0 : 1});
  col("is_sent", std::int64_t{o.is_from_me ? 1 : 0});
  col("is_system_message", optional_int(o.is_system_message));
  col("item_type", optional_int(o.item_type));
  col("other_handle", o.other_handle);
  col("group_title", optional_text(o.group_title));
  col("group_action_type", optional_int(o.group_action_type));
  col("associated_message_guid", optional_text(o.associated_message_guid));
  col("associated_message_type", optional_int(o.associated_message_type));
  col("associated_message_emoji", optional_text(o.associated_message_emoji));
  col("destination_caller_id", optional_text(o.destination_caller_id));
  col("sort_id", std::int64_t{0});
  col("part_count", std::int64_t{1});
  apply_raw(row, o.raw);
  messages_.push_back(std::move(row));
  message_guids_.push_back(guid);
  // These two lists run parallel to messages_. They keep the computed guid and date, so raw
  // overrides of either affect the message row but not reactions, attachments or the join table's
  // date.
  message_dates_.push_back(date);
  // A message without chats is still written, just with no join row.
  for (std::int64_t chat : o.chats) chat_messages_.push_back({chat, rowid});
  return rowid;
}

std::int64_t MessagesDb::add_received(std::int64_t chat, std::int64_t handle, std::string text, std::int64_t at_ms) {
  MessageOptions o;
  o.chats = {chat};
  o.handle = handle;
  o.text = std::move(text);
  o.at_ms = at_ms;
  o.destination_caller_id = "+15550000000";
  return add_message(std::move(o));
}

std::int64_t MessagesDb::add_sent(std::int64_t chat, std::string text, std::int64_t at_ms) {
  const ChatInfo& info = chat_info_.at(static_cast<std::size_t>(chat - 1));
  MessageOptions o;
  o.chats = {chat};
  // With a single participant the sent message carries that person's handle; in a group it carries
  // 0.
  o.handle = info.participants.size() == 1 ? info.participants[0] : 0;
  o.is_from_me = true;
  o.text = std::move(text);
  o.at_ms = at_ms;
  o.destination_caller_id = "me@example.com";
  return add_message(std::move(o));
}

// The target must already exist, or message_guid() throws. The last three digits of the type pick
// the verb: 2003 gives kind 3, "Laughed at". The quoted text is a fixed phrase, not the target's
// own, and Body::None leaves the attributed body NULL.
std::int64_t MessagesDb::add_reaction(std::int64_t chat, std::int64_t from_handle, bool is_from_me, std::int64_t target,
                                      int type, std::optional<std::string> emoji, std::int64_t at_ms) {
  static const char* verbs[] = {"Loved", "Liked", "Disliked", "Laughed at", "Emphasized", "Questioned"};
  int kind = type % 1000;
  std::string verb = (type >= 3000 ? "Removed a heart from" : kind < 6 ? verbs[kind] : "Reacted");
  if (type == reaction::kEmoji && emoji) verb = "Reacted " + *emoji + " to";
  MessageOptions o;
  o.chats = {chat};
  o.handle = from_handle;
  o.is_from_me = is_from_me;
  o.text = verb + " \u201Ca message\u201D";
  o.body = Body::None;
  o.at_ms = at_ms;
  // Both prefixes of the reference occur, chosen by the target's id so the choice is repeatable:
  // target 3 gets "bp:" and target 4 gets "p:0/" before the guid.
  o.associated_message_guid = (target % 3 == 0 ? "bp:" : "p:0/") + message_guid(target);
  o.associated_message_type = type;
  o.associated_message_emoji = std::move(emoji);
  o.destination_caller_id = is_from_me ? "me@example.com" : "+15550000000";
  return add_message(std::move(o));
}

std::int64_t MessagesDb::add_attachment(std::int64_t message, AttachmentOptions options) {
  std::int64_t rowid = static_cast<std::int64_t>(attachments_.size()) + 1;
  std::string guid = uuid(3000000 + static_cast<std::uint64_t>(rowid));
  Row row;
  put(row, "ROWID", rowid);
  put(row, "guid", guid);
  // Uses the message's stored date, already in the schema's unit. An unknown message throws here,
  // before any list has changed.
  put(row, "created_date", message_dates_.at(static_cast<std::size_t>(message - 1)));
  put(row, "filename", options.filename);
  put(row, "uti", options.uti);
  put(row, "mime_type", options.mime_type);
  put(row, "transfer_state", std::int64_t{5});
  put(row, "transfer_name", options.transfer_name);
  put(row, "total_bytes", options.total_bytes);
  put(row, "original_guid", guid);
  apply_raw(row, options.raw);
  attachments_.push_back(std::move(row));
  message_attachments_.emplace_back(message, rowid);
  // Goes through apply_raw() so that a second attachment replaces the value instead of adding the
  // column to the row again.
  apply_raw(messages_.at(static_cast<std::size_t>(message - 1)), {{"cache_has_attachments", std::int64_t{1}}});
  return rowid;
}

// Nothing is checked here. Linking a pair that already exists breaks the join table's primary key
// in write(), while an id beyond the last message yields a join row that points at no message.
void MessagesDb::link_message(std::int64_t chat, std::int64_t message) { chat_messages_.push_back({chat, message}); }

void MessagesDb::after_write_sql(std::string sql) { after_sql_.push_back(std::move(sql)); }

// Ids outside the list, including 0, throw std::out_of_range. The reference points into the list,
// so copy the string if more messages will be added while it is in use.
const std::string& MessagesDb::message_guid(std::int64_t message) const {
  return message_guids_.at(static_cast<std::size_t>(message - 1));
}

const std::string& MessagesDb::chat_guid(std::int64_t chat) const {
  return chat_info_.at(static_cast<std::size_t>(chat - 1)).guid;
}

const std::vector<std::int64_t>& MessagesDb::chat_participants(std::int64_t chat) const {
  return chat_info_.at(static_cast<std::size_t>(chat - 1)).participants;
}

// Leaves the collected rows untouched, so one fixture can be written to several paths. If a step
// throws, closing the connection rolls back the open transaction, but the file stays on disk with
// whatever was committed earlier.
void MessagesDb::write(const fs::path& path, WriteOptions options) const {
  // A bare file name has an empty parent path, so there is no directory to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // Side files of an earlier database at this path must go as well, or SQLite could try to apply
  // them to the new file. Removing a file that does not exist is not an error.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix);

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Owned before the result is checked, because SQLite usually returns a handle even when opening
  // fails, and that handle must be closed too.
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) fail(raw, "open");

  if (options.wal) {
    exec(raw, "PRAGMA journal_mode=WAL");
    // Leave the WAL file with its frames when the connection closes, as a running Messages app does.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  // The switch to WAL has to precede this, since SQLite cannot enter that mode inside a
  // transaction.
  exec(raw, "BEGIN");
  exec(raw, create_table("message", message_columns(), schema_));
  exec(raw, create_table("chat", chat_columns(), schema_));
  exec(raw, kHandleTable);
  exec(raw, kAttachmentTable);
  exec(raw, kChatHandleJoin);
  exec(raw, schema_.chat_message_join_message_date
                ? "CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, "
                  "message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0, "
                  "PRIMARY KEY (chat_id, message_id))"
                : "CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, "
                  "message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, PRIMARY KEY (chat_id, message_id))");
  exec(raw, kMessageAttachmentJoin);
  exec(raw, kIndexes);

  for (const Row& r : handles_) insert(raw, "handle", r.values);
  for (const Row& r : chats_) insert(raw, "chat", r.values);
  for (const Row& r : attachments_) insert(raw, "attachment", r.values);
  for (const auto& [chat, handle] : chat_handles_) insert(raw, "chat_handle_join", {{"chat_id", chat}, {"handle_id", handle}});

  // In WAL mode the newest messages stay in the "-wal" file: everything before them is checkpointed
  // into the database file first.
  const std::size_t in_wal = options.wal ? std::min<std::size_t>(messages_.size(), 10) : 0;
  const std::int64_t first_in_wal = static_cast<std::int64_t>(messages_.size() - in_wal) + 1;
  auto write_messages = [&](bool newest) {
    auto is_newest = [&](std::int64_t message) { return message >= first_in_wal; };
    for (std::size_t k = 0; k < messages_.size(); k++) {
      if (is_newest(static_cast<std::int64_t>(k) + 1) == newest) insert(raw, "message", messages_[k].values);
    }
    for (const Join& j : chat_messages_) {
      if (is_newest(j.message) != newest) continue;
      std::vector<std::pair<std::string, SqlValue>> values = {{"chat_id", j.chat}, {"message_id", j.message}};
      if (schema_.chat_message_join_message_date) {
        std::size_t k = static_cast<std::size_t>(j.message - 1);
        // A link to a message id that was never added gets date 0.
        values.emplace_back("message_date",
                            k < message_dates_.size() ? SqlValue(message_dates_[k]) : SqlValue(std::int64_t{0}));
      }
      insert(raw, "chat_message_join", values);
    }
    for (const auto& [message, attachment] : message_attachments_) {
      if (is_newest(message) == newest)
        insert(raw, "message_attachment_join", {{"message_id", message}, {"attachment_id", attachment}});
    }
  };
  write_messages(false);
  if (options.wal) {
    // A checkpoint cannot run inside the connection's own write transaction, so the older part is
    // committed first. TRUNCATE then empties the WAL file, which leaves it with just the frames of
    // the second transaction.
    exec(raw, "COMMIT");
    exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)");
    exec(raw, "BEGIN");
  }
  write_messages(true);
  // Runs in insertion order after all rows exist and inside the last transaction, so in WAL mode
  // its changes stay in the WAL as well. The statements must not begin a transaction of their own,
  // because SQLite does not nest BEGIN.
  for (const std::string& sql : after_sql_) exec(raw, sql);
  exec(raw, "COMMIT");
}

}  // namespace pandrel::fixtures

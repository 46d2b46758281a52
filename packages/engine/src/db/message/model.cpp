/*
 * Builds the SQL that reads messages and turns its rows into message values. For a message read,
 * the columns of the connected database are probed, a SELECT with fixed aliases is built from
 * them, DbMessageColumns::resolve maps the aliases to positions once per statement, and
 * DbMessageRow::from_row reads each row before move_into hands its fields to a DbMessage.
 * DbTunnelCandidate follows the same resolve-then-read pattern with its own aliases, such as
 * reaction_count, which the message SELECT does not produce. Most bad values fail the row, while
 * handle columns and display names read through tolerant_text just become absent.
 */
#include "db/message/model.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "db/message/attributed_body.h"
#include "db/util.h"

namespace engine::db::message::model {
namespace {

constexpr std::int64_t kAppleEpochUnixMs = 978307200000;

// Unicode White_Space code points.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point starting at `i` and its length; invalid bytes decode as themselves with length 1
// (never white space).
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The low six bits of the byte k places after the lead. The size test in front of each use keeps
  // i + k inside the string.
  auto cont = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // For the bytes C2 A0 this gives (0x02 << 6) | 0x20 = 0xA0, the no-break space, which
  // is_white_space accepts.
  if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
    len = 2;
    return ((c & 0x1Fu) << 6) | cont(1);
  }
  if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
    len = 3;
    return ((c & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
  }
  if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
    len = 4;
    return ((c & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  len = 1;
  return 0xFFFFFFFF;
}

// The start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  // `end` must be above 0, or the subtraction wraps. At most three steps back are taken, since a
  // UTF-8 sequence has at most three continuation bytes: for "a" followed by E3 80 80 and end = 4,
  // i goes 3, 2, 1 and stops at the E3.
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    i--;
    steps++;
  }
  return i;
}

// Folds only A to Z, independent of the locale; bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The position of the result column named `alias`, compared ASCII case-insensitively.
SqlResult<int> find_column(const Statement& statement, std::string_view alias) {
  // If two columns share the alias, the leftmost one is returned.
  const int n = statement.column_count();
  for (int i = 0; i < n; i++) {
    if (ascii_iequal(statement.column_name(i), alias)) return i;
  }
  return SqliteError::invalid_column_name(alias);
}

SqlResult<std::optional<std::int32_t>> read_optional_i32(const Statement& row, int position) {
  auto v = row.get_optional_int64(position);
  if (!v) return v.error();
  if (!*v) return std::optional<std::int32_t>{};
  // SQLite integers hold up to 64 bits, so the range is tested before the cast: 2147483648 becomes
  // an out-of-range error instead of a negative number.
  const std::int64_t x = **v;
  if (x < std::numeric_limits<std::int32_t>::min() || x > std::numeric_limits<std::int32_t>::max())
    return SqliteError::out_of_range(position, x);
  return std::optional<std::int32_t>{static_cast<std::int32_t>(x)};
}

// Like read_optional_i32, but reads through get_int64, so it suits columns that have a value in
// every row, such as the COUNT behind attachment_count.
SqlResult<std::int32_t> read_i32(const Statement& row, int position) {
  auto v = row.get_int64(position);
  if (!v) return v.error();
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return SqliteError::out_of_range(position, *v);
  return static_cast<std::int32_t>(*v);
}

// A read that never fails: no position, NULL, a non-text value or invalid UTF-8 all give none.
std::optional<std::string> tolerant_text(const Statement& row, std::optional<int> position) {
  // The position is tested before column_type is asked for it. The type test then keeps numbers
  // and blobs out, so they give none rather than an error or a converted string.
  if (!position || *position < 0 || *position >= row.column_count()) return std::nullopt;
  if (row.column_type(*position) != SQLITE_TEXT) return std::nullopt;
  auto v = row.get_text(*position);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Turns the missing-column error of find_column into none, for columns that a statement may leave
// out.
std::optional<int> optional_column(const Statement& statement, std::string_view alias) {
  auto position = find_column(statement, alias);
  if (!position) return std::nullopt;
  return *position;
}

// One entry of the SELECT list. With "item_type", "0" and "message_item_type" it gives
// "message.item_type AS message_item_type" if the column exists and "0 AS message_item_type" if
// not, so the alias is there in both cases.
std::string item(bool present, std::string_view column, std::string_view absent, std::string_view alias) {
  if (present) return "message." + std::string(column) + " AS " + std::string(alias);
  return std::string(absent) + " AS " + std::string(alias);
}

}  // namespace

// Returns a view into `text`, so the result is valid only as long as the caller's bytes are. Input
// made up only of white space gives an empty view, because the first loop runs to the end and the
// second never starts.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The backward step may not cross `begin`, the point the front trim has reached.
    std::size_t start = std::max(start_before(text, end), begin);
    std::size_t len = 0;
    std::uint32_t cp = decode_at(text, start, len);
    // decode_at sees the whole text, not just the part before `end`, so the sequence must end
    // exactly at `end` to be cut. A stray continuation byte at the end, for example, does not fit
    // and stops the trim.
    if (start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool has_link(std::string_view text) {
  // Every marker has a fixed byte that words rarely hold: the ':' of "http://" and "https://", the
  // '.' of "www.". Find those with memchr and look around them.
  if (text.empty()) return false;
  // The empty view has been turned away above because its data pointer may be null, which memchr
  // must not be given.
  const char* data = text.data();
  const std::size_t n = text.size();
  // After a match on the last byte, ++p makes p equal data + n; memchr then searches zero bytes
  // and returns null, which ends the loop.
  for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, ':', data + n - p))) != nullptr; ++p) {
    const std::size_t at = static_cast<std::size_t>(p - data);
    if (at + 3 > n || text.substr(at, 3) != "://") continue;
    // The `at` tests keep at - 4 and at - 5 from wrapping below zero. "https" needs its own test
    // because the four bytes before its colon are "ttps".
    if (at >= 4 && ascii_iequal(text.substr(at - 4, 4), "http")) return true;
    if (at >= 5 && ascii_iequal(text.substr(at - 5, 5), "https")) return true;
  }
  for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '.', data + n - p))) != nullptr; ++p) {
    const std::size_t at = static_cast<std::size_t>(p - data);
    if (at >= 3 && ascii_iequal(text.substr(at - 3, 3), "www")) return true;
  }
  return false;
}

// Nanoseconds are cut to whole milliseconds before the epoch offset is added: 1500000 gives 1 +
// 978307200000 = 978307200001. The division drops the fraction toward zero, so a date of 0 and one
// of 999999 both give 978307200000.
std::int64_t apple_nanoseconds_to_unix_ms(std::int64_t date) { return date / 1000000 + kAppleEpochUnixMs; }

// Records which of the columns that vary between databases exist in `message`.
// build_message_select_sql depends on it, because naming a column that does not exist would make
// the whole statement fail to prepare.
SqlResult<MessageColumnSupport> probe_message_columns(Connection& connection) {
  auto columns = util::table_columns(connection, "message");
  if (!columns) return columns.error();
  auto has = [&](const char* name) { return columns->count(name) > 0; };
  MessageColumnSupport s;
  s.has_attributed_body = has("attributedBody");
  s.has_item_type = has("item_type");
  s.has_associated_message_guid = has("associated_message_guid");
  s.has_associated_message_type = has("associated_message_type");
  s.has_associated_message_emoji = has("associated_message_emoji");
  s.has_group_title = has("group_title");
  s.has_group_action_type = has("group_action_type");
  s.has_is_system_message = has("is_system_message");
  s.has_destination_caller_id = has("destination_caller_id");
  s.has_other_handle = has("other_handle");
  return s;
}

// The aliases are the contract with DbMessageColumns::resolve: renaming or dropping a required one
// here makes resolve fail. Columns absent from the database are replaced by constants under the
// same alias, and COALESCE keeps NULL dates and flags away from the plain get_int64 reads. The
// attachment count is a subquery rather than a join, so attachments do not multiply rows. A
// message joined to two chats still yields two rows, and one without a chat yields a single row
// with a NULL chat_guid.
Result<std::string> build_message_select_sql(Connection& connection, bool rowid_range) {
  auto probed = probe_message_columns(connection);
  if (!probed) return to_engine_error(probed.error());
  const MessageColumnSupport& s = *probed;
  const std::vector<std::string> items = {
      "message.ROWID AS message_rowid",
      "message.guid AS message_guid",
      "chat.guid AS chat_guid",
      "message.handle_id AS message_handle_id",
      "message.text AS message_text",
      item(s.has_attributed_body, "attributedBody", "NULL", "message_attributed_body"),
      "COALESCE(message.date, 0) AS message_date",
      "COALESCE(message.is_from_me, 0) AS message_is_from_me",
      item(s.has_item_type, "item_type", "0", "message_item_type"),
      item(s.has_associated_message_guid, "associated_message_guid", "NULL", "message_associated_guid"),
      item(s.has_associated_message_type, "associated_message_type", "NULL", "message_associated_type"),
      item(s.has_associated_message_emoji, "associated_message_emoji", "NULL", "message_associated_emoji"),
      item(s.has_group_title, "group_title", "NULL", "message_group_title"),
      item(s.has_group_action_type, "group_action_type", "0", "message_group_action_type"),
      item(s.has_is_system_message, "is_system_message", "0", "message_is_system_message"),
      item(s.has_destination_caller_id, "destination_caller_id", "NULL", "message_destination_caller_id"),
      "handle.id AS sender_handle_id",
      s.has_other_handle ? "target_handle.id AS target_handle_id" : "NULL AS target_handle_id",
      "(SELECT COUNT(*) FROM message_attachment_join WHERE message_attachment_join.message_id = message.ROWID) "
      "AS attachment_count",
  };
  std::string sql = "SELECT\n";
  for (std::size_t i = 0; i < items.size(); i++) {
    sql += "    " + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
  }
  sql +=
      "FROM message\n"
      "LEFT JOIN chat_message_join ON chat_message_join.message_id = message.ROWID\n"
      "LEFT JOIN chat ON chat.ROWID = chat_message_join.chat_id\n"
      "LEFT JOIN handle ON handle.ROWID = message.handle_id\n";
  // Joined only when the column exists, under the same condition as the target_handle.id item
  // above; one without the other would name an unknown table or column.
  if (s.has_other_handle) sql += "LEFT JOIN handle AS target_handle ON target_handle.ROWID = message.other_handle\n";
  // A view into `sql`, which must not change from here on. Cutting the trailing newline lets the
  // next clause bring its own without leaving a blank line.
  std::string_view trimmed = sql;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
  // The range keeps `message` the outer loop of the plan (the left joins fix it there), so the rows of
  // one message come in the same order as in the whole read.
  std::string where = rowid_range ? "\nWHERE message.ROWID BETWEEN ?1 AND ?2" : "";
  // With rowid_range the caller has to bind ?1 and ?2, and both ends are included: 10 and 20 cover
  // eleven possible rowids.
  return std::string(trimmed) + where + "\nORDER BY message.ROWID ASC\n";
}

Result<Statement> DbMessage::prepare_statement(Connection& connection) {
  ENGINE_TRY(std::string sql, build_message_select_sql(connection));
  auto statement = connection.prepare(sql);
  if (!statement) return to_engine_error(statement.error());
  return std::move(*statement);
}

// Looks the aliases up once, so that from_row can read by position without comparing names for
// each row. The first required alias that is missing ends the lookup with an error; the last three
// may be absent and then read as none.
SqlResult<DbMessageColumns> DbMessageColumns::resolve(const Statement& statement) {
  DbMessageColumns c;
  // Pairs each alias with the address of its slot in the local `c`. The pointers are used only in
  // the loop below, before `c` is returned.
  const std::pair<std::string_view, int*> required[] = {
      {"message_text", &c.message_text},
      {"message_attributed_body", &c.message_attributed_body},
      {"message_handle_id", &c.message_handle_id},
      {"message_item_type", &c.message_item_type},
      {"message_associated_guid", &c.message_associated_guid},
      {"message_associated_type", &c.message_associated_type},
      {"message_associated_emoji", &c.message_associated_emoji},
      {"message_group_action_type", &c.message_group_action_type},
      {"message_group_title", &c.message_group_title},
      {"message_rowid", &c.message_rowid},
      {"message_guid", &c.message_guid},
      {"message_date", &c.message_date},
      {"message_is_from_me", &c.message_is_from_me},
      {"attachment_count", &c.attachment_count},
      {"message_is_system_message", &c.message_is_system_message},
      {"chat_guid", &c.chat_guid},
  };
  for (const auto& [alias, slot] : required) {
    auto position = find_column(statement, alias);
    if (!position) return position.error();
    *slot = *position;
  }
  c.sender_handle_id = optional_column(statement, "sender_handle_id");
  c.target_handle_id = optional_column(statement, "target_handle_id");
  c.message_destination_caller_id = optional_column(statement, "message_destination_caller_id");
  return c;
}

// Evaluates a read once, returns its error from the enclosing function, or moves the value into
// `decl`, which may be a declaration or an existing field. __LINE__ gives each use its own
// variable, so two uses cannot share a line. It expands to several statements and so must not be
// the body of an if without braces.
#define MODEL_TRY(decl, expr) \
  auto ENGINE_TRY_CONCAT(read_, __LINE__) = (expr); \
  if (!ENGINE_TRY_CONCAT(read_, __LINE__)) return ENGINE_TRY_CONCAT(read_, __LINE__).error(); \
  decl = std::move(*ENGINE_TRY_CONCAT(read_, __LINE__))

// Requires `row` to be positioned on a row and `c` to be resolved from the same statement. The
// first read that fails ends the whole row with its error, so with several bad columns the order
// of the reads decides which one is reported.
SqlResult<DbMessageRow> DbMessageRow::from_row(const Statement& row, const DbMessageColumns& c) {
  DbMessageRow r;
  MODEL_TRY(std::optional<std::string_view> text, row.get_optional_text_view(c.message_text));
  if (text) r.text = *text;
  // The value is not kept; the read is there so that a handle_id that is not an integer or does
  // not fit 32 bits still fails the row.
  MODEL_TRY([[maybe_unused]] std::optional<std::int32_t> handle_id, read_optional_i32(row, c.message_handle_id));
  MODEL_TRY(std::optional<std::int32_t> item_type, read_optional_i32(row, c.message_item_type));
  r.item_type = item_type.value_or(0);
  MODEL_TRY(r.associated_message_guid, row.get_optional_text(c.message_associated_guid));
  MODEL_TRY(r.associated_message_type, read_optional_i32(row, c.message_associated_type));
  MODEL_TRY(r.associated_message_emoji, row.get_optional_text(c.message_associated_emoji));
  MODEL_TRY(std::optional<std::span<const std::uint8_t>> body,
            attributed_body::read_blob(row, c.message_attributed_body));
  MODEL_TRY(r.group_action_type, read_optional_i32(row, c.message_group_action_type));
  MODEL_TRY(r.group_title, row.get_optional_text(c.message_group_title));
  MODEL_TRY(r.rowid, row.get_int64(c.message_rowid));
  MODEL_TRY(r.guid, row.get_text_view(c.message_guid));
  MODEL_TRY(r.date, row.get_int64(c.message_date));
  MODEL_TRY(std::int64_t is_from_me, row.get_int64(c.message_is_from_me));
  r.is_from_me = is_from_me != 0;

  // Decoding waits until the reads above have succeeded, so a row that fails there costs no
  // extraction. With a NULL text column the archive text becomes the message text; otherwise it is
  // kept apart for search_text_for to compare. An empty text column counts as present.
  if (body) {
    std::optional<std::string> extracted = attributed_body::extract_text(*body);
    if (!text) {
      r.text = extracted;
    } else {
      r.attributed_body_text = std::move(extracted);
    }
  }

  r.sender_handle_id = tolerant_text(row, c.sender_handle_id);
  MODEL_TRY(r.attachment_count, read_i32(row, c.attachment_count));
  r.target_handle_id = tolerant_text(row, c.target_handle_id);
  r.destination_caller_id = tolerant_text(row, c.message_destination_caller_id);
  // The column may exist and still be NULL, which counts as not a system message.
  MODEL_TRY(std::optional<std::int32_t> system, read_optional_i32(row, c.message_is_system_message));
  r.is_system_message = system.value_or(0) != 0;
  MODEL_TRY(r.chat_guid, row.get_optional_text(c.chat_guid));
  return r;
}

// Gives extra text to search only where the archive adds something to the text column. With no
// usable archive text the result is none. With a blank text column it is the trimmed archive text
// alone. When both have content, the archive must hold a link and the text column none; the two
// are then joined with a newline, text first.
std::optional<std::string> search_text_for(std::optional<std::string_view> text,
                                           const std::optional<std::string>& attributed_body_text) {
  if (!attributed_body_text) return std::nullopt;
  const std::string_view b = trim_white_space(*attributed_body_text);
  if (b.empty()) return std::nullopt;
  const std::string_view t = text ? trim_white_space(*text) : std::string_view();
  if (t.empty()) return std::string(b);
  if (has_link(t) || !has_link(b)) return std::nullopt;
  if (t.find(b) != std::string_view::npos) return std::nullopt;  // equal, or contained
  std::string out;
  out.reserve(t.size() + 1 + b.size());
  out.append(t).append("\n").append(b);
  return out;
}

DbMessage DbMessageRow::into_db_message() && {
  DbMessage m;
  std::move(*this).move_into(m);
  return m;
}

// Consumes the row. With `shared` set, the chat guid and the handle strings go through the
// interner, as they tend to repeat from message to message; with null, each gets an OptionalText
// of its own.
void DbMessageRow::move_into(DbMessage& m, TextInterner* shared) && {
  auto repeated = [shared](const std::optional<std::string>& text) {
    if (!text) return OptionalText();
    return shared ? shared->share(*text) : OptionalText(*text);
  };
  // Must come before `text` is moved out below, since it reads it.
  m.search_text = search_text_for(text ? std::optional<std::string_view>(*text) : std::nullopt, attributed_body_text);
  m.guid = std::move(guid);
  m.chat_guid = repeated(chat_guid);
  m.text = std::move(text);
  m.sender_handle_id = repeated(sender_handle_id);
  m.associated_message_guid = associated_message_guid;
  m.associated_message_emoji = associated_message_emoji;
  m.target_handle_id = repeated(target_handle_id);
  m.destination_caller_id = repeated(destination_caller_id);
  m.group_title = group_title;
  m.associated_message_type = associated_message_type;
  // A stored 0 and a missing value both become none. The SELECT supplies 0 when the column does
  // not exist, so that case ends up as none too.
  m.group_action_type = group_action_type && *group_action_type != 0 ? group_action_type : std::nullopt;
  m.rowid = rowid;
  m.sent_at_ms = apple_nanoseconds_to_unix_ms(date);
  m.attachment_count = attachment_count;
  m.item_type = item_type;
  m.is_from_me = is_from_me;
  m.is_system_message = is_system_message;
}

// Same scheme as DbMessageColumns::resolve: the aliases in the table are required, and the three
// looked up after it may be missing.
SqlResult<DbTunnelCandidateColumns> DbTunnelCandidateColumns::resolve(const Statement& statement) {
  DbTunnelCandidateColumns c;
  const std::pair<std::string_view, int*> required[] = {
      {"message_text", &c.message_text},
      {"message_attributed_body", &c.message_attributed_body},
      {"message_rowid", &c.message_rowid},
      {"message_guid", &c.message_guid},
      {"chat_guid", &c.chat_guid},
      {"message_date", &c.message_date},
      {"message_is_from_me", &c.message_is_from_me},
      {"is_direct_conversation", &c.is_direct_conversation},
      {"reaction_count", &c.reaction_count},
      {"haha_reaction_count", &c.haha_reaction_count},
  };
  for (const auto& [alias, slot] : required) {
    auto position = statement.column_index(alias);
    if (!position) return position.error();
    *slot = *position;
  }
  auto optional = [&](std::string_view alias) -> std::optional<int> {
    auto position = statement.column_index(alias);
    if (!position) return std::nullopt;
    return *position;
  };
  c.chat_display_name = optional("chat_display_name");
  c.sender_handle_id = optional("sender_handle_id");
  c.direct_participant_handle_id = optional("direct_participant_handle_id");
  return c;
}

SqlResult<std::optional<DbTunnelCandidate>> DbTunnelCandidate::from_row(const Statement& row,
                                                                        const DbTunnelCandidateColumns& c) {
  using Out = std::optional<DbTunnelCandidate>;
  MODEL_TRY(std::optional<std::string> text,
            attributed_body::text_or_attributed_body(row, c.message_text, c.message_attributed_body));
  // A row without visible text is a success that holds none, so callers must tell it apart from an
  // error. The test comes before the other reads, so bad values in the remaining columns of such a
  // row are not reported.
  if (!text || trim_white_space(*text).empty()) return Out{};

  // Limits a 64-bit count to the unsigned 32-bit range instead of wrapping: -1 becomes 0 and
  // 5000000000 becomes 4294967295.
  auto clamp = [](std::int64_t v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  DbTunnelCandidate out;
  MODEL_TRY(std::int64_t reactions, row.get_int64(c.reaction_count));
  MODEL_TRY(std::int64_t haha, row.get_int64(c.haha_reaction_count));
  out.reaction_count = clamp(reactions);
  out.haha_reaction_count = clamp(haha);
  MODEL_TRY(std::optional<std::int64_t> direct, row.get_optional_int64(c.is_direct_conversation));
  // NULL counts as not direct.
  out.is_direct_conversation = direct && *direct != 0;
  MODEL_TRY(std::int64_t from_me, row.get_int64(c.message_is_from_me));
  out.is_from_me = from_me != 0;
  std::optional<std::string> sender = tolerant_text(row, c.sender_handle_id);
  std::optional<std::string> participant = tolerant_text(row, c.direct_participant_handle_id);
  MODEL_TRY(out.rowid, row.get_int64(c.message_rowid));
  MODEL_TRY(out.message_guid, row.get_text(c.message_guid));
  MODEL_TRY(out.chat_guid, row.get_text(c.chat_guid));
  out.chat_display_name = tolerant_text(row, c.chat_display_name);
  // In a direct conversation, a message from the user falls back to the other participant when the
  // row names no sender. In all other cases a missing sender stays missing, so handle_id can be
  // none.
  if (out.is_direct_conversation && out.is_from_me) {
    out.handle_id = sender ? std::move(sender) : std::move(participant);
  } else {
    out.handle_id = std::move(sender);
  }
  MODEL_TRY(std::int64_t date, row.get_int64(c.message_date));
  out.sent_at_ms = apple_nanoseconds_to_unix_ms(date);
  // The text is stored as it was read; trimming served only for the emptiness test above.
  out.text = std::move(*text);
  return Out{std::move(out)};
}

#undef MODEL_TRY

}  // namespace engine::db::message::model

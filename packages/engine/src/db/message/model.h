// The message table of the Messages database as the engine reads it: the column probe, the message
// SELECT (built per connection from the columns the file has), the positions of its aliases, one row as
// read (DbMessageRow) and the loader's record of one message as seen through one conversation
// (DbMessage). Also the row model of the onboarding candidate query (DbTunnelCandidate).
//
// Statements and rows belong to the thread of the connection they came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/from_query.h"
#include "db/sqlite.h"
#include "inline_text.h"
#include "optional_text.h"
#include "result.h"

namespace engine::db::message::model {

// Which optional columns the message table has.
struct MessageColumnSupport {
  bool has_attributed_body = false;
  bool has_item_type = false;
  bool has_associated_message_guid = false;
  bool has_associated_message_type = false;
  bool has_associated_message_emoji = false;
  bool has_group_title = false;
  bool has_group_action_type = false;
  bool has_is_system_message = false;
  bool has_destination_caller_id = false;
  bool has_other_handle = false;
  bool operator==(const MessageColumnSupport&) const = default;
};

SqlResult<MessageColumnSupport> probe_message_columns(Connection& connection);

// The message SELECT for this connection: every message once per conversation it belongs to (once
// with a NULL chat guid when it belongs to none), ascending by ROWID. Missing optional columns become
// constants under the same alias. With `rowid_range`, only the messages whose ROWID lies between the
// bound parameters ?1 and ?2 (both included), in the same order.
Result<std::string> build_message_select_sql(Connection& connection, bool rowid_range = false);

// Unix epoch milliseconds of a Messages date (nanoseconds since 2001-01-01 UTC), truncating toward zero.
std::int64_t apple_nanoseconds_to_unix_ms(std::int64_t date);

// Whether `text` carries a web address ("http://", "https://" or "www.", ASCII case-insensitive).
bool has_link(std::string_view text);

// `text` without Unicode White_Space at either end (a view into `text`).
std::string_view trim_white_space(std::string_view text);

// One message as the loader keeps it; owns its text. A full history holds a million of these at once,
// so its optional texts are OptionalText (8 bytes each) rather than std::optional<std::string> (40).
struct DbMessage {
  // The upload record's attachment types are always empty: a row carries none (24 bytes a row saved).
  InlineText guid;  // a GUID's 36 bytes need no heap block of their own
  OptionalText chat_guid;
  OptionalText text;
  OptionalText search_text;
  OptionalText sender_handle_id;
  OptionalText associated_message_guid;
  OptionalText associated_message_emoji;
  OptionalText target_handle_id;
  OptionalText destination_caller_id;
  OptionalText group_title;
  std::optional<std::int32_t> associated_message_type;
  std::optional<std::int32_t> group_action_type;  // none for NULL and 0
  std::int64_t rowid = 0;
  std::int64_t sent_at_ms = 0;
  std::int32_t attachment_count = 0;
  std::int32_t item_type = 0;
  bool is_from_me = false;
  bool is_system_message = false;

  bool operator==(const DbMessage&) const = default;

  // Builds the message SELECT for `connection` and prepares it (plain prepare). Probe and prepare
  // errors come back as EngineError::Sqlite.
  static Result<Statement> prepare_statement(Connection& connection);
};
static_assert(FromQuery<DbMessage>);

// Positions of the message SELECT's aliases. Lookup is ASCII case-insensitive.
struct DbMessageColumns {
  int message_text = -1;
  int message_attributed_body = -1;
  int message_handle_id = -1;
  int message_item_type = -1;
  int message_associated_guid = -1;
  int message_associated_type = -1;
  int message_associated_emoji = -1;
  int message_group_action_type = -1;
  int message_group_title = -1;
  int message_rowid = -1;
  int message_guid = -1;
  int message_date = -1;
  int message_is_from_me = -1;
  int attachment_count = -1;
  int message_is_system_message = -1;
  int chat_guid = -1;
  std::optional<int> sender_handle_id;
  std::optional<int> target_handle_id;
  std::optional<int> message_destination_caller_id;

  // Fails with InvalidColumnName for the first missing required alias; the optional ones never fail.
  static SqlResult<DbMessageColumns> resolve(const Statement& statement);
};

// One row of the message SELECT as read.
struct DbMessageRow {
  std::int64_t rowid = 0;
  InlineText guid;
  std::optional<std::string> chat_guid;
  // message.text, or the body's text when that is NULL. Held as the message will hold it, so that a
  // long text is copied once from SQLite's buffer and never again.
  OptionalText text;
  std::optional<std::string> attributed_body_text;  // the body's text when message.text is not NULL
  std::int32_t item_type = 0;
  std::optional<std::string> associated_message_guid;
  std::optional<std::int32_t> associated_message_type;
  std::optional<std::string> associated_message_emoji;
  std::optional<std::int32_t> group_action_type;
  std::optional<std::string> group_title;
  std::int64_t date = 0;
  bool is_from_me = false;
  std::int32_t attachment_count = 0;
  bool is_system_message = false;
  std::optional<std::string> sender_handle_id;
  std::optional<std::string> target_handle_id;
  std::optional<std::string> destination_caller_id;

  // Reads the current row; the first failing read is returned (a column of the wrong type, an integer
  // out of range, invalid UTF-8). The sender, target and destination reads never fail.
  static SqlResult<DbMessageRow> from_row(const Statement& row, const DbMessageColumns& columns);
  // Converts dates, picks the search text; cannot fail.
  DbMessage into_db_message() &&;
  // The same, written into `out` (every field is set), so a loader can build each message in its
  // final place. With `shared`, the chat GUID and the handles, which repeat from message to message,
  // come from it.
  void move_into(DbMessage& out, TextInterner* shared = nullptr) &&;
};

// The search text of a message: the body's text when it adds something the text lacks (see the .cpp).
std::optional<std::string> search_text_for(std::optional<std::string_view> text,
                                           const std::optional<std::string>& attributed_body_text);

// Positions of the onboarding candidate query's aliases (exact names).
struct DbTunnelCandidateColumns {
  int message_text = -1;
  int message_attributed_body = -1;
  int message_rowid = -1;
  int message_guid = -1;
  int chat_guid = -1;
  int message_date = -1;
  int message_is_from_me = -1;
  int is_direct_conversation = -1;
  int reaction_count = -1;
  int haha_reaction_count = -1;
  std::optional<int> chat_display_name;
  std::optional<int> sender_handle_id;
  std::optional<int> direct_participant_handle_id;

  static SqlResult<DbTunnelCandidateColumns> resolve(const Statement& statement);
};

// One onboarding deck candidate.
struct DbTunnelCandidate {
  std::int64_t rowid = 0;
  std::string message_guid;
  std::string chat_guid;
  std::optional<std::string> chat_display_name;
  std::string text;  // never blank, not trimmed
  std::optional<std::string> handle_id;
  std::int64_t sent_at_ms = 0;
  std::uint32_t reaction_count = 0;
  std::uint32_t haha_reaction_count = 0;
  bool is_direct_conversation = false;
  bool is_from_me = false;

  // The candidate of the current row; none when its text is absent or blank (the other columns are
  // then not read); an error when a read fails.
  static SqlResult<std::optional<DbTunnelCandidate>> from_row(const Statement& row,
                                                              const DbTunnelCandidateColumns& columns);
};

}  // namespace engine::db::message::model

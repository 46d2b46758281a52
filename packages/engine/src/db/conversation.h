// The conversations of the Messages database (table chat): display name, participants, the time of
// the last message and the filter status, newest conversation first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "result.h"

namespace engine::db::conversation {

// One row of the conversation SELECT as read.
struct RawConversation {
  std::string chat_guid;
  std::optional<std::string> chat_display_name;
  std::optional<std::int64_t> chat_last_message_timestamp;  // nanoseconds since 2001-01-01 UTC
  std::optional<std::string> chat_participant_handles;      // joined by U+001F
  std::int32_t chat_filter_status = 0;

  // Reads the current row; the first failing read is returned.
  static SqlResult<RawConversation> from_row(const Statement& row, const struct RawConversationColumns& columns);
};

struct RawConversationColumns {
  int chat_guid = -1;
  int chat_display_name = -1;
  int chat_last_message_timestamp = -1;
  int chat_participant_handles = -1;
  int chat_filter_status = -1;

  // All five aliases are required; the first missing one is the error.
  static SqlResult<RawConversationColumns> resolve(const Statement& statement);
};

struct DbConversation {
  std::string guid;
  std::optional<std::string> display_name;       // as stored; an empty name stays empty
  std::vector<std::string> participant_handles;  // ascending handle, empty pieces dropped
  std::int64_t last_message_at_ms = 0;           // Unix epoch milliseconds; 0 without messages
  std::int32_t filter_status = 0;                // 0 when the column is missing or NULL
  bool operator==(const DbConversation&) const = default;
};

// The conversation SELECT for this connection (no LIMIT), after probing chat.is_filtered and
// chat_message_join.message_date.
SqlResult<std::string> build_conversation_select_sql(Connection& connection);

// Every conversation of `connection`, most recent last message first, conversations without messages
// last; at most `limit` when given. The first unreadable row fails the whole call.
Result<std::vector<DbConversation>> query_recent(Connection& connection, std::optional<std::uint64_t> limit);

// Opens the Messages database at `chat_db_path` read-only, runs query_recent and closes it.
Result<std::vector<DbConversation>> load_conversations(const std::string& chat_db_path,
                                                       std::optional<std::uint64_t> limit);

}  // namespace engine::db::conversation

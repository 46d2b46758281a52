// Where the user's Messages database is, how large it is, and two counts taken from it: the number of
// conversations and the number of counted messages that the anonymous usage metric reports. None of
// these operations fails toward the caller: a location that cannot be found gives "" or 0.0 and a count
// that cannot be taken is absent. Each count opens its own read-only connection and closes it.
//
// The counted-message condition, the chat filter condition and the common start of the counts are
// shared with the light message statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "result.h"

namespace engine::api::metrics {

// The candidate locations, in order: $HOME/Library/Messages/chat.db and
// $HOME/Library/Application Support/Chat/chat.db. An unset or non-UTF-8 HOME counts as "" (the
// candidates are then relative to the current directory). Built on every call.
std::vector<std::string> chat_db_candidates();

// The first candidate that exists (a directory counts), or "".
std::string get_effective_chat_db_path();

// The size of the first existing candidate in MiB (bytes × 2^-20), or 0.0.
double get_chat_db_size();

// Rows of the chat table; absent when the path is empty or missing (nothing logged) or when anything
// later fails (one ERROR event "conversation_count_failed").
std::optional<std::uint64_t> get_total_conversations_for_path(const std::string& chat_db_path);

// Counted messages that belong to at least one unfiltered conversation, each once; absent as above
// (ERROR event "anonymous_metric_message_count_failed").
std::optional<std::uint64_t> get_anonymous_metric_message_count_for_path(const std::string& chat_db_path);

// The counted-message condition with `qualifier` (for example "message.") before every column: not a
// system message, no group action, item type neither 2 nor 3; NULL counts as 0. Three lines, each
// ended by a line feed.
std::string counted_message_condition(std::string_view qualifier);

// "COALESCE(chat.is_filtered, 0) = 0" when chat has an is_filtered column, else "1 = 1".
db::SqlResult<std::string> chat_filter_condition(db::Connection& connection);

// The common start of the counts: absent when the path is empty or the file system cannot answer for
// it (a caller returns absent without logging); otherwise the read-only connection or the error of the
// SQLite initialisation or the open.
std::optional<Result<std::unique_ptr<db::Connection>>> open_for_count(const std::string& chat_db_path);

// The first row's first column of a statement without parameters, as a non-negative integer.
Result<std::uint64_t> query_single_count(db::Connection& connection, const std::string& sql);

}  // namespace engine::api::metrics

// Loading every message of the Messages database for the export, and the rules that decide which
// handles are the user's own (the self handles).
//
// Everything runs on the caller's thread; the cancellation check is called on that thread too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chunked_list.h"
#include "db/message/model.h"
#include "db/sqlite.h"
#include "result.h"
#include "worker_pool.h"

namespace engine::db::upload {

// Returns true when the caller wants the operation to stop. An empty function never stops it.
using CancellationCheck = std::function<bool()>;

// Adds `handle` to `set` trimmed of white space (nothing when blank); a "tel:" handle also adds the
// number after the prefix. Shared by the self handles and the export's contact handles.
void insert_handle(std::string_view handle, std::set<std::string>& set);

// The user's own handles, taken from the destination caller ids of received messages, or of sent
// messages when no received message has one; ascending by bytes, no duplicates.
std::vector<std::string> self_handles_from_messages(const ChunkedList<message::model::DbMessage>& messages);

}  // namespace engine::db::upload

namespace engine::db::upload::loading {

struct LoadedMessages {
  ChunkedList<message::model::DbMessage> messages;  // ascending ROWID, once per conversation
  std::uint64_t elapsed_ms = 0;                     // the loader's own duration
};

// Reads every message of the Messages database at `chat_db_path` on a connection of its own. Rows
// with a value that cannot be converted, an integer out of range or a column of the wrong type are
// skipped and counted (one ERROR event each); any other failure ends the load. Asks `should_cancel`
// before opening, after preparing, every 256 rows and at the end ("operation cancelled").
//
// With a pool of workers, the table is read in ROWID ranges, each on a read-only connection of its own
// on a worker, which also converts its rows; the caller takes the ranges back in order and does what
// one pass would have done at each row: the same questions to `should_cancel`, the same events, the
// same messages in the same order, the same first error.
Result<LoadedMessages> load_messages(const std::string& chat_db_path, const CancellationCheck& should_cancel = {},
                                     WorkerPool* workers = nullptr);

// The self handles read from an open connection: absent when the message table has no
// destination_caller_id column (distinct from an empty list). The connection is borrowed.
Result<std::optional<std::vector<std::string>>> load_self_handles(Connection& connection);

}  // namespace engine::db::upload::loading

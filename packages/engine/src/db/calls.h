// The macOS call history (table ZCALLRECORD of "CallHistory.storedata"), read as upload call records:
// each call with its canonical handle, direction, medium and outcome as words, the contact's identity
// and name from the contact map, and a stable id (the store's own, or a SHA-256 of the call's
// characteristics). A missing call-history store is not an error: there are simply no calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../api/models.h"
#include "../contacts/contact_map.h"
#include "../result.h"

namespace engine::db::calls {

// "PANDREL_CALL_HISTORY_DB_PATH" when set and not empty; nothing when it is set to the empty string
// (call history switched off); else "$HOME/Library/Application Support/CallHistoryDB/
// CallHistory.storedata", or nothing without HOME.
std::optional<std::filesystem::path> default_call_history_db_path();

// The calls of the default store; an empty list when there is no path or nothing at it. Errors of
// `load_calls` pass through unchanged.
Result<std::vector<api::models::UploadCall>> load_calls_or_empty(const contacts::ContactMap& contacts);

// Every call of the store at `path` in ZDATE order; rows whose address normalises to nothing are
// skipped. An empty list when the path cannot be inspected. Fails with EngineError::SqliteInit, the
// opener's errors (db::util::open_read_only_connection), or EngineError::Sqlite for a query or a value
// of the wrong storage class (no partial list). The opener's and SQLite's errors name the store
// ("the call history database path is not a file", "sqlite error: call history database: ..."), so
// that a user is not sent looking at the Messages database.
Result<std::vector<api::models::UploadCall>> load_calls(const std::filesystem::path& path,
                                                        const contacts::ContactMap& contacts);

// Lower-case hexadecimal, two digits per byte.
std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace engine::db::calls

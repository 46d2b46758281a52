// How the contacts readers open the Contacts stores and, for group photos, the Messages database: an
// existing file, strictly read-only (never created, never written), with a 5000 ms busy timeout,
// extended result codes and a 16-statement cache. Unlike `db::util::open_read_only_connection`, the
// path itself is not inspected first; callers check what they need.
#pragma once

#include <memory>
#include <string>

#include "../db/sqlite.h"
#include "../result.h"

namespace engine::contacts {

// Fails with EngineError::SqliteInit when the process-wide SQLite initialisation failed, and with
// EngineError::Sqlite when the file cannot be opened (a path with a NUL byte included).
Result<std::unique_ptr<db::Connection>> open_store_connection(const std::string& path);

}  // namespace engine::contacts

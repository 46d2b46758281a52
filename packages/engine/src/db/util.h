// The one way the engine opens database files, and the schema probes that let queries adapt to the
// Messages database at hand.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "../result.h"
#include "sqlite.h"

namespace engine::db::util {

// Runs the process-wide SQLite initialisation once; later calls return the remembered result.
Result<void> ensure_sqlite_initialized();

// Opens one database file strictly read-only (no mutex, no URI names) after checking that the path is
// an existing, readable regular file; applies a 5000 ms busy timeout, extended result codes, a
// 64-statement cache and the page-cache, temp-store and memory-map pragmas. A pragma that fails is
// logged and skipped. The connection belongs to the caller's thread.
Result<std::unique_ptr<Connection>> open_read_only_connection(const std::string& path);

// For a connection that reads most of its database once, in one sequential pass: no memory map and
// SQLite's default page cache of about 2 MB. Mapping a large file and filling a large cache cost more
// than they save when every page is read once, and the file's pages then stay in the system's file
// cache instead of the process's memory. Failures are ignored: the connection works either way.
void use_single_pass_reading(Connection& connection);

// The names of every column of `table`; an absent table gives an empty set. `table` is one of the
// engine's own table names, quoted into the probe.
SqlResult<std::unordered_set<std::string>> table_columns(Connection& connection, std::string_view table);

// Whether `table` has a column named `column` (case-sensitive); false for an absent table.
SqlResult<bool> table_has_column(Connection& connection, std::string_view table, std::string_view column);

// `text` inside single quotes, every single quote doubled.
std::string quote_literal(std::string_view text);

}  // namespace engine::db::util

#include "util.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "../logging.h"

namespace engine::db::util {
namespace {

constexpr std::string_view kTarget = "engine::db::util";
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

Result<void> configure(Connection& connection) {
  if (auto r = connection.busy_timeout(5000); !r) return to_engine_error(r.error());
  if (auto r = connection.extended_result_codes(true); !r) return to_engine_error(r.error());
  return {};
}

}  // namespace

Result<void> ensure_sqlite_initialized() {
  static std::once_flag once;
  static int code = 0;
  std::call_once(once, [] { code = sqlite3_initialize(); });
  if (code != SQLITE_OK) return EngineError::sqlite_init(code);
  return {};
}

Result<std::unique_ptr<Connection>> open_read_only_connection(const std::string& path) {
  ENGINE_TRY_VOID(ensure_sqlite_initialized());

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    std::error_code ec(err, std::generic_category());
    if (err == ENOENT || err == ENOTDIR) return EngineError::chat_db(ChatDbErrorKind::NotFound, ec.message());
    if (err == EACCES || err == EPERM) return EngineError::chat_db(ChatDbErrorKind::PermissionDenied, ec.message());
    return EngineError::io(ec);
  }
  if (!S_ISREG(st.st_mode)) return EngineError::chat_db(ChatDbErrorKind::NotAFile);

  if (path.find('\0') != std::string::npos)
    return EngineError::chat_db(ChatDbErrorKind::OpenFailed, "path contains a NUL byte");
  auto opened = Connection::open(path, kReadOnlyFlags);
  if (!opened) return EngineError::chat_db(ChatDbErrorKind::OpenFailed, opened.error().to_string());
  std::unique_ptr<Connection> connection = std::move(*opened);
  if (auto r = configure(*connection); !r) return EngineError::chat_db(ChatDbErrorKind::OpenFailed, r.error().display());

  connection->set_prepared_statement_cache_capacity(64);

  if (!connection->pragma_update("cache_size", "-262144"))
    logging::warn(kTarget, "failed_to_raise_sqlite_cache_size", {{"error_type", kSqliteErrorType}});
  if (!connection->pragma_update("temp_store", "'MEMORY'"))
    logging::warn(kTarget, "failed_to_force_sqlite_temp_store_memory", {{"error_type", kSqliteErrorType}});
  if (!connection->pragma_update("mmap_size", "536870912"))
    logging::warn(kTarget, "failed_to_raise_sqlite_mmap_size", {{"error_type", kSqliteErrorType}});

  return connection;
}

void use_single_pass_reading(Connection& connection) {
  (void)connection.pragma_update("mmap_size", "0");
  (void)connection.pragma_update("cache_size", "-2000");
}

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

SqlResult<std::unordered_set<std::string>> table_columns(Connection& connection, std::string_view table) {
  auto stmt = connection.prepare("SELECT name FROM pragma_table_info(" + quote_literal(table) + ")");
  if (!stmt) return stmt.error();
  std::unordered_set<std::string> names;
  while (true) {
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) break;
    auto name = stmt->get_text(0);
    if (!name) return name.error();
    names.insert(std::move(*name));
  }
  return names;
}

SqlResult<bool> table_has_column(Connection& connection, std::string_view table, std::string_view column) {
  auto stmt = connection.prepare("SELECT 1 FROM pragma_table_info(" + quote_literal(table) + ") WHERE name = ? LIMIT 1");
  if (!stmt) return stmt.error();
  if (auto r = stmt->bind_text(1, column); !r) return r.error();
  auto row = stmt->step();
  if (!row) return row.error();
  return *row;
}

}  // namespace engine::db::util

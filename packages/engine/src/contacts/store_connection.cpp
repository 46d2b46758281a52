#include "store_connection.h"

#include "../db/util.h"

namespace engine::contacts {

Result<std::unique_ptr<db::Connection>> open_store_connection(const std::string& path) {
  ENGINE_TRY_VOID(db::util::ensure_sqlite_initialized());
  if (path.find('\0') != std::string::npos)
    return to_engine_error(SqliteError::failure(SQLITE_CANTOPEN, "path contains a NUL byte"));
  auto opened = db::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!opened) return to_engine_error(opened.error());
  std::unique_ptr<db::Connection> connection = std::move(*opened);
  if (auto r = connection->busy_timeout(5000); !r) return to_engine_error(r.error());
  if (auto r = connection->extended_result_codes(true); !r) return to_engine_error(r.error());
  connection->set_prepared_statement_cache_capacity(16);
  return connection;
}

}  // namespace engine::contacts

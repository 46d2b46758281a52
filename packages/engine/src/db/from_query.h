// A row type that prepares its own SELECT for a connection (after whatever schema probing it needs),
// with a plain, uncached prepare. The loaders call `T::prepare_statement`, resolve the column positions
// by alias once and read each row.
#pragma once

#include <concepts>

#include "db/sqlite.h"
#include "result.h"

namespace engine::db {

template <typename T>
concept FromQuery = requires(Connection& connection) {
  { T::prepare_statement(connection) } -> std::same_as<Result<Statement>>;
};

}  // namespace engine::db

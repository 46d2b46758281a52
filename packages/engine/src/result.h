// A value or an EngineError, returned by every engine loader and passed upward unchanged.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.h"

namespace engine {

template <typename T, typename E = EngineError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Unit {};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace engine

// Evaluates a Result-returning expression; on failure returns its error (converted to the caller's
// error type) from the enclosing function, otherwise yields nothing.
#define ENGINE_TRY_VOID(expr)                              \
  do {                                                     \
    auto engine_try_result_ = (expr);                      \
    if (!engine_try_result_.ok())                          \
      return std::move(engine_try_result_).error();        \
  } while (0)

// Evaluates a Result-returning expression and binds its value to `decl`, or returns its error.
#define ENGINE_TRY_CONCAT_INNER(a, b) a##b
#define ENGINE_TRY_CONCAT(a, b) ENGINE_TRY_CONCAT_INNER(a, b)
#define ENGINE_TRY(decl, expr) ENGINE_TRY_IMPL(decl, expr, ENGINE_TRY_CONCAT(engine_try_, __LINE__))
#define ENGINE_TRY_IMPL(decl, expr, tmp)                   \
  auto tmp = (expr);                                       \
  if (!tmp.ok()) return std::move(tmp).error();            \
  decl = std::move(tmp).value()

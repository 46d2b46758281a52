// Success or failure as a value.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace pandrel::runtime {

// Success without a value.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

// Either a success value of type T or a failure of type E. Use Unit for a success without value.
template <typename T, typename E>
class Outcome {
 public:
  static Outcome success(T value) { return Outcome(std::in_place_index<0>, std::move(value)); }
  static Outcome failure(E error) { return Outcome(std::in_place_index<1>, std::move(error)); }

  bool isSuccess() const { return v_.index() == 0; }
  bool isFailure() const { return v_.index() == 1; }

  const T& value() const& { assert(isSuccess()); return std::get<0>(v_); }
  T&& value() && { assert(isSuccess()); return std::get<0>(std::move(v_)); }
  const E& error() const& { assert(isFailure()); return std::get<1>(v_); }
  E&& error() && { assert(isFailure()); return std::get<1>(std::move(v_)); }

  friend bool operator==(const Outcome&, const Outcome&) = default;

 private:
  template <std::size_t I, typename V>
  Outcome(std::in_place_index_t<I> index, V&& value) : v_(index, std::forward<V>(value)) {}
  std::variant<T, E> v_;
};

}  // namespace pandrel::runtime

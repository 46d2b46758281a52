// Closed enumerations whose values travel as fixed texts ("raw values").
//
// An enumeration opts in by specialising `RawValueTable` with its type name and the raw value of
// every case, in case order; the cases must be numbered 0, 1, 2, ... as declared:
//
//   enum class Colour { deepRed, blue };
//   template <> struct pandrel::RawValueTable<Colour> {
//     static constexpr std::string_view typeName = "Colour";
//     static constexpr std::array<std::string_view, 2> values = {"deep_red", "blue"};
//   };
//
// Such an enumeration then has `rawValue`, `fromRawValue` (exact, case-sensitive lookup; any
// other text gives no value), a hasher that hashes exactly as the raw value text does, and a
// JSON form as one string (core/json_coding.h).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

namespace pandrel {

template <typename E>
struct RawValueTable;

template <typename E>
concept RawValueEnum = std::is_enum_v<E> && requires {
  { RawValueTable<E>::typeName } -> std::convertible_to<std::string_view>;
  RawValueTable<E>::values.size();
};

// The case's raw value text.
template <RawValueEnum E>
constexpr std::string_view rawValue(E value) {
  return RawValueTable<E>::values[static_cast<std::size_t>(value)];
}

// The case whose raw value equals `text` exactly, or none.
template <RawValueEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  const auto& values = RawValueTable<E>::values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Hashes a case as its raw value text: RawValueHash<E>{}(e) == std::hash<std::string_view>{}(rawValue(e)).
// Enumerations use it as their std::hash specialisation.
template <RawValueEnum E>
struct RawValueHash {
  std::size_t operator()(E value) const noexcept { return std::hash<std::string_view>{}(rawValue(value)); }
};

// Every case, in declaration order.
template <RawValueEnum E>
constexpr std::array<E, RawValueTable<E>::values.size()> allCases() {
  std::array<E, RawValueTable<E>::values.size()> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
  return cases;
}

}  // namespace pandrel

// The table of an enumeration in one line, inside namespace pandrel:
//   PANDREL_RAW_VALUES(Colour, "Colour", "deep_red", "blue");
#define PANDREL_RAW_VALUES(E, TYPE_NAME, ...)                                      \
  template <>                                                                      \
  struct RawValueTable<E> {                                                        \
    static constexpr std::string_view typeName = TYPE_NAME;                        \
    static constexpr auto values = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

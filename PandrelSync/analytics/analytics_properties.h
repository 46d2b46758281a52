// Analytics property maps: lower snake_case keys to values that are text, signed 64-bit integers
// or Booleans. An absent optional value leaves its key out; nothing is ever null.
//
// Two maps merge by one of two rules, and each caller names its rule: `mergeKeeping` keeps the
// receiving map's value on a key present in both, `mergeReplacing` lets the incoming value win.
// Keys only in the incoming map are added either way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/raw_value_enum.h"

namespace pandrel::analytics {

// One property value. Built only from the three kinds, so a string literal never turns into a
// Boolean by accident.
class AnalyticsValue {
 public:
  AnalyticsValue(std::string text) : value_(std::move(text)) {}
  AnalyticsValue(std::string_view text) : value_(std::string(text)) {}
  AnalyticsValue(const char* text) : value_(std::string(text)) {}
  AnalyticsValue(std::int64_t number) : value_(number) {}
  AnalyticsValue(int number) : value_(static_cast<std::int64_t>(number)) {}
  AnalyticsValue(bool flag) : value_(flag) {}
  template <RawValueEnum E>
  AnalyticsValue(E value) : value_(std::string(rawValue(value))) {}

  bool isText() const { return std::holds_alternative<std::string>(value_); }
  bool isInteger() const { return std::holds_alternative<std::int64_t>(value_); }
  bool isBool() const { return std::holds_alternative<bool>(value_); }
  const std::string& text() const { return std::get<std::string>(value_); }
  std::int64_t integer() const { return std::get<std::int64_t>(value_); }
  bool boolean() const { return std::get<bool>(value_); }

  friend bool operator==(const AnalyticsValue&, const AnalyticsValue&) = default;

 private:
  std::variant<std::string, std::int64_t, bool> value_;
};

using AnalyticsProperties = std::map<std::string, AnalyticsValue, std::less<>>;

// Adds `key` only when `value` is present.
template <typename T>
void putIfPresent(AnalyticsProperties& properties, std::string_view key, const std::optional<T>& value) {
  if (value) properties.insert_or_assign(std::string(key), AnalyticsValue(*value));
}

// Merges `incoming` into `properties`: on a shared key the receiving value stays.
void mergeKeeping(AnalyticsProperties& properties, const AnalyticsProperties& incoming);
// Merges `incoming` into `properties`: on a shared key the incoming value wins.
void mergeReplacing(AnalyticsProperties& properties, const AnalyticsProperties& incoming);

// The map as a JSON object (text, number or Boolean per value), as the analytics service takes it.
nlohmann::json toJSON(const AnalyticsProperties& properties);

}  // namespace pandrel::analytics

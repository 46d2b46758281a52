// The engine's compact JSON writing: no white space between tokens, standard string escaping
// (quotation mark, backslash, \b \f \n \r \t, other control characters as \u00XX with lower-case hex),
// every other character copied as its UTF-8 bytes ("/" and U+007F are not escaped).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::json {

void append_string(std::string& out, std::string_view text);
void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);
inline void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }
void append_string_array(std::string& out, const std::vector<std::string>& items);

// Writes the members of one object in order, inserting the commas; optional members that hold nothing
// are left out.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  void close() { out_.push_back('}'); }

  ObjectWriter& string(std::string_view key, std::string_view value) {
    key_(key);
    append_string(out_, value);
    return *this;
  }
  ObjectWriter& string(std::string_view key, const std::string& value) { return string(key, std::string_view(value)); }
  ObjectWriter& string(std::string_view key, const char* value) { return string(key, std::string_view(value)); }
  ObjectWriter& string(std::string_view key, const std::optional<std::string>& value) {
    if (value) string(key, *value);
    return *this;
  }
  // Any other optional text (one whose value converts to a std::string_view, such as OptionalText).
  template <typename Optional>
    requires requires(const Optional& v) {
      { v.has_value() } -> std::same_as<bool>;
      std::string_view(*v);
    }
  ObjectWriter& string(std::string_view key, const Optional& value) {
    if (value.has_value()) string(key, std::string_view(*value));
    return *this;
  }
  ObjectWriter& integer(std::string_view key, std::int64_t value) {
    key_(key);
    append_int(out_, value);
    return *this;
  }
  ObjectWriter& integer(std::string_view key, std::optional<std::int64_t> value) {
    if (value) integer(key, *value);
    return *this;
  }
  ObjectWriter& unsigned_integer(std::string_view key, std::uint64_t value) {
    key_(key);
    append_uint(out_, value);
    return *this;
  }
  ObjectWriter& boolean(std::string_view key, bool value) {
    key_(key);
    append_bool(out_, value);
    return *this;
  }
  ObjectWriter& string_array(std::string_view key, const std::vector<std::string>& items) {
    key_(key);
    append_string_array(out_, items);
    return *this;
  }
  // A member whose value the caller writes itself, right after this call.
  ObjectWriter& raw_key(std::string_view key) {
    key_(key);
    return *this;
  }

 private:
  void key_(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_string(out_, key);
    out_.push_back(':');
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace engine::json

// Test helpers for the sync records: decode JSON text and check the outcome.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json_coding.h"

namespace pandrel::sync::testing {

// Decodes `json` as T; a failure fails the test (the returned value is then not to be used).
template <typename T>
std::optional<T> decodeOrFail(const std::string& json) {
  auto result = coding::decodeJSON<T>(json);
  if (result.isFailure()) {
    ADD_FAILURE() << "decoding failed: " << result.error().what() << "\n" << json;
    return std::nullopt;
  }
  return std::move(result).value();
}

// Decoding `json` as T fails with `kind` at `path`.
template <typename T>
void expectDecodeFailure(const std::string& json, coding::JSONDecodingErrorKind kind, const std::string& path) {
  const auto result = coding::decodeJSON<T>(json);
  if (result.isSuccess()) {
    ADD_FAILURE() << "decoded although it should fail: " << json;
    return;
  }
  EXPECT_EQ(result.error().kind(), kind) << result.error().what() << "\n" << json;
  EXPECT_EQ(result.error().codingPath(), path) << result.error().what() << "\n" << json;
}

// `base` (JSON text of an object) with `member` set to `value` (JSON text), or removed when
// `value` is empty. `member` may be a JSON pointer ("/parts/1/sha256").
inline std::string withMember(const std::string& base, const std::string& member, const std::string& value) {
  nlohmann::ordered_json object = nlohmann::ordered_json::parse(base);
  const nlohmann::ordered_json::json_pointer pointer(member.front() == '/' ? member : "/" + member);
  if (value.empty()) {
    object.at(pointer.parent_pointer()).erase(pointer.back());
  } else {
    object[pointer] = nlohmann::ordered_json::parse(value);
  }
  return object.dump();
}

}  // namespace pandrel::sync::testing

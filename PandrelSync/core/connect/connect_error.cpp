/*
 * Turns Connect error bodies and end-of-stream payloads into structs, and maps a bare HTTP status
 * to a code. Both parsers share one bounded JSON step and one object reader, so a unary error and
 * a stream's error follow the same rules. Text that is not a JSON object gives nullopt, while a
 * member of the wrong type inside an object is skipped and the rest is kept. The functions share
 * no state.
 */
#include "core/connect/connect_error.h"

#include <nlohmann/json.hpp>

#include "core/connect/http_client.h"
#include "core/json_coding.h"

namespace pandrel::connect {
namespace {

using nlohmann::json;

// The document as JSON, when it is within the size and nesting bounds.
std::optional<json> parseBoundedDocument(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parsing work. A text of exactly the
  // limit still passes.
  if (text.size() > kMaxErrorDocumentBytes) return std::nullopt;
  return coding::parseJSON(text);
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

ErrorDocument readErrorObject(const json& object) {
  ErrorDocument document;
  if (const auto code = object.find("code"); code != object.end() && code->is_string()) {
    // An unknown name leaves the code empty, yet the object still counts as a document and keeps
    // its message and details.
    document.code = rpc::codeFromName(code->get<std::string>());
  }
  if (const auto message = object.find("message"); message != object.end() && message->is_string()) {
    document.message = message->get<std::string>();
  }
  if (const auto details = object.find("details"); details != object.end() && details->is_array()) {
    for (const json& detail : *details) {
      if (!detail.is_object()) continue;
      const auto type = detail.find("type");
      const auto value = detail.find("value");
      if (type == detail.end() || !type->is_string()) continue;
      // A detail with no "value" member keeps these empty bytes and is still added; a value that
      // is present but not a string drops the detail.
      std::optional<std::string> bytes = std::string();
      if (value != detail.end()) {
        if (!value->is_string()) continue;
        bytes = decodeBase64(value->get<std::string>());
      }
      if (!bytes) continue;
      document.details.push_back(rpc::ErrorDetail{type->get<std::string>(), std::move(*bytes)});
    }
  }
  return document;
}

}  // namespace

rpc::Code codeForHTTPStatus(int status) {
  switch (status) {
    case 400: return rpc::Code::internal;
    case 401: return rpc::Code::unauthenticated;
    case 403: return rpc::Code::permissionDenied;
    case 404: return rpc::Code::unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return rpc::Code::unavailable;
    default: return rpc::Code::unknown;
  }
}

std::optional<ErrorDocument> parseErrorDocument(std::string_view text) {
  const std::optional<json> parsed = parseBoundedDocument(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return readErrorObject(*parsed);
}

std::optional<EndStreamDocument> parseEndStreamDocument(std::string_view text) {
  const std::optional<json> root = parseBoundedDocument(text);
  if (!root || !root->is_object()) return std::nullopt;
  const json& parsed = *root;
  EndStreamDocument document;
  if (const auto error = parsed.find("error"); error != parsed.end() && error->is_object()) {
    document.error = readErrorObject(*error);
  }
  if (const auto metadata = parsed.find("metadata"); metadata != parsed.end() && metadata->is_object()) {
    for (const auto& [name, values] : metadata->items()) {
      // Names that differ only in case append to one list. The entry is created before the values
      // are looked at, so {"a": 5} leaves "a" with an empty list.
      auto& list = document.metadata[lowerCaseHeaderName(name)];
      if (values.is_array()) {
        for (const json& value : values) {
          if (value.is_string()) list.push_back(value.get<std::string>());
        }
      } else if (values.is_string()) {
        list.push_back(values.get<std::string>());
      }
    }
  }
  return document;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A character carries 6 bits, so one left over cannot fill a byte; two or three left over give
  // one or two bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : text) {
    const int value = base64Value(c);
    if (value < 0) return std::nullopt;
    // At most 12 bits are pending; bytes already written drop off the top. "CAo" is 2, 0, 40: the
    // first 12 bits give 0x08 and leave four zeros, then 40 makes ten bits, giving 0x0a and two
    // unused bits.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<common::v1::ErrorInfo> errorInfo(const rpc::ConnectError& error) {
  auto infos = error.unpackedDetails<common::v1::ErrorInfo>();
  if (infos.empty()) return std::nullopt;
  return std::move(infos.front());
}

}  // namespace pandrel::connect

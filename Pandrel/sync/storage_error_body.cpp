// Reading the message out of a storage (or service) error answer's body: JSON, an S3-style XML
// error document, or plain text. The body is whatever the far end sent: any bytes, any length.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_coding.h"
#include "sync/sync_upload_transport.h"

namespace pandrel::syncrun {
namespace {

// Longest body read as JSON; of a longer one only this much is read, as text.
constexpr std::size_t kMaxReadBytes = 16 * 1024;
// Longest message taken from a body: it becomes part of a run's error text and its log lines.
constexpr std::size_t kMaxMessageBytes = 512;

// Decodes one UTF-8 sequence at `text[at]`; returns its length, or 0 when it is not well formed
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decodeUTF8(std::string_view text, std::size_t at, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  codePoint = value;
  return length;
}

bool isValidUTF8(std::string_view text) {
  char32_t ignored = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = decodeUTF8(text, at, ignored);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Unicode's white space and line breaks.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the white-space character at `at`, or 0. `text` is valid UTF-8.
std::size_t whiteSpaceAt(std::string_view text, std::size_t at) {
  char32_t c = 0;
  const std::size_t length = decodeUTF8(text, at, c);
  return length > 0 && isWhiteSpace(c) ? length : 0;
}

// `text` (valid UTF-8) without leading and trailing white space and line breaks.
std::string_view trimmed(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = whiteSpaceAt(text, 0);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  // Walk back to the start of the last character.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t length = whiteSpaceAt(text, start);
    if (length == 0 || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

// Every run of white space replaced by one space.
std::string collapsedWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = whiteSpaceAt(text, at);
    if (space > 0) {
      if (!inRun) out += ' ';
      inRun = true;
      at += space;
      continue;
    }
    char32_t ignored = 0;
    const std::size_t length = std::max<std::size_t>(decodeUTF8(text, at, ignored), 1);
    out.append(text.substr(at, length));
    inRun = false;
    at += length;
  }
  return out;
}

// The first non-empty text member of a JSON object among "message", "error", "detail".
std::optional<std::string> jsonMessage(std::string_view body) {
  // Only an object can carry a message; anything else is not parsed at all.
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{' || body.size() > kMaxReadBytes) return std::nullopt;
  const std::optional<nlohmann::json> json = coding::parseJSON(body);
  if (!json || !json->is_object()) return std::nullopt;
  for (const char* key : {"message", "error", "detail"}) {
    const auto it = json->find(key);
    if (it != json->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  return std::nullopt;
}

// At most kMaxMessageBytes of `message`, cut at a character boundary and marked with "…".
std::string cut(std::string message) {
  if (message.size() <= kMaxMessageBytes) return message;
  std::size_t end = kMaxMessageBytes;
  while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
  message.resize(end);
  return message + "\u2026";
}

// The first kMaxReadBytes of `body`, without a character the cut would split.
std::string_view head(std::string_view body) {
  if (body.size() <= kMaxReadBytes) return body;
  std::size_t end = kMaxReadBytes;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(0, end);
}

// The message of serverErrorMessage() before it is cut.
std::optional<std::string> fullMessage(std::string_view body) {
  if (body.empty()) return std::nullopt;
  if (auto message = jsonMessage(body)) return message;
  body = head(body);
  if (!isValidUTF8(body)) return std::nullopt;
  const std::string_view text = trimmed(body);
  if (text.empty()) return std::nullopt;
  if (text.find("<Error>") != std::string_view::npos) {
    const auto message = SyncUploadTransport::xmlElementText("Message", text);
    const auto code = SyncUploadTransport::xmlElementText("Code", text);
    if (message && code) return *message + " (" + *code + ")";
    if (message) return message;
    if (code) return code;
  }
  return collapsedWhiteSpace(text);
}

}  // namespace

std::optional<std::string> SyncUploadTransport::serverErrorMessage(std::string_view body) {
  std::optional<std::string> message = fullMessage(body);
  if (message) *message = cut(std::move(*message));
  return message;
}

std::optional<std::string> SyncUploadTransport::xmlElementText(std::string_view name, std::string_view text) {
  const std::string startTag = "<" + std::string(name) + ">";
  const std::string endTag = "</" + std::string(name) + ">";
  const std::size_t start = text.find(startTag);
  const std::size_t end = text.find(endTag);
  if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
  const std::size_t contentStart = start + startTag.size();
  if (end < contentStart) return std::nullopt;
  const std::string_view content = text.substr(contentStart, end - contentStart);
  // The element's text may be anything; trim only what decodes.
  const std::string_view inner = isValidUTF8(content) ? trimmed(content) : content;
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

}  // namespace pandrel::syncrun

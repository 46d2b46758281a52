#include "terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace pandrel::cli {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0 when it does not start with one.
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void appendHex(std::string& out, const char* format, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

}  // namespace

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<std::uint8_t>(text.front());
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      text.remove_prefix(1);
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = c >= 0x80 ? utf8SequenceLength(text) : 0;
    if (length == 0) {
      appendHex(out, "\\x%02x", c);
      text.remove_prefix(1);
    } else if (length == 2 && c == 0xC2 && static_cast<std::uint8_t>(text[1]) <= 0x9F) {
      appendHex(out, "\\u%04x", static_cast<std::uint8_t>(text[1]));
      text.remove_prefix(2);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

std::string jsonForTerminal(const nlohmann::ordered_json& json) {
  const std::string dumped = json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The dump is well-formed UTF-8, and DEL and the C1 characters can only stand inside its strings.
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(dumped[i]);
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && i + 1 < dumped.size() && static_cast<std::uint8_t>(dumped[i + 1]) <= 0x9F) {
      appendHex(out, "\\u%04x", static_cast<std::uint8_t>(dumped[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace pandrel::cli

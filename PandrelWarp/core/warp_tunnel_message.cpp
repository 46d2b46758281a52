#include "core/warp_tunnel_message.h"

namespace pandrel::warp {

namespace {

// Whitespace and newlines: ASCII space and controls, NEL, no-break space and the Unicode spaces,
// line and paragraph separators, read from the UTF-8 text.
bool isWhitespaceCodePoint(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Whether the UTF-8 text holds anything but whitespace. Bytes that do not decode count as content.
bool hasContent(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return true;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return true;
      c = (c << 6) | (next & 0x3F);
    }
    if (!isWhitespaceCodePoint(c)) return true;
    i += static_cast<std::size_t>(length);
  }
  return false;
}

}  // namespace

bool WarpTunnelMessage::showsSenderMeta() const {
  if (chat && chat->isGroup()) return true;
  auto present = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  return present(senderDisplayName) || present(senderKey);
}

std::vector<WarpTunnelMessage> WarpTunnelMessage::nonBlank(const std::vector<WarpTunnelMessage>& messages) {
  std::vector<WarpTunnelMessage> kept;
  kept.reserve(messages.size());
  for (const auto& message : messages) {
    if (hasContent(message.text)) kept.push_back(message);
  }
  return kept;
}

}  // namespace pandrel::warp

namespace {

// Mixes one more field into a running hash, in field order.
void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2); }

template <typename T>
void combineOptional(std::size_t& seed, const std::optional<T>& value) {
  combine(seed, value.has_value());
  if (value) combine(seed, std::hash<T>()(*value));
}

}  // namespace

std::size_t std::hash<pandrel::warp::WarpTunnelChat>::operator()(const pandrel::warp::WarpTunnelChat& chat) const noexcept {
  std::size_t seed = static_cast<std::size_t>(chat.kind());
  combineOptional(seed, chat.name());
  return seed;
}

std::size_t std::hash<pandrel::warp::WarpTunnelMessage>::operator()(
    const pandrel::warp::WarpTunnelMessage& message) const noexcept {
  std::size_t seed = std::hash<std::string>()(message.id);
  combine(seed, std::hash<std::string>()(message.text));
  combine(seed, message.isOutgoing);
  combineOptional(seed, message.senderDisplayName);
  combineOptional(seed, message.senderKey);
  combineOptional(seed, message.chat);
  return seed;
}

/*
 * Writes and cuts length-prefixed frames. The reader keeps fed bytes in one buffer and moves an
 * offset past each frame it returns, so a partial frame stays put until more bytes arrive.
 */
#include "core/connect/envelope.h"

namespace pandrel::connect {

std::string encodeEnvelope(std::uint8_t flags, std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(5 + payload.size());
  frame.push_back(static_cast<char>(flags));
  frame.push_back(static_cast<char>((length >> 24) & 0xff));
  frame.push_back(static_cast<char>((length >> 16) & 0xff));
  frame.push_back(static_cast<char>((length >> 8) & 0xff));
  frame.push_back(static_cast<char>(length & 0xff));
  frame.append(payload);
  return frame;
}

EnvelopeReader::Status EnvelopeReader::next(Envelope& out) {
  const std::size_t available = buffer_.size() - offset_;
  if (available < 5) return Status::needMore;
  const auto* head = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  const std::size_t length = (static_cast<std::size_t>(head[1]) << 24) | (static_cast<std::size_t>(head[2]) << 16) |
                             (static_cast<std::size_t>(head[3]) << 8) | static_cast<std::size_t>(head[4]);
  // Judged from the header alone, before the payload is waited for; the offset stays, so calling
  // again gives the same answer.
  if (length > maxPayload_) return Status::tooLarge;
  // Cannot wrap, since at least 5 bytes are present here.
  if (available - 5 < length) return Status::needMore;
  out.flags = head[0];
  out.payload.assign(buffer_, offset_ + 5, length);
  // A 3-byte payload advances the offset by 8.
  offset_ += 5 + length;
  // Drop consumed bytes once they dominate the buffer, so a long stream does not grow it.
  if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return Status::frame;
}

}  // namespace pandrel::connect

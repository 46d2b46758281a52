#pragma once

// Envelopes of Connect streaming calls: every message of a stream travels in a frame of
// one flags byte, a 4-byte big-endian length and that many bytes of payload. Flag 0x01 marks a
// compressed payload, flag 0x02 the end-of-stream frame, whose payload is a JSON document.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pandrel::connect {

inline constexpr std::uint8_t kEnvelopeCompressed = 0x01;
inline constexpr std::uint8_t kEnvelopeEndStream = 0x02;

struct Envelope {
  std::uint8_t flags = 0;
  std::string payload;

  bool compressed() const { return (flags & kEnvelopeCompressed) != 0; }
  bool endStream() const { return (flags & kEnvelopeEndStream) != 0; }
};

// The frame for one payload. The payload must be shorter than 4 GiB.
std::string encodeEnvelope(std::uint8_t flags, std::string_view payload);

// Cuts a byte stream, fed in pieces of any size, into envelopes.
class EnvelopeReader {
 public:
  // `maxPayload` bounds one frame's announced length; a longer frame is an error.
  explicit EnvelopeReader(std::size_t maxPayload) : maxPayload_(maxPayload) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }

  enum class Status { frame, needMore, tooLarge };
  // Takes the next complete frame out of the buffer into `out`.
  Status next(Envelope& out);

  // Bytes fed but not yet part of a returned frame (a non-zero count at the end of the body
  // means the stream was cut inside a frame).
  std::size_t buffered() const { return buffer_.size() - offset_; }

 private:
  std::size_t maxPayload_;
  std::string buffer_;
  std::size_t offset_ = 0;
};

}  // namespace pandrel::connect

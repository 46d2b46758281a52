// Picture bytes for tests of the decoders of outside pictures: the headers of a progressive JPEG
// that asks a decoder to hold every coefficient of a large picture in some three hundred bytes.
#pragma once

#include <cstdint>
#include <string>

namespace pandrel::sharedcard::test_pictures {

inline std::string bigEndian(std::uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += char(value >> (8 * i));
  return out;
}

inline std::string jpegSegment(std::uint8_t marker, const std::string& body) {
  return std::string("\xFF", 1) + char(marker) + bigEndian(std::uint32_t(body.size() + 2), 2) + body;
}

// The headers of a progressive JPEG of `width` x `height` in three components (the first sampled
// `sampling`, the others 1x1) and a first DC scan with a few bytes of data, then the end: some
// three hundred bytes that ask a decoder to hold every coefficient of the whole picture.
inline std::string progressiveJpeg(std::uint16_t width, std::uint16_t height, std::uint8_t sampling = 0x11) {
  std::string jpeg("\xFF\xD8", 2);
  jpeg += jpegSegment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
  jpeg += jpegSegment(0xC2, "\x08" + bigEndian(height, 2) + bigEndian(width, 2) + "\x03" + "\x01" + char(sampling) +
                                std::string("\0\x02\x11\0\x03\x11\0", 7));
  // One DC code of one bit, for the difference 0.
  jpeg += jpegSegment(0xC4, std::string("\0\x01", 2) + std::string(15, '\0') + std::string(1, '\0'));
  jpeg += jpegSegment(0xDA, std::string("\x03\x01\0\x02\0\x03\0\0\0\0", 10));
  jpeg += std::string(200, '\0');
  return jpeg + std::string("\xFF\xD9", 2);
}

}  // namespace pandrel::sharedcard::test_pictures

/*
 * Checks the frame layout byte by byte, then the reader on whole, split, cut and oversized input.
 */
#include "core/connect/envelope.h"

#include <gtest/gtest.h>

namespace pandrel::connect {
namespace {

TEST(Envelope, EncodesFlagsAndBigEndianLength) {
  // 0x0102 is 258 bytes, so the two low length bytes differ and a swapped order would show.
  const std::string frame = encodeEnvelope(kEnvelopeEndStream, std::string(0x0102, 'x'));
  ASSERT_EQ(frame.size(), 5U + 0x0102);
  // The explicit size keeps the NUL bytes, at which a plain literal would end.
  EXPECT_EQ(frame.substr(0, 5), std::string("\x02\x00\x00\x01\x02", 5));
  EXPECT_EQ(encodeEnvelope(0, ""), std::string(5, '\0'));
}

TEST(Envelope, ReaderCutsFramesFedInAnyPieces) {
  const std::string stream = encodeEnvelope(0, "first") + encodeEnvelope(kEnvelopeCompressed, "") +
                             encodeEnvelope(kEnvelopeEndStream, "{}");
  // The stream is 10 + 5 + 7 = 22 bytes, so these pieces split headers and payloads at different
  // places, and the last feeds it whole.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    EnvelopeReader reader(1024);
    std::vector<Envelope> frames;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.feed(std::string_view(stream).substr(at, piece));
      Envelope envelope;
      while (reader.next(envelope) == EnvelopeReader::Status::frame) frames.push_back(envelope);
    }
    ASSERT_EQ(frames.size(), 3U);
    EXPECT_EQ(frames[0].payload, "first");
    EXPECT_FALSE(frames[0].compressed());
    EXPECT_TRUE(frames[1].compressed());
    EXPECT_EQ(frames[1].payload, "");
    EXPECT_TRUE(frames[2].endStream());
    EXPECT_EQ(frames[2].payload, "{}");
    EXPECT_EQ(reader.buffered(), 0U);
  }
}

TEST(Envelope, ReaderReportsCutFramesAndOversizedLengths) {
  EnvelopeReader reader(4);
  Envelope envelope;
  // The literal is split so that "ab" is not read as more hex digits. The frame needs 8 bytes and
  // gets 7.
  reader.feed(std::string("\x00\x00\x00\x00\x03" "ab", 7));
  EXPECT_EQ(reader.next(envelope), EnvelopeReader::Status::needMore);
  EXPECT_EQ(reader.buffered(), 7U);

  EnvelopeReader strict(4);
  // The header alone is enough for the refusal.
  strict.feed(std::string("\x00\xff\xff\xff\xff", 5));
  EXPECT_EQ(strict.next(envelope), EnvelopeReader::Status::tooLarge);
}

}  // namespace
}  // namespace pandrel::connect

/*
 * Feeds the decoder generated pictures and checks size, colours, orientation and refusals. Sound
 * pictures come from the fixtures; helpers then patch their headers or insert an EXIF segment, so
 * the declared facts change while the picture data stays the same. Pictures that declare far more
 * than they hold are decoded in a forked child, which sends its time and memory growth back
 * through a pipe.
 */
#include "shared_card_image_decoder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <string>

#include "picture_bomb_test_support.h"
#include "testing/images.h"

namespace pandrel::sharedcard {
namespace {

using test_pictures::bigEndian;
using test_pictures::progressiveJpeg;

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The JPEG with an EXIF block (big-endian TIFF, one IFD entry: Orientation = `orientation`)
// placed right after its start marker.
std::string withOrientation(std::string jpeg, int orientation) {
  static constexpr char head[] = "Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0";
  // The length is passed explicitly because the literal contains zero bytes, at which a plain C
  // string would end; the - 1 drops the literal's own terminator.
  const std::string payload =
      std::string(head, sizeof head - 1) + char(orientation) + std::string(6, '\0');  // value padding, no next IFD
  // A JPEG segment's length field counts its own two bytes but not the marker before it.
  const std::size_t length = payload.size() + 2;
  const std::string segment = std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
  return jpeg.insert(2, segment);
}

// The PNG with its header's size replaced (and the header's checksum fixed).
std::string withDeclaredSize(std::string png, std::uint32_t width, std::uint32_t height) {
  // Writes the value big-endian, as PNG stores its integers: the shifts are 24, 16, 8 and 0.
  auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) png[at + i] = char(value >> (24 - 8 * i));
  };
  // The width follows 8 signature bytes, 4 of chunk length and 4 of chunk type; the height comes
  // right after it.
  put(16, width);
  put(20, height);
  // The checksum covers the chunk's type and its 13 data bytes, 17 in all from offset 12, and is
  // stored behind them at 29. Left stale, it would get the file refused for damage instead of for
  // its size.
  put(29, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  return png;
}

// The JPEG with its frame header's size replaced.
std::string withFrameSize(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  // Finds a baseline frame header; a progressive JPEG uses another marker. Two marker bytes, two
  // of length and one of sample precision come first, so the height starts at +5 and the width at
  // +7.
  const std::size_t frame = jpeg.find("\xFF\xC0");
  EXPECT_NE(frame, std::string::npos);
  jpeg[frame + 5] = char(height >> 8);
  jpeg[frame + 6] = char(height & 0xFF);
  jpeg[frame + 7] = char(width >> 8);
  jpeg[frame + 8] = char(width & 0xFF);
  return jpeg;
}

TEST(SharedCardImageDecoder, BoundsTheLongestSideAndNeverEnlarges) {
  using fixtures::PngLayout;
  struct Case {
    const char* name;
    std::string bytes;
    int maxPixelSize;
    int width, height;
  };
  // The large JPEG passes through both reductions: libjpeg's 5/8 would give 3750, short of 4096,
  // so it decodes at 6/8 to 4500 x 2250 and the scaler does the rest. The tall one decodes at 1/8
  // to 38 x 113 before it becomes 30 x 90.
  const Case cases[] = {
      {"large png", text(fixtures::make_png(6000, 3000)), SharedCardImageDecoder::maxPixelSize, 4096, 2048},
      {"large jpeg", text(fixtures::make_jpeg(6000, 3000)), SharedCardImageDecoder::maxPixelSize, 4096, 2048},
      {"tall jpeg", text(fixtures::make_jpeg(300, 900)), 90, 30, 90},
      {"small png", text(fixtures::make_png(100, 50, PngLayout::Rgba)), SharedCardImageDecoder::maxPixelSize, 100, 50},
      {"small jpeg", text(fixtures::make_jpeg(100, 50)), SharedCardImageDecoder::maxPixelSize, 100, 50},
      {"palette png", text(fixtures::make_png(40, 20, PngLayout::Palette)), 10, 10, 5},
      {"grey png", text(fixtures::make_png(40, 20, PngLayout::Gray)), 4096, 40, 20},
      {"16-bit png", text(fixtures::make_png(40, 20, PngLayout::Rgb16)), 4096, 40, 20},
      {"grey jpeg", text(fixtures::make_jpeg(64, 64, 0, 90, true)), 16, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = SharedCardImageDecoder::decode(c.bytes, c.maxPixelSize);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    // Four bytes per pixel are expected even from grey and palette sources.
    EXPECT_EQ(image->rgba.size(), std::size_t(c.width) * c.height * 4);
  }
}

TEST(SharedCardImageDecoder, ScalingKeepsThePicture) {
  // A flat colour stays that colour when scaled; the scaled gradient keeps its ends.
  const auto full = SharedCardImageDecoder::decode(text(fixtures::make_png(200, 100)));
  const auto half = SharedCardImageDecoder::decode(text(fixtures::make_png(200, 100)), 100);
  ASSERT_TRUE(full && half);
  for (auto [x, y] : {std::pair{0, 0}, {99, 49}, {50, 25}}) {
    for (int c = 0; c < 3; ++c) {
      const int scaled = half->rgba[(y * 100 + x) * 4 + c];
      // Pixel (x, y) of the half picture covers a block of 2 x 2 source pixels, and the comparison
      // takes the block's first one: (99, 49) against (198, 98). The tolerance of 12 leaves room
      // for the gradient within the block.
      const int source = full->rgba[((2 * y) * 200 + 2 * x) * 4 + c];
      EXPECT_NEAR(scaled, source, 12) << x << "," << y;
    }
    EXPECT_EQ(half->rgba[(y * 100 + x) * 4 + 3], 255);
  }
}

TEST(SharedCardImageDecoder, AppliesTheExifOrientation) {
  const std::string plain = text(fixtures::make_jpeg(64, 32, 7));
  // The same compressed data is decoded with and without the EXIF segment, and 64 x 32 is below
  // the default bound, so no scaling blurs the comparison and pixels must match exactly.
  const auto upright = SharedCardImageDecoder::decode(plain);
  ASSERT_TRUE(upright);
  struct Case {
    int orientation;
    int width, height;
    // Where the stored pixel (x, y) appears.
    std::pair<int, int> (*place)(int x, int y);
  };
  // Under orientation 6 the stored pixel (0, 0) lands at (31, 0), the top right corner, which is a
  // quarter turn clockwise; under 8 it lands at (0, 63), the bottom left.
  const Case cases[] = {
      {1, 64, 32, [](int x, int y) { return std::pair{x, y}; }},
      {3, 64, 32, [](int x, int y) { return std::pair{63 - x, 31 - y}; }},
      {6, 32, 64, [](int x, int y) { return std::pair{31 - y, x}; }},
      {8, 32, 64, [](int x, int y) { return std::pair{y, 63 - x}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const auto turned = SharedCardImageDecoder::decode(withOrientation(plain, c.orientation));
    ASSERT_TRUE(turned);
    ASSERT_EQ(turned->width, c.width);
    ASSERT_EQ(turned->height, c.height);
    // Counted rather than expected one by one, so a wrong turn reports one failure instead of up
    // to 2048.
    int mismatches = 0;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 64; ++x) {
        const auto [tx, ty] = c.place(x, y);
        mismatches += turned->pixel(tx, ty) != upright->pixel(x, y);
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
  // Turned and bounded: the longest side is still the bound.
  const auto small = SharedCardImageDecoder::decode(withOrientation(plain, 6), 16);
  ASSERT_TRUE(small);
  // 64 x 32 is fitted to 16 x 8 first and then turned.
  EXPECT_EQ(small->width, 8);
  EXPECT_EQ(small->height, 16);
}

TEST(SharedCardImageDecoder, RefusesWhatIsNoWholeImage) {
  const std::string jpeg = text(fixtures::make_jpeg(200, 100));
  const std::string png = text(fixtures::make_png(200, 100));
  // The cases stop at different checks. 65535 squared passes the side limit but exceeds the pixel
  // limit, while 100000 x 10 is only a million pixels and fails on its width. The truncated files
  // still have a good header, so they are refused while the picture data is read.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "this is no picture at all"},
      {"jpeg start only", std::string("\xFF\xD8\xFF", 3)},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
      {"png signature only", png.substr(0, 8)},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"png of declared 65535 squared, data of 200x100", withDeclaredSize(png, 65535, 65535)},
      {"png wider than any card", withDeclaredSize(png, 100000, 10)},
      {"png of no pixels", withDeclaredSize(png, 0, 100)},
      {"jpeg of declared 65000 squared, data of 200x100", withFrameSize(jpeg, 65000, 65000)},
      {"jpeg of no pixels", withFrameSize(jpeg, 0, 100)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(SharedCardImageDecoder::decode(c.bytes)) << c.name;
  }
}

// ---- pictures whose few bytes declare an enormous size ----

std::string pngChunk(const std::string& type, const std::string& data) {
  // The checksum covers type and data, whereas the length field counts the data alone.
  const std::string typed = type + data;
  const auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size())));
  return bigEndian(std::uint32_t(data.size()), 4) + typed + bigEndian(crc, 4);
}

// A grey PNG of `width` x `height` whose every pixel is 0: the picture data compresses about a
// thousand to one, so a few hundred kilobytes stand for hundreds of megapixels.
std::string pngOfZeros(std::uint32_t width, std::uint32_t height) {
  z_stream stream{};
  // Window bits of 15 produce the zlib wrapper that PNG requires, and Z_RLE suits data that is one
  // long run.
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 9, Z_RLE), Z_OK);
  std::string row(std::size_t(width) + 1, '\0');  // the filter byte, then the row
  std::string compressed;
  std::vector<unsigned char> out(1 << 16);
  // Runs one round more than there are rows: the last feeds no input and only finishes the stream.
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    stream.next_in = reinterpret_cast<Bytef*>(row.data());
    stream.avail_in = last ? 0 : uInt(row.size());
    // A completely filled output buffer means deflate may hold more, so it is called again until
    // some space is left over.
    do {
      stream.next_out = out.data();
      stream.avail_out = uInt(out.size());
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.append(reinterpret_cast<const char*>(out.data()), out.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         pngChunk("IHDR", bigEndian(width, 4) + bigEndian(height, 4) + std::string("\x08\0\0\0\0", 5)) +
         pngChunk("IDAT", compressed) + pngChunk("IEND", "");
}

// Crosses the pipe as raw bytes, so it must stay trivially copyable; a string or vector member
// would carry a pointer into the child's memory.
struct ChildDecode {
  bool finished = false;  // false: the decoder was still at work when the child was stopped
  bool decoded = false;
  long grownKilobytes = 0;  // the child's peak resident memory above what it started with
  double seconds = 0;
};

// Decodes `bytes` in a child process, so that its peak memory is its own to measure; a decoder
// still at work after `stopAfter` is stopped.
ChildDecode decodeInChild(const std::string& bytes, unsigned stopAfterSeconds) {
  int channel[2];
  if (::pipe(channel) != 0) return {};
  const pid_t child = ::fork();
  // If the alarm fires, its signal ends the child before it writes a report. The child leaves
  // through _exit, so it neither runs the test program's exit handlers nor flushes output buffers
  // copied from the parent.
  if (child == 0) {
    ::close(channel[0]);
    ::alarm(stopAfterSeconds);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    ChildDecode report;
    report.decoded = SharedCardImageDecoder::decode(bytes).has_value();
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::getrusage(RUSAGE_SELF, &after);
    report.grownKilobytes = after.ru_maxrss - before.ru_maxrss;
    report.finished = true;
    (void)!::write(channel[1], &report, sizeof report);
    ::_exit(0);
  }
  ::close(channel[1]);
  ChildDecode report;
  // The parent has closed its own write end by now; otherwise this read would wait forever after a
  // child was killed. An incomplete report falls back to the defaults, with finished false.
  if (::read(channel[0], &report, sizeof report) != ssize_t(sizeof report)) report = {};
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return report;
}

TEST(SharedCardImageDecoder, RefusesPictureBombsQuicklyInBoundedMemory) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"progressive jpeg declaring 40000 x 40000", progressiveJpeg(40000, 40000, 0x22)},
      // Under the pixel cap, but its coefficients alone would take some 290 MB.
      {"progressive jpeg of 7000 x 7000 in full colour resolution", progressiveJpeg(7000, 7000)},
      {"png of 12000 x 12000 zeros", pngOfZeros(12000, 12000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.bytes.size(), 600u << 10);
    const ChildDecode run = decodeInChild(c.bytes, 5);
    EXPECT_TRUE(run.finished) << "the decoder was still at work after 5 s";
    // Without a report the remaining fields are defaults, and decoded = false would pass for a
    // refusal.
    if (!run.finished) continue;
    EXPECT_FALSE(run.decoded);
    // Leaves room above the 128 MiB that libjpeg may take.
    EXPECT_LT(run.grownKilobytes, 200 * 1024);
    EXPECT_LT(run.seconds, 2.0);
  }
}

}  // namespace
}  // namespace pandrel::sharedcard

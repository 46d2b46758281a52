#include "shared_card_image_decoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "image_scaler.h"

namespace pandrel::sharedcard {
namespace {

// Either side above this is no card picture; refusing it keeps a forged header from asking for
// rows of gigabytes.
constexpr std::uint32_t kMaxSourceSide = 65535;

// Whether a header's size is a picture a card may hold: both sides within kMaxSourceSide, and no
// more than SharedCardImageDecoder::maxSourcePixels in all. A few bytes may declare any size; the
// work and memory of decoding follow the declared size, so this is decided before either starts.
bool isCardSize(std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && width <= kMaxSourceSide && height <= kMaxSourceSide &&
         std::uint64_t(width) * height <= SharedCardImageDecoder::maxSourcePixels;
}

// What libjpeg may allocate for one picture. A progressive JPEG holds every coefficient of the
// full-size picture (two bytes per sample) whatever the output scale; a picture that needs more
// than this is refused rather than paged to disk (libjpeg has no backing store here).
constexpr long kMaxJpegMemory = 128L << 20;

// ---- JPEG ----------------------------------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool warned = false;
};

void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }

void jpegMessage(j_common_ptr info, int level) {
  // libjpeg papers over a file that ends early, or whose picture data runs out before the frame
  // it declares is filled, with a warning and grey rows; such a file is no card.
  const int code = info->err->msg_code;
  if (level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) {
    reinterpret_cast<JpegErrors*>(info->err)->warned = true;
  }
}

struct JpegDecompress {
  jpeg_decompress_struct info{};
  ~JpegDecompress() { jpeg_destroy_decompress(&info); }
};

// Everything the longjmp may skip lives outside decodeJpeg's frame that calls setjmp.
struct JpegState {
  JpegErrors errors;
  JpegDecompress jpeg;
  std::unique_ptr<ImageScaler> scaler;
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t> rgba;
  int orientation = 1;
};

bool runJpeg(JpegState& s, std::string_view bytes, int maxPixelSize) {
  jpeg_decompress_struct& info = s.jpeg.info;
  if (setjmp(s.errors.jump)) return false;
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
  if (!isCardSize(info.image_width, info.image_height)) return false;
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1) {
      const int found = exifOrientation(marker->data, marker->data_length);
      if (found != 1) {
        s.orientation = found;
        break;
      }
    }
  }
  int outWidth = 0, outHeight = 0;
  ImageScaler::fittedSize(int(info.image_width), int(info.image_height), maxPixelSize, outWidth, outHeight);
  // The smallest of libjpeg's scales n/8 whose result still covers the thumbnail.
  const int longest = int(std::max(info.image_width, info.image_height));
  const int target = std::max(outWidth, outHeight);
  int numerator = 8;
  for (int n = 1; n <= 8; ++n) {
    if ((std::int64_t(longest) * n + 7) / 8 >= target) {
      numerator = n;
      break;
    }
  }
  info.scale_num = numerator;
  info.scale_denom = 8;
  info.out_color_space = JCS_RGB;
  jpeg_calc_output_dimensions(&info);
  const int width = int(info.output_width), height = int(info.output_height);
  ImageScaler::fittedSize(width, height, maxPixelSize, outWidth, outHeight);
  // A progressive picture is read whole here: one that ran out of data is refused before any row.
  if (!jpeg_start_decompress(&info) || s.errors.warned) return false;
  s.scaler = std::make_unique<ImageScaler>(width, height, outWidth, outHeight);
  s.row.resize(static_cast<std::size_t>(width) * info.output_components);
  s.rgba.resize(static_cast<std::size_t>(width) * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {s.row.data()};
    if (jpeg_read_scanlines(&info, rows, 1) != 1) return false;
    if (s.errors.warned) return false;
    for (int x = 0; x < width; ++x) {
      std::memcpy(&s.rgba[x * 4], &s.row[x * 3], 3);
      s.rgba[x * 4 + 3] = 255;
    }
    s.scaler->addRow(s.rgba.data());
  }
  jpeg_finish_decompress(&info);
  return !s.errors.warned && s.scaler->complete();
}

std::optional<SharedCardImage> decodeJpeg(std::string_view bytes, int maxPixelSize) {
  JpegState s;
  s.jpeg.info.err = jpeg_std_error(&s.errors.manager);
  s.errors.manager.error_exit = jpegFail;
  s.errors.manager.emit_message = jpegMessage;
  jpeg_create_decompress(&s.jpeg.info);
  s.jpeg.info.mem->max_memory_to_use = kMaxJpegMemory;
  if (!runJpeg(s, bytes, maxPixelSize)) return std::nullopt;
  return oriented(s.scaler->finish(), s.orientation);
}

// ---- PNG -----------------------------------------------------------------------------------

struct PngInput {
  std::string_view bytes;
  std::size_t offset = 0;
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (input->bytes.size() - input->offset < length) png_error(png, "truncated");
  std::memcpy(out, input->bytes.data() + input->offset, length);
  input->offset += length;
}

void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarn(png_structp, png_const_charp) {}

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngInput input;
  std::unique_ptr<ImageScaler> scaler;
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t> whole;  // interlaced pictures only
  ~PngState() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// An interlaced PNG delivers its rows in seven passes, so it is only read when the whole picture
// may be held: at most this many pixels.
constexpr std::uint64_t kMaxInterlacedPixels = 4096ull * 4096ull;

bool runPng(PngState& s, int maxPixelSize) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_read_fn(s.png, &s.input, pngRead);
  png_set_user_limits(s.png, kMaxSourceSide, kMaxSourceSide);
  png_set_chunk_malloc_max(s.png, 8u << 20);
  png_read_info(s.png, s.info);  // the chunks before the picture data; nothing is inflated yet
  const png_uint_32 width = png_get_image_width(s.png, s.info);
  const png_uint_32 height = png_get_image_height(s.png, s.info);
  if (!isCardSize(width, height)) return false;
  const int bitDepth = png_get_bit_depth(s.png, s.info);
  const int colorType = png_get_color_type(s.png, s.info);
  const bool interlaced = png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE;
  if (bitDepth == 16) png_set_strip_16(s.png);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
  if (png_get_valid(s.png, s.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s.png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(s.png);
  png_set_filler(s.png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  if (png_get_rowbytes(s.png, s.info) != std::size_t(width) * 4) return false;

  int outWidth = 0, outHeight = 0;
  ImageScaler::fittedSize(int(width), int(height), maxPixelSize, outWidth, outHeight);
  s.scaler = std::make_unique<ImageScaler>(int(width), int(height), outWidth, outHeight);
  if (!interlaced) {
    s.row.resize(std::size_t(width) * 4);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(s.png, s.row.data(), nullptr);
      s.scaler->addRow(s.row.data());
    }
  } else {
    if (std::uint64_t(width) * height > kMaxInterlacedPixels) return false;
    s.whole.assign(std::size_t(width) * height * 4, 0);
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(s.png, &s.whole[std::size_t(y) * width * 4], nullptr);
    }
    for (png_uint_32 y = 0; y < height; ++y) s.scaler->addRow(&s.whole[std::size_t(y) * width * 4]);
  }
  png_read_end(s.png, nullptr);
  return s.scaler->complete();
}

std::optional<SharedCardImage> decodePng(std::string_view bytes, int maxPixelSize) {
  PngState s;
  s.input.bytes = bytes;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngWarn);
  if (!s.png) return std::nullopt;
  s.info = png_create_info_struct(s.png);
  if (!s.info) return std::nullopt;
  if (!runPng(s, maxPixelSize)) return std::nullopt;
  return s.scaler->finish();
}

}  // namespace

std::optional<SharedCardImage> SharedCardImageDecoder::decode(std::string_view bytes, int maxPixelSize) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return decodeJpeg(bytes, maxPixelSize);
  if (bytes.size() >= 8 && png_sig_cmp(data, 0, 8) == 0) return decodePng(bytes, maxPixelSize);
  return std::nullopt;
}

}  // namespace pandrel::sharedcard

/*
 * Paints a test picture from a formula and encodes it as JPEG or PNG in memory, and reads JPEG
 * bytes back. The public functions prepare the pixels and a heap-held state, then pass pointers to
 * a run_ function that makes the library calls. Library errors jump back to the setjmp there and
 * become `false`, which the makers turn into std::runtime_error and the JPEG readers into nullopt.
 * The state's destructor frees the library objects on either path.
 */
#include "testing/images.h"

#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace pandrel::fixtures {
namespace {

// Red grows from left to right, green from top to bottom, and the seed shifts both with
// wrap-around: for width 640, x = 639 and seed 11, red is (255 + 407) & 0xFF = 150. Blue is 184 on
// the diagonal stripes and 71 between them for that seed; a stripe covers 8 of every 32 steps of x
// + y. A side of one pixel divides by 1, not 0.
void pixel(int x, int y, int width, int height, std::uint32_t seed, std::uint8_t out[3]) {
  const int r = (x * 255) / (width > 1 ? width - 1 : 1);
  const int g = (y * 255) / (height > 1 ? height - 1 : 1);
  const bool stripe = ((x + y) / 8) % 4 == 0;
  out[0] = static_cast<std::uint8_t>((r + seed * 37) & 0xFF);
  out[1] = static_cast<std::uint8_t>((g + seed * 91) & 0xFF);
  out[2] = static_cast<std::uint8_t>(stripe ? 255 - ((seed * 53) & 0x7F) : ((seed * 53) & 0x7F));
}

// `mgr` must stay the first member: jpeg_fail() gets a pointer to it and casts that to the whole
// struct to reach `jump`.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, and its default ends the process, so this jumps
// back into the run_ function that called setjmp.
void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

// The zeroed `cinfo` lets the destructor run even if jpeg_create_compress was never reached.
// `buffer` starts null so that jpeg_mem_dest allocates it with malloc, hence std::free.
struct CompressState {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~CompressState() {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

struct DecompressState {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  ~DecompressState() { jpeg_destroy_decompress(&cinfo); }
};

// longjmp runs no C++ destructors, so this function keeps only plain locals and gets its vectors
// and state by pointer from the caller.
bool run_compress(CompressState* s, const std::vector<std::uint8_t>* pixels, int width, int height, int quality,
                  bool grayscale) {
  s->cinfo.err = jpeg_std_error(&s->err.mgr);
  s->err.mgr.error_exit = jpeg_fail;
  if (setjmp(s->err.jump)) return false;
  jpeg_create_compress(&s->cinfo);
  jpeg_mem_dest(&s->cinfo, &s->buffer, &s->size);
  s->cinfo.image_width = static_cast<JDIMENSION>(width);
  s->cinfo.image_height = static_cast<JDIMENSION>(height);
  s->cinfo.input_components = grayscale ? 1 : 3;
  s->cinfo.in_color_space = grayscale ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&s->cinfo);
  jpeg_set_quality(&s->cinfo, quality, TRUE);
  jpeg_start_compress(&s->cinfo, TRUE);
  const size_t stride = static_cast<size_t>(width) * (grayscale ? 1 : 3);
  while (s->cinfo.next_scanline < s->cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels->data() + s->cinfo.next_scanline * stride);
    jpeg_write_scanlines(&s->cinfo, &row, 1);
  }
  jpeg_finish_compress(&s->cinfo);
  return true;
}

// With null `pixels` it stops after the header. `size` is filled before any pixel is decoded, so
// it may hold values even when the result is false.
bool run_decompress(DecompressState* s, const std::vector<std::uint8_t>* bytes, ImageSize* size,
                    std::vector<std::uint8_t>* pixels) {
  s->cinfo.err = jpeg_std_error(&s->err.mgr);
  s->err.mgr.error_exit = jpeg_fail;
  s->err.mgr.emit_message = jpeg_quiet;
  if (setjmp(s->err.jump)) return false;
  jpeg_create_decompress(&s->cinfo);
  jpeg_mem_src(&s->cinfo, bytes->data(), static_cast<unsigned long>(bytes->size()));
  if (jpeg_read_header(&s->cinfo, TRUE) != JPEG_HEADER_OK) return false;
  size->width = static_cast<int>(s->cinfo.image_width);
  size->height = static_cast<int>(s->cinfo.image_height);
  if (!pixels) return true;
  // Must come after the header, which sets the default colour space, and before the start, which
  // fixes it; grayscale files then also give 3 bytes per pixel.
  s->cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&s->cinfo);
  pixels->resize(static_cast<size_t>(s->cinfo.output_width) * s->cinfo.output_height * 3);
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    JSAMPROW row = pixels->data() + static_cast<size_t>(s->cinfo.output_scanline) * s->cinfo.output_width * 3;
    jpeg_read_scanlines(&s->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&s->cinfo);
  return true;
}

struct PngWriteState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<std::uint8_t> out;
  ~PngWriteState() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// A null flush callback would make libpng fall back to its stdio default, which treats the io
// pointer as a FILE.
void png_flush_nothing(png_structp) {}

bool run_png_write(PngWriteState* s, const std::vector<std::vector<std::uint8_t>>* rows, int width, int height,
                   int color_type, int bit_depth, const std::vector<png_color>* palette) {
  s->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!s->png) return false;
  s->info = png_create_info_struct(s->png);
  if (!s->info) return false;
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_write_fn(s->png, &s->out, png_append, png_flush_nothing);
  png_set_IHDR(s->png, s->info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bit_depth,
               color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (palette)
    png_set_PLTE(s->png, s->info, const_cast<png_colorp>(palette->data()), static_cast<int>(palette->size()));
  png_write_info(s->png, s->info);
  for (const auto& row : *rows) png_write_row(s->png, const_cast<png_bytep>(row.data()));
  png_write_end(s->png, nullptr);
  return true;
}

}  // namespace

std::vector<std::uint8_t> make_jpeg(int width, int height, std::uint32_t seed, int quality, bool grayscale) {
  std::vector<std::uint8_t> pixels(static_cast<size_t>(width) * height * (grayscale ? 1 : 3));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t rgb[3];
      pixel(x, y, width, height, seed, rgb);
      if (grayscale) {
        pixels[static_cast<size_t>(y) * width + x] = static_cast<std::uint8_t>((rgb[0] + rgb[1] + rgb[2]) / 3);
      } else {
        std::copy(rgb, rgb + 3, pixels.begin() + (static_cast<size_t>(y) * width + x) * 3);
      }
    }
  }
  auto state = std::make_unique<CompressState>();
  if (!run_compress(state.get(), &pixels, width, height, quality, grayscale))
    throw std::runtime_error("jpeg encoding failed");
  return std::vector<std::uint8_t>(state->buffer, state->buffer + state->size);
}

std::vector<std::uint8_t> make_png(int width, int height, PngLayout layout, std::uint32_t seed) {
  int color_type = PNG_COLOR_TYPE_RGB;
  int channels = 3;
  int bit_depth = 8;
  switch (layout) {
    case PngLayout::Gray: color_type = PNG_COLOR_TYPE_GRAY; channels = 1; break;
    case PngLayout::GrayAlpha: color_type = PNG_COLOR_TYPE_GRAY_ALPHA; channels = 2; break;
    case PngLayout::Rgb: break;
    case PngLayout::Rgba: color_type = PNG_COLOR_TYPE_RGB_ALPHA; channels = 4; break;
    case PngLayout::Palette: color_type = PNG_COLOR_TYPE_PALETTE; channels = 1; break;
    case PngLayout::Rgb16: bit_depth = 16; break;
  }
  std::vector<png_color> palette;
  // The seed reaches a palette picture only through the red values here; the indexes drawn below
  // are the same for every seed.
  if (layout == PngLayout::Palette) {
    for (int i = 0; i < 16; ++i) {
      palette.push_back({static_cast<png_byte>((i * 16 + seed) & 0xFF), static_cast<png_byte>(255 - i * 16),
                         static_cast<png_byte>((i * 40) & 0xFF)});
    }
  }
  const int bytes_per_sample = bit_depth / 8;
  std::vector<std::vector<std::uint8_t>> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    auto& row = rows[static_cast<size_t>(y)];
    row.resize(static_cast<size_t>(width) * channels * bytes_per_sample);
    for (int x = 0; x < width; ++x) {
      std::uint8_t rgb[3];
      pixel(x, y, width, height, seed, rgb);
      std::uint8_t* p = row.data() + static_cast<size_t>(x) * channels * bytes_per_sample;
      const std::uint8_t gray = static_cast<std::uint8_t>((rgb[0] + rgb[1] + rgb[2]) / 3);
      const std::uint8_t alpha = static_cast<std::uint8_t>((x * 7 + y * 3) & 0xFF);
      switch (layout) {
        case PngLayout::Gray: p[0] = gray; break;
        case PngLayout::GrayAlpha: p[0] = gray; p[1] = alpha; break;
        case PngLayout::Rgb: std::copy(rgb, rgb + 3, p); break;
        case PngLayout::Rgba: std::copy(rgb, rgb + 3, p); p[3] = alpha; break;
        // Blocks of 4 by 4 pixels share an index, and the modulo keeps it within the 16 entries: x
        // = 20, y = 8 gives 7.
        case PngLayout::Palette: p[0] = static_cast<std::uint8_t>(((x / 4) + (y / 4)) % 16); break;
        case PngLayout::Rgb16:
          for (int c = 0; c < 3; ++c) {
            // PNG stores 16-bit samples with the high byte first, so the colour goes before the
            // low byte taken from x.
            p[c * 2] = rgb[c];
            p[c * 2 + 1] = static_cast<std::uint8_t>(x & 0xFF);
          }
          break;
      }
    }
  }
  auto state = std::make_unique<PngWriteState>();
  if (!run_png_write(state.get(), &rows, width, height, color_type, bit_depth,
                     layout == PngLayout::Palette ? &palette : nullptr))
    throw std::runtime_error("png encoding failed");
  // `out` is a member, not a local, so without std::move it would be copied.
  return std::move(state->out);
}

// Reads just the header, so a file cut off after it still has a size.
std::optional<ImageSize> jpeg_size(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return std::nullopt;
  auto state = std::make_unique<DecompressState>();
  ImageSize size;
  if (!run_decompress(state.get(), &bytes, &size, nullptr)) return std::nullopt;
  return size;
}

std::optional<std::vector<std::uint8_t>> decode_jpeg_rgb(const std::vector<std::uint8_t>& bytes, ImageSize* size) {
  if (bytes.empty()) return std::nullopt;
  auto state = std::make_unique<DecompressState>();
  ImageSize local;
  std::vector<std::uint8_t> pixels;
  if (!run_decompress(state.get(), &bytes, size ? size : &local, &pixels)) return std::nullopt;
  return pixels;
}

}  // namespace pandrel::fixtures

/*
 * Turns JPEG or PNG bytes into packed 8-bit RGB, resizes such pictures and writes them back as
 * JPEG. The bytes' signature picks the decoder, and each decoder or encoder call keeps its library
 * handles and buffers in a heap-allocated state object that the C-style worker function fills. A
 * library error jumps back into that worker, which returns false, and the public function then
 * builds the ImageError before the state is destroyed. Resampling needs no library: it computes
 * weights per axis, filters vertically into floats, then horizontally into bytes. No state is
 * shared between calls.
 */
#include "image.h"

#include <cstdio>  // jpeglib.h needs FILE

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>

namespace engine::contacts::image {
namespace {

// ---- JPEG ---------------------------------------------------------------------------------------------

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// setjmp point of the call in progress. Everything that must be released lives in the state objects
// below, whose destructors run after the jump has returned normally from the C-style function.
struct JpegErrorManager {
  // Must stay the first member: libjpeg hands back a pointer to this base struct, and the handlers
  // cast it to the whole JpegErrorManager.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // The jump lands in whichever of jpeg_decode or jpeg_encode is running, since both set the jump
  // point before their first libjpeg call that can fail. The text was formatted beforehand, while
  // cinfo still describes the error.
  std::longjmp(err->jump, 1);
}

// Warnings stay silent, except a premature end of data, which makes the picture a failure rather than
// a grey-filled one.
void jpeg_emit_message(j_common_ptr cinfo, int level) {
  // Negative levels are warnings and the others are trace output. The text is written directly
  // because this path bypasses error_exit and its formatting.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "truncated JPEG data");
    std::longjmp(err->jump, 1);
  }
}

// Zero-initialising cinfo lets the destructor run even if creation failed early, because
// jpeg_destroy_decompress skips a struct without a memory manager. The image and row buffers live
// here rather than as locals of jpeg_decode, so a longjmp does not skip their destructors.
struct JpegDecodeState {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err{};
  RgbImage image;
  std::vector<std::uint8_t> row;
  const char* failure = nullptr;
  ~JpegDecodeState() { jpeg_destroy_decompress(&cinfo); }
};

// Returns true on success; on failure the state's err.message (or failure) says why.
bool jpeg_decode(JpegDecodeState* s, const std::uint8_t* data, size_t size) {
  s->cinfo.err = jpeg_std_error(&s->err.mgr);
  s->err.mgr.error_exit = jpeg_error_exit;
  s->err.mgr.emit_message = jpeg_emit_message;
  // Control arrives here a second time, with a nonzero value, after any libjpeg error below. The
  // error manager has to be installed first, because creating the decompressor can already fail.
  // On this path failure stays null, so the caller reports err.message.
  if (setjmp(s->err.jump)) return false;
  jpeg_create_decompress(&s->cinfo);
  jpeg_mem_src(&s->cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&s->cinfo, TRUE) != JPEG_HEADER_OK) {
    s->failure = "no JPEG image";
    return false;
  }
  // Checked between reading the header and starting decompression, so an oversized picture is
  // refused before the large buffers are allocated. At the limit of 40,000,000 pixels the RGB
  // buffer takes 120,000,000 bytes.
  const std::uint64_t pixels = std::uint64_t{s->cinfo.image_width} * s->cinfo.image_height;
  if (pixels == 0 || pixels > kMaxPixels) {
    s->failure = "picture too large";
    return false;
  }
  // libjpeg converts YCCK to CMYK but neither of them to RGB, so four-component pictures are
  // decoded as CMYK and converted by hand below. Grey and YCbCr go to RGB inside the library.
  const bool cmyk = s->cinfo.jpeg_color_space == JCS_CMYK || s->cinfo.jpeg_color_space == JCS_YCCK;
  s->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&s->cinfo);
  const std::uint32_t width = s->cinfo.output_width;
  const std::uint32_t height = s->cinfo.output_height;
  const int components = s->cinfo.output_components;
  s->image.width = width;
  s->image.height = height;
  s->image.pixels.resize(static_cast<size_t>(width) * height * 3);
  s->row.resize(static_cast<size_t>(width) * static_cast<size_t>(components));
  // Files with an Adobe marker store CMYK inverted, so 255 means no ink. The sample can then be
  // used directly as brightness; otherwise it is subtracted from 255.
  const bool inverted = s->cinfo.saw_Adobe_marker;
  while (s->cinfo.output_scanline < height) {
    // Read before jpeg_read_scanlines, which advances output_scanline; taking it afterwards would
    // shift the picture down by one row.
    const size_t y = s->cinfo.output_scanline;
    JSAMPROW row = s->row.data();
    if (jpeg_read_scanlines(&s->cinfo, &row, 1) != 1) {
      s->failure = "truncated JPEG data";
      return false;
    }
    std::uint8_t* out = s->image.pixels.data() + y * width * 3;
    if (!cmyk) {
      std::memcpy(out, s->row.data(), static_cast<size_t>(width) * 3);
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = s->row.data() + static_cast<size_t>(x) * 4;
      const int k = inverted ? p[3] : 255 - p[3];
      for (int c = 0; c < 3; ++c) {
        const int v = inverted ? p[c] : 255 - p[c];
        // Multiplies the colour's brightness by that of black, with 127 added to round to nearest.
        // For v = 200 and k = 128 this is (25600 + 127) / 255 = 100. Both factors are at most 255,
        // so the result fits a byte.
        out[x * 3 + c] = static_cast<std::uint8_t>((v * k + 127) / 255);
      }
    }
  }
  // Reads on to the end marker, so data that stops after the last row but before that marker still
  // ends in the truncation error.
  jpeg_finish_decompress(&s->cinfo);
  return true;
}

struct JpegEncodeState {
  jpeg_compress_struct cinfo{};
  JpegErrorManager err{};
  // Starting from null makes jpeg_mem_dest allocate the output itself with malloc, which is why
  // the destructor uses free.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JpegEncodeState() {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

// Expects dimensions and a pixel buffer that encode_jpeg has already checked, since row addresses
// are computed here without bounds tests. On success the state's buffer and size describe the
// finished file.
bool jpeg_encode(JpegEncodeState* s, const RgbImage* image, int quality) {
  s->cinfo.err = jpeg_std_error(&s->err.mgr);
  s->err.mgr.error_exit = jpeg_error_exit;
  s->err.mgr.emit_message = [](j_common_ptr, int) {};
  if (setjmp(s->err.jump)) return false;
  jpeg_create_compress(&s->cinfo);
  jpeg_mem_dest(&s->cinfo, &s->buffer, &s->size);
  s->cinfo.image_width = image->width;
  s->cinfo.image_height = image->height;
  s->cinfo.input_components = 3;
  s->cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space to be set, as it derives the file's colour space from it. It also resets
  // the quantisation tables, so the quality has to be set afterwards.
  jpeg_set_defaults(&s->cinfo);
  // Out-of-range qualities are pulled in: 0 becomes 1 and 150 becomes 100. TRUE limits the
  // quantisation values to what baseline JPEG can store.
  jpeg_set_quality(&s->cinfo, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&s->cinfo, TRUE);
  const size_t stride = static_cast<size_t>(image->width) * 3;
  while (s->cinfo.next_scanline < s->cinfo.image_height) {
    // libjpeg's row type is not const, but compression just reads the samples, so the caller's
    // image stays unchanged.
    JSAMPROW row = const_cast<JSAMPROW>(image->pixels.data() + s->cinfo.next_scanline * stride);
    jpeg_write_scanlines(&s->cinfo, &row, 1);
  }
  jpeg_finish_compress(&s->cinfo);
  return true;
}

// ---- PNG ----------------------------------------------------------------------------------------------

struct PngReader {
  const std::uint8_t* data = nullptr;
  size_t size = 0;
  size_t offset = 0;
};

struct PngDecodeState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngReader reader;
  RgbImage image;
  std::vector<png_bytep> rows;
  const char* failure = nullptr;
  ~PngDecodeState() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  // Since offset does not pass size, the subtraction cannot wrap, whereas offset + length might.
  // With size 100 and offset 90, a request for 20 bytes fails because 10 remain. png_error does
  // not return, so the copy is not reached.
  if (reader->size - reader->offset < length) png_error(png, "truncated PNG data");
  std::memcpy(out, reader->data + reader->offset, length);
  reader->offset += length;
}

// libpng requires its error handler not to return. The message is dropped here, so decode_rgb
// reports its general PNG text unless failure was set.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

bool png_decode(PngDecodeState* s, const std::uint8_t* data, size_t size) {
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!s->png) return false;
  s->info = png_create_info_struct(s->png);
  if (!s->info) return false;
  if (setjmp(png_jmpbuf(s->png))) return false;
  // The reader sits in the state because libpng keeps the pointer given to png_set_read_fn and
  // uses it for every later read.
  s->reader = PngReader{data, size, 0};
  png_set_read_fn(s->png, &s->reader, png_read_memory);
  png_set_user_limits(s->png, 1u << 20, 1u << 20);
  png_read_info(s->png, s->info);
  const png_uint_32 width = png_get_image_width(s->png, s->info);
  const png_uint_32 height = png_get_image_height(s->png, s->info);
  // Widened to 64 bits first: both sides may reach 1,048,576, and 65,536 x 65,536 would already
  // wrap to 0 in 32 bits.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels == 0 || pixels > kMaxPixels) {
    s->failure = "picture too large";
    return false;
  }
  // These transforms bring the different PNG layouts to three bytes per pixel. Expanding turns
  // palettes into RGB, widens small grey samples and can turn transparency entries into alpha,
  // which strip_alpha then removes.
  png_set_expand(s->png);
  png_set_strip_16(s->png);
  png_set_strip_alpha(s->png);
  png_set_gray_to_rgb(s->png);
  png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  // The row size is meaningful after png_read_update_info has applied the transforms. The check
  // protects the buffer below, which has room for exactly three bytes per pixel: a row 100 pixels
  // wide must come to 300 bytes, not 400.
  if (png_get_rowbytes(s->png, s->info) != static_cast<size_t>(width) * 3) {
    s->failure = "unsupported PNG layout";
    return false;
  }
  s->image.width = width;
  s->image.height = height;
  s->image.pixels.resize(static_cast<size_t>(pixels) * 3);
  s->rows.resize(height);
  // Interlaced pictures are filled in several passes over the whole height, so all row pointers
  // must exist at once. They point into pixels, which must not be resized afterwards.
  for (png_uint_32 y = 0; y < height; ++y) s->rows[y] = s->image.pixels.data() + static_cast<size_t>(y) * width * 3;
  png_read_image(s->png, s->rows.data());
  return true;
}

// ---- Lanczos-3 ----------------------------------------------------------------------------------------

double sinc(double x) {
  // The limit at zero; the formula would give 0/0, and that NaN would spread through the weight
  // sum.
  if (x == 0.0) return 1.0;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double lanczos3(double x) { return std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// For every output index along one axis: the first source sample and the normalised weights.
std::vector<Taps> taps_for(std::uint32_t source_length, std::uint32_t target_length) {
  std::vector<Taps> out(target_length);
  const double ratio = static_cast<double>(source_length) / static_cast<double>(target_length);
  // When shrinking, the kernel is stretched by the ratio so that it averages all the source
  // samples an output pixel covers; when enlarging it keeps its natural width.
  const double support = std::max(1.0, ratio);
  for (std::uint32_t i = 0; i < target_length; ++i) {
    // Works with pixel centres. Going from 100 to 50 samples, output 10 has its centre at 10.5 * 2
    // = 21, and with support 2 its window runs from 15 to 26, twelve taps.
    const double center = (i + 0.5) * ratio;
    const std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(center - 3.0 * support)));
    const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(source_length) - 1,
                                                   static_cast<std::int64_t>(std::ceil(center + 3.0 * support)) - 1);
    Taps& t = out[i];
    double sum = 0.0;
    std::vector<double> raw;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double w = lanczos3((static_cast<double>(j) - center + 0.5) / support);
      raw.push_back(w);
      sum += w;
    }
    if (raw.empty() || sum == 0.0) {
      // No usable taps: take the nearest source sample.
      const auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, source_length - 1);
      t.first = static_cast<std::uint32_t>(nearest);
      t.weights = {1.0f};
      continue;
    }
    t.first = static_cast<std::uint32_t>(lo);
    t.weights.reserve(raw.size());
    // Dividing by the sum keeps flat areas flat, also at the borders where the window is cut off:
    // a uniform 200 stays 200 apart from rounding.
    for (double w : raw) t.weights.push_back(static_cast<float>(w / sum));
  }
  return out;
}

std::uint8_t to_channel(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

ImageResult<RgbImage> decode_rgb(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The length is tested before the bytes are indexed, so short or empty input falls through to
  // the unknown-format error.
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    auto state = std::make_unique<JpegDecodeState>();
    if (!jpeg_decode(state.get(), bytes.data(), bytes.size()))
      return ImageError{state->failure ? state->failure : state->err.message};
    return std::move(state->image);
  }
  if (bytes.size() >= 8 && std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin())) {
    auto state = std::make_unique<PngDecodeState>();
    if (!png_decode(state.get(), bytes.data(), bytes.size()))
      return ImageError{state->failure ? state->failure : "PNG decoding failed"};
    return std::move(state->image);
  }
  return ImageError{"the image format could not be determined"};
}

// The source's pixels must hold width * height * 3 bytes, because rows are addressed by offset
// without a check. Values stay in floating point between the passes, so rounding and clamping
// happen once, at the end.
RgbImage resample_lanczos3(const RgbImage& source, std::uint32_t width, std::uint32_t height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  if (source.width == 0 || source.height == 0 || width == 0 || height == 0) {
    out.pixels.assign(static_cast<size_t>(width) * height * 3, 0);
    return out;
  }
  if (width == source.width && height == source.height) {
    out.pixels = source.pixels;
    return out;
  }
  // Vertical pass into floating-point rows of the source width.
  const std::vector<Taps> rows = taps_for(source.height, height);
  const size_t source_stride = static_cast<size_t>(source.width) * 3;
  std::vector<float> middle(static_cast<size_t>(height) * source_stride, 0.0f);
  // Shrinking a picture, each source row feeds several output rows: rows are converted to floating
  // point once into a ring as wide as the widest window (windows only move forward).
  size_t ring_rows = 1;
  for (const Taps& t : rows) ring_rows = std::max(ring_rows, t.weights.size());
  std::vector<float> ring(ring_rows * source_stride);
  // Records which source row a slot holds, with -1 for none. In the 100 to 50 case the ring has
  // twelve slots: row 27 takes slot 3 from row 15, which the window 17 to 28 no longer needs.
  std::vector<std::int64_t> ring_holds(ring_rows, -1);
  for (std::uint32_t y = 0; y < height; ++y) {
    float* __restrict dst = middle.data() + static_cast<size_t>(y) * source_stride;
    const Taps& t = rows[y];
    auto row_at = [&](size_t k) -> const float* {
      const size_t row = static_cast<size_t>(t.first) + k;
      const size_t slot = row % ring_rows;
      float* converted = ring.data() + slot * source_stride;
      if (ring_holds[slot] != static_cast<std::int64_t>(row)) {
        const std::uint8_t* src = source.pixels.data() + row * source_stride;
        for (size_t i = 0; i < source_stride; ++i) converted[i] = static_cast<float>(src[i]);
        ring_holds[slot] = static_cast<std::int64_t>(row);
      }
      return converted;
    };
    // Four taps per sweep over the row, added one after another exactly as one tap per sweep would.
    size_t k = 0;
    for (; k + 4 <= t.weights.size(); k += 4) {
      const float w0 = t.weights[k], w1 = t.weights[k + 1], w2 = t.weights[k + 2], w3 = t.weights[k + 3];
      // The four pointers stay valid together because consecutive rows of one window fall into
      // different slots; a smaller ring would let a later conversion overwrite an earlier row.
      const float* __restrict r0 = row_at(k);
      const float* __restrict r1 = row_at(k + 1);
      const float* __restrict r2 = row_at(k + 2);
      const float* __restrict r3 = row_at(k + 3);
      for (size_t i = 0; i < source_stride; ++i) {
        // Floating-point addition is not associative, so summing the four products first could
        // change the last bits of the result.
        float acc = dst[i];
        acc += w0 * r0[i];
        acc += w1 * r1[i];
        acc += w2 * r2[i];
        acc += w3 * r3[i];
        dst[i] = acc;
      }
    }
    // Handles the zero to three taps left over: seven taps make one sweep of four and three single
    // ones.
    for (; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const float* __restrict r = row_at(k);
      for (size_t i = 0; i < source_stride; ++i) dst[i] += w * r[i];
    }
  }
  // Horizontal pass to the target width.
  const std::vector<Taps> columns = taps_for(source.width, width);
  out.pixels.resize(static_cast<size_t>(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* src = middle.data() + static_cast<size_t>(y) * source_stride;
    std::uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = columns[x];
      float acc[3] = {0.0f, 0.0f, 0.0f};
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = src + (static_cast<size_t>(t.first) + k) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += t.weights[k] * p[c];
      }
      for (int c = 0; c < 3; ++c) dst[static_cast<size_t>(x) * 3 + c] = to_channel(acc[c]);
    }
  }
  return out;
}

ImageResult<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image, int quality) {
  if (image.width == 0 || image.height == 0) return ImageError{"a picture without pixels cannot be encoded"};
  if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    return ImageError{"picture too large for JPEG"};
  // jpeg_encode trusts the dimensions when it steps through the rows, so a shorter buffer would be
  // read past its end.
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3)
    return ImageError{"pixel buffer does not match the picture size"};
  auto state = std::make_unique<JpegEncodeState>();
  if (!jpeg_encode(state.get(), &image, quality)) return ImageError{state->err.message};
  // Copies the bytes out before the state's destructor frees the library's buffer.
  return std::vector<std::uint8_t>(state->buffer, state->buffer + state->size);
}

}  // namespace engine::contacts::image

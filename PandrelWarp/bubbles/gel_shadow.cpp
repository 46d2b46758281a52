#include "bubbles/gel_shadow.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <QImage>
#include <QPainterPath>

#include "bubbles/path_coverage.h"
#include "bubbles/thread_scratch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Where the compiler can target AVX2 per function (GCC and clang, which both define __GNUC__), the
// blends, blurs and spreads also come in a version for it, taken when the processor has it.
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define PANDREL_AVX2_BLENDS 1
#include <immintrin.h>
#define PANDREL_AVX2 __attribute__((target("avx2")))
// The helpers of those versions, always inlined: a call that passes 256-bit vectors returns with
// their upper halves in use, which would slow the SSE code that follows it.
#define PANDREL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline
#endif

namespace pandrel::warp {

namespace {

// Widths of three box filters whose succession approximates a Gaussian of `sigma`
// (Kovesi, "Fast almost-Gaussian filtering").
std::array<int, 3> boxWidths(double sigma) {
  const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const double m = std::round((12 * sigma * sigma - 3.0 * lower * lower - 4.0 * 3 * lower - 3 * 3) / (-4.0 * lower - 4));
  std::array<int, 3> widths{};
  for (int i = 0; i < 3; ++i) widths[i] = i < m ? lower : upper;
  return widths;
}

// Division of a box's sum by its width, rounded, as a multiply and shift: exact for every sum of up
// to 255 × width while the width stays under 64 (every blur of the bubbles), in 32 bits.
struct NarrowBoxDivision {
  explicit NarrowBoxDivision(int width)
      : half(static_cast<std::uint32_t>(width / 2)), inverse(((1u << 20) + width - 1) / width) {}
  std::uint8_t operator()(std::uint32_t sum) const { return static_cast<std::uint8_t>(((sum + half) * inverse) >> 20); }
  std::uint32_t half;
  std::uint32_t inverse;
};

// The same for any width, in 64 bits.
struct WideBoxDivision {
  explicit WideBoxDivision(int width)
      : half(static_cast<std::uint64_t>(width / 2)), inverse(((std::uint64_t{1} << 32) + width - 1) / width) {}
  std::uint8_t operator()(std::uint32_t sum) const { return static_cast<std::uint8_t>(((sum + half) * inverse) >> 32); }
  std::uint64_t half;
  std::uint64_t inverse;
};

// One horizontal box pass of radius r over a row of `count` samples, written to `out`; outside the
// row counts as 0.
template <typename Divide>
void boxRow(const std::uint8_t* in, std::uint8_t* out, int count, int r, Divide divide) {
  std::uint32_t sum = 0;
  for (int i = 0; i <= std::min(r, count - 1); ++i) sum += in[i];
  for (int i = 0; i < count; ++i) {
    out[i] = divide(sum);
    if (i + r + 1 < count) sum += in[i + r + 1];
    if (i - r >= 0) sum -= in[i - r];
  }
}

// One vertical box pass of radius r over the whole image, row by row with a running sum per column
// (sequential memory access): `sums` holds one running sum per column, `columns` receives the
// result, which is then copied back.
template <typename Divide>
void boxColumns(std::uint8_t* bits, qsizetype bytesPerLine, int width, int height, int r, Divide divide,
                std::uint8_t* columns, std::uint32_t* sums) {
  std::fill_n(sums, width, 0u);
  for (int y = 0; y <= std::min(r, height - 1); ++y) {
    const std::uint8_t* row = bits + y * bytesPerLine;
    for (int x = 0; x < width; ++x) sums[x] += row[x];
  }
  for (int y = 0; y < height; ++y) {
    std::uint8_t* out = columns + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (int x = 0; x < width; ++x) out[x] = divide(sums[x]);
    if (y + r + 1 < height) {
      const std::uint8_t* add = bits + (y + r + 1) * bytesPerLine;
      for (int x = 0; x < width; ++x) sums[x] += add[x];
    }
    if (y - r >= 0) {
      const std::uint8_t* remove = bits + (y - r) * bytesPerLine;
      for (int x = 0; x < width; ++x) sums[x] -= remove[x];
    }
  }
  for (int y = 0; y < height; ++y) {
    std::copy_n(columns + static_cast<std::size_t>(y) * static_cast<std::size_t>(width), width, bits + y * bytesPerLine);
  }
}

// Both passes of one box over the image.
template <typename Divide>
void boxPasses(std::uint8_t* bits, qsizetype bytesPerLine, int width, int height, int r, std::uint8_t* line,
               std::uint8_t* columns, std::uint32_t* sums) {
  const Divide divide(2 * r + 1);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bits + y * bytesPerLine;
    boxRow(row, line, width, r, divide);
    std::copy_n(line, width, row);
  }
  boxColumns(bits, bytesPerLine, width, height, r, divide, columns, sums);
}

#if defined(PANDREL_AVX2_BLENDS)
// NarrowBoxDivision on sixteen sums in 16-bit lanes: a high multiply and a shift, with the shift
// chosen so that the multiplier's error stays below one part in 256 × width (width − 1), which
// keeps the quotient exact for every sum of up to 255 × width while the width stays under 64.
struct BoxDivisionAvx2 {
  explicit BoxDivisionAvx2(int width) : half(width / 2) {
    while (256 * width * (width - 1) >= (1 << (16 + shift))) ++shift;
    multiplier = ((1 << (16 + shift)) + width - 1) / width;
  }
  PANDREL_AVX2_INLINE __m128i operator()(__m256i sums) const {
    const __m256i rounded = _mm256_add_epi16(sums, _mm256_set1_epi16(static_cast<short>(half)));
    const __m256i quotients = _mm256_srl_epi16(
        _mm256_mulhi_epu16(rounded, _mm256_set1_epi16(static_cast<short>(multiplier))), _mm_cvtsi32_si128(shift));
    return _mm_packus_epi16(_mm256_castsi256_si128(quotients), _mm256_extracti128_si256(quotients, 1));
  }
  int half;
  int shift = 0;
  int multiplier = 0;
};

// Sixteen samples as 16-bit lanes.
PANDREL_AVX2_INLINE __m256i sixteenSamples(const std::uint8_t* at) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

// boxPasses for a box under 64 wide over an image at least 16 wide, sixteen columns at a time (the
// last sixteen ending at the row's end, writing again what they overlap).
PANDREL_AVX2 void boxPassesAvx2(std::uint8_t* bits, qsizetype bytesPerLine, int width, int height, int r,
                                std::uint8_t* line, std::uint8_t* columns) {
  const BoxDivisionAvx2 divide(2 * r + 1);
  // Each row, copied with r zeros either side, summed over 2r + 1 samples per column.
  std::fill_n(line, r, std::uint8_t{0});
  std::fill_n(line + r + width, r, std::uint8_t{0});
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bits + y * bytesPerLine;
    std::copy_n(row, width, line + r);
    for (int x = 0; x < width; x += 16) {
      const int at = std::min(x, width - 16);
      __m256i sums = _mm256_setzero_si256();
      for (int k = 0; k <= 2 * r; ++k) sums = _mm256_add_epi16(sums, sixteenSamples(line + at + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + at), divide(sums));
    }
  }
  // Each block of sixteen columns with running sums down the rows, into `columns`, then back.
  for (int x = 0; x < width; x += 16) {
    const int at = std::min(x, width - 16);
    __m256i sums = _mm256_setzero_si256();
    for (int y = 0; y <= std::min(r, height - 1); ++y) {
      sums = _mm256_add_epi16(sums, sixteenSamples(bits + y * bytesPerLine + at));
    }
    for (int y = 0; y < height; ++y) {
      std::uint8_t* out = columns + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + at;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), divide(sums));
      if (y + r + 1 < height) sums = _mm256_add_epi16(sums, sixteenSamples(bits + (y + r + 1) * bytesPerLine + at));
      if (y - r >= 0) sums = _mm256_sub_epi16(sums, sixteenSamples(bits + (y - r) * bytesPerLine + at));
    }
  }
  for (int y = 0; y < height; ++y) {
    std::copy_n(columns + static_cast<std::size_t>(y) * static_cast<std::size_t>(width), width, bits + y * bytesPerLine);
  }
}
#endif

// An outline's antialiased coverage, a byte per device pixel of `rect`.
struct CoveragePlane {
  const std::uint8_t* bits = nullptr;
  QRect rect;
  const std::uint8_t* at(int deviceX, int deviceY) const {
    return bits + static_cast<std::size_t>(deviceY - rect.y()) * static_cast<std::size_t>(rect.width()) +
           (deviceX - rect.x());
  }
};

// An outline's coverage kept between calls: the gel bubble cuts its inner light and its rim to the
// same outline that its shadows leave out and its fills fill, at the same transform. Kept as runs
// and as a plane of bytes over `plane.rect`, with per row a run of device columns
// [coveredFrom, coveredTo) that the outline covers whole.
struct KeptCoverage {
  bool valid = false;
  QPainterPath path;
  QTransform transform;
  ColumnStrip leftOut;
  PathCoverage runs;
  Scratch<std::uint8_t> bytes;
  Scratch<int> covered;
  CoveragePlane plane;
  const int* coveredFrom = nullptr;
  const int* coveredTo = nullptr;
  void release() {
    if (plane.rect.width() * static_cast<std::size_t>(plane.rect.height()) > kKeptScratchBytes) valid = false;
    bytes.release();
    covered.release();
    runs.release();
  }
};

struct ShadowScratch {
  Scratch<QRgb> shape;
  std::vector<Scratch<std::uint8_t>> masks;  // one per shadow of a call
  Scratch<std::uint8_t> columns;
  Scratch<std::uint32_t> sums;
  Scratch<std::uint8_t> line;
  Scratch<QRgb> layer;
  std::array<KeptCoverage, 2> kept;
  PathCoverage fill;
  Scratch<int> weights;
  Scratch<std::uint8_t> rows;
  Scratch<QRgb> colors;
  Scratch<QRgb> column;
  Scratch<std::uint8_t> strengths;
  Scratch<std::uint8_t> blocks;
  void release() {
    shape.release();
    for (auto& mask : masks) mask.release();
    columns.release();
    sums.release();
    line.release();
    layer.release();
    for (auto& k : kept) k.release();
    fill.release();
    weights.release();
    rows.release();
    colors.release();
    column.release();
    strengths.release();
    blocks.release();
  }
};

ShadowScratch& scratch() {
  thread_local ShadowScratch buffers;
  return buffers;
}

// What casts a shadow: a path, filled antialiased, or a drawing in opaque colour.
struct ShadowShape {
  const QPainterPath* path = nullptr;
  const std::function<void(QPainter&)>* paint = nullptr;
};

// `shape` painted in opaque black into `image`, whose pixel (0, 0) lies at device point `origin` and
// whose pixels are `scale` device pixels wide, under `transform` (user units to device pixels).
void paintMask(QImage& image, const std::function<void(QPainter&)>& shape, const QTransform& transform,
               QPointF origin, double scale) {
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setTransform(transform * QTransform::fromTranslate(-origin.x(), -origin.y()) *
                       QTransform::fromScale(1.0 / scale, 1.0 / scale));
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  shape(painter);
}

// The coverage of `path` on a grid of `scale` device pixels per cell whose cell (0, 0) lies at device
// point `origin`, without the device columns `leftOut`, written into the cells of `grid` (a byte
// each, rows grid.width() apart); returns the cells it touches.
QRect pathMask(const QPainterPath& path, const QTransform& transform, QPointF origin, double scale, QRect grid,
               std::uint8_t* cells, ColumnStrip leftOut) {
  PathCoverage& raster = scratch().fill;
  raster.rasterize(path,
                   transform * QTransform::fromTranslate(-origin.x(), -origin.y()) *
                       QTransform::fromScale(1.0 / scale, 1.0 / scale),
                   grid, {(leftOut.from - origin.x()) / scale, leftOut.width / scale});
  raster.write(cells, static_cast<std::size_t>(grid.width()), grid);
  return raster.bounds();
}

// The same for a drawing: painted into an image in the raster engine's native format (its fast
// opaque fills), then its alpha taken.
QRect paintedMask(const std::function<void(QPainter&)>& paint, const QTransform& transform, QPointF origin,
                  double scale, QRect grid, std::uint8_t* cells) {
  QImage shape = clearedImage(scratch().shape, grid.size());
  paintMask(shape, paint, transform, origin, scale);
  int minX = grid.width(), maxX = -1, minY = grid.height(), maxY = -1;
  for (int y = 0; y < grid.height(); ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(shape.constScanLine(y));
    std::uint8_t* row = cells + static_cast<std::size_t>(y) * static_cast<std::size_t>(grid.width());
    int first = grid.width(), last = -1;
    for (int x = 0; x < grid.width(); ++x) {
      row[x] = static_cast<std::uint8_t>(in[x] >> 24);
      if (row[x] != 0) {
        first = std::min(first, x);
        last = x;
      }
    }
    if (last >= 0) {
      minX = std::min(minX, first);
      maxX = std::max(maxX, last);
      minY = std::min(minY, y);
      maxY = y;
    }
  }
  return maxY < 0 ? QRect() : QRect(QPoint(minX, minY), QPoint(maxX, maxY));
}

// c × a / 255, rounded, without a division.
std::uint32_t scaled(std::uint32_t c, std::uint32_t a) {
  const std::uint32_t t = c * a + 128;
  return (t + (t >> 8)) >> 8;
}

// Premultiplied `pixel` scaled by a / 255.
QRgb scaledPixel(QRgb pixel, std::uint32_t a) {
  return (scaled(pixel >> 24, a) << 24) | (scaled((pixel >> 16) & 0xff, a) << 16) | (scaled((pixel >> 8) & 0xff, a) << 8) |
         scaled(pixel & 0xff, a);
}

// One shadow's blurred mask on its grid: cell (i, j) covers the device pixels from
// origin + (i, j) × scale, already moved by the shadow's offset.
struct BlurredMask {
  const std::uint8_t* cells = nullptr;
  int width = 0;
  int height = 0;
  QPointF origin;
  int scale = 1;
  const std::uint8_t* zeros = nullptr;  // a row of `width` zero cells
  QRect devicePixels;  // where the mask can be other than 0, within the region asked for
  QRgb color = 0;      // premultiplied
};

// Paints, blurs and places the mask of one shadow; nothing (an empty devicePixels) when it would
// not land within `region` (device pixels).
BlurredMask blurredMask(ShadowShape shape, const ShadowCast& cast, const QTransform& transform, QRect region,
                        ColumnStrip leftOut, Scratch<std::uint8_t>& memory) {
  BlurredMask out;
  const double unit = std::sqrt(std::abs(transform.determinant()));
  const double sigma = std::max(0.0, cast.blur) * unit / 2;
  const QPointF offset(cast.offsetUp.x() * unit, -cast.offsetUp.y() * unit);
  const int margin = static_cast<int>(std::ceil(3 * sigma)) + 1;
  // At full resolution the shadow lands on whole pixels.
  const int coarse = shadowGridCell(2 * sigma);
  const QPointF shift = coarse == 1 ? QPointF(offset.toPoint()) : offset;
  // The grid's phase follows the offset's whole pixels, so that a shadow looks the same wherever
  // the region asked for starts. Only the cells whose blur can reach the region are painted.
  const QPoint phase = -offset.toPoint() - QPoint(margin + 1, margin + 1);
  const QRectF reach = QRectF(region).translated(-shift).adjusted(-margin - 1, -margin - 1, margin + 1, margin + 1);
  const int left = static_cast<int>(std::floor((reach.left() - phase.x()) / coarse));
  const int top = static_cast<int>(std::floor((reach.top() - phase.y()) / coarse));
  const int right = static_cast<int>(std::ceil((reach.right() - phase.x()) / coarse));
  const int bottom = static_cast<int>(std::ceil((reach.bottom() - phase.y()) / coarse));
  const int width = right - left, height = bottom - top;
  if (width <= 0 || height <= 0) return out;
  const QPointF origin(phase.x() + left * coarse, phase.y() + top * coarse);

  // The shape's coverage as one byte per cell, then one row of zeros for sampling beyond them.
  std::uint8_t* cells = memory.take(static_cast<std::size_t>(width) * (static_cast<std::size_t>(height) + 1));
  std::fill_n(cells + static_cast<std::size_t>(width) * static_cast<std::size_t>(height), width, std::uint8_t{0});
  const QRect grid(0, 0, width, height);
  const QRect inked = shape.path ? pathMask(*shape.path, transform, origin, coarse, grid, cells, leftOut)
                                 : paintedMask(*shape.paint, transform, origin, coarse, grid, cells);
  if (inked.isEmpty()) return out;
  const int minX = inked.left(), maxX = inked.right(), minY = inked.top(), maxY = inked.bottom();

  // Blur only the cells the shape's blur reaches; the rest stays 0.
  const int spread = margin / coarse + 2;
  const QRect blurred = QRect(QPoint(minX, minY), QPoint(maxX, maxY)).adjusted(-spread, -spread, spread, spread) &
                        QRect(0, 0, width, height);
  QImage view(cells + static_cast<std::size_t>(blurred.y()) * static_cast<std::size_t>(width) + blurred.x(),
              blurred.width(), blurred.height(), width, QImage::Format_Alpha8);
  blurAlpha(view, sigma / coarse);

  out.cells = cells;
  out.zeros = cells + static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  out.width = width;
  out.height = height;
  out.origin = origin + shift;
  out.scale = coarse;
  const QRectF landing(out.origin.x() + blurred.x() * coarse, out.origin.y() + blurred.y() * coarse,
                       blurred.width() * coarse, blurred.height() * coarse);
  out.devicePixels = landing.toAlignedRect() & region;
  out.color = qPremultiply(cast.color.rgba());
  return out;
}

// Coverage over (at least) a layer's pixels; null when not asked for.
struct LayerCoverage {
  const CoveragePlane* within = nullptr;   // scales the shadow
  const CoveragePlane* covered = nullptr;  // fully covered pixels are left out
  // Per row of `covered`, a run of device columns [from, to) that it covers whole, skipped at once.
  const int* coveredFrom = nullptr;
  const int* coveredTo = nullptr;
};

// Pixels written in place: `bits` is device pixel `origin`, rows `stride` pixels apart. Words are
// ARGB32 premultiplied, or with `rgba` the bytes of RGBA8888 premultiplied, which differ only in
// where red and blue sit: every colour is turned into the plane's order with native().
struct PixelPlane {
  QRgb* bits = nullptr;
  qsizetype stride = 0;
  QPoint origin;
  bool rgba = false;
  QRgb* at(int deviceX, int deviceY) const {
    return bits + static_cast<qsizetype>(deviceY - origin.y()) * stride + (deviceX - origin.x());
  }
  QRgb native(QRgb color) const {
    return rgba ? (color & 0xff00ff00u) | ((color >> 16) & 0xffu) | ((color & 0xffu) << 16) : color;
  }
};

#if defined(__SSE2__)
// scaled() on eight 16-bit lanes: (t + (t >> 8)) >> 8 is (t × 257) >> 16 for every t = c × a +
// 128, one multiply for two shifts and an add.
__m128i scaledLanes(__m128i c, __m128i a) {
  const __m128i t = _mm_add_epi16(_mm_mullo_epi16(c, a), _mm_set1_epi16(128));
  return _mm_mulhi_epu16(t, _mm_set1_epi16(257));
}

// Two pixels' four channels (16-bit lanes) and per pixel a value repeated over its channels.
__m128i twoPixelsOf(__m128i values, int firstPixel) {
  const __m128i pairs = _mm_unpacklo_epi16(values, values);  // v0 v0 v1 v1 v2 v2 v3 v3
  switch (firstPixel) {
    case 0: return _mm_unpacklo_epi32(pairs, pairs);
    default: return _mm_unpackhi_epi32(pairs, pairs);
  }
}
#endif

// A shadow's strength over a row: two rows of its grid, spread over the columns, blended by a
// weight of 256.
struct BlendedRows {
  const std::uint8_t* upper;
  const std::uint8_t* lower;
  std::uint32_t weight;
  std::uint32_t operator()(int i) const { return (upper[i] * (256 - weight) + lower[i] * weight + 128) >> 8; }
#if defined(__SSE2__)
  __m128i eight(int i) const {
    const __m128i zero = _mm_setzero_si128();
    const __m128i u = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(upper + i)), zero);
    const __m128i l = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lower + i)), zero);
    const __m128i sum = _mm_add_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(static_cast<short>(256 - weight))),
                                      _mm_mullo_epi16(l, _mm_set1_epi16(static_cast<short>(weight))));
    return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(128)), 8);
  }
#endif
#if defined(PANDREL_AVX2_BLENDS)
  PANDREL_AVX2_INLINE __m256i sixteen(int i) const {
    const __m256i u = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + i)));
    const __m256i l = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + i)));
    const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(static_cast<short>(256 - weight))),
                                         _mm256_mullo_epi16(l, _mm256_set1_epi16(static_cast<short>(weight))));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), 8);
  }
#endif
};

// The same strength over a whole run.
struct ConstantStrength {
  std::uint32_t value;
  std::uint32_t operator()(int) const { return value; }
#if defined(__SSE2__)
  __m128i eight(int) const { return _mm_set1_epi16(static_cast<short>(value)); }
#endif
#if defined(PANDREL_AVX2_BLENDS)
  PANDREL_AVX2_INLINE __m256i sixteen(int) const { return _mm256_set1_epi16(static_cast<short>(value)); }
#endif
};

// A strength per pixel, a byte each.
struct StrengthBytes {
  const std::uint8_t* bytes;
  std::uint32_t operator()(int i) const { return bytes[i]; }
#if defined(__SSE2__)
  __m128i eight(int i) const {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i)), _mm_setzero_si128());
  }
#endif
#if defined(PANDREL_AVX2_BLENDS)
  PANDREL_AVX2_INLINE __m256i sixteen(int i) const {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)));
  }
#endif
};

// The strength of pixel i of a span, cut to `within` and left out where `covered` is whole.
template <typename Strength>
std::uint32_t strengthAt(const Strength& strength, const std::uint8_t* within, const std::uint8_t* covered, int i) {
  std::uint32_t value = strength(i);
  if (within) value = scaled(value, within[i]);
  if (covered && covered[i] == 255) value = 0;
  return value;
}

// Columns [from, to) as compositeSpan composites them, one pixel at a time.
template <typename Strength>
void compositePixels(QRgb* out, const Strength& strength, const std::uint8_t* within, const std::uint8_t* covered,
                     int from, int to, QRgb color) {
  const std::uint32_t alpha = color >> 24;
  for (int i = from; i < to; ++i) {
    const std::uint32_t value = strengthAt(strength, within, covered, i);
    if (value != 0) out[i] = scaledPixel(color, value) + scaledPixel(out[i], 255 - scaled(alpha, value));
  }
}

// Sixteen 16-bit lanes loaded from index `count` (eight from 8 + `count`): all ones in the lanes
// of the vector's last `count` pixels, zeros before them.
alignas(64) constexpr std::uint16_t kLaneFromSixteen[32] = {
    0,      0,      0,      0,      0,      0,      0,      0,       //
    0,      0,      0,      0,      0,      0,      0,      0,       //
    0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,  //
    0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff};

#if defined(__SSE2__)
// The tint `color` (premultiplied) over eight pixels of `out` at the strengths `value` (16-bit
// lanes), with the same integer arithmetic as compositeSpan one pixel at a time; `Black` (a tint
// with no colour, only alpha, as most shadows are) leaves out the tint's channels.
template <bool Black>
void blendEight(QRgb* out, __m128i value, QRgb color) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i full = _mm_set1_epi16(255);
  const __m128i colorLanes = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(color)), zero);  // two pixels of it
  const __m128i keep = _mm_sub_epi16(full, scaledLanes(_mm_set1_epi16(static_cast<short>(color >> 24)), value));
  for (int half = 0; half < 2; ++half) {
    auto* at = reinterpret_cast<__m128i*>(out + 4 * half);
    const __m128i pixels = _mm_loadu_si128(at);
    const __m128i halfValue = half == 0 ? value : _mm_srli_si128(value, 8);
    const __m128i halfKeep = half == 0 ? keep : _mm_srli_si128(keep, 8);
    if constexpr (Black) {
      // The tint adds 255 − keep to each pixel's alpha (the top byte of its word).
      const __m128i kept = _mm_packus_epi16(scaledLanes(_mm_unpacklo_epi8(pixels, zero), twoPixelsOf(halfKeep, 0)),
                                            scaledLanes(_mm_unpackhi_epi8(pixels, zero), twoPixelsOf(halfKeep, 2)));
      const __m128i added = _mm_slli_epi32(_mm_unpacklo_epi16(_mm_sub_epi16(full, halfKeep), zero), 24);
      _mm_storeu_si128(at, _mm_add_epi32(kept, added));
    } else {
      const __m128i low = _mm_add_epi16(scaledLanes(colorLanes, twoPixelsOf(halfValue, 0)),
                                        scaledLanes(_mm_unpacklo_epi8(pixels, zero), twoPixelsOf(halfKeep, 0)));
      const __m128i high = _mm_add_epi16(scaledLanes(colorLanes, twoPixelsOf(halfValue, 2)),
                                         scaledLanes(_mm_unpackhi_epi8(pixels, zero), twoPixelsOf(halfKeep, 2)));
      _mm_storeu_si128(at, _mm_packus_epi16(low, high));
    }
  }
}
#endif

// Columns [from, to) of a row: the strength per pixel (0 … 255), cut to `within` and left out
// where `covered` is whole, then the tint `color` (premultiplied) over `out`. Eight pixels at a
// time where the processor has SSE2, with the same integer arithmetic as one at a time. Columns
// from 0 may be read, and written back unchanged: a span's last pixels go as the last eight of the
// row up to its end, those before them at strength 0 (which leaves a pixel as it is), or one at a
// time when the row has fewer.
template <typename Strength, bool Black = false>
void compositeSpan(QRgb* out, const Strength& strength, const std::uint8_t* within, const std::uint8_t* covered,
                   int from, int to, QRgb color) {
  int i = from;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i full = _mm_set1_epi16(255);
  auto eightBytes = [zero](const std::uint8_t* bytes) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)), zero);
  };
  auto strengths = [&](int at) {
    __m128i value = strength.eight(at);
    if (within) value = scaledLanes(value, eightBytes(within + at));
    if (covered) value = _mm_andnot_si128(_mm_cmpeq_epi16(eightBytes(covered + at), full), value);
    return value;
  };
  for (; i + 8 <= to; i += 8) {
    const __m128i value = strengths(i);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(value, zero)) == 0xffff) continue;
    blendEight<Black>(out + i, value, color);
  }
  if (i == to) return;
  if (to >= 8) {
    const __m128i value = _mm_and_si128(
        strengths(to - 8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLaneFromSixteen + 8 + (to - i))));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(value, zero)) != 0xffff) blendEight<Black>(out + to - 8, value, color);
    return;
  }
#endif
  compositePixels(out, strength, within, covered, i, to, color);
}

// `count` pixels of `out` under the tint `color` (premultiplied) at one strength: what
// compositeSpan does for a constant strength, four pixels at a time.
void compositeUniform(QRgb* out, int count, QRgb color, std::uint32_t strength) {
  const QRgb tint = scaledPixel(color, strength);
  const std::uint32_t keep = 255 - (tint >> 24);
  if (keep == 0) {
    std::fill_n(out, count, tint);
    return;
  }
  int i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i keepLanes = _mm_set1_epi16(static_cast<short>(keep));
  const __m128i tintPixels = _mm_set1_epi32(static_cast<int>(tint));
  for (; i + 4 <= count; i += 4) {
    auto* at = reinterpret_cast<__m128i*>(out + i);
    const __m128i pixels = _mm_loadu_si128(at);
    const __m128i low = scaledLanes(_mm_unpacklo_epi8(pixels, zero), keepLanes);
    const __m128i high = scaledLanes(_mm_unpackhi_epi8(pixels, zero), keepLanes);
    _mm_storeu_si128(at, _mm_adds_epu8(_mm_packus_epi16(low, high), tintPixels));
  }
#endif
  for (; i < count; ++i) out[i] = tint + scaledPixel(out[i], keep);
}

// Whether this thread's blends may take AVX2 (see allowWideVectors).
thread_local bool wideVectorsAllowed = true;

#if defined(PANDREL_AVX2_BLENDS)
bool processorHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// scaled() on sixteen 16-bit lanes.
PANDREL_AVX2_INLINE __m256i scaledLanes16(__m256i c, __m256i a) {
  const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(c, a), _mm256_set1_epi16(128));
  return _mm256_mulhi_epu16(t, _mm256_set1_epi16(257));
}

// Sixteen bytes as sixteen 16-bit lanes.
PANDREL_AVX2_INLINE __m256i sixteenBytes(const std::uint8_t* bytes) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}

// Sixteen 16-bit lanes as bytes, all sixteen in each 128-bit half.
PANDREL_AVX2_INLINE __m256i bytesInBothHalves(__m256i lanes) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(lanes, lanes), 0x88);
}

// For pixels 8h … 8h + 7 unpacked within 128-bit halves, the low halves' pixels [0 1 | 4 5] (row
// 2h) and the high halves' [2 3 | 6 7] (row 2h + 1): the byte of bytesInBothHalves() that each
// 16-bit channel lane takes its pixel's value from, and a zero byte above it.
constexpr std::array<std::array<std::uint8_t, 32>, 4> pixelBytes() {
  std::array<std::array<std::uint8_t, 32>, 4> table{};
  for (int row = 0; row < 4; ++row) {
    for (int lane = 0; lane < 16; ++lane) {
      const int pixel = 8 * (row / 2) + 4 * (lane / 8) + 2 * (row % 2) + (lane % 8) / 4;
      table[row][2 * lane] = static_cast<std::uint8_t>(pixel);
      table[row][2 * lane + 1] = 0x80;
    }
  }
  return table;
}
alignas(32) constexpr std::array<std::array<std::uint8_t, 32>, 4> kPixelBytes = pixelBytes();

// blendEight for sixteen pixels.
template <bool Black>
PANDREL_AVX2_INLINE void blendSixteen(QRgb* out, __m256i value, QRgb color) {
  const __m256i full = _mm256_set1_epi16(255);
  const __m256i alphaLanes = _mm256_set1_epi16(static_cast<short>(color >> 24));
  const __m256i colorLanes = _mm256_cvtepu8_epi16(_mm_set1_epi32(static_cast<int>(color)));  // four pixels of it
  const __m256i alphaChannels = _mm256_set1_epi64x(static_cast<long long>(0xffff000000000000ull));
  const __m256i keep = _mm256_sub_epi16(full, scaledLanes16(alphaLanes, value));
  if constexpr (Black) {
    // Pixels with alpha alone (a shadow cast on a clear image, or on another such shadow) change
    // only in alpha: all sixteen alphas in one vector, in the order [0-3 8-11 | 4-7 12-15] that
    // packing two vectors of eight gives and unpacking undoes.
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + 8));
    if (_mm256_testz_si256(_mm256_or_si256(first, second), _mm256_set1_epi32(0x00ffffff))) {
      const __m256i alphas = _mm256_packus_epi32(_mm256_srli_epi32(first, 24), _mm256_srli_epi32(second, 24));
      const __m256i keepInOrder = _mm256_permute4x64_epi64(keep, 0xd8);
      const __m256i blended =
          _mm256_add_epi16(scaledLanes16(alphas, keepInOrder), _mm256_sub_epi16(full, keepInOrder));
      const __m256i zero = _mm256_setzero_si256();
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_slli_epi32(_mm256_unpacklo_epi16(blended, zero), 24));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8),
                          _mm256_slli_epi32(_mm256_unpackhi_epi16(blended, zero), 24));
      return;
    }
  }
  // Eight pixels at a time as two vectors of four pixels' channels, each channel with its pixel's
  // keep and value picked out of their bytes; packing the two gives the eight back in order.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i keepBytes = bytesInBothHalves(keep);
  const __m256i valueBytes = bytesInBothHalves(value);
  for (int h = 0; h < 2; ++h) {
    auto* at = reinterpret_cast<__m256i*>(out + 8 * h);
    const __m256i pixels = _mm256_loadu_si256(at);
    __m256i blended[2];
    for (int part = 0; part < 2; ++part) {
      const __m256i pick = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPixelBytes[2 * h + part].data()));
      const __m256i channels = part == 0 ? _mm256_unpacklo_epi8(pixels, zero) : _mm256_unpackhi_epi8(pixels, zero);
      const __m256i pixelKeep = _mm256_shuffle_epi8(keepBytes, pick);
      const __m256i kept = scaledLanes16(channels, pixelKeep);
      if constexpr (Black) {
        blended[part] = _mm256_add_epi16(kept, _mm256_and_si256(_mm256_sub_epi16(full, pixelKeep), alphaChannels));
      } else {
        blended[part] = _mm256_add_epi16(kept, scaledLanes16(colorLanes, _mm256_shuffle_epi8(valueBytes, pick)));
      }
    }
    _mm256_storeu_si256(at, _mm256_packus_epi16(blended[0], blended[1]));
  }
}

// Sixteen pixels' strengths from index `at`, cut to `within` and left out where `covered` is whole.
template <typename Strength>
PANDREL_AVX2_INLINE __m256i strengthsAvx2(const Strength& strength, const std::uint8_t* within,
                                          const std::uint8_t* covered, int at, __m256i full) {
  __m256i value = strength.sixteen(at);
  if (within) value = scaledLanes16(value, sixteenBytes(within + at));
  if (covered) value = _mm256_andnot_si256(_mm256_cmpeq_epi16(sixteenBytes(covered + at), full), value);
  return value;
}

// compositeSpan sixteen pixels at a time, its last pixels as the last sixteen up to its end.
template <typename Strength, bool Black>
PANDREL_AVX2 void compositeSpanAvx2(QRgb* out, const Strength& strength, const std::uint8_t* within,
                                    const std::uint8_t* covered, int from, int to, QRgb color) {
  const __m256i full = _mm256_set1_epi16(255);
  int i = from;
  for (; i + 16 <= to; i += 16) {
    const __m256i value = strengthsAvx2(strength, within, covered, i, full);
    if (_mm256_testz_si256(value, value)) continue;
    blendSixteen<Black>(out + i, value, color);
  }
  if (i == to) return;
  if (to >= 16) {
    const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneFromSixteen + (to - i)));
    const __m256i value = _mm256_and_si256(strengthsAvx2(strength, within, covered, to - 16, full), last);
    if (!_mm256_testz_si256(value, value)) blendSixteen<Black>(out + to - 16, value, color);
    return;
  }
  compositePixels(out, strength, within, covered, i, to, color);
}

// Eight pixels under a tint whose pixels leave `keepLanes` (16-bit lanes) of what was there.
PANDREL_AVX2_INLINE void uniformEight(QRgb* out, __m256i keepLanes, __m256i tintPixels) {
  const __m256i zero = _mm256_setzero_si256();
  auto* at = reinterpret_cast<__m256i*>(out);
  const __m256i pixels = _mm256_loadu_si256(at);
  const __m256i low = scaledLanes16(_mm256_unpacklo_epi8(pixels, zero), keepLanes);
  const __m256i high = scaledLanes16(_mm256_unpackhi_epi8(pixels, zero), keepLanes);
  _mm256_storeu_si256(at, _mm256_adds_epu8(_mm256_packus_epi16(low, high), tintPixels));
}

// compositeUniform eight pixels at a time, the last few through a copy of eight.
PANDREL_AVX2 void compositeUniformAvx2(QRgb* out, int count, QRgb color, std::uint32_t strength) {
  const QRgb tint = scaledPixel(color, strength);
  const std::uint32_t keep = 255 - (tint >> 24);
  if (keep == 0) {
    std::fill_n(out, count, tint);
    return;
  }
  const __m256i keepLanes = _mm256_set1_epi16(static_cast<short>(keep));
  const __m256i tintPixels = _mm256_set1_epi32(static_cast<int>(tint));
  int i = 0;
  for (; i + 8 <= count; i += 8) uniformEight(out + i, keepLanes, tintPixels);
  if (i == count) return;
  QRgb pixels[8] = {};
  for (int k = 0; k < count - i; ++k) pixels[k] = out[i + k];
  uniformEight(pixels, keepLanes, tintPixels);
  for (int k = 0; k < count - i; ++k) out[i + k] = pixels[k];
}
#endif

bool wideVectors() {
#if defined(PANDREL_AVX2_BLENDS)
  return wideVectorsAllowed && processorHasAvx2();
#else
  return false;
#endif
}

// compositeSpan and compositeUniform in the widest vectors the processor and the thread allow.
template <typename Strength, bool Black = false>
void blendSpan(QRgb* out, const Strength& strength, const std::uint8_t* within, const std::uint8_t* covered, int from,
               int to, QRgb color) {
#if defined(PANDREL_AVX2_BLENDS)
  if (wideVectors()) {
    compositeSpanAvx2<Strength, Black>(out, strength, within, covered, from, to, color);
    return;
  }
#endif
  compositeSpan<Strength, Black>(out, strength, within, covered, from, to, color);
}

void blendUniform(QRgb* out, int count, QRgb color, std::uint32_t strength) {
#if defined(PANDREL_AVX2_BLENDS)
  if (wideVectors()) {
    compositeUniformAvx2(out, count, color, strength);
    return;
  }
#endif
  compositeUniform(out, count, color, strength);
}

// A mask's cells spread over the columns of `pixels`: each cell row the pixels sample, bilinearly
// at pixel centres like a smooth scaled drawing, and per spread row the chunks of columns that are
// not all 0 (a bit per chunk; 64 chunks or fewer to a row). Pixel row j then blends spread rows
// rowCell[j] − firstRow and the next by rowWeight[j] (of 256). Spread rows are `stride` bytes apart.
struct SpreadMask {
  const std::uint8_t* spread = nullptr;
  const std::uint64_t* chunks = nullptr;
  int rows = 0;
  int chunk = 16;
  const int* rowCell = nullptr;
  const int* rowWeight = nullptr;
  int firstRow = 0;
  std::size_t stride = 0;
  BlendedRows strength(int j) const {
    const int upper = rowCell[j] - firstRow, lower = std::min(upper + 1, rows - 1);
    return {spread + static_cast<std::size_t>(upper) * stride, spread + static_cast<std::size_t>(lower) * stride,
            static_cast<std::uint32_t>(rowWeight[j])};
  }
  std::uint64_t live(int j) const {
    const int upper = rowCell[j] - firstRow, lower = std::min(upper + 1, rows - 1);
    return chunks[upper] | (rowWeight[j] != 0 ? chunks[lower] : 0);
  }
};

#if defined(PANDREL_AVX2_BLENDS)
// The columns of a spread row in blocks of sixteen: per block, the first of its cells in a padded
// cell row, and per column the cell (from the block's first) and the next one's weight (of 256).
struct ColumnBlocks {
  int count = 0;
  const int* firstCell = nullptr;
  const std::uint8_t* cell = nullptr;
  const std::uint16_t* weight = nullptr;
};

// One spread row, sixteen columns at a time, from a padded cell row (readable 17 bytes past every
// block's first cell); blocks wholly in the columns [unreadFrom, unreadTo) are left as they are.
// Returns the live chunks.
PANDREL_AVX2 std::uint64_t spreadRowAvx2(const std::uint8_t* padded, const ColumnBlocks& blocks, int unreadFrom,
                                         int unreadTo, int chunk, std::uint8_t* out) {
  std::uint64_t live = 0;
  for (int b = 0; b < blocks.count; ++b) {
    const int i = 16 * b;
    if (i >= unreadFrom && i + 16 <= unreadTo) continue;
    const __m128i cell = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks.cell + i));
    const std::uint8_t* first = padded + blocks.firstCell[b];
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first)), cell);
    const __m128i next = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 1)), cell);
    auto* at = reinterpret_cast<__m128i*>(out + i);
    const __m128i either = _mm_or_si128(a, next);
    if (_mm_testz_si128(either, either)) {
      _mm_storeu_si128(at, _mm_setzero_si128());
      continue;
    }
    live |= std::uint64_t{1} << (i / chunk);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks.weight + i));
    const __m256i sum = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(_mm256_cvtepu8_epi16(a), _mm256_sub_epi16(_mm256_set1_epi16(256), w)),
                         _mm256_mullo_epi16(_mm256_cvtepu8_epi16(next), w)),
        _mm256_set1_epi16(128));
    const __m256i values = _mm256_srli_epi16(sum, 8);
    _mm_storeu_si128(at, _mm_packus_epi16(_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1)));
  }
  return live;
}
#endif

SpreadMask spreadMask(const BlurredMask& mask, QRect pixels, const LayerCoverage& coverage, Scratch<int>& memory,
                      Scratch<std::uint8_t>& rowMemory, Scratch<std::uint8_t>& blockMemory) {
  const int scale = mask.scale;
  const int width = pixels.width();
  // Per column and per row: the first cell sampled and the weight (of 256) of the next one.
  int* weights = memory.take(4 * static_cast<std::size_t>(width) + 4 * static_cast<std::size_t>(pixels.height()) +
                             3 * static_cast<std::size_t>(mask.width) + 32);
  int* columnCell = weights;
  int* columnWeight = columnCell + width;
  int* rowCell = columnWeight + width;
  int* rowWeight = rowCell + pixels.height();
  int* padded = rowWeight + pixels.height();  // one cell row with a 0 each side
  int* runStarts = padded + mask.width + 2;    // where the columns of each cell start, and the end
  auto place = [scale](int pixel, double origin, int& cell, int& weight) {
    const double at = (pixel + 0.5 - origin) / scale - 0.5;
    // std::floor, without a call into the maths library for each of the many pixels placed.
    const double truncated = static_cast<double>(static_cast<int>(at));
    const double whole = truncated > at ? truncated - 1 : truncated;
    cell = static_cast<int>(whole);
    weight = scale == 1 ? 0 : static_cast<int>((at - whole) * 256);
  };
  for (int i = 0; i < width; ++i) {
    place(pixels.x() + i, mask.origin.x(), columnCell[i], columnWeight[i]);
    columnCell[i] = std::clamp(columnCell[i], -1, mask.width) + 1;  // an index into `padded`
  }
  for (int j = 0; j < pixels.height(); ++j) {
    place(pixels.y() + j, mask.origin.y(), rowCell[j], rowWeight[j]);
    rowCell[j] = std::clamp(rowCell[j], -1, mask.height);
  }
  int runCount = 0;
  for (int i = 0; i < width; ++i) {
    if (i == 0 || columnCell[i] != columnCell[i - 1]) runStarts[runCount++] = i;
  }
  runStarts[runCount] = width;

  // The cell rows spread over the columns, and per spread row the chunks of columns that are not
  // all 0 (a bit per chunk; 64 chunks or fewer to a row).
  const int firstRow = rowCell[0];
  const int rows = std::min(rowCell[pixels.height() - 1] + 1, mask.height) - firstRow + 1;
  const int chunk = std::max(16, ((width + 63) / 64 + 15) / 16 * 16);
  // Rows padded to whole blocks of sixteen columns, and eight bytes after them: a row's last cell
  // is spread eight columns at once.
  const std::size_t stride = (static_cast<std::size_t>(width) + 15) / 16 * 16;
  const std::size_t spreadBytes = static_cast<std::size_t>(rows) * stride + 8;
  std::uint8_t* spread =
      rowMemory.take(spreadBytes + static_cast<std::size_t>(rows) * sizeof(std::uint64_t) + alignof(std::uint64_t));
  auto* chunks = reinterpret_cast<std::uint64_t*>(
      (reinterpret_cast<std::uintptr_t>(spread + spreadBytes) + alignof(std::uint64_t) - 1) & ~(alignof(std::uint64_t) - 1));
  // Per spread row, the columns (relative to the pixels) that every pixel row reading it leaves out
  // as wholly covered: they are never read, nor written.
  int* unread = runStarts + runCount + 1;  // [from, to) of each spread row
  // The column weights as 16-bit lanes, and eight more for a last cell spread eight at once.
  auto* weights16 = reinterpret_cast<std::uint16_t*>(unread + 2 * rows);
  for (int i = 0; i < width; ++i) weights16[i] = static_cast<std::uint16_t>(columnWeight[i]);
  std::fill_n(weights16 + width, 8, std::uint16_t{0});
  for (int r = 0; r < rows; ++r) {
    unread[2 * r] = 0;
    unread[2 * r + 1] = coverage.covered ? width : 0;
  }
  if (coverage.covered) {
    for (int j = 0; j < pixels.height(); ++j) {
      const int y = pixels.y() + j - coverage.covered->rect.y();
      const int from = std::clamp(coverage.coveredFrom[y] - pixels.x(), 0, width);
      const int to = std::max(from, std::clamp(coverage.coveredTo[y] - pixels.x(), 0, width));
      for (int r = rowCell[j] - firstRow; r <= std::min(rowCell[j] - firstRow + 1, rows - 1); ++r) {
        unread[2 * r] = std::max(unread[2 * r], from);
        unread[2 * r + 1] = std::min(unread[2 * r + 1], to);
      }
    }
  }
#if defined(PANDREL_AVX2_BLENDS)
  // With AVX2, each block of sixteen columns picks its cells out of a padded cell row at once.
  ColumnBlocks blocks;
  std::uint8_t* paddedCells = nullptr;
  if (wideVectors()) {
    const int blockCount = static_cast<int>(stride / 16);
    std::uint8_t* blockBytes = blockMemory.take(static_cast<std::size_t>(blockCount) * (sizeof(int) + 16 + 32) +
                                                static_cast<std::size_t>(mask.width) + 2 + 32 + alignof(int));
    auto* firstCell = reinterpret_cast<int*>(
        (reinterpret_cast<std::uintptr_t>(blockBytes) + alignof(int) - 1) & ~(alignof(int) - 1));
    auto* blockWeights = reinterpret_cast<std::uint16_t*>(firstCell + blockCount);
    std::uint8_t* blockCells = reinterpret_cast<std::uint8_t*>(blockWeights + stride);
    paddedCells = blockCells + stride;
    for (int b = 0; b < blockCount; ++b) {
      firstCell[b] = columnCell[16 * b];
      for (int k = 0; k < 16; ++k) {
        const int i = 16 * b + k;
        // Columns past the row repeat its last one's cell, at no weight.
        blockCells[i] = static_cast<std::uint8_t>(columnCell[std::min(i, width - 1)] - firstCell[b]);
        blockWeights[i] = static_cast<std::uint16_t>(i < width ? columnWeight[i] : 0);
      }
    }
    blocks = ColumnBlocks{blockCount, firstCell, blockCells, blockWeights};
    // The cell row with a 0 each side, and room to read a block's cells past its end.
    std::fill_n(paddedCells, mask.width + 2 + 32, std::uint8_t{0});
  }
#endif
  for (int r = 0; r < rows; ++r) {
    const int cellRowIndex = firstRow + r;
    std::uint8_t* out = spread + static_cast<std::size_t>(r) * stride;
    chunks[r] = 0;
    if (cellRowIndex < 0 || cellRowIndex >= mask.height) {
      std::fill_n(out, width, std::uint8_t{0});
      continue;
    }
    const std::uint8_t* cells = mask.cells + static_cast<std::size_t>(cellRowIndex) * static_cast<std::size_t>(mask.width);
#if defined(PANDREL_AVX2_BLENDS)
    if (paddedCells) {
      std::copy_n(cells, mask.width, paddedCells + 1);
      chunks[r] = spreadRowAvx2(paddedCells, blocks, unread[2 * r], unread[2 * r + 1], chunk, out);
      continue;
    }
#endif
    padded[0] = 0;
    padded[mask.width + 1] = 0;
    for (int x = 0; x < mask.width; ++x) padded[x + 1] = cells[x];
    // The columns of each cell between it and the next, a and b: (a × (256 − w) + b × w + 128) / 256,
    // eight columns at a time in 16-bit lanes (the sum stays below 65536). A run that can be
    // other than 0 marks its chunks live.
    // Runs wholly in the unread columns are left as they are.
    const int unreadFrom = unread[2 * r], unreadTo = unread[2 * r + 1];
    const int unreadRuns = static_cast<int>(std::lower_bound(runStarts, runStarts + runCount, unreadFrom) - runStarts);
    const int readAgain = std::max(
        unreadRuns, static_cast<int>(std::upper_bound(runStarts + 1, runStarts + runCount + 1, unreadTo) - (runStarts + 1)));
    for (int run = 0; run < runCount; ++run) {
      if (run == unreadRuns) run = readAgain;
      if (run >= runCount) break;
      const int from = runStarts[run], to = runStarts[run + 1];
      const int a = padded[columnCell[from]], b = padded[columnCell[from] + 1];
      if (a == 0 && b == 0) {
        std::fill(out + from, out + to, std::uint8_t{0});
        continue;
      }
      for (int c = from / chunk; c * chunk < to; ++c) chunks[r] |= std::uint64_t{1} << c;
#if defined(__SSE2__)
      const __m128i aLanes = _mm_set1_epi16(static_cast<short>(a)), bLanes = _mm_set1_epi16(static_cast<short>(b));
      for (int i = from; i < to; i += 8) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights16 + i));
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(aLanes, _mm_sub_epi16(_mm_set1_epi16(256), w)),
                                                        _mm_mullo_epi16(bLanes, w)),
                                          _mm_set1_epi16(128));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i),
                         _mm_packus_epi16(_mm_srli_epi16(sum, 8), _mm_setzero_si128()));
      }
#else
      for (int i = from; i < to; ++i) {
        out[i] = static_cast<std::uint8_t>((a * (256 - columnWeight[i]) + b * columnWeight[i] + 128) >> 8);
      }
#endif
    }
  }
  return SpreadMask{spread, chunks, rows, chunk, rowCell, rowWeight, firstRow, stride};
}

// The rows of `pixels`: per row the live chunks (`liveChunks(j)`) as spans, the columns `coverage`
// covers whole cut out, each handed to `blend(j, out, within, covered, from, to)` with the row's
// pixels and coverage from the pixels' left.
template <typename LiveChunks, typename Blend>
void compositeRows(const PixelPlane& target, QRect pixels, const LayerCoverage& coverage, int chunk,
                   const LiveChunks& liveChunks, const Blend& blend) {
  const int width = pixels.width();
  for (int j = 0; j < pixels.height(); ++j) {
    std::uint64_t live = liveChunks(j);
    if (live == 0) continue;
    const int deviceY = pixels.y() + j;
    int skipFrom = 0, skipTo = 0;  // wholly covered columns, relative to the pixels
    if (coverage.covered) {
      const int y = deviceY - coverage.covered->rect.y();
      skipFrom = std::clamp(coverage.coveredFrom[y] - pixels.x(), 0, width);
      skipTo = std::clamp(coverage.coveredTo[y] - pixels.x(), 0, width);
      for (int c = (skipFrom + chunk - 1) / chunk; (c + 1) * chunk <= skipTo; ++c) live &= ~(std::uint64_t{1} << c);
    }
    QRgb* out = target.at(pixels.x(), deviceY);
    const std::uint8_t* within = coverage.within ? coverage.within->at(pixels.x(), deviceY) : nullptr;
    const std::uint8_t* covered = coverage.covered ? coverage.covered->at(pixels.x(), deviceY) : nullptr;
    auto composite = [&](int from, int to) {
      if (from < to) blend(j, out, within, covered, from, to);
    };
    // Each run of live chunks as one span, the wholly covered columns cut out of it.
    while (live != 0) {
      const int first = std::countr_zero(live);
      const int end = first + std::countr_one(live >> first);
      live = end >= 64 ? 0 : live & ~((std::uint64_t{1} << end) - 1);
      const int from = first * chunk, to = std::min(end * chunk, width);
      composite(from, std::min(to, std::max(from, skipFrom)));
      composite(std::max(from, skipTo), to);
    }
  }
}

// Composites `mask`, tinted, over the pixels of `target`: the spread rows blended per pixel row,
// then the tint over the pixels, skipping chunks that are all 0 and columns `coverage` covers whole.
void compositeOver(const PixelPlane& target, const BlurredMask& mask, const LayerCoverage& coverage,
                   Scratch<int>& memory, Scratch<std::uint8_t>& rowMemory, Scratch<std::uint8_t>& blockMemory) {
  const QRect pixels = mask.devicePixels;
  const SpreadMask spread = spreadMask(mask, pixels, coverage, memory, rowMemory, blockMemory);
  const QRgb color = target.native(mask.color);
  compositeRows(target, pixels, coverage, spread.chunk, [&](int j) { return spread.live(j); },
                [&](int j, QRgb* out, const std::uint8_t* within, const std::uint8_t* covered, int from, int to) {
                  const BlendedRows strength = spread.strength(j);
                  if ((color & 0x00ffffffu) == 0) {
                    blendSpan<BlendedRows, true>(out, strength, within, covered, from, to, color);
                  } else {
                    blendSpan(out, strength, within, covered, from, to, color);
                  }
                });
}

// Blends the runs of coverage of device row `y` within columns [left, right] with `color` (in the
// plane's order) at the strength `strengthOf(coverage)` gives (0 leaves a run out), cut to `cut`
// where given. A run long enough for whole vectors is blended at once; the pixels of shorter runs,
// with the gaps between them, are gathered into `strengths` (a byte per column from `left`, and 16
// more) and blended together: a curved edge's row of single pixels then costs a vector or two.
template <typename StrengthOf>
void blendRuns(const PixelPlane& plane, int y, std::span<const CoverageSpan> runs, int left, int right,
               const CoveragePlane* cut, QRgb color, std::uint8_t* strengths, const StrengthOf& strengthOf) {
  constexpr int kWholeRun = 16;
  // Columns from `left`, where the blends may read and write back.
  QRgb* out = plane.at(left, y);
  const std::uint8_t* within = cut ? cut->at(left, y) : nullptr;
  int gatheredFrom = 0, gatheredTo = 0;
  auto blendGathered = [&] {
    if (gatheredFrom == gatheredTo) return;
    blendSpan(out, StrengthBytes{strengths}, within, nullptr, gatheredFrom - left, gatheredTo - left, color);
    gatheredFrom = gatheredTo = 0;
  };
  for (const CoverageSpan& run : runs) {
    const int from = std::max(run.x, left), to = std::min(run.x + run.length, right + 1);
    const std::uint32_t strength = from < to ? strengthOf(run.coverage) : 0;
    if (strength == 0) continue;
    if (to - from >= kWholeRun) {
      if (cut) {
        blendSpan(out, ConstantStrength{strength}, within, nullptr, from - left, to - left, color);
      } else {
        blendUniform(plane.at(from, y), to - from, color, strength);
      }
      continue;
    }
    if (gatheredFrom != gatheredTo && from - gatheredTo >= kWholeRun) blendGathered();
    if (gatheredFrom == gatheredTo) gatheredFrom = gatheredTo = from;
    // The gap and the run are each shorter than a whole run: sixteen bytes at once fill either.
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(strengths + (gatheredTo - left)), _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(strengths + (from - left)),
                     _mm_set1_epi8(static_cast<char>(static_cast<std::uint8_t>(strength))));
#else
    std::fill(strengths + (gatheredTo - left), strengths + (from - left), std::uint8_t{0});
    std::fill(strengths + (from - left), strengths + (to - left), static_cast<std::uint8_t>(strength));
#endif
    gatheredTo = to;
  }
  blendGathered();
}

// Blends `layer` onto the painter's device with its pixel (0, 0) at device pixel `at`, under the
// painter's clip. Unscaled and without smoothing, this is the raster engine's direct image blend.
void drawLayer(QPainter& painter, QPoint at, const QImage& layer) {
  painter.save();
  painter.resetTransform();  // the clip stays where it was set
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(at, layer);
  painter.restore();
}

// The device's own pixels when the painter paints a premultiplied 32-bit image and a drawing would
// land there unchanged (no clip, full opacity, source-over). The raster engine writes such an
// image's memory at once, with nothing held back, so compositing there directly is the same as
// drawing a layer.
std::optional<PixelPlane> directPlane(QPainter& painter) {
  QPaintDevice* device = painter.device();
  if (device == nullptr || device->devType() != QInternal::Image || painter.hasClipping() || painter.opacity() != 1 ||
      painter.compositionMode() != QPainter::CompositionMode_SourceOver) {
    return std::nullopt;
  }
  auto* image = static_cast<QImage*>(device);
  const bool rgba = image->format() == QImage::Format_RGBA8888_Premultiplied;
  if (image->format() != QImage::Format_ARGB32_Premultiplied && !rgba) return std::nullopt;
  static_assert(std::endian::native == std::endian::little, "RGBA8888 words are ARGB32 words with red and blue swapped");
  // The painter detached the image when it began, so its memory is the painter's own.
  auto* bits = reinterpret_cast<QRgb*>(const_cast<uchar*>(image->constBits()));
  return PixelPlane{bits, image->bytesPerLine() / 4, QPoint(0, 0), rgba};
}

// The coverage of `path` over at least `pixels` (device) without `leftOut`: one kept from an
// earlier call when it matches, else rasterized into `slot`.
const KeptCoverage* keptCoverage(std::span<const KeptCoverage> kept, const QPainterPath& path,
                                 const QTransform& transform, QRect pixels, ColumnStrip leftOut) {
  for (const KeptCoverage& k : kept) {
    if (k.valid && k.plane.rect.contains(pixels) && k.transform == transform && k.leftOut == leftOut && k.path == path) {
      return &k;
    }
  }
  return nullptr;
}

const KeptCoverage& coverageOf(const QPainterPath& path, const QTransform& transform, QRect pixels, ColumnStrip leftOut,
                               std::span<KeptCoverage> kept, std::size_t slot) {
  if (const KeptCoverage* k = keptCoverage(kept, path, transform, pixels, leftOut)) return *k;
  KeptCoverage& k = kept[slot];
  k.runs.rasterize(path, transform, pixels, leftOut);
  std::uint8_t* bytes = k.bytes.take(static_cast<std::size_t>(pixels.width()) * static_cast<std::size_t>(pixels.height()));
  k.runs.write(bytes, static_cast<std::size_t>(pixels.width()), pixels);
  // Per row, the longest run of whole coverage.
  int* covered = k.covered.take(2 * static_cast<std::size_t>(pixels.height()));
  for (int y = 0; y < pixels.height(); ++y) {
    int from = 0, to = 0;
    for (const CoverageSpan& span : k.runs.row(pixels.y() + y)) {
      if (span.coverage == 255 && span.length > to - from) {
        from = span.x;
        to = span.x + span.length;
      }
    }
    covered[y] = from;
    covered[pixels.height() + y] = to;
  }
  k.valid = true;
  k.path = path;
  k.transform = transform;
  k.leftOut = leftOut;
  k.plane = CoveragePlane{bytes, pixels};
  k.coveredFrom = covered;
  k.coveredTo = covered + pixels.height();
  return k;
}

// The device pixels a fill of `path` can change: inside the device, the painter's clip and the
// path's box.
QRect paintedRegion(QPainter& painter, const QTransform& transform, const QPainterPath& path) {
  QRect region(0, 0, painter.device()->width(), painter.device()->height());
  if (painter.hasClipping()) region &= transform.mapRect(painter.clipBoundingRect()).toAlignedRect();
  return region & transform.mapRect(path.controlPointRect()).toAlignedRect().adjusted(-1, -1, 1, 1);
}

// The premultiplied colour `brush` paints in each row of `region` (device pixels), when it is the
// same along a row: a solid colour, or a linear gradient running straight down. The gradient's
// colours are Qt's own, painted into a column of pixels. False for any other brush.
bool rowColors(const QBrush& brush, const QTransform& transform, QRect region, QRgb* colors, Scratch<QRgb>& column) {
  if (brush.style() == Qt::SolidPattern) {
    std::fill_n(colors, region.height(), qPremultiply(brush.color().rgba()));
    return true;
  }
  const auto* gradient = static_cast<const QLinearGradient*>(brush.gradient());
  if (brush.style() != Qt::LinearGradientPattern || gradient->coordinateMode() != QGradient::LogicalMode ||
      gradient->start().x() != gradient->finalStop().x() || !brush.transform().isIdentity() ||
      transform.type() > QTransform::TxScale) {
    return false;
  }
  QImage image = clearedImage(column, QSize(1, region.height()));
  {
    QPainter p(&image);
    p.setTransform(transform * QTransform::fromTranslate(-region.x(), -region.y()));
    p.fillRect(p.transform().inverted().mapRect(QRectF(0, 0, 1, region.height())).adjusted(-1, -1, 1, 1), brush);
  }
  for (int y = 0; y < region.height(); ++y) colors[y] = *reinterpret_cast<const QRgb*>(image.constScanLine(y));
  return true;
}

// Where a fill is composited: the device's own pixels (see directPlane), else a cleared layer
// over `region` in `memory`, drawn by finish().
struct LayerTarget {
  LayerTarget(QPainter& painter, QRect region, Scratch<QRgb>& memory) {
    if (std::optional<PixelPlane> direct = directPlane(painter)) {
      plane = *direct;
    } else {
      layer = clearedImage(memory, region.size());
      plane = PixelPlane{reinterpret_cast<QRgb*>(layer.bits()), region.width(), region.topLeft()};
    }
  }
  void finish(QPainter& painter) const {
    if (!layer.isNull()) drawLayer(painter, plane.origin, layer);
  }
  PixelPlane plane;
  QImage layer;
};

// The device pixels a clip to `rect` (user units) lets through under a transform that only scales
// and moves, rounded to whole pixels as the raster engine rounds such a clip.
QRect deviceClip(QRectF rect, const QTransform& transform) {
  const QRectF r = transform.mapRect(rect);
  const auto round = [](double v) { return static_cast<int>(std::floor(v + 0.5)); };
  return QRect(QPoint(round(r.left()), round(r.top())), QPoint(round(r.right()) - 1, round(r.bottom()) - 1));
}

void castShadowsOf(QPainter& painter, ShadowShape shape, std::span<const ShadowCast> casts, ShadowArea area) {
  if (!painter.device()) return;
  const QTransform transform = painter.transform();
  // Only what can land on the device, inside the painter's clip and inside `within`, is computed.
  QRect region(0, 0, painter.device()->width(), painter.device()->height());
  if (painter.hasClipping()) region &= transform.mapRect(painter.clipBoundingRect()).toAlignedRect();
  if (area.within) region &= transform.mapRect(area.within->controlPointRect()).toAlignedRect().adjusted(-1, -1, 1, 1);
  if (region.isEmpty()) return;

  ShadowScratch& buffers = scratch();
  if (buffers.masks.size() < casts.size()) buffers.masks.resize(casts.size());
  std::vector<BlurredMask> masks;
  masks.reserve(casts.size());
  QRect layerRect;
  for (std::size_t i = 0; i < casts.size(); ++i) {
    if (casts[i].color.alpha() == 0) continue;
    masks.push_back(blurredMask(shape, casts[i], transform, region, area.leftOut, buffers.masks[i]));
    layerRect |= masks.back().devicePixels;
  }
  if (layerRect.isEmpty()) {
    buffers.release();
    return;
  }

  // The shadows tinted and composited in order (each cut to `within`, as a clip cuts each
  // drawing): straight into the device where a drawing would land there unchanged, else into one
  // layer drawn once unscaled, the raster engine's direct image blend.
  LayerCoverage coverage;
  if (area.within) coverage.within = &coverageOf(*area.within, transform, layerRect, area.leftOut, buffers.kept, 0).plane;
  if (area.coveredBy) {
    const KeptCoverage& covered = coverageOf(*area.coveredBy, transform, layerRect, area.leftOut, buffers.kept, 1);
    coverage.covered = &covered.plane;
    coverage.coveredFrom = covered.coveredFrom;
    coverage.coveredTo = covered.coveredTo;
  }
  const LayerTarget target(painter, layerRect, buffers.layer);
  for (const BlurredMask& mask : masks) {
    if (mask.devicePixels.isEmpty()) continue;
    compositeOver(target.plane, mask, coverage, buffers.weights, buffers.rows, buffers.blocks);
  }
  target.finish(painter);
  buffers.release();
}

}  // namespace

// A blur is computed on a coarser grid (at least 0.8 of its pixels per standard deviation, up to 8
// device pixels per cell) and sampled back smoothly: the same soft shadow for a fraction of the work.
int shadowGridCell(double blurPixels) { return std::clamp(static_cast<int>(blurPixels / 2 / 0.8), 1, 8); }

int shadowSpread(double blurPixels) {
  const int cell = shadowGridCell(blurPixels);
  const double sigma = std::max(0.0, blurPixels) / 2 / cell;
  int cells = 2;
  if (sigma >= 0.5) {  // as blurAlpha blurs
    for (int boxWidth : boxWidths(sigma)) cells += (boxWidth - 1) / 2;
  }
  return cells * cell;
}

void blurAlpha(QImage& alpha, double sigma) {
  if (sigma < 0.5 || alpha.isNull()) return;
  const int w = alpha.width(), h = alpha.height();
  const qsizetype bpl = alpha.bytesPerLine();
  ShadowScratch& buffers = scratch();
  // A row, and room for the zeros either side of it of any box under 64 wide.
  std::uint8_t* line = buffers.line.take(static_cast<std::size_t>(w) + 64);
  std::uint8_t* columns = buffers.columns.take(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  std::uint32_t* sums = buffers.sums.take(static_cast<std::size_t>(w));
  std::uint8_t* bits = alpha.bits();
  for (int boxWidth : boxWidths(sigma)) {
    const int r = (boxWidth - 1) / 2;
    if (r <= 0) continue;
#if defined(PANDREL_AVX2_BLENDS)
    if (boxWidth < 64 && w >= 16 && wideVectors()) {
      boxPassesAvx2(bits, bpl, w, h, r, line, columns);
      continue;
    }
#endif
    if (boxWidth < 64) {
      boxPasses<NarrowBoxDivision>(bits, bpl, w, h, r, line, columns, sums);
    } else {
      boxPasses<WideBoxDivision>(bits, bpl, w, h, r, line, columns, sums);
    }
  }
}

void allowWideVectors(bool allowed) { wideVectorsAllowed = allowed; }

void forgetKeptCoverage() {
  for (KeptCoverage& k : scratch().kept) k.valid = false;
}

void castShadows(QPainter& painter, const std::function<void(QPainter&)>& paintShape, std::span<const ShadowCast> casts,
                 ShadowArea area) {
  castShadowsOf(painter, {.paint = &paintShape}, casts, area);
}

void castShadows(QPainter& painter, const QPainterPath& shape, std::span<const ShadowCast> casts, ShadowArea area) {
  castShadowsOf(painter, {.path = &shape}, casts, area);
}

void castShadow(QPainter& painter, const std::function<void(QPainter&)>& paintShape, QPointF offsetUp, double blur,
                const QColor& color, const QPainterPath* within) {
  const ShadowCast cast{offsetUp, blur, color};
  castShadowsOf(painter, {.paint = &paintShape}, std::span<const ShadowCast>(&cast, 1), {.within = within});
}

void castShadow(QPainter& painter, const QPainterPath& shape, QPointF offsetUp, double blur, const QColor& color,
                const QPainterPath* within) {
  const ShadowCast cast{offsetUp, blur, color};
  castShadowsOf(painter, {.path = &shape}, std::span<const ShadowCast>(&cast, 1), {.within = within});
}

void fillTranslucent(QPainter& painter, const QPainterPath& path, const QColor& color, ColumnStrip leftOut) {
  if (color.alpha() != 0) fillWithin(painter, path, QBrush(color), {.leftOut = leftOut});
}

void fillWithin(QPainter& painter, const QPainterPath& path, const QBrush& brush, FillArea area) {
  if (!painter.device()) return;
  const QTransform transform = painter.transform();
  QRect region = paintedRegion(painter, transform, path);
  const bool clips = !area.clipRect.isNull();
  if (clips && transform.type() <= QTransform::TxScale) region &= deviceClip(area.clipRect, transform);
  if (area.within) region &= transform.mapRect(area.within->controlPointRect()).toAlignedRect().adjusted(-1, -1, 1, 1);
  if (region.isEmpty()) return;
  ShadowScratch& buffers = scratch();
  QRgb* colors = buffers.colors.take(static_cast<std::size_t>(region.height()));
  if ((clips && transform.type() > QTransform::TxScale) || !rowColors(brush, transform, region, colors, buffers.column)) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (clips) painter.setClipRect(area.clipRect, Qt::IntersectClip);
    if (area.within) painter.setClipPath(*area.within, Qt::IntersectClip);
    painter.fillPath(path, brush);
    painter.restore();
    return;
  }
  const CoveragePlane* cut =
      area.within ? &coverageOf(*area.within, transform, region, area.leftOut, buffers.kept, 0).plane : nullptr;
  const LayerTarget target(painter, region, buffers.shape);
  // The outline that the shadows and cuts use is often the one filled here: its runs are kept.
  const PathCoverage* coverage = nullptr;
  if (const KeptCoverage* k = keptCoverage(buffers.kept, path, transform, region, area.leftOut)) coverage = &k->runs;
  if (!coverage) {
    buffers.fill.rasterize(path, transform, region, area.leftOut);
    coverage = &buffers.fill;
  }
  std::uint8_t* strengths = buffers.strengths.take(static_cast<std::size_t>(region.width()) + 16);
  const bool skipsWhole = area.partlyCoveredOnly;
  for (int y = region.top(); y <= region.bottom(); ++y) {
    const QRgb color = target.plane.native(colors[y - region.y()]);
    if (color == 0) continue;
    blendRuns(target.plane, y, coverage->row(y), region.left(), region.right(), cut, color, strengths,
              [skipsWhole](std::uint32_t c) { return skipsWhole && c == 255 ? 0 : c; });
  }
  target.finish(painter);
  buffers.release();
}

void shadeOutlineEdge(QPainter& painter, const QPainterPath& outline, const QColor& color, ColumnStrip leftOut) {
  if (color.alpha() == 0 || !painter.device()) return;
  const QTransform transform = painter.transform();
  const QRect region = paintedRegion(painter, transform, outline);
  if (region.isEmpty()) return;
  ShadowScratch& buffers = scratch();
  const KeptCoverage& coverage = coverageOf(outline, transform, region, leftOut, buffers.kept, 0);
  const LayerTarget target(painter, region, buffers.shape);
  const QRgb premultiplied = target.plane.native(qPremultiply(color.rgba()));
  std::uint8_t* strengths = buffers.strengths.take(static_cast<std::size_t>(region.width()) + 16);
  for (int y = region.top(); y <= region.bottom(); ++y) {
    blendRuns(target.plane, y, coverage.runs.row(y), region.left(), region.right(), nullptr, premultiplied, strengths,
              [](std::uint32_t c) { return scaled(c, 255u - c); });
  }
  target.finish(painter);
  buffers.release();
}

}  // namespace pandrel::warp

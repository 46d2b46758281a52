// Working memory of the bubble drawings, kept per thread between calls: fresh large allocations
// cost a page fault per page on first touch, which would dominate a drawing's cost. A buffer above
// kKeptScratchBytes is let go after use, so what stays is bounded by an ordinary tile's size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include <QImage>
#include <QSize>

namespace pandrel::warp {

inline constexpr std::size_t kKeptScratchBytes = std::size_t{8} << 20;

// One growing buffer; hold it in a thread_local and call release() when a drawing is done. Its
// memory is not cleared (every user writes what it reads), so a fresh buffer costs no first pass.
template <typename T>
class Scratch {
 public:
  // At least `count` elements, contents unspecified; valid until the next take() or release().
  T* take(std::size_t count) {
    if (capacity_ < count) {
      buffer_.reset();
      buffer_ = std::make_unique_for_overwrite<T[]>(count);
      capacity_ = count;
    }
    return buffer_.get();
  }
  void release() {
    if (capacity_ * sizeof(T) > kKeptScratchBytes) {
      buffer_.reset();
      capacity_ = 0;
    }
  }

 private:
  std::unique_ptr<T[]> buffer_;
  std::size_t capacity_ = 0;
};

// A transparent ARGB32_Premultiplied image of `size` over `memory`, valid until its next take().
inline QImage clearedImage(Scratch<QRgb>& memory, QSize size) {
  const std::size_t pixels = static_cast<std::size_t>(size.width()) * static_cast<std::size_t>(size.height());
  QRgb* bits = memory.take(pixels);
  std::fill_n(bits, pixels, QRgb{0});
  return QImage(reinterpret_cast<uchar*>(bits), size.width(), size.height(), static_cast<qsizetype>(size.width()) * 4,
                QImage::Format_ARGB32_Premultiplied);
}

}  // namespace pandrel::warp

/*
 * Compresses and decompresses whole gzip buffers in memory through zlib, one 16 KiB output chunk
 * at a time. Small owner classes tie zlib's state to scope, so each return path frees it.
 * Decompression limits the total output and reports why it failed if the caller passes a place for
 * the reason.
 */
#include "core/connect/gzip.h"

#include <array>
#include <limits>
#include <stdexcept>

#include <zlib.h>

namespace pandrel::connect {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper

class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Deflater() { deflateEnd(&stream_); }
  // zlib's internal state belongs to this one stream; a copy would end it twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
};

// Records a failed set-up instead of throwing, so ok() must be checked before get() is used; only
// a stream that was set up is ended.
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

}  // namespace

std::string gzipCompress(std::string_view data) {
  Deflater deflater;
  z_stream* z = deflater.get();
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> chunk{};
  int status = Z_OK;
  do {
    z->next_out = reinterpret_cast<Bytef*>(chunk.data());
    z->avail_out = static_cast<uInt>(chunk.size());
    // All input is present from the start, so Z_FINISH is right on each call; Z_OK means the chunk
    // filled up and more output is waiting.
    status = deflate(z, Z_FINISH);
    out.append(chunk.data(), chunk.size() - z->avail_out);
  } while (status == Z_OK || status == Z_BUF_ERROR);
  return out;
}

std::optional<std::string> gzipDecompress(std::string_view data, std::size_t maxBytes, GzipFailure* failure) {
  const auto fail = [failure](GzipFailure why) -> std::optional<std::string> {
    if (failure != nullptr) *failure = why;
    return std::nullopt;
  };
  // zlib counts input in uInt, so a larger size would be cut by the cast below.
  if (data.size() > std::numeric_limits<uInt>::max()) return fail(GzipFailure::tooLarge);
  Inflater inflater;
  if (!inflater.ok()) return fail(GzipFailure::corrupt);
  z_stream* z = inflater.get();
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> chunk{};
  for (;;) {
    z->next_out = reinterpret_cast<Bytef*>(chunk.data());
    z->avail_out = static_cast<uInt>(chunk.size());
    const int status = inflate(z, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - z->avail_out;
    // Checked before appending, so the result never exceeds maxBytes and at most one chunk is
    // decoded in excess. The total runs across all members.
    if (out.size() + produced > maxBytes) return fail(GzipFailure::tooLarge);
    out.append(chunk.data(), produced);
    if (status == Z_STREAM_END) {
      if (z->avail_in == 0) return out;
      // Another gzip member follows.
      if (inflateReset(z) != Z_OK) return fail(GzipFailure::corrupt);
      continue;
    }
    if (status != Z_OK) return fail(GzipFailure::corrupt);                   // corrupt data
    // With output produced, zlib may still hold more, so the loop goes round again; if nothing is
    // left, that call returns Z_BUF_ERROR and fails above.
    if (z->avail_in == 0 && produced == 0) return fail(GzipFailure::corrupt);  // truncated
  }
}

}  // namespace pandrel::connect

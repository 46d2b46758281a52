// The stream encoder: small inputs become one LZVN (or raw) block; larger ones are parsed once
// and cut into "bvx2" blocks of at most 10000 matches and 40000 literals, each falling back to a
// raw block when compression does not pay.
#include <algorithm>
#include <array>

#include "block_writer.h"
#include "format.h"
#include "lzfse/lzfse.h"
#include "lzvn.h"
#include "match_finder.h"

namespace pandrel::lzfse {
namespace {

using namespace format;

// Below this size the LZVN code beats the tables an LZFSE block must carry.
constexpr std::size_t kLzvnThreshold = 4096;

// The parser's view is limited to this much input at a time (positions are 32-bit).
constexpr std::size_t kSegmentSize = std::size_t{1} << 30;

// Cuts the parse of one segment into triples and blocks as it arrives.
class SegmentEncoder final : public SequenceSink {
 public:
  SegmentEncoder(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) : input_(input), block_(out) {}

  void take(std::span<const Sequence> batch) override {
    for (const Sequence& s : batch) {
      std::uint32_t l = s.literals;
      std::uint32_t m = s.length;
      while (l > kMaxLValue) {
        add(kMaxLValue, 0, 0);
        l -= kMaxLValue;
      }
      if (m == 0) {
        if (l > 0) add(l, 0, 0);
        continue;
      }
      const std::uint32_t first = std::min(m, kMaxMValue);
      add(l, first, s.distance);
      m -= first;
      while (m > 0) {
        const std::uint32_t piece = std::min(m, kMaxMValue);
        add(0, piece, s.distance);
        m -= piece;
      }
    }
  }

  void finish() { block_.flush(input_.subspan(block_start_, pos_ - block_start_)); }

 private:
  void add(std::uint32_t l, std::uint32_t m, std::uint32_t d) {
    if (!block_.fits(l)) {
      block_.flush(input_.subspan(block_start_, pos_ - block_start_));
      block_start_ = pos_;
    }
    block_.add(input_.data() + pos_, l, m, d, input_.size() - pos_);
    pos_ += l + m;
  }

  std::span<const std::uint8_t> input_;
  BlockWriter block_;
  std::size_t pos_ = 0;          // input consumed by triples so far
  std::size_t block_start_ = 0;  // where the current block starts
};

void encode_segment(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
  SegmentEncoder segment(input, out);
  parse_fast(input, kMaxDValue, segment);
  segment.finish();
}

}  // namespace

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> out;
  out.reserve(input.size() / 2 + 64);
  if (input.empty()) {
  } else if (input.size() < kLzvnThreshold) {
    std::vector<std::uint8_t> payload;
    lzvn::encode(input, payload);
    if (kLzvnHeaderSize + payload.size() < kRawHeaderSize + input.size()) {
      put_u32(out, kLzvnMagic);
      put_u32(out, static_cast<std::uint32_t>(input.size()));
      put_u32(out, static_cast<std::uint32_t>(payload.size()));
      out.insert(out.end(), payload.begin(), payload.end());
    } else {
      write_raw_block(input, out);
    }
  } else {
    for (std::size_t at = 0; at < input.size(); at += kSegmentSize) {
      encode_segment(input.subspan(at, std::min(kSegmentSize, input.size() - at)), out);
    }
  }
  put_u32(out, kEndOfStreamMagic);
  return out;
}

}  // namespace pandrel::lzfse

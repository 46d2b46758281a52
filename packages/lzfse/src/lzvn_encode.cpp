#include <algorithm>

#include "lzvn.h"
#include "match_finder.h"

namespace pandrel::lzfse::lzvn {
namespace {

// Longest match an opcode with `literals` (0..3) attached literals can carry: its three-bit
// field is limited where the opcode space is shared with other opcodes.
std::uint32_t max_match_with(std::uint32_t literals) {
  static constexpr std::uint32_t kMax[4] = {10, 8, 6, 4};
  return kMax[literals];
}

class Writer {
 public:
  Writer(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) : in_(input), out_(out) {}

  // Literal-only opcodes for in[pos, pos + count).
  void literals(std::size_t pos, std::uint32_t count) {
    while (count > 0) {
      const std::uint32_t n = std::min<std::uint32_t>(count, 271);
      if (n < 16) {
        out_.push_back(static_cast<std::uint8_t>(0xe0 | n));
      } else {
        out_.push_back(0xe0);
        out_.push_back(static_cast<std::uint8_t>(n - 16));
      }
      copy(pos, n);
      pos += n;
      count -= n;
    }
  }

  // Match-only opcodes repeating the previous distance.
  void repeat(std::uint32_t length) {
    while (length > 0) {
      // Never leave a tail that cannot be coded (there is none: 1..15 and 16..271 cover all).
      const std::uint32_t n = std::min<std::uint32_t>(length, 271);
      if (n < 16) {
        out_.push_back(static_cast<std::uint8_t>(0xf0 | n));
      } else {
        out_.push_back(0xf0);
        out_.push_back(static_cast<std::uint8_t>(n - 16));
      }
      length -= n;
    }
  }

  // `count` literals from in[pos] followed by a match of `length` (>= 3) at `distance`.
  void sequence(std::size_t pos, std::uint32_t count, std::uint32_t length, std::uint32_t distance) {
    const std::uint32_t attached = count > 3 ? 3 : count;
    literals(pos, count - attached);
    pos += count - attached;
    if (distance == previous_ && attached == 0) {
      repeat(length);
      return;
    }
    const std::uint32_t ll = attached << 6;
    std::uint32_t first;
    if (distance == previous_) {
      first = std::min(length, max_match_with(attached));
      out_.push_back(static_cast<std::uint8_t>(ll | (first - 3) << 3 | 6));
    } else if (distance < 0x600 && (length <= max_match_with(attached) || length > 34)) {
      first = std::min(length, max_match_with(attached));
      out_.push_back(static_cast<std::uint8_t>(ll | (first - 3) << 3 | distance >> 8));
      out_.push_back(static_cast<std::uint8_t>(distance));
    } else if (distance < 0x4000) {
      first = std::min<std::uint32_t>(length, 34);
      const std::uint32_t m = first - 3;
      out_.push_back(static_cast<std::uint8_t>(0xa0 | attached << 3 | m >> 2));
      out_.push_back(static_cast<std::uint8_t>((distance << 2) | (m & 3)));
      out_.push_back(static_cast<std::uint8_t>(distance >> 6));
    } else {
      first = std::min(length, max_match_with(attached));
      out_.push_back(static_cast<std::uint8_t>(ll | (first - 3) << 3 | 7));
      out_.push_back(static_cast<std::uint8_t>(distance));
      out_.push_back(static_cast<std::uint8_t>(distance >> 8));
    }
    copy(pos, attached);
    previous_ = distance;
    repeat(length - first);
  }

  void end_of_stream() {
    out_.push_back(0x06);
    out_.insert(out_.end(), 7, 0);
  }

 private:
  void copy(std::size_t pos, std::uint32_t count) {
    out_.insert(out_.end(), in_.begin() + static_cast<std::ptrdiff_t>(pos),
                in_.begin() + static_cast<std::ptrdiff_t>(pos + count));
  }

  std::span<const std::uint8_t> in_;
  std::vector<std::uint8_t>& out_;
  std::uint32_t previous_ = 0;
};

}  // namespace

void encode(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out) {
  struct Collect final : SequenceSink {
    std::vector<Sequence> all;
    void take(std::span<const Sequence> batch) override { all.insert(all.end(), batch.begin(), batch.end()); }
  } sequences;
  // Distances are at most 16 bits; matches may be any length (long ones continue as repeats).
  parse(input,
        ParseOptions{.max_distance = 0xffff,
                     .min_length = 3,
                     .max_chain = 16,
                     .nice_length = 256,
                     .max_length = 1u << 30},
        sequences);
  Writer writer(input, out);
  std::size_t pos = 0;
  for (const Sequence& s : sequences.all) {
    if (s.length == 0) {
      writer.literals(pos, s.literals);
    } else {
      writer.sequence(pos, s.literals, s.length, s.distance);
    }
    pos += s.literals + s.length;
  }
  writer.end_of_stream();
}

}  // namespace pandrel::lzfse::lzvn

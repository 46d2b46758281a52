// Writing blocks: raw blocks, and "bvx2" blocks built from literals and (L, M, D) triples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "format.h"

namespace pandrel::lzfse {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
void write_raw_block(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

// Collects the literals and triples of one "bvx2" block, then writes it to `out` (which must
// outlive the writer).
class BlockWriter {
 public:
  explicit BlockWriter(std::vector<std::uint8_t>& out);

  // Whether one more triple with `l` literals still fits in the block.
  bool fits(std::uint32_t l) const {
    return lmds_.size() < format::kMatchesPerBlock && n_literals_ + l <= format::kLiteralsPerBlock;
  }

  // Adds a triple: `l` (at most 315) literals from `literals`, then `m` (at most 2359) bytes
  // from `d` bytes back. The previous distance is coded as a repeat. `readable` bytes from
  // `literals` on may be read (at least `l`): with a few to spare the copy takes wide steps.
  void add(const std::uint8_t* literals, std::uint32_t l, std::uint32_t m, std::uint32_t d, std::size_t readable) {
    // Zero repeats the block's previous distance; a literal-only triple keeps it.
    std::uint32_t coded = d;
    if (m == 0) {
      coded = previous_ == 0 ? 1 : 0;
    } else if (d == previous_) {
      coded = 0;
    } else {
      previous_ = d;
    }
    std::uint8_t* to = literals_.data() + n_literals_;
    if (readable >= l + kCopyStep) {
      // Whole steps, past the end of the literals into the slack of literals_ (overwritten by
      // the next triple's literals).
      for (std::uint32_t i = 0; i < l; i += kCopyStep) std::memcpy(to + i, literals + i, kCopyStep);
    } else if (l > 0) {
      std::memcpy(to, literals, l);
    }
    push(l, m, coded);
  }

  // Adds a triple with `coded_d` written as it is (0 meaning "repeat"): for tests that need
  // streams the encoder would never write.
  void add_coded(const std::uint8_t* literals, std::uint32_t l, std::uint32_t m, std::uint32_t coded_d);

  // Writes the block, or raw bytes of `source` (the block's bytes) when that is no larger
  // (extending the raw block written just before, if any), and starts a new block. Pass an
  // empty `source` to always write the "bvx2" block.
  void flush(std::span<const std::uint8_t> source);

 private:
  struct Lmd {
    std::uint32_t l, m, d;
  };
  void write_compressed();
  void push(std::uint32_t l, std::uint32_t m, std::uint32_t coded_d) {
    n_literals_ += l;
    lmds_.push_back(Lmd{l, m, coded_d});
    raw_size_ += l + m;
  }

  static constexpr std::uint32_t kCopyStep = 16;

  std::vector<std::uint8_t>& out_;
  // Fixed size, with slack for wide copies; the first n_literals_ are in use.
  std::vector<std::uint8_t> literals_;
  std::size_t n_literals_ = 0;
  std::vector<std::uint8_t> scratch_;  // where the bit streams are built
  // The last raw block this writer wrote (its header's offset in out_, and its end), so a raw
  // block right after it can be merged into it.
  static constexpr std::size_t kNoRawBlock = static_cast<std::size_t>(-1);
  std::size_t raw_at_ = kNoRawBlock;
  std::size_t raw_end_ = 0;
  std::vector<Lmd> lmds_;
  struct Symbols {
    std::uint8_t l, m, d;
  };
  std::vector<Symbols> symbols_;  // of lmds_, while a block is written
  std::uint32_t previous_ = 0;
  std::size_t raw_size_ = 0;
};

}  // namespace pandrel::lzfse

// LZ77 parsing for the LZFSE and LZVN encoders. Both parsers try the previous distance first
// (both formats code it more cheaply than a new one) and evaluate lazily (a match is deferred when
// the next position offers a clearly better one). `parse` searches short hash chains over a
// sliding window (the LZVN encoder's small inputs); `parse_fast` probes one candidate per table
// and is what the LZFSE encoder uses on inputs of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace pandrel::lzfse {

// One step of a parse: `literals` bytes copied from the input, then `length` bytes copied from
// `distance` bytes back. Only the final step may have length 0 (the trailing literals).
struct Sequence {
  std::uint32_t literals;
  std::uint32_t length;
  std::uint32_t distance;
};

// Matches are weighed against literals by the bytes LZVN codes them in.
struct ParseOptions {
  std::uint32_t max_distance;  // farthest match allowed
  std::uint32_t min_length;    // shortest match worth coding (at least 3)
  int max_chain;               // candidates examined per position (at most 16)
  std::uint32_t nice_length;   // a match this long is taken without looking further
  std::uint32_t max_length;    // longest match one sequence may carry
};

// Receives the steps of a parse in order, a batch at a time.
class SequenceSink {
 public:
  virtual void take(std::span<const Sequence> batch) = 0;

 protected:
  ~SequenceSink() = default;
};

// Parses `input` (at most 2^31 bytes) into `sink`. The steps always end with one length-0 step
// for the trailing literals (possibly none).
void parse(std::span<const std::uint8_t> input, const ParseOptions& options, SequenceSink& sink);

// A faster parse for LZFSE blocks (at most 2^31 bytes): one candidate per position from each of
// two hash tables, matches of at least four bytes no farther than `max_distance`. The same
// contract for the steps as `parse`.
void parse_fast(std::span<const std::uint8_t> input, std::uint32_t max_distance, SequenceSink& sink);

// The four bytes at `p` as one word in the machine's order, for the parsers' hashing and comparing.
inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace pandrel::lzfse

// LZFSE compression: an encoder and a decoder for the LZFSE stream format.
//
// A stream is a sequence of blocks, each starting with a four-byte magic, and ends with the
// end-of-stream block "bvx$":
//   "bvx-"  raw bytes, stored as they are
//   "bvxn"  LZVN-compressed bytes (a byte-oriented LZ77 code, used for small inputs)
//   "bvx2"  LZFSE-compressed bytes: literals and (literal length, match length, distance) triples,
//           each coded with finite-state entropy (FSE), behind a compact header
//   "bvx1"  the same with an uncompressed header (read, never written)
// Matches may reach back into earlier blocks of the same stream.
//
// Both functions are pure: no shared state, safe to call from any thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pandrel::lzfse {

// Encodes `input` as one complete LZFSE stream, ending with the "bvx$" block. Inputs below 4 KiB
// are written as LZVN (or raw when that is not smaller); larger inputs as "bvx2" blocks, with a
// raw block wherever compression does not pay. Any input can be encoded; this never fails.
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> input);

// The outcome of `decode`. When `ok` is false, `error` says what was wrong with the stream (a
// short English phrase such as "truncated block header") and `output` is empty.
struct DecodeResult {
  bool ok = false;
  std::string error;
  std::vector<std::uint8_t> output;
};

// The largest output `decode` produces unless the caller asks otherwise.
inline constexpr std::size_t kDefaultMaxOutputSize = std::size_t{1} << 30;  // 1 GiB

// Decodes one LZFSE stream. `stream` must hold exactly one stream: every byte up to and
// including the end-of-stream block; bytes after that block are an error. A stream whose output
// would exceed `max_output_size` bytes is rejected before that much memory is taken.
// Never throws for bad input (only std::bad_alloc can escape) and never reads outside `stream`.
DecodeResult decode(std::span<const std::uint8_t> stream, std::size_t max_output_size = kDefaultMaxOutputSize);

// The outcome of `decode_into`: on success `size` bytes of the caller's buffer hold the output.
struct DecodeIntoResult {
  bool ok = false;
  std::string error;
  std::size_t size = 0;
};

// Decodes one LZFSE stream, as `decode` does, into the caller's buffer `out`; a stream whose output
// does not fit is rejected ("output larger than the allowed size"). Allocates nothing for the
// output. On failure the contents of `out` are unspecified.
DecodeIntoResult decode_into(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out);

// The number of bytes `stream` decodes to, read from its block headers alone, for sizing a buffer
// for `decode_into`. It is exact for a valid stream; for a damaged one it counts the blocks before
// the first malformed header and never exceeds `max_output_size`.
std::size_t decoded_size_bound(std::span<const std::uint8_t> stream,
                               std::size_t max_output_size = kDefaultMaxOutputSize);

}  // namespace pandrel::lzfse

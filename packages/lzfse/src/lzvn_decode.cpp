/*
 * Expands one LZVN payload in a single loop: each opcode is reduced to a literal count, a match
 * length and a distance, and shared code then copies the literals first and the match second. The
 * distance outlives its opcode, so later ones can reuse it. Every length is checked against the
 * remaining payload and output before its copy, and success needs both to be used up exactly.
 */
#include <cstring>

#include "lzvn.h"

namespace pandrel::lzfse::lzvn {

const char* decode(std::span<const std::uint8_t> payload, std::uint8_t* base, std::size_t begin, std::size_t end,
                   std::size_t capacity) {
  const std::uint8_t* in = payload.data();
  const std::size_t n = payload.size();
  std::size_t ip = 0;
  std::size_t op = begin;
  // Zero means no distance has been set yet; a match that repeats the previous distance at that
  // point is refused below.
  std::size_t distance = 0;
  for (;;) {
    if (ip >= n) return "LZVN payload ends without its end-of-stream opcode";
    const std::uint8_t code = in[ip];
    std::size_t literals = 0;
    std::size_t match = 0;
    std::size_t size = 1;  // opcode bytes before the literals
    // This test and the one for 0x0e and 0x16 must precede the undefined-opcode masks, which match
    // these three codes as well.
    if (code == 0x06) {
      if (n - ip < 8) return "truncated LZVN end-of-stream opcode";
      ip += 8;
      break;
    }
    if (code == 0x0e || code == 0x16) {
      ip += 1;
      continue;
    }
    if ((code & 0xc7) == 0x06 || (code & 0xf0) == 0x70 || (code & 0xf0) == 0xd0) {
      return "undefined LZVN opcode";
    }
    // Low four bits 1..15 are the count itself; 0 means the next byte plus 16, so 0xe0 0x04 is 20
    // literals. The match form leaves `distance` as it was.
    if (code >= 0xe0) {
      const bool is_match = code >= 0xf0;
      std::size_t count = code & 0x0f;
      if (count == 0) {
        if (n - ip < 2) return "truncated LZVN opcode";
        count = static_cast<std::size_t>(in[ip + 1]) + 16;
        size = 2;
      }
      (is_match ? match : literals) = count;
    } else if ((code & 0xe0) == 0xa0) {
      // The match length is split over two bytes: b4 21 4e gives 2 literals, match (4 << 2 | 1) +
      // 3 = 20 and distance 8 + (78 << 6) = 5000.
      if (n - ip < 3) return "truncated LZVN opcode";
      const std::uint8_t b1 = in[ip + 1];
      const std::uint8_t b2 = in[ip + 2];
      literals = (code >> 3) & 3;
      match = ((static_cast<std::size_t>(code & 7) << 2) | (b1 & 3)) + 3;
      distance = (static_cast<std::size_t>(b1) >> 2) | (static_cast<std::size_t>(b2) << 6);
      size = 3;
    } else {
      // For example 4a 10: one literal, match 1 + 3 = 4, distance 2 << 8 | 0x10 = 528.
      literals = code >> 6;
      match = ((code >> 3) & 7) + 3;
      switch (code & 7) {
        case 7:  // large distance: two bytes
          if (n - ip < 3) return "truncated LZVN opcode";
          distance = static_cast<std::size_t>(in[ip + 1]) | static_cast<std::size_t>(in[ip + 2]) << 8;
          size = 3;
          break;
        case 6:  // previous distance
          break;
        default:  // small distance: three bits here and one byte
          if (n - ip < 2) return "truncated LZVN opcode";
          distance = static_cast<std::size_t>(code & 7) << 8 | in[ip + 1];
          size = 2;
          break;
      }
    }
    ip += size;
    if (literals > 0) {
      // Compared as remaining room, since `ip` never exceeds `n` and the subtraction cannot wrap.
      if (n - ip < literals) return "truncated LZVN literals";
      if (end - op < literals) return "LZVN block produces more bytes than its header says";
      // Most runs are of at most three literals: one 16-byte step where the payload and the buffer
      // have the room, rather than a copy of the exact length.
      if (literals <= 16 && n - ip >= 16 && capacity - op >= 16) std::memcpy(base + op, in + ip, 16);
      else std::memcpy(base + op, in + ip, literals);
      // Advances by the true count, so later output overwrites any surplus bytes of a 16-byte
      // step.
      ip += literals;
      op += literals;
    }
    if (match > 0) {
      // `op` counts from out[0], not from `begin`, so a match may reach into output that was there
      // before this call.
      if (distance == 0 || distance > op) return "match distance before the start of the output";
      if (end - op < match) return "LZVN block produces more bytes than its header says";
      const std::uint8_t* from = base + op - distance;
      std::uint8_t* to = base + op;
      // Whole steps overshoot by at most 15 bytes: a match of 20 writes 32.
      if (distance >= 16 && capacity - op >= match + 15) {
        // 16-byte steps, each reading only bytes written before it (they lie 16 or more behind).
        for (std::size_t i = 0; i < match; i += 16) std::memcpy(to + i, from + i, 16);
      } else if (distance >= match) {
        std::memcpy(to, from, match);
      } else {
        // Source and destination overlap, so bytes go one at a time and each may reread one just
        // written; distance 1 repeats the last byte.
        for (std::size_t i = 0; i < match; ++i) to[i] = from[i];
      }
      op += match;
    }
  }
  if (op != end) return "LZVN block produces fewer bytes than its header says";
  if (ip != n) return "LZVN payload continues after its end-of-stream opcode";
  return nullptr;
}

}  // namespace pandrel::lzfse::lzvn

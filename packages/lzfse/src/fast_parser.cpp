// The LZFSE parser, built for speed: two single-entry hash tables (the latest position for a
// hash of its next six bytes, and for a hash of its next eight), each entry carrying the four
// bytes at its position so most misses never touch the input; the previous distance tried
// first; one step of lazy evaluation; matches extended backwards; only a few positions inside
// each match indexed; and growing steps across spans without matches.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "match_finder.h"

namespace pandrel::lzfse {
namespace {

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Table sizes (log2 of their entries) for large inputs; smaller inputs get smaller tables. Both
// stay within a level-2 cache (256 KiB and 512 KiB).
constexpr int kShortBits = 15;
constexpr int kLongBits = 16;

// After 2^kSkipShift positions without a match, the search moves on two bytes at a time, then
// three, and so on (incompressible spans, such as base64 pictures, are crossed quickly).
constexpr int kSkipShift = 6;

// A match shorter than this is deferred when the next position offers a clearly better one.
constexpr std::uint32_t kLazyBelow = 32;

class FastParser {
 public:
  FastParser(std::span<const std::uint8_t> input, std::uint32_t max_distance)
      : data_(input.data()), size_(input.size()), max_distance_(max_distance) {
    const int size_bits = static_cast<int>(std::bit_width(size_));
    short_bits_ = std::clamp(size_bits - 2, 8, kShortBits);
    long_bits_ = std::clamp(size_bits - 2, 8, kLongBits);
    // An entry is a position and the four bytes found there. Every entry starts out as
    // position 0 with its true bytes, so a matching tag always means four matching bytes.
    const std::uint64_t start = size_ >= 4 ? std::uint64_t{load32(data_)} << 32 : 0;
    short_.assign(std::size_t{1} << short_bits_, start);
    long_.assign(std::size_t{1} << long_bits_, start);
  }

  void run(SequenceSink& sink) {
    std::size_t anchor = 0;
    std::uint32_t rep = 0;
    if (size_ >= 16) {
      // Each probe reads eight bytes at the next position too.
      const std::size_t limit = size_ - 9;
      std::size_t pos = 1;
      while (pos < limit) {
        Match best = best_at(pos, rep);
        if (best.length == 0) {
          pos += 1 + ((pos - anchor) >> kSkipShift);
          continue;
        }
        while (best.length < kLazyBelow && pos + 1 < limit) {
          const Match next = best_at(pos + 1, rep);
          if (next.length == 0 || next.score <= best.score + kLiteralScore) break;
          best = next;
          ++pos;
        }
        // Matches often start before where they were found.
        std::size_t from = pos - best.distance;
        while (pos > anchor && from > 0 && data_[pos - 1] == data_[from - 1]) {
          --pos;
          --from;
          ++best.length;
        }
        emit(sink, Sequence{static_cast<std::uint32_t>(pos - anchor), best.length, best.distance});
        const std::size_t end = pos + best.length;
        // Index a few positions inside the match: just after its start, and just before its end
        // (where the next match often continues from).
        if (end < limit) {
          insert(pos + 1);
          insert(pos + 2);
          insert(end - 3);
          insert(end - 2);
          insert(end - 1);
        }
        rep = best.distance;
        pos = anchor = end;
      }
    }
    emit(sink, Sequence{static_cast<std::uint32_t>(size_ - anchor), 0, 0});
    sink.take(std::span(batch_.data(), batch_size_));
    batch_size_ = 0;
  }

 private:
  struct Match {
    std::uint32_t length = 0;
    std::uint32_t distance = 0;
    int score = 0;
  };

  // Scores are in quarter bits saved by coding a match instead of its bytes as literals: a
  // literal costs about 7 bits (the literals left between matches of page JSON are mostly
  // text, digits and base64), the previous distance about 4 bits, a new distance 2 bits plus 2
  // bits per bit of its width (far matches also spread the distance statistics, so nearer
  // matches of nearly the same length are preferred).
  static constexpr int kLiteralScore = 28;
  static int score(std::uint32_t length, std::uint32_t distance, std::uint32_t rep) {
    const int cost = distance == rep ? 16 : 8 + 8 * std::bit_width(distance);
    return static_cast<int>(length) * kLiteralScore - cost;
  }

  // Of the next six bytes: text repeats whole words, and a six-byte key finds a repeat of the
  // same word where a four-byte one finds the latest word sharing its first letters.
  std::uint32_t hash_short(std::uint64_t v) const {
    return static_cast<std::uint32_t>(((v << 16) * 0xCF1BBCDCB7A56463ull) >> (64 - short_bits_));
  }
  std::uint32_t hash_long(std::uint64_t v) const {
    return static_cast<std::uint32_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - long_bits_));
  }

  void insert(std::size_t pos) {
    const std::uint64_t v = load64(data_ + pos);
    short_[hash_short(v)] = pos | (v << 32);
    long_[hash_long(v)] = pos | (v << 32);
  }

  // Bytes from `a` and `b` (a < b) that agree, counting from `n` already known to agree.
  std::uint32_t extend(std::size_t a, std::size_t b, std::size_t n) const {
    const std::size_t limit = size_ - b;
    while (n + 8 <= limit) {
      const std::uint64_t x = load64(data_ + a + n) ^ load64(data_ + b + n);
      if (x != 0) return static_cast<std::uint32_t>(n + (std::countr_zero(x) >> 3));
      n += 8;
    }
    while (n < limit && data_[a + n] == data_[b + n]) ++n;
    return static_cast<std::uint32_t>(n);
  }

  void consider(Match& best, std::size_t candidate, std::size_t pos, std::size_t known, std::uint32_t rep) {
    const auto distance = static_cast<std::uint32_t>(pos - candidate);
    if (distance == best.distance) return;
    const std::uint32_t length = extend(candidate, pos, known);
    const int s = score(length, distance, rep);
    if (s > best.score) best = Match{length, distance, s};
  }

  // The best match at `pos` (length 0 if none pays), indexing `pos`.
  Match best_at(std::size_t pos, std::uint32_t rep) {
    const std::uint64_t v = load64(data_ + pos);
    const std::uint32_t hs = hash_short(v);
    const std::uint32_t hl = hash_long(v);
    const std::uint64_t short_entry = short_[hs];
    const std::size_t short_candidate = static_cast<std::uint32_t>(short_entry);
    short_[hs] = pos | (v << 32);
    const std::uint64_t long_entry = long_[hl];
    const std::size_t long_candidate = static_cast<std::uint32_t>(long_entry);
    long_[hl] = pos | (v << 32);

    Match best;
    if (rep != 0 && rep <= pos && load32(data_ + pos - rep) == static_cast<std::uint32_t>(v)) {
      const std::uint32_t length = extend(pos - rep, pos, 4);
      best = Match{length, rep, score(length, rep, rep)};
    }
    if ((long_entry >> 32) == (v & 0xffffffffu) && long_candidate < pos && pos - long_candidate <= max_distance_ &&
        load64(data_ + long_candidate) == v) {
      consider(best, long_candidate, pos, 8, rep);
    } else if ((short_entry >> 32) == (v & 0xffffffffu) && short_candidate < pos &&
               pos - short_candidate <= max_distance_) {
      consider(best, short_candidate, pos, 4, rep);
    }
    return best;
  }

  void emit(SequenceSink& sink, const Sequence& s) {
    batch_[batch_size_++] = s;
    if (batch_size_ == batch_.size()) {
      sink.take(batch_);
      batch_size_ = 0;
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::uint32_t max_distance_;
  int short_bits_ = 0;
  int long_bits_ = 0;
  std::vector<std::uint64_t> short_;
  std::vector<std::uint64_t> long_;
  std::array<Sequence, 1024> batch_;
  std::size_t batch_size_ = 0;
};

}  // namespace

void parse_fast(std::span<const std::uint8_t> input, std::uint32_t max_distance, SequenceSink& sink) {
  FastParser(input, max_distance).run(sink);
}

}  // namespace pandrel::lzfse

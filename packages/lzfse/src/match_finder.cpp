#include "match_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pandrel::lzfse {
namespace {

constexpr int kHashBits = 17;
constexpr std::uint32_t kNone = 0xffffffffu;

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

class ChainParser {
 public:
  ChainParser(std::span<const std::uint8_t> input, const ParseOptions& options)
      : o_(options), data_(input.data()), size_(input.size()), head_(std::size_t{1} << kHashBits, kNone) {
    std::size_t window = 1;
    while (window <= o_.max_distance) window <<= 1;
    window_mask_ = window - 1;
    prev_.assign(window, kNone);
  }

  void run(std::vector<Sequence>& out) {
    std::size_t pos = 0;
    std::size_t literal_start = 0;
    std::uint32_t rep = 0;
    // Positions past this one have fewer than four bytes left to hash.
    const std::size_t last = size_ >= 4 ? size_ - 4 : 0;
    while (size_ >= 4 && pos <= last) {
      Match best = best_at(pos, rep);
      if (best.length == 0) {
        ++pos;
        continue;
      }
      // Lazy evaluation: while the next position offers a better match, emit a literal instead.
      while (pos + 1 <= last && best.length < o_.nice_length) {
        const Match next = best_at(pos + 1, rep);
        if (next.length == 0 || score(next, rep) <= score(best, rep) + kLiteralScore) break;
        best = next;
        ++pos;
      }
      const auto literals = static_cast<std::uint32_t>(pos - literal_start);
      out.push_back(Sequence{literals, best.length, best.distance});
      rep = best.distance;
      pos += best.length;
      literal_start = pos;
    }
    out.push_back(Sequence{static_cast<std::uint32_t>(size_ - literal_start), 0, 0});
  }

 private:
  struct Match {
    std::uint32_t length = 0;
    std::uint32_t distance = 0;
  };

  // Scores are in quarter bits saved: a literal costs about 6 bits; a new distance about 6 bits
  // plus its bit width; the previous distance about 4 bits.
  static constexpr int kLiteralScore = 24;
  int score(const Match& m, std::uint32_t rep) const {
    const int cost = m.distance == rep ? 16 : 24 + 4 * std::bit_width(m.distance);
    return static_cast<int>(m.length) * kLiteralScore - cost;
  }

  std::uint32_t hash(std::size_t pos) const { return (load32(data_ + pos) * 2654435761u) >> (32 - kHashBits); }

  void insert(std::size_t pos) {
    const std::uint32_t h = hash(pos);
    prev_[pos & window_mask_] = head_[h];
    head_[h] = static_cast<std::uint32_t>(pos);
  }

  void insert_until(std::size_t pos) {
    for (; next_insert_ < pos; ++next_insert_) insert(next_insert_);
  }

  std::uint32_t match_length(std::size_t a, std::size_t b) const {
    const std::size_t limit = std::min<std::size_t>(size_ - b, o_.max_length);
    std::size_t n = 0;
    while (n + 8 <= limit) {
      std::uint64_t x, y;
      std::memcpy(&x, data_ + a + n, 8);
      std::memcpy(&y, data_ + b + n, 8);
      if (x != y) return static_cast<std::uint32_t>(n + (std::countr_zero(x ^ y) >> 3));
      n += 8;
    }
    while (n < limit && data_[a + n] == data_[b + n]) ++n;
    return static_cast<std::uint32_t>(n);
  }

  // The best match at `pos` (length 0 if none worth coding); inserts `pos` into the chains.
  Match best_at(std::size_t pos, std::uint32_t rep) {
    insert_until(pos);
    Match best;
    int best_score = 0;
    if (rep != 0 && rep <= pos) {
      const std::uint32_t len = match_length(pos - rep, pos);
      if (len >= 3) {
        best = Match{len, rep};
        best_score = score(best, rep);
      }
    }
    const std::uint32_t* prev = prev_.data();
    std::uint32_t candidate = head_[hash(pos)];
    const std::uint32_t min_pos = pos > o_.max_distance ? static_cast<std::uint32_t>(pos - o_.max_distance) : 0;
    for (int chain = o_.max_chain; chain > 0 && candidate != kNone && candidate >= min_pos; --chain) {
      // A longer match must agree at the byte just past the current best.
      const std::size_t probe = std::min<std::size_t>(best.length, size_ - pos - 1);
      if (data_[candidate + probe] == data_[pos + probe]) {
        const std::uint32_t len = match_length(candidate, pos);
        if (len >= o_.min_length) {
          const Match m{len, static_cast<std::uint32_t>(pos - candidate)};
          const int s = score(m, rep);
          if (s > best_score || (s == best_score && len > best.length)) {
            best = m;
            best_score = s;
            if (len >= o_.nice_length) break;
          }
        }
      }
      candidate = prev[candidate & window_mask_];
    }
    insert(pos);
    next_insert_ = pos + 1;
    if (best_score <= 0) return Match{};
    return best;
  }

  ParseOptions o_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_insert_ = 0;
  std::size_t window_mask_ = 0;
  std::vector<std::uint32_t> head_;
  std::vector<std::uint32_t> prev_;
};

}  // namespace

void parse(std::span<const std::uint8_t> input, const ParseOptions& options, std::vector<Sequence>& out) {
  ChainParser(input, options).run(out);
}

}  // namespace pandrel::lzfse

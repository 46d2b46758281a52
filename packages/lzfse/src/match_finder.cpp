#include "match_finder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace pandrel::lzfse {
namespace {

constexpr std::uint32_t kNone = 0xffffffffu;
constexpr int kMaxHashBits = 12;
constexpr int kMissStepShift = 7;

// One hash bucket: the latest positions whose first four bytes hash here (a ring), with
// those four bytes, so most candidates are rejected without touching the input. Four entries
// fill half a cache line; deeper searches use wider buckets.
template <int kBucketWidth>
struct alignas(8 * kBucketWidth) Bucket {
  std::uint32_t pos[kBucketWidth];
  std::uint32_t value[kBucketWidth];
};

template <int kBucketWidth>
class ChainParser {
 public:
  ChainParser(std::span<const std::uint8_t> input, const ParseOptions& options)
      : o_(options), data_(input.data()), size_(input.size()) {
    // About one entry per input byte, from 2^8 up to 2^12 buckets (128 KiB with four entries,
    // well inside a level-2 cache; larger tables find slightly more matches but run slower).
    const int bits =
        std::clamp(static_cast<int>(std::bit_width(size_)) - std::countr_zero(unsigned{kBucketWidth}), 8, kMaxHashBits);
    hash_shift_ = 32 - bits;
    key_mask_ = o_.min_length < 4 ? 0x00ffffffu : 0xffffffffu;
    buckets_.resize(std::size_t{1} << bits);
    next_slot_.assign(std::size_t{1} << bits, 0);
    for (auto& b : buckets_) {
      for (int i = 0; i < kBucketWidth; ++i) b.pos[i] = kNone;
      for (int i = 0; i < kBucketWidth; ++i) b.value[i] = 0;
    }
  }

  void run(SequenceSink& sink) {
    std::size_t pos = 0;
    std::size_t literal_start = 0;
    std::uint32_t rep = 0;
    std::size_t misses = 0;  // positions without a match since the last one
    // Positions past this one have fewer than four bytes left to hash.
    const std::size_t last = size_ >= 4 ? size_ - 4 : 0;
    while (size_ >= 4 && pos <= last) {
      Match best = best_at(pos, rep);
      if (best.length == 0) {
        // Long runs without a match (incompressible data) are crossed in growing steps, and
        // the positions stepped over are not indexed.
        const std::size_t step = 1 + (++misses >> kMissStepShift);
        pos += step;
        if (step > 1) next_insert_ = pos;
        continue;
      }
      misses = 0;
      // Lazy evaluation: while the next position offers a better match, emit a literal instead.
      while (pos + 1 <= last && best.length < o_.nice_length) {
        const Match next = best_at(pos + 1, rep);
        if (next.length == 0 || score(next, rep) <= score(best, rep) + literal_score()) break;
        best = next;
        ++pos;
      }
      const auto literals = static_cast<std::uint32_t>(pos - literal_start);
      emit(sink, Sequence{literals, best.length, best.distance});
      rep = best.distance;
      pos += best.length;
      literal_start = pos;
    }
    emit(sink, Sequence{static_cast<std::uint32_t>(size_ - literal_start), 0, 0});
    sink.take(std::span(batch_.data(), batch_size_));
    batch_size_ = 0;
  }

 private:
  void emit(SequenceSink& sink, const Sequence& s) {
    batch_[batch_size_++] = s;
    if (batch_size_ == batch_.size()) {
      sink.take(batch_);
      batch_size_ = 0;
    }
  }

  struct Match {
    std::uint32_t length = 0;
    std::uint32_t distance = 0;
  };

  // Scores are in quarter bits saved by coding a match instead of its bytes as literals: in LZVN a
  // literal costs a byte, a match opcode one byte with the previous distance, two below 1536 and
  // three beyond.
  static constexpr int kLiteralScore = 32;
  int score(const Match& m, std::uint32_t rep) const {
    const int opcode = m.distance == rep ? 1 : m.distance < 0x600 ? 2 : 3;
    return (static_cast<int>(m.length) - opcode) * kLiteralScore;
  }
  int literal_score() const { return kLiteralScore; }

  // The bytes a bucket is keyed on: four, or three when three-byte matches are wanted.
  std::uint32_t key(std::size_t pos) const { return load32(data_ + pos) & key_mask_; }

  std::uint32_t hash(std::uint32_t value) const { return (value * 2654435761u) >> hash_shift_; }

  // Writes over the bucket's oldest entry: each bucket is a ring, its newest slot in next_slot_.
  void insert(std::size_t pos) {
    const std::uint32_t value = key(pos);
    const std::uint32_t h = hash(value);
    const unsigned slot = next_slot_[h];
    next_slot_[h] = static_cast<std::uint8_t>((slot + 1) % kBucketWidth);
    buckets_[h].pos[slot] = static_cast<std::uint32_t>(pos);
    buckets_[h].value[slot] = value;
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
    const std::uint32_t value = key(pos);
    const std::uint32_t h = hash(value);
    const auto& bucket = buckets_[h];
    const unsigned newest = next_slot_[h] + kBucketWidth - 1;
    const unsigned width = static_cast<unsigned>(std::min(o_.max_chain, kBucketWidth));
    for (unsigned i = 0; i < width; ++i) {
      const unsigned slot = (newest - i) % kBucketWidth;
      const std::uint32_t candidate = bucket.pos[slot];
      if (candidate == kNone || pos - candidate > o_.max_distance) break;
      if (bucket.value[slot] != value) continue;
      // A longer match must agree at the byte just past the current best.
      const std::size_t probe = std::min<std::size_t>(best.length, size_ - pos - 1);
      if (data_[candidate + probe] != data_[pos + probe]) continue;
      const std::uint32_t len = match_length(candidate, pos);
      if (len < o_.min_length) continue;
      const Match m{len, static_cast<std::uint32_t>(pos - candidate)};
      const int s = score(m, rep);
      if (s > best_score || (s == best_score && len > best.length)) {
        best = m;
        best_score = s;
        if (len >= o_.nice_length) break;
      }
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
  int hash_shift_ = 0;
  std::uint32_t key_mask_ = 0xffffffffu;
  std::vector<Bucket<kBucketWidth>> buckets_;
  std::vector<std::uint8_t> next_slot_;
  std::array<Sequence, 1024> batch_;
  std::size_t batch_size_ = 0;
};

}  // namespace

void parse(std::span<const std::uint8_t> input, const ParseOptions& options, SequenceSink& sink) {
  // Deeper searches keep more entries per bucket.
  if (options.max_chain > 8) {
    ChainParser<16>(input, options).run(sink);
  } else if (options.max_chain > 4) {
    ChainParser<8>(input, options).run(sink);
  } else {
    ChainParser<4>(input, options).run(sink);
  }
}

}  // namespace pandrel::lzfse

// Many phrase searches in one short text: a 1024-bit summary of the text's adjacent byte pairs rules
// out, with one bit test, every phrase whose first pair the text does not hold; only the others are
// searched for. The answers are those of plain substring search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine::api::onboarding_tunnel_curation {

// The pairs of adjacent bytes a text holds, hashed into 1024 bits: a phrase of two or more bytes can
// only occur in the text when its first pair is there. A false "maybe" only costs the search itself.
class BytePairs {
 public:
  explicit BytePairs(std::string_view text) {
    for (std::size_t i = 1; i < text.size(); ++i) set(slot(text[i - 1], text[i]));
  }

  bool contains(std::string_view text, std::string_view phrase) const {
    if (phrase.size() >= 2 && !test(slot(phrase[0], phrase[1]))) return false;
    return text.find(phrase) != std::string_view::npos;
  }

 private:
  static std::size_t slot(char a, char b) {
    return ((static_cast<unsigned char>(a) * 31u) ^ static_cast<unsigned char>(b)) & 1023u;
  }
  void set(std::size_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }
  bool test(std::size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1u; }

  std::array<std::uint64_t, 16> bits_{};
};

// A text together with its byte pairs, for many phrase searches in it. The text must outlive it.
struct Searched {
  std::string_view text;
  BytePairs pairs;

  explicit Searched(std::string_view t) : text(t), pairs(t) {}
  bool contains(std::string_view phrase) const { return pairs.contains(text, phrase); }
};

}  // namespace engine::api::onboarding_tunnel_curation

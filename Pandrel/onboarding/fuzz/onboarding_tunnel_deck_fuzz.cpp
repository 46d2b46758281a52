// libFuzzer target: the deck file's decoder over any bytes in the file's place. It may not crash,
// and a deck it accepts must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onboarding/onboarding_tunnel_deck_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto deck = pandrel::onboarding::decodeTunnelDeck(text);
  if (deck.empty()) return 0;
  if (pandrel::onboarding::decodeTunnelDeck(pandrel::onboarding::encodeTunnelDeck(deck)) != deck) __builtin_trap();
  return 0;
}

#pragma once

// The texts a card screen shows: the headline naming the sender, the title and sentences for a card
// that cannot be shown. Plain functions and constants; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "shared_card_fetcher.h"

namespace pandrel::sharedcard::SharedCardCopy {

inline constexpr std::string_view unavailableTitle = "This card is not available";
inline constexpr std::string_view unreadableMessage = "This card could not be opened. Ask your friend to send it again.";
inline constexpr std::string_view connectionFailedMessage = "Could not reach Pandrel. Check your connection and try again.";

// "<name> shared a card with you", "Someone" standing in for a missing name.
std::string headline(const std::optional<std::string>& senderName);

// The sentence for a card the service would not hand out.
std::string message(const SharedCardUnavailableReason& reason);
// The sentence for a failed fetch: the reason's sentence when the service refused the card,
// connectionFailedMessage when the card could not be reached or the reply was not HTTP.
std::string message(const SharedCardFetchError& error);

}  // namespace pandrel::sharedcard::SharedCardCopy

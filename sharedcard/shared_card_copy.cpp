/*
 * Picks the English sentence for a sender, a refusal reason or a fetch error; the overload for
 * errors hands refusals on to the one for reasons.
 */
#include "shared_card_copy.h"

namespace pandrel::sharedcard::SharedCardCopy {

std::string headline(const std::optional<std::string>& senderName) {
  return senderName.value_or("Someone") + " shared a card with you";
}

std::string message(const SharedCardUnavailableReason& reason) {
  switch (reason.kind) {
    case SharedCardUnavailableReason::Kind::server: return "The card could not be opened. Try again later.";
    case SharedCardUnavailableReason::Kind::notFound: return "Check the link, or ask your friend to send it again.";
    case SharedCardUnavailableReason::Kind::stillUploading: return "Try the link again in a minute.";
    case SharedCardUnavailableReason::Kind::expired:
      return "Shared cards stay up for 3 days. Ask your friend to send it again.";
    case SharedCardUnavailableReason::Kind::rateLimited: return "Try the link again in a minute.";
  }
  // Reached only if kind holds a value outside the enumerators; it gives the same text as a server
  // failure.
  return "The card could not be opened. Try again later.";
}

std::string message(const SharedCardFetchError& error) {
  // Only `unavailable` carries a meaningful reason. The other two kinds share the connection text.
  if (error.kind == SharedCardFetchError::Kind::unavailable) return message(error.reason);
  return std::string(connectionFailedMessage);
}

}  // namespace pandrel::sharedcard::SharedCardCopy

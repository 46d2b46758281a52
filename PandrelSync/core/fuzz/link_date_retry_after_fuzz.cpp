// Feeds arbitrary text to the readers of outside text in the service core: URLs and the pairing
// and shared-card link readers behind the server configuration, ISO 8601 timestamps, and
// Retry-After values. None may crash; what they accept must hold together.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/pairing_link.h"
#include "account/shared_card_link.h"
#include "core/iso8601_instant.h"
#include "core/server_configuration.h"
#include "core/transient_request_retry.h"
#include "core/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pandrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto url = core::URL::parse(text)) {
    (void)url->pathComponents();
    (void)url->queryItems();
    (void)url->decodedFragment();
    if (const auto link = core::ServerConfiguration::parsePairingLink(*url)) {
      if (link->shortCode.empty()) std::abort();
    }
    (void)account::PairingService::parsePairingURL(*url);
    if (const auto card = core::ServerConfiguration::parseSharedCardLink(*url)) {
      if (!account::SharedCardLink::isValidCardID(card->cardID)) std::abort();
      (void)card->imageURL();
    }
  }

  if (const auto date = core::ISO8601Instant::date(text)) {
    // Inside the four-digit years, what is read is written back and read again as the same
    // millisecond. (An offset can move a date of year 0 or 9999 outside them.)
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(*date);
    if (millis >= sys_days(1y / January / 1) && millis < sys_days(9999y / January / 1)) {
      const auto again = core::ISO8601Instant::date(core::ISO8601Instant::string(*date));
      if (!again || *again != millis) std::abort();
    }
  }

  if (const auto seconds = core::parseRetryAfterSeconds(text)) {
    if (!(*seconds >= 0)) std::abort();
  }
  (void)core::transientRetryAfterSeconds({{"Retry-After", {std::string(text)}}});
  return 0;
}

// Feeds arbitrary bytes to the journey journal's decoder, as the reporter reads its file. Every input
// must end in a journal or a JSONDecodingError (anything else escapes and stops the fuzzer); a journal
// that reads must write a text that reads back to the same journal and the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_coding.h"
#include "journeys/journey_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pandrel::journeys::OnboardingJourneyBuffer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = pandrel::coding::decodeJSON<OnboardingJourneyBuffer>(text);
  if (decoded.isFailure()) return 0;
  const std::string written = pandrel::coding::encodeJSON(decoded.value());
  const auto again = pandrel::coding::decodeJSON<OnboardingJourneyBuffer>(written);
  if (again.isFailure()) std::abort();
  if (pandrel::coding::encodeJSON(again.value()) != written) std::abort();
  return 0;
}

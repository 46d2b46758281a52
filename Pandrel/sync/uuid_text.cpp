/*
 * Makes random UUID text by upper-casing what the crypto library returns.
 */
#include "sync/uuid_text.h"

#include <cctype>
#include <stdexcept>
#include <utility>

#include "crypto/random.h"

namespace pandrel::syncrun {

std::string newUUIDText() {
  auto uuid = crypto::uuid_v4();
  if (!uuid.ok()) throw std::runtime_error("the system's random source failed");
  std::string text = std::move(uuid).value();
  // The cast to unsigned char keeps std::toupper defined for every char value.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace pandrel::syncrun

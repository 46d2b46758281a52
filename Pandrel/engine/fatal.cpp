/*
 * Prints by explicit length, since a string_view need not end in a null, then aborts.
 */
#include "engine/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace pandrel::engine {

void fatalError(std::string_view message) {
  std::fprintf(stderr, "Fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace pandrel::engine

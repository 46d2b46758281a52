// Stopping the process when the bridge is unusable (mismatched halves, an unsupported status).
#pragma once

#include <string_view>

namespace pandrel::engine {

// Writes "Fatal error: <message>" to standard error and aborts.
[[noreturn]] void fatalError(std::string_view message);

}  // namespace pandrel::engine

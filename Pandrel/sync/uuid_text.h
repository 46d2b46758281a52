// Random UUIDs in the text form this area writes: upper-case hexadecimal with hyphens, 36 characters
// (a run's token and trace id, a staging folder's name).
#pragma once

#include <string>

namespace pandrel::syncrun {

// A new random (version 4) UUID, upper case. Throws std::runtime_error when the system's random
// source fails.
std::string newUUIDText();

}  // namespace pandrel::syncrun
